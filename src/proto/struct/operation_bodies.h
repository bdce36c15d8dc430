// Bodies that name an operation and its paths: Destination, Source, DestinationList, Path, OperationIndicator,
// OperationOptions and OperationModuleControl.
#pragma once

#include <vector>

#include "proto/struct/body.h"

namespace kyv::proto {

// One path inside a body: flags (bit 0: another path follows), a zero byte, L, the L bytes; not padded.
struct PathRecord {
    static constexpr std::uint8_t flag_more = 0x01;
    std::uint8_t flags = 0;
    Bytes path;  // in the session's transfer encoding, no terminator

    std::size_t size() const noexcept { return 4 + path.size(); }
    void write(WireWriter& out) const { out.u8(flags).u8(0).sized16(path); }
    static PathRecord read(WireReader& in) {
        PathRecord record{.flags = in.u8()};
        in.u8();
        record.path = in.sized16();
        return record;
    }
    bool operator==(const PathRecord&) const = default;
};

struct DestinationBody {
    static constexpr BodyType type = BodyType::destination;
    static constexpr Tail tail = Tail::short_rest;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::wstring_view tail_text =
        L"Insufficient length to read at a structure of destination extention body.";
    Bytes path;
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::dots};

    void write(WireWriter& out) const { PathRecord{.path = path}.write(out); }
    static DestinationBody read(WireReader& in);
    std::wstring trace_fields() const { return ivra::format_printf(L"[PATH(%zu)]", 4 + path.size()); }
    bool operator==(const DestinationBody&) const = default;
};

struct PathBody {
    static constexpr BodyType type = BodyType::path;
    static constexpr Tail tail = Tail::short_rest;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::wstring_view tail_text =
        L"Insufficient length to read at a structure of path extention body.";
    std::uint8_t option1 = 0;
    std::uint8_t option2 = 0;
    Bytes path;

    void write(WireWriter& out) const {
        out.u8(option1).u8(option2).u16(0);
        PathRecord{.path = path}.write(out);
    }
    static PathBody read(WireReader& in);
    bool operator==(const PathBody&) const = default;
};

// Source (6) and DestinationList (81): list flags and any number of paths; every path but the last carries bit 0.
template <BodyType Type>
struct PathListBody {
    static constexpr BodyType type = Type;
    static constexpr Tail tail = Tail::short_rest;
    static constexpr std::wstring_view owner = owner_of(Type);
    static constexpr std::uint8_t flag_paths = 0x01;
    static constexpr std::uint8_t flag_complete = 0x80;  // Source: the operation's source list is complete
    // The most that add_path lets the raw length reach.
    static constexpr std::size_t limit = 65530;
    std::uint8_t flags = 0;
    std::vector<Bytes> paths;
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::dots_pad};
    std::wstring trace_fields() const { return ivra::format_printf(L"[PATHs(%zu)]", paths.size()); }

    std::size_t raw_length() const noexcept {
        std::size_t length = 8;
        for (const auto& p : paths) length += 4 + p.size();
        return length;
    }
    // Refused with KyvpStructException when the raw length would pass the limit.
    void add_path(Bytes path) {
        if (raw_length() + path.size() > limit) {
            structure_error(owner, Type == BodyType::source ? L"The length of source is over the limit each container."
                                                            : L"The length of destination list is over the limit each "
                                                              L"container.");
        }
        paths.push_back(std::move(path));
    }
    // Index at or past the number of paths: KyvpStructException.
    std::size_t get_path_length(std::size_t index) const {
        if (index >= paths.size())
            structure_error(owner, L"The given index of a path is over the number of paths saved.");
        return paths[index].size();
    }
    void write(WireWriter& out) const {
        const auto list_flags = static_cast<std::uint8_t>(paths.empty() ? flags & ~flag_paths : flags | flag_paths);
        out.u8(list_flags).u8(0).u16(0);
        for (std::size_t i = 0; i < paths.size(); ++i) {
            PathRecord{.flags = i + 1 < paths.size() ? PathRecord::flag_more : std::uint8_t{0}, .path = paths[i]}.write(
                out);
        }
    }
    static PathListBody read(WireReader& in) {
        // Bit 0 is the list's structure, which `paths` holds.
        const std::uint8_t list_flags = in.u8();
        PathListBody body{.flags = static_cast<std::uint8_t>(list_flags & ~flag_paths)};
        in.skip(3);
        if ((list_flags & flag_paths) == 0) return body;
        // Each path takes at least 4 bytes of the body, so the list ends with it.
        PathRecord record;
        do {
            record = PathRecord::read(in);
            body.paths.push_back(std::move(record.path));
        } while ((record.flags & PathRecord::flag_more) != 0);
        return body;
    }
    bool operator==(const PathListBody&) const = default;
};
using SourceBody = PathListBody<BodyType::source>;
using DestinationListBody = PathListBody<BodyType::destination_list>;

