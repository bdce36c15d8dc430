/*
 * Runs the receiving end of a transfer, from reading the settings to the last check for files left
 * over. setup loads the settings, and configure derives from them the destination, the file maps,
 * the directory rules and the backup names. Files are then found by sequence number, and the
 * notify functions move each one's state on, tell the output and event listeners, and drop the
 * file from its map when it completes or is rejected. As modules finish, waiting ones are
 * released, and the session port is closed once no more requests can follow. Most of this rests on
 * properties_, so setup has to come first.
 */
#include "driver/transfer/responder/responder_manager.h"

#include <ctime>
#include <thread>

#include "base/exception.h"
#include "base/file.h"
#include "driver/transfer/common/transfer_session_driver.h"
#include "driver/transfer/responder/sync_file.h"
#include "driver/transfer/session/file_analysis_info.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrManager::class_name;
using M = ResponderModule;

// Being marked noreturn lets callers use a pointer straight after testing it, as activate_file
// does with the listed file.
[[noreturn]] void illegal_state(std::wstring_view message) {
    throw ivra::IvraIllegalStateException(std::wstring(owner), std::wstring(message));
}

// The process's last backup-directory time: no two managers of one process get the same name.
std::mutex backup_time_mutex;

// With sync_ex set the overwrite mode has no say here, so register_file can then choose moving
// only through its sync_ex2 backup settings.
bool file_backups_by_moving(const TransferSettings& o) {
    return !o.sync_ex && o.overwrite_mode == OverwriteMode::move;
}
// Empty until the first name is made, so the first manager of the process never waits.
std::optional<std::tm> last_backup_time;  // guarded by backup_time_mutex

// Compares exactly the fields that the backup name prints, so two times that differ here cannot
// give the same name.
bool same_second(const std::tm& a, const std::tm& b) {
    return a.tm_sec == b.tm_sec && a.tm_min == b.tm_min && a.tm_hour == b.tm_hour && a.tm_mday == b.tm_mday &&
           a.tm_mon == b.tm_mon && a.tm_year == b.tm_year;
}

// localtime_r fills the caller's own struct, so threads do not share a static buffer as they could
// with localtime.
std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        ivra::log_err(owner, L"Internal error.");
        throw ivra::IvraStdException(std::wstring(owner), L"The local time is not known.");
    }
    return local;
}
}  // namespace

KyvdtrManager::KyvdtrManager() = default;

// The lock is held while the name is made, waits included, so threads that ask at the same time
// all get the one name. When configure has stored a backup directory given by the options, the
// name is not empty and the clock is never consulted.
const std::wstring& KyvdtrManager::backup_dir_name() {
    // Made when a backup first needs it: taking a fresh second can cost up to two seconds.
    std::lock_guard lock(backup_name_mutex_);
    if (backup_dir_name_.empty()) make_backup_dir_name();
    return backup_dir_name_;
}

KyvdtrManager::~KyvdtrManager() = default;

// Holds backup_time_mutex through the waits, so other managers queue up and each compares with the
// name made just before. Locks are taken in the order backup_name_mutex_, then backup_time_mutex;
// the reverse order elsewhere could deadlock.
void KyvdtrManager::make_backup_dir_name() {
    std::lock_guard lock(backup_time_mutex);
    std::tm now = local_now();
    auto sleep = std::chrono::milliseconds(128);
    // The waits are 128, 256, 512 and 1024 ms, 1920 ms in all. If the second is still the same
    // after that, sleep has become 2048 and the next pass throws.
    while (last_backup_time && same_second(*last_backup_time, now)) {
        if (sleep > std::chrono::milliseconds(1024)) {
            ivra::log_err(owner, L"Internal error.");
            throw ivra::IvraStdException(std::wstring(owner), L"The clock does not move.");
        }
        std::this_thread::sleep_for(sleep);
        sleep *= 2;
        now = local_now();
    }
    // Recorded before the time lock is released, so the next manager to enter the loop sees this
    // second as taken.
    last_backup_time = now;
    // tm_year counts from 1900 and tm_mon from 0, hence the additions: a tm_year of 99 prints as
    // 1999 and a tm_mon of 0 as 01. The fixed widths make names sort by time.
    backup_dir_name_ = ivra::format_printf(L"%04u%02u%02u_%02u%02u%02u", now.tm_year + 1900, now.tm_mon + 1,
                                           now.tm_mday, now.tm_hour, now.tm_min, now.tm_sec);
    ivra::log_debug(owner, L"gen_backup_dir_suffix created %ls", backup_dir_name_);
}

