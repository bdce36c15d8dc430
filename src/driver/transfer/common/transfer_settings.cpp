#include "driver/transfer/common/transfer_settings.h"

namespace kyv {

namespace {
template <std::size_t N>
std::wstring_view word_of(const std::array<std::wstring_view, N>& words, std::uint32_t value) noexcept {
    return value < N ? words[value] : std::wstring_view{};
}
}  // namespace

std::wstring_view mode_word(CopyMode mode) noexcept {
    static constexpr std::array<std::wstring_view, 5> words{L"ALLCOPY", L"UPDATE", L"DIFF", L"DIFF_STRICT", L"SYNC"};
    return word_of(words, static_cast<std::uint32_t>(mode));
}

std::wstring_view mode_word(OverwriteMode mode) noexcept {
    static constexpr std::array<std::wstring_view, 5> words{L"CONFIRM", L"FORCE", L"RENAME", L"MOVE", L"SYNC"};
    return word_of(words, static_cast<std::uint32_t>(mode));
}

std::wstring_view mode_word(FailAction mode) noexcept {
    static constexpr std::array<std::wstring_view, 3> words{L"HALT", L"SKIP", L"HALT_EX"};
    return word_of(words, static_cast<std::uint32_t>(mode));
}

void TransferSettings::reset_numbers() {
    TransferSettings fresh;
    fresh.output_file = std::move(output_file);
    fresh.pattern_in_d = std::move(pattern_in_d);
    auto& mog = fresh.mode_owner_group;
    mog.mode_modifiers = std::move(mode_owner_group.mode_modifiers);
    mog.owner.name = std::move(mode_owner_group.owner.name);
    mog.group.name = std::move(mode_owner_group.group.name);
    mog.owner_map = std::move(mode_owner_group.owner_map);
    mog.group_map = std::move(mode_owner_group.group_map);
    mog.copy_as = std::move(mode_owner_group.copy_as);
    fresh.compatible.out_format = std::move(compatible.out_format);
    fresh.compatible.compat_log_path = std::move(compatible.compat_log_path);
    fresh.filter_rules = std::move(filter_rules);
    fresh.files_from = std::move(files_from);
    fresh.files_from_src_dir = std::move(files_from_src_dir);
    fresh.write.backup_dir = std::move(write.backup_dir);
    fresh.write.backup_suffix = std::move(write.backup_suffix);
    fresh.transfer_text_1 = std::move(transfer_text_1);
    fresh.transfer_text_2 = std::move(transfer_text_2);
    *this = std::move(fresh);
}

std::wstring KyvnInitiatorTransferProperties::next_src_path() {
    if (src_cursor >= src_paths.size()) {
        return {};
    }
    return src_paths[src_cursor++];
}

}  // namespace kyv
