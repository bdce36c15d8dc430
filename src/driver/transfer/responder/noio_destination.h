// The destination of a transfer without application I/O: a virtual directory of `num_files` numbered files of one
// size ("file_nodiskio_0", "file_nodiskio_1", ...), or one such file, that the destination walk can list without
// touching the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/file.h"

namespace kyv::driver::transfer::responder {

class KyvdtrNoApplicationIODestination : public KyvFile {
  public:
    // `num_files` 0 makes a file.
    static std::unique_ptr<KyvdtrNoApplicationIODestination> create_inst(const std::wstring& path,
                                                                         std::uint32_t num_files,
                                                                         std::int64_t file_size);
    KyvdtrNoApplicationIODestination(const std::wstring& path, std::uint32_t num_files, std::int64_t file_size);
    KyvdtrNoApplicationIODestination(const KyvdtrNoApplicationIODestination& other);

    std::unique_ptr<KyvFile> clone() const override;
    std::int64_t length() const override { return file_size_; }
    bool exists(bool = false) const override { return true; }
    bool is_file(bool = false) const override { return num_files_ == 0; }
    bool is_dir(bool = false) const override { return num_files_ != 0; }
    bool is_symlink() const override { return false; }
    bool is_broken_symlink() const override { return false; }
    bool is_dev(bool = false) const override { return false; }
    bool is_spec(bool = false) const override { return false; }
    bool is_hidden() const override { return false; }
    bool is_archive() const override { return false; }
    bool is_empty() const override { return file_size_ <= 0; }
    using KyvFile::reset_dir_it;
    void reset_dir_it(KyvFilenameFilter*) override {
        if (num_files_ != 0) index_ = 0;
    }
    void finish_dir_it() override {
        if (num_files_ != 0) index_ = num_files_;
    }
    bool has_next_file() override { return num_files_ != 0 && index_ < num_files_; }
    std::unique_ptr<KyvFile> next_file() override;

  private:
    std::uint32_t index_ = 0;
    std::uint32_t num_files_ = 0;
    std::int64_t file_size_ = 0;
};

}  // namespace kyv::driver::transfer::responder
