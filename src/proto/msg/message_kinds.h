// What each message kind accepts and in which order it writes its bodies. One table per kind: a reader accepts
// exactly the types of its kind's table, and `prepare` orders a chain by it (bodies of one type keep their order).
#pragma once

#include <span>

#include "proto/msg/message.h"

namespace kyv::proto::msg {

// Left undefined on purpose of the concept below: a content type without a table makes KindTraits
// incomplete, which turns HasBodyOrder false instead of failing the build.
template <class Content>
struct KindTraits;

// The using enum stays inside the specialization, so tables can use bare enumerator names without
// leaking them into the namespace. Position in the list is the write order.
#define KYV_BODY_ORDER(Content, ...)                       \
    template <>                                            \
    struct KindTraits<Content> {                           \
        using enum proto::BodyType;                        \
        static constexpr BodyType order[] = {__VA_ARGS__}; \
    }

// A chain of key exchange, credential A, challenge, credential B is written as challenge, A, B,
// key exchange.
KYV_BODY_ORDER(KyvpWelcomeMessage, challenge, x509_credential, key_exchange);
KYV_BODY_ORDER(KyvpHelloMessage, destination, source, no_application_io, challenge_response, block_cipher, compressor,
               message_digest, key_exchange_response, abort, protocol_version, application_attribute,
               secondary_channel_request);
// Setters may add bodies in any order, since this table settles the final one; a new body type
// must be entered here before a reader accepts it.
KYV_BODY_ORDER(KyvpRequestMessage, destination, destination_list, source, challenge_response, x509_credential,
               key_exchange, abort, protocol_version, text_block, operation_indicator, mode, path, fin,
               operation_options, application_attribute, operation_extra_options, operation_module_control);
// The answers to block cipher, compressor, digest and key exchange keep the relative order these
// have in the Hello table.
KYV_BODY_ORDER(KyvpResponseMessage, session_properties_response, challenge, block_cipher_response, compressor_response,
               message_digest_response, key_exchange_response, error, abort, protocol_version, application_attribute,
               session_environment_modifier, operation_extra_options, operation_module_control, source,
               secondary_channel_option);
KYV_BODY_ORDER(KyvpNopMessage, abort);
KYV_BODY_ORDER(KyvpSingleDataChunkMessage, data_chunk_source_info, data_chunk_extra_info, file_fin, file_operation);
// The multiple form has no mode and puts abort last, while here abort precedes
// file_resume_request.
KYV_BODY_ORDER(KyvpSingleFileRequestMessage, source_indicator, mode, file_request, remove_file_request,
               make_directory_request, rename_file_request, link_file_request, change_file_attributes_request, abort,
               file_resume_request, file_stat, directory_request, file_request_extra_options);
// file_response is absent because the single form writes that record in its fixed part; in the
// multiple form it is a body of each item.
KYV_BODY_ORDER(KyvpSingleFileResponseMessage, error, file_resume_spec, file_stat);
KYV_BODY_ORDER(KyvpSingleFileSyncRequestMessage, file_sync_request);
KYV_BODY_ORDER(KyvpSingleFileSyncResponseMessage, file_sync_response, error);
// The multiple forms: every type an item may hold, its opening type first.
KYV_BODY_ORDER(KyvpMultipleFileRequestMessage, file_indicator, source_indicator, file_request, remove_file_request,
               make_directory_request, rename_file_request, link_file_request, change_file_attributes_request,
               file_resume_request, file_stat, directory_request, file_request_extra_options, abort);
KYV_BODY_ORDER(KyvpMultipleFileResponseMessage, file_indicator, file_response, error, file_resume_spec,
               source_indicator, file_stat);
KYV_BODY_ORDER(KyvpMultipleFileSyncRequestMessage, file_indicator, file_sync_request, abort);
KYV_BODY_ORDER(KyvpMultipleFileSyncResponseMessage, file_indicator, file_sync_response, error);
// Unlike the single chunk's table, this one has no data_chunk_extra_info, so that body can travel
// only with a single chunk.
KYV_BODY_ORDER(KyvpMultipleDataChunkMessage, data_chunk_slice, data_chunk_source_info, file_fin, file_operation);
KYV_BODY_ORDER(KyvpMultipleTextBlockMessage, text_block);
#undef KYV_BODY_ORDER

// False for the signal, compressed, secure and single text block contents, which have no body
// chain to order.
template <class Content>
concept HasBodyOrder = requires {
    KindTraits<Content>::order;
};

// The multiple forms satisfy HasBodyOrder as well, but hold items instead of bodies, so code that
// touches the chain has to tell them apart with this concept.
template <class Content>
concept IsMultiple = requires {
    typename Content::item_type;
};

}  // namespace kyv::proto::msg
