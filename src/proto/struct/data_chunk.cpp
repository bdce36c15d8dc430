#include "proto/struct/data_chunk.h"

#include <algorithm>

namespace kyv::proto {

void DataChunk::set_header_block(std::uint8_t type, ByteView block) {
    if (block.size() > 0xFFFF) structure_error(owner, L"A header block is over 65535 bytes.");
    header_type = type;
    header_length = static_cast<std::uint16_t>(block.size());
    header_block = block;
}

void DataChunk::write(WireWriter& out) const {
    if (header_block.size() != header_length) out.fail(L"The header length of a data chunk is not its block's size.");
    out.u8(header_type).u16(header_length).u32(file_sequence).u64(offset);
}

DataChunk DataChunk::read(WireReader& in) {
    return {.header_type = in.u8(), .header_length = in.u16(), .file_sequence = in.u32(), .offset = in.u64()};
}

void DataChunk::read_blocks(WireReader& in, std::size_t content_length) {
    header_block = in.view(header_length);
    content = in.view(content_length);
}

bool DataChunk::operator==(const DataChunk& o) const {
    return header_type == o.header_type && header_length == o.header_length && file_sequence == o.file_sequence &&
           offset == o.offset && std::ranges::equal(header_block, o.header_block) &&
           std::ranges::equal(content, o.content);
}

std::size_t chunk_content_length(std::size_t message_length, std::size_t other_parts) {
    if (other_parts > message_length) {
        structure_error(DataChunk::owner, L"The message is shorter than the parts of its data chunk.");
    }
    return message_length - other_parts;
}

void FileFinBody::set_digest(std::uint8_t algorithm, std::size_t length, ByteView bytes) {
    if (length == 0 || length > 256 || bytes.size() < length) {
        structure_error(owner, L"Invalid value for a structure of FIN block.");
    }
    digest_algorithm = algorithm;
    digest_length_m1 = static_cast<std::uint8_t>(length - 1);
    digest.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
}

void FileFinBody::write(WireWriter& out) const {
    out.u64(fin);
    if (digest_algorithm > 1 && !digest.empty()) {
        out.u8(digest_algorithm).u8(digest_length_m1).bytes(digest);
    } else {
        out.u16(0);
    }
    ivra::log_investigation(L"_kyv::proto::msg::_struct::body::KyvpStructFileFin", L"[%016lx][%02x][%02x(%04x)]",
                            static_cast<unsigned long>(fin), unsigned{digest_algorithm}, unsigned{digest_length_m1},
                            digest.size());
}

FileFinBody FileFinBody::read(WireReader& in) {
    FileFinBody body{.fin = in.u64()};
    const std::uint8_t algorithm = in.u8();
    const std::uint8_t length_m1 = in.u8();
    // Length byte + 1 bytes are always taken: without a digest they are the first of the padding.
    Bytes bytes = take(in, std::size_t{length_m1} + 1);
    if (algorithm > 1) {
        body.digest_algorithm = algorithm;
        body.digest_length_m1 = length_m1;
        body.digest = std::move(bytes);
    }
    // The reading line opens without its bracket.
    ivra::log_investigation(L"_kyv::proto::msg::_struct::body::KyvpStructFileFin", L"%016lx][%02x][%02x]...",
                            static_cast<unsigned long>(body.fin), unsigned{algorithm}, unsigned{length_m1});
    return body;
}

void DataChunkSliceBody::write(WireWriter& out) const {
    out.u8(extra_info ? flag_extra_info : 0);
    chunk.write(out);
    if (extra_info) extra_info->write(out);
    chunk.write_blocks(out);
}

DataChunkSliceBody DataChunkSliceBody::read(WireReader& in, const BodyPrefix& prefix) {
    DataChunkSliceBody body;
    const std::uint8_t flags = in.u8();
    body.chunk = DataChunk::read(in);
    if ((flags & flag_extra_info) != 0) body.extra_info = DataChunkExtraInfo::read(in);
    const std::size_t blocks = in.remaining();
    if (blocks < std::size_t{prefix.pad_count} + body.chunk.header_length) {
        structure_error(owner, L"The blocks of a data chunk slice run past its body.");
    }
    body.chunk.read_blocks(in, blocks - prefix.pad_count - body.chunk.header_length);
    return body;
}

}  // namespace kyv::proto
