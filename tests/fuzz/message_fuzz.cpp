// Reads messages from arbitrary bytes, then decrypts and inflates what claims to be a wrapper: every input must
// decode or raise one of the codec's exceptions.
#include <cstddef>
#include <cstdint>

#include "proto/msg/compression_filter.h"
#include "proto/msg/message_reader.h"
#include "proto/msg/secure_filter.h"
#include "runtime/security/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kyv::proto::msg;
    static const ivra::Bytes key(32, 0x11);
    try {
        BufferSource source(ivra::ByteView(data, size));
        while (std::optional<KyvpMessage> message = read_message(source)) {
            message->encode();
            if (message->get<KyvpCompressedMessage>() != nullptr) {
                filter::KyvpMessageDecompressionFilter().decompress_msg(*message);
            } else if (message->get<KyvpSecureMessage>() != nullptr) {
                filter::KyvpMessageDecryptionFilter(51, key, 0, false, {}).decrypt_msg(*message);
            }
        }
    } catch (const ivra::IvraException&) {
        // Refused: that is the expected outcome for most inputs.
    }
    return 0;
}
