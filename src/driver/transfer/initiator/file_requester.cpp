/*
 * Takes each found file through two rounds of questions to the receiving side, pre-confirm and
 * confirm, and passes what it accepts to the generator's queue. perform() is the asking half: a
 * step sends at most one request of each round and decides when the work is over. notify_fresp()
 * is the answering half: it looks a response up by sequence number in the map of the round it
 * belongs to, and the code in it sends the file on, back for a retry, or out. Between the rounds a
 * file may wait for a digest, taken with poll_file_to_digest() and returned with
 * offer_digested_file(). The queues and maps are the shared state, and the end check reads them to
 * see whether a file is still under way.
 */
#include "driver/transfer/initiator/file_requester.h"

#include <chrono>
#include <ctime>
#include <thread>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "driver/transfer/session/file_analysis_info.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

namespace {

constexpr std::wstring_view owner = KyvdtiFileRequester::class_name;
using proto::evt::header_unit;

// The top bit alone makes a code a failure. 0x2FFF & 0x8000 is 0, so that code is only a skip,
// while 0x8001 would count as a failure and may end the transfer through maybe_abort().
bool is_failure(std::uint16_t code) {
    return (code & 0x8000) != 0;
}

// Converts to the local time zone of this process. localtime_r fills the caller's own buffer, so
// two threads can convert at once. A time whose year does not fit the structure raises an
// exception. Years count from 1900 and months from 0, which is why the log lines below add 1900
// and 1.
interaction::CalendarTime calendar_of(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) {
        throw ivra::IvraStdException(std::wstring(owner), L"A time could not be converted.");
    }
    return interaction::CalendarTime::from_tm(local);
}

}  // namespace

KyvdtiFileRequester::KyvdtiFileRequester()
    : KyvdtiModule(std::wstring(class_name), Module::requester,
                   L"You have a security error during requesting files to transfer (%hs).",
                   SleepCounters{requester_counter::sleep_usec, requester_counter::sleeps}) {
    for (KyvdtiFileQueue* q : {&found_, &retry_, &pre_confirmed_, &digest_, &ready_, &generator_}) {
        q->set_capacity(unbounded_capacity);
    }
    // These maps have two limits, an amount and a number of entries. Both are lifted, since either
    // one alone could still hold files back.
    for (KyvdtiWorkingFileMap* m : {&pre_confirm_map_, &confirm_map_}) {
        m->set_capacity(unbounded_capacity);
        m->set_capacity_in_count(std::numeric_limits<std::size_t>::max());
    }
}

// Gives the session adapter or raises an illegal-state error, so callers need no null check of
// their own.
KyvdtiSessionPort& KyvdtiFileRequester::port() const {
    if (port_ == nullptr) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No session adapter is set.");
    return *port_;
}

void KyvdtiFileRequester::setup() {
    KyvdtiManager& m = manager();
    // Called for its check alone: a missing adapter is reported before any size or flag has been
    // changed.
    port();
    const KyvdtiProperties& p = m.properties();
    const TransferSettings& o = p.options;
    // The initial size applies from the start; the first step that handles a file applies it again and tells
    // the session that it is in use.
    const auto initial = static_cast<std::uint32_t>(p.block_sizes.initial_header);
    {
        std::lock_guard lock(size_mutex_);
        header_block_size_.reset(initial);
    }
    port().apply_header_unit_size(p.max_num_files, initial);
    port().offer_unit_size_range(initial, static_cast<std::uint32_t>(p.block_sizes.max_header), header_unit);
    const bool partial = o.sync_ex && m.keeps_partial_files();
    // Decides whether files pass through the digest queue at all. With sync_ex that takes
    // sync_checksum or kept partial files; without it, either the diff_strict copy mode or a
    // resume that checks integrity. When this is false, take_file_to_confirm() ignores
    // digest_needed.
    digests_ = o.sync_ex ? (o.sync.sync_checksum || partial)
                         : (o.copy_mode == CopyMode::diff_strict || (o.resuming && o.integrity_check_on_resume));
    notify_file_written_ = o.notify_ack_seq && m.feature(static_cast<int>(Feature::written_and_ack_notices));
    ivra::log_debug(owner, L"setup notify_file_written %d", notify_file_written_ ? 1 : 0);
    if (o.varsk_compatible && o.sync.delete_before) state_.set(KyvdModuleState::paused);
    ivra::log_investigation(owner, L"Done.");
}

// Only stores the new size, so it may be called while a step is running. The session learns of it
// from apply_header_block_size(), after a step that handled a file.
void KyvdtiFileRequester::notify_header_block_size(std::uint32_t size) {
    std::lock_guard lock(size_mutex_);
    header_block_size_.notify(size, owner);
}

// The size is taken under the lock and used after its release, so a thread that notifies a new
// size does not wait for the port calls. Without a new size nothing is sent.
void KyvdtiFileRequester::apply_header_block_size() {
    std::optional<std::uint32_t> size;
    {
        std::lock_guard lock(size_mutex_);
        size = header_block_size_.take();
    }
    if (!size) return;
    port().apply_header_unit_size(manager().properties().max_num_files, *size);
    port().offer_unit_size_in_use(*size, header_unit);
}

