#include "proto/struct/operation_bodies.h"

namespace kyv::proto {
namespace {

// A path that runs past its body is reported as the body's own "insufficient length".
template <class T>
Bytes read_inner_path(WireReader& in) {
    if (in.remaining() < 4) structure_error(T::owner, std::wstring(T::tail_text));
    WireReader probe(in.rest());
    probe.skip(2);
    if (in.remaining() < 4 + std::size_t{probe.u16()}) structure_error(T::owner, std::wstring(T::tail_text));
    return PathRecord::read(in).path;
}

}  // namespace

DestinationBody DestinationBody::read(WireReader& in) {
    return {.path = read_inner_path<DestinationBody>(in)};
}

PathBody PathBody::read(WireReader& in) {
    PathBody body{.option1 = in.u8(), .option2 = in.u8()};
    in.u16();
    body.path = read_inner_path<PathBody>(in);
    return body;
}

}  // namespace kyv::proto
