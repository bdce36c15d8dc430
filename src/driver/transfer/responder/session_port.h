// What the receiving side's modules send through the session: the answers to file requests, the final answer after
// a file's data, progress acknowledgements, the source list of a pull, and the pause and close requests. The
// responder session adapter implements it. Every offer takes the adapter's own lock; an offer on a closed adapter
// is dropped, logged there and counts as done (true).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "proto/session/session_event.h"
#include "runtime/bytes.h"

namespace kyv::driver::transfer::responder {

class KyvdtrSessionPort {
  public:
    virtual ~KyvdtrSessionPort() = default;

    // False when the response queue is full; the caller waits with wait_file_resp_space and offers again.
    virtual bool offer_pre_confirm_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                        const ivra::Bytes* attributes, std::uint16_t carried) = 0;
    virtual bool offer_confirm_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                    std::uint16_t carried) = 0;
    // The answer after a file's data (or instead of it); position -1 when none. With `wake` false the session is
    // not woken for it: the writer holds the wake-up back while more of its chunks wait, and wakes the session once
    // for all of them (a later offer that wakes, or wake_session). The answers and their order stay the same.
    virtual bool offer_final_file_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                       const ivra::Bytes* attributes, const ivra::Bytes* analysis, bool wake) = 0;
    // A progress acknowledgement: code 0, not final, the written position; `wake` as above.
    virtual bool offer_progress_resp(std::uint32_t seq, std::int64_t position, bool wake) = 0;
    // Wakes the session for the answers offered without waking it.
    virtual void wake_session() = 0;
    // The writer's answers while more of its chunks wait: kept back here, in their order, and handed to the
    // session together by send_held, so that the writer takes the session's lock once for a run of them.
    virtual void hold_final_file_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                      const ivra::Bytes* attributes, const ivra::Bytes* analysis) {
        while (!offer_final_file_resp(seq, code, position, attributes, analysis, false)) wait_file_resp_space();
    }
    virtual void hold_progress_resp(std::uint32_t seq, std::int64_t position) {
        while (!offer_progress_resp(seq, position, false)) wait_file_resp_space();
    }
    // Hands the answers kept back to the session and wakes it; false when the response queue filled first (the
    // rest stays kept back: wait_file_resp_space, then send again).
    virtual bool send_held() {
        wake_session();
        return true;
    }
    // At most 16 ms for room in the response queue.
    virtual void wait_file_resp_space() = 0;
    virtual void flush_file_resps() = 0;
    // The most answers bundled into one message, and its byte limit (the header block size).
    virtual void set_response_limits(std::uint32_t items, std::uint32_t bytes) = 0;
    // For the session's unit-size optimizer: the range of a block type (1 header, 2 content) from the settings,
    // and the size the file responder applied.
    virtual void offer_unit_size_range(std::uint32_t min, std::uint32_t max, std::uint8_t block_type) = 0;
    virtual void offer_unit_size_in_use(std::uint32_t size, std::uint8_t block_type) = 0;

    virtual void flush_and_close() = 0;
    virtual void abort_and_close() = 0;
    virtual void offer_signal(std::uint16_t code) = 0;
    // Ask the peer to stop (true) or resume (false) sending data.
    virtual void pause_peer(bool pause) = 0;
    // A pause (1) or unpause (0) event while the local user is asked a question.
    virtual void push_pause_event(int value) = 0;

    // The sources of a pull: false when refused (try again later); the end mark after the last one.
    virtual bool offer_src(const std::wstring& path) = 0;
    virtual bool has_unsent_src_request() = 0;
    virtual void mark_src_finished() = 0;
};

// Holds the session paused while a question waits for the user, also when the question throws.
class SessionPause {
  public:
    explicit SessionPause(KyvdtrSessionPort& port) : port_(port) { port_.push_pause_event(1); }
    ~SessionPause() { port_.push_pause_event(0); }
    SessionPause(const SessionPause&) = delete;
    SessionPause& operator=(const SessionPause&) = delete;

  private:
    KyvdtrSessionPort& port_;
};

}  // namespace kyv::driver::transfer::responder
