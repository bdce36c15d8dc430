// The operation handler of a transfer: it holds every option of the operation and settles them with the peer
// inside the session's Hello, Request and Response.
//
//   client:          Hello (role, modes) -> Request (destination, sources, extra options) -> Response read, and
//                    every option the answer does not confirm lowered
//   answering side:  Hello read -> Request read (modes checked, options loaded, sources or a files-from list) ->
//                    destination and source checks -> Response (what this side supports)
//
// A transfer with a sequence number, loaded on a session that already runs, settles them in a Request and a
// Response of its own instead, each named by that number in its header and, the Request, in its body too.
//
// When both the Request and the Response are recorded, the result is published once (on_negotiated), by whichever
// of the two records comes second.
//
// Threads: built on the end point's thread; the hooks run on the session's negotiating thread and its filter
// threads. The mutex guards the recorded messages and the decision; the accessors take no lock, and the modules
// read the options only after the result is published.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/mode_modifier.h"
#include "base/owner_group_map.h"
#include "driver/node_properties.h"
#include "driver/transfer/common/filter_rules.h"
#include "driver/transfer/session/option_exchange.h"
#include "driver/transfer/session/source_backlog.h"
#include "proto/session/operation_handler.h"

namespace kyv::driver::transfer::session {

class KyvdTransferSessionOperationHandler : public proto::KyvpSessionOperationHandler {
  public:
    static constexpr std::wstring_view class_name =
        L"_kyv::driver::transfer::session::KyvdTansferSessionOperationHandler";
    static constexpr std::uint8_t role_initiator = 1;
    static constexpr std::uint8_t role_responder = 2;

    // Copies the options of the node. An invalid mode: IvraIllegalArgumentException.
    KyvdTransferSessionOperationHandler(bool answering_side, proto::KyvpSessionProperties& session,
                                        const KyvnInitiatorTransferProperties& node, std::uint16_t opseq = 0);
    ~KyvdTransferSessionOperationHandler() override;

    void set_string_converter(const KyvdStringConverter* converter) noexcept { converter_ = converter; }
    // Whether this side's role has a file-filter callback (the node's handlers).
    void set_file_filter_callback(bool present) noexcept { file_filter_callback_ = present; }

    // ---- negotiation hooks (class 1 Welcome/Hello, class 2 Request/Response; any other: KyvpException) --------
    // The session hands the Hello to these hooks only when the role and the modes travel in it, as its handler
    // decided from the peer's version; otherwise the session's negotiation Request carries them.
    void on_next_msg(proto::msg::KyvpMessage& message, std::uint32_t phase) override;
    bool has_next_msg(std::uint32_t phase) const override;
    void on_msg_complete(const proto::msg::KyvpMessage& message, std::uint32_t phase) override;
    void on_msg_completed(const proto::msg::KyvpMessage& message, std::uint32_t phase) override;
    void on_msg_fail(const proto::msg::KyvpMessage& message, std::uint32_t phase) override;
    void on_msg_failed(const proto::msg::KyvpMessage& message, std::uint32_t phase) override;
    void on_msg_notify(const proto::msg::KyvpMessage& message, std::uint32_t phase) override;
    void on_msg_notified(const proto::msg::KyvpMessage& message, std::uint32_t phase) override;

