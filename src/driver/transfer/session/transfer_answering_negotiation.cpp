// The answering side's part of a transfer's negotiation: the roles and modes of the Hello, the Request's modes,
// options, rules and paths (or the files-from list it names) loaded, then the checks and the Response that says
// what this side supports.
#include "base/exception.h"
#include "base/protocol_version.h"
#include "driver/transfer/session/files_from_file.h"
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

// The answering side's settings from the option word the peer sent (in the Hello, or the operation's own).
void apply_option_word(TransferSettings& t, std::uint32_t word) {
    const auto on = [word](OperationOption option) { return (word & bit(option)) != 0; };
    SelectionOptions& s = t.selection;
    t.preserve_permission = on(OperationOption::preserve_permission);
    s.recursive = on(OperationOption::recursive);
    s.any_dirs = on(OperationOption::any_dirs);
    s.regex = on(OperationOption::regex);
    s.verify_payload = on(OperationOption::verify_payload);
    s.copy_symlinks = on(OperationOption::copy_symlink);
    s.follow_symlinks = on(OperationOption::follow_symlink);
    s.no_copy_empty_file = on(OperationOption::no_copy_empty_file);
    s.no_copy_empty_dir = on(OperationOption::no_copy_empty_dir);
    s.no_copy_dot_file = on(OperationOption::no_copy_dot_file);
    s.no_copy_dot_dir = on(OperationOption::no_copy_dot_dir);
    s.copy_hidden = on(OperationOption::copy_hidden);
    s.check_archive = on(OperationOption::check_archive);
    s.no_dead_symlink = on(OperationOption::no_dead_symlink);
    s.preserve_win32_ro = on(OperationOption::preserve_win32_ro);
    s.dereference_source = on(OperationOption::dereference_source);
    t.proper_cp_and_sync = on(OperationOption::proper_cp_and_sync);
    t.notify_ack_seq = on(OperationOption::notify_ack_seq);
    t.resuming = on(OperationOption::resuming);
    t.ahead_listing = on(OperationOption::ahead_listing);
    t.no_sess_io = on(OperationOption::no_sess_io);
}

}  // namespace

// ---- answering side: Hello, Request, Response ----------------------------------------------------------------

void KyvdTransferSessionOperationHandler::hello_notified(const KyvpMessage& message) {
    const auto& hello = *message.get<msg::KyvpHelloMessage>();
    ivra::log_debug(owner, L"hello_msg_on_notified ...");
    params_in_hello_ = true;
    initiator_ = (hello.flags & 0x01) == 0;
    options_.transfer.copy_mode = static_cast<CopyMode>(hello.packed1);
    options_.transfer.overwrite_mode = overwrite_mode_from_wire(hello.packed2);
    options_.transfer.fail_action = static_cast<FailAction>(hello.packed3);
    ivra::log_debug(owner, L"hello_msg_on_notified src/modes set");
    ivra::log_debug(owner, L"hello_msg_on_notified done.");
}

