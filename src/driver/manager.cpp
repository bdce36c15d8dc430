#include "driver/manager.h"

#include <algorithm>
#include <cerrno>

#include "base/exception.h"
#include "base/file.h"
#include "base/protocol_version.h"
#include "platform/host.h"
#include "runtime/log.h"

namespace kyv {

namespace {
constexpr std::wstring_view owner = KyvdManager::class_name;

// What a step logs when the wall clock cannot be read; the step's time then stays zero.
constexpr const wchar_t* clock_failures[] = {
    L"Getting a date and time when starting to load a driver was failed (%d).",
    L"Getting a date and time when being finished for loading a driver was failed (%d).",
    L"Getting a date and time when starting to unload a driver was failed (%d).",
    L"Getting a date and time when being finished for unloading a driver was failed (%d).",
};

KyvdManager::StepTime now(int step) {
    const auto wall = ivra::platform::wall_now();
    if (!wall) {
        ivra::log_info(owner, clock_failures[step], errno);
        return {};
    }
    return {static_cast<std::int32_t>(wall->seconds), wall->microseconds};
}
}  // namespace

KyvdManager::~KyvdManager() = default;

void KyvdManager::step(State required, State next, int time_index, bool log_first, std::wstring_view log_text) {
    std::lock_guard lock(mutex_);
    if (get_state() != required) {
        throw KyvdException(std::wstring(owner));
    }
    if (log_first) {
        ivra::log_debug(owner, log_text);
    }
    state_.store(static_cast<std::uint8_t>(next));
    if (!log_first) {
        ivra::log_debug(owner, log_text);
    }
    times_[time_index] = now(time_index);
}

void KyvdManager::begin_load() {
    step(State::unloaded, State::loading, 0, true, L"loading ...");
    unload_begun_.store(false);
}
void KyvdManager::end_load() {
    step(State::loading, State::loaded, 1, false, L"loaded.");
}
void KyvdManager::begin_unload() {
    step(State::loaded, State::unloading, 2, true, L"unloading ...");
    unload_begun_.store(true);
}
void KyvdManager::end_unload() {
    step(State::unloading, State::unloaded, 3, false, L"unloaded.");
}

KyvdManager::StepTime KyvdManager::times(int index) const {
    std::lock_guard lock(mutex_);
    return times_[index];
}

void KyvdManager::notify_fin_received() {
    std::lock_guard lock(mutex_);
    fin_received_.store(true);
}

void KyvdManager::notify_fin_sent() {
    std::lock_guard lock(mutex_);
    fin_sent_.store(true);
}

bool KyvdManager::send_module_control(std::uint8_t code) {
    if (!module_control_supported_) {
        return false;
    }
    if (event_handler_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No event handler is set.");
    }
    return event_handler_->send_module_control(code);
}

bool KyvdManager::abort(std::uint16_t status) {
    if (status == 0) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"An abort needs a status.");
    }
    std::lock_guard lock(mutex_);
    if (abort_status_.load() != 0) {
        return false;
    }
    abort_status_.store(status);
    struct WakeOnExit {
        KyvdManager& manager;
        ~WakeOnExit() { manager.wake_all(); }
    } wake_on_exit{*this};
    try {
        return perform_abort(status);
    } catch (const KyvpException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

void KyvdManager::register_wakeable(KyvdWakeable* module) {
    std::lock_guard lock(wakeables_mutex_);
    wakeables_.push_back(module);
}

void KyvdManager::unregister_wakeable(KyvdWakeable* module) {
    std::lock_guard lock(wakeables_mutex_);
    std::erase(wakeables_, module);
}

void KyvdManager::wake_all() noexcept {
    std::lock_guard lock(wakeables_mutex_);
    for (auto* module : wakeables_) {
        module->wake();
    }
}

void KyvdManager::notify_failure_from_session(std::uint16_t status, bool peer) {
    if (status == 0) {
        return;
    }
    set_status2_once(status);
    if (peer) {
        on_peer_abort();
    } else {
        on_session_failure();
    }
    notify_failed(0);
}

void KyvdManager::notify_peer_abort(std::uint16_t status) {
    notify_failure_from_session(status, true);
}

void KyvdManager::notify_session_failure(std::uint16_t status) {
    notify_failure_from_session(status, false);
}

bool KyvdManager::check_paths(const std::wstring& first, const std::wstring& second, Reason& reason, bool flag) {
    if (session_driver_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session driver is set.");
    }
    return session_driver_->check_paths(first, second, reason, flag);
}

bool KyvdManager::check_path(const KyvFile& file, int access_kind, const std::wstring& path, bool flag) {
    if (session_driver_ == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session driver is set.");
    }
    return session_driver_->check_path(file, access_kind, path, flag);
}

bool KyvdManager::check_path_by_name(const std::wstring& path, bool flag) {
    const auto file = KyvFile::create_from_chars(path);
    return check_path(*file, 2, path, flag);
}

void KyvdManager::set_result_once(std::uint16_t status) {
    std::lock_guard lock(mutex_);
    if (result_.load() == 0) {
        set_result(status);
    }
}

void KyvdManager::set_status2_once(std::uint16_t status) {
    std::lock_guard lock(mutex_);
    if (status2_.load() == 0) {
        set_status2(status);
        if (result_.load() == 0) {
            set_result(status);
        }
    }
}

void KyvdManager::set_status3_once(std::uint16_t status) {
    std::lock_guard lock(mutex_);
    if (status3_.load() == 0) {
        set_status3(status);
        if (result_.load() == 0) {
            set_result(status);
        }
    }
}

bool KyvdManager::mark_completed_once() {
    std::lock_guard lock(mutex_);
    if (completed_) {
        return false;
    }
    completed_ = true;
    return true;
}

void KyvdManager::set_event_handler_once(KyvdModuleControlHandler* handler) {
    if (handler == nullptr) {
        throw ivra::IvraNullPointerException(std::wstring(owner), L"No event handler is given.");
    }
    if (event_handler_ != nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"An event handler is already set.");
    }
    event_handler_ = handler;
}

void KyvdManager::setup(KyvdSessionDriver* session_driver) {
    if (session_driver == nullptr) {
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session driver is set.");
    }
    session_driver_ = session_driver;
    proto_ver_ = session_driver->get_proto_ver();
    module_control_supported_ = is_feature_supported(Feature::operation_module_control, proto_ver_);
    session_driver->get_setup_texts(setup_texts_);
    ivra::log_debug(owner, L"setup %ls Local %ls Foreign %ls User %ls", setup_texts_.label, setup_texts_.local_spec,
                    setup_texts_.foreign_spec, setup_texts_.user);
    if (!session_driver->is_server()) {
        current_dir_ = session_driver->get_current_dir();
        ivra::log_debug(owner, L"determine_curdir_client done %ls", current_dir_);
    } else {
        user_ = session_driver->get_user();
        home_dir_ = session_driver->get_home_dir();
        current_dir_ = session_driver->get_current_dir();
        ivra::log_debug(owner, L"determine_dirs_server user=%ls, home=%ls, cur_dir=%ls.", user_, home_dir_,
                        current_dir_);
    }
}

}  // namespace kyv
