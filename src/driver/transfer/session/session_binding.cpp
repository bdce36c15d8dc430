#include "driver/transfer/session/session_binding.h"

#include "base/exception.h"
#include "base/protocol_version.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "platform/users.h"
#include "proto/session/session_properties.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

namespace {

using proto::KyvpDriverError;
using proto::Msg;
namespace status = proto::driver_status;

constexpr int text_blocks_refused = 225;

// Runs a callback body for the adapter in `context`; an exception comes back as 128 with its copy.
template <class Body>
std::int32_t guarded(void* context, KyvpDriverError* error, Body&& body) {
    if (context == nullptr || error == nullptr) return status::null_argument;
    try {
        body(*static_cast<KyvdtSessionAdapter*>(context));
        return status::done;
    } catch (const ivra::IvraException& e) {
        *error = e.clone().release();
        return status::raised;
    } catch (const std::exception& e) {
        // NOLINTNEXTLINE(bugprone-throw-keyword-missing): handed to the session, which deletes it
        *error = new ivra::IvraStdException(std::wstring(KyvdtSessionDriver::class_name), e);
        return status::raised;
    }
}

std::int32_t noop_plain(void* context, KyvpDriverError* error) {
    return context == nullptr || error == nullptr ? status::null_argument : status::missing_callback;
}
std::int32_t noop_msg(void* context, const Msg*, KyvpDriverError* error) {
    return context == nullptr || error == nullptr ? status::null_argument : status::missing_callback;
}

std::int32_t is_finished(void* context, bool* answer, KyvpDriverError* error) {
    if (answer == nullptr) return status::null_argument;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { *answer = a.is_drained(); });
}
std::int32_t is_peer_finished(void* context, bool* answer, KyvpDriverError* error) {
    if (answer == nullptr) return status::null_argument;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { *answer = a.is_peer_finished(); });
}
std::int32_t on_transport_failure(void* context, KyvpDriverError* error) {
    return guarded(context, error, [](KyvdtSessionAdapter& a) { a.no_transport_work_anymore(); });
}
std::int32_t on_completed(void* context, KyvpDriverError* error) {
    return guarded(context, error, [](KyvdtSessionAdapter& a) { a.set_peer_finished(); });
}
std::int32_t next_msgs(void* context, Msg* slots, bool* short_recv_timeout, KyvpDriverError* error) {
    if (slots == nullptr || short_recv_timeout == nullptr) return status::null_argument;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { a.next_msgs(slots, *short_recv_timeout); });
}
std::int32_t wait_for_msgs(void* context, std::uint32_t usec, KyvpDriverError* error) {
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { a.wait_for_msgs(usec); });
}
std::int32_t next_event(void* context, std::unique_ptr<proto::evt::KyvpEvent>* event, KyvpDriverError* error) {
    if (event == nullptr) return status::null_argument;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { *event = a.pop_event(); });
}
std::int32_t complete_event(void* context, proto::evt::KyvpEvent*, KyvpDriverError* error) {
    return guarded(context, error, [](KyvdtSessionAdapter&) {});
}

bool fin_of(const Msg& message) {
    const auto* request = message->get<proto::msg::KyvpRequestMessage>();
    return request != nullptr && (request->flags & proto::msg::KyvpRequestMessage::flag_fin) != 0;
}
std::uint16_t reason_of(const Msg& message) {
    return message->header.reset ? static_cast<std::uint16_t>(message->header.reset->value) : 0;
}

