/*
 * Turns source paths into source entries, keeps them in a list that threads can share, and derives
 * the sending side's limits from the session, node and transfer settings. setup_make_entry() makes
 * a path absolute and then chooses between an entry read from disk and one that generates its
 * files. The list owns its entries and lends them out through a cursor. Its two summary flags are
 * updated as each source is added, so the regex and directory-check switches must be set before
 * the first add().
 */
#include "driver/transfer/initiator/initiator_properties.h"

#include "base/exception.h"
#include "driver/transfer/common/transfer_session_driver.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

bool has_wildcard(std::wstring_view name) noexcept {
    return name.find_first_of(L"*?") != std::wstring_view::npos;
}

// Looks at the text alone: "src/." passes, "src." does not.
bool ends_with_separator(std::wstring_view path) noexcept {
    return path.ends_with(L"/") || path.ends_with(L"/.");
}

// ---- KyvdtiSource ---------------------------------------------------------------------------------------------

KyvdtiSource::KyvdtiSource(std::wstring path, std::uint32_t src_index, std::wstring given)
    : KyvdFile(ivra::IvraFile(path)), src_index_(src_index), given_(std::move(given)), source_path_(std::move(path)) {}

std::unique_ptr<KyvdtiSource> KyvdtiSource::create(std::wstring path, std::uint32_t src_index, std::wstring given) {
    return std::make_unique<KyvdtiSource>(std::move(path), src_index, std::move(given));
}

std::unique_ptr<KyvFile> KyvdtiSource::clone() const {
    auto copy = std::make_unique<KyvdtiSource>(source_path_, src_index_, given_);
    // The constructor does not take this field, so the copy needs it set by hand.
    copy->intermediate_path = intermediate_path;
    return copy;
}

const std::wstring& KyvdtiSource::get_given_path() const {
    if (given_.empty()) throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No given path.");
    return given_;
}

std::unique_ptr<KyvdtiSource> KyvdtiSource::setup_make_entry(const MakeEntry& e) {
    std::wstring intermediate;
    // Kept on the entry even when the path is absolute; only a relative path is joined to it
    // below.
    if (e.sync_ex2 && !e.files_from.empty()) {
        intermediate = e.files_from_src_dir;
        ivra::log_debug(class_name, L"setup_make_entry intermediate_path %ls", intermediate);
    }
    std::wstring path = e.path;
    std::wstring given;
    if (!path.starts_with(L"/")) {
        // The base directory is required even if the intermediate directory is absolute and would
        // replace it.
        if (e.base_dir.empty()) {
            throw KyvdException(std::wstring(class_name), L"A relative source needs a base directory.", Reason::none);
        }
        std::wstring base = e.base_dir;
        // Base "/home", intermediate "in" and path "a/" give the parent "/home/in" and the path
        // "/home/in/a/". An absolute intermediate directory takes the place of the base.
        if (!intermediate.empty()) {
            const std::wstring parent = intermediate.starts_with(L"/")
                                            ? intermediate
                                            : ivra::IvraFile::create_child(base, intermediate).get_path();
            ivra::log_debug(class_name, L"setup_make_entry parent_from_intermediate %ls, im=%ls", parent, intermediate);
            base = parent;
        }
        // Saved before the join, so get_given_path() returns the relative form; an absolute source
        // leaves it empty.
        given = path;
        // Join by hand so that a trailing "/" or "/." (the directory's contents) survives.
        path = base.ends_with(L"/") ? base + path : base + L"/" + path;
    }
    std::unique_ptr<KyvdtiSource> source;
    const NoAppIo& n = e.no_app_io;
    // When generation is enabled with zero files, neither this branch nor the next applies, and an
    // ordinary disk entry is made.
    if (n.enabled && n.num_files != 0) {
        std::uint32_t files = n.num_files;
        if (!ivra::IvraFile(path).is_dir()) {
            if (files > 1) {
                ivra::log_info(class_name,
                               L"Performing file transfer without disk I/O as a file though the number of files is "
                               L"more than one since the source path is a file.");
            }
            // Zero makes the entry itself the one generated file, with no children to walk.
            files = 0;
        }
        source = std::make_unique<KyvdtiNoApplicationIOSource>(path, given, e.src_index, files, n.file_size, true);
    } else if (n.flag2 && n.max_transfer_time != 0 && !n.enabled) {
        // Here the time setting drives the transfer, so count and size get the largest values: a
        // directory offers up to 4294967295 children, a file is a single generated one, and both
        // use the largest signed 64-bit size.
        const bool dir = ivra::IvraFile(path).is_dir();
        source = std::make_unique<KyvdtiNoApplicationIOSource>(path, given, e.src_index, dir ? 4294967295u : 0,
                                                               9223372036854775807LL, true);
    } else {
        source = create(path, e.src_index, given);
    }
    source->intermediate_path = intermediate;
    return source;
}

// ---- KyvdtiNoApplicationIOSource ------------------------------------------------------------------------------

KyvdtiNoApplicationIOSource::KyvdtiNoApplicationIOSource(std::wstring path, std::wstring given, std::uint32_t src_index,
                                                         std::uint32_t files, std::int64_t size, bool root)
    : KyvdtiSource(std::move(path), src_index, std::move(given)), files_(files), size_(size), root_(root) {}

std::unique_ptr<KyvFile> KyvdtiNoApplicationIOSource::clone() const {
    auto copy = std::make_unique<KyvdtiNoApplicationIOSource>(source_path_, given_, src_index_, files_, size_, root_);
    // The walk's position goes along, so the copy continues at the same child instead of starting
    // over.
    copy->next_ = next_;
    return copy;
}

