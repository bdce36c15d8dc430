// Flow control between the peers by NOP messages: either side pauses (NOP code 0x80) and resumes (0x40). While a
// pause is in force the transport's send time-out monitor is off, and an idle sender keeps the transport alive with
// keep-alive NOPs, one about every t / 16 seconds of the transport time-out t (3 s below 16 s).
//
// Threads: the receiver thread (remote pauses), the sender thread (check_keep_alive, next_msg through the operation
// manager) and the event thread (local pauses) share it; the mutex guards every field, and the send monitor is
// switched after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "proto/session/message_slots.h"

namespace kyv {
class KyvtEndPoint;
}

namespace kyv::proto {

// The keep-alive clock of one idle sender: `idling` answers whether a keep-alive is due now.
class KeepAliveTimer {
  public:
    using Clock = std::chrono::steady_clock;
    // The interval for a time-out of `timeout_sec` seconds.
    static std::chrono::seconds interval(std::uint32_t timeout_sec) noexcept;
    enum class Step : std::uint8_t { waiting, restarted, due };
    // One idle check at `now`: due when a keep-alive NOP is to be sent. A gap of more than the interval since the
    // last check starts the wait again (restarted).
    Step check(std::uint32_t timeout_sec, Clock::time_point now, Clock::time_point last_check);
    bool idling(std::uint32_t timeout_sec, Clock::time_point now, Clock::time_point last_check) {
        return check(timeout_sec, now, last_check) == Step::due;
    }

  private:
    bool waiting_ = false;
    Clock::time_point wait_start_{};
};

class KyvpFilterStage;

class KyvpSessionPauseHandler {
  public:
    static constexpr std::wstring_view owner = L"_kyv::proto::KyvpSessionPauseHandler";

    KyvpSessionPauseHandler() = default;
    KyvpSessionPauseHandler(const KyvpSessionPauseHandler&) = delete;
    KyvpSessionPauseHandler& operator=(const KyvpSessionPauseHandler&) = delete;
    virtual ~KyvpSessionPauseHandler() = default;

    // The primary channel's network end point; null for a loopback session.
    void set_transport(KyvtEndPoint* transport);

    virtual bool is_paused_locally();
    // Local: this side asks the peer to pause (once; a second local pause raises IvraIllegalStateException).
    // Remote: the peer asked this side.
    virtual void pause(bool local);
    // Local: only after a local pause (else IvraIllegalStateException). Remote: a resume without a pause is ignored
    // and the count stays at 0, so it cannot cancel the next pause.
    virtual void unpause(bool local);
    // An idle sender's check; null without a pause in force. A bonded sender keeps its own keep-alive clock and
    // gets its NOP back; otherwise a due NOP waits in this handler for next_msg.
    virtual Msg check_keep_alive(std::uint32_t timeout_sec, KyvpFilterStage* sender);
    // The pending pause, resume or keep-alive NOP, in that order; null when none.
    virtual Msg next_msg();

    bool is_paused();
    std::int32_t remote_pauses();

  private:
    void switch_monitor(bool on);

    std::mutex mutex_;  // guards every field below
    std::int32_t local_pauses_ = 0;
    std::int32_t remote_pauses_ = 0;
    KeepAliveTimer keep_alive_;
    KeepAliveTimer::Clock::time_point last_idle_check_{};
    KyvtEndPoint* transport_ = nullptr;
    Msg pending_pause_;
    Msg pending_unpause_;
    Msg pending_keep_alive_;
};

// Per transport kind: whether the primary channel uses it, how many channels do, and its description.
struct KyvpProtocolChannelsEstablishedInfo {
    bool used_by_primary = false;
    std::uint32_t channels = 0;
    std::wstring description;
    std::wstring kind;  // the transport's label of the kind's first channel, as "TCP" or "WSS"
};

}  // namespace kyv::proto
