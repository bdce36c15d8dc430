#include "driver/transfer/session/file_analysis_info.h"

#include "proto/struct/body.h"
#include "runtime/exception.h"

namespace kyv::driver::transfer::session {
namespace {

constexpr std::size_t fixed_length = 16;
constexpr std::size_t sized_length = 18;

[[noreturn]] void io_error(const wchar_t* message) {
    throw ivra::IvraIOException(std::wstring(KyvdTransferFileAnalysisInfo::owner), message);
}

std::uint16_t be16(const ivra::Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

}  // namespace

void KyvdTransferFileAnalysisInfo::build(std::uint32_t flags, const std::array<std::uint8_t, 12>& digits,
                                         ivra::ByteView data) {
    const bool sized = (flags & flag_sized_data) != 0;
    if (sized && data.empty())
        throw ivra::IvraNullPointerException(std::wstring(owner), L"No data is given for a sized analysis record.");
    if (data.size() > 0xFFFF - sized_length)
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The analysis data is too long.");
    kind_ = valid_kind;
    flags_ = flags;
    if ((flags & flag_digits) != 0) {
        digit_block_ = {};
        digit_block_[0] = digits[0];
        for (std::size_t i = 0; i < 5; ++i) {
            digit_block_[1 + i] = static_cast<std::uint8_t>(digits[1 + 2 * i] << 4 | (digits[2 + 2 * i] & 0x0F));
        }
        digit_block_[6] = static_cast<std::uint8_t>(digits[11] << 4);
    }
    if (!data.empty()) {
        own_data_.assign(data.begin(), data.end());
        data_ = own_data_;
    }
    const std::size_t length = sized ? sized_length + data_.size() : fixed_length;
    ivra::Bytes encoded;
    encoded.reserve(length);
    proto::WireWriter out(encoded);
    out.u8(0).u8(valid_kind).u16(static_cast<std::uint16_t>(length)).u32(flags).bytes(digit_block_);
    if (sized) out.u16(static_cast<std::uint16_t>(data_.size())).bytes(data_);
    encoded_ = std::move(encoded);
}

void KyvdTransferFileAnalysisInfo::load(std::uint8_t kind, ivra::ByteView bytes) {
    kind_ = kind;
    encoded_.assign(bytes.begin(), bytes.end());
    parse();
}

std::unique_ptr<KyvdTransferFileAnalysisInfo> KyvdTransferFileAnalysisInfo::create_by_load(std::uint8_t kind,
                                                                                           ivra::ByteView bytes) {
    auto info = std::make_unique<KyvdTransferFileAnalysisInfo>();
    info->load(kind, bytes);
    return info;
}

void KyvdTransferFileAnalysisInfo::parse() {
    if (encoded_.empty())
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"File analysis information buffer is null.");
    if (encoded_.size() < fixed_length) io_error(L"Unexpected length of analysis information.");
    if (encoded_[0] != 0) io_error(L"Unexpected revision of analysis information.");
    if (encoded_[1] != valid_kind) io_error(L"Unexpected type of analysis information.");
    kind_ = valid_kind;
    if (be16(encoded_, 2) < fixed_length) io_error(L"Unexpected length of analysis information.");
    flags_ = static_cast<std::uint32_t>(encoded_[4]) << 24 | static_cast<std::uint32_t>(encoded_[5]) << 16 |
             static_cast<std::uint32_t>(encoded_[6]) << 8 | encoded_[7];
    std::copy(encoded_.begin() + 8, encoded_.begin() + 16, digit_block_.begin());
    data_ = {};
    if ((flags_ & flag_sized_data) != 0) {
        if (encoded_.size() < sized_length || encoded_.size() < sized_length + be16(encoded_, 16))
            io_error(L"Unexpected length of analysis invormation for size field.");
        data_ = ivra::ByteView(encoded_).subspan(sized_length, be16(encoded_, 16));
    }
}

void KyvdTransferFileAnalysisInfo::reset() {
    *this = KyvdTransferFileAnalysisInfo{};
}

}  // namespace kyv::driver::transfer::session
