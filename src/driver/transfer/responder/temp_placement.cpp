// Finding and placing a received file's temporary and partial files: the folder of temporary files (beside the
// file, below it, below the destination or the user's own), the partial folder, the temporary name with its
// prefix and suffix, and reaching those folders from a directory held, through no link, so that nothing the
// server sent can lead them elsewhere.
#include "driver/transfer/responder/temp_placement.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "driver/transfer/responder/destination.h"
#include "driver/transfer/responder/file_writer.h"
#include "platform/filesystem.h"
#include "runtime/exception.h"
#include "runtime/file.h"
#include "runtime/log.h"
#include "runtime/security/random.h"
#include "runtime/text.h"

namespace kyv::driver::transfer::responder {

namespace pf = ivra::platform;
using ivra::text::to_utf8;

namespace placement {

std::wstring parent_of(const std::wstring& path) {
    const auto slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos) return L".";
    if (slash == 0) return L"/";
    return path.substr(0, slash);
}

std::wstring_view parent_view(const std::wstring& path) {
    const auto slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos) return L".";
    if (slash == 0) return L"/";
    return std::wstring_view(path).substr(0, slash);
}

std::wstring name_of(const std::wstring& path) {
    const auto slash = path.find_last_of(L'/');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring join(const std::wstring& dir, const std::wstring& name) {
    if (dir.empty()) return name;
    const bool separated = dir.back() == L'/';
    std::wstring path;
    path.reserve(dir.size() + (separated ? 0 : 1) + name.size());
    path.append(dir);
    if (!separated) path.push_back(L'/');
    return path.append(name);
}

std::wstring fitted_name(std::wstring_view head, std::wstring_view name, std::wstring_view tail) {
    constexpr std::size_t name_max = 255;
    // No character takes more than four bytes: a short name fits as it stands.
    if ((head.size() + name.size() + tail.size()) * 4 > name_max) {
        const std::size_t fixed = to_utf8(head).size() + to_utf8(tail).size();
        while (!name.empty() && fixed + to_utf8(name).size() > name_max) name.remove_suffix(1);
    }
    std::wstring result;
    result.reserve(head.size() + name.size() + tail.size());
    return result.append(head).append(name).append(tail);
}

bool exists_no_follow(const std::wstring& path) {
    pf::FileStatus status;
    return pf::link_status(to_utf8(path), status) == 0;
}

bool is_directory(const std::wstring& path) {
    pf::FileStatus status;
    return pf::file_status(to_utf8(path), status) == 0 && S_ISDIR(status.mode);
}

bool is_real_directory(const std::wstring& path) {
    pf::FileStatus status;
    return pf::link_status(to_utf8(path), status) == 0 && S_ISDIR(status.mode);
}

}  // namespace placement

namespace {
constexpr std::wstring_view owner = KyvdtrFileWriter::class_name;
using namespace placement;

// A folder named below another one ("a/b"): no empty, "." or ".." element, so that it is walked from the other
// one's handle. A trailing "/" goes.
std::optional<std::string> plain_below(std::wstring dir) {
    while (dir.size() > 1 && dir.back() == L'/') dir.pop_back();
    if (dir.empty() || dir.front() == L'/') return std::nullopt;
    for (std::size_t at = 0; at <= dir.size();) {
        const std::size_t slash = std::min(dir.find(L'/', at), dir.size());
        const std::wstring_view element = std::wstring_view(dir).substr(at, slash - at);
        if (element.empty() || element == L"." || element == L"..") return std::nullopt;
        at = slash + 1;
    }
    return to_utf8(dir);
}

std::shared_ptr<const pf::DirectoryHandle> held(pf::DirectoryHandle handle) {
    if (!handle.valid()) return nullptr;
    return std::make_shared<const pf::DirectoryHandle>(std::move(handle));
}

// `word` in upper-case ASCII letters, without regard to case: no other character has these as its upper case.
bool is_word(std::wstring_view text, std::wstring_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != word[i] && text[i] != word[i] + (L'a' - L'A')) return false;
    }
    return true;
}

// A value from the cryptographic generator, which fills a pool for the thread a block at a time: a draw of its own
// costs about as much as creating the file. A failing generator raises IvraStdException.
std::uint32_t random_value() {
    thread_local std::array<std::uint32_t, 1024> pool{};
    thread_local std::size_t next = pool.size();
    if (next == pool.size()) {
        ivra::random_bytes(ivra::MutableByteView(reinterpret_cast<std::uint8_t*>(pool.data()), sizeof pool));
        next = 0;
    }
    return pool[next++];
}

