// The receiving side's settings: the transfer driver's properties plus the few values that only the responder
// needs, and the options read under the names the receiving side's rules give them. Filled once by the manager's
// set-up; read without locks afterwards.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "driver/transfer/common/failure_notes.h"
#include "driver/transfer/common/transfer_properties.h"

namespace kyv::driver::transfer::responder {

class KyvdtrProperties : public KyvdtProperties {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::responder::KyvdrProperties";

    // The base's set-up, then the responder's own values. A session that asks for the lowest compression flag
    // with a cipher suite other than 0x80: KyvdException.
    void setup(KyvdtSessionDriver* session_driver, const KyvnProperties& node);

    std::wstring destination_path;
    std::uint64_t buffering_capacity_in_session = std::numeric_limits<std::uint64_t>::max();
    std::int64_t maximum_file_size = -1;  // negative: no limit
    bool ow_temp_file = false;
    bool eaccess_check = false;
    bool in_process = false;                     // this side is the answering half of a local copy in this process
    KyvdtFailureNotes* failure_notes = nullptr;  // with in_process: where its failed files' notes go
    bool secure_session = false;

    // The options under the receiving side's names.
    const TransferSettings& o() const noexcept { return options; }
    bool sync_ex() const noexcept { return options.sync_ex; }
    bool sync_ex2() const noexcept { return options.varsk_compatible; }
    // del[0..8]: 0 during, 1 before, 2 delayed, 3 after the transfer, 4 excluded entries too, 5 non-empty
    // directories, 6 to 8 carried only.
    bool del(int index) const noexcept;
    // rw[0] keep partial files, rw[2] never keep them.
    bool rw(int index) const noexcept;
    // link[0] file links, link[1] directory links, link[2] copy unsafe links, link[3] keep directory links.
    bool link(int index) const noexcept;
    // how_opts[0..3]: the two preserve_timestamp values, omit directory times, omit link times.
    bool how(int index) const noexcept;
    bool bk() const noexcept { return options.write.backup; }
    bool uses_file_digest() const noexcept { return uses_checksum(); }
};

}  // namespace kyv::driver::transfer::responder