void KyvdTransferSessionOperationHandler::request_notified(const KyvpMessage& message) {
    const auto* request = message.get<msg::KyvpRequestMessage>();
    if (request == nullptr) misuse(L"The received message is not a Request.");
    {
        std::lock_guard lock(mutex_);
        if (request_recorded_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"A second Request.");
    }
    TransferSettings& t = options_.transfer;
    std::uint32_t copy = 0, overwrite = 0, fail = 0;
    const proto::SourceBody* sources = nullptr;
    const proto::DestinationBody* destination = nullptr;
    std::vector<proto::OperationExtraOptionsBody> extras;
    bool has_mode = false;
    for (const proto::Body& body : request->bodies) {
        if (const auto* b = std::get_if<proto::ModeBody>(&body)) {
            has_mode = true;
            copy = b->mode >> 12 & 0x0F, overwrite = b->mode >> 4 & 0x3F, fail = b->mode & 0x0F;
        }
        if (const auto* b = std::get_if<proto::OperationIndicatorBody>(&body)) {
            initiator_ = (b->flags & proto::OperationIndicatorBody::flag_initiator) == 0;
        }
        if (const auto* b = std::get_if<proto::OperationOptionsBody>(&body)) {
            if (is_feature_supported(Feature::operation_options, get_peer_proto_ver())) option_word_ = b->options;
        }
        if (const auto* b = std::get_if<proto::SourceBody>(&body)) sources = b;
        if (const auto* b = std::get_if<proto::DestinationBody>(&body)) destination = b;
        if (const auto* b = std::get_if<proto::OperationExtraOptionsBody>(&body)) extras.push_back(*b);
    }
    apply_option_word(t, has_opseq() ? option_word_ : session_.sess_opts);
    notify_fstat_on_fin_ = test_flag(OperationOption::notify_fstat_on_fin);
    if (!has_opseq() && !params_in_hello_) {
        initiator_ = (request->flags & 0x01) == 0;
        ivra::log_debug(owner, L"req_msg_on_notified src/modes set in sess negotiation");
    }
    if (has_mode || has_opseq()) {
        if (const Reason r = received_mode_abort(copy, overwrite, fail); r != Reason::none) {
            set_abort_reason_once(code(r));
        } else {
            t.copy_mode = static_cast<CopyMode>(copy);
            t.overwrite_mode = overwrite_mode_from_wire(overwrite);
            t.fail_action = static_cast<FailAction>(fail);
        }
    }
    if (!extras.empty() && get_peer_proto_ver() == 0x10) {
        // The compatible option set cannot go to a 2.0 peer.
        OptionRecord probe;
        read_request_options(extras, probe, converter(), false);
        if (probe.transfer.varsk_compatible) {
            ivra::log_info_always(owner, L"Internal error.");
            throw KyvpException(std::wstring(owner), L"Internal error.", Reason::feature_incompatible);
        }
    }
    // The records of a Request replace the answering side's own: rules, modifiers and maps come from the peer.
    options_.filter_rules.clear();
    options_.mode_modifiers.clear();
    options_.owner_maps.clear();
    options_.group_maps.clear();
    const bool buffer = read_request_options(extras, options_, converter(), false);
    load_received_lists();
    if (buffer && !has_opseq()) {
        ivra::log_info(owner,
                       L"Requesting a buffer size from client will be ignored since it is out of operations of API.");
        options_.buffer_size = 0;
    }
    if (options_.als.enabled) {
        als_exchanged_ = true;
        exchanged_als_ = options_.als;
    }
    if (options_.num_of_sources) num_of_sources_ = *options_.num_of_sources;
    if (options_.given_path) given_ = *options_.given_path;
    log_loaded_options();
    const auto decode = [&](const ivra::Bytes& bytes) {
        return from_wire_text(converter().decode_from_transfer(bytes), wire_separator_backslash);
    };
    bool any_path = false;
    if (!t.files_from.empty()) {
        if (t.files_from_src_dir.empty()) misuse(L"A files-from list without its source directory.");
        if (t.files_from.starts_with(L':')) {
            const std::wstring list = KyvdTransferFilesFromFile::strip_remote_prefix(t.files_from);
            if (list == L"-") misuse(L"A files-from list on standard input cannot be read here.");
            ivra::log_debug(owner, L"req_msg_on_notified files_from file %ls", list.c_str());
            load_files_from(list);
            if (initiator_) {
                src_supplied_ = true;
                ivra::log_debug(owner, L"req_msg_on_notified files_from_s_i_list src_supplied=%d", int{src_supplied_});
            } else {
                if (destination != nullptr) destination_path_ = decode(destination->path);
                ivra::log_debug(owner, L"req_msg_on_notified files_from_s_r_list src_supplied pending ...");
            }
        } else if (initiator_) {
            if (sources != nullptr) {
                for (const auto& p : sources->paths) source_list_.push_back(decode(p));
                src_supplied_ = (sources->flags & proto::SourceBody::flag_complete) != 0;
            }
            ivra::log_debug(owner, L"req_msg_on_notified files_from_s_i_no_list src_supplied=%d", int{src_supplied_});
        } else {
            src_supplied_ = true;
            if (destination != nullptr) destination_path_ = decode(destination->path);
            ivra::log_debug(owner, L"req_msg_on_notified files_from_s_r_no_list src_supplied=%d", int{src_supplied_});
        }
        any_path = true;
    } else if (initiator_) {
        if (sources != nullptr) {
            for (const auto& p : sources->paths) source_list_.push_back(decode(p));
            src_supplied_ = (sources->flags & proto::SourceBody::flag_complete) != 0;
        }
        if (get_peer_proto_ver() == 0 && !has_opseq() && (request->flags & 0x80) != 0) src_supplied_ = true;
    } else {
        src_supplied_ = true;
        if (destination != nullptr) destination_path_ = decode(destination->path);
    }
    for (const auto& p : source_list_) any_path = any_path || !p.empty();
    paths_available_ = any_path || !destination_path_.empty();
    if (abort_reason_ == 0) {
        if (const auto reason = message.get_abort_reason(); reason && *reason != 0) abort_reason_ = *reason;
    }
    std::lock_guard lock(mutex_);
    request_recorded_ = true;
    ivra::log_debug(owner, L"req_msg_on_notified proper_cp_and_sync %d", int{t.proper_cp_and_sync});
}