// A second port is refused rather than swapped in. The pointer is kept bare and is not freed here,
// so the port must live as long as this manager may call it.
void KyvdtrManager::set_session_port(KyvdtrSessionPort* port) {
    if (port_ != nullptr) illegal_state(L"A session adapter is already set.");
    port_ = port;
}

// The order matters: the settings are read first because the digest, file and rate setup take
// their values from them, and destination_path must be stored before configure loads the
// destination.
void KyvdtrManager::setup(KyvdtSessionDriver* session_driver, const KyvnProperties& node, std::wstring destination_path,
                          OutputSinks sinks) {
    if (session_driver == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner));
    properties_.setup(session_driver, node);
    properties_.destination_path = std::move(destination_path);
    KyvdManager::setup(session_driver);
    peer_version_ = get_proto_ver();
    setup_hash_manager(properties_.digest_method_name);
    setup_fio_ext(properties_);
    setup_read_rate(properties_);
    configure(sinks);
}

void KyvdtrManager::configure(OutputSinks sinks) {
    // A setting of 0 means that no capacity was chosen, and the default is used.
    buffering_capacity_ = properties_.buffering_capacity_in_session == 0 ? default_buffering_capacity
                                                                         : properties_.buffering_capacity_in_session;
    // The largest value counts as unset too. A margin is added to the capacity for the working map
    // below, and on the largest 64-bit value any positive margin would wrap round to a tiny
    // capacity: the maximum plus 10 gives 9.
    if (buffering_capacity_ == std::numeric_limits<std::uint64_t>::max())
        buffering_capacity_ = default_buffering_capacity;
    ivra::log_debug(owner, L"setup buffering_capacity_in_session %llu",
                    static_cast<unsigned long long>(buffering_capacity_));
    maps_.configure(buffering_capacity_ + working_map_margin, properties_.options.ahead_listing);
    // The in-process half of a local copy writes no per-file records at the end.
    maps_.working().set_suppress_records(properties_.in_process);
    maps_.listed().set_suppress_records(properties_.in_process);
    load_dest(properties_.destination_path);
    if (destination_) destination_->set_keep_dirlinks(properties_.link(3));
    // With no_app_io enabled the destination is not examined here: destination_exists_ keeps its
    // earlier value and the directory modifier is not enabled.
    if (!properties_.no_app_io.enabled) {
        if (!destination_) {
            throw ivra::IvraNullPointerException(L"_kyv::driver::transfer::responder::KyvdtrDirectoryModifier");
        }
        const bool missing = !ivra::IvraFile(destination_->get_path()).exists();
        // A snapshot from setup time. takes_destination_as_source relies on it later, so it must
        // tell what was there before the transfer made anything.
        destination_exists_ = destination_->exists();
        directory_modifier_.enable(destination_.get(), directory_rules(), missing, properties_.sync_ex2());
        // A destination that does not exist yet is itself a directory to be handled, so it is
        // entered as the root with an empty relative path.
        if (!destination_exists_) directory_modifier_.put(KyvdtrDirectory::create_inst(destination_->root(), L""));
    }
    default_output().setup(properties_.num_of_sources, sinks, get_user(), !properties_.sync_ex2(),
                           properties_.options.compatible.out_format, properties_.in_process);
    output_listener().on_options(properties_);
    output_listener().on_destination(properties_.destination_path);
    // Both sides have to agree: the option alone does nothing when the peer lacks the feature.
    proper_cp_and_sync_ = peer_has(Feature::proper_copy_and_sync) && properties_.options.proper_cp_and_sync;
    ivra::log_debug(owner, L"setup proper_cp_and_sync %d", proper_cp_and_sync_);
    if (properties_.sync_ex2() && properties_.bk()) {
        const auto& w = properties_.options.write;
        // Storing the given directory as the name keeps backup_dir_name from making one out of the
        // time.
        if (!w.backup_dir.empty()) {
            std::lock_guard lock(backup_name_mutex_);
            backup_dir_name_ = w.backup_dir;
        }
        // Two suffixes are kept. backup_suffix_ falls back to a tilde, while
        // explicit_backup_suffix_ holds only what was given and may be empty; register_file passes
        // the first as the file's suffix and the second as its backup directory suffix.
        backup_suffix_ = w.backup_suffix.empty() ? L"~" : w.backup_suffix;
        explicit_backup_suffix_ = w.backup_suffix;
    }
    ivra::log_investigation(owner, L"Done.");
}