// Appends `length` characters from [a-zA-Z0-9] to `text`, no two adjacent ones of them equal. Length 0:
// IvraIllegalArgumentException.
void append_random(std::wstring& text, std::size_t length) {
    if (length == 0) {
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The length of a random text must be above 0.");
    }
    static constexpr std::wstring_view alphabet = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::size_t start = text.size();
    text.reserve(start + length);
    while (text.size() - start < length) {
        const wchar_t c = alphabet[random_value() % alphabet.size()];
        if (text.size() > start && text.back() == c) continue;
        text += c;
    }
}

}  // namespace

std::wstring KyvdtrFileWriter::resolve_temp_dir() const {
    const std::wstring& dir = settings_.temp->temp_dir;
    ivra::log_debug(owner, L"setup_temp_dir ...");
    if (dir.empty()) {
        std::wstring result = parent_of(final_path_);
        ivra::log_debug(owner, L"setup_temp_dir done (empty_given, %ls).", result);
        return result;
    }
    if (dir.front() == L'/') {
        ivra::log_debug(owner, L"setup_temp_dir done (absolute, %ls).", dir);
        return dir;
    }
    const std::wstring& dest = settings_.temp->destination;
    if (dest.empty()) {
        std::wstring result = join(parent_of(final_path_), dir);
        ivra::log_debug(owner, L"setup_temp_dir done (relative_on_file, %ls).", result);
        return result;
    }
    ivra::log_debug(owner, L"setup_temp_dir dest %ls", dest);
    const bool dest_is_dir =
        is_directory(dest) || dest.back() == L'/' || (dest.size() >= 2 && dest.compare(dest.size() - 2, 2, L"/.") == 0);
    std::wstring result = join(dest_is_dir ? dest : parent_of(dest), dir);
    ivra::log_debug(owner, L"setup_temp_dir done (relative_on_dest, %ls).", result);
    return result;
}

std::optional<std::wstring> KyvdtrFileWriter::resolve_part_dir() const {
    const std::wstring& dir = settings_.temp->part_dir;
    if (dir.empty()) return std::nullopt;
    if (dir.front() == L'/') {
        if (exists_no_follow(dir) || exists_no_follow(parent_of(dir))) return dir;
        if (settings_.temp->keep_on_part_dir) {
            throw ivra::IvraFileNotFoundException(std::wstring(owner), L"No partial directory (" + dir + L").");
        }
        return std::nullopt;
    }
    return join(parent_of(final_path_), dir);
}

std::wstring KyvdtrFileWriter::temp_name(const std::wstring& directory, std::wstring_view name, bool* drawn) const {
    const auto& t = *settings_.temp;
    const bool ex2_dir = t.sync_ex2 && !t.temp_dir.empty();
    const std::wstring_view prefix = ex2_dir ? std::wstring_view(L"NONE") : std::wstring_view(t.prefix);
    const std::uint16_t prefix_length = ex2_dir ? 0 : t.prefix_length == 0 ? 6 : t.prefix_length;
    const bool rand_prefix = is_word(prefix, L"RAND");
    const bool rand_suffix = is_word(t.suffix, L"RAND");
    auto part = [](std::wstring_view text) { return is_word(text, L"NONE") ? std::wstring_view() : text; };
    if (!rand_prefix && !rand_suffix) {
        std::wstring result = fitted_name(part(prefix), name, part(t.suffix));
        ivra::log_debug(owner, L"fetch_temp_fname without_random_strings : %ls", result);
        if (drawn != nullptr) *drawn = false;
        return result;
    }
    for (int trials = 1;; ++trials) {
        std::wstring head, tail;
        if (rand_prefix) {
            append_random(head, prefix_length == 0 ? 6 : prefix_length);
            head += L'.';
        }
        if (rand_suffix) {
            tail = L'.';
            append_random(tail, t.suffix_length == 0 ? 6 : t.suffix_length);
        }
        std::wstring result = fitted_name(rand_prefix ? std::wstring_view(head) : part(prefix), name,
                                          rand_suffix ? std::wstring_view(tail) : part(t.suffix));
        // A caller that creates the file exclusively learns from the creation itself whether the name was free,
        // and draws again when it was not.
        if (drawn != nullptr) {
            *drawn = true;
            ivra::log_debug(owner, L"fetch_temp_fname with_random_strings trials=%d, %ls", trials, result);
            return result;
        }
        if (!exists_no_follow(join(directory, result))) {
            ivra::log_debug(owner, L"fetch_temp_fname with_random_strings trials=%d, %ls", trials, result);
            return result;
        }
    }
}

std::wstring KyvdtrFileWriter::random_string(std::size_t length) {
    std::wstring result;
    append_random(result, length);
    return result;
}

bool KyvdtrFileWriter::part_dir_by_handle() const {
    return (settings_.directory && part_below()) || part_in_tree();
}

