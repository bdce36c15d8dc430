// What the managers of the two sides share: the frozen settings, the listeners in use with their defaults, the
// table of module states, the counters of ended files, the end of a module and the end of the transfer. Each side's
// manager derives from it with a small description of itself (Side) and keeps its own per-file notifications:
//   using Module;                          // scoped enum of the module numbers, 1..module_count
//   static constexpr std::size_t module_count;
//   using Properties, EventListener, DefaultEventListener, OutputListener, DefaultOutputListener, Counters;
//   static constexpr std::wstring_view owner;   // log owner of the manager
//   static constexpr std::wstring_view word;    // "initiator" or "responder" in the module-end log line
//
// A transfer ends once, when both fin flags are set (failed when the result has bit 15 set), or by a failure; the
// first end wins. A module's end is serialised by the module mutex, so the side's unpause and end-of-requests
// checks see a stable set of module states.
//
// Threads: every module thread and the session's threads call in. The listener pointers are atomic; each module
// state has its own mutex; the module mutex serialises module ends; the counter mutex guards the counters.
// Listeners are called with none of these held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "base/exception.h"
#include "driver/module_state.h"
#include "driver/transfer/common/transfer_events.h"
#include "driver/transfer/common/transfer_manager.h"
#include "runtime/log.h"

namespace kyv::driver::transfer {

// The counts of ended files that the side's statistics show; directory markers are not counted.
struct KyvdtFileCounters {
    std::uint64_t completed_files = 0;  // completed with reason 0
    std::uint64_t completed_dirs = 0;   // of those, directories that are not links
    std::uint64_t rejected_files = 0;
    std::uint64_t failed_files = 0;
    std::uint64_t bytes = 0;  // sent (sending side) or received (receiving side)
};

template <class Side>
class KyvdtSideManager : public KyvdtManager {
  public:
    using Module = typename Side::Module;
    using Properties = typename Side::Properties;
    using EventListener = typename Side::EventListener;
    using OutputListener = typename Side::OutputListener;
    using Counters = typename Side::Counters;

    KyvdtSideManager() : event_listener_(&default_events_), output_listener_(&default_output_) {}

    // Filled once by the side's set-up, then read without locks.
    const Properties& properties() const noexcept { return properties_; }
    Properties& properties() noexcept { return properties_; }
    // By checksum: sync_checksum under sync_ex, else verify_payload.
    bool uses_file_digest() const noexcept { return properties_.uses_checksum(); }

    std::uint64_t get_initial_header_block_size() const override { return properties_.block_sizes.initial_header; }
    std::uint64_t get_max_header_block_size() const override { return properties_.block_sizes.max_header; }
    bool is_interaction_available() const override { return properties_.avail_interaction; }
    bool get_session_flag_a() const override { return properties_.session_flag_a; }
    bool get_session_flag_b() const override { return properties_.session_flag_b; }
    // The driver settings' file locking: whether files are locked, the retries and the interval between them.
    bool get_driver_flag() const override { return properties_.file_locking.enabled; }
    std::uint32_t get_driver_value_a() const override { return properties_.file_locking.retries; }
    std::uint32_t get_driver_value_b() const override { return properties_.file_locking.retry_interval; }
    bool uses_checksum() const override { return properties_.uses_checksum(); }
    std::wstring get_digest_method_name(std::wstring& out) const override {
        out = properties_.digest_method_name;
        return out;
    }

    // Null restores the default.
    void set_event_listener(EventListener* listener) noexcept {
        event_listener_.store(listener != nullptr ? listener : &default_events_);
    }
    void set_output_listener(OutputListener* listener) noexcept {
        output_listener_.store(listener != nullptr ? listener : &default_output_);
    }
    EventListener& event_listener() const noexcept { return *event_listener_.load(); }
    OutputListener& output_listener() const noexcept { return *output_listener_.load(); }
    typename Side::DefaultOutputListener& default_output() noexcept { return default_output_; }

    // Each module's state once (null: IvraNullPointerException, twice: IvraIllegalStateException).
    void register_module(Module module, KyvdModuleState* state) {
        if (state == nullptr) throw ivra::IvraNullPointerException(std::wstring(Side::owner), L"No module state.");
        auto& entry = modules_.at(slot(module));
        if (entry != nullptr) {
            throw ivra::IvraIllegalStateException(std::wstring(Side::owner), L"The module is already registered.");
        }
        entry = state;
    }
    // Null when the module does not exist in this transfer.
    KyvdModuleState* module_state(Module module) const noexcept { return modules_[slot(module)]; }

    Counters counters() const {
        std::lock_guard lock(counter_mutex_);
        return counters_;
    }

    void notify_begin() override { event_listener().on_begin(KyvdtEvent{}); }

