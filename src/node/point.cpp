#include "node/point.h"

#include <chrono>
#include <ctime>
#include <exception>
#include <filesystem>

#include "base/system.h"
#include "proto/session/client_session.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {

namespace {

constexpr std::uint16_t aborted_by_limit = code(Reason::application_aborted);

std::time_t to_time_t(const CalendarTime& t) {
    std::tm tm{};
    tm.tm_sec = t.second;
    tm.tm_min = t.minute;
    tm.tm_hour = t.hour;
    tm.tm_mday = t.day_of_month;
    tm.tm_mon = t.month;
    tm.tm_year = t.year;
    tm.tm_isdst = -1;  // the local rule decides
    return std::mktime(&tm);
}

}  // namespace

// ---- KyvnPoint -------------------------------------------------------------------------------------------------

KyvnPoint::KyvnPoint(Clock clock) : clock_(std::move(clock)) {
    const auto now = wall_clock_usec();
    start_time_failed_ = !now.has_value();
    start_time_usec_ = now.value_or(0);
}

KyvnPoint::~KyvnPoint() = default;

std::optional<std::int64_t> KyvnPoint::system_clock_usec() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

KyvuStatisticsRecorderDefaultParameters& KyvnPoint::set_statistics(
    const KyvuStatisticsRecorderDefaultParameters& parameters) {
    statistics_parameters_ = parameters.clone();
    return *statistics_parameters_;
}

void KyvnPoint::set_runtime_limit(std::int32_t seconds) {
    runtime_limit_usec_ = seconds > 0 ? static_cast<std::int64_t>(seconds) * 1000000 : seconds;
    ivra::log_debug(class_name, L"set_runtime_limit done %lld (%d secs)", runtime_limit_usec_, seconds);
}

void KyvnPoint::set_run_until(const std::optional<CalendarTime>& time) {
    run_until_ = time;
}

void KyvnPoint::check_run_until() {
    if (runtime_limit_usec_ < 0 && !run_until_) return;
    if (start_time_failed_) return;
    const auto now = wall_clock_usec();
    if (!now) return;
    if (run_until_) {
        const std::int64_t target = to_time_t(*run_until_);
        const std::int64_t second = *now / 1000000;
        if (second >= target) {
            run_until_.reset();
            abort(aborted_by_limit);
        } else if (second != last_checked_second_) {
            const CalendarTime& t = *run_until_;
            ivra::log_debug(class_name, L"check_run_until update_last_checked (%d < %d (%d/%d/%d %d:%d:%d)).",
                            static_cast<int>(second), static_cast<int>(target), t.year + 1900, t.month + 1,
                            t.day_of_month, t.hour, t.minute, t.second);
            last_checked_second_ = second;
        }
        return;
    }
    if (*now - start_time_usec_ >= runtime_limit_usec_) {
        runtime_limit_usec_ = no_limit;
        abort(aborted_by_limit);
    }
}

void KyvnPoint::record_status(std::uint16_t status) {
    std::lock_guard lock(mutex_);
    if (status_ == 0) status_ = status;
}

std::uint16_t KyvnPoint::recorded_status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

bool KyvnPoint::take_signal_abort() {
    std::lock_guard lock(mutex_);
    if (signal_abort_count_ > 0) return false;
    ++signal_abort_count_;
    return true;
}

void KyvnPoint::wait_for_poll(std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex_);
    poll_wake_.wait_for(lock, longest, [&] { return poll_woken_; });
    poll_woken_ = false;
}

void KyvnPoint::wake_poll() {
    {
        std::lock_guard lock(mutex_);
        poll_woken_ = true;
    }
    poll_wake_.notify_all();
}

