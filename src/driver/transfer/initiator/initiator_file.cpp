/*
 * Implements the sending side's records: directories announced ahead of their files, files in
 * transfer, paths asked about in sync mode, and the final check over files still held. A
 * KyvdtiFile gathers its state, reader count and supplied bytes from several threads; state and
 * reader count are guarded by file_mutex, supplied bytes by an atomic. describe turns such a
 * record into a KyvdtiFileInfo, which check_unfinished hands to the output listener. A
 * KyvdtiSyncFile is bound to a source by set_src, which tests the match first and only then
 * changes the record.
 */
#include "driver/transfer/initiator/initiator_file.h"

#include <algorithm>
#include <thread>

#include "base/exception.h"
#include "driver/transfer/initiator/output_listener.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

// Removes one tail only, so "a/" and "a/." become "a" but "a//" becomes "a/". The size checks keep
// the root: "/" and "/." come back unchanged, never as an empty path.
std::wstring trim_path_tail(std::wstring_view path) {
    std::wstring p(path);
    if (p.size() > 2 && p.ends_with(L"/.")) {
        p.resize(p.size() - 2);
    } else if (p.size() > 1 && p.back() == L'/') {
        p.pop_back();
    }
    return p;
}

// ---- KyvdtiDirectory ------------------------------------------------------------------------------------------

KyvdtiDirectory::KyvdtiDirectory(std::wstring file_path, std::wstring relative, bool follow_links)
    : KyvdFile(ivra::IvraFile(std::move(file_path))), path(std::move(relative)), no_follow(!follow_links) {}

std::unique_ptr<KyvdtiDirectory> KyvdtiDirectory::create(std::wstring file_path, std::wstring path, bool follow_links) {
    return std::make_unique<KyvdtiDirectory>(std::move(file_path), std::move(path), follow_links);
}

std::unique_ptr<KyvFile> KyvdtiDirectory::clone() const {
    // The constructor takes the opposite of the stored flag, so it has to be inverted back here.
    return std::make_unique<KyvdtiDirectory>(get_path(), path, !no_follow);
}

void KyvdtiDirectory::read_attributes() {
    try {
        // Loaded into a local object first, so that a failed read leaves the earlier attributes in
        // place.
        auto read = std::make_unique<ivra::IvraFileAttributes>();
        read->load_stat(get_path(), 0, !no_follow);
        attributes = std::move(read);
    } catch (const ivra::IvraRuntimeException& e) {
        throw KyvdException(std::wstring(class_name), e, Reason::none);
    }
}

// ---- KyvdtiFile -----------------------------------------------------------------------------------------------

KyvdtiFile::KyvdtiFile(Spec spec)
    : KyvdtFile(std::move(spec.transfer_path), ivra::IvraFile(std::move(spec.file_path)), spec.size, spec.seq,
                spec.src_index, spec.kind.symlink, spec.dir_enter, spec.dir_exit, spec.prefix_modified),
      path_flag_1(spec.path_flag_1),
      path_flag_2(spec.path_flag_2),
      kind(spec.kind),
      prefix_modified(spec.prefix_modified),
      link_target(std::move(spec.link_target)),
      described_path(trim_path_tail(get_normalized_path())) {}

std::shared_ptr<KyvdtiFile> KyvdtiFile::create(Spec spec) {
    return std::make_shared<KyvdtiFile>(std::move(spec));
}

KyvdtiFile::~KyvdtiFile() {
    if (reader_) {
        // An exception that leaves a destructor ends the process, so a failing close is swallowed
        // here; call close_reader to learn of it.
        try {
            reader_->close();
        } catch (const std::exception&) {
        }
    }
}

// Merges reports that may arrive out of order, and returns the state now in force, which may
// differ from the one asked for. `previous` receives the state before the call, even when the
// request is ignored. The caller must hold file_mutex.
std::uint8_t KyvdtiFile::set_state_locked(std::uint8_t s, std::uint8_t* previous) {
    namespace st = file_state;  // KyvdtFile has a member named `written`
    const std::uint8_t current = op_state;
    if (previous != nullptr) *previous = current;
    // A late "transferring" must not undo the end of reading or anything that follows it.
    if (s == st::transferring &&
        (current == st::read_finished || current == st::supply_finished || current == st::written)) {
        return current;
    }
    if (s == st::read_finished && (current == st::supply_finished || current == st::written)) return current;
    // A file is complete once its supply has finished and the written state has come, in either
    // order: 125 then 126, or 126 then 125, both store 127.
    if ((s == st::supply_finished && current == st::written) || (s == st::written && current == st::supply_finished)) {
        s = st::completed;
    }
    op_state = s;
    return s;
}

