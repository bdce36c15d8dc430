#include "driver/transfer/responder/file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "base/exception.h"
#include "driver/transfer/common/open_sources.h"
#include "driver/transfer/responder/destination.h"
#include "driver/transfer/responder/temp_placement.h"
#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/file_errors.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtrFileWriter::class_name;
namespace pf = ivra::platform;
using ivra::text::to_utf8;
using namespace placement;

// The sessions of one process may write the same destination, and one that was cut off may end after a newer one
// has placed the file. Keeping an unfinished file and placing a finished one exclude each other.
std::mutex& placing() {
    static std::mutex mutex;
    return mutex;
}

[[noreturn]] void raise_io(const std::wstring& message, const std::wstring& path, int error,
                           Reason reason = Reason::none) {
    throw KyvdException(std::wstring(owner),
                        ivra::IvraIOException(std::wstring(owner), message + ivra::file_errors::detail(path, error)),
                        reason);
}

[[noreturn]] void raise_reason(Reason reason, const std::wstring& message, const std::wstring& path) {
    throw KyvdException(std::wstring(owner), message + path + L").", reason);
}

}  // namespace

DestinationLook DestinationLook::of(const std::wstring& path) {
    DestinationLook look;
    const std::string system_path = to_utf8(path);
    if (pf::link_status(system_path, look.own) != 0) return look;
    look.exists = true;
    if (S_ISLNK(look.own.mode)) {
        look.target_found = pf::file_status(system_path, look.target) == 0;
    } else {
        look.target_found = true;
        look.target = look.own;
    }
    return look;
}

DestinationLook DestinationLook::of(const pf::DirectoryHandle& directory, const std::string& name) {
    DestinationLook look;
    if (directory.status(name, look.own, false) != 0) return look;
    look.exists = true;
    if (S_ISLNK(look.own.mode)) {
        look.target_found = directory.status(name, look.target, true) == 0;
    } else {
        look.target_found = true;
        look.target = look.own;
    }
    return look;
}

void KyvdtrPathSet::add(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    paths_.insert(path);
}

void KyvdtrPathSet::remove(const std::wstring& path) {
    std::lock_guard lock(mutex_);
    paths_.erase(path);
}

bool KyvdtrPathSet::contains(const std::wstring& path) const {
    std::lock_guard lock(mutex_);
    return paths_.contains(path);
}

void KyvdtrFileWriter::mark_live(const std::wstring& path) {
    if (settings_.live_temp_files == nullptr) return;
    unmark_live();
    settings_.live_temp_files->add(path);
    live_path_ = path;
}

void KyvdtrFileWriter::unmark_live() noexcept {
    if (settings_.live_temp_files == nullptr || !live_path_) return;
    try {
        settings_.live_temp_files->remove(*live_path_);
    } catch (...) {
        ivra::log_info(owner, L"Unexpected something as exception was caught.");
    }
    live_path_.reset();
}

namespace {
// Copies all of `in` into `out` and makes it durable; `out` is closed.
bool copy_content(const pf::Fd& in, pf::Fd& out) {
    int error = 0;
    std::array<std::uint8_t, 65536> buffer;
    bool ok = true;
    for (;;) {
        const long got = pf::read_some(in.get(), buffer.data(), buffer.size(), error);
        if (got < 0) {
            ok = false;
            break;
        }
        if (got == 0) break;
        if (pf::write_all(out.get(), buffer.data(), static_cast<std::size_t>(got)) != 0) {
            ok = false;
            break;
        }
    }
    if (ok && pf::sync_file(out.get()) != 0) ok = false;
    if (out.close() != 0) ok = false;
    return ok;
}
}  // namespace

bool KyvdtrFileWriter::copy_file_exclusive(const std::wstring& from, const std::wstring& to) {
    int error = 0;
    pf::Fd in = pf::open_file(to_utf8(from), O_RDONLY | O_NOFOLLOW, 0, error);
    if (!in.valid()) return false;
    pf::FileStatus status;
    if (pf::file_status(to_utf8(from), status) != 0) return false;
    pf::Fd out = pf::open_file(to_utf8(to), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, status.mode & 07777, error);
    if (!out.valid()) return false;
    const bool ok = copy_content(in, out);
    if (!ok) pf::remove_file(to_utf8(to));
    return ok;
}

