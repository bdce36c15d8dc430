#include "runtime/random_access_file.h"

#include <fcntl.h>

#include <cerrno>
#include <thread>

#include "platform/signals.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/file_errors.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace ivra {

namespace {

constexpr std::wstring_view owner = L"ivra::io::IvraRandomAccessFile";
constexpr std::wstring_view lock_owner = L"ivra::nio::IvraFileLock_";

std::optional<int> open_flags(std::string_view mode) {
    if (mode == "r") return O_RDONLY;
    if (mode == "w") return O_WRONLY | O_CREAT | O_TRUNC;
    if (mode == "a") return O_WRONLY | O_CREAT | O_APPEND;
    if (mode == "rw") return O_RDWR | O_CREAT;
    return std::nullopt;
}

[[noreturn]] void io_failure(std::wstring_view message, int error) {
    throw IvraIOException(std::wstring(owner), std::wstring(message), error);
}

}  // namespace

IvraRandomAccessFile::IvraRandomAccessFile(Token, std::wstring path, platform::Fd fd)
    : path_(std::move(path)), shared_(std::make_shared<detail::OpenFile>()) {
    shared_->fd = std::move(fd);
}

std::unique_ptr<IvraRandomAccessFile> IvraRandomAccessFile::open(const IvraFile& file, std::string_view mode) {
    auto flags = open_flags(mode);
    if (!flags) throw IvraIllegalArgumentException(std::wstring(owner), L"Unknown mode of opening a file.");
    int error = 0;
    platform::Fd fd = platform::open_file(text::to_system(file.get_path()), *flags, 0666, error);
    if (!fd.valid()) file_errors::raise(error, owner, file_errors::opening, file.get_path());
    try {
        return std::make_unique<IvraRandomAccessFile>(Token{}, file.get_path(), std::move(fd));
    } catch (const std::bad_alloc& e) {
        throw IvraStdException(std::wstring(owner), e);
    }
}

std::unique_ptr<IvraRandomAccessFile> IvraRandomAccessFile::open_path(const std::wstring& path, std::string_view mode,
                                                                      std::int32_t direct) {
    auto flags = open_flags(mode);
    if (!flags) return nullptr;
    int error = 0;
    platform::Fd fd = platform::open_file(text::to_system(path), *flags, 0666, error);
    if (!fd.valid()) return nullptr;
    // O_DIRECT would demand aligned buffers of every caller; the cache is kept out by advice instead.
    if (direct != 0) platform::advise_no_reuse(fd.get());
    try {
        return std::make_unique<IvraRandomAccessFile>(Token{}, path, std::move(fd));
    } catch (const std::bad_alloc& e) {
        throw IvraStdException(std::wstring(owner), e);
    }
}

IvraRandomAccessFile::~IvraRandomAccessFile() {
    try {
        close();
    } catch (const IvraException& e) {
        log_info_always(owner, L"~IvraRandomAccessFile %hs", e.what());
    }
}

int IvraRandomAccessFile::locked_fd() {
    if (!shared_->fd.valid()) io_failure(L"File already closed.", EBADF);
    return shared_->fd.get();
}

std::size_t IvraRandomAccessFile::read(MutableByteView buffer) {
    std::lock_guard lock(shared_->mutex);
    int fd = locked_fd();
    int error = 0;
    long n = platform::read_some(fd, buffer.data(), buffer.size(), error);
    if (n < 0) io_failure(L"Reading data from a file was failed by an error.", error);
    return static_cast<std::size_t>(n);
}

void IvraRandomAccessFile::write(ByteView bytes) {
    std::lock_guard lock(shared_->mutex);
    int fd = locked_fd();
    if (int error = platform::write_all(fd, bytes.data(), bytes.size())) {
        io_failure(L"Writing data to a file was failed by an error.", error);
    }
}

std::uint64_t IvraRandomAccessFile::get_position() {
    std::lock_guard lock(shared_->mutex);
    int fd = locked_fd();
    int error = 0;
    std::int64_t at = platform::seek(fd, 0, SEEK_CUR, error);
    if (at < 0) io_failure(L"Getting a current position was failed.", error);
    return static_cast<std::uint64_t>(at);
}