// Makes the path absolute before it is normalized. With a current directory of /home/u, the path
// in/ becomes /home/u/in/, and an empty path becomes /home/u itself. Replaces any destination
// loaded before.
void KyvdtrManager::load_dest(const std::wstring& path) {
    std::wstring absolute = path;
    if (absolute.empty() || absolute.front() != L'/') {
        const std::wstring& current = get_current_dir();
        // The session's current directory comes first; the process's own working directory is used
        // only when that one is empty.
        std::wstring base = current;
        if (base.empty()) {
            base = ivra::IvraFile(L".").get_absolute_path();
            if (base.empty()) throw KyvdException(std::wstring(owner), L"No current directory is known.");
        }
        absolute = absolute.empty() ? base : base + L"/" + absolute;
    }
    // The closing slash is decided by the path as it was given, not by the joined one, so the
    // destination is told whether the user wrote it.
    destination_ =
        std::make_unique<KyvdtrDestination>(ivra::normalize_path(absolute) + (path.ends_with(L'/') ? L"/" : L""));
    ivra::log_debug(owner, L"load_dest %ls", destination_->get_path());
}

// Turns the preserve options into the set of attributes to apply to directories. When nothing is
// selected one by one, the two how flags decide; otherwise the single options do, and the how
// flags can only take time attributes away.
DirectoryAttributeRules KyvdtrManager::directory_rules() const {
    const auto& o = properties_.options;
    const auto& p = o.preserve;
    DirectoryAttributeRules rules;
    rules.preserve = o.preserve_permission;
    // Without permission preserving the rules go back with their defaults, and the maps and
    // modifiers are not filled in.
    if (!rules.preserve) return rules;
    const bool none = none_selected();
    const bool h1 = properties_.how(1), h2 = properties_.how(2);
    auto& s = rules.options;
    // With nothing selected: neither flag gives all alone; how(2) alone gives mode, og, wa and ct;
    // how(1), with or without how(2), gives mode, og and wa but no ct.
    s.all = none && !h1 && !h2;
    s.mode = none ? (h1 || h2) : p.perms;
    s.og = none ? (h1 || h2) : p.what_og;
    s.ts = !none && p.what_t && !h1;
    s.wa = none ? (h1 || h2) : p.what_w;
    s.exe = p.executability;
    s.o = uses_owner(true, false);
    s.g = uses_group(true, false);
    // Modification times need an explicit choice and neither how flag, whereas ts, at and a
    // selected ct are dropped only by how(1).
    s.mt = !none && p.times && !h1 && !h2;
    s.at = p.atimes && !h1;
    s.ct = none ? (h2 && !h1) : (p.crtimes && !h1);
    rules.map_flag = p.map_ids_by_name;
    // The maps and the modifiers are passed as pointers into properties_, so the rules must not be
    // used after this manager is gone.
    rules.owner_maps = properties_.owner_map.get();
    rules.group_maps = properties_.group_map.get();
    rules.modifiers = &properties_.mode_modifiers;
    return rules;
}

// ---- files ---------------------------------------------------------------------------------------------------

KyvdtrFilePtr KyvdtrManager::query_file(std::uint32_t seq) const {
    // An unknown number is an expected case: it is logged for debugging only and gives null, which
    // callers have to test for.
    KyvdtrFilePtr file = maps_.find(seq);
    if (!file) ivra::log_debug(owner, L"query_file expected_not_found (seq=%u).", seq);
    return file;
}

KyvdtrFilePtr KyvdtrManager::register_file(const std::wstring& path, const std::wstring& relative_path,
                                           std::uint32_t seq, std::uint32_t source_index, std::int64_t size,
                                           bool dir_enter, bool dir_exit) {
    auto& map = maps_.entry_map();
    // A sequence number that is already known gives back the file registered first, and the other
    // arguments are ignored.
    if (auto existing = map.get(seq)) return existing;
    auto file = std::make_shared<KyvdtrFile>(path, relative_path, size, seq, source_index, dir_enter, dir_exit);
    const auto& o = properties_.options;
    const bool varsk_bk = properties_.sync_ex2() && properties_.bk();
    file->backup_suffix = backup_suffix_;
    file->backup_dir_suffix = explicit_backup_suffix_;
    file->varsk_backup = varsk_bk;
    file->overwrite_forcibly = o.sync_ex || o.overwrite_mode == OverwriteMode::force;
    // Renaming and moving exclude each other for sync backups: without a backup directory the old
    // file is renamed in place, with one it is moved there. Otherwise the overwrite mode chooses,
    // unless sync_ex is set.
    file->backup_by_renaming =
        (!o.sync_ex && o.overwrite_mode == OverwriteMode::rename) || (varsk_bk && o.write.backup_dir.empty());
    file->backup_by_moving = file_backups_by_moving(o) || (varsk_bk && !o.write.backup_dir.empty());
    file->mod_win = properties_.sync_ex2() ? o.sync.mod_win : 0;
    // The file enters the map only after its fields are filled in, so another thread that finds it
    // sees it complete. Null is returned when the map does not take it.
    if (!map.put(seq, file)) return nullptr;
    return file;
}