bool KyvdtrFileWriter::copy_file_exclusive(const pf::DirectoryHandle& from_directory, const std::string& from,
                                           const pf::DirectoryHandle& to_directory, const std::string& to) {
    int error = 0;
    pf::Fd in = from_directory.open_file(from, O_RDONLY | O_NOFOLLOW, 0, error);
    if (!in.valid()) return false;
    pf::FileStatus status;
    if (from_directory.status(from, status, false) != 0) return false;
    pf::Fd out = to_directory.open_file(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, status.mode & 07777, error);
    if (!out.valid()) return false;
    const bool ok = copy_content(in, out);
    if (!ok) to_directory.remove_file(to);
    return ok;
}

KyvdtrFileWriter::KyvdtrFileWriter(std::wstring final_path, WriterSettings settings)
    : final_path_(std::move(final_path)), settings_(std::move(settings)) {
    set_bw_manager(settings_.write_rate);
    if (settings_.digest != nullptr) {
        hash_ = settings_.digest->clone();
        hash_->reset();
    }
    if (settings_.noio) {
        ivra::log_debug(owner, L"construct create_writer done [noio] (%ls).", final_path_);
        return;
    }
    if (final_path_ == L"/dev/null") ivra::log_info(owner, L"Writing to /dev/null.");
    // One look at the destination tells whether it is a file being sent and the mode a replacement keeps.
    const DestinationLook look = settings_.seen != nullptr ? *settings_.seen : DestinationLook::of(final_path_);
    settings_.seen = nullptr;
    const pf::FileStatus& final_status = look.target;
    const bool final_exists = look.target_found;
    if (final_exists && S_ISREG(final_status.mode)) final_regular_mode_ = final_status.mode;
    if (final_exists) final_when_begun_ = final_status;
    if (final_exists && KyvdtOpenSources::is_open_source(final_status.device, final_status.inode)) {
        raise_reason(Reason::same_file, L"The destination is the source file itself (", final_path_);
    }
    if (settings_.als) {
        try {
            open_temp();
        } catch (...) {
            // No destructor runs: a temporary file made here (not a partial file being resumed) goes now.
            fd_.reset();
            if (temp_path_ && !settings_.append) remove_temp();
            unmark_live();
            throw;
        }
    } else {
        open_in_place();
    }
    ivra::log_debug(owner, L"construct get_fchannel done [append=%d, flock=%d[retries/retry_interval=%u/%u sec]].",
                    settings_.append, settings_.flock, settings_.lock_retries, settings_.retry_interval_seconds);
}

KyvdtrFileWriter::~KyvdtrFileWriter() {
    if (fd_.valid()) fd_.reset();
    hash_.reset();
    try {
        remove_temp_file(settings_.temp->keep_on_abort || settings_.temp->keep_on_part_dir, true);
    } catch (const ivra::IvraException& e) {
        ivra::log_caught(owner, e);
    } catch (...) {
        ivra::log_info(owner, L"Unexpected something as exception was caught.");
    }
    unmark_live();
}

void KyvdtrFileWriter::lock_file() {
    if (!settings_.flock) return;
    std::uint32_t refused = 0;
    if (settings_.lock_retries == 0) {
        if (int error = pf::lock_range(fd_.get(), 0, 0, false, true); error != 0) {
            raise_io(L"Locking a file to write was failed", final_path_, error);
        }
    } else {
        for (;;) {
            const int error = pf::lock_range(fd_.get(), 0, 0, false, false);
            if (error == 0) break;
            if (error != EAGAIN && error != EACCES) raise_io(L"Locking a file to write was failed", final_path_, error);
            ++refused;
            std::this_thread::sleep_for(std::chrono::seconds(settings_.retry_interval_seconds));
            if (refused >= settings_.lock_retries) throw KyvdException::aborted(std::wstring(owner));
        }
    }
    ivra::log_debug(owner, L"construct lock_fchannel done : flock=%p, num_retries=%u.", static_cast<const void*>(&fd_),
                    refused);
}