std::int32_t request_sent(void* context, const Msg* message, KyvpDriverError* error) {
    if (message == nullptr || !*message) return context == nullptr ? status::null_argument : status::done;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { a.on_request_sent(fin_of(*message)); });
}
std::int32_t request_failed(void* context, const Msg* message, KyvpDriverError* error) {
    if (message == nullptr || !*message) return context == nullptr ? status::null_argument : status::done;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { a.on_request_failed(fin_of(*message)); });
}
std::int32_t data_chunk_sent(void* context, const Msg* message, KyvpDriverError* error) {
    if (message == nullptr || !*message) return context == nullptr ? status::null_argument : status::done;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { a.on_sent(3, *message); });
}
std::int32_t signal_sent(void* context, const Msg* message, KyvpDriverError* error) {
    if (message == nullptr || !*message) return context == nullptr ? status::null_argument : status::done;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { a.on_signal_sent(reason_of(*message)); });
}
std::int32_t signal_failed(void* context, const Msg*, KyvpDriverError* error) {
    return context == nullptr || error == nullptr ? status::null_argument : status::done;
}
template <int Group>
std::int32_t notify_group(void* context, const Msg* message, KyvpDriverError* error) {
    if (message == nullptr || !*message) return context == nullptr ? status::null_argument : status::done;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { a.deliver(Group, *message); });
}
template <bool WaitLoaded>
std::int32_t signal_received(void* context, const Msg* message, KyvpDriverError* error) {
    if (message == nullptr || !*message) return context == nullptr ? status::null_argument : status::done;
    if (((*message)->header.type & 0x80) != 0) return status::done;
    return guarded(context, error,
                   [&](KyvdtSessionAdapter& a) { a.on_signal_received(reason_of(*message), WaitLoaded); });
}
// A sent file request or file sync request needs nothing more of the adapter: its answer is what counts.
std::int32_t request_handed_out(void* context, const Msg*, KyvpDriverError* error) {
    return context == nullptr || error == nullptr ? status::null_argument : status::done;
}
std::int32_t log_failed_file_request(void* context, const Msg*, KyvpDriverError* error) {
    if (context == nullptr || error == nullptr) return status::null_argument;
    ivra::log_info(KyvpSessionInitiator_::class_name, L"A file request was failed.");
    return status::done;
}
std::int32_t log_failed_data_chunk(void* context, const Msg*, KyvpDriverError* error) {
    if (context == nullptr || error == nullptr) return status::null_argument;
    ivra::log_info(KyvpSessionInitiator_::class_name, L"A data chunk was failed.");
    return status::done;
}
std::int32_t text_block_refused(void*, const Msg*, KyvpDriverError*) {
    return text_blocks_refused;
}
template <std::uint8_t Single, std::uint8_t Multiple>
std::int32_t type_check(void* context, const Msg* message, KyvpDriverError* error) {
    if (message == nullptr || !*message) return context == nullptr ? status::null_argument : status::done;
    return guarded(context, error, [&](KyvdtSessionAdapter&) {
        const std::uint8_t kind = (*message)->header.type & 0x7F;
        if (kind != Single && kind != Multiple)
            throw KyvpException(std::wstring(KyvpSessionResponder_::class_name), L"Unexpected message kind.");
    });
}
std::int32_t tx_unit_size(void* context, const proto::evt::KyvpTxUnitSizeEvent* event, KyvpDriverError* error) {
    if (event == nullptr) return status::null_argument;
    return guarded(context, error, [&](KyvdtSessionAdapter& a) { a.notify_tx_unit_size(*event); });
}

// Words 0-9 and the shared parts of both tables.
void fill_common(proto::KyvpDriverCallbackTable& t, KyvdtSessionAdapter* adapter) {
    t.context = adapter;
    t.is_send_finished = is_finished;
    t.is_op_finished = is_peer_finished;
    t.no_transport_work_anymore = on_transport_failure;
    t.finish_op = on_completed;
    t.next_msgs = next_msgs;
    t.wait_for_msgs = wait_for_msgs;
    t.next_event = next_event;
    t.complete_event = complete_event;
    for (auto& entry : t.complete) entry = noop_msg;
    for (auto& entry : t.fail) entry = noop_msg;
    for (auto& entry : t.notify) entry = noop_msg;
    t.complete[0] = request_sent;
    t.complete[8] = signal_sent;
    t.fail[8] = signal_failed;
    t.notify[0] = notify_group<0>;
    t.notify_tx_unit_size = tx_unit_size;
    (void)noop_plain;
}

}  // namespace

