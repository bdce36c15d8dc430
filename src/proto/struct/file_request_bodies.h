// Bodies of the file items that the sending side offers (FileIndicator, SourceIndicator, FileRequest,
// FileResumeRequest, FileStat, FileRequestExtraOptions, DirectoryRequest), the Mode body of a request, and the
// request bodies of the remote file operations (remove, make directory, rename, link, change attributes).
#pragma once

#include <array>
#include <optional>

#include "proto/struct/body.h"

namespace kyv::proto {

constexpr std::uint8_t path_separator_backslash = 92;

// FileIndicator (68): the file sequence number; SourceIndicator (78): the source operand's index.
template <BodyType Type>
struct IndexBody {
    static constexpr BodyType type = Type;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr bool log_internal_error = true;
    static constexpr std::wstring_view owner = owner_of(Type);
    std::uint32_t value = 0;
    static constexpr TraceForm trace_form{.write = TraceEnd::none, .read = TraceEnd::none};
    std::wstring trace_fields() const { return ivra::format_printf(L"[%08x]", value); }

    void write(WireWriter& out) const { out.u32(value); }
    static IndexBody read(WireReader& in) { return {.value = in.u32()}; }
    bool operator==(const IndexBody&) const = default;
};
using FileIndicatorBody = IndexBody<BodyType::file_indicator>;
using SourceIndicatorBody = IndexBody<BodyType::source_indicator>;

struct FileRequestBody {
    static constexpr BodyType type = BodyType::file_request;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    enum : std::uint8_t { pre_confirm = 1, confirm = 2, abort = 4 };
    static constexpr std::uint8_t flag_size = 0x01;
    static constexpr std::uint8_t flag_mtime = 0x02;
    static constexpr std::uint8_t flag_digest = 0x04;
    static constexpr std::uint8_t flag_companion = 0x08;
    static constexpr std::uint8_t flag_below_top = 0x10;
    static constexpr std::uint8_t flag_second_path = 0x20;
    static constexpr std::uint8_t flag_directory = 0x40;
    static constexpr std::uint8_t flag_not_directory = 0x80;
    std::uint8_t request_type = 0;
    std::uint8_t flags = 0;
    std::uint8_t digest_algorithm = 0;
    std::uint8_t digest_length_m1 = 0;
    std::uint8_t separator = 0;
    std::uint8_t attribute_type = 0;
    std::uint64_t file_size = 0;
    std::uint64_t mtime = 0;
    Bytes attribute;
    Bytes path;
    Bytes second_path;
    Bytes digest;
    static constexpr TraceForm trace_form{};
    // Request type, flags, digest algorithm and length byte, separator, attribute type, attribute and path lengths,
    // file size.
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%04x][%02x][%02x][%02x][%04x][%02x][%04x][%04x][%016lx]", unsigned{request_type},
                                   unsigned{flags}, unsigned{digest_algorithm}, unsigned{digest_length_m1},
                                   unsigned{separator}, unsigned{attribute_type}, attribute.size(), path.size(),
                                   static_cast<unsigned long>(file_size));
    }

    // Stores algorithm and length byte; copies length + 1 bytes and sets 0x04 only when bytes are given and the
    // algorithm is above 1.
    void set_digest(std::uint8_t algorithm, std::uint8_t length_m1, ByteView bytes);
    void set_path(Bytes bytes, bool not_directory, bool directory, bool below_top, bool companion);
    void set_second_path(Bytes bytes) { second_path = std::move(bytes), flags |= flag_second_path; }
    void set_file_size(std::uint64_t v) { file_size = v, flags |= flag_size; }
    void set_mtime(std::uint64_t v) { mtime = v, flags |= flag_mtime; }

    void write(WireWriter& out) const;
    static FileRequestBody read(WireReader& in);
    bool operator==(const FileRequestBody&) const = default;
};

struct FileResumeRequestBody {
    static constexpr BodyType type = BodyType::file_resume_request;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_resume = 0x80;
    std::uint8_t flags = flag_resume;
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::none};
    std::wstring trace_fields() const { return ivra::format_printf(L"[%02x]", unsigned{flags}); }

    void write(WireWriter& out) const { out.u8(flags).u8(0).u16(0); }
    static FileResumeRequestBody read(WireReader& in) {
        FileResumeRequestBody body{.flags = in.u8()};
        in.skip(3);
        return body;
    }
    bool operator==(const FileResumeRequestBody&) const = default;
};

