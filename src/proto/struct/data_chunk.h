// File content and text: the 15-byte data-chunk descriptor with the header block (the chunk's digest) and the
// content it describes, the bodies that travel with chunks (DataChunkSourceInfo, DataChunkExtraInfo, FileFin,
// FileOperation), the DataChunkSlice of the multiple data-chunk message, and text blocks.
//
// Header block and content are views: on reading they point into the message's buffer, on writing into the
// sender's buffer; neither is copied here, and the owner of those bytes keeps them alive with the message.
#pragma once

#include <optional>

#include "proto/struct/body.h"

namespace kyv::proto {

//   header-block type (1) | header-block length H (2) | file sequence number (4) | file offset (8)
struct DataChunk {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructDataChunk";
    static constexpr std::size_t descriptor_size = 15;
    std::uint8_t header_type = 0;
    std::uint16_t header_length = 0;
    std::uint32_t file_sequence = 0;
    std::uint64_t offset = 0;
    ByteView header_block;
    ByteView content;

    void set_header_block(std::uint8_t type, ByteView block);
    // The descriptor; a header length that is not the header block's size is refused.
    void write(WireWriter& out) const;
    // The header block, then the content.
    void write_blocks(WireWriter& out) const { out.bytes(header_block).bytes(content); }
    static DataChunk read(WireReader& in);
    // Takes H header-block bytes and then `content_length` content bytes from `in`, as views.
    void read_blocks(WireReader& in, std::size_t content_length);
    bool operator==(const DataChunk& o) const;
};

// The content length of a chunk: what the message's length leaves after its other parts. A message too short for
// its parts is refused with KyvpStructException rather than given a negative length.
std::size_t chunk_content_length(std::size_t message_length, std::size_t other_parts);

struct DataChunkSourceInfoBody {
    static constexpr BodyType type = BodyType::data_chunk_source_info;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint32_t value = 0;
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::dots};
    std::wstring trace_fields() const { return ivra::format_printf(L"[%08x]", value); }

    void write(WireWriter& out) const { out.u32(value); }
    static DataChunkSourceInfoBody read(WireReader& in) { return {.value = in.u32()}; }
    bool operator==(const DataChunkSourceInfoBody&) const = default;
};

// 0x80 the extra information is present, 0x40 the value follows.
struct DataChunkExtraInfo {
    static constexpr std::uint8_t flag_present = 0x80;
    static constexpr std::uint8_t flag_value = 0x40;
    std::uint8_t flags = 0;
    std::uint32_t value = 0;

    void set(std::uint32_t v) {
        value = v;
        flags = static_cast<std::uint8_t>(flag_present | (v != 0 ? flag_value : 0));
    }
    std::size_t size() const noexcept { return (flags & flag_value) != 0 ? 8 : 4; }
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructDataChunkExtraInfo";
    void write(WireWriter& out) const {
        out.u8(flags).u8(0).u16(0);
        if ((flags & flag_value) != 0) out.u32(value);
        trace();
    }
    static DataChunkExtraInfo read(WireReader& in) {
        DataChunkExtraInfo info{.flags = in.u8()};
        in.skip(3);
        if ((info.flags & flag_value) != 0) info.value = in.u32();
        info.trace();
        return info;
    }
    // The same investigation line after writing and after reading.
    void trace() const { ivra::log_investigation(owner, L"[%02x][%08x]", unsigned{flags}, value); }
    bool operator==(const DataChunkExtraInfo&) const = default;
};

struct DataChunkExtraInfoBody {
    static constexpr BodyType type = BodyType::data_chunk_extra_info;
    static constexpr Tail tail = Tail::short_rest;
    static constexpr std::wstring_view owner = owner_of(type);
    DataChunkExtraInfo info;
    static constexpr TraceForm trace_form{.write = TraceEnd::none, .read = TraceEnd::none};
    std::wstring trace_fields() const { return {}; }