// Overwrites state and status together without the merge rules, so a rejection or failure takes
// effect from any state.
std::uint8_t KyvdtiFile::set_state_and_status_locked(std::uint8_t s, std::uint16_t status, std::uint8_t* previous) {
    if (previous != nullptr) *previous = op_state;
    op_state = s;
    op_status = status;
    return s;
}

std::uint8_t KyvdtiFile::set_state(std::uint8_t s, std::uint8_t* previous) {
    // file_mutex is not recursive: code that already holds it must call the _locked form, or it
    // blocks on itself.
    std::lock_guard lock(file_mutex);
    return set_state_locked(s, previous);
}

std::uint8_t KyvdtiFile::set_state_and_reason(std::uint8_t s, std::uint16_t reason, std::uint8_t* previous) {
    std::lock_guard lock(file_mutex);
    return set_state_and_status_locked(s, reason, previous);
}

std::uint8_t KyvdtiFile::get_state() {
    std::lock_guard lock(file_mutex);
    return op_state;
}

std::uint16_t KyvdtiFile::get_reason() {
    std::lock_guard lock(file_mutex);
    return op_status;
}

// An existing reader is returned as it stands: neither the options nor at_resume apply to it, and
// its position is not moved.
KyvdtFileReader* KyvdtiFile::open_reader(const FileReaderOptions& options, bool at_resume, bool& created) {
    created = false;
    if (reader_) return reader_.get();
    try {
        reader_ = std::make_unique<KyvdtFileReader>(this, options);
        if (at_resume && resume_offset != 0) reader_->seek(resume_offset);
    } catch (const KyvdException&) {
        // Drops a reader that opened but could not seek; otherwise the next call would return it
        // at the wrong position.
        reader_.reset();
        throw;
    } catch (const ivra::IvraRuntimeException& e) {
        reader_.reset();
        throw KyvdException(std::wstring(class_name), e, Reason::none);
    }
    created = true;
    return reader_.get();
}

void KyvdtiFile::close_reader() {
    if (!reader_) return;
    // Moved out before closing, so reader_ is already empty if close throws, and neither a second
    // call nor the destructor closes it again.
    auto reader = std::move(reader_);
    reader->close();
}

void KyvdtiFile::inc_reading() {
    // The state check and the increment share one lock, so a file cannot be rejected or failed
    // between them. When this throws nothing was counted, and the caller must not call
    // dec_reading; after a success it must, or wait_for_readers never returns.
    std::lock_guard lock(file_mutex);
    if (op_state == file_state::rejected || op_state == file_state::failed) {
        throw KyvdException(std::wstring(class_name), L"The file is no longer in transfer.", Reason::none);
    }
    ++reading_;
    ivra::log_investigation(class_name, L"readingCount++ : %d", reading_);
}

void KyvdtiFile::dec_reading() {
    std::lock_guard lock(file_mutex);
    // An extra call stops at zero instead of making the count negative, which would hide a later
    // reader from wait_for_readers.
    if (reading_ > 0) --reading_;
    ivra::log_investigation(class_name, L"readingCount-- : %d", reading_);
}

std::int32_t KyvdtiFile::reading_count() {
    std::lock_guard lock(file_mutex);
    return reading_;
}

void KyvdtiFile::wait_for_readers() {
    std::unique_lock lock(file_mutex);
    while (reading_ > 0) {
        // The wait releases file_mutex, which dec_reading needs in order to lower the count.
        // dec_reading does not notify, so the timeout is what makes this loop look at the count
        // again.
        file_cond.wait_for(lock, container_wait_step);
    }
    ivra::log_investigation(class_name, L"readingCount wait : %d", reading_);
}

std::uint64_t KyvdtiFile::bytes_to_send() const noexcept {
    // The comparison comes first because the values are unsigned: an offset past the size would
    // wrap to a huge number instead of giving 0.
    return size > resume_offset ? size - resume_offset : 0;
}

