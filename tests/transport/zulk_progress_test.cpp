// The progress check of the time-out monitor: a receive that times out again and again is not counted as a time-out
// while the transport still moves data; without progress the whole time-out ends it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "transport/io_exception.h"
#include "transport/statistics.h"
#include "transport/stream.h"

namespace kyv {
namespace {

constexpr StreamTexts texts{L"_kyv::transport::KyvtZulkUtil",
                            L"just_close zulk[%d, share=%d, ex=%d] ...",
                            L"No socket is bound.",
                            L"No socket is bound.",
                            L"Zulk error in receiving on a socket.",
                            L"Stop on a Zulk socket by a signal (sock=%d, errno=%d, signum=%d)."};

// Each receive waits out a socket time-out of 100 ms; after `timeouts` of them a byte arrives. `moving`: the
// transport reports progress at every time-out.
class SlowSocket final : public StreamSocket {
  public:
    SlowSocket(int timeouts, bool moving) : timeouts_(timeouts), moving_(moving) {}
    const StreamTexts& texts() const noexcept override { return kyv::texts; }
    long send(std::int64_t, const std::uint8_t*, std::size_t length, int&) override {
        return static_cast<long>(length);
    }
    long receive(std::int64_t, std::uint8_t* buffer, std::size_t, int& error) override {
        if (timeouts_-- > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the socket's own time-out
            error = EAGAIN;
            return -1;
        }
        buffer[0] = 42;
        return 1;
    }
    bool is_timeout_error(int error) const noexcept override { return error == EAGAIN; }
    bool send_timeout_is_final() const noexcept override { return false; }
    bool progressed(std::int64_t) noexcept override { return moving_; }
    int apply_timeouts(std::int64_t, std::uint32_t, std::uint32_t) override { return 0; }
    void interrupt(std::int64_t) noexcept override {}
    int release(std::int64_t) noexcept override { return 0; }

  private:
    int timeouts_;
    bool moving_;
};

TEST(ZulkProgress, AMovingSessionOutlastsItsTimeOutAStillOneDoesNot) {
    for (const bool moving : {true, false}) {
        KyvtZulkUtilStatistics statistics;
        TransportStream stream(std::make_unique<SlowSocket>(15, moving), 5, statistics);
        stream.store_timeout(1);  // 15 time-outs of 100 ms outlast it
        std::uint8_t byte = 0;
        if (moving) {
            EXPECT_EQ(stream.read({&byte, 1}, false), 1u);
            EXPECT_EQ(byte, 42);
        } else {
            try {
                stream.read({&byte, 1}, false);
                ADD_FAILURE() << "a still session times out";
            } catch (const KyvtIOException& e) {
                EXPECT_EQ(std::wstring(e.message()), L"A transport on a socket was timed out.");
            }
        }
    }
}

}  // namespace
}  // namespace kyv
