// The mediator of the receiving side. Every module reports each step of a file here; the manager moves the file's
// state, tells the output listener and fires the event, and so is the single owner of per-file state. It also
// decides when the transfer is over, releases the modules that the deletion options pause, and answers the
// modules' policy questions (which attributes an entry receives, which operations need privilege, how backups are
// named).
//
// Threads: no thread of its own; every notification runs on the thread of the module that raises it. A file's
// state changes under the file's mutex; each map has its own mutex; the counters have theirs; the module mutex
// serialises module ends. Listeners are called with none of these held.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/protocol_version.h"
#include "driver/module_state.h"
#include "driver/transfer/common/output_record.h"
#include "driver/transfer/common/side_manager.h"
#include "driver/transfer/common/sync_file_map.h"
#include "driver/transfer/responder/destination.h"
#include "driver/transfer/responder/output_listener.h"
#include "driver/transfer/responder/requested_names.h"
#include "driver/transfer/responder/responder_events.h"
#include "driver/transfer/responder/responder_file.h"
#include "driver/transfer/responder/responder_properties.h"
#include "driver/transfer/responder/session_port.h"
#include "driver/transfer/responder/working_file_map.h"

namespace kyv::driver::transfer::responder {

class KyvdtrSyncFile;

enum class ResponderModule : std::uint32_t {
    chunk_receiver = 1,
    chunk_writer = 2,
    digest_calculator = 3,
    file_finder = 4,
    file_responder = 5,
    sync_deleter = 6,
    sync_requester = 7,
    source_supplier = 8,
};

// The counts of the receiving side: also the files whose data end arrived and whose writing finished. The bytes
// are those of every data chunk received, or, without content transmission, the sizes of completed files.
struct ResponderCounters : KyvdtFileCounters {
    std::uint64_t fin_received = 0;
    std::uint64_t write_finished = 0;
};

struct KyvdtrManagerSide {
    using Module = ResponderModule;
    static constexpr std::size_t module_count = 8;
    using EventListener = KyvdtrEventListener;
    using DefaultEventListener = KyvdtrEventListenerImpl;
    using OutputListener = KyvdrTransferOutputListener;
    using DefaultOutputListener = KyvdrTransferOutputListenerImpl;
    using Counters = ResponderCounters;
    using Properties = KyvdtrProperties;
    static constexpr std::wstring_view owner = L"_kyv::driver::transfer::responder::KyvdtrManager";
    static constexpr std::wstring_view word = L"responder";
};

class KyvdtrManager : public KyvdtSideManager<KyvdtrManagerSide>, public KyvdtrFileHost {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrManager";
    static constexpr std::uint64_t default_buffering_capacity = 104857600;
    static constexpr std::uint64_t working_map_margin = 1073741824;

    KyvdtrManager();
    ~KyvdtrManager() override;

    // ---- set-up -----------------------------------------------------------------------------------------------
    // Once; a second port: IvraIllegalStateException.
    void set_session_port(KyvdtrSessionPort* port);
    KyvdtrSessionPort* session_port() const noexcept { return port_; }
    // Fills the properties from the session, then configure(). No session driver: IvraNullPointerException.
    void setup(KyvdtSessionDriver* session_driver, const KyvnProperties& node, std::wstring destination_path,
               OutputSinks sinks = {});
    // Everything after the properties: maps, destination, directory modifier, output listener, backup names.
    void configure(OutputSinks sinks = {});
    void set_record_finder(std::unique_ptr<KyvdtOutputRecordFinder> finder) { record_finder_ = std::move(finder); }
    KyvdtOutputRecordFinder* record_finder() noexcept { return record_finder_.get(); }
    // What a client asked the peer for (none on a server and in a local copy); set before the modules start.
    void set_requested_names(KyvdtrRequestedNames names) { requested_names_.emplace(std::move(names)); }
    const KyvdtrRequestedNames* requested_names() const noexcept {
        return requested_names_ ? &*requested_names_ : nullptr;
    }
    // The peer's protocol version byte, as the feature tests read it.
    std::uint8_t peer_version() const noexcept { return peer_version_; }
    bool peer_has(Feature feature) const noexcept { return is_feature_supported(feature, peer_version_); }
    // Whether the destination stands for the source of that name, whose own name is then dropped: when it did not
    // exist at set-up; and in a resumed run when it holds nothing of that name, since the run that is resumed made
    // it. The answer for a name is kept for the whole run, so that what this run creates does not change it.
    bool takes_destination_as_source(const std::wstring& source_name);
    bool proper_cp_and_sync() const noexcept { return proper_cp_and_sync_; }
    // Whether the run walks the destination for entries the sender lacks (the sync modes that delete).
    bool walks_destination() const noexcept;

