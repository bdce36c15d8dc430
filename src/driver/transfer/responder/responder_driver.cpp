#include "driver/transfer/responder/responder_driver.h"

#include "base/exception.h"
#include "driver/transfer/common/transfer_console.h"
#include "driver/transfer/session/file_analysis_info.h"
#include "runtime/exception.h"
#include "runtime/file_attributes.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::responder {

namespace {
constexpr std::wstring_view owner = KyvdtResponder_::class_name;
using Request = session::ReceivedFileRequest;

std::optional<std::pair<std::uint8_t, ivra::Bytes>> attribute_of(const ivra::Bytes* bytes) {
    if (bytes == nullptr || bytes->empty()) return std::nullopt;
    return std::pair<std::uint8_t, ivra::Bytes>{ivra::attr::posix_type, *bytes};
}
}  // namespace

bool KyvdtrAdapterPort::offer_pre_confirm_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                               const ivra::Bytes* attributes, std::uint16_t carried) {
    session::FileResponseOffer offer;
    offer.file_seq = seq;
    offer.code = code;
    offer.resume_position = position > 0 ? static_cast<std::uint64_t>(position) : 0;
    offer.attribute = attribute_of(attributes);
    offer.stat_value = carried;
    offer.on_request = true;
    return adapter_.offer_file_resp(std::move(offer));
}

bool KyvdtrAdapterPort::offer_confirm_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                           std::uint16_t carried) {
    session::FileResponseOffer offer;
    offer.file_seq = seq;
    offer.code = code;
    offer.resume_position = position > 0 ? static_cast<std::uint64_t>(position) : 0;
    offer.stat_value = carried;
    offer.on_request = true;
    return adapter_.offer_file_resp(std::move(offer));
}

namespace {

// The final answer of a file: alone, with the mark, the value and the analysis information.
session::FileResponseOffer final_offer(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                       const ivra::Bytes* attributes, const ivra::Bytes* analysis) {
    std::optional<std::pair<std::uint8_t, ivra::Bytes>> info;
    if (analysis != nullptr && !analysis->empty())
        info = std::pair<std::uint8_t, ivra::Bytes>{session::KyvdTransferFileAnalysisInfo::valid_kind, *analysis};
    return session::FileResponseOffer{.file_seq = seq,
                                      .code = code,
                                      .attribute = attribute_of(attributes),
                                      .analysis = std::move(info),
                                      .value = position > 0 ? static_cast<std::uint64_t>(position) : 0,
                                      .on_request = true,
                                      .immediate = true};
}

session::FileResponseOffer progress_offer(std::uint32_t seq, std::int64_t position) {
    return session::FileResponseOffer{
        .file_seq = seq, .value = position > 0 ? static_cast<std::uint64_t>(position) : 0, .immediate = true};
}

}  // namespace

bool KyvdtrAdapterPort::offer_final_file_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                              const ivra::Bytes* attributes, const ivra::Bytes* analysis, bool wake) {
    return adapter_.offer_file_resp(final_offer(seq, code, position, attributes, analysis), wake);
}

bool KyvdtrAdapterPort::offer_progress_resp(std::uint32_t seq, std::int64_t position, bool wake) {
    return adapter_.offer_file_resp(progress_offer(seq, position), wake);
}

void KyvdtrAdapterPort::hold_final_file_resp(std::uint32_t seq, std::uint16_t code, std::int64_t position,
                                             const ivra::Bytes* attributes, const ivra::Bytes* analysis) {
    held_.push_back(final_offer(seq, code, position, attributes, analysis));
}

void KyvdtrAdapterPort::hold_progress_resp(std::uint32_t seq, std::int64_t position) {
    held_.push_back(progress_offer(seq, position));
}

KyvdtResponder_::KyvdtResponder_(std::unique_ptr<session::KyvdtSessionDriver> session_driver)
    : KyvdtResponderDriverBase(std::move(session_driver)), port_(adapter()) {}

