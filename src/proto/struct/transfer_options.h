// The transfer options (kind 1 of an OperationExtraOptions body): 16 option words of 16 bits, whose bits are
// options of their own or announce a field, then the announced fields in the fixed order of their numbers.
//
//   words 0..15 | field 1 if announced | field 2 if announced | ... | field 48 if announced
//
// Integers are big-endian; a text is a 16-bit length and its bytes; fields 43 to 48 are announced by bits of the
// file-I/O extension word (field 42) and present only with it.
#pragma once

#include <array>
#include <cstdint>

#include "proto/struct/body.h"

namespace kyv::proto {

// The field numbers.
enum class TransferField : std::uint8_t {
    min_size = 1,
    max_size = 2,
    max_delete = 3,
    backup_dir = 4,
    backup_suffix = 5,
    buffer_size = 6,
    in_d_pattern = 7,
    mode1 = 8,
    mode2 = 9,
    mode3 = 10,
    mode4 = 11,
    owner_id = 12,
    group_id = 13,
    owner_name = 14,
    group_name = 15,
    num_sources = 16,
    given_path = 17,
    extension = 18,
    sync_ex2_1 = 19,
    mod_win = 20,
    del = 21,
    filter_rule = 22,
    flt = 23,
    strtg = 24,
    files_from_src_dir = 25,
    files_from = 26,
    bwlimit = 27,
    field28 = 28,
    mode_modifier = 29,
    owner_map = 30,
    group_map = 31,
    rw_als = 32,
    link = 33,
    preserve_detail = 34,
    als_threshold = 35,
    als_prefix = 36,
    als_suffix = 37,
    als_prefix_number = 38,
    als_suffix_number = 39,
    als_temp_dir = 40,
    als_part_dir = 41,
    fio_ext = 42,
    local_align = 43,
    remote_align = 44,
    align_io_threshold = 45,
    max_events = 46,
    pre_alloc = 47,
    pre_alloc_unit = 48,
};

// A mode modifier in its 18-byte wire form: the first 16-bit field, the second and fourth as 32 bits, and the
// 8-byte field as it lies in memory.
struct ModeModifierWire {
    std::uint16_t first = 0;
    std::uint32_t second = 0;
    std::uint32_t fourth = 0;
    std::array<std::uint8_t, 8> raw{};

    void write(WireWriter& out) const { out.u16(first).u32(second).u32(fourth).bytes(raw); }
    static ModeModifierWire read(WireReader& in) {
        ModeModifierWire m{.first = in.u16(), .second = in.u32(), .fourth = in.u32()};
        ByteView r = in.view(8);
        std::copy(r.begin(), r.end(), m.raw.begin());
        return m;
    }
    bool operator==(const ModeModifierWire&) const = default;
};

// An owner or group map: its rule flags, the from pattern and the to value.
struct OwnerMapWire {
    std::uint16_t flags = 0;
    Bytes from;
    Bytes to;
    bool operator==(const OwnerMapWire&) const = default;
};

struct TransferExtraOptions {
    static constexpr std::wstring_view owner = L"_kyv::proto::msg::_struct::body::KyvpStructTransferExtraOptions";
    static constexpr std::uint16_t word0_extension = 0x0002;
    static constexpr std::uint32_t extension_sync_ex2 = 0x8000;
    static constexpr std::uint32_t extension_flt5 = 0x4000;
    static constexpr std::uint16_t word8_owner_name = 0x0004;
    static constexpr std::uint16_t word8_group_name = 0x0001;

    std::array<std::uint16_t, 16> words{};

    // ORs bits into an option word.
    void set_flags(std::size_t word, std::uint16_t bits) { words.at(word) |= bits; }
    bool has_flags(std::size_t word, std::uint16_t bits) const { return (words.at(word) & bits) == bits; }

    // Stores an integer field (flag words are ORed) and sets its announcing bit, and for the options of the
    // sync_ex2 groups the extension word as well.
    void set(TransferField field, std::uint64_t value);
    // Stores a text field; for the owner and group names a length of 0 clears the announcing bit.
    void set_text(TransferField field, Bytes text);
    void set_given_path(std::uint16_t flags, Bytes path);
    void set_filter_rule(std::uint8_t rule_type, std::uint32_t value, Bytes text);
    void set_mode_modifier(const ModeModifierWire& modifier);
    void set_owner_map(OwnerMapWire map) { set_map(TransferField::owner_map, std::move(map)); }
    void set_group_map(OwnerMapWire map) { set_map(TransferField::group_map, std::move(map)); }

    bool has(TransferField field) const;
    // 0 or empty when the field is not announced.
    std::uint64_t value(TransferField field) const { return has(field) ? values_[index(field)] : 0; }
    ByteView text(TransferField field) const;
    std::uint8_t filter_rule_type() const { return rule_type_; }
    const ModeModifierWire& mode_modifier() const { return modifier_; }
    const OwnerMapWire& owner_map() const { return maps_[0]; }
    const OwnerMapWire& group_map() const { return maps_[1]; }

    // The structure's size on the wire, computed without wrap-around.
    std::size_t size() const;
    void write(WireWriter& out) const;
    // Reads the structure from the rest of `in`; the bytes after the last announced field are padding.
    static TransferExtraOptions read(WireReader& in);
    bool operator==(const TransferExtraOptions&) const = default;

  private:
    static std::size_t index(TransferField field) { return static_cast<std::size_t>(field); }
    void announce(TransferField field);
    void set_map(TransferField field, OwnerMapWire map);

    std::array<std::uint64_t, 49> values_{};  // integer fields, the flag word of field 17, the value of field 22
    std::array<Bytes, 49> texts_{};           // text fields, the path of field 17, the text of field 22
    std::uint8_t rule_type_ = 0;
    ModeModifierWire modifier_;
    std::array<OwnerMapWire, 2> maps_{};
};

}  // namespace kyv::proto
