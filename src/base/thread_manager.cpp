#include "base/thread_manager.h"

#include <chrono>

#include "platform/host.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {
constexpr std::chrono::milliseconds join_wait{16};
}

KyvuThreadManager::~KyvuThreadManager() {
    _stop();
    _join(true);
}

void KyvuThreadManager::start(ivra::IvraRunnable* runnable, std::wstring name) {
    const void* self = this;
    ivra::log_debug(class_name, L"start (%p, %ls) ...", self, name);
    if (runnable == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    ivra::IvraThread* thread = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (thread_) throw ivra::IvraIllegalStateException(std::wstring(class_name));
        thread_ = ivra::IvraThread::create(*runnable, name);
        name_ = std::move(name);
        thread = thread_.get();
    }
    thread->start();
    log_step(L"start done (%p, %ls).");
}

void KyvuThreadManager::stop() {
    log_step(L"stop (%p, %ls) ...");
    _stop();
    log_step(L"stop done (%p, %ls).");
}

void KyvuThreadManager::join() {
    log_step(L"join (%p, %ls) ...");
    _join(false);
    log_step(L"join done (%p, %ls).");
}

void KyvuThreadManager::teardown() {
    log_step(L"teardown (%p, %ls) ...");
    _stop();
    _join(false);
    log_step(L"teardown done (%p, %ls).");
}

void KyvuThreadManager::_stop() {
    std::lock_guard lock(mutex_);
    if (thread_ && !joined_) stop_requested_.store(true, std::memory_order_release);
}

bool KyvuThreadManager::try_join() {
    std::unique_lock lock(mutex_);
    while (thread_ && !joined_ && !_is_myself()) {
        if (!joining_) {
            joining_ = true;
            return true;
        }
        joined_changed_.wait_for(lock, join_wait);
    }
    const void* self = this;
    ivra::log_debug(class_name, L"try_join no join (%p, %d, %d, %ls)", self, int{joining_}, int{joined_}, name_);
    return false;
}

void KyvuThreadManager::_join(bool warn) {
    if (!try_join()) return;
    if (warn) {
        ivra::log_warning(class_name,
                          L"Unexpected hang up might happen on a process during a thread joining (pid=%d, thread=%ls).",
                          static_cast<int>(ivra::platform::process_id()), thread_->get_name());
    }
    try {
        thread_->join();
    } catch (const ivra::IvraException& e) {
        ivra::log_warning(class_name, L"Joining a thread of %ls was failed.%hs", thread_->get_name(), e.what());
    } catch (const std::exception& e) {
        ivra::log_info_always(class_name, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(class_name, L"Unexpected something as exception was caught.");
    }
    // The thread counts as joined even when the join failed, so that nobody waits for it again.
    {
        std::lock_guard lock(mutex_);
        joining_ = false;
        joined_ = true;
    }
    joined_changed_.notify_all();
    log_step(L"join joined (%p, %ls).");
}

bool KyvuThreadManager::_is_myself() const {
    const void* self = this;
    try {
        if (&ivra::current_thread() != thread_.get()) return false;
        ivra::log_debug(class_name, L"_is_myself skipped [myself] (%p).", self);
        return true;
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(class_name, e);
    } catch (const std::exception& e) {
        ivra::log_info_always(class_name, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(class_name, L"Unexpected something as exception was caught.");
    }
    ivra::log_warning(class_name, L"Checking if a caller to join is myself was failed (pid=%d, thread=%ls).",
                      static_cast<int>(ivra::platform::process_id()), thread_->get_name());
    return false;
}

void KyvuThreadManager::log_step(std::wstring_view format, std::source_location where) const {
    if (!ivra::log_enabled(ivra::LogLevel::debug)) return;
    std::wstring name;
    {
        std::lock_guard lock(mutex_);
        name = name_;
    }
    const void* self = this;
    ivra::log_debug(class_name, ivra::LogFormat(format, where), self, name);
}

}  // namespace kyv