    void notify_completed() override {
        ivra::log_debug(Side::owner, L"notify_completed ...");
        if (!mark_completed_once()) return;
        output_listener().on_transfer_end(true, 0);
        event_listener().on_completed(KyvdtEvent{});
    }

    // The event's reason is `status`, else the current result. A non-zero status is kept as the third status and
    // closes this side's requests, so that later offers are refused rather than waited for.
    void notify_failed(std::uint16_t status) override {
        ivra::log_debug(Side::owner, L"notify_failed ...");
        if (!mark_completed_once()) return;
        if (status != 0) set_status3_once(status);
        KyvdtEvent event;
        event.status = status != 0 ? status : get_result();
        output_listener().on_transfer_end(false, event.status);
        event_listener().on_failed(event);
        if (status != 0) close_requests();
    }

    void notify_fin_received() override {
        ivra::log_debug(Side::owner, L"notify_fin_received ...");
        KyvdManager::notify_fin_received();
        end_when_both_fins();
    }

    void notify_fin_sent() override {
        ivra::log_debug(Side::owner, L"notify_fin_sent ...");
        KyvdManager::notify_fin_sent();
        end_when_both_fins();
    }

    void on_module_finished(std::uint32_t module, std::uint16_t code, const KyvdModuleState&) override {
        finish_module(static_cast<Module>(module), code);
    }

    // The module is finished (3). With module control the peer learns of a normal end (127), and the side's
    // checks run; without it the call returns false and the caller ends its requests itself. Finishing a module
    // that is not running: KyvdException of the module state.
    bool finish_module(Module module, std::uint16_t code) {
        KyvdModuleState* state = module_state(module);
        if (!has_module_control()) {
            if (state != nullptr) state->set(KyvdModuleState::state_3);
            return false;
        }
        ivra::log_debug(Side::owner, L"on_module_finished %ls mod_num=%u", Side::word, static_cast<unsigned>(module));
        std::lock_guard lock(module_mutex_);
        if (code == 127) send_module_control(static_cast<std::uint8_t>(module));
        if (state != nullptr) state->set(KyvdModuleState::state_3);
        after_module_finished();
        return true;
    }

  protected:
    Properties properties_;

    // Under the module mutex, after a module finished with module control: the side's unpause checks, then its
    // end-of-requests check.
    virtual void after_module_finished() = 0;
    // This side makes no further requests; without a session adapter nothing happens.
    virtual void close_requests() = 0;

    bool finished(Module module) const {
        const KyvdModuleState* state = module_state(module);
        return state != nullptr && state->get() == KyvdModuleState::state_3;
    }
    bool finished_or_absent(Module module) const {
        const KyvdModuleState* state = module_state(module);
        return state == nullptr || state->get() == KyvdModuleState::state_3;
    }
    // A paused module runs; any other is left alone.
    void release(Module module) {
        if (KyvdModuleState* state = module_state(module);
            state != nullptr && state->get() == KyvdModuleState::paused) {
            state->set(KyvdModuleState::active);
        }
    }
    // A module missing from the list: IvraIllegalStateException.
    void require_modules(std::initializer_list<Module> modules) const {
        for (Module module : modules) {
            if (module_state(module) == nullptr) {
                throw ivra::IvraIllegalStateException(std::wstring(Side::owner), L"A module is not registered.");
            }
        }
    }

    template <class Change>
    void update_counters(Change&& change) {
        std::lock_guard lock(counter_mutex_);
        change(counters_);
    }
    void count(bool real, std::uint64_t Counters::*counter) {
        if (!real) return;
        update_counters([counter](Counters& c) { ++(c.*counter); });
    }
    // A file completed with `reason`: counted when it ended with 0 and is a real entry, with the bytes it adds.
    void count_completed(std::uint16_t reason, bool real, bool directory, std::uint64_t bytes) {
        if (reason != 0 || !real) return;
        update_counters([&](Counters& c) {
            ++c.completed_files;
            if (directory) ++c.completed_dirs;
            c.bytes += bytes;
        });
    }

    // Ends the transfer when both fin flags are set.
    void end_when_both_fins() {
        if (!is_fin_received() || !is_fin_sent()) return;
        if ((get_result() & 0x8000) != 0) {
            notify_failed(0);
        } else {
            notify_completed();
        }
    }

  private:
    static std::size_t slot(Module module) noexcept { return static_cast<std::size_t>(module) - 1; }

    typename Side::DefaultEventListener default_events_;
    typename Side::DefaultOutputListener default_output_;
    std::atomic<EventListener*> event_listener_;
    std::atomic<OutputListener*> output_listener_;
    std::array<KyvdModuleState*, Side::module_count> modules_{};
    std::mutex module_mutex_;           // serialises module ends
    mutable std::mutex counter_mutex_;  // guards counters_
    Counters counters_;
};

}  // namespace kyv::driver::transfer