bool KyvnPoint::publish_statistics(KyvnPointStatistics& record) {
    if (!ivra::investigation_enabled()) return false;
    try {
        get_statistics(record);
        record.print();
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(class_name, e);
    } catch (const std::exception& e) {
        ivra::log_info_always(class_name, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(class_name, L"Unexpected something as exception was caught.");
    }
    return true;
}

// ---- KyvnEndPoint ----------------------------------------------------------------------------------------------

void KyvnEndPoint::log_app_stat_row() {
    if (app_stat_logged_ || statistics_parameters() == nullptr) return;
    if (!statistics_parameters()->application.enabled && app_statistics_listener_ == nullptr) return;
    if (!app_stat_.saved) {
        ivra::log_info(class_name, L"Skip logging application statistics ...");
        return;
    }
    app_statistics::record(*statistics_parameters(), app_statistics_listener_, app_stat_);
}

bool KyvnEndPoint::should_log_app_stat() const noexcept {
    return KyvSystem::is_per_thread_statistics() || !bwmgt_reapplied_;
}

void KyvnEndPoint::log_app_stat() {
    log_app_stat_row();
    mark_app_stat_logged();
}

void KyvnEndPoint::on_access_rights_applied() {
    access_rights_applied_ = true;
    if (!started_ || should_log_app_stat()) return;
    if (!app_stat_.saved) save_app_stat(true);
    log_app_stat();
}

void KyvnEndPoint::on_finished(const std::wstring& user, const std::wstring& home_dir,
                               const std::wstring& working_dir) {
    mark_finished();
    save_app_stat(false);
    if (should_log_app_stat()) log_app_stat();
    run_callback(user, home_dir, working_dir);
}

void KyvnEndPoint::run_callback(const std::wstring& user, const std::wstring& home_dir,
                                const std::wstring& working_dir) {
    try {
        ivra::log_debug(class_name, L"callback ...");
        const std::wstring& script = callback_.script_path;
        if (script.empty()) {
            ivra::log_debug(class_name, L"callback skipped [script_path_empty].");
            return;
        }
        ivra::log_debug(class_name, L"callback check %ls [no_symlink=%d, home_iso=%d(logical=%d)]", script.c_str(),
                        callback_.no_symlink ? 1 : 0, callback_.home_iso ? 1 : 0, callback_.logical ? 1 : 0);
        namespace fs = std::filesystem;
        const fs::path path(ivra::text::to_utf8(script));
        std::error_code error;
        const auto status = fs::symlink_status(path, error);
        if (error || !fs::exists(status)) {
            ivra::log_debug(class_name, L"callback skipped [script_not_found].");
            return;
        }
        fs::path checked = path;
        if (fs::is_symlink(status)) {
            if (callback_.no_symlink) {
                ivra::log_debug(class_name, L"callback skipped [symlink].");
                return;
            }
            if (!(callback_.home_iso && callback_.logical)) {
                checked = fs::canonical(path, error);
                ivra::log_debug(class_name, L"callback check (deref) %ls",
                                ivra::text::from_utf8(checked.string()).c_str());
            }
        }
        if (callback_.home_iso) {
            const auto home = fs::path(ivra::text::to_utf8(home_dir)).lexically_normal();
            const auto relative = checked.lexically_normal().lexically_relative(home);
            if (home_dir.empty() || relative.empty() || *relative.begin() == "..") {
                ivra::log_debug(class_name, L"callback skipped [out_of_home].");
                return;
            }
        }
        if ((fs::status(checked, error).permissions() & fs::perms::owner_exec) == fs::perms::none) {
            ivra::log_debug(class_name, L"callback skipped [script_not_executable].");
            return;
        }
        // Nothing is started: these programs only report what a server would run.
        ivra::log_debug(class_name, L"callback %ls, user=%ls, home=%ls, pwd=%ls", script.c_str(), user.c_str(),
                        home_dir.c_str(), working_dir.c_str());
        ivra::log_debug(class_name, L"callback done.");
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(class_name, e);
    } catch (const std::exception& e) {
        ivra::log_info_always(class_name, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(class_name, L"Unexpected something as exception was caught.");
    }
}

void KyvnEndPoint::fail_session(std::uint16_t status, proto::KyvpSession* session) {
    if (session == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    if (status == 0) status = code(Reason::internal_failure);
    record_status(status);
    session->handler().mark_no_further_op();
    if (session->primary_channel() != nullptr) {
        try {
            session->abort(status);
        } catch (const ivra::IvraException& e) {
            ivra::log_caught(class_name, e);
        }
    } else {
        session->handler().abort(status);
    }
    session->shutdown_channels();
}

void KyvnEndPoint::servreg_lock_shared() {
    std::lock_guard lock(servreg_mutex_);
    ++servreg_shared_count_;
}

void KyvnEndPoint::servreg_unlock_shared() {
    std::lock_guard lock(servreg_mutex_);
    if (servreg_shared_count_ == 0) {
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No shared lock is held.");
    }
    --servreg_shared_count_;
    ivra::log_debug(class_name, L"servreg_unlock_shared done (%u).", servreg_shared_count_);
}

}  // namespace kyv