std::uint64_t KyvdtiFile::in_flight_amount() const noexcept {
    std::uint64_t amount = size;
    // With size 1000, resume offset 400 and 250 bytes supplied, the result is 350 when the offset
    // counts and 750 when it does not.
    if (resume_offset_counts) amount = amount > resume_offset ? amount - resume_offset : 0;
    const std::uint64_t supplied = supplied_.load();
    return amount > supplied ? amount - supplied : 0;
}

// Safe to retry across threads: a failed exchange reloads `before`, and the sum is worked out
// again. With a limit of 600 and 500 already supplied, adding 200 stores 600 and returns 100; a
// further call returns 0.
std::uint64_t KyvdtiFile::account_supplied(std::uint64_t n) noexcept {
    const std::uint64_t limit = bytes_to_send();
    std::uint64_t before = supplied_.load();
    for (;;) {
        // n is cut to the limit before the addition, so a huge n cannot overflow the sum.
        const std::uint64_t after = std::min(limit, before + std::min(n, limit));
        if (supplied_.compare_exchange_weak(before, after)) return after > before ? after - before : 0;
    }
}

// Takes file_mutex for part of its work, so the caller must not hold it.
KyvdtiFileInfo describe(const KyvdtiFile& file, std::wstring_view digest_name) {
    KyvdtiFileInfo info;
    info.src_index = file.src_index;
    info.seq = file.file_seq;
    info.path = file.get_path();
    info.normalized_path = file.described_path;
    info.transfer_path = file.name;
    if (file.kind.symlink) info.link_target = file.link_target;
    info.dir_enter = file.dir_enter;
    info.dir_exit = file.dir_exit;
    info.kind = file.kind;
    info.size = static_cast<std::int64_t>(file.size);
    info.resume_offset = static_cast<std::int64_t>(file.resume_offset);
    info.failure = file.failure;
    {
        // The session's thread adds to the written position, and sets the change summary, while module threads
        // describe the file.
        std::lock_guard lock(const_cast<std::mutex&>(file.file_mutex));
        info.written = file.written;
        if (file.counter_fainfo) {
            info.has_changes = true;
            info.changes = file.get_fainfo_codes();
        }
    }
    // Without loaded attributes mode, owner and time stay 0, so readers must check attrs_loaded
    // before using them.
    if (file.attrs.loaded()) {
        info.attrs_loaded = true;
        info.mode = file.attrs.get_mode();
        info.uid = file.attrs.get_uid();
        info.gid = file.attrs.get_gid();
        info.mtime = file.attrs.get_mtime().seconds;
    }
    if (file.digest_length > 0) {
        // A view into the record's own array, not a copy: the info's digest is valid only while
        // the file lives and its digest bytes stay unchanged.
        info.digest = std::span<const std::uint8_t>(file.digest_bytes.data(), file.digest_length);
        info.digest_name = digest_name;
    }
    return info;
}

// ---- KyvdtiSyncFile -------------------------------------------------------------------------------------------

KyvdtiSyncFile::KyvdtiSyncFile(std::uint32_t seq, std::wstring queried)
    : KyvdtSyncFile(seq), queried_path(std::move(queried)) {}

std::unique_ptr<KyvdtiSyncFile> KyvdtiSyncFile::create(std::uint32_t seq, std::wstring queried_path) {
    return std::make_unique<KyvdtiSyncFile>(seq, std::move(queried_path));
}

std::uint8_t KyvdtiSyncFile::set_state_and_status_locked(std::uint8_t s, std::uint16_t status, std::uint8_t* previous) {
    if (previous != nullptr) *previous = op_state;
    op_state = s;
    op_status = status;
    return s;
}

// Stores the state as given; the merge rules of KyvdtiFile do not apply to sync records.
std::uint8_t KyvdtiSyncFile::set_state_locked(std::uint8_t s, std::uint8_t* previous) {
    if (previous != nullptr) *previous = op_state;
    op_state = s;
    return s;
}

std::uint32_t KyvdtiSyncFile::get_src_index() const {
    if (!has_src_) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No source is matched yet.");
    return src_index;
}