KyvdtResponder_::~KyvdtResponder_() = default;

std::unique_ptr<KyvdtResponder_> KyvdtResponder_::create(std::unique_ptr<session::KyvdtSessionDriver> session_driver,
                                                         const KyvnInitiatorTransferProperties& node,
                                                         const KyvdStringConverter& converter) {
    if (!session_driver) throw ivra::IvraNullPointerException(std::wstring(owner), L"No session driver is given.");
    std::unique_ptr<KyvdtResponder_> driver(new KyvdtResponder_(std::move(session_driver)));
    driver->load(node, converter);
    return driver;
}

bool KyvdtResponder_::needs_digest_calculator() const {
    const auto& p = manager_.properties();
    const auto& o = p.options;
    if (o.sync_ex) return o.sync.sync_checksum || manager_.keeps_partial_files();
    return o.copy_mode == CopyMode::diff_strict || (o.resuming && o.integrity_check_on_resume);
}

void KyvdtResponder_::setup_modules(const KyvnInitiatorTransferProperties& node, const KyvdStringConverter& converter) {
    manager_.set_string_converter(const_cast<KyvdStringConverter*>(&converter));
    manager_.set_session_port(&port_);
    manager_.set_event_handler(&adapter());
    auto& sd = session_driver();
    manager_.properties().in_process = sd.is_in_process();
    manager_.properties().failure_notes = sd.failure_notes();
    // An encrypted session authenticates every message: the chunks then carry no digests of their own, on either side.
    manager_.properties().secure_session = sd.get_cipher_suite() != 0;
    OutputSinks sinks;
    sinks.outlog = node.outlog_handler;
    // The option lines and the destination line go to the record file, as the sending side's header lines do; the
    // answering half of a local copy leaves them to the sending half.
    if (!sd.is_in_process()) sinks.header = node.outlog_handler;
    manager_.setup(&sd, node, sd.get_destination_path(), sinks);
    // A client holds every name the peer sends against the sources it asked for (a files-from list that the peer
    // reads itself leaves nothing to hold them against).
    if (sd.is_client() && !sd.is_in_process() && sd.get_source_count() > 0) {
        std::vector<std::wstring> sources;
        for (std::size_t i = 0; i < sd.get_source_count(); ++i) sources.push_back(sd.get_source_path(i));
        const auto& o = manager_.properties().options;
        manager_.set_requested_names(
            KyvdtrRequestedNames(sources, KyvdtrRequestedNames::Rules{
                                              .relative = o.varsk_compatible && o.entries.relative,
                                              .listed = !o.files_from.empty(),
                                              .own_name = manager_.proper_cp_and_sync() && !o.no_cdir_by_sdir_name,
                                              .regex = o.selection.regex,
                                              .any_dirs = o.selection.any_dirs,
                                          }));
    }
    if (auto* parser = sd.get_record_context(); parser != nullptr && manager_.properties().options.resuming) {
        manager_.set_record_finder(KyvdtOutputRecordFinder::create(parser));
    }
    receiver_.set_manager(&manager_);
    writer_.set_manager(&manager_);
    writer_.set_receiver(&receiver_);
    file_responder_.set_manager(&manager_);
    manager_.register_module(ResponderModule::chunk_receiver, &receiver_.state());
    manager_.register_module(ResponderModule::chunk_writer, &writer_.state());
    manager_.register_module(ResponderModule::file_responder, &file_responder_.state());
    if (needs_digest_calculator()) {
        digest_calculator_ = std::make_unique<KyvdtrFileDigestCalculator>();
        digest_calculator_->set_manager(&manager_);
        digest_calculator_->set_file_responder(&file_responder_);
        manager_.register_module(ResponderModule::digest_calculator, &digest_calculator_->state());
    }
    if (manager_.walks_destination()) {
        sync_finder_ = std::make_unique<KyvdtrFileFinder>();
        sync_requester_ = std::make_unique<KyvdtrFileSyncRequester>();
        sync_deleter_ = std::make_unique<KyvdtrFileSyncDeleter>();
        sync_finder_->set_manager(&manager_);
        sync_requester_->set_manager(&manager_);
        sync_requester_->set_adapter(&adapter());
        sync_requester_->set_finder(sync_finder_.get());
        sync_deleter_->set_manager(&manager_);
        sync_deleter_->set_adapter(&adapter());
        sync_deleter_->set_requester(sync_requester_.get());
        manager_.register_module(ResponderModule::file_finder, &sync_finder_->state());
        manager_.register_module(ResponderModule::sync_requester, &sync_requester_->state());
        manager_.register_module(ResponderModule::sync_deleter, &sync_deleter_->state());
    }
    if (!sd.is_src_supplied()) {
        source_supplier_ = std::make_unique<KyvdtrSourceSupplier>();
        source_supplier_->set_manager(&manager_);
        auto* driver = &sd;
        source_supplier_->set_sources(
            {[driver] { return driver->has_next_src(); }, [driver] { return driver->next_src(); }});
        manager_.register_module(ResponderModule::source_supplier, &source_supplier_->state());
        if (sync_finder_) sync_finder_->set_gate(&source_supplier_->state());
    }
    file_responder_.setup();
    if (digest_calculator_) digest_calculator_->setup();
    if (sync_finder_) {
        sync_finder_->setup();
        sync_requester_->setup();
        sync_deleter_->setup();
    }
    receiver_.setup();
    writer_.setup();
    // Started in this order, stopped in the reverse one: the writer first and the file responder last.
    add_worker(writer_);
    if (source_supplier_) add_worker(*source_supplier_);
    if (sync_finder_) {
        add_worker(*sync_deleter_);
        add_worker(*sync_requester_);
        add_worker(*sync_finder_);
    }
    if (digest_calculator_) add_worker(*digest_calculator_);
    add_worker(file_responder_);
}

