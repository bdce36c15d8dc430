// The file analysis information that the receiving side builds for a file and carries in its file messages.
//
//   revision 0 | type 0xFF | length u16 | flags u32 | digit block 8 | [size u16 | data]   (big-endian)
//
// The length is 16, or 18 plus the data size when flag 0x80000000 (sized data) is set; flag 0x40000000 says that
// the digit block is filled. The block packs twelve digits: byte 0 holds digit 0, bytes 1 to 5 digits 1 to 10 two to
// a byte (the odd one high), byte 6 digit 11 in its high nibble, byte 7 is 0.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "driver/transfer/common/transfer_file.h"
#include "runtime/bytes.h"

namespace kyv::driver::transfer::session {

class KyvdTransferFileAnalysisInfo : public KyvdtFileAnalysisIndicators {
  public:
    static constexpr std::wstring_view owner = L"_kyv::driver::transfer::session::KyvdTransferFileAnalysisInfo";
    static constexpr std::uint32_t flag_sized_data = 0x80000000;
    static constexpr std::uint32_t flag_digits = 0x40000000;
    static constexpr std::uint8_t valid_kind = 0xFF;

    KyvdTransferFileAnalysisInfo() = default;
    // The data view points into the record's own buffers, which a move keeps.
    KyvdTransferFileAnalysisInfo(const KyvdTransferFileAnalysisInfo&) = delete;
    KyvdTransferFileAnalysisInfo& operator=(const KyvdTransferFileAnalysisInfo&) = delete;
    KyvdTransferFileAnalysisInfo(KyvdTransferFileAnalysisInfo&&) noexcept = default;
    KyvdTransferFileAnalysisInfo& operator=(KyvdTransferFileAnalysisInfo&&) noexcept = default;

    // Fills the record and its encoded form. Sized data without data: IvraNullPointerException.
    void build(std::uint32_t flags, const std::array<std::uint8_t, 12>& digits, ivra::ByteView data);
    // Keeps a copy of a received record and parses it.
    void load(std::uint8_t kind, ivra::ByteView bytes);
    static std::unique_ptr<KyvdTransferFileAnalysisInfo> create_by_load(std::uint8_t kind, ivra::ByteView bytes);
    // Checks and decodes the encoded form; errors: IvraIllegalStateException (no buffer), IvraIOException.
    void parse();
    void reset();

    std::uint8_t kind() const noexcept { return kind_; }
    std::uint32_t flags() const noexcept { return flags_; }
    std::span<const std::uint8_t> change_indicators() const override { return digit_block_; }
    ivra::ByteView data() const noexcept { return data_; }
    ivra::ByteView encoded() const noexcept { return encoded_; }

  private:
    std::uint8_t kind_ = 0;
    std::uint32_t flags_ = 0;
    std::array<std::uint8_t, 8> digit_block_{};
    ivra::ByteView data_;  // into own_data_ after build, into encoded_ after parse
    ivra::Bytes encoded_;
    ivra::Bytes own_data_;
};

}  // namespace kyv::driver::transfer::session
