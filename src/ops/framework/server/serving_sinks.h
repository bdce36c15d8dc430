// Where the serving side of a remote operation writes besides its result lines: its record header, and the server
// log's dated lines, which name the peer's address and the login user. Both the file-request pipeline and the text
// operations write through it. A sink not set writes nothing; a sink may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kyv {
class KyvtEndPoint;
}
namespace kyv::proto {
class KyvpSession;
}

namespace kyv::ops::server {

struct ServingSinks {
    std::function<void(const std::wstring&)> header;
    std::function<void(const std::wstring&)> server_log;
    std::wstring foreign;  // the peer's address and port; filled by wired()
    std::wstring user;     // the login user; filled by wired()

    // One line of the record header.
    void write_header(const std::wstring& line) const;
    // The header line of the operand `index`: "LABEL PATH", or "LABELn PATH" when `numbered` (two or more operands);
    // nothing for an empty label. The path is shown printable.
    void write_operand(const std::wstring& label, std::uint32_t index, const std::wstring& path, bool numbered) const;
    // "YYYY/MM/DD hh:mm:ss.uuuuuu FOREIGN USER TEXT" in local time; nothing for an empty text, or when the clock or
    // its conversion fails.
    void write_log(const std::wstring& text) const;
    // These sinks with the peer and the login user of `session` over `endpoint` filled in.
    ServingSinks wired(proto::KyvpSession& session, KyvtEndPoint& endpoint) const;
};

}  // namespace kyv::ops::server