bool KyvdtResponder_::destination_exists() const {
    return manager_.destination() != nullptr && manager_.destination()->exists();
}

bool KyvdtResponder_::destination_is_directory() const {
    return manager_.destination() != nullptr && manager_.destination()->is_dir();
}

bool KyvdtResponder_::strips_first_element(const session::KyvdPeerPath& path) {
    const auto& o = manager_.properties().options;
    const bool sync = o.sync_ex || o.copy_mode == CopyMode::sync || o.overwrite_mode == OverwriteMode::sync;
    if (!manager_.proper_cp_and_sync() || sync) return false;
    const auto elements = path.elements();
    return manager_.takes_destination_as_source(elements.empty() ? std::wstring() : elements.front());
}

void KyvdtResponder_::on_pre_confirm(FileRequestInput input) {
    const Request& r = input.request;
    const auto* destination = manager_.destination();
    const std::wstring path =
        input.target_is_destination ? destination->root() : input.target.joined_to(destination->root());
    const bool enter = (r.extra_bits & Request::extra_dir_enter) != 0;
    const bool exit = (r.extra_bits & Request::extra_dir_exit) != 0;
    ivra::log_debug(owner,
                    L"notify_freq pre_confirm notified (%u, %llu, %zu, %ls, %ls, dir[enter=%d, exit=%d], "
                    L"resume_request=%d).",
                    r.file_seq, static_cast<unsigned long long>(r.file_size), path.size(), path.c_str(),
                    input.source_path.relative().c_str(), enter ? 1 : 0, exit ? 1 : 0, r.resume_requested ? 1 : 0);
    auto file = manager_.register_file(path, input.target.relative(), r.file_seq, r.source_index,
                                       static_cast<std::int64_t>(r.file_size), enter, exit);
    if (!file) {
        ivra::log_info(owner, L"File map full (%u).", r.file_seq);
        port_.offer_pre_confirm_resp(r.file_seq, code(Reason::ask_again), 0, nullptr, 0);
        return;
    }
    file->is_dir = (r.flags & Request::flag_directory) != 0 || enter || exit;
    std::uint16_t preset = r.abort_reason;
    // An entry that comes with the sender's reason is not made: that reason stands, under whatever name.
    if (const auto* requested = manager_.requested_names();
        requested != nullptr && preset == 0 &&
        !requested->admits(r.source_index, input.source_path, file->is_dir,
                           (r.extra_bits & Request::extra_prefix) != 0)) {
        ivra::log_info(owner, L"An entry that was not asked for was refused (%ls).",
                       printable_name(input.source_path.relative()));
        preset = code(Reason::access_denied);
        file->failure = L"Access denied: not asked for";
    }
    file->is_dev = (r.extra_bits & Request::extra_device) != 0;
    file->is_spec = (r.extra_bits & Request::extra_special) != 0;
    if (r.second_path) {
        file->is_link = true;
        file->link_target = *r.second_path;
    }
    file->recv_attr_type = r.attribute_kind;
    file->recv_attr_bytes = r.attribute;
    std::optional<ivra::IvraFileAttributes> decoded;
    if (r.attribute_kind == ivra::attr::posix_type && !r.attribute.empty()) {
        try {
            decoded.emplace(r.attribute_kind, r.attribute);
            if (decoded->fields().mode) {
                file->mode_given = true;
                file->src_mode = *decoded->fields().mode;
            }
            if (decoded->fields().device) {
                file->device_given = true;
                file->device_number = *decoded->fields().device;
            }
        } catch (const ivra::IvraRuntimeException& e) {
            decoded.reset();
            ivra::log_caught(owner, e);
        }
    }
    file->src_time_present = r.modification_time.has_value();
    file->src_mtime = r.modification_time.value_or(0);
    file->resume_request = r.resume_requested && manager_.properties().options.resuming;
    const auto& als = manager_.properties().als;
    if (!als.part_dir.empty() && (als.keep_on_abort || als.keep_on_part_dir)) file->set_partial_path(als.part_dir);
    file->not_loaded = false;
    set_counter_fstat(manager_.properties(), manager_.peer_version(), *file, r.file_size, decoded, r.attribute_kind,
                      r.attribute);
    file_responder_.offer_pre_confirm(file, preset);
}

