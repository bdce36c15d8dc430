#include "ops/framework/server/text_server.h"

#include <chrono>
#include <filesystem>

#include "base/exception.h"
#include "base/string_converter.h"
#include "ops/framework/driver_table.h"
#include "ops/framework/run_record.h"
#include "ops/framework/server/serving_request.h"
#include "ops/framework/server/serving_statistics.h"
#include "proto/session/client_session.h"
#include "proto/session/operation_handler.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"
#include "proto/struct/operation_bodies.h"
#include "proto/struct/session_bodies.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/end_point.h"

namespace kyv::ops::server {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;

namespace {

constexpr std::wstring_view owner = KyvdTextServer::class_name;
constexpr std::uint8_t module_producer = 1;
constexpr auto producer_wait = std::chrono::milliseconds(16);

}  // namespace

KyvdTextServer::KyvdTextServer(const TextServerOperation& operation, proto::KyvpSessionOperationHandler& handler,
                               const KyvdStringConverter& converter, TextRequest request,
                               std::vector<std::wstring> operands, bool operands_complete, std::uint8_t peer_version,
                               std::function<void(const std::wstring&)> report, ServingSinks sinks)
    : KyvdServingDriver(handler, peer_version),
      operation_(operation),
      converter_(converter),
      request_(std::move(request)),
      report_(std::move(report)),
      sinks_(std::move(sinks)),
      operands_(operands.begin(), operands.end()),
      operands_complete_(operands_complete) {
    for (const std::wstring& line : operation_.option_lines(request_)) sinks_.write_header(line);
    label_operands(operands, operands.size() >= 2 || !operands_complete);
    driver_table::bind_common_entries(table_, *this);
    table_.next_event = [](void* c, std::unique_ptr<proto::evt::KyvpEvent>*, proto::KyvpDriverError* e) {
        return driver_table::guarded<KyvdTextServer>(c, e, [](KyvdTextServer&) {});
    };
    table_.notify[0] = driver_table::message_entry<KyvdTextServer, &KyvdTextServer::request_received>;
    table_.notify[8] = driver_table::signal_entry<KyvdTextServer>;
    table_.notify_tx_unit_size = driver_table::unit_size_ignored<KyvdTextServer>;
    producer_ = std::make_unique<Module>(operation.producer_class(), *this, [this] { return producer_step(); });
    begin_load();
    end_load();
}

KyvdTextServer::~KyvdTextServer() {
    finish();
}

void KyvdTextServer::start() {
    producer_->start();
}

void KyvdTextServer::finish() {
    producer_->stop();
    producer_->join();
}

bool KyvdTextServer::aborted() const {
    return failed_.load() || get_result() != 0 || get_abort_status() != 0;
}

// ---- the session's side --------------------------------------------------------------------------------------

void KyvdTextServer::next_msgs(proto::Msg* slots) {
    std::lock_guard lock(mutex_);
    bool taken = false;
    // Driver order: Request 0 ... text block 7.
    if (!slots[7] && !texts_.empty()) {
        slots[7] = std::move(texts_.front());
        texts_.pop_front();
        queued_bytes_ -= text_sizes_.front();
        text_sizes_.pop_front();
        taken = true;
    }
    // The end of the input follows the texts.
    if (texts_.empty() && take_request_locked(slots)) taken = true;
    if (taken) changed_.notify_all();
}

void KyvdTextServer::request_received(const KyvpMessage& message) {
    const KyvpRequestMessage& request = request_of(message, owner);
    for (const proto::Body& b : request.bodies) {
        if (const auto* control = std::get_if<proto::OperationModuleControlBody>(&b)) {
            if (control->code == 0) throw KyvpException(std::wstring(owner), L"A module control without a code.");
            ivra::log_debug(owner, L"notify_req_module_finished initiator mod_num=%u", unsigned{control->code});
        }
    }
    bool has_list = false;
    for (const proto::Body& b : request.bodies)
        if (std::holds_alternative<proto::DestinationListBody>(b)) has_list = true;
    if (!has_list) return;
    bool complete = false;
    const auto paths = request_operands(request.bodies, converter_, complete);
    {
        std::lock_guard lock(mutex_);
        if (operands_complete_)
            throw KyvdException(std::wstring(owner), L"The operand list is finished.", Reason::none);
        for (const auto& p : paths) operands_.push_back(p);
        if (complete) operands_complete_ = true;
    }
    // Trailing operands follow a list that was not complete: they are always numbered.
    label_operands(paths, true);
    changed_.notify_all();
}

void KyvdTextServer::signal_received(std::uint16_t reason) {
    if (reason == code(Reason::peer_finished)) return;
    failure_.store(reason);
    set_result_once(reason);
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    failed_ = true;
    changed_.notify_all();
}

// ---- the producer --------------------------------------------------------------------------------------------

bool KyvdTextServer::push(const std::wstring& text, bool ends_line) {
    proto::TextBlock block;
    block.text = converter_.encode_for_transfer(text);
    if (ends_line) block.mark_line_end();
    const std::size_t size = block.text.size() + 16;
    proto::msg::KyvpMultipleTextBlockMessage bundle;
    bundle.commit_item({.text = {block}});
    auto message = std::make_shared<KyvpMessage>(KyvpMessage::create(std::move(bundle)));

    std::unique_lock lock(mutex_);
    // Wait for room; an abort ends the wait.
    while (texts_.size() > max_queued_messages && queued_bytes_ > max_queued_bytes) {
        if (closed_ || aborted()) return false;
        changed_.wait_for(lock, producer_wait);
    }
    if (closed_ || aborted()) return false;
    texts_.push_back(std::move(message));
    text_sizes_.push_back(size);
    queued_bytes_ += size;
    lock.unlock();
    changed_.notify_all();
    if (report_) report_(text);
    return true;
}

std::optional<std::wstring> KyvdTextServer::next_operand() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!operands_.empty()) {
            std::wstring next = std::move(operands_.front());
            operands_.pop_front();
            return next;
        }
        if (operands_complete_ || closed_ || aborted()) return std::nullopt;
        changed_.wait_for(lock, producer_wait);
    }
}

