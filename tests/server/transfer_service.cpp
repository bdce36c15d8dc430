#include "transfer_service.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "base/exception.h"
#include "driver/transfer/session/session_binding.h"
#include "driver/transfer/session/transfer_driver.h"
#include "driver/transfer/session/transfer_negotiation.h"
#include "driver/transfer/session/transfer_operation_handler.h"
#include "driver/transfer/session/wire_path.h"
#include "proto/msg/message.h"
#include "proto/session/client_session.h"
#include "proto/session/driver_callback_table.h"
#include "proto/session/secondary_channel.h"
#include "proto/session/session_handler.h"
#include "proto/session/session_properties.h"
#include "proto/struct/items.h"
#include "runtime/text.h"

namespace kyv::test_server {

namespace {

// Scripted misbehaviour and a count of the chunk sizes that pass, kept per driver context beside the driver's own
// callbacks:
// - --send-as NAME=WIRE: the file requests that this server sends name the entry NAME as WIRE, with the backslash as
//   the separator, as a hostile server would;
// - --report-requests: the path of each file request and directory request that passes, in either direction;
// - --cut-after N: once N bytes of file content have passed in either direction, the connection is cut;
// - --hostile KIND: the names of the regular files sent, as hostile_mode.h says.
struct Scripted {
    proto::KyvpNextMsgsCallback next_msgs = nullptr;
    proto::KyvpMsgCallback notify_data_chunk = nullptr;    // a chunk received
    proto::KyvpMsgCallback complete_data_chunk = nullptr;  // a chunk sent
    proto::KyvpMsgCallback notify_file_request = nullptr;  // a file request received
    std::function<void(const std::string&)> report;        // set: the paths of the file requests are reported
    std::string name, wire;                                // empty: no renaming
    Hostility hostile = Hostility::none;
    const KyvdStringConverter* converter = nullptr;  // the session's, for the hostile names
    std::uint64_t cut_after = 0;                     // 0: no cut
    std::atomic<std::uint64_t> content{0};
    std::function<void()> cut;
    // The content sizes of the data chunks that passed, each with its count, in the order they first came.
    std::mutex sizes_mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
};
std::mutex scripted_mutex;
std::map<void*, Scripted> scripted;  // nodes stay put, so a found entry may be used outside the lock

Scripted& scripted_for(void* context) {
    std::lock_guard lock(scripted_mutex);
    return scripted.at(context);
}

ivra::Bytes utf16le(const std::string& ascii) {
    ivra::Bytes out;
    for (const char c : ascii) out.insert(out.end(), {static_cast<std::uint8_t>(c), 0});
    return out;
}

void rename_named(proto::FileRequestBody& body, const Scripted& r) {
    for (const auto& [from, to] :
         {std::pair{ivra::Bytes(r.name.begin(), r.name.end()), ivra::Bytes(r.wire.begin(), r.wire.end())},
          std::pair{utf16le(r.name), utf16le(r.wire)}}) {
        auto at = std::search(body.path.begin(), body.path.end(), from.begin(), from.end());
        if (at == body.path.end()) continue;
        const auto offset = at - body.path.begin();
        body.path.erase(at, at + static_cast<std::ptrdiff_t>(from.size()));
        body.path.insert(body.path.begin() + offset, to.begin(), to.end());
        body.separator = 92;
        return;
    }
}

void count_size(Scripted& s, std::uint64_t size) {
    if (size == 0) return;
    std::lock_guard lock(s.sizes_mutex);
    const auto at = std::find_if(s.sizes.begin(), s.sizes.end(), [&](const auto& e) { return e.first == size; });
    if (at != s.sizes.end()) {
        ++at->second;
    } else {
        s.sizes.emplace_back(size, 1);
    }
}

// Counts the file content of a data-chunk message, and each chunk's size; cuts the connection once the count
// reaches the limit.
void count_content(Scripted& s, const proto::msg::KyvpMessage& m) {
    std::uint64_t bytes = 0;
    if (const auto* single = m.get<proto::msg::KyvpSingleDataChunkMessage>()) {
        bytes = single->chunk.content.size();
        count_size(s, bytes);
    } else if (const auto* multiple = m.get<proto::msg::KyvpMultipleDataChunkMessage>()) {
        for (const auto& item : multiple->items) {
            bytes += item.slice.chunk.content.size();
            count_size(s, item.slice.chunk.content.size());
        }
    }
    if (bytes == 0 || s.cut_after == 0) return;
    const std::uint64_t before = s.content.fetch_add(bytes);
    if (before < s.cut_after && before + bytes >= s.cut_after) s.cut();
}

// A regular file's name as the hostile kind gives it.
void misname(proto::FileRequestBody& body, const Scripted& r) {
    using Body = proto::FileRequestBody;
    if ((body.flags & Body::flag_not_directory) == 0 || (body.flags & Body::flag_second_path) != 0) return;
    const std::wstring path =
        driver::transfer::session::from_wire_text(r.converter->decode_from_transfer(body.path), body.separator);
    body.path = r.converter->encode_for_transfer(
        driver::transfer::session::to_wire_text(hostile_name(r.hostile, path), body.separator));
}

void rename_path(proto::FileRequestBody& body, const Scripted& r) {
    if (r.hostile != Hostility::none) {
        misname(body, r);
        return;
    }
    rename_named(body, r);
}

// Reports the paths of the file requests and directory requests in a file request message.
void report_paths(const proto::msg::KyvpMessage& m, const Scripted& r) {
    if (!r.report || r.converter == nullptr) return;
    const auto path_of = [&](const ivra::Bytes& bytes, std::uint8_t separator) {
        return ivra::text::to_utf8(
            driver::transfer::session::from_wire_text(r.converter->decode_from_transfer(bytes), separator));
    };
    const auto report = [&](const proto::Body& body) {
        if (const auto* file = std::get_if<proto::FileRequestBody>(&body)) {
            // A confirmation or an abort names its file by its number alone.
            if (file->request_type != proto::FileRequestBody::pre_confirm) return;
            r.report("file request " + path_of(file->path, file->separator));
        } else if (const auto* directory = std::get_if<proto::DirectoryRequestBody>(&body)) {
            r.report("directory request " + path_of(directory->path, proto::path_separator_backslash));
        }
    };
    if (const auto* single = m.get<proto::msg::KyvpSingleFileRequestMessage>()) {
        for (const proto::Body& body : single->bodies) report(body);
    } else if (const auto* multiple = m.get<proto::msg::KyvpMultipleFileRequestMessage>()) {
        for (const auto& item : multiple->items) {
            if (item.main) std::visit([&](const auto& main) { report(proto::Body(main)); }, *item.main);
            for (const auto& directory : item.directories) report(proto::Body(directory));
        }
    }
}

std::int32_t scripted_next_msgs(void* context, proto::Msg* slots, bool* short_recv_timeout,
                                proto::KyvpDriverError* error) {
    Scripted& r = scripted_for(context);
    const std::int32_t status = r.next_msgs(context, slots, short_recv_timeout, error);
    proto::Msg& m = slots[static_cast<std::size_t>(proto::Slot::file_request)];
    if (m && r.report) report_paths(*m, r);
    if (!m || (r.name.empty() && r.hostile == Hostility::none)) return status;
    const auto rename_main = [&](std::optional<proto::FileRequestMain>& main) {
        if (main) {
            if (auto* body = std::get_if<proto::FileRequestBody>(&*main)) rename_path(*body, r);
        }
    };
    if (auto* single = m->get<proto::msg::KyvpSingleFileRequestMessage>()) {
        for (proto::Body& body : single->bodies) {
            if (auto* b = std::get_if<proto::FileRequestBody>(&body)) rename_path(*b, r);
        }
    } else if (auto* multiple = m->get<proto::msg::KyvpMultipleFileRequestMessage>()) {
        for (auto& item : multiple->items) rename_main(item.main);
    }
    return status;
}

std::int32_t scripted_notify_data_chunk(void* context, const proto::Msg* message, proto::KyvpDriverError* error) {
    Scripted& r = scripted_for(context);
    const std::int32_t status = r.notify_data_chunk(context, message, error);
    if (message != nullptr && *message) count_content(r, **message);
    return status;
}

std::int32_t scripted_notify_file_request(void* context, const proto::Msg* message, proto::KyvpDriverError* error) {
    Scripted& r = scripted_for(context);
    if (message != nullptr && *message) report_paths(**message, r);
    return r.notify_file_request(context, message, error);
}

std::int32_t scripted_complete_data_chunk(void* context, const proto::Msg* message, proto::KyvpDriverError* error) {
    Scripted& r = scripted_for(context);
    const std::int32_t status = r.complete_data_chunk(context, message, error);
    if (message != nullptr && *message) count_content(r, **message);
    return status;
}

}  // namespace

using driver::transfer::session::KyvdTransferSessionOperationHandler;
using driver::transfer::session::KyvdtSessionDriver;
using driver::transfer::session::KyvdtSessionNegotiationIntercepter;

TransferNegotiation::TransferNegotiation(proto::KyvpNegotiationHooks& inner, proto::KyvpSessionHandler& handler,
                                         std::wstring root, const KyvdDocumentRoots& roots, std::string send_as,
                                         Cut cut)
    : inner_(inner), handler_(handler), roots_(roots), send_as_(std::move(send_as)), cut_(std::move(cut)) {
    // A server sets no limit of its own: no disk rates, sizes, bandwidth or deletion count beyond what the client
    // asks for (a value the client leaves out stays "none").
    node_.max_write_rate = node_.max_read_rate = -1;
    node_.max_send_file_size = node_.max_receive_file_size = -1;
    node_.transfer.sync.min_size = node_.transfer.sync.max_size = -1;
    node_.transfer.bwlimit = -1;
    node_.transfer.entries.max_delete = -1;
    node_.local_working_dir = root;
    node_.local_home_dir = std::move(root);
}

TransferNegotiation::~TransferNegotiation() {
    interceptor_.reset();
    op_handler_.reset();
}

void TransferNegotiation::on_next_msg(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                      bool o) {
    inner_.on_next_msg(p, b, m, o);
    if (interceptor_) interceptor_->on_next_msg(p, b, m, o);
}
void TransferNegotiation::on_complete(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                      bool o) {
    inner_.on_complete(p, b, m, o);
    if (interceptor_) interceptor_->on_complete(p, b, m, o);
}
void TransferNegotiation::on_completed(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                       bool o) {
    inner_.on_completed(p, b, m, o);
    if (interceptor_) interceptor_->on_completed(p, b, m, o);
}
void TransferNegotiation::on_fail(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                  bool o) {
    inner_.on_fail(p, b, m, o);
    if (interceptor_) interceptor_->on_fail(p, b, m, o);
}
void TransferNegotiation::on_failed(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                    bool o) {
    inner_.on_failed(p, b, m, o);
    if (interceptor_) interceptor_->on_failed(p, b, m, o);
}
bool TransferNegotiation::names_hostile() const noexcept {
    return hostile_ != Hostility::none && hostile_source(hostile_, L"d/x") == L"d/x";
}

void TransferNegotiation::widen_sources(proto::msg::KyvpMessage& m) const {
    const auto* converter = interceptor_ ? interceptor_->string_converter() : nullptr;
    auto* request = m.get<proto::msg::KyvpRequestMessage>();
    if (request == nullptr || converter == nullptr || hostile_ == Hostility::none || names_hostile()) return;
    for (proto::Body& body : request->bodies) {
        auto* sources = std::get_if<proto::SourceBody>(&body);
        if (sources == nullptr) continue;
        for (ivra::Bytes& path : sources->paths) {
            // Sources travel as typed, with backslashes for "/".
            const std::wstring source = driver::transfer::session::from_wire_text(
                converter->decode_from_transfer(path), driver::transfer::session::wire_separator_backslash);
            std::uint8_t separator = 0;
            path = converter->encode_for_transfer(
                driver::transfer::session::to_wire_text(hostile_source(hostile_, source), separator));
        }
    }
}

void TransferNegotiation::on_notify(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                    bool o) {
    widen_sources(m);
    inner_.on_notify(p, b, m, o);
    if (interceptor_) interceptor_->on_notify(p, b, m, o);
}
void TransferNegotiation::on_notified(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m,
                                      bool o) {
    inner_.on_notified(p, b, m, o);
    // The Hello names the application: a transfer brings its operation handler into the negotiation from here on.
    if (!op_handler_ && (m.header.type & 0x7F) == proto::msg::kind::hello && p.app_type == transfer_app_type) {
        // The handler writes its own side's option word into the session; here the client's, read from the
        // Hello just now, must stay.
        const std::uint32_t options = p.sess_opts;
        const std::uint32_t value32 = p.no_app_io_value32, extra = p.no_app_io_extra;
        const std::uint64_t value64 = p.no_app_io_value64;
        std::uint8_t bits[3];
        std::copy(std::begin(p.no_app_io_bits), std::end(p.no_app_io_bits), bits);
        op_handler_ = std::make_unique<KyvdTransferSessionOperationHandler>(true, p, node_);
        p.sess_opts = options;
        p.no_app_io_value32 = value32;
        p.no_app_io_value64 = value64;
        p.no_app_io_extra = extra;
        std::copy(std::begin(bits), std::end(bits), p.no_app_io_bits);
        interceptor_ = std::make_unique<KyvdtSessionNegotiationIntercepter>(*op_handler_, node_, false);
        handler_.load_op(*op_handler_);
    }
    if (interceptor_) interceptor_->on_notified(p, b, m, o);
}
void TransferNegotiation::on_step(proto::KyvpSessionProperties& p, std::uint32_t phase) {
    inner_.on_step(p, phase);
    if (interceptor_) interceptor_->on_step(p, phase);
}
void TransferNegotiation::on_stepped(proto::KyvpSessionProperties& p, std::uint32_t phase) {
    inner_.on_stepped(p, phase);
    if (interceptor_) interceptor_->on_stepped(p, phase);
}

void TransferNegotiation::serve(proto::KyvpSession& session, KyvtEndPoint& endpoint,
                                const std::function<void(const std::string&)>& say) {
    session.handler().reg_op(*op_handler_);
    const auto* converter = interceptor_->string_converter();
    if (converter == nullptr) {
        say("transfer without a string converter");
        session.handler().unload_driver(*op_handler_);
        return;
    }
    auto session_driver = KyvdtSessionDriver::create({.intercepter = interceptor_.get(),
                                                      .handler = op_handler_.get(),
                                                      .session = &session.handler().properties(),
                                                      .in_process = false,
                                                      .is_client = false,
                                                      .document_roots = &roots_});
    // Forgets the scripted entry once the drivers are gone (declared before them, so destroyed after them).
    struct Forget {
        void* context = nullptr;
        ~Forget() {
            std::lock_guard lock(scripted_mutex);
            scripted.erase(context);
        }
    } forget;
    Scripted* watched = nullptr;
    {
        proto::KyvpDriverCallbackTable* table = session_driver->get_callback_table();
        std::lock_guard lock(scripted_mutex);
        Scripted& s = scripted[table->context];
        watched = &s;
        forget.context = table->context;
        s.next_msgs = table->next_msgs;
        s.notify_data_chunk = table->notify[*proto::group_position(proto::Slot::data_chunk)];
        if (names_hostile()) s.hostile = hostile_;
        s.converter = converter;
        if (report_requests_) {
            s.report = say;
            const std::size_t requests = *proto::group_position(proto::Slot::file_request);
            s.notify_file_request = table->notify[requests];
            if (s.notify_file_request) table->notify[requests] = scripted_notify_file_request;
        }
        if (const auto eq = send_as_.find('='); eq != std::string::npos) {
            s.name = send_as_.substr(0, eq);
            s.wire = send_as_.substr(eq + 1);
        }
        s.cut_after = cut_.after;
        s.cut = [&say, connection = cut_.connection, after = cut_.after] {
            if (connection()) say("cut after " + std::to_string(after) + " bytes of file content");
        };
        table->next_msgs = scripted_next_msgs;
        const std::size_t chunk = *proto::group_position(proto::Slot::data_chunk);
        s.complete_data_chunk = table->complete[chunk];
        if (s.notify_data_chunk) table->notify[chunk] = scripted_notify_data_chunk;
        if (s.complete_data_chunk) table->complete[chunk] = scripted_complete_data_chunk;
    }
    op_handler_->load_driver(session_driver->get_callback_table());
    driver::transfer::KyvdtDrivers drivers;
    try {
        drivers = driver::transfer::KyvdtFactory::create(std::move(session_driver), node_, *converter);
    } catch (const KyvdException& e) {
        say("transfer driver failed: " + std::string(e.what()));
        session.handler().unload_driver(*op_handler_);
        session.abort(code(e.get_code()));
        return;
    }
    session.start(endpoint);
    if (proto::KyvpSessionSecondaryChannelCluster* cluster = session.handler().sch_cluster();
        cluster != nullptr && await_secondaries_) {
        try {
            cluster->wait_for_all_bound(30);
        } catch (const KyvpException& e) {
            char text[48];
            std::snprintf(text, sizeof text, "secondaries missing reason=%04x", unsigned{code(e.get_code())});
            say(text);
        }
    }
    say(drivers.initiator ? "transfer sending" : "transfer receiving");
    std::uint16_t result = 0;
    // A connection cut in the middle of the transfer: the first secondary one, once the session moved cut_after_
    // bytes.
    bool cut = false;
    const auto maybe_cut = [&] {
        proto::KyvpSessionSecondaryChannelCluster* cluster = session.handler().sch_cluster();
        if (cut || cut_after_ == 0 || cluster == nullptr || cluster->size() == 0) return;
        if (!cluster->channel(0).is_started()) return;  // its end point is set by the thread that bound it
        auto* e = dynamic_cast<KyvtTxCtrlEndPoint*>(cluster->channel(0).get_endpoint());
        if (e == nullptr || e->get_tcp_socket() < 0) return;
        std::uint64_t moved = endpoint.get_rx_bytes() + endpoint.get_tx_bytes();
        for (std::size_t i = 0; i < cluster->size(); ++i) {
            if (KyvtEndPoint* c = cluster->channel(i).is_started() ? cluster->channel(i).get_endpoint() : nullptr)
                moved += c->get_rx_bytes() + c->get_tx_bytes();
        }
        if (moved < cut_after_) return;
        // As a broken network does: both directions end, at both ends.
        ::shutdown(static_cast<int>(e->get_tcp_socket()), SHUT_RDWR);
        cut = true;
        say("secondary cut");
    };
    if (drivers.initiator) {
        drivers.initiator->start();
        while (drivers.initiator->is_running()) {
            maybe_cut();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        drivers.initiator->finish();
        result = drivers.initiator->get_result();
    } else {
        drivers.responder->start();
        while (drivers.responder->is_running()) {
            maybe_cut();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        drivers.responder->finish();
        result = drivers.responder->get_result();
    }
    session.handler().unload_driver(*op_handler_);
    session.handler().mark_no_further_op();
    try {
        session.no_further_op(true);
    } catch (const KyvpException&) {
    }
    session.shutdown_channels();
    // What each connection of a bonded session carried: bytes read and written, the primary first.
    if (proto::KyvpSessionSecondaryChannelCluster* cluster = session.handler().sch_cluster()) {
        std::string line = "transfer channels";
        const auto add = [&](const KyvtEndPoint* e) {
            line +=
                e != nullptr ? " " + std::to_string(e->get_rx_bytes()) + "/" + std::to_string(e->get_tx_bytes()) : " -";
        };
        add(&endpoint);
        for (std::size_t i = 0; i < cluster->size(); ++i) {
            add(cluster->channel(i).is_started() ? cluster->channel(i).get_endpoint() : nullptr);
        }
        say(line);
    }
    {
        // The sizes of the chunks that passed: "transfer chunk sizes 65536x12 163840x3".
        std::lock_guard lock(watched->sizes_mutex);
        std::string line = "transfer chunk sizes";
        for (const auto& [size, count] : watched->sizes)
            line += " " + std::to_string(size) + "x" + std::to_string(count);
        say(line);
    }
    char text[40];
    std::snprintf(text, sizeof text, "transfer result=%04x", unsigned{result});
    say(text);
}

}  // namespace kyv::test_server
