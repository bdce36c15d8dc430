// The one codec of body chains. A chain is the list of a message's bodies in wire order; each body's next type is
// the type of the body after it, so the writer links the chain itself and a reader never keeps next types.
// The reader takes bodies until a next type of 0, each at most as long as the reader's data: a chain ends with its
// message however its types repeat.
#pragma once

#include <span>
#include <variant>
#include <vector>

#include "proto/struct/application_attribute.h"
#include "proto/struct/data_chunk.h"
#include "proto/struct/extra_options.h"
#include "proto/struct/file_request_bodies.h"
#include "proto/struct/file_response_bodies.h"
#include "proto/struct/operation_bodies.h"
#include "proto/struct/security_bodies.h"
#include "proto/struct/session_bodies.h"

namespace kyv::proto {

using Body = std::variant<
    SessionPropertiesResponseBody, DestinationBody, SourceBody, NoApplicationIOBody, ChallengeOfferBody,
    ChallengeResponseBody, BlockCipherBody, BlockCipherResponseBody, CompressorOfferBody, CompressorResponseBody,
    MessageDigestBody, MessageDigestResponseBody, KeyExchangeBody, KeyExchangeResponseBody, X509CredentialBody,
    ProtocolVersionBody, OperationIndicatorBody, FinBody, OperationOptionsBody, OperationExtraOptionsBody,
    ApplicationAttributeBody, SessionEnvironmentModifierBody, OperationModuleControlBody, SecondaryChannelOptionBody,
    SecondaryChannelRequestBody, ModeBody, FileRequestBody, FileFinBody, FileIndicatorBody, FileResponseBody,
    DirectoryRequestBody, DataChunkSliceBody, DataChunkSourceInfoBody, FileSyncRequestBody, FileSyncResponseBody,
    FileResumeRequestBody, FileResumeSpecBody, RemoveFileRequestBody, SourceIndicatorBody, FileOperationBody,
    TextBlockBody, DestinationListBody, MakeDirectoryRequestBody, PathBody, RenameFileRequestBody, LinkFileRequestBody,
    ChangeFileAttributesRequestBody, FileStatBody, FileRequestExtraOptionsBody, DataChunkExtraInfoBody, AbortBody,
    ErrorBody>;
using BodyChain = std::vector<Body>;

BodyType type_of(const Body& body);
// Whether the codec knows a body of this code.
bool is_body_type(std::uint8_t code) noexcept;

// Writes one body; `next` names the body that follows it.
void write_body(WireWriter& out, const Body& body, BodyType next);
// Reads one body of the type that the previous element named; returns it and stores its next type.
Body read_body(WireReader& in, BodyType type, BodyType& next);

// Writes the bodies in order; the last one names `last_next` (the type of what follows the chain, usually 0).
void write_chain(WireWriter& out, std::span<const Body> chain, BodyType last_next = BodyType::end);
// The type that a message's fixed part names as its first body.
inline BodyType first_type(std::span<const Body> chain) {
    return chain.empty() ? BodyType::end : type_of(chain.front());
}
// The bytes the chain takes on the wire.
std::size_t chain_length(std::span<const Body> chain);
// Reads a chain that starts with `first`. A code the codec does not know, or one outside `accepted` (when it is not
// empty), raises KyvpStructException before that body is read.
BodyChain read_chain(WireReader& in, BodyType first, std::span<const BodyType> accepted = {});

// The first body of a kind in a chain, or nullptr.
template <class T>
const T* find_body(std::span<const Body> chain) {
    for (const Body& body : chain) {
        if (const T* found = std::get_if<T>(&body)) return found;
    }
    return nullptr;
}
// Every body of a kind, in chain order (the runs of X509Credential, OperationExtraOptions and the like).
template <class T>
std::vector<const T*> find_bodies(std::span<const Body> chain) {
    std::vector<const T*> found;
    for (const Body& body : chain) {
        if (const T* b = std::get_if<T>(&body)) found.push_back(b);
    }
    return found;
}

}  // namespace kyv::proto