// True when the destination was missing at setup. On a resumed transfer it may exist because the
// earlier run made it, so the entry named after the source is looked for inside it: if that is
// absent, the answer is again true.
bool KyvdtrManager::takes_destination_as_source(const std::wstring& source_name) {
    if (!destination_exists_) return true;
    if (!properties_.options.resuming || destination_ == nullptr || source_name.empty()) return false;
    std::lock_guard lock(source_names_mutex_);
    // The first answer for a name is kept. An entry that this transfer creates later therefore
    // cannot change how the rest of the same source is placed.
    const auto [at, added] = source_names_.try_emplace(source_name, false);
    if (added) {
        // The name is the peer's first element: it is joined only once checked.
        try {
            // A name that from_peer or join refuses with a KyvdException counts as false, and that
            // answer is kept as well.
            at->second =
                !ivra::IvraFile(destination_->join(session::KyvdPeerPath::from_peer(source_name))).exists(true);
        } catch (const KyvdException&) {
            at->second = false;
        }
        ivra::log_debug(owner, L"takes_destination_as_source resumed %ls %d", source_name.c_str(), int{at->second});
    }
    return at->second;
}

// Moves a file from the listed map to the working map. A false return means that the working map
// did not take it; the file is then still listed, so the call can be repeated.
bool KyvdtrManager::activate_file(std::uint32_t seq) {
    if (!properties_.options.ahead_listing) illegal_state(L"Files are activated only when listed ahead.");
    auto file = maps_.listed().get(seq);
    if (!file) illegal_state(L"The file to activate is not listed.");
    // Put first and removed afterwards, so at no moment is the file in neither map.
    if (!maps_.working().put(seq, file)) return false;
    if (!maps_.listed().remove(seq)) illegal_state(L"The listed file vanished.");
    return true;
}

void KyvdtrManager::remove_amount(std::uint64_t bytes) {
    maps_.working().remove_amount(bytes);
}

void KyvdtrManager::add_received_bytes(std::uint64_t bytes) {
    update_counters([bytes](ResponderCounters& c) { c.bytes += bytes; });
}

// The map is keyed by sync_seq, a numbering apart from that of the transferred files. The result
// tells whether the map took the file.
bool KyvdtrManager::register_sync_file(const std::shared_ptr<KyvdtrSyncFile>& file) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input transfer file is null.");
    return sync_map_.put(file->sync_seq, file);
}

std::shared_ptr<KyvdtrSyncFile> KyvdtrManager::find_sync_file(std::uint32_t seq) {
    return sync_map_.get(seq);
}

void KyvdtrManager::remove_sync_file(std::uint32_t seq) {
    sync_map_.take(seq);
}

std::size_t KyvdtrManager::sync_file_count() {
    return sync_map_.size();
}

// Copies the file's present values into an event. Amount and reason are not set here: callers that
// have them add them afterwards.
KyvdtrFileEvent KyvdtrManager::event_of(const KyvdtrFile& f) const {
    KyvdtrFileEvent e;
    e.src_index = f.src_index;
    e.seq = f.file_seq;
    // A directory's enter and exit records are the directory's.
    e.set_kind({.dir_enter = f.dir_enter,
                .dir_exit = f.dir_exit,
                .symlink = f.is_link,
                .directory = f.is_dir || f.dir_enter || f.dir_exit,
                .device = f.is_dev,
                .special = f.is_spec});
    e.normalized_path = f.normalized_path();
    e.transfer_path = f.relative_path;
    e.local_path = f.path();
    e.size = f.src_size;
    e.resume_offset = f.resume_offset;
    return e;
}

