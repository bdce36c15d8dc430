// The base of every driver's manager: the object that the worker modules of one driver share. It keeps the load
// life cycle (unloaded, loading, loaded, unloading), the two end-of-requests flags, the operation's status words
// (each written once; the first one written becomes the result), the first abort status and the session facts that
// the driver needs.
//
// Worker threads, the session's threads and the end point's thread all call it. The mutex serialises the life
// cycle, the fin flags and every set-once operation; the getters read atomics without it. perform_abort runs with
// the mutex held, so a subclass's abort action must not call back into the locked operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/reason.h"
#include "driver/session_driver.h"

namespace kyv {

class KyvdStringConverter;
class KyvdModuleState;

// The event a manager hands to its listeners at begin, completion and failure.
struct KyvdEvent {
    virtual ~KyvdEvent() = default;
    std::uint16_t status = 0;
};

// A module that waits for work; the manager wakes every registered one when the driver is aborted.
class KyvdWakeable {
  public:
    virtual ~KyvdWakeable() = default;
    virtual void wake() noexcept = 0;
};

// An object that a driver may attach to its manager; deleted with it.
class KyvdAttachment {
  public:
    virtual ~KyvdAttachment() = default;
};

class KyvdManager {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::KyvdManager";

    enum class State : std::uint8_t { unloaded = 1, loading = 2, loaded = 3, unloading = 4 };

    // Wall-clock time of one life-cycle step.
    struct StepTime {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
    };

    KyvdManager() = default;
    KyvdManager(const KyvdManager&) = delete;
    KyvdManager& operator=(const KyvdManager&) = delete;
    virtual ~KyvdManager();

    bool is_loading() const noexcept { return get_state() == State::loading; }
    bool is_loaded() const noexcept { return get_state() == State::loaded; }
    bool is_unloading() const noexcept { return get_state() == State::unloading; }
    bool is_unloaded() const noexcept { return get_state() == State::unloaded; }
    // Whether the manager may still become loaded: it has not begun unloading since it last began loading. A wait
    // for the loaded state ends once this is false.
    bool may_become_loaded() const noexcept { return !unload_begun_.load(); }
    // Each step requires the state before it; from any other state KyvdException, and nothing changes.
    virtual void begin_load();
    virtual void end_load();
    virtual void begin_unload();
    virtual void end_unload();
    StepTime load_begun() const { return times(0); }
    StepTime load_ended() const { return times(1); }
    StepTime unload_begun() const { return times(2); }
    StepTime unload_ended() const { return times(3); }

    virtual void notify_fin_received();
    virtual void notify_fin_sent();
    bool is_fin_received() const noexcept { return fin_received_.load(); }
    bool is_fin_sent() const noexcept { return fin_sent_.load(); }

    virtual void notify_begin() = 0;
    virtual void notify_completed() = 0;
    virtual void notify_failed(std::uint16_t status) = 0;
    virtual void on_module_finished(std::uint32_t module, std::uint16_t code, const KyvdModuleState& state) = 0;

    // False without the module-control feature; else the event handler's answer (none: IvraIllegalStateException).
    bool send_module_control(std::uint8_t code);

    std::uint16_t get_result() const noexcept { return result_.load(); }
    std::uint16_t get_abort_status() const noexcept { return abort_status_.load(); }
    std::uint16_t get_status2() const noexcept { return status2_.load(); }
    std::uint16_t get_status3() const noexcept { return status3_.load(); }

    // Keeps the first non-zero status and runs perform_abort with it; a later abort returns false. Status 0:
    // IvraIllegalArgumentException. A protocol exception from perform_abort becomes a KyvdException.
    bool abort(std::uint16_t status);
    // The peer's abort reason and a session that ended under the driver: recorded once, then reported as a failure
    // with the current result. Status 0 does nothing.
    void notify_peer_abort(std::uint16_t status);
    void notify_session_failure(std::uint16_t status);

    virtual std::uint64_t get_initial_header_block_size() const = 0;
    virtual std::uint64_t get_max_header_block_size() const = 0;
    virtual bool is_interaction_available() const = 0;
    virtual bool get_session_flag_a() const = 0;
    virtual bool get_session_flag_b() const = 0;