void KyvdtrFileWriter::open_in_place() {
    int error = 0;
    // Not truncated at open: the lock comes first, so that a reader holding the file never sees it cut. Never
    // through a link: a link in the file's place is replaced by the file (a resumed file has no head there).
    const auto open = [&] {
        constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW;
        fd_ = settings_.directory ? settings_.directory->open_file(settings_.name, flags, 0666, error)
                                  : pf::open_file(to_utf8(final_path_), flags, 0666, error);
    };
    open();
    if (!fd_.valid() && error == ELOOP && !settings_.append) {
        const int removed = settings_.directory ? settings_.directory->remove_file(settings_.name)
                                                : pf::remove_file(to_utf8(final_path_));
        if (removed != 0) raise_io(L"Replacing a symbolic link by a received file was failed", final_path_, removed);
        ivra::log_debug(owner, L"open_in_place symlink_replaced (%ls).", final_path_);
        open();
    }
    if (!fd_.valid()) raise_io(L"Opening a file to write was failed", final_path_, error);
    lock_file();
    if (settings_.append) {
        std::uint64_t size = 0;
        if (int e = pf::file_size(fd_.get(), size); e != 0) raise_io(L"Reading a file size was failed", final_path_, e);
        position_ = size;
    } else if (int e = pf::truncate_file(fd_.get(), 0); e != 0) {
        raise_io(L"Truncating a file to write was failed", final_path_, e);
    }
}