struct OperationIndicatorBody {
    static constexpr BodyType type = BodyType::operation_indicator;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr bool log_internal_error = true;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_initiator = 0x01;
    std::uint8_t flags = 0;
    std::uint8_t operation = 0;
    std::uint16_t sequence = 0;
    static constexpr TraceForm trace_form{.write = TraceEnd::none, .read = TraceEnd::none};
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%02x][%04x]", unsigned{operation}, unsigned{sequence});
    }

    void write(WireWriter& out) const { out.u8(flags).u8(operation).u16(sequence); }
    static OperationIndicatorBody read(WireReader& in) {
        return {.flags = in.u8(), .operation = in.u8(), .sequence = in.u16()};
    }
    bool operator==(const OperationIndicatorBody&) const = default;
};

// The option word travels low byte first.
struct OperationOptionsBody {
    static constexpr BodyType type = BodyType::operation_options;
    static constexpr Tail tail = Tail::one_unit;
    static constexpr bool log_internal_error = true;
    static constexpr std::wstring_view owner = owner_of(type);
    std::uint32_t options = 0;
    static constexpr TraceForm trace_form{.write = TraceEnd::none, .read = TraceEnd::none};
    std::wstring trace_fields() const { return ivra::format_printf(L"[%08x]", options); }

    void write(WireWriter& out) const { out.u32le(options); }
    static OperationOptionsBody read(WireReader& in) { return {.options = in.u32le()}; }
    bool operator==(const OperationOptionsBody&) const = default;
};

// One or two units, never padded: flag 0x40 the module named by the code has finished; 0x80 two values follow.
struct OperationModuleControlBody {
    static constexpr BodyType type = BodyType::operation_module_control;
    static constexpr Tail tail = Tail::none;
    static constexpr std::wstring_view owner = owner_of(type);
    static constexpr std::uint8_t flag_finished = 0x40;
    static constexpr std::uint8_t flag_values = 0x80;
    std::uint8_t flags = 0;
    std::uint8_t code = 0;
    std::uint16_t value = 0;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    static constexpr TraceForm trace_form{.write = TraceEnd::dots_pad, .read = TraceEnd::none};
    std::wstring trace_fields() const {
        return ivra::format_printf(L"[%02x][%02x][%04x]", unsigned{flags}, unsigned{code}, unsigned{value});
    }

    void write(WireWriter& out) const {
        out.u8(flags).u8(code).u16(value);
        if ((flags & flag_values) != 0) out.u32(value1).u32(value2);
    }
    static OperationModuleControlBody read(WireReader& in) {
        OperationModuleControlBody body{.flags = in.u8(), .code = in.u8(), .value = in.u16()};
        if ((body.flags & flag_values) != 0) {
            if (in.remaining() != 8) structure_error(owner);
            body.value1 = in.u32();
            body.value2 = in.u32();
        }
        return body;
    }
    bool operator==(const OperationModuleControlBody&) const = default;
};

}  // namespace kyv::proto