// The state is merged before anyone is told, so a listener that looks at the file sees the new
// state. The event is built only if someone follows files, which spares copying the paths for
// every file.
void KyvdtrManager::notify_pre_confirming(KyvdtrFile& file) {
    file.set_state_merged(FileState::pre_confirming);
    if (event_listener().follows_files()) event_listener().file_on_pre_confirming(event_of(file));
}

void KyvdtrManager::notify_pre_confirmed(KyvdtrFile& file) {
    file.set_state_merged(FileState::pre_confirmed);
    if (event_listener().follows_files()) event_listener().file_on_pre_confirmed(event_of(file));
}

void KyvdtrManager::notify_confirming(KyvdtrFile& file) {
    file.set_state_merged(FileState::confirming);
    if (event_listener().follows_files()) event_listener().file_on_confirming(event_of(file));
}

void KyvdtrManager::notify_accepted(KyvdtrFile& file) {
    file.set_state_merged(FileState::accepted);
    if (output_listener().follows_progress()) output_listener().on_file_accepted(output_info_of(file));
    if (event_listener().follows_files()) event_listener().file_on_accepted(event_of(file));
}

// The output hears only of regular files, but the event listener is told about directories, links
// and other entries too.
void KyvdtrManager::notify_transfer(KyvdtrFile& file) {
    file.set_state_merged(FileState::transferring);
    if (file.is_regular() && output_listener().follows_progress()) {
        output_listener().on_file_transfer_start(output_info_of(file));
    }
    if (event_listener().follows_files()) event_listener().file_on_transfer(event_of(file));
}

void KyvdtrManager::notify_begun(KyvdtrFile& file) {
    if (file.is_regular() && !properties_.in_process) output_listener().on_file_begun(output_info_of(file));
}

void KyvdtrManager::notify_written(KyvdtrFile& file, std::int64_t bytes) {
    if (file.is_regular()) {
        // Added before the output is told, so the info passed on already includes this write.
        file.add_written_bytes(bytes);
        if (output_listener().follows_progress()) output_listener().on_file_written(output_info_of(file), bytes);
    }
    if (!event_listener().follows_files()) return;
    auto e = event_of(file);
    // The size of this write alone, not the running total.
    e.amount = bytes;
    event_listener().file_on_written(e);
}

void KyvdtrManager::notify_file_fin_received(const KyvdtrFilePtr& file) {
    FileState previous{};
    // The end of the data and the end of the writing can come in either order on different
    // threads. Whichever call turns the merged state into completed reports the completion, and
    // the test of the previous state keeps it from being reported twice.
    const FileState now = file->set_state_merged(FileState::data_end_received, &previous);
    count(file->is_real_entry(), &ResponderCounters::fin_received);
    if (event_listener().follows_files()) event_listener().file_on_fin_received(event_of(*file));
    // The writer finished first: its reason (such as an entry that already existed) stays the file's.
    if (now == FileState::completed && previous != FileState::completed)
        notify_file_completed(file, file->write_reason);
}

void KyvdtrManager::notify_write_finished(const KyvdtrFilePtr& file, std::uint16_t reason, ivra::Bytes* attrs_out,
                                          ivra::Bytes* info_out) {
    // Runs before make_item_changes takes its look at the written entry, so whatever it alters is
    // part of what is sent back.
    modify_fattrs(*file);
    // Must be stored before the state is merged below: once writing is marked finished,
    // notify_file_fin_received may complete the file and read this reason.
    file->write_reason = reason;
    const auto& o = properties_.options;
    // Both output buffers are touched only inside this block. After a write with a non-zero reason
    // they keep what the caller put in them, and info_out also stays as it was when neither the
    // setting nor attrs_out asks for the attributes.
    if (reason == 0 && (properties_.notify_fstat_on_fin || attrs_out != nullptr)) {
        file->make_item_changes(o.sync.sync_checksum, o.preserve.times, o.preserve.perms, o.preserve.owner,
                                o.preserve.group, o.preserve.atimes, o.preserve.crtimes);
        if (attrs_out != nullptr) {
            // A destination that is not there (or cannot be examined) sends no attributes. The look that the item
            // changes took serves, without the size, which the attributes sent back do not carry.
            if (file->written_attrs.loaded()) {
                // A copy, so dropping the size leaves the file's own written_attrs whole.
                ivra::AttributeFields fields = file->written_attrs.fields();
                fields.size.reset();
                *attrs_out = ivra::IvraFileAttributes(std::move(fields)).to_bytes();
            } else {
                attrs_out->clear();
            }
        }
        // The change digits travel back to the sender, which prints them (with the digest, when there is one).
        if (info_out != nullptr && (file->item_changes[0] & 0x80) != 0) {
            using Info = session::KyvdTransferFileAnalysisInfo;
            const Digest& digest = file->written_digest;
            Info info;
            if (digest.present()) {
                info.build(Info::flag_sized_data | Info::flag_digits, file->item_changes,
                           ivra::ByteView(digest.bytes.data(), digest.length));
            } else {
                info.build(Info::flag_digits, file->item_changes, {});
            }
            // The view refers to data of info, which ends with this block, so the bytes are copied
            // out at once.
            const ivra::ByteView encoded = info.encoded();
            info_out->assign(encoded.begin(), encoded.end());
        }
    }
    FileState previous{};
    const FileState now = file->set_state_merged(FileState::writing_finished, &previous);
    if (file->is_regular() && !properties_.in_process) output_listener().on_file_write_finished(output_info_of(*file));
    count(file->is_real_entry(), &ResponderCounters::write_finished);
    if (event_listener().follows_files()) event_listener().file_on_write_finished(event_of(*file));
    if (now == FileState::completed && previous != FileState::completed) notify_file_completed(file, reason);
}

