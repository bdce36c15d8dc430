// The client's part of a transfer's negotiation: the roles and modes in the Hello, the destination, the sources
// and the extra options in the Request, and the Response read, every option that it does not confirm lowered.
#include <cstdio>

#include "base/exception.h"
#include "base/file.h"
#include "base/protocol_version.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "driver/transfer/session/wire_path.h"
#include "proto/session/session_properties.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;
namespace msg = proto::msg;

namespace {

constexpr std::wstring_view owner = KyvdTransferSessionOperationHandler::class_name;
constexpr std::uint8_t flag_sources_complete_v0 = 0x80;

}  // namespace

// ---- client: Hello and Request -------------------------------------------------------------------------------

void KyvdTransferSessionOperationHandler::next_hello(KyvpMessage& message) {
    auto* hello = message.get<msg::KyvpHelloMessage>();
    if (answering_side_ || hello == nullptr) misuse(L"A Hello is built only by the client.");
    ivra::log_debug(owner, L"on_next_hello_msg ...");
    params_in_hello_ = true;
    initiator_ = !node_->dst_host.empty() || node_->src_host.empty();
    if (initiator_) hello->flags |= 0x01;
    const TransferSettings& t = options_.transfer;
    hello->packed1 = static_cast<std::uint8_t>(t.copy_mode);
    hello->packed2 = static_cast<std::uint8_t>(overwrite_mode_to_wire(t.overwrite_mode));
    hello->packed3 = static_cast<std::uint8_t>(t.fail_action);
    ivra::log_debug(owner, L"on_next_hello_msg src/modes set");
    ivra::log_debug(owner, L"on_next_hello_msg done.");
}

