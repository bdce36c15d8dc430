#include "ops/framework/server/server_pipeline.h"

#include <chrono>

#include "base/exception.h"
#include "base/protocol_version.h"
#include "base/string_converter.h"
#include "driver/transfer/session/wire_path.h"
#include "ops/framework/driver_table.h"
#include "ops/framework/run_record.h"
#include "ops/framework/server/serving_request.h"
#include "ops/framework/server/serving_statistics.h"
#include "proto/session/client_session.h"
#include "proto/session/operation_handler.h"
#include "proto/session/operation_manager.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"
#include "proto/struct/operation_bodies.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/end_point.h"

namespace kyv::ops::server {

using proto::msg::KyvpMessage;
using proto::msg::KyvpRequestMessage;
namespace wire = driver::transfer::session;

namespace {

constexpr std::wstring_view owner = KyvdServerPipeline::class_name;
// A full request queue is looked at again after at most this long.
constexpr auto producer_wait = std::chrono::milliseconds(16);
// The bundling limits: the configuration's defaults of items (MaxRequestFileEntryAtOnce) and bytes
// (MaxHeaderBlockSize) per message, as this side has no configuration of its own.
constexpr std::uint32_t items_per_message = 50;
constexpr std::uint32_t bytes_per_message = 51200;
constexpr std::uint8_t step_idle = 17;
constexpr std::uint32_t no_disk_io_bit = 0x80000000u;

namespace state {
constexpr std::uint8_t confirming = 0x01;
constexpr std::uint8_t accepted = 0x12;
constexpr std::uint8_t deleting = 0x21;
constexpr std::uint8_t deleted = 0x22;
constexpr std::uint8_t notifying = 0x31;
constexpr std::uint8_t completed = 0x7F;
constexpr std::uint8_t rejected = 0xFE;
constexpr std::uint8_t error = 0xFF;
}  // namespace state

std::wstring path_up_to_nul(std::wstring path) {
    if (const auto nul = path.find(L'\0'); nul != std::wstring::npos) path.resize(nul);
    return path;
}

}  // namespace

// ---- queues and modules --------------------------------------------------------------------------------------

void KyvdServerPipeline::ItemQueue::push(ServerItemPtr item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
}
ServerItemPtr KyvdServerPipeline::ItemQueue::pop() {
    std::lock_guard lock(mutex);
    if (items.empty()) return nullptr;
    ServerItemPtr item = std::move(items.front());
    items.pop_front();
    return item;
}
bool KyvdServerPipeline::ItemQueue::empty() {
    std::lock_guard lock(mutex);
    return items.empty();
}

// ---- the pipeline --------------------------------------------------------------------------------------------

KyvdServerPipeline::KyvdServerPipeline(const ServerOperation& operation, proto::KyvpSessionOperationHandler& handler,
                                       const KyvdStringConverter& converter, Setup setup,
                                       std::function<void(const std::wstring&)> report)
    : KyvdServingDriver(handler, setup.peer_version),
      operation_(operation),
      converter_(converter),
      setup_(std::move(setup)),
      report_(std::move(report)),
      queue_class_(operation.request_queue_class()),
      confirms_(queue_class_, operation.request_body()),
      notifies_(queue_class_, operation.request_body()) {
    for (auto* q : {&confirms_, &notifies_}) {
        q->set_maxnum_msg_once(items_per_message);
        q->set_maxsize_msg_once(bytes_per_message);
    }
    {
        // The header range for the session's unit-size optimizer: this side has one size of its own.
        auto range = std::make_unique<proto::evt::KyvpTxUnitSizeSetupEvent>();
        range->block_type = proto::evt::header_unit;
        range->min = range->max = bytes_per_message;
        events_.push_back(std::move(range));
        block_size_.reset(bytes_per_message);
        block_size_.take();  // in force already
    }
    for (auto& o : setup_.operands) operands_.push_back(o);
    operands_complete_ = setup_.operands_complete;

    driver_table::bind_common_entries(table_, *this);
    table_.next_event = [](void* c, std::unique_ptr<proto::evt::KyvpEvent>* event, proto::KyvpDriverError* e) {
        if (event == nullptr) return proto::driver_status::null_argument;
        return driver_table::guarded<KyvdServerPipeline>(c, e, [&](KyvdServerPipeline& d) {
            std::lock_guard lock(d.mutex_);
            if (d.events_.empty()) return;
            *event = std::move(d.events_.front());
            d.events_.pop_front();
        });
    };
    // A request that could not be sent is not sent again.
    table_.fail[2] = [](void* c, const proto::Msg* m, proto::KyvpDriverError* e) {
        if (m == nullptr || !*m) return proto::driver_status::null_argument;
        return driver_table::guarded<KyvdServerPipeline>(
            c, e, [](KyvdServerPipeline&) { ivra::log_info(owner, L"A file request was failed."); });
    };
    table_.notify[0] = driver_table::message_entry<KyvdServerPipeline, &KyvdServerPipeline::request_received>;
    table_.notify[4] = driver_table::message_entry<KyvdServerPipeline, &KyvdServerPipeline::file_response_received>;
    table_.notify[8] = driver_table::signal_entry<KyvdServerPipeline>;
    // A header block size chosen by the session: to the driver, kind 1, block type 1.
    table_.notify_tx_unit_size = [](void* c, const proto::evt::KyvpTxUnitSizeEvent* event, proto::KyvpDriverError* e) {
        if (event == nullptr) return proto::driver_status::null_argument;
        return driver_table::guarded<KyvdServerPipeline>(c, e, [&](KyvdServerPipeline& d) {
            if (event->direction != proto::evt::KyvpEvent::to_driver ||
                event->kind != proto::evt::KyvpTxUnitSizeEvent::id || event->block_type != proto::evt::header_unit)
                return;
            std::lock_guard lock(d.mutex_);
            d.block_size_.notify(event->size, d.operation_.module_class(d.operation_.module_numbers().requester));
        });
    };

    const ServerOperation::ModuleNumbers modules = operation.module_numbers();
    finder_ = std::make_unique<Module>(operation.module_class(modules.finder), *this, [this] { return finder_step(); });
    requester_ =
        std::make_unique<Module>(operation.module_class(modules.requester), *this, [this] { return requester_step(); });
    performer_ =
        std::make_unique<Module>(operation.module_class(modules.performer), *this, [this] { return performer_step(); });
    begin_load();
    operation_.log_setup(setup_.option_word);
    end_load();
}

KyvdServerPipeline::~KyvdServerPipeline() {
    finish();
}

void KyvdServerPipeline::start() {
    operation_.log_event(ServingEvent::begin, nullptr, 0);
    for (const std::wstring& line : operation_.option_lines(setup_.option_word)) sinks_.write_header(line);
    if (operation_.takes_destination()) {
        // The destination as this side resolves it: a relative one under the current directory.
        const std::filesystem::path written(ivra::text::to_system(path_up_to_nul(setup_.destination)));
        const std::filesystem::path resolved =
            written.is_relative() ? std::filesystem::path(ivra::text::to_system(setup_.current_dir)) / written
                                  : written;
        if (const std::wstring line =
                operation_.destination_line(printable(ivra::text::from_system(resolved.string())));
            !line.empty())
            sinks_.write_header(line);
    }
    {
        // One line per operand known now; those of later Requests follow as they arrive.
        std::lock_guard lock(operands_mutex_);
        const bool several = operands_.size() >= 2 || !operands_complete_;
        if (several) several_operands_ = true;
        std::uint32_t index = 0;
        for (const std::wstring& text : operands_) write_operand_line(operand_at(index++, text, several), several);
        operand_lines_started_ = true;
    }
    performer_->start();
    requester_->start();
    finder_->start();
}

void KyvdServerPipeline::finish() {
    for (Module* m : {finder_.get(), requester_.get(), performer_.get()}) {
        m->stop();
        m->join();
    }
}

// ---- the session's side --------------------------------------------------------------------------------------

bool KyvdServerPipeline::has_messages_locked() const {
    return !confirms_.is_empty() || !notifies_.is_empty();
}

bool KyvdServerPipeline::all_sent_locked() const {
    return confirms_.is_empty() && !confirms_.has_pending() && notifies_.is_empty() && !notifies_.has_pending();
}

void KyvdServerPipeline::next_msgs(proto::Msg* slots) {
    std::lock_guard lock(mutex_);
    bool taken = false;
    if (confirms_.is_empty() && notifies_.is_empty() && closed_) flush_locked();
    if (!slots[2] && (!confirms_.is_empty() || !notifies_.is_empty())) {
        // The two kinds take turns, notifications first.
        const bool confirm_first = (turn_++ & 1) != 0;
        auto queued = (confirm_first ? confirms_ : notifies_).poll();
        if (!queued) queued = (confirm_first ? notifies_ : confirms_).poll();
        slots[2] = std::make_shared<KyvpMessage>(std::move(queued->message));
        taken = true;
    }
    if (take_request_locked(slots)) taken = true;
    if (taken) changed_.notify_all();
}

void KyvdServerPipeline::request_received(const KyvpMessage& message) {
    const KyvpRequestMessage& request = request_of(message, owner);
    const bool sources = operation_.takes_destination();
    bool has_list = false;
    for (const proto::Body& b : request.bodies) {
        if (sources ? std::holds_alternative<proto::SourceBody>(b)
                    : std::holds_alternative<proto::DestinationListBody>(b))
            has_list = true;
        if (const auto* control = std::get_if<proto::OperationModuleControlBody>(&b);
            control != nullptr && (control->flags & proto::OperationModuleControlBody::flag_finished) != 0) {
            ivra::log_debug(owner, L"notify_req_module_finished initiator mod_num=%u", unsigned{control->code});
            if (trace_) trace_(ivra::format_printf(L"request module %u finished", unsigned{control->code}));
        }
    }
    if (!has_list) return;
    bool complete = false;
    const auto paths = request_operands(request.bodies, converter_, complete, sources);
    if (trace_) trace_(ivra::format_printf(L"request paths=%zu complete=%d", paths.size(), complete ? 1 : 0));
    std::lock_guard lock(operands_mutex_);
    if (operands_complete_) {
        throw KyvdException(std::wstring(L"_kyv::driver::remove::initiator::KyvdriFileFinder"),
                            L"The operand list is finished.", Reason::none);
    }
    for (const auto& p : paths) {
        // An open list already counts as two or more operands.
        if (operand_lines_started_)
            write_operand_line(operand_at(next_index_ + static_cast<std::uint32_t>(operands_.size()), p, true), true);
        operands_.push_back(p);
    }
    if (complete) operands_complete_ = true;
    finder_->wake();
}

// A signal ends the operation as failed with its reason, the first one kept; 0x9FFA (the peer sends nothing
// more) also marks it completed. After the operation completed a signal changes nothing.
void KyvdServerPipeline::signal_received(std::uint16_t reason) {
    if (completed_.load()) return;
    if (!failed_.exchange(true)) {
        failure_.store(reason);
        set_result_once(reason);
    }
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    if (reason == code(Reason::peer_finished)) completed_ = true;
    changed_.notify_all();
}

void KyvdServerPipeline::file_response_received(const KyvpMessage& message) {
    const std::vector<WireAnswer> answers = read_file_response(message);
    if (trace_) trace_(ivra::format_printf(L"responses %zu", answers.size()));
    for (const WireAnswer& a : answers) {
        ServerItemPtr item;
        std::uint8_t was = 0;
        {
            std::lock_guard lock(items_mutex_);
            auto found = items_.find(a.file_number);
            if (found != items_.end()) {
                item = found->second;
                was = item->state;
            }
        }
        if (!item || (was != state::confirming && was != state::notifying)) {
            // A number this side never asked about, or one already answered: nothing changes.
            ivra::log_err(owner, L"Notifying a response of file was failed (%u, %u).", a.file_number,
                          unsigned{a.reason});
            continue;
        }
        if (a.reason == 0 && was == state::confirming) {
            {
                std::lock_guard lock(items_mutex_);
                item->state = state::accepted;
            }
            operation_.log_event(ServingEvent::accepted, item.get(), 0);
            accepted_.push(item);
            performer_->wake();
        } else if (a.reason == 0) {
            end_item(item, state::completed, 0);
        } else {
            // Declined, a full map on the other side (0x9FFF), or any other refusal ends the entry here: kept
            // waiting, an entry the other side never takes would hold the operation open for ever.
            if (a.reason == code(Reason::ask_again))
                ivra::log_info(owner, L"File fail to request (%u).", a.file_number);
            end_item(item, state::rejected, a.reason);
            if (a.reason != code(Reason::ask_again) && operation_.ends_operation(a.reason, was == state::notifying))
                abort(a.reason);
        }
        requester_->wake();
    }
}

// ---- outgoing ------------------------------------------------------------------------------------------------

// A request that finds its queue full waits for the sender: dropped, it would leave its entry waiting for ever. A
// closed pipeline (ended or aborted) takes nothing more, and the request counts as done.
void KyvdServerPipeline::offer(const ServerItemPtr& item, bool notification, std::uint16_t reason) {
    WireItem w{.file_number = item->file_number, .target_index = item->target_index, .reason = reason};
    operation_.fill(*item, notification, w);
    if (!notification || !operation_.confirms()) {
        const wire::WirePath path = wire::to_wire_path(item->path, converter_);
        w.path = path.bytes;
        w.separator = path.separator;
    }
    std::unique_lock lock(mutex_);
    auto& queue = notification ? notifies_ : confirms_;
    for (;;) {
        if (closed_) {
            ivra::log_debug(owner, L"offer_req could_not_be_performed (%ls:L%d).", std::wstring(owner).c_str(),
                            __LINE__);
            return;
        }
        if (queue.offer(w)) break;
        changed_.wait_for(lock, producer_wait);
    }
    changed_.notify_all();
}

void KyvdServerPipeline::flush_locked() {
    confirms_.flush_buffered();
    notifies_.flush_buffered();
}

void KyvdServerPipeline::before_close_locked() {
    flush_locked();
}

void KyvdServerPipeline::end_item(const ServerItemPtr& item, std::uint8_t end, std::uint16_t reason) {
    {
        std::lock_guard lock(items_mutex_);
        if (item->state == state::completed || item->state == state::rejected || item->state == state::error) return;
        item->state = end;
        items_.erase(item->file_number);
    }
    operation_.log_event(end == state::completed  ? ServingEvent::item_completed
                         : end == state::rejected ? ServingEvent::item_rejected
                                                  : ServingEvent::item_failed,
                         item.get(), reason);
    if (end == state::completed) {
        ++completed_items_;
        if (item->is_dir) ++completed_directories_;
        sinks_.write_log(operation_.log_text(*item, true));
    }
    if (report_ && !item->dir_enter && !item->dir_exit && reason != code(Reason::document_root_refused)) {
        const bool ng = end == state::error || (end == state::rejected && (reason & 0x8000) != 0);
        const std::wstring path = printable(operation_.line_path(*item));
        report_(operation_.lines_name_operand() && several_operands_.load()
                    ? ivra::format_printf(L"%ls %04X %ls %08X TARGET%u %ls", ng ? L"NG" : L"OK", unsigned{reason},
                                          operation_.record_kind(), unsigned{item->file_number},
                                          unsigned{item->target_index}, path)
                    : ivra::format_printf(L"%ls %04X %ls %08X %ls", ng ? L"NG" : L"OK", unsigned{reason},
                                          operation_.record_kind(), unsigned{item->file_number}, path));
    }
    finder_->wake();
}

Operand KyvdServerPipeline::operand_at(std::uint32_t index, std::wstring text, bool several) const {
    Operand o{.index = index, .text = path_up_to_nul(std::move(text))};
    const std::filesystem::path current(ivra::text::to_system(setup_.current_dir));
    std::filesystem::path p(ivra::text::to_system(o.text));
    if (p.is_relative()) p = current / p;
    o.absolute = p;
    if (operation_.takes_destination()) {
        o.destination_text = path_up_to_nul(setup_.destination);
        std::filesystem::path d(ivra::text::to_system(o.destination_text));
        o.destination = d.is_relative() ? current / d : d;
        o.current_dir = current;
        o.several_operands = several;
    }
    o.no_disk_io = setup_.no_disk_io;
    o.dummy_count = setup_.dummy_count;
    o.dummy_size = setup_.dummy_size;
    return o;
}

// "TARGET PATH", or "TARGET0 PATH" and on when there are two or more operands.
void KyvdServerPipeline::write_operand_line(const Operand& o, bool several) {
    const std::wstring label = operation_.target_label();
    if (label.empty()) return;
    sinks_.write_operand(label, o.index, operation_.label_path(o, setup_.option_word), several);
}

std::optional<Operand> KyvdServerPipeline::next_operand() {
    std::lock_guard lock(operands_mutex_);
    if (operands_.empty()) return std::nullopt;
    const bool several = next_index_ + operands_.size() >= 2 || !operands_complete_;
    // Decided with the first operand: a list still open, or one of two or more, stays so.
    if (several) several_operands_ = true;
    Operand o = operand_at(next_index_++, operands_.front(), several);
    operands_.pop_front();
    ivra::log_debug(operation_.module_class(operation_.module_numbers().finder), L"setup_make_entry target %ls",
                    printable(ivra::text::from_system(o.absolute.string())).c_str());
    return o;
}

std::uint8_t KyvdServerPipeline::finder_step() {
    if (!source_) {
        current_ = next_operand();
        if (!current_) {
            bool complete = false;
            {
                std::lock_guard lock(operands_mutex_);
                complete = operands_complete_;
            }
            if (!complete) return step_idle;
            ivra::log_investigation(owner, L"Finder finished.");
            finder_done_ = true;
            push_module_finished(operation_.module_numbers().finder);
            requester_->wake();
            return KyvdRunner::step_finished;
        }
        if (const std::uint16_t reason = operation_.check(*current_, setup_.option_word); reason != 0) {
            abort(reason);
            return 254;
        }
        source_ = operation_.entries(*current_, setup_.option_word);
        return KyvdRunner::step_worked;
    }
    {
        std::lock_guard lock(items_mutex_);
        if (items_.size() >= max_server_items) return step_idle;
    }
    ServerItemPtr item;
    try {
        item = source_->next();
    } catch (const KyvdException& e) {
        ivra::log_info(owner, L"You have an error during finding files at a file or a directory (%ls, %hs).",
                       current_->text.c_str(), e.what());
        abort(code(e.get_code()) != 0 ? code(e.get_code()) : code(Reason::listing_failed));
        return 254;
    }
    if (!item) {
        source_.reset();
        return KyvdRunner::step_worked;
    }
    {
        std::lock_guard lock(items_mutex_);
        item->file_number = ++sequence_;
        item->target_index = current_->index;
        item->state = 0;
        items_.emplace(item->file_number, item);
    }
    found_.push(std::move(item));
    requester_->wake();
    return KyvdRunner::step_worked;
}

// After a step that handled a record: a new header block size bounds the bytes of one request message from now
// on, and the session hears of it as the size in use.
void KyvdServerPipeline::apply_block_size() {
    std::lock_guard lock(mutex_);
    const std::optional<std::uint32_t> size = block_size_.take();
    if (!size) return;
    for (auto* q : {&confirms_, &notifies_}) q->set_maxsize_msg_once(*size);
    auto in_use = std::make_unique<proto::evt::KyvpTxUnitSizeEvent>();
    in_use->block_type = proto::evt::header_unit;
    in_use->size = *size;
    events_.push_back(std::move(in_use));
}

std::uint8_t KyvdServerPipeline::requester_step() {
    bool worked = false;
    if (ServerItemPtr item = found_.pop()) {
        worked = true;
        if (item->reason == 0 && !operation_.confirms()) {
            // No question: the entry goes straight to the performer.
            {
                std::lock_guard lock(items_mutex_);
                item->state = state::accepted;
            }
            operation_.log_event(ServingEvent::accepted, item.get(), 0);
            accepted_.push(item);
            performer_->wake();
        } else if (item->reason != 0) {
            offer(item, false, item->reason);
            end_item(item, state::rejected, item->reason);
        } else {
            {
                std::lock_guard lock(items_mutex_);
                item->state = state::confirming;
            }
            offer(item, false, 0);
        }
    }
    if (ServerItemPtr item = performed_.pop()) {
        worked = true;
        if (item->reason != 0) {
            offer(item, true, item->reason);
            end_item(item, state::error, item->reason);
        } else {
            {
                std::lock_guard lock(items_mutex_);
                item->state = state::notifying;
            }
            operation_.log_event(ServingEvent::notifying, item.get(), 0);
            offer(item, true, 0);
        }
    }
    if (worked) {
        apply_block_size();
        return KyvdRunner::step_worked;
    }
    {
        std::lock_guard lock(mutex_);
        flush_locked();
    }
    changed_.notify_all();
    bool empty = false;
    {
        std::lock_guard lock(items_mutex_);
        empty = items_.empty();
    }
    if (finder_done_.load() && performer_done_.load() && empty && found_.empty() && performed_.empty()) {
        // The last requests leave before the notice that ends them: a notice sent beside them in one round could
        // pass them on the way and end the client's input too early.
        {
            std::unique_lock lock(mutex_);
            flush_locked();
            changed_.notify_all();
            while (!closed_ && (!confirms_.is_empty() || !notifies_.is_empty())) changed_.wait_for(lock, producer_wait);
        }
        requester_done_ = true;
        push_module_finished(operation_.module_numbers().requester);
        close();
        return KyvdRunner::step_finished;
    }
    return step_idle;
}

std::uint8_t KyvdServerPipeline::performer_step() {
    if (ServerItemPtr item = accepted_.pop()) {
        {
            std::lock_guard lock(items_mutex_);
            item->state = state::deleting;
        }
        item->reason = operation_.act(*item, setup_.option_word, setup_.no_disk_io);
        if (item->reason == 0) {
            {
                std::lock_guard lock(items_mutex_);
                item->state = state::deleted;
            }
            sinks_.write_log(operation_.log_text(*item, false));
        }
        performed_.push(item);
        requester_->wake();
        return KyvdRunner::step_worked;
    }
    // The finder's end is read before the map: every entry it found is in the map by then, so the scan sees each one
    // that may still be accepted. Read after the scan, it could let through an entry found meanwhile and already
    // taken from `found_` by the requester; its acceptance would then wait for ever for a performer that has ended.
    if (!finder_done_.load()) return step_idle;
    bool confirming = false;
    {
        std::lock_guard lock(items_mutex_);
        for (const auto& [n, i] : items_)
            if (i->state == state::confirming || i->state == state::accepted || i->state == 0) confirming = true;
    }
    if (found_.empty() && !confirming && accepted_.empty()) {
        performer_done_ = true;
        push_module_finished(operation_.module_numbers().performer);
        requester_->wake();
        return KyvdRunner::step_finished;
    }
    return step_idle;
}

// ---- serving -------------------------------------------------------------------------------------------------

namespace {

KyvdServerPipeline::Setup setup_of(const ServerOperation& operation, const proto::KyvpSessionProperties& props,
                                   const KyvpMessage& request, const KyvdStringConverter& converter) {
    const KyvpRequestMessage& body = request_of(request, owner);
    KyvdServerPipeline::Setup setup;
    setup.operands = request_operands(body.bodies, converter, setup.operands_complete, operation.takes_destination());
    if (operation.takes_destination()) {
        for (const proto::Body& b : body.bodies) {
            if (const auto* d = std::get_if<proto::DestinationBody>(&b))
                setup.destination = wire::from_wire_path(d->path, 92, converter);
        }
    }
    setup.option_word = props.sess_opts & ~no_disk_io_bit;
    setup.no_disk_io = (props.sess_opts & no_disk_io_bit) != 0;
    setup.dummy_count = props.no_app_io_value32;
    setup.dummy_size = props.no_app_io_value64;
    setup.peer_version = props.peer_proto_ver;
    std::error_code ec;
    setup.current_dir = ivra::text::from_system(std::filesystem::current_path(ec).string());
    return setup;
}

}  // namespace

std::uint16_t check_operation_request(const ServerOperation& operation, const proto::KyvpSessionProperties& props,
                                      const KyvpMessage& request) {
    const KyvdStringConverter converter(L"UTF-8", props.transport_encoding);
    KyvdServerPipeline::Setup setup = setup_of(operation, props, request, converter);
    if (setup.operands.empty()) return 0;
    const std::filesystem::path current(ivra::text::to_system(setup.current_dir));
    Operand first{.index = 0, .text = path_up_to_nul(setup.operands.front())};
    const std::filesystem::path p(ivra::text::to_system(first.text));
    first.absolute = p.is_relative() ? current / p : p;
    first.destination_text = path_up_to_nul(setup.destination);
    const std::filesystem::path d(ivra::text::to_system(first.destination_text));
    first.destination = d.is_relative() ? current / d : d;
    first.current_dir = current;
    first.several_operands = setup.operands.size() >= 2 || !setup.operands_complete;
    return operation.check_request(first, setup.option_word);
}

std::uint16_t serve_operation(const ServerOperation& served, proto::KyvpSession& session, KyvtEndPoint& endpoint,
                              const KyvpMessage& request, const std::function<void(const std::wstring&)>& report,
                              const std::function<void(const std::wstring&)>& trace,
                              const KyvuStatisticsRecorderDefaultParameters* statistics, const ServingSinks* sinks) {
    const ServingStatistics row(statistics);
    auto& props = session.handler().properties();
    const KyvdStringConverter converter(L"UTF-8", props.transport_encoding);
    const std::unique_ptr<ServerOperation> bound = served.bind(request_of(request, owner), converter);
    const ServerOperation& operation = bound ? *bound : served;
    KyvdServerPipeline::Setup setup = setup_of(operation, props, request, converter);
    for (const std::wstring& operand : setup.operands)
        ivra::log_debug(owner, L"req_msg_on_notified target %ls", printable(operand).c_str());

    ServedOperation op(session);
    KyvdServerPipeline pipeline(operation, op.handler(), converter, std::move(setup), report);
    pipeline.set_trace(trace);
    if (sinks != nullptr) pipeline.set_sinks(sinks->wired(session, endpoint));
    const std::uint16_t reason = op.run(pipeline, endpoint);
    operation.log_event((reason & 0x8000) != 0 ? ServingEvent::failed : ServingEvent::completed, nullptr, reason);
    row.write(operation.statistics_name(), session, endpoint, reason, pipeline.completed(),
              pipeline.completed_directories());
    return reason;
}

}  // namespace kyv::ops::server