void KyvdTextServer::log(const std::wstring& text) {
    sinks_.write_log(text);
}

void KyvdTextServer::label_operands(const std::vector<std::wstring>& paths, bool several) {
    const std::wstring label = operation_.target_label();
    if (label.empty()) return;
    for (const std::wstring& path : paths) sinks_.write_operand(label, labelled_operands_++, path, several);
}

std::uint8_t KyvdTextServer::producer_step() {
    const TextOutcome outcome = operation_.produce(request_, *this);
    if (outcome.reason != 0) {
        // The texts produced before the failure leave first: the abort would overtake them.
        {
            std::unique_lock lock(mutex_);
            while (!texts_.empty() && !closed_ && !aborted()) changed_.wait_for(lock, producer_wait);
        }
        abort(outcome.reason);
        return 254;
    }
    if (aborted()) return 254;
    if (outcome.exit_code) {
        auto request = std::make_shared<KyvpMessage>(KyvpMessage::create(KyvpRequestMessage{}));
        request->get<KyvpRequestMessage>()->set_fin_flag();
        request->get<KyvpRequestMessage>()->set_fin_code(*outcome.exit_code);
        push_request(std::move(request));
    }
    push_module_finished(module_producer);
    ivra::log_debug(owner, L"on_module_finished no_further_requests.");
    close();
    return KyvdRunner::step_finished;
}

// ---- serving -------------------------------------------------------------------------------------------------

std::uint16_t serve_text_operation(const TextServerOperation& operation, proto::KyvpSession& session,
                                   KyvtEndPoint& endpoint, const KyvpMessage& request,
                                   const std::function<void(const std::wstring&)>& report,
                                   const KyvuStatisticsRecorderDefaultParameters* statistics,
                                   const ServingSinks* sinks) {
    const ServingStatistics row(statistics);
    auto& props = session.handler().properties();
    const KyvdStringConverter converter(L"UTF-8", props.transport_encoding);
    const KyvpRequestMessage& body = request_of(request, owner);

    // The session's version: the negotiated one, else what the client offered.
    const std::uint8_t version = props.negotiated_proto_ver != 0 ? props.negotiated_proto_ver : props.peer_proto_ver;
    TextRequest text_request{.option_word = props.sess_opts,
                             .home_dir = props.home_dir,
                             .bodies = &body.bodies,
                             .converter = &converter,
                             .session_version = version};
    std::error_code ec;
    text_request.current_dir =
        props.home_dir.empty() ? ivra::text::from_system(std::filesystem::current_path(ec).string()) : props.home_dir;
    bool complete = true;
    std::vector<std::wstring> operands = request_operands(body.bodies, converter, complete);

    ServedOperation op(session);
    KyvdTextServer server(operation, op.handler(), converter, std::move(text_request), std::move(operands), complete,
                          version, report, sinks != nullptr ? sinks->wired(session, endpoint) : ServingSinks{});
    const std::uint16_t reason = op.run(server, endpoint);
    row.write(operation.statistics_name(), session, endpoint, reason, 0, 0);
    return reason;
}

}  // namespace kyv::ops::server