    // ---- files ------------------------------------------------------------------------------------------------
    KyvdtrFilePtr query_file(std::uint32_t seq) const;
    // The file of that number already registered, else a new one; null when the map is full.
    KyvdtrFilePtr register_file(const std::wstring& path, const std::wstring& relative_path, std::uint32_t seq,
                                std::uint32_t source_index, std::int64_t size, bool dir_enter, bool dir_exit);
    bool activate_file(std::uint32_t seq);
    void remove_amount(std::uint64_t bytes);
    void add_received_bytes(std::uint64_t bytes);
    KyvdtrWorkingFileMap& working_map() noexcept { return maps_.working(); }
    KyvdtrWorkingFileMap& listed_map() noexcept { return maps_.listed(); }
    bool register_sync_file(const std::shared_ptr<KyvdtrSyncFile>& file);
    // The sync file of that number, or null; taking it out; how many wait.
    std::shared_ptr<KyvdtrSyncFile> find_sync_file(std::uint32_t seq);
    void remove_sync_file(std::uint32_t seq);
    std::size_t sync_file_count();

    void notify_pre_confirming(KyvdtrFile& file);
    void notify_pre_confirmed(KyvdtrFile& file);
    void notify_confirming(KyvdtrFile& file);
    void notify_accepted(KyvdtrFile& file);
    void notify_transfer(KyvdtrFile& file);
    void notify_written(KyvdtrFile& file, std::int64_t bytes);
    // The file's first data is written and more follows: its record says so at once.
    void notify_begun(KyvdtrFile& file);
    void notify_file_fin_received(const KyvdtrFilePtr& file);
    // Applies the attributes, merges state 126 and completes the file when its data end was received. With the
    // output buffers the destination's attributes after writing are read into `attrs_out`.
    void notify_write_finished(const KyvdtrFilePtr& file, std::uint16_t reason, ivra::Bytes* attrs_out = nullptr,
                               ivra::Bytes* info_out = nullptr);
    void notify_file_completed(const KyvdtrFilePtr& file, std::uint16_t reason);
    void notify_file_rejected(const KyvdtrFilePtr& file, std::uint16_t reason);
    void notify_file_error(const KyvdtrFilePtr& file, std::uint16_t reason, bool keep);
    void notify_deleted(const KyvdtrFile& file, std::uint16_t reason);
    void notify_sync_file_completed(const std::shared_ptr<KyvdtrSyncFile>& file, bool deleted, std::uint16_t reason);
    void notify_sync_file_rejected(const std::shared_ptr<KyvdtrSyncFile>& file, std::uint16_t reason);

    // ---- the transfer's end -----------------------------------------------------------------------------------
    void close_if_writing_done();
    void pause_on_final_writing(bool pause);
    void end_unload() override;
    bool is_aborted() const noexcept { return get_result() != 0 || get_abort_status() != 0; }

