// The objects that run one command from its start to its result. KyvnPoint is the life cycle that every runner of
// a command shares: run or start/poll/finish, abort and abort request, the result, the statistics and two time
// limits (a run-time limit from the construction and an absolute run-until time). KyvnEndPoint adds what a command
// over a real session needs: the application statistics row, the progress flags and the end-of-run chain.
//
// Threads: run, start, poll, finish and the time checks run on the thread that drives the command. request_abort
// and abort may come from any thread; status and the signal-abort count are guarded by one mutex, and a sleeping
// poll wakes as soon as an abort is asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/message_counters.h"
#include "base/statistics_parameters.h"
#include "driver/driver_base.h"
#include "driver/node_properties.h"
#include "node/app_statistics.h"
#include "runtime/bytes.h"

namespace kyv {

class KyvtEndPoint;
namespace proto {
class KyvpSession;
class KyvpSessionIdentifier;
}  // namespace proto

class KyvnPoint {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnPoint";
    static constexpr std::int64_t no_limit = -1;

    // Wall-clock microseconds since 1970; none when the clock cannot be read.
    using Clock = std::function<std::optional<std::int64_t>()>;
    static std::optional<std::int64_t> system_clock_usec();

    // Reads the start time from `clock`, the system clock unless a test gives another.
    explicit KyvnPoint(Clock clock = system_clock_usec);
    KyvnPoint(const KyvnPoint&) = delete;
    KyvnPoint& operator=(const KyvnPoint&) = delete;
    virtual ~KyvnPoint();

    virtual std::uint16_t get_op_status() const = 0;
    // Runs the command to its end.
    virtual void run() = 0;
    // Runs the command up to the start of its driver; poll while it runs (true), then finish.
    virtual void start() = 0;
    virtual bool poll() = 0;
    virtual void finish() = 0;
    // The pause between two polls of a caller that paces them: at most `longest`, shorter when an abort or the
    // end of the added sources is asked for.
    void pause(std::chrono::milliseconds longest) { wait_for_poll(longest); }
    // The command's reason: 0 success.
    virtual std::uint16_t get_result() const = 0;
    // Aborts and waits until the driver has stopped.
    virtual void abort(std::uint16_t status, KyvnAbortOptions options) = 0;
    void abort(std::uint16_t status) { abort(status, KyvnAbortOptions{}); }
    // Asks for an abort without waiting; any thread.
    virtual void request_abort(std::uint16_t status, KyvnAbortOptions options) = 0;
    void request_abort(std::uint16_t status) { request_abort(status, KyvnAbortOptions{}); }

    // Keeps a copy of the parameters and returns it.
    KyvuStatisticsRecorderDefaultParameters& set_statistics(const KyvuStatisticsRecorderDefaultParameters& parameters);
    const KyvuStatisticsRecorderDefaultParameters* statistics_parameters() const noexcept {
        return statistics_parameters_.get();
    }
    virtual void get_statistics(KyvnPointStatistics& /*record*/) {}
    virtual void print_stats() {}
    virtual bool is_client() const { return false; }

    // Seconds from the construction: negative none, 0 a limit already reached.
    void set_runtime_limit(std::int32_t seconds);
    std::int64_t runtime_limit_usec() const noexcept { return runtime_limit_usec_; }
    // A local time at which the run is aborted; none clears it. It takes precedence over the run-time limit.
    void set_run_until(const std::optional<CalendarTime>& time);
    bool has_run_until() const noexcept { return run_until_.has_value(); }
    // Applies both limits: a reached one aborts with 0x9FFD (default options) and then no longer applies.
    void check_run_until();

    // Keeps the first non-zero status.
    void record_status(std::uint16_t status);
    std::uint16_t recorded_status() const;

    bool has_initiator() const noexcept { return initiator_ != nullptr; }
    bool has_responder() const noexcept { return responder_ != nullptr; }

  protected:
    std::optional<std::int64_t> wall_clock_usec() const { return clock_(); }
    std::int64_t start_time_usec() const noexcept { return start_time_usec_; }
    bool start_time_failed() const noexcept { return start_time_failed_; }

    // With the investigation log channel on: fills the record and prints it (failures are logged); false otherwise.
    bool publish_statistics(KyvnPointStatistics& record);

    // Sleeps at most `longest`, waking early when an abort is asked for.
    void wait_for_poll(std::chrono::milliseconds longest);
    // Wakes a sleeping poll.
    void wake_poll();

    // True for the first caller only: the signal check requests its abort once per point.
    bool take_signal_abort();

    std::unique_ptr<KyvdInitiator> initiator_;
    std::unique_ptr<KyvdResponder> responder_;