void KyvdtrFileWriter::open_temp() {
    const auto& t = *settings_.temp;
    const std::wstring_view name = std::wstring_view(final_path_).substr(final_path_.find_last_of(L'/') + 1);
    if (settings_.append) {
        if ((!t.keep_on_abort && !t.keep_on_part_dir) || t.part_dir.empty()) {
            throw ivra::IvraIllegalArgumentException(std::wstring(owner),
                                                     L"Resuming with atomic like saving needs a partial directory.");
        }
        temp_dir_ = join(parent_of(final_path_), t.part_dir);
        if (!t.part_dir.empty() && t.part_dir.front() == L'/') temp_dir_ = t.part_dir;
    } else {
        temp_dir_ = resolve_temp_dir();
        temp_dir_relative_to_file_ =
            !t.temp_dir.empty() && t.temp_dir.front() != L'/' && settings_.temp->destination.empty();
    }
    const bool known_directory = settings_.parent_is_directory && *temp_dir_ == parent_view(final_path_);
    if (!known_directory && !is_directory(*temp_dir_)) {
        // The file fails with the reason of a missing folder, which both sides can name.
        raise_reason(Reason::file_not_found, L"The directory for temporary files was not found (", *temp_dir_);
    }
    part_dir_ = resolve_part_dir();
    // A random name is not looked at first: its exclusive creation below tells whether it was free, and a name
    // that is taken is drawn again.
    bool drawn = false;
    std::wstring leaf = settings_.append ? std::wstring(name) : temp_name(*temp_dir_, name, &drawn);  // in *temp_dir_
    std::wstring temp = join(*temp_dir_, leaf);
    if (!settings_.append && temp == final_path_) {
        // No prefix or suffix would make the temporary file the destination itself.
        leaf = fitted_name(L".", name, L"." + random_string(6));
        temp = join(*temp_dir_, leaf);
        drawn = false;
    }
    int error = 0;
    if (settings_.append) {
        // A partial directory beside the file is reached from the file's directory: a link in its place is no
        // way to a file elsewhere.
        const std::shared_ptr<const pf::DirectoryHandle> part =
            part_dir_by_handle() ? part_directory(false, error) : nullptr;
        if (part_dir_by_handle() && !part && error != ENOENT) {
            raise_io(L"Opening a temporary file was failed", temp, error);
        }
        pf::FileStatus status;
        if (part_dir_by_handle() ? !part || part->status(to_utf8(name), status, false) != 0 : !exists_no_follow(temp)) {
            raise_reason(Reason::temp_file_conflict,
                         L"Temporary file not found on atomic like saving with appending mode (", temp);
        }
        mark_live(temp);
        fd_ = part ? part->open_file(to_utf8(name), O_WRONLY | O_NOFOLLOW, 0, error)
                   : pf::open_file(to_utf8(temp), O_WRONLY | O_NOFOLLOW, 0, error);
        if (!fd_.valid()) raise_io(L"Opening a temporary file was failed", temp, error);
        if (part) {
            temp_directory_ = part;
            temp_name_ = to_utf8(name);
        }
        temp_path_ = temp;
        lock_file();
        std::uint64_t size = 0;
        if (int e = pf::file_size(fd_.get(), size); e != 0) raise_io(L"Reading a file size was failed", temp, e);
        position_ = size;
    } else {
        // Made and named from the temporary folder's handle: the file's own directory for a file beside it, a
        // folder below the file or the destination reached from there through no link, a folder of the user's
        // own (absolute or named with "..") opened by its path.
        const std::shared_ptr<const pf::DirectoryHandle> folder = settings_.directory ? hold_temp_dir(error) : nullptr;
        if (settings_.directory && !folder) {
            if (error == ENOENT) {
                raise_reason(Reason::file_not_found, L"The directory for temporary files was not found (", *temp_dir_);
            }
            if (error == ELOOP || error == ENOTDIR) {
                raise_reason(Reason::access_denied,
                             L"The directory for temporary files is reached through a symbolic link (", *temp_dir_);
            }
            raise_io(L"Opening the directory for temporary files was failed", *temp_dir_, error);
        }
        const bool beside = folder != nullptr;
        std::string temp_entry;  // the temporary file's name in `folder`, for the name drawn last
        auto in_directory = [&]() -> const std::string& {
            if (beside && temp_entry.empty()) {
                const std::wstring_view entry(leaf);
                temp_entry = to_utf8(entry.substr(entry.find_last_of(L'/') + 1));  // npos + 1: all of it
            }
            return temp_entry;
        };
        auto exists_here = [&] {
            pf::FileStatus status;
            return beside ? folder->status(in_directory(), status, false) == 0 : exists_no_follow(temp);
        };
        if (!drawn && exists_here()) {
            if (!settings_.temp->ow_temp_file || settings_.temp->reject_ow_req) {
                raise_reason(Reason::temp_file_conflict, L"Temporary file already exists on atomic like saving (",
                             temp);
            }
            if ((beside ? folder->remove_file(in_directory()) : pf::remove_file(to_utf8(temp))) != 0) {
                raise_reason(Reason::none, L"Removing the temporary file on atomic like saving was failed (", temp);
            }
            ivra::log_debug(owner, L"setup_aware_als exist_temp removed (%ls).", temp);
        }
        // Created exclusively and never through a link: a name that appeared meanwhile is refused, not reused.
        // Announced first, so that no walk of the destination ever sees it unannounced.
        for (;;) {
            mark_live(temp);
            constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
            fd_ = beside ? folder->open_file(in_directory(), flags, 0666, error)
                         : pf::open_file(to_utf8(temp), flags, 0666, error);
            if (fd_.valid()) {
                if (beside) {
                    temp_directory_ = folder;
                    temp_name_ = std::move(temp_entry);
                }
                break;
            }
            if (error == EEXIST && drawn) {
                unmark_live();
                leaf = temp_name(*temp_dir_, name, &drawn);
                temp = join(*temp_dir_, leaf);
                temp_entry.clear();
                continue;
            }
            if (error == EEXIST) {
                raise_reason(Reason::temp_file_conflict, L"Temporary file already exists on atomic like saving (",
                             temp);
            }
            raise_io(L"Creating a temporary file was failed", temp, error);
        }
        temp_path_ = std::move(temp);
        // The replaced file's mode stays with its content.
        if (final_regular_mode_) pf::change_file_mode(fd_.get(), *final_regular_mode_ & 07777);
        lock_file();
    }
    ivra::log_debug(owner,
                    L"setup_aware_als temp_file_writer %ls, temp=%ls, tempDir=%ls, partDir=%ls, keepOnAbort=%d, "
                    L"keepOnPartDir=%d.",
                    final_path_, *temp_path_, *temp_dir_, part_dir_.value_or(L""), t.keep_on_abort, t.keep_on_part_dir);
}

