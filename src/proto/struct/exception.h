// The codec's exceptions. KyvpStructException: an inconsistent structure (bad type codes, lengths that point past
// their body, refused values). KyvtIOException: a stream that ended inside a structure; it is the transport's
// exception by name and lives here because the codec raises it first. KyvpMessageException: the message layer's,
// which wraps the other two as its cause.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "runtime/wire.h"

namespace kyv {

class KyvpStructException : public ExceptionOf<KyvpStructException, KyvpException> {
  public:
    static constexpr std::string_view type = "_kyv::proto::msg::_struct::KyvpStructException";
    using ExceptionOf::ExceptionOf;
};

class KyvpMessageException : public ExceptionOf<KyvpMessageException, KyvpException> {
  public:
    static constexpr std::string_view type = "_kyv::proto::msg::KyvpMessageException";
    using ExceptionOf::ExceptionOf;
};

class KyvtIOException : public ExceptionOf<KyvtIOException, ivra::IvraIOException> {
  public:
    static constexpr std::string_view type = "_kyv::transport::KyvtIOException";
    using ExceptionOf::ExceptionOf;
};

namespace proto {

using ivra::Bytes;
using ivra::ByteView;
using ivra::WireReader;
using ivra::WireWriter;

// The failure handler of every reader and writer of protocol structures: raises KyvpStructException.
[[noreturn]] void struct_failure(std::wstring_view what, std::source_location where);

// A bounded reader and a writer that report through struct_failure.
inline WireReader struct_reader(ByteView data) noexcept {
    return WireReader(data, &struct_failure);
}
inline WireWriter struct_writer(Bytes& out) noexcept {
    return WireWriter(out, &struct_failure);
}

// Logs "Unexpected end of stream (%zu < %zu)." at INFO under `owner` and throws KyvtIOException: a stream that
// ended inside a structure.
[[noreturn]] void end_of_stream(std::wstring_view owner, std::size_t got, std::size_t expected,
                                std::source_location where = std::source_location::current());

// Throws KyvpStructException under `owner`: a structure that contradicts itself.
[[noreturn]] void structure_error(std::wstring_view owner, std::wstring message = {},
                                  std::source_location where = std::source_location::current());

}  // namespace proto
}  // namespace kyv