    void write(WireWriter& out) const { info.write(out); }
    static DataChunkExtraInfoBody read(WireReader& in) { return {DataChunkExtraInfo::read(in)}; }
    bool operator==(const DataChunkExtraInfoBody&) const = default;
};

// The end of a file: the fin value and the whole-file digest.
struct FileFinBody {
    static constexpr BodyType type = BodyType::file_fin;
    static constexpr Tail tail = Tail::short_rest;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint64_t fin = 0;
    std::uint8_t digest_algorithm = 0;
    std::uint8_t digest_length_m1 = 0;
    Bytes digest;

    // A length of 0 or above 256, or no bytes: KyvpStructException "Invalid value for a structure of FIN block.".
    void set_digest(std::uint8_t algorithm, std::size_t length, ByteView bytes);
    void write(WireWriter& out) const;
    static FileFinBody read(WireReader& in);
    bool operator==(const FileFinBody&) const = default;
};

// The chunk stands for the entry itself (a directory, a marker, a link), not for content.
struct FileOperationBody {
    static constexpr BodyType type = BodyType::file_operation;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr std::wstring_view owner = owner_of(type);

    // No content: the prefix alone is the raw length 4, and four bytes of padding fill the one unit.
    void write(WireWriter&) const {}
    static FileOperationBody read(WireReader& in) {
        in.u32();
        return {};
    }
    bool operator==(const FileOperationBody&) const = default;
};

// One slice of a multiple data-chunk message: flags, a descriptor, optional extra information, the blocks.
struct DataChunkSliceBody {
    static constexpr BodyType type = BodyType::data_chunk_slice;
    static constexpr Tail tail = Tail::padding;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_extra_info = 0x80;
    DataChunk chunk;
    std::optional<DataChunkExtraInfo> extra_info;

    std::size_t raw_length() const noexcept {
        return 4 + 1 + DataChunk::descriptor_size + (extra_info ? extra_info->size() : 0) + chunk.header_block.size() +
               chunk.content.size();
    }
    void write(WireWriter& out) const;
    // The content is what the body leaves after the header block and before its padding.
    static DataChunkSliceBody read(WireReader& in, const BodyPrefix& prefix);
    bool operator==(const DataChunkSliceBody&) const = default;
};

// One block of text. Flag 0x40 together with the byte 0x80 marks a block that ends a line.
struct TextBlock {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructTextBlock";
    static constexpr std::uint8_t flag_line_end = 0x40;
    static constexpr std::uint8_t line_end_mark = 0x80;
    std::uint8_t flags = 0;
    std::uint8_t second = 0;
    std::uint8_t line_end = 0;
    std::uint16_t sequence = 0;
    Bytes text;

    bool ends_line() const noexcept { return (flags & flag_line_end) != 0 && line_end == line_end_mark; }
    void mark_line_end() noexcept { flags |= flag_line_end, line_end = line_end_mark; }
    void write(WireWriter& out) const {
        out.u8(flags).u8(0).u8(second).u8(line_end).u16(sequence).sized16(text);
        ivra::log_investigation(owner, L"[%04x]", text.size());
    }
    static TextBlock read(WireReader& in) {
        TextBlock block{.flags = in.u8()};
        in.u8();
        block.second = in.u8();
        block.line_end = in.u8();
        block.sequence = in.u16();
        block.text = in.sized16();
        return block;
    }
    bool operator==(const TextBlock&) const = default;
};

struct TextBlockBody {
    static constexpr BodyType type = BodyType::text_block;
    static constexpr Tail tail = Tail::padding;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::wstring_view tail_text = L"Unexpected padding in reading data chunk.";
    static constexpr bool log_tail = true;
    TextBlock block;

    void write(WireWriter& out) const { block.write(out); }
    static TextBlockBody read(WireReader& in) { return {TextBlock::read(in)}; }
    bool operator==(const TextBlockBody&) const = default;
};

}  // namespace kyv::proto
