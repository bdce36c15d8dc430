// The object through which one transfer operation of a negotiated session reaches its transfer driver: it holds
// the operation handler (the settled options), the negotiation interceptor and the session adapter of the role,
// and builds the driver callback table through which the session calls the adapter.
//
// The node loads the table into the operation handler and hands this object to the transfer driver factory; the
// transfer driver takes the adapter and owns both. The table lives as long as this object; the node unloads it
// from the handler before the transfer driver goes away.
#pragma once

#include <cstdint>
#include <memory>

#include "base/document_roots.h"
#include "driver/transfer/common/transfer_session_driver.h"
#include "driver/transfer/session/initiator_adapter.h"
#include "driver/transfer/session/responder_adapter.h"
#include "proto/session/driver_callback_table.h"
#include "runtime/output.h"

namespace kyv::proto {
class KyvpSessionProperties;
}

namespace kyv::driver::transfer {
class KyvdTransferOutputParser;
class KyvdtFailureNotes;
}  // namespace kyv::driver::transfer

namespace kyv::driver::transfer::session {

class KyvdTransferSessionOperationHandler;
class KyvdtSessionNegotiationIntercepter;

class KyvdtSessionDriver final : public ::kyv::KyvdtSessionDriver {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::driver::transfer::session::KyvdtSessionDriver";

    struct Binding {
        KyvdtSessionNegotiationIntercepter* intercepter = nullptr;  // not owned
        KyvdTransferSessionOperationHandler* handler = nullptr;     // not owned; required
        proto::KyvpSessionProperties* session = nullptr;            // not owned; required for an operation
        bool in_process = false;
        bool peer_info_enabled = false;
        bool is_client = true;
        KyvdTransferOutputParser* record_context = nullptr;  // the previous run's records, when resuming
        const KyvdDocumentRoots* document_roots = nullptr;   // the trees the operation is confined to; none: any
        KyvdtFailureNotes* failure_notes = nullptr;          // shared by the two halves of a local copy; not owned
    };

    // Decides the role from the handler and builds the adapter and the callback table of that role.
    static std::unique_ptr<KyvdtSessionDriver> create(const Binding& binding);
    ~KyvdtSessionDriver() override;

    proto::KyvpDriverCallbackTable* get_callback_table() noexcept { return &table_; }
    // The adapter of the role, once: the transfer driver takes ownership. The other role: null.
    std::unique_ptr<KyvpSessionInitiator_> take_initiator_adapter();
    std::unique_ptr<KyvpSessionResponder_> take_responder_adapter();

    bool is_in_process() const noexcept { return binding_.in_process; }
    KyvdtFailureNotes* failure_notes() const noexcept { return binding_.failure_notes; }
    bool has_peer_info() const noexcept { return binding_.peer_info_enabled; }
    bool is_client() const noexcept { return binding_.is_client; }
    KyvdTransferOutputParser* get_record_context() const noexcept { return binding_.record_context; }
    KyvdTransferSessionOperationHandler& handler() const;
    bool is_src_supplied() const;
    // The next source that did not fit into the negotiation; none: IvraIllegalStateException.
    bool has_next_src() const;
    std::wstring next_src();
    const std::wstring& get_destination_path() const;
    const std::wstring& get_source_path(std::size_t index) const;

    // ---- privilege separation ---------------------------------------------------------------------------------
    // The session's switch and the folder it names for the callback files; the operation's callback files, which
    // prepare_callback_files makes (without an operation handler: IvraIllegalStateException).
    bool get_privsep_switch() const;
    const std::wstring& get_callback_dir() const;
    const std::wstring& get_callback_param_path() const;
    const std::wstring& get_callback_result_path() const;
    ivra::OutputSink* get_callback_param_output() const;
    ivra::OutputSink* get_callback_result_output() const;
    void prepare_callback_files();

    // ---- KyvdSessionDriver -----------------------------------------------------------------------------------
    std::uint8_t get_proto_ver() const override;
    bool is_server() const override { return !binding_.is_client; }
    std::wstring get_user() const override;
    std::wstring get_home_dir() const override;
    std::wstring get_current_dir() const override;
    void get_setup_texts(SetupTexts& texts) const override;
    std::uint64_t get_buffer_size() const override;
    bool is_interaction_available() const override;
    bool get_session_flag_a() const override;
    bool get_session_flag_b() const override;
    bool offers_session_handles() const override { return false; }
    // A transfer offers no session handles, so the driver settings never ask for them to be prepared.
    void prepare_session_handles() override {}
    void* get_session_handle_a() const override { return nullptr; }
    void* get_session_handle_b() const override { return nullptr; }
    bool check_paths(const std::wstring& first, const std::wstring& second, Reason& reason, bool flag) override;
    bool check_path(const KyvFile& file, int access_kind, const std::wstring& path, bool flag) override;

    // ---- KyvdtSessionDriver ----------------------------------------------------------------------------------
    bool is_initiator() const override;
    std::uint16_t get_source_count() const override;
    const TransferSettings& get_transfer_settings() const override;
    bool is_fix_current_amount_on_resume() const override;
    bool is_notify_fstat_on_fin() const override;
    bool has_file_filter_handler() const override;
    bool is_no_content_tx() const override;
    bool is_ow_temp_file() const override;
    const KyvuUnixModeModifierList& get_mode_modifiers() const override;
    const KyvuUnixOwnerMapList* get_owner_map_list() const override;
    const KyvuUnixGroupMapList* get_group_map_list() const override;
    const KyvdTransferFileFilterList& get_file_filter_list() const override;
    bool is_als_exchanged() const override;
    TemporaryFiles get_exchanged_als() const override;
    NoAppIo get_no_app_io() const override;
    std::uint8_t get_digest_method_index() const override;
    bool get_cipher_flag_low_bit() const override;
    std::uint8_t get_cipher_suite() const override;
    bool is_user_privileged() const override;

  private:
    explicit KyvdtSessionDriver(const Binding& binding);

    Binding binding_;
    proto::KyvpDriverCallbackTable table_{};
    std::unique_ptr<KyvpSessionInitiator_> initiator_;
    std::unique_ptr<KyvpSessionResponder_> responder_;
    KyvdtSessionAdapter* adapter_ = nullptr;
};

}  // namespace kyv::driver::transfer::session