    const std::wstring& get_user() const noexcept { return user_; }
    const std::wstring& get_current_dir() const noexcept { return current_dir_; }
    const std::wstring& get_home_dir() const noexcept { return home_dir_; }
    std::uint8_t get_proto_ver() const noexcept { return proto_ver_; }
    bool has_module_control() const noexcept { return module_control_supported_; }
    bool has_attachment() const noexcept { return attachment_ != nullptr; }
    KyvdAttachment* get_attachment() const noexcept { return attachment_.get(); }
    void set_attachment(std::unique_ptr<KyvdAttachment> attachment) { attachment_ = std::move(attachment); }

    // Document-root checks through the session driver (none: IvraIllegalStateException).
    bool check_paths(const std::wstring& first, const std::wstring& second, Reason& reason, bool flag);
    bool check_path(const KyvFile& file, int access_kind, const std::wstring& path, bool flag);
    // Checks a path by name: a file object for it, then the one-path check for access kind 2.
    bool check_path_by_name(const std::wstring& path, bool flag);

    State get_state() const noexcept { return static_cast<State>(state_.load()); }
    void set_string_converter(KyvdStringConverter* converter) noexcept { string_converter_ = converter; }
    KyvdStringConverter* get_string_converter() const noexcept { return string_converter_; }
    KyvdSessionDriver* get_session_driver() const noexcept { return session_driver_; }

    void set_result_once(std::uint16_t status);
    void set_status2_once(std::uint16_t status);
    void set_status3_once(std::uint16_t status);
    // True for the first caller only: exactly one completion is reported per operation.
    bool mark_completed_once();

    void register_wakeable(KyvdWakeable* module);
    void unregister_wakeable(KyvdWakeable* module);
    void wake_all() noexcept;

    // Null: IvraNullPointerException; a handler already set: IvraIllegalStateException, the first one stays.
    void set_event_handler_once(KyvdModuleControlHandler* handler);
    void set_event_handler(KyvdModuleControlHandler* handler) noexcept { event_handler_ = handler; }

  protected:
    // The subclass's abort action; whether it took effect. Runs under the mutex.
    virtual bool perform_abort(std::uint16_t status) = 0;
    virtual void on_peer_abort() = 0;
    virtual void on_session_failure() = 0;
    // Plain stores; the set-once operations go through them, so a subclass may observe them.
    virtual void set_result(std::uint16_t status) { result_.store(status); }
    virtual void set_status2(std::uint16_t status) { status2_.store(status); }
    virtual void set_status3(std::uint16_t status) { status3_.store(status); }

    // Binds the session driver and takes the protocol version and the directories from it. Called once by the
    // subclass during its set-up, after set_string_converter.
    void setup(KyvdSessionDriver* session_driver);

  private:
    void step(State required, State next, int time_index, bool log_first, std::wstring_view log_text);
    StepTime times(int index) const;
    void notify_failure_from_session(std::uint16_t status, bool peer);

    mutable std::mutex mutex_;  // guards the life cycle, the fin flags, the status words, completed_ and times_
    std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(State::unloaded)};
    std::atomic<bool> unload_begun_{false};  // set by begin_unload, cleared by begin_load
    StepTime times_[4]{};
    std::atomic<bool> fin_received_{false};
    std::atomic<bool> fin_sent_{false};
    std::atomic<std::uint16_t> status3_{0};
    std::atomic<std::uint16_t> abort_status_{0};
    std::atomic<std::uint16_t> status2_{0};
    std::atomic<std::uint16_t> result_{0};
    bool completed_ = false;
    KyvdStringConverter* string_converter_ = nullptr;
    KyvdSessionDriver* session_driver_ = nullptr;
    std::wstring user_;
    std::wstring current_dir_;
    std::wstring home_dir_;
    std::uint8_t proto_ver_ = 0;
    bool module_control_supported_ = false;
    std::unique_ptr<KyvdAttachment> attachment_;
    KyvdSessionDriver::SetupTexts setup_texts_;
    KyvdModuleControlHandler* event_handler_ = nullptr;
    std::mutex wakeables_mutex_;  // guards wakeables_
    std::vector<KyvdWakeable*> wakeables_;
};

}  // namespace kyv
