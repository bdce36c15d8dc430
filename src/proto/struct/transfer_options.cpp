#include "proto/struct/transfer_options.h"

namespace kyv::proto {
namespace {

enum class Kind : std::uint8_t { integer, text, given_path, filter_rule, modifier, map };

// Where a field is announced and what it holds. Word 16 stands for the file-I/O extension word (field 42).
struct FieldSpec {
    std::uint8_t word = 0;
    std::uint32_t bit = 0;
    Kind kind = Kind::integer;
    std::uint8_t width = 0;
    bool ored = false;             // a flag word: setters OR their bits into it
    bool marks_extension = false;  // an option of the sync_ex2 groups
};

constexpr std::uint8_t fio_word = 16;

constexpr std::array<FieldSpec, 49> specs = [] {
    std::array<FieldSpec, 49> s{};
    auto integer = [](std::uint8_t word, std::uint32_t bit, std::uint8_t width, bool marks = false) {
        return FieldSpec{word, bit, Kind::integer, width, false, marks};
    };
    auto flag_word = [](std::uint8_t word, std::uint32_t bit, std::uint8_t width, bool marks = false) {
        return FieldSpec{word, bit, Kind::integer, width, true, marks};
    };
    auto text = [](std::uint8_t word, std::uint32_t bit, bool marks = false) {
        return FieldSpec{word, bit, Kind::text, 0, false, marks};
    };
    s[1] = integer(1, 0x0002, 8);
    s[2] = integer(1, 0x0001, 8);
    s[3] = integer(3, 0x0002, 4);
    s[4] = text(7, 0x4000);
    s[5] = text(7, 0x2000);
    s[6] = integer(0, 0x8000, 8);
    s[7] = text(0, 0x4000);
    s[8] = integer(8, 0x0080, 4);
    s[9] = integer(8, 0x0040, 4);
    s[10] = integer(8, 0x0020, 4);
    s[11] = integer(8, 0x0010, 4);
    s[12] = integer(8, 0x0008, 4);
    s[13] = integer(8, 0x0002, 4);
    s[14] = text(8, 0x0004);
    s[15] = text(8, 0x0001);
    s[16] = integer(0, 0x0800, 4);
    s[17] = FieldSpec{0, 0x0400, Kind::given_path};
    s[18] = flag_word(0, 0x0002, 4);
    s[19] = flag_word(1, 0x0008, 2);
    s[20] = integer(1, 0x0004, 4);
    s[21] = flag_word(3, 0x1000, 2, true);
    s[22] = FieldSpec{3, 0x0200, Kind::filter_rule, 0, false, true};
    s[23] = flag_word(3, 0x0100, 2, true);
    s[24] = flag_word(3, 0x0080, 2, true);
    s[25] = text(3, 0x0010, true);
    s[26] = text(3, 0x0008, true);
    s[27] = integer(3, 0x0004, 8, true);
    s[28] = integer(3, 0x0001, 4);
    s[29] = FieldSpec{4, 0x0080, Kind::modifier, 0, false, true};
    s[30] = FieldSpec{4, 0x0040, Kind::map, 0, false, true};
    s[31] = FieldSpec{4, 0x0020, Kind::map, 0, false, true};
    // The rw word marks the sync_ex2 groups only through its rw flags (0xe000), not through its als flags.
    s[32] = flag_word(7, 0x0800, 2);
    s[33] = flag_word(7, 0x0400, 2, true);
    s[34] = flag_word(8, 0x0100, 2, true);
    s[35] = integer(7, 0x1000, 8);
    s[36] = text(7, 0x0200);
    s[37] = text(7, 0x0100);
    s[38] = integer(7, 0x0080, 2);
    s[39] = integer(7, 0x0040, 2);
    s[40] = text(7, 0x0020);
    s[41] = text(7, 0x0010);
    s[42] = flag_word(7, 0x0008, 4);
    s[43] = integer(fio_word, 0x00008000, 4);
    s[44] = integer(fio_word, 0x00004000, 4);
    s[45] = integer(fio_word, 0x00001000, 8);
    s[46] = integer(fio_word, 0x00000800, 4);
    s[47] = integer(fio_word, 0x00000200, 1);
    s[48] = integer(fio_word, 0x00000100, 8);
    return s;
}();

const wchar_t* null_text(TransferField field) {
    switch (field) {
        case TransferField::given_path:
        case TransferField::owner_name:
        case TransferField::group_name:
            return L"The given length of a path is over zero, but the given buffer for that is null.";
        case TransferField::filter_rule:
        case TransferField::files_from:
        case TransferField::files_from_src_dir:
            return L"The given length of a filter is over zero, but the given buffer for that is null.";
        case TransferField::backup_dir:
            return L"The given length of a directory is over zero, but the given buffer for that is null.";
        case TransferField::als_prefix:
            return L"The given length of a prefix is over zero, but the given buffer for that is null.";
        case TransferField::als_temp_dir:
            return L"The given length of a ALS temporary directory is over zero, but the given buffer for that is "
                   L"null.";
        case TransferField::als_part_dir:
            return L"The given length of a ALS partial directory is over zero, but the given buffer for that is null.";
        default:
            return L"The given length of a suffix is over zero, but the given buffer for that is null.";
    }
}

void write_integer(WireWriter& out, std::uint64_t value, std::uint8_t width) {
    switch (width) {
        case 1:
            out.u8(static_cast<std::uint8_t>(value));
            break;
        case 2:
            out.u16(static_cast<std::uint16_t>(value));
            break;
        case 4:
            out.u32(static_cast<std::uint32_t>(value));
            break;
        default:
            out.u64(value);
            break;
    }
}

std::uint64_t read_integer(WireReader& in, std::uint8_t width) {
    switch (width) {
        case 1:
            return in.u8();
        case 2:
            return in.u16();
        case 4:
            return in.u32();
        default:
            return in.u64();
    }
}

}  // namespace

bool TransferExtraOptions::has(TransferField field) const {
    const FieldSpec& spec = specs[index(field)];
    if (spec.word == fio_word) {
        return has(TransferField::fio_ext) && (values_[index(TransferField::fio_ext)] & spec.bit) != 0;
    }
    return (words[spec.word] & spec.bit) != 0;
}

ByteView TransferExtraOptions::text(TransferField field) const {
    return has(field) ? ByteView(texts_[index(field)]) : ByteView{};
}

void TransferExtraOptions::announce(TransferField field) {
    const FieldSpec& spec = specs[index(field)];
    if (spec.word == fio_word) {
        values_[index(TransferField::fio_ext)] |= spec.bit;
        words[7] |= specs[index(TransferField::fio_ext)].bit;
    } else {
        words[spec.word] |= static_cast<std::uint16_t>(spec.bit);
    }
    if (spec.marks_extension) {
        values_[index(TransferField::extension)] |= extension_sync_ex2;
        words[0] |= word0_extension;
    }
}

void TransferExtraOptions::set(TransferField field, std::uint64_t value) {
    const FieldSpec& spec = specs[index(field)];
    if (spec.kind != Kind::integer) structure_error(owner, L"The field holds no integer.");
    if (spec.ored) {
        values_[index(field)] |= value;
    } else {
        values_[index(field)] = value;
    }
    announce(field);
    if (field == TransferField::flt && (value & 0x0C00) != 0)
        values_[index(TransferField::extension)] |= extension_flt5;
    if (field == TransferField::rw_als && (value & 0xE000) != 0) {
        values_[index(TransferField::extension)] |= extension_sync_ex2;
        words[0] |= word0_extension;
    }
}

void TransferExtraOptions::set_text(TransferField field, Bytes text) {
    if (specs[index(field)].kind != Kind::text) structure_error(owner, L"The field holds no text.");
    if ((field == TransferField::owner_name || field == TransferField::group_name) && text.empty()) {
        words[specs[index(field)].word] &= static_cast<std::uint16_t>(~specs[index(field)].bit);
        texts_[index(field)].clear();
        return;
    }
    if (text.size() > 0xFFFF) structure_error(owner, null_text(field));
    texts_[index(field)] = std::move(text);
    announce(field);
}

void TransferExtraOptions::set_given_path(std::uint16_t flags, Bytes path) {
    values_[index(TransferField::given_path)] = flags;
    texts_[index(TransferField::given_path)] = std::move(path);
    announce(TransferField::given_path);
}

void TransferExtraOptions::set_filter_rule(std::uint8_t rule_type, std::uint32_t value, Bytes text) {
    rule_type_ = rule_type;
    values_[index(TransferField::filter_rule)] = value;
    texts_[index(TransferField::filter_rule)] = std::move(text);
    announce(TransferField::filter_rule);
}

void TransferExtraOptions::set_mode_modifier(const ModeModifierWire& modifier) {
    modifier_ = modifier;
    announce(TransferField::mode_modifier);
}

void TransferExtraOptions::set_map(TransferField field, OwnerMapWire map) {
    maps_[field == TransferField::owner_map ? 0 : 1] = std::move(map);
    announce(field);
}

std::size_t TransferExtraOptions::size() const {
    std::size_t size = 32;
    for (std::size_t i = 1; i < specs.size(); ++i) {
        const auto field = static_cast<TransferField>(i);
        if (!has(field)) continue;
        switch (specs[i].kind) {
            case Kind::integer:
                size += specs[i].width;
                break;
            case Kind::text:
                size += 2 + texts_[i].size();
                break;
            case Kind::given_path:
                size += 4 + texts_[i].size();
                break;
            case Kind::filter_rule:
                size += 8 + texts_[i].size();
                break;
            case Kind::modifier:
                size += 18;
                break;
            case Kind::map: {
                const OwnerMapWire& map = maps_[field == TransferField::owner_map ? 0 : 1];
                size += 2 + 2 + map.from.size() + 2 + map.to.size();
                break;
            }
        }
    }
    return size;
}

void TransferExtraOptions::write(WireWriter& out) const {
    for (std::uint16_t word : words) out.u16(word);
    for (std::size_t i = 1; i < specs.size(); ++i) {
        const auto field = static_cast<TransferField>(i);
        if (!has(field)) continue;
        switch (specs[i].kind) {
            case Kind::integer:
                write_integer(out, values_[i], specs[i].width);
                break;
            case Kind::text:
                out.sized16(texts_[i]);
                break;
            case Kind::given_path:
                out.u16(static_cast<std::uint16_t>(values_[i])).sized16(texts_[i]);
                break;
            case Kind::filter_rule:
                out.u8(rule_type_).u8(0).u32(static_cast<std::uint32_t>(values_[i]));
                // The rule text's length takes the two bytes that complete the field's 8 fixed bytes.
                out.sized16(texts_[i]);
                break;
            case Kind::modifier:
                modifier_.write(out);
                break;
            case Kind::map: {
                const OwnerMapWire& map = maps_[field == TransferField::owner_map ? 0 : 1];
                out.u16(map.flags).sized16(map.from).sized16(map.to);
                break;
            }
        }
    }
}

TransferExtraOptions TransferExtraOptions::read(WireReader& in) {
    TransferExtraOptions options;
    for (std::uint16_t& word : options.words) word = in.u16();
    for (std::size_t i = 1; i < specs.size(); ++i) {
        const auto field = static_cast<TransferField>(i);
        if (!options.has(field)) continue;
        switch (specs[i].kind) {
            case Kind::integer:
                options.values_[i] = read_integer(in, specs[i].width);
                break;
            case Kind::text:
                options.texts_[i] = in.sized16();
                break;
            case Kind::given_path:
                options.values_[i] = in.u16();
                options.texts_[i] = in.sized16();
                break;
            case Kind::filter_rule:
                options.rule_type_ = in.u8();
                in.u8();
                options.values_[i] = in.u32();
                options.texts_[i] = in.sized16();
                break;
            case Kind::modifier:
                options.modifier_ = ModeModifierWire::read(in);
                break;
            case Kind::map: {
                OwnerMapWire& map = options.maps_[field == TransferField::owner_map ? 0 : 1];
                map.flags = in.u16();
                map.from = in.sized16();
                map.to = in.sized16();
                break;
            }
        }
    }
    in.skip(in.remaining());
    return options;
}

}  // namespace kyv::proto