// The partial folder's path below the file's directory when it lies there, however the user named it ("p",
// "../d/p", "/d/p"): what the server sent may lie on its way, so it is walked from the directory held.
std::optional<std::string> KyvdtrFileWriter::part_below() const {
    if (auto plain = plain_below(settings_.temp->part_dir)) return plain;
    if (!part_dir_) return std::nullopt;
    const std::wstring folder = ivra::IvraFile(parent_of(final_path_)).get_normalized_absolute_path();
    const std::wstring place = ivra::IvraFile(*part_dir_).get_normalized_absolute_path();
    const std::wstring prefix = folder.ends_with(L'/') ? folder : folder + L"/";
    return place.starts_with(prefix) ? plain_below(place.substr(prefix.size())) : std::nullopt;
}

// A partial folder elsewhere in the destination ("../p" from a folder below it, "/dst/p" beside another folder):
// walked from the destination's directory, for the same reason.
std::optional<session::KyvdPeerPath> KyvdtrFileWriter::part_in_tree() const {
    if (!settings_.tree || !part_dir_ || (settings_.directory && part_below())) return std::nullopt;
    return settings_.tree->below(*part_dir_);
}

std::shared_ptr<const pf::DirectoryHandle> KyvdtrFileWriter::part_directory(bool make, int& error) const {
    if (settings_.directory && part_below()) {
        return held(settings_.directory->open_path(*part_below(), make, 0777, error));
    }
    return settings_.tree->open_folder(*part_in_tree(), make, error);
}

void KyvdtrFileWriter::remove_part_directory() const {
    if (!part_dir_by_handle()) {
        if (part_dir_) pf::remove_directory(to_utf8(*part_dir_));
    } else if (const auto in_tree = part_in_tree()) {
        if (!in_tree->is_root()) settings_.tree->remove_folder(*in_tree);
    } else {
        remove_below_file_directory(*part_below());
    }
}

int KyvdtrFileWriter::remove_below_file_directory(const std::string& below) const {
    const auto slash = below.find_last_of('/');
    if (slash == std::string::npos) return settings_.directory->remove_directory(below);
    int error = 0;
    const auto parent = settings_.directory->open_path(below.substr(0, slash), false, 0777, error);
    return parent.valid() ? parent.remove_directory(below.substr(slash + 1)) : error;
}

std::shared_ptr<const pf::DirectoryHandle> KyvdtrFileWriter::hold_temp_dir(int& error) const {
    error = 0;
    const std::wstring& dir = settings_.temp->temp_dir;
    if (dir.empty() || *temp_dir_ == parent_view(final_path_)) return settings_.directory;
    const auto below = plain_below(dir);
    if (!below) {
        // Absolute, or named with "..": in the destination it is walked from the destination's directory, as
        // what the server sent may lie on its way; the user's own folder elsewhere is opened by its path.
        if (const auto in_tree = settings_.tree ? settings_.tree->below(*temp_dir_) : std::nullopt)
            return settings_.tree->open_folder(*in_tree, false, error);
        return held(pf::DirectoryHandle::open(to_utf8(*temp_dir_), error));
    }
    if (settings_.temp->destination.empty()) return held(settings_.directory->open_path(*below, false, 0777, error));
    // Below the destination, which the user named: walked from there.
    std::wstring base = temp_dir_->substr(0, temp_dir_->size() - dir.size());
    while (base.size() > 1 && base.back() == L'/') base.pop_back();
    const auto top = pf::DirectoryHandle::open(to_utf8(base), error);
    return top.valid() ? held(top.open_path(*below, false, 0777, error)) : nullptr;
}

void KyvdtrFileWriter::clean_temp_dir() noexcept {
    try {
        if (!temp_dir_relative_to_file_ || !temp_dir_) {
            ivra::log_debug(owner, L"clean_temp_dir skipped [not_to_clean_it_or_temp_dir_null].");
            return;
        }
        ivra::log_debug(owner, L"clean_temp_dir ...");
        const auto below = settings_.directory ? plain_below(settings_.temp->temp_dir) : std::nullopt;
        const int error = below ? remove_below_file_directory(*below) : pf::remove_directory(to_utf8(*temp_dir_));
        if (error == ENOTEMPTY || error == EEXIST) {
            ivra::log_debug(owner, L"clean_temp_dir skipped [not_empty_dir].");
        } else if (error != 0 && error != ENOENT) {
            ivra::log_debug(owner, L"clean_temp_dir skipped [unknown_for_empty_dir].");
        } else {
            ivra::log_debug(owner, L"clean_temp_dir done (deleted=%d).", error == 0);
        }
    } catch (...) {
        ivra::log_info(owner, L"Unexpected something as exception was caught.");
    }
}

}  // namespace kyv::driver::transfer::responder