void KyvdTransferSessionOperationHandler::next_response(KyvpMessage& message) {
    auto* response = message.get<msg::KyvpResponseMessage>();
    if (response == nullptr) misuse(L"The outgoing message is not a Response.");
    {
        std::lock_guard lock(mutex_);
        if (response_built_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"A Response was built.");
        response_built_ = true;
    }
    // The answer to an operation's own Request leads the client to that operation.
    if (has_opseq()) message.header.set_operation_id(get_seq());
    const TransferSettings& t = options_.transfer;
    if (!t.files_from.empty() && t.files_from.starts_with(L':') && !initiator_) {
        auto& body = proto::msg::body_of<proto::SourceBody>(response->bodies);
        std::vector<std::wstring> wire;
        for (const auto& p : source_list_) {
            std::uint8_t separator = 0;
            wire.push_back(to_wire_text(p, separator));
        }
        const std::size_t added = fill_source_body(body, wire, converter());
        // Paths that did not fit follow in trailing Requests, from the list alone: the node's one path is the
        // list's source directory, not a source.
        src_supplied_ = added == source_list_.size();
        if (src_supplied_) body.flags |= proto::SourceBody::flag_complete;
        backlog_.hold(source_list_, added, false);
        ivra::log_debug(owner, L"on_next_resp_msg files_from_s_r_list src_supplied=%d", int{src_supplied_});
    }
    if (paths_available_) {
        std::uint16_t reason = initiator_ ? 0 : check_destination_parent();
        if (reason == 0 && t.proper_cp_and_sync &&
            is_feature_supported(Feature::proper_copy_and_sync, get_peer_proto_ver())) {
            reason = validate_single_src_dir_no_recursive();
            if (reason == 0) reason = validate_single_src_dir_to_non_dir();
            if (reason == 0) reason = validate_multi_src_not_to_dir();
        }
        if (reason != 0) abort_reason_ = reason;
    }
    const FileIoExtensions& fio = t.fio;
    const bool anything = options_.buffer_size != 0 || file_filter_callback_ || t.skip_kyv_file ||
                          t.integrity_check_on_resume || options_.fix_current_amount_on_resume || fio.direct ||
                          fio.laio || fio.local || fio.remote || fio.dynamic || fio.local_align != 0 ||
                          fio.remote_align != 0 || fio.align_io_threshold > 0 || fio.max_events > 0;
    if (anything) {
        if (!sends_extra_options(get_peer_proto_ver())) {
            ivra::log_info(owner, L"Skip exchange of options for Sync-Ex due to protocol version incompatibility.");
        } else {
            OptionRecord answer = options_;
            answer.file_filter_handler = file_filter_callback_;
            answer.als.enabled = false;
            for (auto& entry : write_response_options(answer, converter()))
                response->bodies.emplace_back(std::move(entry));
        }
    }
    if (abort_reason_ != 0 && message.get_abort_reason().value_or(0) == 0) message.set_abort_reason(abort_reason_);
}

}  // namespace kyv::driver::transfer::session
