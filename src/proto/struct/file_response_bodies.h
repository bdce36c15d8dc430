// Bodies of the answers to file items (the 15-byte file-response record, FileResponse, FileResumeSpec) and of the
// sync exchange (FileSyncRequest, FileSyncResponse).
#pragma once

#include <optional>

#include "proto/struct/body.h"

namespace kyv::proto {

//   flags | 00 00 | 00 00 00 00 | value (8)
struct FileResponse {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructFileResponse";
    static constexpr std::uint8_t flag_accepted = 0x01;
    static constexpr std::uint8_t flag_refused = 0x02;
    static constexpr std::uint8_t flag_mark = 0x80;
    std::uint8_t flags = 0;
    std::uint64_t value = 0;

    void write(WireWriter& out) const {
        out.u8(flags).u16(0).u32(0).u64(value);
        trace();
    }
    static FileResponse read(WireReader& in) {
        FileResponse response{.flags = in.u8()};
        in.skip(6);
        response.value = in.u64();
        response.trace();
        return response;
    }
    // The same investigation line after writing and after reading.
    void trace() const {
        ivra::log_investigation(owner, L"[%02x][%016lx]", unsigned{flags}, static_cast<unsigned long>(value));
    }
    bool operator==(const FileResponse&) const = default;
};

struct FileResponseBody {
    static constexpr BodyType type = BodyType::file_response;
    static constexpr Tail tail = Tail::short_rest;
    static constexpr std::wstring_view owner = owner_of(type);
    FileResponse response;

    void write(WireWriter& out) const {
        out.u8(0);
        response.write(out);
    }
    static FileResponseBody read(WireReader& in) {
        in.u8();
        return {FileResponse::read(in)};
    }
    bool operator==(const FileResponseBody&) const = default;
};

struct FileResumeSpecBody {
    static constexpr BodyType type = BodyType::file_resume_spec;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint64_t position = 0;
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::none};
    std::wstring trace_fields() const { return ivra::format_printf(L"[%016lx]", static_cast<unsigned long>(position)); }

    void write(WireWriter& out) const { out.u32(0).u64(position); }
    static FileResumeSpecBody read(WireReader& in) {
        in.u32();
        return {.position = in.u64()};
    }
    bool operator==(const FileResumeSpecBody&) const = default;
};

// The path of a destination entry that the receiving side asks about, with an optional marker byte (0x80).
struct FileSyncRequestBody {
    static constexpr BodyType type = BodyType::file_sync_request;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_marker = 0x80;
    std::uint8_t separator = 92;
    std::uint8_t flags = 0;
    Bytes path;
    std::uint8_t marker = 0;
    static constexpr TraceForm trace_form{};
    // Separator, flags, path length, marker byte.
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%02x][%02x][%04x][%02x]", unsigned{separator}, unsigned{flags}, path.size(),
                                   unsigned{marker});
    }

    void set_marker(std::uint8_t value) { marker = value, flags |= flag_marker; }
    void write(WireWriter& out) const {
        out.u8(separator).u8(flags).sized16(path);
        if ((flags & flag_marker) != 0) out.u8(marker);
    }
    static FileSyncRequestBody read(WireReader& in) {
        FileSyncRequestBody body{.separator = in.u8(), .flags = in.u8(), .path = in.sized16()};
        if ((body.flags & flag_marker) != 0) body.marker = in.u8();
        return body;
    }
    bool operator==(const FileSyncRequestBody&) const = default;
};

struct FileSyncResponseBody {
    static constexpr BodyType type = BodyType::file_sync_response;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    // A line after writing only.
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::omit};
    std::wstring trace_fields() const { return {}; }

    void write(WireWriter&) const {}
    static FileSyncResponseBody read(WireReader&) { return {}; }
    bool operator==(const FileSyncResponseBody&) const = default;
};

}  // namespace kyv::proto