void IvraRandomAccessFile::seek(std::uint64_t offset) {
    std::lock_guard lock(shared_->mutex);
    int fd = locked_fd();
    int error = 0;
    if (platform::seek(fd, static_cast<std::int64_t>(offset), SEEK_SET, error) < 0) {
        io_failure(L"Seeking by an offset was failed.", error);
    }
}

std::uint64_t IvraRandomAccessFile::length() {
    std::lock_guard lock(shared_->mutex);
    int fd = locked_fd();
    std::uint64_t size = 0;
    if (int error = platform::file_size(fd, size)) io_failure(L"Getting a length was failed.", error);
    return size;
}

std::optional<platform::FileStatus> IvraRandomAccessFile::status() {
    std::lock_guard lock(shared_->mutex);
    platform::FileStatus st;
    if (!shared_->fd.valid() || platform::open_file_status(shared_->fd.get(), st) != 0) return std::nullopt;
    return st;
}

void IvraRandomAccessFile::set_length(std::uint64_t size) {
    std::lock_guard lock(shared_->mutex);
    int fd = locked_fd();
    if (int error = platform::truncate_file(fd, size)) io_failure(L"Setting a length was failed.", error);
}

void IvraRandomAccessFile::sync() {
    std::lock_guard lock(shared_->mutex);
    int fd = locked_fd();
    if (int error = platform::sync_file(fd)) io_failure(L"Flushing a file was failed.", error);
}

void IvraRandomAccessFile::allocate(std::uint64_t) {
    throw IvraUnsupportedOperationException(std::wstring(owner), L"Allocating space of a file is not supported.");
}

void IvraRandomAccessFile::close() {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->fd.valid()) return;
    if (int error = shared_->fd.close()) io_failure(L"Closing a file was failed.", error);
}

bool IvraRandomAccessFile::is_open() {
    std::lock_guard lock(shared_->mutex);
    return shared_->fd.valid();
}

std::unique_ptr<IvraFileLock_> IvraRandomAccessFile::try_lock(std::uint64_t position, std::uint64_t size, bool shared) {
    int fd;
    {
        std::lock_guard lock(shared_->mutex);
        fd = locked_fd();
    }
    for (;;) {
        int error = platform::lock_range(fd, position, size, shared, false);
        if (error == 0) break;
        if (error == EAGAIN) return nullptr;
        if (error == EINTR && !platform::stop_requested()) continue;
        io_failure(L"Locking a file was failed.", error);
    }
    return std::make_unique<IvraFileLock_>(IvraFileLock_::Token{}, shared_, position, size, shared);
}

std::unique_ptr<IvraFileLock_> IvraRandomAccessFile::lock(std::uint64_t position, std::uint64_t size, bool shared) {
    // Attempts every 250 ms, outside the mutex, so that reads and writes of other threads go on meanwhile; a stop
    // request ends the wait.
    for (;;) {
        if (auto held = try_lock(position, size, shared)) return held;
        if (platform::stop_requested()) io_failure(L"Locking a file was failed.", EINTR);
        std::this_thread::sleep_for(lock_retry_interval);
    }
}

IvraFileLock_::~IvraFileLock_() {
    if (!held_) return;
    try {
        release();
    } catch (const IvraException&) {
        // The file was closed first, which let the lock go.
    }
}

void IvraFileLock_::release() {
    if (!held_) return;
    held_ = false;
    auto file = file_.lock();
    if (!file) throw IvraIllegalStateException(std::wstring(lock_owner), L"The lock has no file.");
    std::lock_guard lock(file->mutex);
    if (!file->fd.valid()) throw IvraIllegalStateException(std::wstring(lock_owner), L"The lock has no file.");
    if (int error = platform::unlock_range(file->fd.get(), position_, size_)) {
        throw IvraIOException(std::wstring(lock_owner), L"Releasing a lock was failed.", error);
    }
}

}  // namespace ivra
