// Open files: an owning descriptor and the calls made on it. Errors come back as errno values (never thrown here);
// the callers decide what a failure means. Every call can be made to fail by an injected fault.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ivra::platform {

// Owns one file descriptor; the destructor closes it unless it was released.
class Fd {
  public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;
    // Closes the descriptor and reports what close said: 0 or an errno value.
    int close() noexcept;

  private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC added; `error` is 0 on success.
Fd open_file(const std::string& path, int flags, mode_t mode, int& error) noexcept;

// One read or write call, retried on EINTR: the byte count, or -1 with `error` set.
long read_some(int fd, void* buffer, std::size_t length, int& error) noexcept;
long write_some(int fd, const void* data, std::size_t length, int& error) noexcept;
long read_at(int fd, void* buffer, std::size_t length, std::uint64_t offset, int& error) noexcept;
long write_at(int fd, const void* data, std::size_t length, std::uint64_t offset, int& error) noexcept;
// Writes everything (looping over short writes). 0 or an errno value.
int write_all(int fd, const void* data, std::size_t length) noexcept;
// pipe2(2) with O_CLOEXEC: `read_end` and `write_end` own the two ends. 0 or an errno value.
int open_pipe(Fd& read_end, Fd& write_end) noexcept;

// lseek(2): the new offset, or -1 with `error` set.
std::int64_t seek(int fd, std::int64_t offset, int whence, int& error) noexcept;
int truncate_file(int fd, std::uint64_t length) noexcept;
int sync_file(int fd) noexcept;
int file_size(int fd, std::uint64_t& size) noexcept;
// fchmod(2): the mode of the open file.
int change_file_mode(int fd, mode_t mode) noexcept;
// Tells the system that the file's data will not be read again soon (keeps a big copy out of its cache).
void advise_no_reuse(int fd) noexcept;

// Open-file-description locks on a byte range (length 0: to the end of the file and beyond). `wait` blocks until
// the range is free; a signal ends the wait with EINTR. Without `wait` a held range gives EAGAIN.
int lock_range(int fd, std::uint64_t start, std::uint64_t length, bool shared, bool wait) noexcept;
int unlock_range(int fd, std::uint64_t start, std::uint64_t length) noexcept;

}  // namespace ivra::platform