  private:
    Clock clock_;
    mutable std::mutex mutex_;  // guards status_, signal_abort_count_ and the poll wake-up
    std::condition_variable poll_wake_;
    bool poll_woken_ = false;
    std::uint16_t status_ = 0;
    std::int32_t signal_abort_count_ = 0;
    std::int64_t start_time_usec_ = 0;
    bool start_time_failed_ = false;
    std::unique_ptr<KyvuStatisticsRecorderDefaultParameters> statistics_parameters_;
    std::int64_t runtime_limit_usec_ = no_limit;
    std::optional<CalendarTime> run_until_;
    std::int64_t last_checked_second_ = 0;
};

// A point over a real session: the application statistics and the end-of-run chain.
class KyvnEndPoint : public KyvnPoint {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::node::KyvnEndPoint";
    using KyvnPoint::KyvnPoint;

    // ---- session-level operations, over the derived end point's session ---------------------------------------
    // Most serve a server's process model (privilege-separated child processes, transports shared with them, the
    // binding of secondary connections); a client end point refuses what its session's client role cannot do.
    virtual void set_congestion_name(const std::wstring& name) = 0;
    virtual void reapply_bwmgt() = 0;
    virtual void negotiate_after_privilege_separation() = 0;
    virtual void apply_access_rights() = 0;
    virtual void share_transport_with_separated_proc() = 0;
    virtual bool close_io_handle() = 0;
    virtual std::uint32_t wait_for_child_proc() = 0;
    virtual void unbind_sch_transports() = 0;
    virtual void close_transports_now() = 0;
    virtual bool are_transports_closed() = 0;
    virtual const proto::KyvpSessionIdentifier* get_session_identifier() = 0;
    virtual void wait_for_sch_bound() = 0;
    // A connection accepted for this end point's session: its port, the channel number and the proof it sent.
    virtual void bind_sch_transport(std::unique_ptr<KyvtEndPoint>& endpoint, std::uint16_t port,
                                    std::uint16_t channel_no, ivra::ByteView token, ivra::ByteView mac) = 0;
    virtual std::uint16_t setup_sch_bound_transport(std::uint16_t channel_no) = 0;

    // Fills app_stat from the session and the drivers.
    virtual void save_app_stat(bool failure) = 0;
    // Hands app_stat to the statistics log once.
    virtual void log_app_stat();
    // Checks the callback script that a session may name; only logs, never starts a process.
    void run_callback(const std::wstring& user, const std::wstring& home_dir, const std::wstring& working_dir);
    // False once the bandwidth set-up was re-applied, unless statistics are kept per thread.
    bool should_log_app_stat() const noexcept;

    // The end-of-run chain: finished, the statistics saved and logged, the callback checked.
    void on_finished(const std::wstring& user, const std::wstring& home_dir, const std::wstring& working_dir);

    // The listener that takes the statistics row in place of the statistics log file; not owned.
    void set_app_statistics_listener(KyvnApplicationStatisticsListenerAPI* listener) noexcept {
        app_statistics_listener_ = listener;
    }

    const KyvnApplicationStatistics& app_stat() const noexcept { return app_stat_; }
    const KyvnCallbackParameters& callback() const noexcept { return callback_; }
    bool is_started() const noexcept { return started_; }
    bool is_finished() const noexcept { return finished_; }
    bool is_app_stat_logged() const noexcept { return app_stat_logged_; }
    bool is_io_handle_closed() const noexcept { return io_handle_closed_; }
    bool is_bwmgt_reapplied() const noexcept { return bwmgt_reapplied_; }
    bool are_access_rights_applied() const noexcept { return access_rights_applied_; }

    // Releases one shared lock on the server registry; none held: IvraIllegalStateException.
    void servreg_unlock_shared();
    void servreg_lock_shared();

  protected:
    void prepare() noexcept { started_ = true; }
    void mark_finished() noexcept { finished_ = true; }
    void mark_io_handle_closed() noexcept { io_handle_closed_ = true; }
    void mark_bwmgt_reapplied() noexcept { bwmgt_reapplied_ = true; }
    // The session user's access rights were applied: a run whose statistics row is no longer written by the end of
    // the run (see should_log_app_stat) writes it now, saved as a failure when it was never saved.
    void on_access_rights_applied();
    void mark_statistics_recorded() noexcept { statistics_recorded_ = true; }
    void mark_app_stat_logged() noexcept { app_stat_logged_ = true; }
    // Writes the row unless it was written: to the listener, else to the statistics log file.
    void log_app_stat_row();

    // Ends a session whose start failed: records the status (0 becomes 0xBFFB), aborts the session and joins its
    // threads. No session: IvraNullPointerException.
    void fail_session(std::uint16_t status, proto::KyvpSession* session);

    KyvnApplicationStatistics app_stat_;
    KyvnCallbackParameters callback_;

  private:
    bool started_ = false;
    bool finished_ = false;
    bool io_handle_closed_ = false;
    bool bwmgt_reapplied_ = false;
    bool access_rights_applied_ = false;
    bool app_stat_logged_ = false;
    bool statistics_recorded_ = false;
    KyvnApplicationStatisticsListenerAPI* app_statistics_listener_ = nullptr;
    std::mutex servreg_mutex_;  // guards servreg_shared_count_
    std::uint32_t servreg_shared_count_ = 0;
};

}  // namespace kyv
