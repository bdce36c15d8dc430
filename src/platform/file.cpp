/*
 * Wraps the calls made on descriptors and reports failures as errno values, returned or left in
 * `error`. Where a fault is taken, it is taken once, before the system call, and an armed error
 * returns without touching the file; Fd::close differs, because it must still give up the
 * descriptor. Opening, reading and writing repeat a call that a signal interrupted, while a
 * waiting lock hands EINTR back to its caller. Fd owns its descriptor, whereas the free functions
 * borrow a plain int and leave it open.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fault.h"

namespace ivra::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed before the other's is taken; without the self
        // check, assigning an Fd to itself would close it and leave it empty.
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int Fd::close() noexcept {
    if (fd_ < 0) return EBADF;
    // Ownership ends before the close, so the destructor cannot close the number again after it
    // may have been reused. The close is not retried on EINTR, since Linux has freed the
    // descriptor by then.
    int fd = release();
    // An injected error still closes the real descriptor, so a test of this path leaks nothing.
    if (int e = take_fault(Call::close)) {
        ::close(fd);
        return e;
    }
    return ::close(fd) == 0 ? 0 : errno;
}

Fd open_file(const std::string& path, int flags, mode_t mode, int& error) noexcept {
    error = take_fault(Call::open);
    if (error != 0) return {};
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    error = fd < 0 ? errno : 0;
    return Fd(fd);
}

long read_some(int fd, void* buffer, std::size_t length, int& error) noexcept {
    error = take_fault(Call::read);
    if (error != 0) return -1;
    ssize_t n;
    do {
        n = ::read(fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    return n;
}

int open_pipe(Fd& read_end, Fd& write_end) noexcept {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    // The assignment closes whatever the caller's Fd held before; on a failed pipe2 both are left
    // as they were.
    read_end = Fd(ends[0]);
    write_end = Fd(ends[1]);
    return 0;
}

long write_some(int fd, const void* data, std::size_t length, int& error) noexcept {
    error = take_fault(Call::write);
    if (error != 0) return -1;
    ssize_t n;
    do {
        n = ::write(fd, data, length);
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    return n;
}

long read_at(int fd, void* buffer, std::size_t length, std::uint64_t offset, int& error) noexcept {
    // Shares Call::read with read_some, so one armed count covers both. pread leaves the file
    // position alone.
    error = take_fault(Call::read);
    if (error != 0) return -1;
    ssize_t n;
    do {
        n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    return n;
}

long write_at(int fd, const void* data, std::size_t length, std::uint64_t offset, int& error) noexcept {
    error = take_fault(Call::write);
    if (error != 0) return -1;
    ssize_t n;
    do {
        n = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    error = n < 0 ? errno : 0;
    return n;
}

int write_all(int fd, const void* data, std::size_t length) noexcept {
    const auto* p = static_cast<const char*>(data);
    while (length > 0) {
        int error = 0;
        // Each pass takes a fault of its own: with skip 1 armed on Call::write, a short first
        // write goes through and the second fails.
        long n = write_some(fd, p, length, error);
        if (n < 0) return error;
        // A write that takes no bytes and reports no error would otherwise repeat forever.
        if (n == 0) return EIO;
        p += n;
        length -= static_cast<std::size_t>(n);
    }
    return 0;
}

std::int64_t seek(int fd, std::int64_t offset, int whence, int& error) noexcept {
    error = take_fault(Call::seek);
    if (error != 0) return -1;
    off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    error = at < 0 ? errno : 0;
    return at;
}

int truncate_file(int fd, std::uint64_t length) noexcept {
    if (int e = take_fault(Call::truncate)) return e;
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
}

int sync_file(int fd) noexcept {
    if (int e = take_fault(Call::sync)) return e;
    return ::fsync(fd) == 0 ? 0 : errno;
}

int file_size(int fd, std::uint64_t& size) noexcept {
    if (int e = take_fault(Call::stat)) return e;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    size = static_cast<std::uint64_t>(st.st_size);
    return 0;
}

int change_file_mode(int fd, mode_t mode) noexcept {
    if (int e = take_fault(Call::chmod)) return e;
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

void advise_no_reuse(int fd) noexcept {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

namespace {
int set_lock(int fd, short type, std::uint64_t start, std::uint64_t length, bool wait) noexcept {
    // Zeroing the struct also sets l_pid to 0, which open-file-description locks require.
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(start);
    lock.l_len = static_cast<off_t>(length);
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return 0;
    // A held range may be reported as either value, so callers need to test for EAGAIN alone.
    return errno == EACCES ? EAGAIN : errno;
}
}  // namespace

int lock_range(int fd, std::uint64_t start, std::uint64_t length, bool shared, bool wait) noexcept {
    if (int e = take_fault(Call::lock)) return e;
    return set_lock(fd, shared ? F_RDLCK : F_WRLCK, start, length, wait);
}

int unlock_range(int fd, std::uint64_t start, std::uint64_t length) noexcept {
    // Takes no fault, so counts armed for Call::lock are used up by lock_range alone.
    return set_lock(fd, F_UNLCK, start, length, false);
}

}  // namespace ivra::platform
