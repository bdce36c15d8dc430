// Mode specifications in the style of chmod (u+rwx,go-w  644  Fa+X), parsed into modifiers: each one change of the
// twelve permission bits of a file mode. The list of them travels with the transfer properties and is applied to
// each transferred file's mode.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/shared_data.h"

namespace kyv {

class KyvuUnixModeModifier : public NotSharedData<KyvuUnixModeModifier> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuUnixModeModifier";

    // type_flags
    static constexpr std::uint16_t files_only = 0x8000;         // prefix "F"
    static constexpr std::uint16_t directories_only = 0x4000;   // prefix "D"
    static constexpr std::uint16_t conditional_execute = 0x80;  // "X"
    static constexpr std::uint16_t copy_user = 0x40;            // "u" after an operator
    static constexpr std::uint16_t copy_group = 0x20;
    static constexpr std::uint16_t copy_others = 0x10;
    // who
    static constexpr std::uint16_t who_user = 0x9C0;  // set-user-id and the user's rwx
    static constexpr std::uint16_t who_group = 0x438;
    static constexpr std::uint16_t who_others = 0x207;
    static constexpr std::uint16_t who_all = 0xFFF;
    // perms
    static constexpr std::uint16_t perm_read = 0x124;
    static constexpr std::uint16_t perm_write = 0x092;
    static constexpr std::uint16_t perm_execute = 0x049;
    static constexpr std::uint16_t perm_set_id = 0xC00;
    static constexpr std::uint16_t perm_sticky = 0x200;
    // ops
    static constexpr std::uint8_t op_assign = 1;  // "="
    static constexpr std::uint8_t op_add = 2;     // "+"
    static constexpr std::uint8_t op_remove = 4;  // "-"

    std::uint16_t type_flags = 0;
    std::uint16_t who = 0;              // 0: the bits that the umask leaves
    std::array<std::uint8_t, 8> ops{};  // in the order written; the first 0 ends them
    std::uint16_t perms = 0;

    static std::unique_ptr<KyvuUnixModeModifier> create() { return std::make_unique<KyvuUnixModeModifier>(); }
    // "=", "+" or "-" into the first free slot; another character: IvraIllegalArgumentException; no free slot:
    // IvraIllegalStateException.
    void add_op(wchar_t op);
    // Codes up to the first 0; a code other than 1, 2 or 4: IvraIllegalArgumentException.
    void set_ops(std::span<const std::uint8_t, 8> codes);

    // The mode after this modifier, for a file or a directory under the given umask. Only the twelve permission bits
    // change. "X" adds execute when the current mode has any execute bit, whatever the kind of the entry.
    std::uint32_t apply(std::uint32_t mode, bool is_directory, std::uint32_t umask) const;
};

// An ordered list of modifiers (copies), walked with rewind, has_next and next.
class KyvuUnixModeModifierList {
  public:
    virtual ~KyvuUnixModeModifierList() = default;

    void add(const KyvuUnixModeModifier& modifier) { modifiers_.push_back(modifier); }
    void clear() {
        modifiers_.clear();
        started_ = false;
    }
    void assign(const KyvuUnixModeModifierList& other) { *this = other; }
    void rewind() {
        cursor_ = 0;
        started_ = true;
    }
    bool has_next() const { return started_ && cursor_ < modifiers_.size(); }
    // Not started or at the end: IvraIllegalStateException.
    const KyvuUnixModeModifier& next();

    std::size_t size() const noexcept { return modifiers_.size(); }
    bool empty() const noexcept { return modifiers_.empty(); }
    auto begin() const { return modifiers_.begin(); }
    auto end() const { return modifiers_.end(); }
    // Applies every modifier in order.
    std::uint32_t apply(std::uint32_t mode, bool is_directory, std::uint32_t umask) const;

  private:
    std::vector<KyvuUnixModeModifier> modifiers_;
    bool started_ = false;
    std::size_t cursor_ = 0;
};

// Reads a specification clause by clause; one clause may give several modifiers (u+r-w gives u+r and u-w). A
// character not allowed where it stands throws IvraIllegalArgumentException, an empty clause or a ninth operator
// IvraIllegalStateException, an unreadable octal number IvraStdException. Not reusable after an error.
class KyvuUnixModeModifiersParser {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::util::KyvuUnixModeModifiersParser";

    explicit KyvuUnixModeModifiersParser(std::wstring spec) : spec_(std::move(spec)) {}
    virtual ~KyvuUnixModeModifiersParser() = default;
    static std::unique_ptr<KyvuUnixModeModifiersParser> create(std::wstring spec) {
        return std::make_unique<KyvuUnixModeModifiersParser>(std::move(spec));
    }

    // Starts over and parses the first modifier.
    void begin();
    // The modifier parsed ahead (null at the end), then parses the one after it. Before begin:
    // "Internal error." and IvraIllegalStateException.
    std::unique_ptr<KyvuUnixModeModifier> next();
    // Parses the whole text and discards the result: a syntax error surfaces as its exception.
    static void validate(std::wstring_view spec);
    // Every modifier of the text, in order.
    static KyvuUnixModeModifierList parse(std::wstring_view spec);

  private:
    std::unique_ptr<KyvuUnixModeModifier> parse_modifier();

    std::wstring spec_;
    bool begun_ = false;
    std::wstring work_;
    std::size_t rest_ = 0;
    std::unique_ptr<KyvuUnixModeModifier> pending_;
    bool clause_open_ = false;
    std::wstring clause_;
    std::size_t cursor_ = 0;
    int state_ = 0;
    std::uint16_t clause_who_ = 0;
    std::uint16_t clause_prefix_ = 0;
};

}  // namespace kyv
