// The files in flight on the receiving side by sequence number, with the amount of data still to come for them
// (the peer may send no more than the map has room for), and the end-of-transfer check that reports what is left.
// The map itself is the transfer's working file map; this side gives it its records and its listener.
#pragma once

#include <cstdint>

#include "driver/transfer/common/working_file_map.h"
#include "driver/transfer/responder/output_listener.h"
#include "driver/transfer/responder/responder_file.h"

namespace kyv::driver::transfer::responder {

// What the writer keeps of an entered directory: its path and the code of its creation.
struct KyvdrTransferFileResult {
    std::wstring relative_path;
    std::uint32_t code = 0;
};

// The output description of a record.
OutputFileInfo output_info_of(const KyvdtrFile& file);

// What the working file map reads of the receiving side's records: a file charges its announced size, and a
// removal takes off what had not arrived.
struct KyvdtrWorkingFileTraits {
    using File = KyvdtrFile;
    static constexpr std::wstring_view end_check_owner = L"_kyv::driver::transfer::KyvdtFileMap";
    static std::uint64_t charge(const KyvdtrFile& file) noexcept {
        return file.src_size > 0 ? static_cast<std::uint64_t>(file.src_size) : 0;
    }
    static std::uint64_t left(const KyvdtrFile& file) noexcept {
        std::int64_t remaining = file.src_size;
        if (file.resumed) remaining -= file.resume_offset;
        remaining -= file.received;
        return remaining > 0 ? static_cast<std::uint64_t>(remaining) : 0;
    }
    static std::uint8_t state(const KyvdtrFile& file) { return static_cast<std::uint8_t>(file.state()); }
    static std::uint16_t reason(const KyvdtrFile& file) { return file.reason(); }
    static bool started(const KyvdtrFile& file, std::uint8_t) noexcept { return file.started; }
};

class KyvdtrWorkingFileMap : public KyvdtWorkingFileMap<KyvdtrWorkingFileTraits> {
  public:
    // Reports every file still held, in ascending order, and returns the transfer's reason: `result` when set,
    // else 0x9FFC when a file ended in an unfinished state.
    std::uint16_t end_check(std::uint16_t result, KyvdrTransferOutputListener& listener);
};

}  // namespace kyv::driver::transfer::responder