void KyvdtResponder_::set_counter_fstat(const KyvdtrProperties& p, std::uint8_t peer_version, KyvdtrFile& file,
                                        std::uint64_t size, const std::optional<ivra::IvraFileAttributes>& decoded,
                                        std::uint8_t kind, ivra::ByteView raw) {
    const auto& o = p.options;
    const bool asked = p.file_filter_handler || o.varsk_compatible ||
                       (p.avail_interaction && !o.sync_ex && o.overwrite_mode == OverwriteMode::confirm);
    if (!is_feature_supported(Feature::file_stat_records, peer_version) || !asked) {
        ivra::log_debug(input_owner, L"set_counter_fstat skipped [no_use_fattras_counter_site].");
        return;
    }
    if (!decoded || !decoded->loaded() || raw.empty()) {
        ivra::log_debug(input_owner, L"set_counter_fstat skipped [fattr_empty].");
        return;
    }
    file.counter_name.clear();
    file.counter_size = size;
    file.counter_mtime = decoded->get_mtime().seconds;
    file.counter_present = true;
    file.counter_attrs = std::make_unique<ivra::IvraFileAttributes>(ivra::IvraFileAttributes::create(kind, raw));
    ivra::log_debug(input_owner, L"set_counter_fstat done.");
}

void KyvdtResponder_::on_confirm(session::ReceivedFileRequest request) {
    auto file = manager_.query_file(request.file_seq);
    if (!file) {
        port_.offer_confirm_resp(request.file_seq, code(Reason::unexpected_file), 0, 0);
        return;
    }
    ivra::log_debug(owner, L"notify_freq confirm notified (%u, %ls).", request.file_seq, file->path().c_str());
    if (request.modification_time) {
        file->src_time_present = true;
        file->src_mtime = *request.modification_time;
    }
    if (request.resume_requested && manager_.properties().options.resuming) file->resume_request = true;
    // Attributes sent again with the confirmation are the ones to apply.
    if (!request.attribute.empty()) {
        file->recv_attr_type = request.attribute_kind;
        file->recv_attr_bytes = std::move(request.attribute);
    }
    if (!request.digest.empty() && request.digest.size() <= file->src_digest.bytes.size()) {
        std::copy(request.digest.begin(), request.digest.end(), file->src_digest.bytes.begin());
        file->src_digest.length = request.digest.size();
        file->src_digest.algorithm = request.digest_method;
        std::unique_lock lock(file_responder_.responder_mutex(), std::defer_lock);
        if (file_responder_.uses_mutex()) lock.lock();
        file_responder_.hand_over_to_confirming(file);
        return;
    }
    file_responder_.offer_confirm(file);
}

