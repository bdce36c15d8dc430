// A destination entry that the synchronisation examines, and the list file that keeps the entries whose deletion
// waits for the end of the transfer: one line per entry, the Base64 form of
//
//   u32 seq, u8 state, u8 0, u16 reason, u16 path length, path, u16 relative length, relative path
//
// little-endian, the texts in the host character set, each line ending in CR LF.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "driver/transfer/common/transfer_file.h"

namespace kyv::driver::transfer::responder {

class KyvdtrSyncFile : public KyvdtSyncFile {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::responder::KyvdtrSyncFile";

    KyvdtrSyncFile(std::wstring path, std::uint32_t seq, std::wstring relative_path);

    std::uint8_t set_state_and_status_locked(std::uint8_t state, std::uint16_t status,
                                             std::uint8_t* previous = nullptr) override;
    std::uint8_t set_state_locked(std::uint8_t state, std::uint8_t* previous = nullptr) override;

    const std::wstring& path() const noexcept { return path_; }
    // The record's bytes and its list line (without CR LF).
    std::string record_bytes() const;
    void export_to(std::ostream& out) const;
    // The next entry of a list; null at its end. Empty lines are skipped; a line that does not decode raises
    // IvraStdException.
    static std::unique_ptr<KyvdtrSyncFile> create_inst_by_import(std::istream& in);

    std::wstring relative_path;
    // The deletion was tried and the entry is still there (one already gone, or beyond a link, is not).
    bool left_in_place = false;

  private:
    std::wstring path_;
};

// The delayed-delete list ".sync.delayed_delete.PID" in `directory`: written, then read back once, then removed.
class KyvdrTransferDelayedDeleteFiles {
  public:
    static constexpr std::wstring_view class_name =
        L"_kyv::driver::transfer::responder::KyvdrTransferDelayedDeleteFiles";

    // Makes the directory when needed (`may_create` false: KyvdException 0xBFFB) and opens a new list.
    KyvdrTransferDelayedDeleteFiles(std::wstring directory, bool may_create);
    ~KyvdrTransferDelayedDeleteFiles();

    const std::wstring& list_path() const noexcept { return list_path_; }
    void append(const KyvdtrSyncFile& file);
    void switch_to_reading();
    // The next entry; null at the end, when the list file is removed.
    std::unique_ptr<KyvdtrSyncFile> next();

  private:
    std::wstring directory_;
    std::wstring list_path_;
    std::unique_ptr<std::fstream> stream_;
    bool reading_ = false;
    bool closed_ = false;
};

}  // namespace kyv::driver::transfer::responder