// The file leaves its map before the counters and the event, so a listener that looks it up by
// number no longer finds it. The shared pointer keeps the object alive until the event has been
// sent.
void KyvdtrManager::notify_file_completed(const KyvdtrFilePtr& file, std::uint16_t reason) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input transfer file is null.");
    file->set_state_and_status_locked(static_cast<std::uint8_t>(FileState::completed), reason);
    if (!properties_.in_process) output_listener().on_file_completed(output_info_of(*file), L"OK", reason);
    maps_.remove(file->file_seq);
    // When no content is sent, no received bytes are counted, so the file's size is handed to the
    // counters instead. The test for a positive size also keeps a negative one from the cast,
    // where -1 would become 18446744073709551615.
    const bool sized = properties_.no_content_tx && file->src_size > 0;
    count_completed(reason, file->is_real_entry(), file->is_real_dir(),
                    sized ? static_cast<std::uint64_t>(file->src_size) : 0);
    auto e = event_of(*file);
    e.reason = reason;
    event_listener().file_on_completed(e);
}

void KyvdtrManager::notify_file_rejected(const KyvdtrFilePtr& file, std::uint16_t reason) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input transfer file is null.");
    file->set_state_and_status_locked(static_cast<std::uint8_t>(FileState::rejected), reason);
    // A refusal by the document roots is left out of the output, but it is still counted and sent
    // to the event listener.
    if (!properties_.in_process && reason != code(Reason::document_root_refused)) {
        output_listener().on_file_rejected(output_info_of(*file), record_status_word(rejection_status(reason)), reason);
    }
    maps_.remove(file->file_seq);
    count(file->is_real_entry(), &ResponderCounters::rejected_files);
    auto e = event_of(*file);
    e.reason = reason;
    event_listener().file_on_rejected(e);
}

void KyvdtrManager::notify_file_error(const KyvdtrFilePtr& file, std::uint16_t reason, bool keep) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input transfer file is null.");
    std::uint8_t previous = 0;
    // With keep set the file stays in its map and can fail again; a repeated call with keep then
    // ends here, so the error is printed, counted and sent once.
    if (keep && file->state() == FileState::failed) return;
    file->set_state_and_status_locked(static_cast<std::uint8_t>(FileState::failed), reason, &previous);
    if (!properties_.in_process && reason != code(Reason::document_root_refused)) {
        output_listener().on_file_error(output_info_of(*file), L"NG", reason);
    }
    if (!keep) maps_.remove(file->file_seq);
    count(file->is_real_entry(), &ResponderCounters::failed_files);
    auto e = event_of(*file);
    e.reason = reason;
    event_listener().file_on_error(e);
}

void KyvdtrManager::notify_deleted(const KyvdtrFile& file, std::uint16_t reason) {
    output_listener().on_file_deletion(output_info_of(file), reason);
}

// The output is skipped for an in-process copy, but the event is sent in both cases. The file
// leaves sync_map_ before the event, so a listener that asks for the count gets one without it.
void KyvdtrManager::notify_sync_file_completed(const std::shared_ptr<KyvdtrSyncFile>& file, bool deleted,
                                               std::uint16_t reason) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input transfer file is null.");
    file->set_state_and_status_locked(127, reason);
    if (!properties_.in_process) {
        output_listener().on_sync_file_completed(file->sync_seq, L"OK", reason, file->path(), file->relative_path,
                                                 deleted);
    }
    sync_map_.take(file->sync_seq);
    KyvdtrSyncFileEvent e;
    e.seq = file->sync_seq;
    e.relative_path = file->relative_path;
    e.deleted = deleted ? 1 : 0;
    e.left = file->left_in_place ? 1 : 0;
    e.reason = reason;
    event_listener().sync_file_on_completed(e);
}

