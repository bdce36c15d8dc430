// Path operands of a command line: "LOCAL:" path, ":" path, [user "@"] host [":" [port ":"] path], or a plain local
// path. A TargetFilePath splits its text once; a KyvUnicastPathList holds the sources under the rule that either all
// are local or all are on the host and port of the first, and only the first may name a user.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

namespace kyv {

class TargetFilePath {
  public:
    TargetFilePath(std::wstring_view text, std::uint16_t fallback_port, bool allow_bare_host, bool allow_user);
    virtual ~TargetFilePath() = default;

    // Gives the entry a host and port, or checks that it already has these.
    void set_host_and_port(std::wstring_view host, std::uint16_t port, bool require_colon);
    // "host:port:path" or "LOCAL:path", then " <include Wildcard>" when the last component holds "*" or "?".
    std::wstring print_text() const;
    void print() const;

    bool local_specified = false;
    bool colon_specified = false;
    bool remote = false;
    std::wstring user;
    std::wstring host;
    std::uint16_t port = 0;
    std::wstring path;

  private:
    friend class KyvUnicastPathList;
    bool read_user(std::wstring_view text, std::wstring& remainder);
    bool read_host(std::wstring_view text, bool allow_bare_host, std::wstring& remainder);
    void read_port_and_path(std::wstring_view remainder, std::uint16_t fallback_port);
};

// True when `name` passes the host-name rule of a remote operand.
bool is_host_name(std::wstring_view name);

class KyvUnicastPathList {
  public:
    static std::unique_ptr<KyvUnicastPathList> create() { return std::make_unique<KyvUnicastPathList>(); }
    virtual ~KyvUnicastPathList() = default;

    TargetFilePath& add_path(std::wstring_view text, std::uint16_t fallback_port, bool allow_bare_host);
    void set_host_and_port(std::wstring_view host, std::uint16_t port, bool require_colon);
    void propagate_first_host();
    void set_port(std::uint16_t port);
    bool has_first() const noexcept { return !entries_.empty(); }
    TargetFilePath& first();
    std::size_t size() const noexcept { return entries_.size(); }
    void rewind() { cursor_ = entries_.begin(); }
    bool has_next() const { return cursor_ != entries_.end(); }
    TargetFilePath& next();

    bool allow_user = true;
    bool refuse_later_user = true;

  private:
    std::list<std::unique_ptr<TargetFilePath>> entries_;
    std::list<std::unique_ptr<TargetFilePath>>::iterator cursor_ = entries_.end();
};

}  // namespace kyv