// Up to four items (flag bits 0x80, 0x40, 0x20 file attribute, 0x10 analysis information) and a 16-bit value
// (0x08) that travels low byte first.
struct FileStatBody {
    static constexpr BodyType type = BodyType::file_stat;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::array<std::uint8_t, 4> item_flags{0x80, 0x40, 0x20, 0x10};
    static constexpr std::uint8_t flag_attribute = 0x20;
    static constexpr std::uint8_t flag_analysis = 0x10;
    static constexpr std::uint8_t flag_value = 0x08;
    struct Item {
        std::uint8_t type = 0;
        Bytes bytes;
        bool operator==(const Item&) const = default;
    };
    std::uint8_t flags = 0;
    std::array<Item, 4> items{};
    std::uint16_t value = 0;
    static constexpr TraceForm trace_form{};
    // Flags, the type and length of each of the four items, the value.
    std::wstring trace_fields() const {
        std::wstring fields = ivra::format_printf(L"[%02x]", unsigned{flags});
        for (const Item& item : items) {
            fields += ivra::format_printf(L"[%02x][%04x]", unsigned{item.type}, item.bytes.size());
        }
        return fields + ivra::format_printf(L"[%02x]", unsigned{value});
    }

    void set_file_attribute(std::uint8_t item_type, Bytes bytes) { set_item(2, item_type, std::move(bytes)); }
    void set_analysis_info(std::uint8_t item_type, Bytes bytes) { set_item(3, item_type, std::move(bytes)); }
    void set_value(std::uint16_t v) { value = v, flags |= flag_value; }

    // The length that `write` gives it, with the body's prefix: measured without writing, and refused as `write`
    // refuses it.
    std::size_t raw_length() const;
    // An item whose flag is set but which has no bytes is refused.
    void write(WireWriter& out) const;
    static FileStatBody read(WireReader& in);
    bool operator==(const FileStatBody&) const = default;

  private:
    void set_item(std::size_t i, std::uint8_t item_type, Bytes bytes) {
        items[i] = {item_type, std::move(bytes)};
        flags |= item_flags[i];
    }
};

struct FileRequestExtraOptionsBody {
    static constexpr BodyType type = BodyType::file_request_extra_options;
    static constexpr Tail tail = Tail::short_rest;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t kind_transfer = 1;
    static constexpr std::uint16_t option_directory_enter = 0x8000;
    static constexpr std::uint16_t option_directory_exit = 0x4000;
    static constexpr std::uint16_t option_implied_directories = 0x2000;
    static constexpr std::uint16_t option_through_link = 0x0800;
    static constexpr std::uint16_t option_through_link2 = 0x0400;
    static constexpr std::wstring_view record_owner =
        L"_kyv::proto::msg::_struct::body::KyvpStructTransferFileRequestExtraOptions";
    std::uint8_t kind = kind_transfer;
    std::optional<std::uint16_t> option_word;  // the options record of kind 1
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::none};
    // The kind and where the options record lies (null without one).
    std::wstring trace_fields() const {
        const void* record = option_word ? &*option_word : nullptr;
        return ivra::format_printf(L"[%02x][%p]", unsigned{kind}, record);
    }

    void write(WireWriter& out) const {
        out.u8(kind).u8(0).u16(0);
        if (!option_word) return;
        out.u16(*option_word).zeros(6);
        ivra::log_investigation(record_owner, L"[%04x]", unsigned{*option_word});
    }
    // A kind other than 1 raises IvraIllegalArgumentException.
    static FileRequestExtraOptionsBody read(WireReader& in);
    bool operator==(const FileRequestExtraOptionsBody&) const = default;
};

// The copy, overwrite and failure modes of a request: 16 bits.
struct ModeBody {
    static constexpr BodyType type = BodyType::mode;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint16_t mode = 0;
    static constexpr TraceForm trace_form{.write = TraceEnd::none, .read = TraceEnd::none};
    std::wstring trace_fields() const { return ivra::format_printf(L"[%04x]", unsigned{mode}); }
    std::wstring trace_fields_read() const { return ivra::format_printf(L"[00][%04x]", unsigned{mode}); }

