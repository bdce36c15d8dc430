#include "base/mode_modifier.h"

#include <cerrno>

#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv {

namespace {

using Modifier = KyvuUnixModeModifier;

std::uint8_t op_code(wchar_t c) {
    switch (c) {
        case L'=':
            return Modifier::op_assign;
        case L'+':
            return Modifier::op_add;
        case L'-':
            return Modifier::op_remove;
        default:
            return 0;
    }
}

std::uint16_t perm_bits(wchar_t c) {
    switch (c) {
        case L'r':
            return Modifier::perm_read;
        case L'w':
            return Modifier::perm_write;
        case L'x':
            return Modifier::perm_execute;
        case L's':
            return Modifier::perm_set_id;
        case L't':
            return Modifier::perm_sticky;
        default:
            return 0;
    }
}

std::uint16_t who_bits(wchar_t c) {
    switch (c) {
        case L'u':
            return Modifier::who_user;
        case L'g':
            return Modifier::who_group;
        case L'o':
            return Modifier::who_others;
        case L'a':
            return Modifier::who_all;
        default:
            return 0;
    }
}

std::uint16_t copy_flag(wchar_t c) {
    switch (c) {
        case L'u':
            return Modifier::copy_user;
        case L'g':
            return Modifier::copy_group;
        case L'o':
            return Modifier::copy_others;
        default:
            return 0;
    }
}

// r, w and x of one class (shift 6 user, 3 group, 0 others) repeated into all three classes.
std::uint32_t spread(std::uint32_t mode, int shift) {
    std::uint32_t bits = 0;
    if (mode & (4u << shift)) bits |= Modifier::perm_read;
    if (mode & (2u << shift)) bits |= Modifier::perm_write;
    if (mode & (1u << shift)) bits |= Modifier::perm_execute;
    return bits;
}

}  // namespace

void KyvuUnixModeModifier::add_op(wchar_t op) {
    std::uint8_t code = op_code(op);
    if (code == 0) throw ivra::IvraIllegalArgumentException(std::wstring(class_name));
    for (std::uint8_t& slot : ops) {
        if (slot == 0) {
            slot = code;
            return;
        }
    }
    throw ivra::IvraIllegalStateException(std::wstring(class_name));
}

void KyvuUnixModeModifier::set_ops(std::span<const std::uint8_t, 8> codes) {
    ops.fill(0);
    for (std::size_t i = 0; i < codes.size() && codes[i] != 0; ++i) {
        if (codes[i] != op_assign && codes[i] != op_add && codes[i] != op_remove) {
            ops.fill(0);
            throw ivra::IvraIllegalArgumentException(std::wstring(class_name));
        }
        ops[i] = codes[i];
    }
}

std::uint32_t KyvuUnixModeModifier::apply(std::uint32_t mode, bool is_directory, std::uint32_t umask) const {
    if ((type_flags & directories_only) && !is_directory) return mode;
    if ((type_flags & files_only) && is_directory) return mode;
    std::uint32_t mask = who != 0 ? who : (0xFFFu & ~umask);
    std::uint32_t bits = perms;
    if ((type_flags & conditional_execute) && (mode & perm_execute)) bits |= perm_execute;
    if (type_flags & copy_user) bits |= spread(mode, 6);
    if (type_flags & copy_group) bits |= spread(mode, 3);
    if (type_flags & copy_others) bits |= spread(mode, 0);
    for (std::uint8_t op : ops) {
        if (op == 0) break;
        if (op == op_assign) {
            mode = (mask & bits) | (mode & ~mask);
        } else if (op == op_add) {
            mode |= mask & bits;
        } else {
            mode &= ~(mask & bits);
        }
    }
    return mode;
}

const KyvuUnixModeModifier& KyvuUnixModeModifierList::next() {
    if (!started_ || cursor_ >= modifiers_.size()) {
        throw ivra::IvraIllegalStateException(L"_kyv::util::KyvuUnixModeModifierList");
    }
    return modifiers_[cursor_++];
}

std::uint32_t KyvuUnixModeModifierList::apply(std::uint32_t mode, bool is_directory, std::uint32_t umask) const {
    for (const KyvuUnixModeModifier& modifier : modifiers_) mode = modifier.apply(mode, is_directory, umask);
    return mode;
}

void KyvuUnixModeModifiersParser::begin() {
    work_ = spec_;
    rest_ = 0;
    clause_open_ = false;
    begun_ = true;
    pending_ = parse_modifier();
}

std::unique_ptr<KyvuUnixModeModifier> KyvuUnixModeModifiersParser::next() {
    if (!begun_) {
        ivra::log_info_always(class_name, L"Internal error.");
        throw ivra::IvraIllegalStateException(std::wstring(class_name));
    }
    std::unique_ptr<KyvuUnixModeModifier> result = std::move(pending_);
    if (result) pending_ = parse_modifier();
    return result;
}