std::unique_ptr<KyvdtSessionDriver> KyvdtSessionDriver::create(const Binding& binding) {
    if (binding.handler == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No operation handler is given.");
    return std::unique_ptr<KyvdtSessionDriver>(new KyvdtSessionDriver(binding));
}

KyvdtSessionDriver::KyvdtSessionDriver(const Binding& binding) : binding_(binding) {
    KyvdTransferSessionOperationHandler& h = *binding_.handler;
    AdapterSettings settings{.in_process = binding_.in_process};
    if (h.has_opseq()) {
        if (binding_.session == nullptr)
            throw ivra::IvraIllegalStateException(L"_kyv::driver::KyvdSessionDriver", L"No session properties.");
        settings.supports_no_more_msg =
            is_feature_supported(Feature::no_more_messages_signal, binding_.session->negotiated_proto_ver);
    }
    if (h.is_answering_side())
        settings.peer_sources = AdapterSettings::PeerSources::any;
    else if (h.settings().files_from.starts_with(L':'))
        settings.peer_sources = AdapterSettings::PeerSources::relative_only;
    if (h.is_initiator()) {
        initiator_ =
            std::make_unique<KyvpSessionInitiator_>(settings, static_cast<std::uint32_t>(h.get_source_count()));
        adapter_ = initiator_.get();
        fill_common(table_, adapter_);
        table_.fail[0] = request_failed;
        table_.complete[3] = data_chunk_sent;
        table_.complete[2] = request_handed_out;
        table_.complete[6] = request_handed_out;
        table_.fail[2] = log_failed_file_request;
        table_.fail[3] = log_failed_data_chunk;
        table_.fail[6] = log_failed_file_request;
        table_.notify[4] = notify_group<4>;
        table_.notify[5] = notify_group<5>;
        table_.notify[8] = signal_received<false>;
        table_.complete[7] = nullptr;
        table_.fail[7] = nullptr;
        table_.notify[7] = nullptr;
    } else {
        responder_ = std::make_unique<KyvpSessionResponder_>(settings);
        adapter_ = responder_.get();
        fill_common(table_, adapter_);
        table_.fail[0] = request_handed_out;  // a Request that failed to leave: nothing to do here
        table_.complete[4] = type_check<0x61, 0x62>;
        table_.complete[5] = type_check<0x43, 0x44>;
        table_.fail[4] = type_check<0x61, 0x62>;
        table_.fail[5] = type_check<0x43, 0x44>;
        table_.notify[2] = notify_group<2>;
        table_.notify[3] = notify_group<3>;
        table_.notify[6] = notify_group<6>;
        table_.notify[8] = signal_received<true>;
        table_.complete[7] = text_block_refused;
        table_.fail[7] = text_block_refused;
        table_.notify[7] = text_block_refused;
    }
    // A wake of the operation (a FIN to answer, an abort, a stop) ends the session's wait on the adapter.
    h.set_driver_waker([adapter = adapter_] { adapter->wake_session_wait(); });
}

KyvdtSessionDriver::~KyvdtSessionDriver() = default;

std::unique_ptr<KyvpSessionInitiator_> KyvdtSessionDriver::take_initiator_adapter() {
    return std::move(initiator_);
}
std::unique_ptr<KyvpSessionResponder_> KyvdtSessionDriver::take_responder_adapter() {
    return std::move(responder_);
}

KyvdTransferSessionOperationHandler& KyvdtSessionDriver::handler() const {
    if (binding_.handler == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(class_name), L"No operation handler.");
    return *binding_.handler;
}

bool KyvdtSessionDriver::is_src_supplied() const {
    return handler().is_src_supplied();
}
bool KyvdtSessionDriver::has_next_src() const {
    return handler().has_next_src();
}
std::wstring KyvdtSessionDriver::next_src() {
    return handler().next_src();
}
const std::wstring& KyvdtSessionDriver::get_destination_path() const {
    return handler().get_destination_path();
}
const std::wstring& KyvdtSessionDriver::get_source_path(std::size_t index) const {
    return handler().get_source_path(index);
}

namespace {
const proto::KyvpSessionProperties& session_of(const KyvdtSessionDriver::Binding& b) {
    if (b.session == nullptr)
        throw ivra::IvraIllegalStateException(L"_kyv::proto::KyvpSessionHandler", L"No session properties.");
    return *b.session;
}
}  // namespace

bool KyvdtSessionDriver::get_privsep_switch() const {
    return session_of(binding_).privsep_switch != 0;
}
const std::wstring& KyvdtSessionDriver::get_callback_dir() const {
    return session_of(binding_).privsep_dir;
}
const std::wstring& KyvdtSessionDriver::get_callback_param_path() const {
    return handler().callback_param_path();
}
const std::wstring& KyvdtSessionDriver::get_callback_result_path() const {
    return handler().callback_result_path();
}
ivra::OutputSink* KyvdtSessionDriver::get_callback_param_output() const {
    return handler().callback_param_output();
}
ivra::OutputSink* KyvdtSessionDriver::get_callback_result_output() const {
    return handler().callback_result_output();
}
void KyvdtSessionDriver::prepare_callback_files() {
    handler().prepare_callback_files();
}

std::uint8_t KyvdtSessionDriver::get_proto_ver() const {
    return session_of(binding_).negotiated_proto_ver;
}
std::wstring KyvdtSessionDriver::get_user() const {
    return session_of(binding_).username;
}
std::wstring KyvdtSessionDriver::get_home_dir() const {
    return session_of(binding_).home_dir;
}
std::wstring KyvdtSessionDriver::get_current_dir() const {
    return session_of(binding_).curdir;
}
void KyvdtSessionDriver::get_setup_texts(SetupTexts& texts) const {
    if (!binding_.peer_info_enabled || binding_.session == nullptr) return;
    texts.user = binding_.session->username.empty() ? L"anonymous" : binding_.session->username;
    if (!binding_.session->account_name.empty()) texts.user += L"[" + binding_.session->account_name + L"]";
}
std::uint64_t KyvdtSessionDriver::get_buffer_size() const {
    return handler().get_buffer_size();
}
bool KyvdtSessionDriver::is_interaction_available() const {
    return binding_.is_client;
}
bool KyvdtSessionDriver::get_session_flag_a() const {
    return false;
}
bool KyvdtSessionDriver::get_session_flag_b() const {
    return false;
}
// The bound document roots judge each access; none bound, as in every client, grant everything.
bool KyvdtSessionDriver::check_paths(const std::wstring& first, const std::wstring& second, Reason& reason, bool flag) {
    reason = Reason::none;
    if (binding_.document_roots == nullptr) return true;
    std::uint16_t why = 0;
    if (binding_.document_roots->check_pair(first, second, why, flag)) return true;
    reason = why == KyvdDocumentRoots::outside_every_root ? Reason::document_root_refused : Reason::access_denied;
    return false;
}
bool KyvdtSessionDriver::check_path(const KyvFile& file, int kind, const std::wstring& path, bool flag) {
    return binding_.document_roots == nullptr || binding_.document_roots->check_path(file.get_path(), kind, path, flag);
}

bool KyvdtSessionDriver::is_initiator() const {
    return handler().is_initiator();
}
std::uint16_t KyvdtSessionDriver::get_source_count() const {
    return static_cast<std::uint16_t>(handler().get_source_count());
}
const TransferSettings& KyvdtSessionDriver::get_transfer_settings() const {
    return handler().settings();
}
bool KyvdtSessionDriver::is_fix_current_amount_on_resume() const {
    return handler().fix_current_amount_on_resume();
}
bool KyvdtSessionDriver::is_notify_fstat_on_fin() const {
    return handler().notify_fstat_on_fin();
}
bool KyvdtSessionDriver::has_file_filter_handler() const {
    return handler().file_filter_handler();
}
bool KyvdtSessionDriver::is_no_content_tx() const {
    return handler().test_flag(OperationOption::no_content_tx);
}
bool KyvdtSessionDriver::is_ow_temp_file() const {
    return handler().ow_temp_file();
}
const KyvuUnixModeModifierList& KyvdtSessionDriver::get_mode_modifiers() const {
    return handler().mode_modifiers();
}
const KyvuUnixOwnerMapList* KyvdtSessionDriver::get_owner_map_list() const {
    return &handler().owner_map_list();
}
const KyvuUnixGroupMapList* KyvdtSessionDriver::get_group_map_list() const {
    return &handler().group_map_list();
}
const KyvdTransferFileFilterList& KyvdtSessionDriver::get_file_filter_list() const {
    return handler().file_filter_list();
}
bool KyvdtSessionDriver::is_als_exchanged() const {
    return handler().is_als_exchanged();
}
TemporaryFiles KyvdtSessionDriver::get_exchanged_als() const {
    return handler().exchanged_als();
}
NoAppIo KyvdtSessionDriver::get_no_app_io() const {
    NoAppIo io;
    io.enabled = handler().test_flag(OperationOption::no_app_io);
    if (const proto::KyvpSessionProperties* p = binding_.session) {
        io.num_files = p->no_app_io_value32;
        io.file_size = static_cast<std::int64_t>(p->no_app_io_value64);
        io.max_transfer_time = p->no_app_io_extra;
        io.flag2 = p->no_app_io_bits[0] != 0;
        io.flag3 = p->no_app_io_bits[1] != 0;
        io.flag4 = p->no_app_io_bits[2] != 0;
    }
    return io;
}
std::uint8_t KyvdtSessionDriver::get_digest_method_index() const {
    return session_of(binding_).digest_alg;
}
bool KyvdtSessionDriver::get_cipher_flag_low_bit() const {
    return (session_of(binding_).cipher_flags & 0x01) != 0;
}
std::uint8_t KyvdtSessionDriver::get_cipher_suite() const {
    return session_of(binding_).cipher;
}
// Here privilege is an effective uid of 0: owners, devices and special files are then kept as they were.
bool KyvdtSessionDriver::is_user_privileged() const {
    return ivra::platform::privileged();
}

}  // namespace kyv::driver::transfer::session
