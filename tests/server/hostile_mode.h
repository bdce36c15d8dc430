// The test server's hostile mode: one misbehaviour, chosen with --hostile KIND, that a server may commit against a
// client that pulls from it. A kind either names the regular files it sends falsely, or walks more than it was
// asked for by widening the sources the client sent. What each kind does is written here alone, so that a test
// knows what the client was shown.
//
//   KIND          a regular file "d/p" is sent as, or a requested source "d/x" is walked as
//   dotdot        "../d/p": above the destination
//   absolute      "/elsewhere/d/p": absolute, with a single "/"
//   empty         "": the destination itself
//   dot           ".": the destination itself, once more
//   nul           "d/p", NUL, "x"
//   through-link  "d/evil/p": through a link "evil" beside it, which this run or an earlier one left there
//   instead       "d/precious.txt": a file not asked for, in place of the one asked for
//   walk-above    the source "d/x" (or "d/x/") as "d": the folder above the one asked for
//   wider         the source "d/x" as "d/*": files beside the one asked for, a pattern's non-matches, the entries
//                 that a files-from list does not hold
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kyv::test_server {

enum class Hostility : std::uint8_t {
    none,
    dotdot,
    absolute,
    empty,
    dot,
    nul,
    through_link,
    instead,
    walk_above,
    wider,
};

// The kind of a --hostile word; nullopt for a word that names none.
std::optional<Hostility> hostility_named(std::string_view word);

// The name under which a regular file goes ("/" separators, as this server would name it).
std::wstring hostile_name(Hostility kind, std::wstring_view path);
// The source walked for a requested one ("/" separators); the requested one when the kind leaves sources alone.
std::wstring hostile_source(Hostility kind, std::wstring_view source);

}  // namespace kyv::test_server