// Finds the part of the queried path below the source directory. `relative` is written only when
// the result is true.
bool KyvdtiSyncFile::can_set_src_as_dir(const KyvFile& source, std::wstring& relative) const {
    ivra::log_debug(class_name, L"can_set_src_as_dir ...");
    const std::wstring source_path = source.get_path();
    // A source with this ending stands for its contents, so its name is not part of the queried
    // path and the whole path is relative.
    if (source_path.ends_with(L"/") || source_path.ends_with(L"/.")) {
        relative = queried_path;
        ivra::log_debug(class_name, L"can_set_src_as_dir done (%ls).", relative);
        return true;
    }
    // Otherwise the path must begin with the directory's name: for a source named photos,
    // "./photos/a/b.jpg" gives "a/b.jpg". The closing "/" keeps "./photos2/a" from matching.
    const std::wstring head = L"./" + source.get_name() + L"/";
    if (!queried_path.starts_with(head)) {
        ivra::log_debug(class_name, L"can_set_src_as_dir skipped [head_not_matched, maybe_out_of_transfer].");
        return false;
    }
    relative = queried_path.substr(head.size());
    ivra::log_debug(class_name, L"can_set_src_as_dir done (%ls).", relative);
    return true;
}

// Compares without regard to case, unlike the directory match, and accepts the bare name or the
// name after "./": for Notes.txt both "notes.txt" and "./NOTES.TXT" match.
bool KyvdtiSyncFile::can_set_src_as_file(const KyvFile& source) const {
    ivra::log_debug(class_name, L"can_set_src_as_file ...");
    auto lower = [](std::wstring s) {
        std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return std::towlower(c); });
        return s;
    };
    const std::wstring name = source.get_name();
    const std::wstring queried = lower(queried_path);
    if (queried == lower(name) || queried == lower(L"./" + name)) {
        ivra::log_debug(class_name, L"can_set_src_as_file done.");
        return true;
    }
    ivra::log_debug(class_name, L"set_src skipped [spec_src_name_not_match, name %ls, name_in_curdir %ls].", name,
                    L"./" + name);
    return false;
}

// Returns false, with the record unchanged, when the source does not match, so the caller can try
// another one.
bool KyvdtiSyncFile::set_src(const KyvFile& source, std::uint32_t source_index, bool as_directory) {
    ivra::log_debug(class_name, L"set_src specifier %ls src %ls ...", queried_path, source.get_path());
    std::wstring local;
    try {
        if (as_directory) {
            std::wstring relative;
            if (!can_set_src_as_dir(source, relative)) return false;
            // The tail is trimmed so that joining adds a single "/": "/data/" with "./a/b" gives
            // "/data/a/b". An empty relative path leaves the directory itself.
            local = trim_path_tail(source.get_normalized_path());
            if (relative.starts_with(L"./")) relative.erase(0, 2);
            if (!relative.empty()) local += L"/" + relative;
        } else {
            if (!source.is_file() || !can_set_src_as_file(source)) return false;
            local = source.get_normalized_path();
        }
    } catch (const ivra::IvraRuntimeException& e) {
        throw ivra::IvraStdException(std::wstring(class_name), e.full_message());
    }
    local_path = local;
    // After mark_src_found, a later match no longer changes the source index.
    if (!src_found) src_index = source_index;
    has_src_ = true;
    ivra::log_debug(class_name, L"set_src done (%ls).", local_path);
    return true;
}

// ---- KyvdtiWorkingFileMap -------------------------------------------------------------------------------------

std::uint16_t KyvdtiWorkingFileMap::check_unfinished(std::uint16_t given, KyvdiTransferOutputListener* listener) {
    if (listener == nullptr) {
        throw ivra::IvraNullPointerException(std::wstring(KyvdtiWorkingFileTraits::end_check_owner),
                                             L"No output listener.");
    }
    return end_check(
        given,
        [listener](KyvdtiFile& file, HeldFile held, std::uint16_t reason) {
            const KyvdtiFileInfo info = describe(file);
            // There is no default case: a new HeldFile value would produce no record until it is
            // given a case here. Started and waiting files have no outcome yet, so their records
            // carry no reason.
            switch (held) {
                case HeldFile::completed:
                    listener->on_file_completed(RecordStatus::ok, reason, info);
                    break;
                case HeldFile::rejected:
                    listener->on_file_rejected(rejection_status(reason), reason, info);
                    break;
                case HeldFile::failed:
                    listener->on_file_error(RecordStatus::ng, reason, info);
                    break;
                case HeldFile::started:
                    listener->on_file_unfinished(RecordStatus::st, info);
                    break;
                case HeldFile::waiting:
                    listener->on_file_unfinished(RecordStatus::sw, info);
                    break;
            }
        },
        [listener](std::uint64_t count) { listener->on_files_omitted(count); });
}

}  // namespace kyv::driver::transfer::initiator