void KyvdTransferSessionOperationHandler::next_request(KyvpMessage& message) {
    auto* request = message.get<msg::KyvpRequestMessage>();
    if (request == nullptr) misuse(L"The outgoing message is not a Request.");
    {
        std::lock_guard lock(mutex_);
        if (request_built_ || request_recorded_)
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"A Request was built already.");
        request_built_ = true;
    }
    TransferSettings& t = options_.transfer;
    if (const Reason r = request_mode_abort(t.fail_action, get_peer_proto_ver()); r != Reason::none)
        set_abort_reason_once(code(r));
    const auto modes = [&] {
        request->set_mode(static_cast<std::uint8_t>(t.copy_mode),
                          static_cast<std::uint8_t>(overwrite_mode_to_wire(t.overwrite_mode)),
                          static_cast<std::uint8_t>(t.fail_action));
    };
    if (has_opseq()) {
        name_in_request(message, option_word_);
        if (initiator_) request->set_op_initiator_flag();
        modes();
    } else if (!params_in_hello_) {
        if (initiator_) request->flags |= 0x01;
        modes();
        ivra::log_debug(owner, L"on_next_req_msg src/modes set in sess negotiation");
    }
    destination_path_ = node_->dst_path;
    bool destination_usable = true;
    if (initiator_) {
        std::uint8_t separator = 0;
        request->set_destination_path(converter().encode_for_transfer(to_wire_text(destination_path_, separator)));
        destination_usable = !destination_path_.empty();
    }
    bool source_seen = false;
    const auto send_sources = [&](std::vector<std::wstring> paths, std::size_t first) {
        auto& body = proto::msg::body_of<proto::SourceBody>(request->bodies);
        std::vector<std::wstring> wire;
        for (std::size_t i = first; i < paths.size(); ++i) {
            std::uint8_t separator = 0;
            wire.push_back(to_wire_text(paths[i], separator));
        }
        const std::size_t added = fill_source_body(body, wire, converter());
        if (first + added < paths.size()) {
            backlog_.hold(std::move(paths), first + added, t.files_from.empty());
        } else {
            src_supplied_ = true;
            body.flags |= proto::SourceBody::flag_complete;
            // A peer of version 0.0 reads the completion from the Request's flag byte.
            if (get_peer_proto_ver() == 0 && !has_opseq()) request->flags |= flag_sources_complete_v0;
        }
    };
    if (!t.files_from.empty()) {
        ivra::log_debug(owner, L"on_next_req_msg setup_sources_with_files_from ...");
        node_->rewind_src_paths();
        if (node_->has_next_src_path()) t.files_from_src_dir = node_->next_src_path();
        if (node_->has_next_src_path())
            throw ivra::IvraIllegalStateException(std::wstring(owner),
                                                  L"A files-from list takes one source directory at most.");
        ivra::log_debug(owner, L"on_next_req_msg files_from_src_dir determined %ls", t.files_from_src_dir.c_str());
        if (t.files_from.starts_with(L':')) {
            if (initiator_) {
                ivra::log_debug(owner, L"on_next_req_msg files_from_c_i_no_list src_supplied pending ...");
            } else {
                src_supplied_ = true;
                ivra::log_debug(owner, L"on_next_req_msg files_from_c_r_no_list src_supplied=%d", int{src_supplied_});
            }
        } else {
            ivra::log_debug(owner, L"on_next_req_msg files_from %ls", t.files_from.c_str());
            load_files_from(t.files_from);
            if (initiator_) {
                src_supplied_ = true;
                ivra::log_debug(owner, L"on_next_req_msg files_from_c_i_list src_supplied=%d", int{src_supplied_});
            } else {
                // A list longer than one Request continues from the list itself.
                send_sources(source_list_, 0);
                ivra::log_debug(owner, L"on_next_req_msg files_from_c_r_list src_supplied=%d", int{src_supplied_});
            }
        }
        source_seen = true;
    } else {
        node_->rewind_src_paths();
        std::vector<std::wstring> paths;
        while (node_->has_next_src_path()) {
            std::wstring path = node_->next_src_path();
            if (path.empty()) throw ivra::IvraIllegalStateException(std::wstring(owner), L"An empty source path.");
            paths.push_back(std::move(path));
        }
        source_list_ = paths;
        source_seen = !paths.empty();
        if (initiator_)
            src_supplied_ = true;
        else
            send_sources(std::move(paths), 0);
    }
    if (t.proper_cp_and_sync) determine_given_path();
    if (sends_extra_options(get_peer_proto_ver())) {
        OptionRecord outgoing = options_;
        if (!(sends_copy_and_sync_info(get_peer_proto_ver(), t.proper_cp_and_sync))) {
            outgoing.num_of_sources.reset();
            outgoing.given_path.reset();
        } else {
            outgoing.num_of_sources = num_of_sources_;
            if (!given_.path.empty() || given_.is_source) outgoing.given_path = given_;
        }
        outgoing.als.enabled = has_own_als_;
        for (auto& entry : write_request_options(outgoing, converter())) request->bodies.emplace_back(std::move(entry));
        options_.transfer.varsk_compatible = outgoing.transfer.varsk_compatible;
        options_.flt_count_present = outgoing.flt_count_present;
        // A server of version 2.0 refuses these options in the compatible mode and ends the session without a
        // word; the transfer is refused here instead, with the reason it would have given.
        if (options_.transfer.varsk_compatible && get_peer_proto_ver() == make_proto_ver(2, 0)) {
            const wchar_t* text =
                L"This transfer's synchronisation options cannot go to a server of protocol version "
                L"2.0.";
            ivra::log_info(owner, L"%ls", text);
            std::fwprintf(stderr, L"%ls\n", text);
            set_abort_reason_once(code(Reason::feature_incompatible));
        }
    } else {
        ivra::log_info(owner, L"Skip exchange of options for Sync-Ex due to protocol version incompatibility.");
        // Deletion travels only among these options. A server that never learns of it deletes nothing on a push,
        // so that the run ends well with nothing deleted, and on a pull it cannot answer which files its sources
        // lack. The transfer is refused before anything moves instead, and the server is told why.
        if (t.sync_ex && t.sync.delete_extraneous) {
            const wchar_t* text = L"Deleting extraneous files needs a server of protocol version 1.4 or later.";
            ivra::log_info(owner, L"%ls", text);
            std::fwprintf(stderr, L"%ls\n", text);
            set_abort_reason_once(code(Reason::feature_incompatible));
        }
    }
    paths_available_ = destination_usable && source_seen;
    if (abort_reason_ != 0 && message.get_abort_reason().value_or(0) == 0) message.set_abort_reason(abort_reason_);
}