void KyvdtrManager::notify_sync_file_rejected(const std::shared_ptr<KyvdtrSyncFile>& file, std::uint16_t reason) {
    if (!file) throw ivra::IvraNullPointerException(std::wstring(owner), L"The given input transfer file is null.");
    file->set_state_and_status_locked(254, reason);
    if (!properties_.in_process) {
        output_listener().on_sync_file_rejected(file->sync_seq, record_status_word(rejection_status(reason)), reason,
                                                file->path(), file->relative_path);
    }
    sync_map_.take(file->sync_seq);
    // The deleted and left fields keep their defaults, as a rejected entry has neither outcome to
    // report.
    KyvdtrSyncFileEvent e;
    e.seq = file->sync_seq;
    e.relative_path = file->relative_path;
    e.reason = reason;
    event_listener().sync_file_on_rejected(e);
}

// ---- the transfer's end --------------------------------------------------------------------------------------

void KyvdtrManager::after_module_finished() {
    // Each del choice picks which group of modules waits for the other. The unpause functions
    // return without effect until the group they wait for is done, so this can be called after
    // every module and the last one triggers the release.
    if (properties_.sync_ex2()) {
        if (properties_.del(1)) unpause_transfer_modules();
        if (properties_.del(3)) unpause_sync_modules();
        if (properties_.del(2)) unpause_sync_deleter_module();
    }
    no_further_requests();
}

void KyvdtrManager::close_requests() {
    if (port_ != nullptr) port_->flush_and_close();
}

void KyvdtrManager::unpause_transfer_modules() {
    // A module that was never started counts as done; otherwise the transfer would wait forever
    // for a sync step that is not in use.
    for (auto m : {M::file_finder, M::sync_requester, M::sync_deleter}) {
        if (!finished_or_absent(m)) return;
    }
    // Later calls get here again once the three modules are done, so release has to bear being
    // repeated.
    for (auto m : {M::chunk_writer, M::chunk_receiver, M::digest_calculator, M::file_responder}) release(m);
    ivra::log_debug(owner, L"unpause_transfer_modules done.");
}

// The mirror image of unpause_transfer_modules: here the finder, the requester and the deleter
// wait until the transfer side is done. Waiting for each other in both directions would stall the
// transfer.
void KyvdtrManager::unpause_sync_modules() {
    for (auto m : {M::file_responder, M::digest_calculator, M::chunk_receiver, M::chunk_writer}) {
        if (!finished_or_absent(m)) return;
    }
    for (auto m : {M::sync_deleter, M::sync_requester, M::file_finder}) release(m);
    ivra::log_debug(owner, L"unpause_sync_modules done.");
}

// Holds back only the deleter, until both the listing and the transfer are done.
void KyvdtrManager::unpause_sync_deleter_module() {
    for (auto m : {M::file_finder, M::sync_requester, M::file_responder, M::digest_calculator, M::chunk_receiver,
                   M::chunk_writer}) {
        if (!finished_or_absent(m)) return;
    }
    release(M::sync_deleter);
    ivra::log_debug(owner, L"unpause_sync_deleter_module done.");
}

void KyvdtrManager::no_further_requests() {
    // These three modules and the port must exist, although the loop below would let an absent
    // module pass as finished.
    if (module_state(M::chunk_receiver) == nullptr || module_state(M::chunk_writer) == nullptr ||
        module_state(M::file_responder) == nullptr || port_ == nullptr) {
        illegal_state(L"A module or the session adapter is missing.");
    }
    // Module numbers start at 1, so the upper bound is included. One unfinished module is enough
    // to leave the port open, since it may still have something to send.
    for (std::uint32_t m = 1; m <= KyvdtrManagerSide::module_count; ++m) {
        if (!finished_or_absent(static_cast<ResponderModule>(m))) return;
    }
    port_->flush_and_close();
    ivra::log_debug(owner, L"no_further_requests done.");
}