void KyvdtrFileWriter::_write(std::span<const std::uint8_t> data) {
    ivra::log_debug(owner, L"_write len=%zu aligned_len=%zu ...", data.size(), std::size_t{0});
    if (settings_.noio) {
        position_ += data.size();
        if (hash_) hash_->update(data);
        ivra::log_debug(owner, L"_write done (noio or fd_dev_null).");
        return;
    }
    if (!fd_.valid()) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The file is not open.");
    std::size_t done = 0;
    std::chrono::milliseconds backoff{0};
    ivra::log_debug(owner, L"_write acquiring remain=%zu", data.size());
    while (done < data.size()) {
        const auto granted = acquire(static_cast<std::int64_t>(data.size() - done));
        if (granted <= 0) {
            if (settings_.aborted && settings_.aborted()) throw KyvdException::aborted(std::wstring(owner));
            std::this_thread::sleep_for(backoff);
            backoff = backoff.count() == 0 ? std::chrono::milliseconds(1)
                                           : std::min(backoff * 2, std::chrono::milliseconds(16));
            continue;
        }
        backoff = std::chrono::milliseconds(0);
        std::size_t piece = static_cast<std::size_t>(granted);
        while (piece > 0) {
            int error = 0;
            const long wrote = pf::write_at(fd_.get(), data.data() + done, piece, position_, error);
            if (wrote < 0) raise_io(L"Writing a file was failed", temp_path_.value_or(final_path_), error);
            done += static_cast<std::size_t>(wrote);
            position_ += static_cast<std::uint64_t>(wrote);
            piece -= static_cast<std::size_t>(wrote);
        }
        ivra::log_debug(owner, L"_write acquiring acquired=%zu remain=%zu", static_cast<std::size_t>(granted),
                        data.size() - done);
    }
    if (hash_) hash_->update(data);
    ivra::log_debug(owner, L"_write done.");
}

void KyvdtrFileWriter::finish_digest() {
    if (!hash_) return;
    try {
        digest_length_ = hash_->digest(digest_);
    } catch (const ivra::IvraException& e) {
        throw KyvdException(std::wstring(owner), e, Reason::none);
    }
}

void KyvdtrFileWriter::_close() {
    ivra::log_debug(owner, L"_close fsize=%lld ...", static_cast<long long>(position_));
    if (settings_.noio) {
        ivra::log_debug(owner, L"_close done (noio).");
        return;
    }
    if (!fd_.valid()) throw ivra::IvraIllegalStateException(std::wstring(owner), L"The file is not open.");
    // What a temporary file is as it closes is what it is once renamed into place, but for its change time: the
    // attributes applied next need not look it up again by name.
    if (pf::FileStatus status; temp_path_ && pf::open_file_status(fd_.get(), status) == 0) closed_status_ = status;
    // Closing releases the lock with the open file description.
    if (int error = fd_.close(); error != 0) {
        ivra::log_debug(owner, L"_close aborted [io_exception].");
        raise_io(L"Closing a file was failed", temp_path_.value_or(final_path_), error);
    }
    ivra::log_debug(owner, L"_close done.");
}

bool KyvdtrFileWriter::replace_file(const std::wstring& from, const std::wstring& to) {
    const bool here = temp_directory_ && settings_.directory && temp_path_ && from == *temp_path_ && to == final_path_;
    const int error = here ? temp_directory_->rename_into(temp_name_, *settings_.directory, settings_.name)
                           : pf::rename_path(to_utf8(from), to_utf8(to));
    if (error == 0) return true;
    if (error != EXDEV) return false;
    // Another file system: a complete copy beside the target first, then one rename over it.
    const std::wstring aside = fitted_name(L".", name_of(to), L"." + random_string(6) + L".part");
    const std::wstring beside = join(parent_of(to), aside);
    if (settings_.live_temp_files != nullptr) settings_.live_temp_files->add(beside);
    bool placed = false;
    if (here) {
        const std::string copy = to_utf8(aside);
        placed = copy_file_exclusive(*temp_directory_, temp_name_, *settings_.directory, copy);
        if (placed && settings_.directory->rename(copy, settings_.name) != 0) {
            settings_.directory->remove_file(copy);
            placed = false;
        }
        if (placed) temp_directory_->remove_file(temp_name_);
    } else {
        placed = copy_file_exclusive(from, beside);
        if (placed && pf::rename_path(to_utf8(beside), to_utf8(to)) != 0) {
            pf::remove_file(to_utf8(beside));
            placed = false;
        }
        if (placed) pf::remove_file(to_utf8(from));
    }
    if (settings_.live_temp_files != nullptr) settings_.live_temp_files->remove(beside);
    return placed;
}

