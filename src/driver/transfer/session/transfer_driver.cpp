#include "driver/transfer/session/transfer_driver.h"

#include <limits>
#include <thread>
#include <type_traits>

#include "base/exception.h"
#include "driver/transfer/common/compatible_log.h"
#include "driver/transfer/common/transfer_console.h"
#include "runtime/exception.h"
#include "runtime/file_attributes.h"
#include "runtime/log.h"

namespace kyv::driver::transfer {

using session::KyvdPeerPath;

template <class DriverBase, class Adapter, class Port>
KyvdtTransferDriver<DriverBase, Adapter, Port>::KyvdtTransferDriver(std::unique_ptr<SessionDriver> session_driver)
    : session_driver_(std::move(session_driver)) {
    if (!session_driver_)
        throw ivra::IvraNullPointerException(std::wstring(DriverBase::class_name), L"No session driver is given.");
    if constexpr (std::is_same_v<Adapter, session::KyvpSessionInitiator_>)
        adapter_ = session_driver_->take_initiator_adapter();
    else
        adapter_ = session_driver_->take_responder_adapter();
    if (!adapter_)
        throw ivra::IvraIllegalStateException(std::wstring(DriverBase::class_name),
                                              L"The session driver holds no adapter of this role.");
}

template <class DriverBase, class Adapter, class Port>
KyvdtTransferDriver<DriverBase, Adapter, Port>::~KyvdtTransferDriver() {
    if (started_ && !finished_) {
        for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) (*it)->stop();
        for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) (*it)->join();
    }
}

template <class DriverBase, class Adapter, class Port>
void KyvdtTransferDriver<DriverBase, Adapter, Port>::load(const KyvnInitiatorTransferProperties& node,
                                                          const KyvdStringConverter& converter) {
    // The modules and queues convert through the driver's counting copy of the session's converter.
    this->set_string_converter(&converter);
    const KyvdStringConverter& counted = *this->string_converter();
    manager().begin_load();
    setup_modules(node, counted);
    adapter_->attach(this, &counted);
    manager().end_load();
}

template <class DriverBase, class Adapter, class Port>
void KyvdtTransferDriver<DriverBase, Adapter, Port>::start() {
    started_ = true;
    manager().notify_begin();  // on_begin, before any module can raise a file's event
    for (KyvdRunner* worker : workers_) worker->start();
}

template <class DriverBase, class Adapter, class Port>
void KyvdtTransferDriver<DriverBase, Adapter, Port>::abort(std::uint16_t status, bool tell_peer) {
    if (tell_peer) adapter_->set_aborting();
    if (status != 0) manager().abort(status);
}

template <class DriverBase, class Adapter, class Port>
void KyvdtTransferDriver<DriverBase, Adapter, Port>::finish() {
    if (finished_) return;
    finished_ = true;
    const bool loaded = manager().is_loaded();
    if (loaded) manager().begin_unload();
    // What the peer still sends changes no file once the end check may read it.
    adapter_->end_deliveries();
    if (started_) {
        for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
            (*it)->stop();
            (*it)->join();
        }
    }
    if (loaded) manager().end_unload();
}

template <class DriverBase, class Adapter, class Port>
bool KyvdtTransferDriver<DriverBase, Adapter, Port>::is_running() const {
    // An aborted side waits for nothing more of its peer: the peer's last signal may never come once both
    // sessions stopped sending.
    return !(adapter_->is_drained() && (adapter_->is_peer_finished() || manager().get_abort_status() != 0));
}

template <class DriverBase, class Adapter, class Port>
std::uint16_t KyvdtTransferDriver<DriverBase, Adapter, Port>::get_result() const {
    return manager().get_result();
}

