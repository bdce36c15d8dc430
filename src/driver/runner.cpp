#include "driver/runner.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {
using namespace std::chrono_literals;

// INFO and heavier only: the message; otherwise the full text.
std::wstring exception_text(const ivra::IvraException& e) {
    if (!ivra::log_enabled(ivra::LogLevel::debug)) {
        return e.message();
    }
    return ivra::text::from_utf8(e.what());
}

void log_at_exception_level(std::wstring_view owner, std::wstring_view text) {
    if (!ivra::log_enabled(ivra::LogLevel::debug)) {
        ivra::log_info(owner, L"%ls", text);
    } else {
        ivra::log_debug(owner, L"%ls", text);
    }
}
}  // namespace

namespace {

// The modules of the process, woken when a question is answered; and how many questions are open.
std::mutex live_mutex;
std::vector<KyvdRunner*> live_runners;  // guarded by live_mutex
std::atomic<int> open_questions{0};
constexpr std::chrono::microseconds question_wait = 1s;

}  // namespace

KyvdOpenQuestion::KyvdOpenQuestion() {
    open_questions.fetch_add(1);
}

KyvdOpenQuestion::~KyvdOpenQuestion() {
    open_questions.fetch_sub(1);
    std::lock_guard lock(live_mutex);
    for (KyvdRunner* runner : live_runners) runner->wake();
}

KyvdRunner::KyvdRunner(std::wstring module_class) : module_class_(std::move(module_class)) {
    std::lock_guard lock(live_mutex);
    live_runners.push_back(this);
}

KyvdRunner::~KyvdRunner() {
    {
        std::lock_guard lock(live_mutex);
        std::erase(live_runners, this);
    }
    thread_manager_.teardown();
    if (manager_ != nullptr) {
        manager_->unregister_wakeable(this);
    }
    run_state_.store(not_started);
    manager_ = nullptr;
}

void KyvdRunner::set_manager(KyvdManager* manager) {
    if (manager_ != nullptr) {
        manager_->unregister_wakeable(this);
    }
    manager_ = manager;
    if (manager_ != nullptr) {
        manager_->register_wakeable(this);
    }
}

void KyvdRunner::start() {
    try {
        thread_manager_.start(this, module_class_ + L"_thread");
    } catch (const ivra::IvraException& e) {
        log_at_exception_level(module_class_, exception_text(e));
        on_start_failed();
        run_state_.store(done);
        if (manager_ != nullptr) {
            try {
                manager_->abort(code(Reason::internal_failure));
            } catch (const ivra::IvraException& inner) {
                log_at_exception_level(module_class_, exception_text(inner));
            }
        }
    }
}

void KyvdRunner::stop() {
    thread_manager_.stop();
    wake();
}

void KyvdRunner::join() {
    thread_manager_.join();
}

void KyvdRunner::wake() noexcept {
    {
        std::lock_guard lock(wake_mutex_);
        woken_ = true;
    }
    wake_cond_.notify_all();
}

void KyvdRunner::idle_wait(std::chrono::microseconds limit) {
    if (open_questions.load() > 0) limit = std::max(limit, question_wait);
    std::unique_lock lock(wake_mutex_);
    wake_cond_.wait_for(lock, limit, [&] { return woken_ || thread_manager_.is_stop_requested(); });
    woken_ = false;
}

void KyvdRunner::run() {
    ivra::log_debug(module_class_, L"run ...");
    run_state_.store(running);
    try {
        on_run_begin();
        std::chrono::microseconds backoff{0};
        std::uint8_t previous = step_worked;
        while (!thread_manager_.is_stop_requested()) {
            const std::uint8_t result = step();
            if (result >= step_finished) {
                break;
            }
            if (result != step_worked) {
                if (previous == step_worked) {
                    idle_wait(1ms);
                    backoff = 2000us;
                } else {
                    idle_wait(backoff);
                    if (backoff < 2000us) {
                        backoff = backoff == 0us ? 1000us : std::min(backoff * 2, std::chrono::microseconds{2000});
                    }
                }
            }
            previous = result;
        }
    } catch (const ivra::IvraException& e) {
        bool applied = false;
        try {
            applied = report_exception(e);
        } catch (const ivra::IvraException& inner) {
            log_at_exception_level(module_class_, exception_text(inner));
        }
        log_exception(e, applied);
    } catch (const std::exception& e) {
        // A standard exception is a fault of this module as much as any other: the driver ends with 0xFFFE.
        ivra::log_info_always(module_class_, L"Unexpected std::exception was caught.%hs", e.what());
        handle_failure(code(Reason::worker_exception), ivra::text::from_utf8(e.what()), true);
    } catch (...) {
        ivra::log_info_always(module_class_, L"Unexpected something as exception was caught.");
        handle_failure(code(Reason::worker_exception), L"", true);
    }
    try {
        on_run_end();
    } catch (const ivra::IvraException& e) {
        log_at_exception_level(module_class_, exception_text(e));
        handle_failure(code(Reason::worker_exception), exception_text(e), false);
    } catch (const std::exception& e) {
        ivra::log_info_always(module_class_, L"Unexpected std::exception was caught.%hs", e.what());
        handle_failure(code(Reason::worker_exception), ivra::text::from_utf8(e.what()), false);
    } catch (...) {
        ivra::log_info_always(module_class_, L"Unexpected something as exception was caught.");
        handle_failure(code(Reason::worker_exception), L"", false);
    }
    run_state_.store(done);
    ivra::log_debug(module_class_, L"run done.");
}

bool KyvdRunner::report_exception(const ivra::IvraException& e) {
    std::uint16_t status = code(Reason::worker_exception);
    if (typeid(e) == typeid(KyvdException)) {
        const auto reason = static_cast<const KyvdException&>(e).get_code();
        if (reason != Reason::none) {
            status = code(reason);
        }
    } else if (typeid(e) == typeid(KyvpException)) {
        const auto reason = static_cast<const KyvpException&>(e).get_code();
        if (reason != Reason::none) {
            status = code(reason);
        }
    }
    if (manager_ == nullptr) {
        throw ivra::IvraIllegalStateException(module_class_, L"No manager is set.");
    }
    return manager_->abort(status);
}

void KyvdRunner::log_exception(const ivra::IvraException& e, bool applied) {
    if (applied) {
        log_at_exception_level(module_class_, module_class_ + L",  " + exception_text(e));
        return;
    }
    if (manager_ != nullptr && (manager_->get_result() != 0 || manager_->get_abort_status() != 0)) {
        return;
    }
    ivra::log_warning(module_class_,
                      L"Performing abort was not applied, but evaluation of being aborted is no : %ls, %hs",
                      module_class_, e.what());
}

void KyvdRunner::handle_failure(std::uint16_t status, const std::wstring& text, bool warn_if_lost) {
    bool applied = false;
    if (manager_ != nullptr) {
        try {
            applied = manager_->abort(status);
        } catch (const ivra::IvraException& inner) {
            log_at_exception_level(module_class_, exception_text(inner));
        }
    }
    if (!applied && warn_if_lost &&
        (manager_ == nullptr || (manager_->get_result() == 0 && manager_->get_abort_status() == 0))) {
        ivra::log_warning(module_class_,
                          L"Performing abort was not applied, but evaluation of being aborted is no : %ls, %ls",
                          module_class_, text);
    }
}

}  // namespace kyv