    // ---- policy ----------------------------------------------------------------------------------------------
    bool none_selected() const;
    bool applies_all(bool real_dir, bool link) const;
    bool applies_mode(bool real_dir, bool link) const;
    bool applies_owner_group(bool real_dir, bool link) const;
    bool applies_win_attrs(bool real_dir, bool link) const;
    bool applies_mtime(bool real_dir, bool link) const;
    bool applies_crtime(bool real_dir, bool link) const;
    bool uses_owner(bool real_dir, bool link) const;
    bool uses_group(bool real_dir, bool link) const;
    bool uses_devices() const;
    bool uses_specials() const;
    bool should_perform_privileged_op(std::wstring_view name, bool is_group) const;
    bool keeps_partial_files() const;
    bool uses_direct_io_for(std::int64_t amount) const;
    void modify_fattrs(KyvdtrFile& file);
    bool backup_before_delete(const std::wstring& entry, const std::wstring& relative_path, bool removing);
    bool backup_reanaming_varsk_compat(const std::wstring& entry, const std::wstring& relative_path);
    const std::wstring& backup_dir_name() override;
    // The temporary-file settings as the writer takes them.
    TempFileSettings temp_file_settings() const;
    WriterRequest writer_request() const;
    // The temporary files being written now: the destination walk leaves them alone.
    const KyvdtrPathSet& live_temp_files() const noexcept { return live_temp_files_; }
    // What this transfer made for itself (its backups, its delayed-delete list): the destination walk leaves it
    // alone too, wherever it lies.
    const KyvdtrPathSet& made_entries() const noexcept { return made_entries_; }
    void note_backup(const std::wstring& path) override { made_entries_.add(path); }
    void note_made(const std::wstring& path) { made_entries_.add(path); }
    bool in_process() const noexcept { return properties_.in_process; }

    // ---- KyvdtrFileHost --------------------------------------------------------------------------------------
    Reason check_create_access(const std::wstring& directory) override;
    Reason check_backup_access(const std::wstring& directory) override;
    // The document-root check of one path: none when allowed, 0xAFFE or 0xA003 when refused.
    Reason check_access(const std::wstring& path, int kind);
    KyvdtrDirectoryModifier& directory_modifier() override { return directory_modifier_; }
    const KyvdtrDestination* destination() const override { return destination_.get(); }

  protected:
    bool perform_abort(std::uint16_t status) override;
    void on_peer_abort() override;
    void on_session_failure() override;
    void after_module_finished() override;
    void close_requests() override;

  private:
    void make_backup_dir_name();
    void load_dest(const std::wstring& path);
    void unpause_transfer_modules();
    void unpause_sync_modules();
    void unpause_sync_deleter_module();
    void no_further_requests();
    KyvdtrFileEvent event_of(const KyvdtrFile& file) const;
    DirectoryAttributeRules directory_rules() const;

    // Declared before the maps: the writers of files still held there leave these sets as the maps go.
    mutable KyvdtrPathSet live_temp_files_;  // filled by the writers that writer_request() configures
    KyvdtrPathSet made_entries_;
    KyvdtWorkingFiles<KyvdtrWorkingFileMap> maps_;
    KyvdtSyncFileMap<KyvdtrSyncFile> sync_map_;
    KyvdtrDirectoryModifier directory_modifier_;
    std::uint64_t buffering_capacity_ = default_buffering_capacity;
    KyvdtrSessionPort* port_ = nullptr;
    std::unique_ptr<KyvdtOutputRecordFinder> record_finder_;
    std::optional<KyvdtrRequestedNames> requested_names_;
    std::unique_ptr<KyvdtrDestination> destination_;
    bool destination_exists_ = false;
    std::mutex source_names_mutex_;              // guards source_names_
    std::map<std::wstring, bool> source_names_;  // takes_destination_as_source, by name
    std::mutex backup_name_mutex_;               // guards backup_dir_name_
    std::wstring backup_dir_name_;
    std::wstring backup_suffix_;
    std::wstring explicit_backup_suffix_;
    bool proper_cp_and_sync_ = false;
    std::uint8_t peer_version_ = 0;
    std::mutex pause_mutex_;  // guards the two flags
    bool peer_paused_ = false;
    bool final_writing_over_ = false;
};

}  // namespace kyv::driver::transfer::responder