template <class DriverBase, class Adapter, class Port>
bool KyvdtTransferDriver<DriverBase, Adapter, Port>::put_when_room(const std::function<bool()>& try_put) {
    while (!try_put()) {
        if (manager().get_abort_status() != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    return true;
}

template class KyvdtTransferDriver<KyvdInitiator, session::KyvpSessionInitiator_, session::KyvdtInitiatorPort>;
template class KyvdtTransferDriver<KyvdResponder, session::KyvpSessionResponder_, session::KyvdtResponderPort>;

// ---- the receiving side's input ------------------------------------------------------------------------------

bool KyvdtResponderDriverBase::wait_manager_loaded() {
    for (int i = 0; i < session::KyvdtSessionAdapter::manager_load_polls && !manager().is_loaded() &&
                    manager().may_become_loaded();
         ++i)
        std::this_thread::sleep_for(session::KyvdtSessionAdapter::manager_load_poll);
    return manager().is_loaded();
}

namespace {

// A device or special file is made from its mode and device number: both must come with its request.
void require_node_attributes(const session::ReceivedFileRequest& r) {
    using Request = session::ReceivedFileRequest;
    if ((r.extra_bits & (Request::extra_device | Request::extra_special)) == 0) return;
    bool complete = false;
    if (r.attribute_kind == ivra::attr::posix_type && !r.attribute.empty()) {
        try {
            const ivra::IvraFileAttributes attributes(r.attribute_kind, r.attribute);
            complete = attributes.fields().mode.has_value() && attributes.fields().device.has_value();
        } catch (const ivra::IvraRuntimeException& e) {
            ivra::log_caught(KyvdtResponderDriverBase::input_owner, e);
        }
    }
    if (!complete) {
        throw KyvdException(std::wstring(KyvdtResponderDriverBase::input_owner),
                            L"A device or special file came without its mode and device number.", Reason::none);
    }
}

void require_loaded(bool loaded) {
    // Handling input for a manager that is not loaded would touch modules that are not set up, or gone.
    if (!loaded)
        throw KyvdException(std::wstring(KyvdtResponderDriverBase::input_owner),
                            L"Input arrived while the manager is not loaded.", Reason::internal_failure);
}

}  // namespace

KyvdPeerPath KyvdtResponderDriverBase::normalise(const std::wstring& path, bool prefix) {
    KyvdPeerPath peer = KyvdPeerPath::from_peer(path);
    if (prefix && strips_first_element(peer)) peer = peer.without_first_element();
    return peer;
}

void KyvdtResponderDriverBase::notify_freq(session::ReceivedFileRequest request) {
    require_loaded(wait_manager_loaded());
    switch (request.request_type) {
        case 1:
            break;
        case 2:
            on_confirm(std::move(request));
            return;
        case 4:
            on_abort(std::move(request));
            return;
        default:
            throw KyvdException(std::wstring(input_owner), L"Unknown request type of a file request.", Reason::none);
    }
    if (!has_destination()) throw ivra::IvraNullPointerException(std::wstring(input_owner), L"No destination is set.");
    require_node_attributes(request);
    const std::uint32_t sources = known_source_count();
    FileRequestInput input{.request = std::move(request)};
    try {
        if (sources != 0 && input.request.source_index >= sources)
            throw KyvdException(std::wstring(input_owner), L"The source index names no source.", Reason::access_denied);
        std::wstring_view named = input.request.path ? std::wstring_view(*input.request.path) : std::wstring_view();
        // An entry that the sender could not use comes with its reason and nothing is made for it; a source that
        // does not exist goes by its full path, which names it and no more.
        if (input.request.abort_reason != 0) {
            while (named.starts_with(L'/')) named.remove_prefix(1);
        }
        input.source_path = KyvdPeerPath::from_peer(named);
    } catch (const KyvdException& e) {
        ivra::log_info(input_owner, L"%ls", e.message().c_str());
        log::error_line(printable_name(e.message()));
        manager().abort(code(Reason::access_denied));
        return;
    }
    ivra::log_debug(input_owner, L"notify_freq received_specifier normalized %ls",
                    input.source_path.relative().c_str());
    const bool prefix = (input.request.extra_bits & session::ReceivedFileRequest::extra_prefix) != 0;
    const KyvdPeerPath below = prefix && strips_first_element(input.source_path)
                                   ? input.source_path.without_first_element()
                                   : input.source_path;
    const bool as_destination = (input.request.flags & session::ReceivedFileRequest::flag_not_directory) != 0 &&
                                (input.request.flags & session::ReceivedFileRequest::flag_path_1) == 0;
    if (as_destination) {
        const bool into_directory =
            destination_exists() ? destination_is_directory() : destination_path().ends_with(L'/');
        input.target_is_destination = !into_directory;
        input.target = into_directory ? below : KyvdPeerPath();
    } else {
        input.target = below;
    }
    on_pre_confirm(std::move(input));
}

void KyvdtResponderDriverBase::notify_dreq(session::ReceivedDirectoryRequest request) {
    require_loaded(wait_manager_loaded());
    if (!has_destination()) throw ivra::IvraNullPointerException(std::wstring(input_owner), L"No destination is set.");
    KyvdPeerPath path;
    try {
        path = normalise(request.path, request.prefix);
    } catch (const KyvdException& e) {
        ivra::log_info(input_owner, L"%ls", e.message().c_str());
        log::error_line(printable_name(e.message()));
        manager().abort(code(Reason::access_denied));
        return;
    }
    on_directory_request(std::move(request), std::move(path));
}

void KyvdtResponderDriverBase::notify_dchunk(session::ReceivedChunk chunk) {
    require_loaded(wait_manager_loaded());
    constexpr std::uint64_t largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (chunk.offset > largest || chunk.content.size() > largest - chunk.offset ||
        (chunk.final && chunk.end_position > largest)) {
        ivra::log_info(input_owner, L"notify_dchunk refused [bad_range] (seq=%u, offset=%llu, length=%zu).",
                       chunk.file_seq, static_cast<unsigned long long>(chunk.offset), chunk.content.size());
        manager().abort(code(Reason::unexpected_file));
        return;
    }
    on_data_chunk(std::move(chunk));
}

void KyvdtResponderDriverBase::notify_fsync_resp(std::uint32_t file_seq, std::uint16_t code) {
    require_loaded(wait_manager_loaded());
    on_fsync_resp(file_seq, code);
}

}  // namespace kyv::driver::transfer