bool KyvdtiNoApplicationIOSource::exists(bool no_follow) const {
    // Only the root stands for a real path that can be looked up. Generated children have no file
    // on disk and report that they exist.
    return root_ ? KyvdtiSource::exists(no_follow) : true;
}

void KyvdtiNoApplicationIOSource::reset_dir_it(KyvFilenameFilter*) {
    next_ = 0;
}

std::unique_ptr<KyvFile> KyvdtiNoApplicationIOSource::next_file() {
    if (!has_next_file()) return nullptr;
    // With the path "/data" and three files, successive calls give "/data/file_nodiskio_0" to
    // "/data/file_nodiskio_2", then null. A child has the count 0, which makes it a plain file,
    // and it is not a root.
    std::wstring child = trim_path_tail(source_path_) + L"/file_nodiskio_" + std::to_wstring(next_++);
    return std::make_unique<KyvdtiNoApplicationIOSource>(std::move(child), std::wstring{}, src_index_, 0, size_, false);
}

// ---- KyvdtiSourceList -----------------------------------------------------------------------------------------

std::size_t KyvdtiSourceList::count() {
    std::lock_guard lock(mutex_);
    return sources_.size();
}

void KyvdtiSourceList::rewind() {
    std::lock_guard lock(mutex_);
    cursor_ = 0;
}

bool KyvdtiSourceList::has_current() {
    std::lock_guard lock(mutex_);
    return cursor_ < sources_.size();
}

KyvdtiSource* KyvdtiSourceList::take() {
    std::lock_guard lock(mutex_);
    if (cursor_ >= sources_.size()) {
        throw ivra::IvraIllegalStateException(L"_kyv::driver::transfer::initiator::KyvdtiSourceList",
                                              L"No source is left to take.");
    }
    // The cursor is a position, not an iterator, so entries appended later are reached without any
    // adjustment. The caller gets a borrowed pointer; the entry stays in the list, and later calls
    // to add() do not move it.
    auto it = sources_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(cursor_));
    ++cursor_;
    ++taken_;
    return it->get();
}

std::int64_t KyvdtiSourceList::index_of_last() {
    std::lock_guard lock(mutex_);
    // Gives -1 before the first take.
    return static_cast<std::int64_t>(taken_) - 1;
}

void KyvdtiSourceList::add(std::unique_ptr<KyvdtiSource> source) {
    if (!source) {
        throw ivra::IvraNullPointerException(L"_kyv::driver::transfer::initiator::KyvdtiSourceList",
                                             L"The given input source is null.");
    }
    std::lock_guard lock(mutex_);
    const std::wstring name = source->get_name();
    // Stays true only while each added source is a literal name that does not exist. A pattern
    // cannot be checked here, so it counts as found, and once false the flag stays false.
    if (none_found_) none_found_ = !regex_ && !has_wildcard(name) && !source->exists(true);
    // One source added without the directory check clears the flag for good. With the check on, it
    // survives only while each source is a literal name of a directory.
    if (!dir_check_) {
        all_dirs_omitted_ = false;
    } else if (all_dirs_omitted_) {
        all_dirs_omitted_ = !regex_ && !has_wildcard(name) && source->is_dir(false);
    }
    sources_.push_back(std::move(source));
}

void KyvdtiSourceList::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool KyvdtiSourceList::is_closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool KyvdtiSourceList::none_found() {
    std::lock_guard lock(mutex_);
    return none_found_;
}

bool KyvdtiSourceList::all_dirs_omitted() {
    std::lock_guard lock(mutex_);
    return all_dirs_omitted_;
}

// ---- KyvdtiProperties -----------------------------------------------------------------------------------------

void KyvdtiProperties::setup(KyvdtSessionDriver* session_driver, const KyvnProperties& node,
                             std::vector<std::wstring> source_paths, bool sources_complete) {
    KyvdtProperties::setup(session_driver, node);
    if (session_driver == nullptr) throw ivra::IvraNullPointerException(std::wstring(class_name));
    const TransferSettings& o = options;
    no_sess_io = o.no_sess_io;
    skip_chunk_supplier = false;
    buffer_size = session_driver->get_buffer_size();
    // -1 remains if sync_ex is on with a negative maximum, or if only the compatible mode is on.
    // Without either, the node's limit applies.
    max_file_size = -1;
    if (o.sync_ex && o.sync.max_size >= 0) {
        max_file_size = o.sync.max_size;
    } else if (!o.sync_ex && !o.varsk_compatible) {
        max_file_size = node.max_send_file_size;
    }
    // The time-driven generated sources report the largest 64-bit length, so this limit is raised
    // to match and overrides the choice above.
    if (no_app_io.flag2 && no_app_io.max_transfer_time != 0 && !no_app_io.enabled) {
        max_file_size = 9223372036854775807LL;
    }
    ivra::log_debug(class_name, L"setup maximumFileSize=%lld, syncEx=%d, varsk=%d, noappio=%d/%d/%u, max=%lld/%lld",
                    static_cast<long long>(max_file_size), o.sync_ex ? 1 : 0, o.varsk_compatible ? 1 : 0,
                    no_app_io.enabled ? 1 : 0, no_app_io.flag2 ? 1 : 0, no_app_io.max_transfer_time,
                    static_cast<long long>(node.max_send_file_size), static_cast<long long>(o.sync.max_size));
    sources = std::move(source_paths);
    src_supplied = sources_complete;
    node_switch_a = o.transfer_switch_1;
}

}  // namespace kyv::driver::transfer::initiator
