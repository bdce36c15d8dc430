#include "proto/struct/file_request_bodies.h"

#include "runtime/exception.h"

namespace kyv::proto {

void FileRequestBody::set_digest(std::uint8_t algorithm, std::uint8_t length_m1, ByteView bytes) {
    digest_algorithm = algorithm;
    digest_length_m1 = length_m1;
    if (bytes.empty() || algorithm <= 1) return;
    if (bytes.size() < std::size_t{length_m1} + 1) structure_error(owner, L"The digest is shorter than its length.");
    digest.assign(bytes.begin(), bytes.begin() + length_m1 + 1);
    flags |= flag_digest;
}

void FileRequestBody::set_path(Bytes bytes, bool not_directory, bool directory, bool below_top, bool companion) {
    path = std::move(bytes);
    separator = path_separator_backslash;
    if (not_directory) flags |= flag_not_directory;
    if (directory) flags |= flag_directory;
    if (below_top) flags |= flag_below_top;
    if (companion) flags |= flag_companion;
}

void FileRequestBody::write(WireWriter& out) const {
    if (attribute.size() > 0xFFFF || path.size() > 0xFFFF || second_path.size() > 0xFFFF) {
        out.fail(L"A path or attribute of a file request is over 65535 bytes.");
    }
    const bool with_digest = (flags & flag_digest) != 0;
    if (with_digest && digest.size() != std::size_t{digest_length_m1} + 1) {
        out.fail(L"The digest of a file request does not have its length.");
    }
    out.u8(request_type).u8(flags).u8(digest_algorithm).u8(digest_length_m1).u8(separator).u8(attribute_type);
    out.u16(static_cast<std::uint16_t>(attribute.size())).u16(static_cast<std::uint16_t>(path.size()));
    out.u16(static_cast<std::uint16_t>(second_path.size()));
    if ((flags & flag_size) != 0) out.u64(file_size);
    if ((flags & flag_mtime) != 0) out.u64(mtime);
    out.bytes(attribute).bytes(path).bytes(second_path);
    if (with_digest) out.bytes(digest);
}

FileRequestBody FileRequestBody::read(WireReader& in) {
    FileRequestBody body{.request_type = in.u8(), .flags = in.u8()};
    const std::uint8_t algorithm = in.u8();
    const std::uint8_t length_m1 = in.u8();
    body.separator = in.u8();
    body.attribute_type = in.u8();
    const std::uint16_t attribute_length = in.u16();
    const std::uint16_t path_length = in.u16();
    const std::uint16_t second_length = in.u16();
    if ((body.flags & flag_size) != 0) body.file_size = in.u64();
    if ((body.flags & flag_mtime) != 0) body.mtime = in.u64();
    body.attribute = take(in, attribute_length);
    body.path = take(in, path_length);
    body.second_path = take(in, second_length);
    if ((body.flags & flag_digest) != 0) {
        body.digest_algorithm = algorithm;
        body.digest_length_m1 = length_m1;
        body.digest = take(in, std::size_t{length_m1} + 1);
    }
    return body;
}

std::size_t FileStatBody::raw_length() const {
    std::size_t length = 4 + 4;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if ((flags & item_flags[i]) == 0) continue;
        if (items[i].bytes.empty()) structure_error(owner, L"A file stat item is flagged but empty.");
        if (items[i].bytes.size() > 0xFFFF)
            struct_failure(L"A file stat item is over 65535 bytes.", std::source_location::current());
        length += 4 + items[i].bytes.size();
    }
    if ((flags & flag_value) != 0) length += 2;
    return length;
}

void FileStatBody::write(WireWriter& out) const {
    out.u8(flags).u8(0).u16(0);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if ((flags & item_flags[i]) == 0) continue;
        if (items[i].bytes.empty()) structure_error(owner, L"A file stat item is flagged but empty.");
        if (items[i].bytes.size() > 0xFFFF) out.fail(L"A file stat item is over 65535 bytes.");
        out.u8(items[i].type).u8(0).u16(static_cast<std::uint16_t>(items[i].bytes.size()));
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if ((flags & item_flags[i]) != 0) out.bytes(items[i].bytes);
    }
    if ((flags & flag_value) != 0) out.u16le(value);
}

FileStatBody FileStatBody::read(WireReader& in) {
    FileStatBody body{.flags = in.u8()};
    in.skip(3);
    std::array<std::uint16_t, 4> lengths{};
    for (std::size_t i = 0; i < item_flags.size(); ++i) {
        if ((body.flags & item_flags[i]) == 0) continue;
        const std::uint8_t item_type = in.u8();
        in.u8();
        lengths[i] = in.u16();
        if (lengths[i] != 0) body.items[i].type = item_type;
    }
    for (std::size_t i = 0; i < item_flags.size(); ++i) body.items[i].bytes = take(in, lengths[i]);
    if ((body.flags & flag_value) != 0) body.value = in.u16le();
    return body;
}

FileRequestExtraOptionsBody FileRequestExtraOptionsBody::read(WireReader& in) {
    FileRequestExtraOptionsBody body{.kind = in.u8()};
    in.skip(3);
    if (body.kind != kind_transfer) throw ivra::IvraIllegalArgumentException(std::wstring(owner));
    body.option_word = in.u16();
    in.skip(6);
    ivra::log_investigation(record_owner, L"[%04x]...", unsigned{*body.option_word});
    return body;
}

void DirectoryRequestBody::write(WireWriter& out) const {
    if (path.size() > 0xFFFF || attribute.size() > 0xFFFF) out.fail(L"A directory request is over 65535 bytes.");
    out.u8(flags).u8(0).u16(static_cast<std::uint16_t>(path.size()));
    out.u8(attribute_type).u8(0).u16(static_cast<std::uint16_t>(attribute.size()));
    out.bytes(path).bytes(attribute);
}

DirectoryRequestBody DirectoryRequestBody::read(WireReader& in) {
    DirectoryRequestBody body{.flags = in.u8()};
    in.u8();
    const std::uint16_t path_length = in.u16();
    body.attribute_type = in.u8();
    in.u8();
    const std::uint16_t attribute_length = in.u16();
    body.path = take(in, path_length);
    body.attribute = take(in, attribute_length);
    return body;
}

}  // namespace kyv::proto
