// The files that this process is reading as transfer sources at this moment, by file system and file number. A
// local copy runs both ends in one process, so the receiving side can tell that a destination is the very file
// being sent (as in a copy of a file onto itself) before it truncates or replaces it.
//
// Threads: any; one mutex guards the set.
#pragma once

#include <cstdint>
#include <string>

namespace kyv::driver::transfer {

class KyvdtOpenSources {
  public:
    // Marks the file at `path` (links followed) as read until the mark is destroyed; nothing for a path that
    // cannot be examined.
    class Mark {
      public:
        Mark() = default;
        explicit Mark(const std::wstring& path);
        // The file of that file system and number.
        Mark(std::uint64_t device, std::uint64_t inode);
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        Mark(Mark&& other) noexcept;
        Mark& operator=(Mark&& other) noexcept;
        ~Mark();

      private:
        bool held_ = false;
        std::uint64_t device_ = 0;
        std::uint64_t inode_ = 0;
    };

    // Whether the existing file at `path` (links followed) is being read as a source now.
    static bool is_open_source(const std::wstring& path);
    // The same for a file already examined: its file system and file number.
    static bool is_open_source(std::uint64_t device, std::uint64_t inode);
};

}  // namespace kyv::driver::transfer
