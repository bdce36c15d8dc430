// Paths between this host and the wire, and the one type that holds a path a peer gave us.
//
// Inside the programs a path uses "/". On the wire it keeps the backslash, announced by separator byte 92; a path
// whose names hold a literal backslash goes with "/" and byte 47 instead, so that no name is split. A receiver maps
// the announced separator back to "/". These two functions are the only place where that happens.
//
// KyvdPeerPath is a received path that has been checked: relative, without NUL and without ".." elements. Only it
// can be joined to a destination, so a path that was never checked cannot reach the file system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.h"

namespace kyv {
class KyvdStringConverter;
}

namespace kyv::driver::transfer::session {

inline constexpr std::uint8_t wire_separator_backslash = 92;
inline constexpr std::uint8_t wire_separator_slash = 47;

struct WirePath {
    ivra::Bytes bytes;  // in the transfer encoding
    std::uint8_t separator = wire_separator_backslash;
};

// The host path ("/" separators) as it travels.
WirePath to_wire_path(std::wstring_view host_path, const KyvdStringConverter& converter);
// The same for a text that is already wide; the separator the caller must announce is returned.
std::wstring to_wire_text(std::wstring_view host_path, std::uint8_t& separator);
// A received path in host form: the announced separator becomes "/". The text is cut at its first NUL only by
// KyvdPeerPath, which refuses it.
std::wstring from_wire_path(ivra::ByteView bytes, std::uint8_t separator, const KyvdStringConverter& converter);
std::wstring from_wire_text(std::wstring_view text, std::uint8_t separator);

class KyvdPeerPath {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::session::KyvdPeerPath";

    KyvdPeerPath() = default;  // the destination itself

    // A path in host form as the peer named it. A leading "./" and trailing "/" go; "." and empty elements are
    // dropped, and "/" alone is the destination itself. A NUL, a ".." element, or an absolute path: KyvdException
    // with Reason::access_denied.
    static KyvdPeerPath from_peer(std::wstring_view path);

    // "" for the destination itself.
    const std::wstring& relative() const noexcept { return relative_; }
    bool is_root() const noexcept { return relative_.empty(); }
    std::vector<std::wstring> elements() const;
    // The path without its first element (the root stays the root).
    KyvdPeerPath without_first_element() const;
    // The path without its last element (the root stays the root).
    KyvdPeerPath parent() const;
    // A child of this path; `name` must be a single element (checked as from_peer does, and no "/").
    KyvdPeerPath child(std::wstring_view name) const;
    // The destination joined with this path; the root gives the destination as it is.
    std::wstring joined_to(std::wstring_view destination) const;

    bool operator==(const KyvdPeerPath&) const = default;

  private:
    explicit KyvdPeerPath(std::wstring relative) : relative_(std::move(relative)) {}
    std::wstring relative_;
};

}  // namespace kyv::driver::transfer::session
