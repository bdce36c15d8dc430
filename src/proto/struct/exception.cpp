#include "proto/struct/exception.h"

#include "runtime/log.h"

namespace kyv::proto {

void struct_failure(std::wstring_view what, std::source_location where) {
    throw KyvpStructException(L"_kyv::proto::msg::_struct::body::KyvpStructExtensionBody", std::wstring(what), where);
}

void end_of_stream(std::wstring_view owner, std::size_t got, std::size_t expected, std::source_location where) {
    ivra::log_info(owner, ivra::LogFormat(L"Unexpected end of stream (%zu < %zu).", where), got, expected);
    throw KyvtIOException(std::wstring(owner), std::wstring{}, where);
}

void structure_error(std::wstring_view owner, std::wstring message, std::source_location where) {
    throw KyvpStructException(std::wstring(owner), std::move(message), where);
}

}  // namespace kyv::proto