void KyvdTransferSessionOperationHandler::determine_given_path() {
    const TransferSettings& t = options_.transfer;
    num_of_sources_ = t.files_from.starts_with(L':') ? 0 : static_cast<std::uint32_t>(source_list_.size());
    given_ = {};
    if (initiator_) {
        if (source_list_.empty()) {
            if (t.files_from.empty())
                throw ivra::IvraIllegalStateException(std::wstring(owner), L"No source is given.");
            return;
        }
        given_.is_source = true;
        given_.path = source_list_.front();
    } else {
        given_.path = node_->dst_path;
    }
    // As the initiator's sources are made: in the compatible mode a listed path lies below the list's source
    // directory, and a relative one is taken under the current directory.
    std::wstring located = given_.path;
    if (initiator_ && t.varsk_compatible && !t.files_from.empty() && !t.files_from_src_dir.empty() &&
        !located.starts_with(L'/'))
        located = t.files_from_src_dir.ends_with(L'/') ? t.files_from_src_dir + located
                                                       : t.files_from_src_dir + L"/" + located;
    const std::wstring resolved = resolve_under_current_dir(located);
    auto file = KyvFile::create(resolved);
    given_.exists = file->exists();
    given_.is_directory = is_directory_by_rule(resolved);
    ivra::log_debug(owner,
                    L"on_next_req_determine_user_prop_copy_and_sync_exchange_info num=%u src=%d, exists=%d, "
                    L"dir=%d, path=%ls",
                    num_of_sources_, int{given_.is_source}, int{given_.exists}, int{given_.is_directory},
                    given_.path.c_str());
}

// ---- client: the Response ------------------------------------------------------------------------------------

void KyvdTransferSessionOperationHandler::response_notified(const KyvpMessage& message) {
    const auto* response = message.get<msg::KyvpResponseMessage>();
    if (response == nullptr) misuse(L"The received message is not a Response.");
    if (const auto reason = message.get_abort_reason(); reason && *reason != 0) abort_reason_ = *reason;
    std::vector<proto::OperationExtraOptionsBody> extras;
    const proto::SourceBody* sources = nullptr;
    for (const proto::Body& body : response->bodies) {
        if (const auto* b = std::get_if<proto::SourceBody>(&body)) sources = b;
        if (const auto* b = std::get_if<proto::OperationExtraOptionsBody>(&body)) extras.push_back(*b);
    }
    if (sources != nullptr) {
        std::vector<std::wstring> paths;
        paths.reserve(sources->paths.size());
        for (const auto& p : sources->paths)
            paths.push_back(from_wire_text(converter().decode_from_transfer(p), wire_separator_backslash));
        // Only a list the client asked the answering side to read, and only paths below the source directory.
        const bool asked = initiator_ && options_.transfer.files_from.starts_with(L':');
        for (auto& p : accept_response_sources(asked, std::move(paths))) source_list_.push_back(std::move(p));
        src_supplied_ = (sources->flags & proto::SourceBody::flag_complete) != 0;
        ivra::log_debug(owner, L"resp_msg_on_notified files_from_c_i_no_list src_supplied=%d", int{src_supplied_});
    }
    const ResponseAnswer answer = read_response_options(extras, converter());
    reduce_by_response(options_, answer, has_own_als_, [](const std::wstring& text) {
        std::fwprintf(stdout, L"%ls\n", text.c_str());
        std::fflush(stdout);
    });
    if (file_filter_callback_) options_.file_filter_handler = true;
    if (has_own_als_ || answer.als_received) {
        als_exchanged_ = true;
        exchanged_als_ = options_.als;
    }
    ivra::log_debug(owner,
                    L"resp_msg_on_notified als exchanged[%d(from_server=%d), prefix=%ls(%lu), suffix=%ls(%lu), "
                    L"temp_dir=%ls, part_dir=%ls, threshold=%lld, keep_on_abort=%d, keep_on_part_dir=%d]",
                    int{als_exchanged_}, int{!has_own_als_ && answer.als_received}, exchanged_als_.prefix.c_str(),
                    static_cast<unsigned long>(exchanged_als_.prefix_num), exchanged_als_.suffix.c_str(),
                    static_cast<unsigned long>(exchanged_als_.suffix_num), exchanged_als_.temp_dir.c_str(),
                    exchanged_als_.part_dir.c_str(), static_cast<long long>(exchanged_als_.threshold),
                    int{exchanged_als_.keep_on_abort}, int{exchanged_als_.keep_on_part_dir});
    record_and_decide(false);
}

}  // namespace kyv::driver::transfer::session