    // ORs (a & 0x0f) << 12, (b & 0x3f) << 4 and c & 0x0f into the word.
    void set_mode(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
        mode |= static_cast<std::uint16_t>((a & 0x0F) << 12 | (b & 0x3F) << 4 | (c & 0x0F));
    }
    void write(WireWriter& out) const { out.u16(mode).u16(0); }
    static ModeBody read(WireReader& in) {
        ModeBody body{.mode = in.u16()};
        in.u16();
        return body;
    }
    bool operator==(const ModeBody&) const = default;
};

struct DirectoryRequestBody {
    static constexpr BodyType type = BodyType::directory_request;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_request = 0x80;
    std::uint8_t flags = 0;
    std::uint8_t attribute_type = 0;
    Bytes path;
    Bytes attribute;

    void write(WireWriter& out) const;
    static DirectoryRequestBody read(WireReader& in);
    bool operator==(const DirectoryRequestBody&) const = default;
};

// The request bodies of the remote file operations: request type, option bytes, the separator of the path bytes
// and the path; three layouts of the same 8 fixed bytes.
template <BodyType Type>
struct RemoteRequestBody {
    static constexpr BodyType type = Type;
    static constexpr Tail tail = Tail::any;
    static constexpr std::wstring_view owner = owner_of(Type);
    static constexpr bool has_second_option = Type == BodyType::remove_file_request ||
                                              Type == BodyType::rename_file_request ||
                                              Type == BodyType::link_file_request;
    static constexpr std::uint8_t option_not_directory = 0x80;  // remove
    static constexpr std::uint8_t option_directory = 0x40;
    std::uint8_t request_type = 0;
    std::uint8_t option = 0;
    std::uint8_t option2 = 0;  // remove, rename and link only
    std::uint8_t separator = 0;
    Bytes path;
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::none};
    std::wstring trace_fields() const {
        if constexpr (has_second_option) {
            return ivra::format_printf(L"[%02x][%02x][%02x][%02x][%04x]", unsigned{request_type}, unsigned{option},
                                       unsigned{option2}, unsigned{separator}, path.size());
        } else {
            return ivra::format_printf(L"[%02x][%02x][%02x][%04x]", unsigned{request_type}, unsigned{option},
                                       unsigned{separator}, path.size());
        }
    }

    void set_path(Bytes bytes) { path = std::move(bytes), separator = path_separator_backslash; }
    void write(WireWriter& out) const {
        if (path.size() > 0xFFFF) out.fail(L"A path is over 65535 bytes.");
        const auto length = static_cast<std::uint16_t>(path.size());
        out.u8(request_type).u8(option);
        if constexpr (Type == BodyType::change_file_attributes_request) {
            out.u8(0).u8(separator).u16(length).u16(0);
        } else if constexpr (Type == BodyType::make_directory_request) {
            out.u16(0).u8(separator).u8(0).u16(length);
        } else {
            out.u8(0).u8(option2).u8(separator).u8(0).u16(length);
        }
        out.bytes(path);
    }
    static RemoteRequestBody read(WireReader& in) {
        RemoteRequestBody body{.request_type = in.u8(), .option = in.u8()};
        std::uint16_t length = 0;
        if constexpr (Type == BodyType::change_file_attributes_request) {
            in.u8();
            body.separator = in.u8();
            length = in.u16();
            in.u16();
        } else if constexpr (Type == BodyType::make_directory_request) {
            in.u16();
            body.separator = in.u8();
            in.u8();
            length = in.u16();
        } else {
            in.u8();
            body.option2 = in.u8();
            body.separator = in.u8();
            in.u8();
            length = in.u16();
        }
        body.path = take(in, length);
        return body;
    }
    bool operator==(const RemoteRequestBody&) const = default;
};
using RemoveFileRequestBody = RemoteRequestBody<BodyType::remove_file_request>;
using MakeDirectoryRequestBody = RemoteRequestBody<BodyType::make_directory_request>;
using RenameFileRequestBody = RemoteRequestBody<BodyType::rename_file_request>;
using LinkFileRequestBody = RemoteRequestBody<BodyType::link_file_request>;
using ChangeFileAttributesRequestBody = RemoteRequestBody<BodyType::change_file_attributes_request>;

}  // namespace kyv::proto