bool KyvdtrFileWriter::remove_temp_file(bool rename, bool on_abort) {
    if (settings_.noio || !temp_path_) return false;
    const std::wstring& temp = *temp_path_;  // until the temporary file is given up below
    if (!rename) {
        ivra::log_debug(owner, L"remove_temp_file removing ... (%ls).", temp);
        const int error = remove_temp();
        if (error != 0 && error != ENOENT) {
            raise_reason(Reason::none, L"Removing the temporary file on atomic like saving was failed (", temp);
        }
        temp_path_.reset();
        temp_directory_.reset();
        temp_name_.clear();
        unmark_live();
        clean_temp_dir();
        return true;
    }
    const auto& t = *settings_.temp;
    std::shared_ptr<const pf::DirectoryHandle> part;
    const auto removed_or_gone = [&] {
        const int error = remove_temp();
        return error == 0 || error == ENOENT;
    };
    auto into_part_dir = [&] {
        if (!part_dir_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No partial directory is known.");
        int error = 0;
        if (part_dir_by_handle()) part = part_directory(true, error);
        if (part_dir_by_handle() && !part && error != ENOENT && error != ELOOP && error != ENOTDIR) {
            ivra::log_info(owner, L"Creating a directory to save partial files was failed (%ls).", *part_dir_);
            throw ivra::IvraFileNotFoundException(std::wstring(owner), L"No partial directory (" + *part_dir_ + L").");
        }
        if (part_dir_by_handle() ? !part : exists_no_follow(*part_dir_) && !is_directory(*part_dir_)) {
            ivra::log_info(owner, L"The specified path to save partial files is not a directory (%ls).", *part_dir_);
            if (on_abort && !removed_or_gone()) {
                ivra::log_info(owner,
                               L"Removing a temporary file was failed in an error when creating a partial direcotry "
                               L"(%ls).",
                               temp);
            }
            throw ivra::IvraFileNotFoundException(std::wstring(owner), L"No partial directory (" + *part_dir_ + L").");
        }
        if (!part && !is_directory(*part_dir_)) {
            const bool made = ivra::IvraFile(*part_dir_).mkdirs();
            if (!made || !is_directory(*part_dir_)) {
                ivra::log_info(owner, L"Creating a directory to save partial files was failed (%ls).", *part_dir_);
                if (on_abort && !removed_or_gone()) {
                    ivra::log_info(owner,
                                   L"Removing a temporary file was failed in an error when creating a partial "
                                   L"direcotry (%ls).",
                                   temp);
                }
                throw ivra::IvraFileNotFoundException(std::wstring(owner),
                                                      L"No partial directory (" + *part_dir_ + L").");
            }
        }
        return join(*part_dir_, name_of(final_path_));
    };
    if (!t.keep_on_part_dir && !completed_ && !t.keep_on_abort) {
        ivra::log_debug(owner, L"remove_temp_file rename_skipped [no_keep_on_abort] (%ls).", temp);
        return false;
    }
    std::lock_guard lock(placing());
    // An unfinished file whose destination another writer has placed meanwhile is older than it: kept, it would be
    // resumed into an outdated copy, or laid over the newer file.
    if (!completed_ && on_abort && !settings_.append && destination_changed()) {
        ivra::log_debug(owner, L"remove_temp_file rename_skipped [destination_changed] (%ls).", temp);
        return remove_temp_file(false, on_abort);
    }
    // The partial directory takes what it is told to keep and what an abort leaves; a completed file, or one kept
    // without a partial directory, takes its place.
    std::wstring in_part_dir;
    const std::wstring& target =
        t.keep_on_part_dir || (!completed_ && part_dir_) ? (in_part_dir = into_part_dir()) : final_path_;
    // Two names in one directory held are two entries; other paths are compared in their normal form.
    const bool distinct_here = target == final_path_ && temp_directory_ && temp_directory_ == settings_.directory &&
                               temp_name_ != settings_.name;
    if (temp == target || (!distinct_here && ivra::IvraFile(temp).get_normalized_path() ==
                                                 ivra::IvraFile(target).get_normalized_path())) {
        return false;
    }
    ivra::log_debug(owner, L"remove_temp_file renaming ... (%ls -> %ls).", temp, target);
    // One rename over the target: the old content stays whole until the new one has taken its place. Only a
    // failed rename asks whether the temporary file was there at all.
    const bool replaced = part && temp_directory_
                              ? temp_directory_->rename_into(temp_name_, *part, to_utf8(name_of(final_path_))) == 0
                              : replace_file(temp, target);
    if (!replaced) {
        if (!exists_no_follow(temp)) {
            raise_reason(Reason::temp_file_not_placed,
                         L"The expected temporary file on atomic like saving was not found (", temp);
        }
        const std::wstring failed = temp;
        clean_temp_file();
        raise_reason(Reason::temp_file_not_placed,
                     L"Renaming the temporary file to a file to save on atomic like saving was failed (", failed);
    }
    ivra::log_debug(owner, L"remove_temp_file renamed (%ls -> %ls).", temp, target);
    if (completed_ && target == final_path_) placed_status_ = closed_status_;
    temp_path_.reset();
    temp_directory_.reset();
    temp_name_.clear();
    unmark_live();
    clean_temp_dir();
    // A partial file taken up again and now complete leaves its partial directory, which goes once empty (a
    // relative one only: it was made beside the file for the transfer).
    if (completed_ && settings_.append && temp_dir_ && !t.part_dir.empty() && t.part_dir.front() != L'/')
        remove_part_directory();
    // A file written afresh and placed outdates a partial copy of it that an interrupted writer kept meanwhile in
    // the partial directory beside it (an absolute one is shared by files of other directories).
    if (completed_ && !settings_.append && t.keep_on_abort && target == final_path_ && part_dir_ &&
        t.part_dir.front() != L'/') {
        int error = 0;
        const auto held = part_dir_by_handle() ? part_directory(false, error) : nullptr;
        const int removed = held                   ? held->remove_file(to_utf8(name_of(final_path_)))
                            : part_dir_by_handle() ? error
                                                   : pf::remove_file(to_utf8(join(*part_dir_, name_of(final_path_))));
        if (removed == 0) remove_part_directory();
    }
    return true;
}

int KyvdtrFileWriter::remove_temp() const {
    if (temp_directory_) return temp_directory_->remove_file(temp_name_);
    return temp_path_ ? pf::remove_file(to_utf8(*temp_path_)) : ENOENT;
}

bool KyvdtrFileWriter::destination_changed() const {
    pf::FileStatus now;
    const bool found = pf::file_status(to_utf8(final_path_), now) == 0;
    if (found != final_when_begun_.has_value()) return true;
    if (!found) return false;
    const pf::FileStatus& then = *final_when_begun_;
    return now.device != then.device || now.inode != then.inode || now.size != then.size ||
           now.modification.tv_sec != then.modification.tv_sec || now.modification.tv_nsec != then.modification.tv_nsec;
}

void KyvdtrFileWriter::clean_temp_file() noexcept {
    try {
        if (!temp_path_ || !exists_no_follow(*temp_path_)) {
            ivra::log_debug(owner, L"clean_temp_file skipped [temp_file_null_or_not_exists].");
            return;
        }
        const bool deleted = remove_temp() == 0;
        ivra::log_debug(owner, L"clean_temp_file done (deleted=%d).", deleted);
        if (deleted) {
            temp_path_.reset();
            temp_directory_.reset();
            temp_name_.clear();
            unmark_live();
        }
    } catch (...) {
        ivra::log_info(owner, L"Unexpected something as exception was caught.");
    }
}

}  // namespace kyv::driver::transfer::responder
