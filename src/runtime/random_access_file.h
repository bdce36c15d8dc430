// A file opened for reading or writing at a position, and locks on its byte ranges. Reads and writes are made under
// the file's mutex, so that threads can share one file. Locks are open-file-description locks: they exclude other
// opens of the file, in this process as well as in others, and go when the file is closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/filesystem.h"
#include "runtime/bytes.h"

namespace ivra {

class IvraFile;
class IvraFileLock_;

namespace detail {
// What a random-access file and its locks share: the descriptor, invalid once the file is closed.
struct OpenFile {
    std::mutex mutex;
    platform::Fd fd;  // guarded by mutex
};
}  // namespace detail

class IvraRandomAccessFile {
  public:
    // Mode "r" reads; "w" creates or truncates and writes; "a" opens or creates, keeps the content and starts at
    // its end; "rw" reads and writes, creating the file when missing. A failure raises IvraFileNotFoundException
    // (no such file), IvraSecurityException (access denied) or IvraIOException.
    static std::unique_ptr<IvraRandomAccessFile> open(const IvraFile& file, std::string_view mode);
    // The same, answering null instead of raising when the file cannot be opened. `direct` keeps the file's data
    // out of the system's cache as far as it can.
    static std::unique_ptr<IvraRandomAccessFile> open_path(const std::wstring& path, std::string_view mode,
                                                           std::int32_t direct = 0);

    struct Token {};
    // Made by open and open_path only.
    IvraRandomAccessFile(Token, std::wstring path, platform::Fd fd);
    IvraRandomAccessFile(const IvraRandomAccessFile&) = delete;
    IvraRandomAccessFile& operator=(const IvraRandomAccessFile&) = delete;
    // Closes the file; an error of that close is logged.
    ~IvraRandomAccessFile();

    // Up to `buffer.size()` bytes at the position; 0 at the end of the file.
    std::size_t read(MutableByteView buffer);
    // All the bytes, at the position.
    void write(ByteView bytes);
    std::uint64_t get_position();
    void seek(std::uint64_t offset);
    std::uint64_t length();
    // The open file's status (which file it is, whatever its name means now); nullopt when it cannot be read.
    std::optional<platform::FileStatus> status();
    void set_length(std::uint64_t size);
    void sync();
    // Space reservation is not offered: always IvraUnsupportedOperationException.
    [[noreturn]] void allocate(std::uint64_t size);
    void close();
    bool is_open();

    // One attempt at a lock of `size` bytes from `position` (size 0: the whole file and beyond); null when another
    // open of the file holds the range.
    std::unique_ptr<IvraFileLock_> try_lock(std::uint64_t position = 0, std::uint64_t size = 0, bool shared = false);
    // Tries again every 250 ms, without limit, until the range is free (a stop signal ends the wait with
    // IvraIOException).
    static constexpr std::chrono::milliseconds lock_retry_interval{250};
    std::unique_ptr<IvraFileLock_> lock(std::uint64_t position = 0, std::uint64_t size = 0, bool shared = false);

    const std::wstring& get_path() const noexcept { return path_; }

  private:
    int locked_fd();  // the descriptor, under the caller's lock; raises "File already closed."

    std::wstring path_;
    std::shared_ptr<detail::OpenFile> shared_;
};

// A held lock; the destructor releases it. Releasing after the file was closed raises IvraIllegalStateException
// (the close has let the lock go already).
class IvraFileLock_ {
  public:
    IvraFileLock_(const IvraFileLock_&) = delete;
    IvraFileLock_& operator=(const IvraFileLock_&) = delete;
    ~IvraFileLock_();

    void release();
    bool is_valid() const noexcept { return held_; }

  private:
    friend class IvraRandomAccessFile;
    struct Token {};

  public:
    IvraFileLock_(Token, std::weak_ptr<detail::OpenFile> file, std::uint64_t position, std::uint64_t size, bool shared)
        : file_(std::move(file)), position_(position), size_(size), shared_lock_(shared) {}

  private:
    std::weak_ptr<detail::OpenFile> file_;
    std::uint64_t position_;
    std::uint64_t size_;
    bool shared_lock_;
    bool held_ = true;
};

}  // namespace ivra
