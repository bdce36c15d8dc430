/*
 * Carries paths to the wire and back, then vets what came in. Outgoing text passes through
 * to_wire_text, which picks the separator, before it is encoded; incoming bytes are decoded first
 * and have the announced separator mapped to "/" second. That result is still unchecked until
 * from_peer rebuilds it element by element. The other KyvdPeerPath methods cut or join this normal
 * form and rely on it having no leading, trailing or doubled slash.
 */
#include "driver/transfer/session/wire_path.h"

#include "base/exception.h"
#include "base/reason.h"
#include "base/string_converter.h"

namespace kyv::driver::transfer::session {

namespace {

[[noreturn]] void refuse(std::wstring_view path, const wchar_t* why) {
    std::wstring shown;
    // Each NUL is shown as "?", so the message itself holds none.
    for (wchar_t c : path) shown.push_back(c == L'\0' ? L'?' : c);
    throw KyvdException(std::wstring(KyvdPeerPath::class_name),
                        std::wstring(L"A path from the peer was refused (") + why + L"): " + shown,
                        Reason::access_denied);
}

}  // namespace

std::wstring to_wire_text(std::wstring_view host_path, std::uint8_t& separator) {
    // One backslash anywhere decides for the whole path: "a\b/c" travels unchanged with 47, while
    // "a/b" becomes "a\b" with 92.
    if (host_path.find(L'\\') != std::wstring_view::npos) {
        separator = wire_separator_slash;
        return std::wstring(host_path);
    }
    separator = wire_separator_backslash;
    std::wstring text(host_path);
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    return text;
}

WirePath to_wire_path(std::wstring_view host_path, const KyvdStringConverter& converter) {
    WirePath wire;
    const std::wstring text = to_wire_text(host_path, wire.separator);
    wire.bytes = converter.encode_for_transfer(text);
    return wire;
}

std::wstring from_wire_text(std::wstring_view text, std::uint8_t separator) {
    std::wstring host(text);
    // Zero has to return here: otherwise each NUL in the text would turn into "/" and from_peer
    // could no longer refuse it.
    if (separator == 0 || separator == wire_separator_slash) return host;
    const wchar_t announced = static_cast<wchar_t>(separator);
    for (wchar_t& c : host)
        if (c == announced) c = L'/';
    return host;
}

std::wstring from_wire_path(ivra::ByteView bytes, std::uint8_t separator, const KyvdStringConverter& converter) {
    return from_wire_text(converter.decode_from_transfer(bytes), separator);
}

KyvdPeerPath KyvdPeerPath::from_peer(std::wstring_view path) {
    if (path.find(L'\0') != std::wstring_view::npos) refuse(path, L"NUL");
    std::wstring_view rest = path;
    if (rest.starts_with(L"./")) rest.remove_prefix(2);
    while (rest.size() > 1 && rest.ends_with(L'/')) rest.remove_suffix(1);
    if (rest == L"/") rest = {};
    // Tested after the trimming, so "//" has already become the root, while ".//a" has become "/a"
    // and is refused.
    if (rest.starts_with(L'/')) refuse(path, L"absolute");
    std::wstring joined;
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find(L'/', start);
        if (end == std::wstring_view::npos) end = rest.size();
        const std::wstring_view element = rest.substr(start, end - start);
        if (element == L"..") refuse(path, L"parent element");
        if (!element.empty() && element != L".") {
            if (!joined.empty()) joined.push_back(L'/');
            joined.append(element);
        }
        // Steps past the slash, or past the end after the last element, which stops the loop.
        // "a//./b" comes out as "a/b".
        start = end + 1;
    }
    return KyvdPeerPath(std::move(joined));
}

std::vector<std::wstring> KyvdPeerPath::elements() const {
    std::vector<std::wstring> out;
    std::size_t start = 0;
    while (start < relative_.size()) {
        std::size_t end = relative_.find(L'/', start);
        if (end == std::wstring::npos) end = relative_.size();
        out.emplace_back(relative_.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

KyvdPeerPath KyvdPeerPath::without_first_element() const {
    const std::size_t slash = relative_.find(L'/');
    if (slash == std::wstring::npos) return KyvdPeerPath();
    // A checked path cut at a slash keeps its normal form, so the unchecking private constructor
    // is enough: "a/b/c" gives "b/c".
    return KyvdPeerPath(relative_.substr(slash + 1));
}

KyvdPeerPath KyvdPeerPath::parent() const {
    const std::size_t slash = relative_.rfind(L'/');
    if (slash == std::wstring::npos) return KyvdPeerPath();
    return KyvdPeerPath(relative_.substr(0, slash));
}

KyvdPeerPath KyvdPeerPath::child(std::wstring_view name) const {
    // from_peer alone would accept "a/b" as two elements, so a slash is refused first.
    if (name.find(L'/') != std::wstring_view::npos) refuse(name, L"separator in a name");
    KyvdPeerPath checked = from_peer(name);
    // An empty name or "." comes back as the root and adds nothing.
    if (checked.is_root()) return *this;
    if (is_root()) return checked;
    return KyvdPeerPath(relative_ + L"/" + checked.relative_);
}

std::wstring KyvdPeerPath::joined_to(std::wstring_view destination) const {
    std::wstring out(destination);
    if (is_root()) return out;
    // An empty destination gets no slash, which would make the result absolute; "/" gets no second
    // one.
    if (!out.empty() && !out.ends_with(L'/')) out.push_back(L'/');
    out += relative_;
    return out;
}

}  // namespace kyv::driver::transfer::session
