// The session's event thread. Every 64 ms it takes the next driver event (unit size in use, unit-size range, pause
// request) and applies it, then measures the primary channel's send throughput over 3 s and lets the throughput
// optimizer step; when the optimizer picks new unit sizes the drivers are told with unit-size events. A size the
// drivers already use is not sent again: it is noted as in use, so that the other size goes on moving.
//
// Threads: only the event thread runs run and what it calls; the optimizer's fields are used under its mutex.
// A stop request wakes the thread's wait at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/thread_manager.h"
#include "proto/session/session_event.h"
#include "proto/session/stage_session.h"
#include "runtime/thread.h"
#include "transport/throughput_optimizer.h"

namespace kyv::proto {

class KyvpSessionEventHandler final : public ivra::IvraRunnable {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionEventHandler";
    static constexpr std::int32_t throughput_window_usec = 3000000;

    explicit KyvpSessionEventHandler(KyvpStageSession& session);
    ~KyvpSessionEventHandler() override;

    void set_bonding_filter(KyvpSessionChannelBondingFilter* filter) noexcept { bonding_ = filter; }
    void start();
    void stop();
    void join();
    void run() override;

    // One round: the next driver event, then one optimizer step with the throughput measured now.
    void perform_evt_round();
    void perform_evt(evt::KyvpEvent& event);
    // One optimizer step with a measured send throughput (bit/s) and whether it covers the whole window; new unit
    // sizes go to the drivers.
    void step_optimizer(double bps, bool covered, SteadyTime now);

    KyvtThroughputBasedOptimizer& optimizer() noexcept { return optimizer_; }

  private:
    void notify_usize(std::uint8_t block_type, std::uint32_t next, std::uint32_t& last, evt::KyvpTxUnitSizeEvent& e);

    KyvpStageSession* session_;
    KyvpSessionChannelBondingFilter* bonding_ = nullptr;
    KyvuThreadManager thread_;
    KyvtThroughputBasedOptimizer optimizer_;
    std::uint32_t last_header_size_ = 0;
    evt::KyvpTxUnitSizeEvent header_event_;
    std::uint32_t last_content_size_ = 0;
    evt::KyvpTxUnitSizeEvent content_event_;
    std::mutex wait_mutex_;  // guards woken_
    std::condition_variable wait_cv_;
    bool woken_ = false;
};

}  // namespace kyv::proto