void KyvdtResponder_::on_abort(session::ReceivedFileRequest request) {
    auto file = manager_.query_file(request.file_seq);
    if (!file) {
        ivra::log_debug(owner, L"notify_freq abort skipped [fentry_not_found] (seq=%u).", request.file_seq);
        return;
    }
    ivra::log_debug(owner, L"notify_freq abort notified (%u, %ls).", request.file_seq, file->path().c_str());
    if (request.abort_reason == code(Reason::skipped_by_application)) {
        manager_.notify_file_completed(file, request.abort_reason);
    } else {
        manager_.notify_file_error(file, request.abort_reason, false);
    }
}

void KyvdtResponder_::on_directory_request(session::ReceivedDirectoryRequest request, session::KyvdPeerPath path) {
    auto directory = KyvdtrDirectory::create_inst(manager_.destination()->root(), path.relative());
    directory->attr_type = request.attribute_kind;
    directory->attr_bytes = std::move(request.attribute);
    manager_.directory_modifier().put(std::move(directory));
}

void KyvdtResponder_::on_data_chunk(session::ReceivedChunk received) {
    auto chunk = std::make_unique<KyvdtrDataChunk>();
    chunk->storage = std::move(received.storage);
    chunk->file_seq = received.file_seq;
    chunk->offset = received.offset;
    chunk->content = received.content.data();
    chunk->length = received.content.size();
    chunk->aligned_length = received.aligned_length;
    chunk->source_info = received.source_info;
    chunk->header_type = received.header_type;
    chunk->header = received.header.data();
    chunk->header_length = received.header.size();
    if (received.final) chunk->set_final(received.end_position);
    if (received.digest_method > 1 && !received.digest.empty()) {
        chunk->set_file_digest(received.digest_method, received.digest);
    }
    if (received.file_operation) chunk->set_file_operation();
    receiver_.notify_dchunk(std::move(chunk));
}

void KyvdtResponder_::on_fsync_resp(std::uint32_t file_seq, std::uint16_t code) {
    if (!sync_deleter_) {
        ivra::log_err(owner, L"Expected file was not found (%u).", file_seq);
        throw KyvdException(std::wstring(owner), L"No synchronisation entry is expected.");
    }
    sync_deleter_->notify_sync_response(file_seq, code);
}

void KyvdtResponder_::notify_peer_module_finished(std::uint32_t module) {
    if (module == 2) receiver_.notify_fin();
    if (module == 5) file_responder_.set_no_further_requests();
}

void KyvdtResponder_::notify_peer_fin() {
    receiver_.notify_fin();
    file_responder_.set_no_further_requests();
    manager_.notify_fin_received();
}

void KyvdtResponder_::notify_header_block_size(std::uint32_t size) {
    file_responder_.notify_block_size(size);
}

void KyvdtResponder_::notify_signal_sent(std::uint16_t reason) {
    manager_.notify_session_failure(reason);
}

}  // namespace kyv::driver::transfer::responder