// A narrower condition than in no_further_requests: only the writer and the responder have to be
// finished, and other modules may still be running.
void KyvdtrManager::close_if_writing_done() {
    if (module_state(M::chunk_writer) == nullptr || module_state(M::file_responder) == nullptr || port_ == nullptr) {
        illegal_state(L"A module or the session adapter is missing.");
    }
    if (finished(M::chunk_writer) && finished(M::file_responder)) port_->flush_and_close();
}

void KyvdtrManager::pause_on_final_writing(bool pause) {
    if (port_ == nullptr) illegal_state(L"No session adapter is set.");
    // Held across the calls to the port, so a pause and a resume from two threads reach the peer
    // in the same order as the flags change.
    std::lock_guard lock(pause_mutex_);
    if (pause) {
        // A pause that comes after the final writing is ignored: no resume would follow it, and
        // the peer would stay paused.
        if (final_writing_over_) return;
        if (peer_paused_) illegal_state(L"The peer is already paused.");
        port_->pause_peer(true);
        peer_paused_ = true;
    } else if (!peer_paused_) {
        // Ending without an earlier pause is allowed once. It sets final_writing_over_, which
        // turns later pauses into no-ops; a second end is an error.
        if (final_writing_over_) illegal_state(L"The final writing is already over.");
        final_writing_over_ = true;
        return;
    } else {
        port_->pause_peer(false);
        final_writing_over_ = true;
        peer_paused_ = false;
    }
    ivra::log_debug(owner, L"pause_on_final_writing done pause=%d.", pause);
}

void KyvdtrManager::end_unload() {
    end_when_both_fins();
    // Files left behind by an abort are the abort's, not an unexpected end.
    const std::uint16_t given = get_result() != 0 ? get_result() : get_abort_status();
    // A result already set goes before the abort status. The check gets that reason along with the
    // files still in the map and may return one of its own, where 0 means nothing to report.
    const std::uint16_t reason = maps_.working().end_check(given, output_listener());
    if (reason != 0) set_result_once(reason);
    if (maps_.ahead_listing()) {
        // The result is read again because the check of the working map may just have set it.
        const std::uint16_t listed = maps_.listed().end_check(get_result(), output_listener());
        if (listed != 0) set_result_once(listed);
    }
    // Comes last, so the base class ends with the results of both checks already set.
    KyvdManager::end_unload();
}

// Only offers the status to the port and does not close it, unlike on_peer_abort and
// on_session_failure, which abort and close at once. A missing port is no error, as an abort can
// come before one is set.
bool KyvdtrManager::perform_abort(std::uint16_t status) {
    if (port_ != nullptr) port_->offer_signal(status);
    return true;
}

void KyvdtrManager::on_peer_abort() {
    if (port_ != nullptr) port_->abort_and_close();
}

void KyvdtrManager::on_session_failure() {
    if (port_ != nullptr) port_->abort_and_close();
}

// ---- access ------------------------------------------------------------------------------------------------

Reason KyvdtrManager::check_access(const std::wstring& path, int kind) {
    // Without a session driver no path is examined and the answer is Reason::none.
    if (get_session_driver() == nullptr) return Reason::none;
    const auto file = KyvFile::create(path);
    return check_path(*file, kind, path, true) ? Reason::none : Reason::document_root_refused;
}

namespace {
// The folder that an entry is made in, with a closing separator: the roots judge the folder itself, where a link
// of that name leads, not the name.
std::wstring parent_directory(std::wstring path) {
    while (path.size() > 1 && path.back() == L'/') path.pop_back();
    // After closing slashes are cut off, /a/b/ gives /a/, /b gives /, and a bare b gives ./ for
    // the current folder. The path / stays as it is.
    const auto slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? L"./" : (slash == 0 ? L"/" : path.substr(0, slash + 1));
}
}  // namespace

Reason KyvdtrManager::check_create_access(const std::wstring& directory) {
    // A missing folder above the destination lies on the path the user gave: only the document roots judge it.
    if (destination_ && !destination_->is_above_root(directory) &&
        destination_->check_entry(directory) != Reason::none) {
        return Reason::access_denied;
    }
    // The entry itself may not exist yet, so the folder it will be made in is checked. Both checks
    // have to pass, and the reason tells which one refused.
    return check_access(parent_directory(directory), 2);
}

// Unlike check_create_access, this does not consult destination_: the answer rests on the parent
// folder alone.
Reason KyvdtrManager::check_backup_access(const std::wstring& directory) {
    return check_access(parent_directory(directory), 2);
}

}  // namespace kyv::driver::transfer::responder
