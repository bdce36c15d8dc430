// Feeds arbitrary bytes to the message-header reader and to the body-chain reader. The first byte names the
// first body type. Every input must decode or raise one of the codec's exceptions.
#include <cstddef>
#include <cstdint>

#include "proto/struct/body_chain.h"
#include "proto/struct/header.h"
#include "proto/struct/items.h"
#include "runtime/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::proto;
    const ByteView input(data, size);
    try {
        WireReader header = struct_reader(input);
        MessageHeader::read(header);
    } catch (const kyv::KyvpMessageException&) {
    } catch (const kyv::KyvtIOException&) {
    }
    if (size == 0) return 0;
    try {
        WireReader in = struct_reader(input.subspan(1));
        BodyChain chain = read_chain(in, static_cast<BodyType>(data[0] & 0x7F));
        Bytes out;
        WireWriter w = struct_writer(out);
        write_chain(w, chain);
        chain_to_items<FileRequestItem>(std::move(chain));
    } catch (const kyv::KyvpStructException&) {
    } catch (const ivra::IvraIllegalArgumentException&) {
    }
    return 0;
}