    // ---- accessors -----------------------------------------------------------------------------------------
    bool is_answering_side() const noexcept { return answering_side_; }
    bool is_initiator() const noexcept { return initiator_; }
    std::uint8_t role() const noexcept { return initiator_ ? role_initiator : role_responder; }
    const std::wstring& get_destination_path() const noexcept { return destination_path_; }
    std::size_t get_source_count() const noexcept { return source_list_.size(); }
    // Past the end: std::out_of_range.
    const std::wstring& get_source_path(std::size_t index) const { return source_list_.at(index); }
    bool is_src_supplied() const noexcept { return src_supplied_; }
    bool has_next_src() const noexcept { return backlog_.has_next(*node_); }
    std::wstring next_src() { return backlog_.next(*node_); }
    // The options in force (modes as interface values); after the negotiation they are the settled ones.
    const OptionRecord& options() const noexcept { return options_; }
    const TransferSettings& settings() const noexcept { return options_.transfer; }
    // The modes as interface values; a stored value out of range: IvraIllegalStateException.
    CopyMode get_copy_mode() const;
    OverwriteMode get_overwrite_mode() const;
    FailAction get_fail_action_mode() const;
    bool fix_current_amount_on_resume() const noexcept { return options_.fix_current_amount_on_resume; }
    bool notify_fstat_on_fin() const noexcept { return notify_fstat_on_fin_; }
    bool file_filter_handler() const noexcept { return options_.file_filter_handler || file_filter_callback_; }
    bool is_als_exchanged() const noexcept { return als_exchanged_; }
    const TemporaryFiles& exchanged_als() const noexcept { return exchanged_als_; }
    bool test_flag(OperationOption option) const noexcept;
    void set_ow_temp_file(bool on);
    bool ow_temp_file() const noexcept { return test_flag(OperationOption::ow_temp_file); }
    // The exchanged buffer size of an operation with a sequence number, else the session's.
    std::uint64_t get_buffer_size() const;
    bool paths_available() const noexcept { return paths_available_; }
    std::uint16_t abort_reason() const noexcept { return abort_reason_; }
    const GivenPathInfo& given_path() const noexcept { return given_; }
    // The lists: the node's on the client, the node's and the received ones on the answering side.
    const KyvuUnixModeModifierList& mode_modifiers() const noexcept { return mode_modifiers_; }
    const KyvuUnixOwnerMapList& owner_map_list() const noexcept { return owner_maps_; }
    const KyvuUnixGroupMapList& group_map_list() const noexcept { return group_maps_; }
    const filter::KyvdTransferFileFilterList& file_filter_list() const noexcept { return filters_; }

    // ---- the answering side's checks (0 passes) ------------------------------------------------------------
    std::wstring resolve_destination_path() const;
    std::uint16_t check_destination_parent() const;
    std::uint16_t validate_single_src_dir_no_recursive() const;
    std::uint16_t validate_single_src_dir_to_non_dir() const;
    std::uint16_t validate_multi_src_not_to_dir() const;

  private:
    // A call that breaks the hooks' contract: KyvpException of this class.
    [[noreturn]] static void misuse(const wchar_t* text);
    static void check_phase(std::uint32_t phase);
    void next_hello(proto::msg::KyvpMessage& message);
    void next_request(proto::msg::KyvpMessage& message);
    void next_response(proto::msg::KyvpMessage& message);
    void hello_notified(const proto::msg::KyvpMessage& message);
    void request_notified(const proto::msg::KyvpMessage& message);
    void response_notified(const proto::msg::KyvpMessage& message);
    void determine_given_path();
    void set_abort_reason_once(std::uint16_t reason) noexcept {
        if (abort_reason_ == 0) abort_reason_ = reason;
    }
    void build_lists();
    void load_received_lists();
    void log_loaded_options() const;
    void record_and_decide(bool request);
    void on_negotiated_locked();
    bool is_directory_by_rule(const std::wstring& path) const;
    std::wstring resolve_under_current_dir(const std::wstring& path) const;
    void load_files_from(const std::wstring& list_path);
    const KyvdStringConverter& converter() const;

    const bool answering_side_;
    proto::KyvpSessionProperties& session_;
    std::unique_ptr<KyvnInitiatorTransferProperties> node_;
    const KyvdStringConverter* converter_ = nullptr;
    bool file_filter_callback_ = false;
    bool initiator_ = true;
    bool params_in_hello_ = false;  // the Hello carried the role and the modes
    OptionRecord options_;
    bool has_own_als_ = false;
    bool als_exchanged_ = false;
    TemporaryFiles exchanged_als_;
    bool notify_fstat_on_fin_ = false;
    std::uint32_t option_word_ = 0;
    KyvuUnixModeModifierList mode_modifiers_;
    KyvuUnixOwnerMapList owner_maps_;
    KyvuUnixGroupMapList group_maps_;
    filter::KyvdTransferFileFilterList filters_;

    std::wstring destination_path_;
    std::vector<std::wstring> source_list_;
    bool src_supplied_ = false;
    SourceBacklog backlog_;
    bool paths_available_ = false;
    GivenPathInfo given_;
    std::uint32_t num_of_sources_ = 0;
    std::uint16_t abort_reason_ = 0;

    mutable std::mutex mutex_;  // guards the four below
    bool request_built_ = false;
    bool response_built_ = false;
    bool request_recorded_ = false;
    bool response_recorded_ = false;
};

}  // namespace kyv::driver::transfer::session