// The loops that wait for queue or request space call this after each wait. Without it a thread
// could wait for room that an aborted transfer will not make.
void KyvdtiFileRequester::check_abort() const {
    if (manager_->get_abort_status() != 0) throw KyvdException::aborted(std::wstring(owner));
}

// Blocks until the queue has room and raises the aborted exception, with the file not queued, if
// the transfer ends first. It offers a copy of the pointer because callers go on using theirs
// afterwards, for instance to take the file out of a map.
void KyvdtiFileRequester::push(KyvdtiFileQueue& queue, const KyvdtiFilePtr& file) {
    KyvdtiFilePtr item = file;
    while (!queue.offer(item, 1)) {
        queue.wait_not_full();
        check_abort();
    }
}

// Without a finder state the answer is false, and then perform() does not reach its end check's
// finish.
bool KyvdtiFileRequester::finder_finished() const {
    return finder_state_ != nullptr && finder_state_->get() == KyvdModuleState::state_3;
}

// Decides whether the failure of one file stops the whole transfer. A file that is too large does
// not, and neither does a failure under sync_ex or with the fail action set to skip; there the
// file is dropped and the rest goes on.
void KyvdtiFileRequester::maybe_abort(std::uint16_t code_value) {
    const TransferSettings& o = manager().properties().options;
    if (code_value == code(Reason::file_too_large) || o.sync_ex || o.fail_action == FailAction::skip) return;
    manager().abort(code_value);
}

// Waits for request space as long as needed; an abort of the transfer ends the wait with an
// exception.
void KyvdtiFileRequester::offer_abort_request(std::uint32_t seq, std::uint16_t reason) {
    while (!port().offer_abort_req(seq, reason)) {
        port().wait_request_space();
        check_abort();
    }
}

// Returns 0 for a file that may be requested, otherwise the reason to refuse it. `why` is written
// only for the lower size limit, so the caller has to pass it in empty. Up to protocol version 8
// none of these checks run, the size limits included.
std::uint16_t KyvdtiFileRequester::validate_file(const KyvdtiFile& file, std::wstring_view& why) {
    KyvdtiManager& m = manager();
    if (m.get_proto_ver() <= 8) return 0;
    // The document roots that the node binds; a refusal names no finer reason here.
    if (!m.check_path(file, 2, file.get_path(), false)) return code(Reason::document_root_refused);
    const KyvdtiProperties& p = m.properties();
    const std::int64_t size = static_cast<std::int64_t>(file.size);
    // A negative limit means no limit, and the limit itself is still allowed: with a maximum of
    // 100 a file of 100 bytes passes and one of 101 is refused. Only regular files are measured.
    // The lower limit works the same way but applies only under sync_ex.
    if (file.is_regular() && p.max_file_size >= 0 && size > p.max_file_size) {
        ivra::log_debug(owner, L"validate_file skipped [over_max_fsize] (max=%lld, fsize=%lld).",
                        static_cast<long long>(p.max_file_size), static_cast<long long>(size));
        return code(Reason::file_too_large);
    }
    if (file.is_regular() && p.options.sync_ex && p.options.sync.min_size >= 0 && size < p.options.sync.min_size) {
        ivra::log_debug(owner, L"validate_file skipped [under_min_fsize] (min=%lld, fsize=%lld).",
                        static_cast<long long>(p.options.sync.min_size), static_cast<long long>(size));
        // The record keeps the size limit's reason; the console says which limit it was.
        why = L"File too small";
        return code(Reason::file_size_limit);
    }
    return 0;
}

void KyvdtiFileRequester::make_freq_to_pre_confirm(const KyvdtiFilePtr& file) {
    KyvdtiManager& m = manager();
    std::wstring_view why;
    const std::uint16_t v = validate_file(*file, why);
    const std::uint16_t document_root = code(Reason::document_root_refused);
    // A size refusal is written on the record only if the finder left no reason there, so the
    // first reason found is the one kept. A document root refusal is not written on the record; it
    // travels only as the request code and takes precedence over a reason already set.
    if (v != document_root && v != 0 && file->get_reason() == 0) {
        file->failure = std::wstring(why);
        file->set_state_and_reason(file->get_state(), v);
    }
    const std::uint16_t request_code = v == document_root ? document_root : file->get_reason();
    // The file enters the map before its request goes out, because the response can arrive on
    // another thread at once and notify_fresp() finds the file by this map.
    pre_confirm_map_.put(file->file_seq, file);
    statistics_.add(requester_counter::pre_conf_sent);
    m.notify_file_pre_confirming(file);
    // Without session I/O nobody will answer, so the file answers itself with a response that
    // holds only its sequence number. The whole answer handling then runs inside this call, up to
    // the queue for the next round.
    if (m.properties().no_sess_io) {
        ivra::log_debug(owner, L"make_freq_to_pre_confirm skipped [no_sessio].");
        ivra::log_debug(owner, L"post_freq_to_pre_confirm respond_without_response_from_responder.");
        notify_fresp_on_pre_confirm(file, KyvdtiFileResponse{.seq = file->file_seq});
        return;
    }
    const TransferSettings& o = m.properties().options;
    const bool compare = o.sync_ex || (o.copy_mode != CopyMode::all_copy && o.copy_mode != CopyMode::sync);
    try {
        while (!port().offer_pre_confirm_req(*file, request_code, compare)) {
            port().wait_request_space();
            check_abort();
        }
    } catch (const KyvdException& e) {
        // An abort ends the transfer anyway, so the file may stay. After another failure it has to
        // leave the map: no answer will come for a request that was not sent, and the end check
        // would wait for it forever.
        if (!e.is_aborted()) pre_confirm_map_.remove(file->file_seq);
        throw;
    } catch (const KyvpException& e) {
        pre_confirm_map_.remove(file->file_seq);
        // Wrapped as a KyvdException because that is the type perform() catches to give up this
        // file and go on with the next. What the last handler rethrows unchanged goes past that
        // catch.
        throw KyvdException(std::wstring(owner), e, Reason::none);
    } catch (const ivra::IvraFileNotFoundException& e) {
        pre_confirm_map_.remove(file->file_seq);
        throw KyvdException(std::wstring(owner), e, Reason::none);
    } catch (...) {
        pre_confirm_map_.remove(file->file_seq);
        throw;
    }
}