void KyvuUnixModeModifiersParser::validate(std::wstring_view spec) {
    KyvuUnixModeModifiersParser parser{std::wstring(spec)};
    parser.begin();
    while (parser.next()) {
    }
}

KyvuUnixModeModifierList KyvuUnixModeModifiersParser::parse(std::wstring_view spec) {
    KyvuUnixModeModifiersParser parser{std::wstring(spec)};
    KyvuUnixModeModifierList list;
    parser.begin();
    while (auto modifier = parser.next()) list.add(*modifier);
    return list;
}

// The clause grammar. States: 0 clause start, 1 after a prefix, 4 operator without who, 8 octal number, 12 who,
// 13 operator after who, 14 permissions, 16 a modifier ended inside the clause at an operator, which the next
// modifier reads again.
std::unique_ptr<KyvuUnixModeModifier> KyvuUnixModeModifiersParser::parse_modifier() {
    auto syntax = [](std::source_location where = std::source_location::current()) {
        return ivra::IvraIllegalArgumentException(std::wstring(class_name), {}, where);
    };
    if (!clause_open_) {
        if (rest_ >= work_.size()) return nullptr;
        std::size_t comma = work_.find(L',', rest_);
        std::size_t end = comma == std::wstring::npos ? work_.size() : comma;
        clause_ = work_.substr(rest_, end - rest_);
        rest_ = comma == std::wstring::npos ? work_.size() : comma + 1;
        clause_open_ = true;
        cursor_ = 0;
        state_ = 0;
        clause_who_ = 0;
        clause_prefix_ = 0;
    }
    auto modifier = KyvuUnixModeModifier::create();
    std::wstring digits;
    auto finish = [&] {
        modifier->type_flags |= clause_prefix_;
        modifier->who = clause_who_;
        return std::move(modifier);
    };

    for (; cursor_ < clause_.size(); ++cursor_) {
        wchar_t c = clause_[cursor_];
        bool is_op = op_code(c) != 0;
        bool is_perm = perm_bits(c) != 0 || c == L'X';
        bool is_who = who_bits(c) != 0;
        bool is_digit = c >= L'0' && c <= L'7';
        bool is_prefix = c == L'F' || c == L'D';
        auto set_perm = [&] {
            if (c == L'X') {
                modifier->type_flags |= KyvuUnixModeModifier::conditional_execute;
            } else {
                modifier->perms |= perm_bits(c);
            }
        };
        switch (state_) {
            case 0:
            case 1:
                if (is_op) {
                    modifier->add_op(c);
                    state_ = 4;
                } else if (is_who) {
                    clause_who_ |= who_bits(c);
                    state_ = 12;
                } else if (is_digit) {
                    digits += c;
                    state_ = 8;
                } else if (is_prefix && state_ == 0) {
                    clause_prefix_ =
                        c == L'F' ? KyvuUnixModeModifier::files_only : KyvuUnixModeModifier::directories_only;
                    state_ = 1;
                } else {
                    throw syntax();
                }
                break;
            case 4:
                if (is_op) {
                    modifier->add_op(c);
                } else if (is_perm) {
                    set_perm();
                    state_ = 14;
                } else if (is_digit) {
                    digits += c;
                    state_ = 8;
                } else {
                    throw syntax();
                }
                break;
            case 8:
                if (!is_digit) throw syntax();
                digits += c;
                break;
            case 12:
                if (is_op) {
                    modifier->add_op(c);
                    state_ = 13;
                } else if (is_perm) {
                    set_perm();
                    state_ = 14;
                } else if (is_who) {
                    clause_who_ |= who_bits(c);
                } else {
                    throw syntax();
                }
                break;
            case 13:
            case 14:
                if (is_op && state_ == 13) {
                    modifier->add_op(c);
                } else if (is_op) {
                    state_ = 16;
                    return finish();
                } else if (is_perm) {
                    set_perm();
                    state_ = 14;
                } else if (copy_flag(c) != 0) {
                    modifier->type_flags |= copy_flag(c);
                } else {
                    throw syntax();
                }
                break;
            case 16:
                if (!is_op) throw syntax();
                modifier->add_op(c);
                state_ = 13;
                break;
            default:
                throw syntax();
        }
    }

    clause_open_ = false;
    if (state_ == 0 || state_ == 1) throw ivra::IvraIllegalStateException(std::wstring(class_name));
    if (state_ == 8) {
        // One octal number; a value beyond the twelve permission bits is not a mode.
        unsigned value = 0;
        for (wchar_t d : digits) {
            value = value * 8 + static_cast<unsigned>(d - L'0');
            if (value > 07777) {
                throw ivra::IvraStdException(std::wstring(class_name), L"The mode number is out of range.", ERANGE);
            }
        }
        modifier->type_flags |= clause_prefix_;
        modifier->who = KyvuUnixModeModifier::who_all;
        modifier->perms = static_cast<std::uint16_t>(value);
        if (modifier->ops[0] == 0) modifier->add_op(L'=');
        return modifier;
    }
    return finish();
}

}  // namespace kyv