// Gives the next file for the confirm round, or null. With digests on, each call moves one file
// from pre_confirmed_ to digest_ or ready_ and then takes one from ready_, which may be a
// different file. If file 5 needs a digest and file 6 does not, 6 can be confirmed first; the
// order of the walk is not kept.
KyvdtiFilePtr KyvdtiFileRequester::take_file_to_confirm() {
    KyvdtiFilePtr file = pre_confirmed_.poll();
    if (!digests_) return file;
    if (file) push(file->is_regular() && file->digest_needed ? digest_ : ready_, file);
    return ready_.poll();
}

void KyvdtiFileRequester::post_freq_to_confirm(const KyvdtiFilePtr& file) {
    KyvdtiManager& m = manager();
    // As in the first round, the file must be in the map before its request can be answered, and
    // it leaves the map again if the request fails without an abort.
    confirm_map_.put(file->file_seq, file);
    statistics_.add(requester_counter::conf_sent);
    m.notify_file_confirming(file);
    if (m.properties().no_sess_io) {
        ivra::log_debug(owner, L"post_freq_to_confirm skipped [no_sessio].");
        ivra::log_debug(owner, L"post_freq_to_confirm respond_without_response_from_responder.");
        notify_fresp_on_confirm(file, KyvdtiFileResponse{.seq = file->file_seq});
        return;
    }
    const TransferSettings& o = m.properties().options;
    const bool compare = o.sync_ex || (o.copy_mode != CopyMode::all_copy && o.copy_mode != CopyMode::sync);
    const bool with_attributes = o.preserve_permission && o.preserve.map_ids_by_name;
    try {
        while (!port().offer_confirm_req(*file, compare, with_attributes)) {
            port().wait_request_space();
            check_abort();
        }
    } catch (const KyvdException& e) {
        if (!e.is_aborted()) confirm_map_.remove(file->file_seq);
        throw;
    } catch (const KyvpException& e) {
        confirm_map_.remove(file->file_seq);
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

void KyvdtiFileRequester::set_counter_file_stat(KyvdtiFile& file, const KyvdtiFileResponse& response) {
    KyvdtiManager& m = manager();
    const KyvdtiProperties& p = m.properties();
    const TransferSettings& o = p.options;
    // The destination's attributes are read only if somebody will use them: a file filter handler,
    // the varsk_compatible mode, or a user who is asked before an overwrite. The last case needs
    // interaction, no sync_ex and the confirm overwrite mode.
    if (!m.feature(static_cast<int>(Feature::file_stat_records)) ||
        (!p.file_filter_handler && !o.varsk_compatible &&
         (!p.avail_interaction || o.sync_ex || o.overwrite_mode != OverwriteMode::confirm))) {
        ivra::log_debug(owner, L"set_counter_file_stat skipped [no_counter_fattr_utilized].");
        return;
    }
    if (response.attributes && !response.attributes->second.empty()) {
        ivra::log_debug(owner, L"set_counter_file_stat fattr %u, %u, %p", unsigned{response.attributes->first},
                        static_cast<unsigned>(response.attributes->second.size()),
                        static_cast<const void*>(response.attributes->second.data()));
        // Built before the file is touched, so an exception from the constructor leaves the file's
        // counter fields as they were.
        auto attrs = std::make_unique<ivra::IvraFileAttributes>(response.attributes->first,
                                                                ivra::ByteView(response.attributes->second));
        file.counter_present = true;
        file.counter_size = attrs->get_size();
        file.counter_mtime = attrs->get_mtime().seconds;
        file.counter_attrs = std::move(attrs);
        ivra::log_debug(owner, L"set_counter_file_stat counter_fstat set.");
    } else if (response.code == code(Reason::overwrite_confirm_at_peer) && p.avail_interaction && !o.sync_ex &&
               o.overwrite_mode == OverwriteMode::confirm) {
        // The user's question shows the size and time of the destination, so in this case missing
        // attributes are an error. In the other cases the fields stay unset and the work goes on.
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"No attributes of the destination are known.");
    }
}

// Returns true if the file may be overwritten. Source attributes that were not loaded show as
// second 0, the start of 1970 in UTC. A KyvdException passes unchanged and other runtime errors of
// the base library are wrapped in one, so callers see a single type.
bool KyvdtiFileRequester::request_confirm_ui(const KyvdtiFile& file) {
    try {
        const auto src_time = calendar_of(file.attrs.loaded() ? file.attrs.get_mtime().seconds : 0);
        const auto dst_time = calendar_of(file.counter_mtime);
        ivra::log_debug(owner,
                        L"request_confirm_ui overwrite_confirm [initiator] path=%ls, src=[%ls, %lld, "
                        L"%04d/%02d/%02d %02d:%02d:%02d], dst=[%ls, %lld, %04d/%02d/%02d %02d:%02d:%02d]",
                        file.name, file.get_normalized_path(), static_cast<long long>(file.size), src_time.year + 1900,
                        src_time.mon + 1, src_time.mday, src_time.hour, src_time.min, src_time.sec, file.name,
                        static_cast<long long>(file.counter_size), dst_time.year + 1900, dst_time.mon + 1,
                        dst_time.mday, dst_time.hour, dst_time.min, dst_time.sec);
        return manager().req_confirm_ui(interaction::side_initiator, file.name, file.get_normalized_path(),
                                        static_cast<std::int64_t>(file.size), &src_time, file.name,
                                        static_cast<std::int64_t>(file.counter_size), &dst_time);
    } catch (const KyvdException&) {
        throw;
    } catch (const ivra::IvraRuntimeException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

// Asks the file filter handler whether to transfer the file; any nonzero answer is a yes.
bool KyvdtiFileRequester::request_confirm_ff(const KyvdtiFile& file) {
    try {
        const TransferSettings& o = manager().properties().options;
        KyvdtManager::EntryKind src{.exists = true};
        if (file.kind.symlink) {
            // A link is described to the handler by how it will be treated, not by what it is: a
            // link to a file counts as regular with copy_symlinks, a link to a directory as a
            // directory with follow_symlinks, and otherwise it stays a link.
            const bool to_dir = file.kind.directory;
            if (!to_dir && o.selection.copy_symlinks) {
                src.regular = true;
            } else if (to_dir && o.selection.follow_symlinks) {
                src.directory = true;
            } else {
                src.symlink = true;
            }
        } else {
            src.directory = file.kind.directory;
            src.regular = !file.kind.directory;
        }
        KyvdtManager::EntryKind dst;
        if (file.counter_present && file.counter_attrs) {
            // 0170000 masks the file type bits of a POSIX mode. For 0100644 the result is 0100000,
            // a regular file. A destination of another type, such as a device, exists with none of
            // the three kinds set.
            const std::uint32_t mode = file.counter_attrs->get_mode();
            dst.exists = true;
            dst.directory = (mode & 0170000) == 0040000;
            dst.symlink = (mode & 0170000) == 0120000;
            dst.regular = (mode & 0170000) == 0100000;
        }
        const auto src_time = calendar_of(file.attrs.loaded() ? file.attrs.get_mtime().seconds : 0);
        const auto dst_time = calendar_of(file.counter_mtime);
        ivra::log_debug(owner,
                        L"request_confirm_ff file_filter [initiator] src=[%d, %d, %d, %d, %ls(%u), %lld, "
                        L"%04d/%02d/%02d %02d:%02d:%02d], dst=[%d, %d, %d, %d, %ls, %lld, "
                        L"%04d/%02d/%02d %02d:%02d:%02d]",
                        1, src.regular ? 1 : 0, src.directory ? 1 : 0, src.symlink ? 1 : 0, file.get_path(),
                        file.src_index, static_cast<long long>(file.size), src_time.year + 1900, src_time.mon + 1,
                        src_time.mday, src_time.hour, src_time.min, src_time.sec, dst.exists ? 1 : 0,
                        dst.regular ? 1 : 0, dst.directory ? 1 : 0, dst.symlink ? 1 : 0, file.name,
                        static_cast<long long>(file.counter_size), dst_time.year + 1900, dst_time.mon + 1,
                        dst_time.mday, dst_time.hour, dst_time.min, dst_time.sec);
        return manager().req_confirm_ff(interaction::side_initiator, src, file.src_index, file.get_path(),
                                        static_cast<std::int64_t>(file.size), &src_time, dst, file.name,
                                        static_cast<std::int64_t>(file.counter_size), &dst_time) != 0;
    } catch (const KyvdException&) {
        throw;
    } catch (const ivra::IvraRuntimeException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

// Lets the filter handler decide and returns the code to go on with. A refused directory is
// refused once: its enter marker puts the name in dir_skip_path_, the entries that follow are
// skipped without asking, and the exit marker of the same name clears it. For "a" refused, "a/x"
// is skipped unasked, and after the exit of "a" the handler is asked again. This relies on answers
// coming in the order of the walk. The handler is not asked about exit markers.
std::uint16_t KyvdtiFileRequester::notify_fresp_on_pre_confirm_app_skip(const KyvdtiFile& file, std::uint16_t c) {
    // A failure reported by the receiving side is kept, so that a skip by the application does not
    // hide it.
    const std::uint16_t skip = is_failure(c) ? c : code(Reason::skipped_by_application);
    if (file.dir_exit) {
        if (!dir_skip_path_.empty() && file.name == dir_skip_path_) {
            ivra::log_debug(owner, L"notify_fresp_on_pre_confirm_app_skip dir_skip done %ls.", file.name);
            dir_skip_path_.clear();
            return skip;
        }
        return c;
    }
    if (!dir_skip_path_.empty()) return skip;
    // The session is paused for as long as the handler takes to decide. It has to be resumed on
    // the throwing path too, or it would stay paused.
    port().set_paused(true);
    bool transfer = false;
    try {
        transfer = request_confirm_ff(file);
    } catch (...) {
        port().set_paused(false);
        throw;
    }
    port().set_paused(false);
    if (transfer) return c;
    if (file.dir_enter) {
        dir_skip_path_ = file.name;
        ivra::log_debug(owner, L"notify_fresp_on_pre_confirm_app_skip dir_skip %ls ...", file.name);
    }
    return skip;
}

// Which round a response belongs to is told by where the file is, not by the response. A file in
// neither map should already be accepted, and the response then reports on its writing. An unknown
// sequence number is only logged, since the file may be gone; a known file in any other state is
// an error.
void KyvdtiFileRequester::notify_fresp(const KyvdtiFileResponse& response) {
    if (KyvdtiFilePtr file = pre_confirm_map_.get(response.seq)) {
        notify_fresp_on_pre_confirm(file, response);
        return;
    }
    if (KyvdtiFilePtr file = confirm_map_.get(response.seq)) {
        notify_fresp_on_confirm(file, response);
        return;
    }
    KyvdtiFilePtr file = manager().get_working_file(response.seq, true);
    if (!file) {
        ivra::log_info(owner, L"Notifying a response of file was not performed if it is not found (%u, %u).",
                       response.seq, static_cast<unsigned>(response.code));
        return;
    }
    const std::uint8_t s = file->get_state();
    if (s == file_state::accepted || s == file_state::transferring || s == file_state::read_finished ||
        s == file_state::supply_finished) {
        notify_fresp_on_accepted(file, response);
        return;
    }
    ivra::log_warning(owner, L"Unexpected state of a file (%u, %u).", response.seq, static_cast<unsigned>(s));
    ivra::log_err(owner, L"Notifying a response of file was failed (%u, %u).", response.seq,
                  static_cast<unsigned>(response.code));
    throw KyvdException(std::wstring(owner), L"A response came for a file in an unexpected state.", Reason::none);
}

// The answer to the first round. The code may be replaced before the switch, first by the filter
// handler and then by the user, so the switch acts on the final decision and not on what was
// received.
void KyvdtiFileRequester::notify_fresp_on_pre_confirm(const KyvdtiFilePtr& file, const KyvdtiFileResponse& r) {
    KyvdtiManager& m = manager();
    const KyvdtiProperties& p = m.properties();
    if (r.carried_status != 0) m.notify_file_deletion(file, r.carried_status);
    std::uint16_t c = r.code;
    // This comes before the handler and the user are asked, since both are shown the size and time
    // stored here.
    if (c == code(Reason::overwrite_confirm_at_peer) || p.file_filter_handler) set_counter_file_stat(*file, r);
    // Set where this side turns down a file that the receiving side had not refused. That side has
    // to be told, or it would go on expecting the file. A failure that it reported itself needs no
    // such request.
    bool abort_request = false;
    if (p.file_filter_handler && m.has_file_filter_handler()) {
        c = notify_fresp_on_pre_confirm_app_skip(*file, c);
        if (c == code(Reason::skipped_by_application)) abort_request = true;
    }
    if (c == code(Reason::overwrite_confirm_at_peer)) {
        // With nobody to ask, the question counts as answered with no.
        if (!p.avail_interaction) {
            c = code(Reason::skipped_user_declined);
            abort_request = true;
        } else {
            port().set_paused(true);
            bool yes = false;
            try {
                yes = request_confirm_ui(*file);
            } catch (...) {
                port().set_paused(false);
                throw;
            }
            port().set_paused(false);
            if (yes) {
                c = 0;
            } else {
                c = code(Reason::skipped_user_declined);
                abort_request = true;
            }
        }
    }
    std::uint64_t resume = 0;
    // 0x0001 completes the file without content. 0x2001 asks for a digest, 0x2003 gives a resume
    // offset, and 0x2004 does both by falling through. The cases that break go on to the confirm
    // round; those that return are finished with the file in this round.
    switch (c) {
        case 0x0001:
            pre_confirm_map_.remove(file->file_seq);
            m.notify_file_completed(file, c);
            return;
        case 0x2001:
            file->digest_needed = true;
            break;
        case 0x0000:
            break;
        case 0x2004:
            file->digest_needed = true;
            [[fallthrough]];
        case 0x2003:
            // The offset comes from the other side and is checked before use. For a file of 100
            // bytes an offset of 100 is allowed, with nothing left to send, and 101 raises an
            // exception.
            if (r.resume_offset > file->size) {
                throw ivra::IvraIllegalArgumentException(std::wstring(KyvdtiFile::class_name),
                                                         L"The resume offset lies beyond the file.");
            }
            resume = r.resume_offset;
            break;
        // This skip ends as completed, not rejected: it adds nothing to the error counter and does
        // not reach maybe_abort().
        case 0x2FFF:
            if (abort_request) offer_abort_request(file->file_seq, c);
            pre_confirm_map_.remove(file->file_seq);
            m.notify_file_completed(file, c);
            return;
        default: {
            statistics_.add(requester_counter::pre_conf_err);
            if (c == code(Reason::ask_again)) {
                ivra::log_info(owner, L"File fail to request (%u).", file->file_seq);
                // The file goes through the first round once more under the same sequence number,
                // after the delay in perform().
                push(retry_, file);
                pre_confirm_map_.remove(file->file_seq);
                return;
            }
            if (c == code(Reason::file_too_large)) {
                ivra::log_debug(owner, L"notify_fresp_on_pre_confirm skipped [fsize_over_limit] (%ls).",
                                file->get_path());
            }
            if (abort_request) offer_abort_request(file->file_seq, c);
            pre_confirm_map_.remove(file->file_seq);
            m.notify_file_rejected(file, c);
            if (is_failure(c)) maybe_abort(c);
            return;
        }
    }
    // Everything on the record is set before the push, because the requester's thread may take the
    // file from the queue at once. The offset is provisional: the confirm answer sets it again or
    // resets it to 0.
    file->resume_offset = resume;
    file->resume_offset_counts = resume != 0 && p.fix_current_amount_on_resume;
    statistics_.add(requester_counter::pre_conf_ok);
    m.notify_file_pre_confirmed(file);
    // Queued before it leaves the map: the requester's end check must find the file in one place or the other.
    push(pre_confirmed_, file);
    pre_confirm_map_.remove(file->file_seq);
}

// The answer to the second round. Code 0 and a resume offset accept the file, 0x0001 completes it,
// and anything else rejects it, with an abort only considered for failure codes.
void KyvdtiFileRequester::notify_fresp_on_confirm(const KyvdtiFilePtr& file, const KyvdtiFileResponse& r) {
    KyvdtiManager& m = manager();
    const KyvdtiProperties& p = m.properties();
    if (r.carried_status != 0) m.notify_file_deletion(file, r.carried_status);
    const std::uint16_t c = r.code;
    if (c == code(Reason::resume_data_follows)) {
        if (r.resume_offset > file->size) {
            throw ivra::IvraIllegalArgumentException(std::wstring(KyvdtiFile::class_name),
                                                     L"The resume offset lies beyond the file.");
        }
        file->resume_offset = r.resume_offset;
        file->resume_offset_counts = p.fix_current_amount_on_resume;
        // Bytes the destination already has are taken out of the amount still to do: for 100 bytes
        // and an offset of 60, 60 are removed and 40 remain to be sent. With ahead listing the
        // amount is corrected in the listed map instead, and only if the offset is to count.
        if (!m.ahead_listing()) {
            m.working_map().remove_amount(r.resume_offset);
        } else if (file->resume_offset_counts) {
            m.listed_map().remove_amount(r.resume_offset);
        }
    } else if (c == 0x0001) {
        confirm_map_.remove(file->file_seq);
        m.notify_file_completed(file, c);
        return;
    } else if (c != 0) {
        statistics_.add(requester_counter::conf_err);
        if (c == code(Reason::file_too_large)) {
            ivra::log_debug(owner, L"notify_fresp_on_confirm skipped [fsize_over_limit] (%ls).", file->get_path());
        }
        confirm_map_.remove(file->file_seq);
        m.notify_file_rejected(file, c);
        if (is_failure(c)) maybe_abort(c);
        return;
    } else {
        // A plain acceptance means sending from the start, so an offset left from the first round
        // has to be cleared.
        file->resume_offset = 0;
        file->resume_offset_counts = false;
    }
    statistics_.add(requester_counter::conf_ok);
    m.notify_file_accepted(file);
    // Without content to send, acceptance is also the end: the file is completed here and the
    // generator does not see it.
    if (p.no_content_tx) {
        confirm_map_.remove(file->file_seq);
        m.notify_file_completed(file, 0);
        return;
    }
    // As above: the generator ends only after the requester, so the file is its before it leaves the map.
    push(generator_, file);
    confirm_map_.remove(file->file_seq);
}

// Handles reports on a file that is already accepted: progress while it is written, then the final
// result. Any nonzero code ends the matter here, as an error, a finished write or a rejection.
void KyvdtiFileRequester::notify_fresp_on_accepted(const KyvdtiFilePtr& file, const KyvdtiFileResponse& r) {
    KyvdtiManager& m = manager();
    const std::uint16_t c = r.code;
    if (is_failure(c)) {
        m.notify_file_error(file, c, true, false);
        return;
    }
    if (c == 0x0001 || c == code(Reason::already_exists) || c == code(Reason::skipped_by_application)) {
        m.notify_file_write_fin_received(file, c);
        return;
    }
    if (c != 0) {
        m.notify_file_rejected(file, c);
        return;
    }
    // The flag keeps the start from being announced again when several reports come in with
    // nothing written yet.
    if (file->peer_written == 0 && !file->write_started) {
        file->write_started = true;
        m.notify_file_write_start_received(file);
        // When the first report is also the last, as it can be for a small file, the begun notice
        // is left out and only the end is told.
        if (!r.final) m.notify_file_begun(file);
        ivra::log_debug(owner, L"notify_fresp_on_accepted file_write_started.");
    }
    if (notify_file_written_) {
        // The report carries a running total, so the progress is the difference: after 300, a
        // total of 500 gives 200, and a repeated 500 gives 0 and no notice.
        const std::int64_t delta = r.written > file->peer_written ? r.written - file->peer_written : 0;
        if (delta > 0) {
            m.notify_file_written_received(file, delta);
            ivra::log_debug(owner, L"notify_fresp_on_accepted file_written_received %lld",
                            static_cast<long long>(delta));
        }
        file->peer_written = r.written;
    } else if (r.written > file->peer_written) {
        file->peer_written = r.written;
    }
    if (r.final) {
        ivra::log_debug(owner, L"notify_fresp_on_accepted fattr %u, len=%zu, %p",
                        r.attributes ? unsigned{r.attributes->first} : 0u,
                        r.attributes ? r.attributes->second.size() : std::size_t{0},
                        r.attributes ? static_cast<const void*>(r.attributes->second.data()) : nullptr);
        // The attributes and the analysis are stored before the write is reported as finished, so
        // that whoever acts on that notice finds them on the file.
        if (r.attributes && !r.attributes->second.empty()) {
            file->counter_attrs =
                std::make_unique<ivra::IvraFileAttributes>(r.attributes->first, ivra::ByteView(r.attributes->second));
            ivra::log_debug(owner, L"notify_fresp_on_accepted counter_fattr set [initiator].");
        }
        ivra::log_debug(owner, L"notify_fresp_on_accepted fainfo %u, len=%zu, %p",
                        r.analysis ? unsigned{r.analysis->first} : 0u,
                        r.analysis ? r.analysis->second.size() : std::size_t{0},
                        r.analysis ? static_cast<const void*>(r.analysis->second.data()) : nullptr);
        if (r.analysis && !r.analysis->second.empty()) {
            try {
                // Parsed before the lock is taken, so the lock is held only for the assignment and
                // a malformed record throws without having changed the file.
                auto loaded = session::KyvdTransferFileAnalysisInfo::create_by_load(r.analysis->first,
                                                                                    ivra::ByteView(r.analysis->second));
                // Module threads describe the file meanwhile.
                std::lock_guard lock(file->file_mutex);
                file->counter_fainfo = std::move(loaded);
                ivra::log_debug(owner, L"notify_fresp_on_accepted counter_fainfo set [initiator].");
            } catch (const ivra::IvraRuntimeException& e) {
                // A malformed record only costs the change summary of this file.
                ivra::log_warning(owner, L"notify_fresp_on_accepted fainfo ignored: %ls", e.message());
            }
        }
        m.notify_file_write_fin_received(file, 0);
    }
}

// Waits for the next file to digest and returns null when there is nothing more to do. Each file
// must be given back with offer_digested_file() or drop_digested_file() before the next call:
// in_digest_ has room for one, and a second poll would overwrite it.
KyvdtiFilePtr KyvdtiFileRequester::poll_file_to_digest() {
    for (;;) {
        {
            // Taken and marked in one step, so that the requester's end check sees the file in one place or
            // the other.
            std::lock_guard lock(digest_mutex_);
            if (KyvdtiFilePtr file = digest_.poll()) {
                in_digest_ = file;
                return file;
            }
        }
        // An unloading manager means that the driver is stopping its modules: the requester may never finish.
        if (transfer_aborted() || !manager_->is_loaded()) return nullptr;
        // The requester must have finished as well as the finder, because until then it can still
        // move files into digest_.
        if (finder_finished() && is_finished()) return nullptr;
        digest_.wait_not_empty();
    }
}

void KyvdtiFileRequester::offer_digested_file() {
    KyvdtiFilePtr file;
    {
        std::lock_guard lock(digest_mutex_);
        file = in_digest_;
    }
    // Pushed without holding the lock: the push may wait for room in ready_, which perform()
    // makes, and perform() takes the same lock. If an abort ends the wait, the file stays the one
    // in digest.
    if (file) push(ready_, file);
    std::lock_guard lock(digest_mutex_);
    in_digest_.reset();
}

// Gives up the file in digest without passing it on. The receiving side is told only if there is a
// reason and both the feature and a file are present; reason 0 drops it silently.
void KyvdtiFileRequester::drop_digested_file(std::uint16_t reason) {
    KyvdtiFilePtr file;
    {
        std::lock_guard lock(digest_mutex_);
        file = std::move(in_digest_);
        in_digest_.reset();
    }
    if (file && reason != 0 && manager().feature(static_cast<int>(Feature::file_abort_notice))) {
        offer_abort_request(file->file_seq, reason);
    }
}

// The requests are flushed first, because the wait that follows is for requests that have been
// sent. Marking the module finished also lets poll_file_to_digest() return null. The listeners
// hear of a complete list only after a regular finish.
std::uint8_t KyvdtiFileRequester::finish_requests(std::uint8_t result) {
    KyvdtiManager& m = manager();
    port().flush_pre_confirm_requests();
    port().flush_confirm_requests();
    port().flush_abort_requests();
    if (m.has_module_control() && !port().is_closed()) {
        port().wait_file_requests_sent(result == step_finished && !port().is_transport_failed());
    }
    finish(result);
    if (result == step_finished) {
        m.output_listener().on_listed();
        KyvdtiEvent event;
        m.event_listener().on_listed(event);
    }
    return result;
}

// One step handles at most one file for each round, so neither round holds up the other. If there
// was work it returns at once; only a step that found none looks for the end.
std::uint8_t KyvdtiFileRequester::perform() {
    KyvdtiManager& m = manager();
    bool handled = false;
    KyvdtiFilePtr file;
    // A new batch is taken only when the last one is used up. Three files waiting in retry_ cost
    // one delay, not three, and the short sleeps let an abort end the delay early.
    if (retry_batch_.empty() && retry_.size() > 0) {
        // One wait for the whole batch of files the receiving side asked to request again.
        const auto until = std::chrono::steady_clock::now() + retry_delay;
        while (std::chrono::steady_clock::now() < until) {
            check_abort();
            std::this_thread::sleep_for(container_wait_step);
        }
        while (KyvdtiFilePtr again = retry_.poll()) retry_batch_.push_back(std::move(again));
    }
    if (!retry_batch_.empty()) {
        file = std::move(retry_batch_.front());
        retry_batch_.pop_front();
    } else {
        file = found_.poll();
    }
    if (file) {
        handled = true;
        try {
            const auto since = std::chrono::steady_clock::now();
            make_freq_to_pre_confirm(file);
            statistics_.add_timed(requester_counter::pre_conf_usec, usec_since(since),
                                  requester_counter::pre_conf_bytes, file->size);
        } catch (const KyvdException& e) {
            // Only an abort ends the step. For other errors the file has already left its map, so
            // the transfer goes on without it unless maybe_abort() stops it.
            if (e.is_aborted()) throw;
            ivra::log_info(owner, L"You have an error during making a request to pre-confirm (file=%u, %hs).",
                           file->file_seq, e.what());
            maybe_abort(code(Reason::request_failed));
        }
    } else if (finder_finished()) {
        // The finder is done and the queue was empty, so no new file will fill up the pending
        // requests; they go out now.
        port().flush_pre_confirm_requests();
    }
    if (KyvdtiFilePtr confirm = take_file_to_confirm()) {
        handled = true;
        try {
            const auto since = std::chrono::steady_clock::now();
            post_freq_to_confirm(confirm);
            statistics_.add_timed(requester_counter::conf_usec, usec_since(since), requester_counter::conf_bytes,
                                  confirm->size);
        } catch (const KyvdException& e) {
            if (e.is_aborted()) throw;
            ivra::log_info(owner, L"You have an error during making a request to confirm (file=%u, %ls).",
                           confirm->file_seq, e.message());
            maybe_abort(code(Reason::request_failed));
        }
    } else if (finder_finished() && found_.size() == 0 && pre_confirm_map_.size() == 0) {
        // Confirm requests are held back for as long as a found file or an open first-round answer
        // could still add to them.
        port().flush_confirm_requests();
    }
    if (handled) {
        apply_header_block_size();
        return step_worked;
    }
    // A digested file goes on to the ready queue before it stops being the one in digest, so ready_ is read after.
    bool digesting = false;
    {
        std::lock_guard lock(digest_mutex_);
        digesting = in_digest_ != nullptr || digest_.size() != 0;
    }
    // The finder's state is read first, since only a finished finder adds no more to found_.
    // pre_confirm_map_ is read before pre_confirmed_ because a file moves in that direction: read
    // the other way round, a file queued between the two reads would be missed.
    if (finder_finished() && found_.size() == 0 && retry_.size() == 0 && retry_batch_.empty() &&
        pre_confirm_map_.size() == 0 && pre_confirmed_.size() == 0 && !digesting && ready_.size() == 0 &&
        confirm_map_.size() == 0) {
        return finish_requests(step_finished);
    }
    // An idle step sends what is pending. The files can move on only when answers come, and a
    // request that was still held back would get none.
    port().flush_pre_confirm_requests();
    port().flush_confirm_requests();
    port().flush_abort_requests();
    (void)m;
    return step_idle;
}

}  // namespace kyv::driver::transfer::initiator
