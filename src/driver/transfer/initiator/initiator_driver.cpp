#include "driver/transfer/initiator/initiator_driver.h"

#include "base/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::initiator {

namespace {
constexpr std::wstring_view owner = KyvdtInitiator_::class_name;

constexpr std::uint16_t bit_dir_enter = 0x8000;
constexpr std::uint16_t bit_dir_exit = 0x4000;
constexpr std::uint16_t bit_prefix = 0x2000;
constexpr std::uint16_t bit_device = 0x0800;
constexpr std::uint16_t bit_special = 0x0400;
}  // namespace

bool deletes_extraneous(const TransferSettings& o) {
    if (o.sync_ex) return o.sync.delete_extraneous;
    return o.copy_mode == CopyMode::sync || o.overwrite_mode == OverwriteMode::sync;
}

bool needs_digest_calculator(const KyvdtiManager& m) {
    const TransferSettings& o = m.properties().options;
    if (o.sync_ex) return o.sync.sync_checksum || m.keeps_partial_files();
    return o.copy_mode == CopyMode::diff_strict || (o.resuming && o.integrity_check_on_resume);
}

// ---- the binding to the adapter -------------------------------------------------------------------------------

session::FileRequestOffer KyvdtiAdapterPort::pre_confirm_offer(const KyvdtiFile& file, std::uint16_t code_value,
                                                               bool compare) {
    session::FileRequestOffer offer;
    offer.file_seq = file.file_seq;
    offer.path = file.name;
    offer.is_directory = file.kind.directory;
    offer.path_flag_1 = file.path_flag_1;
    offer.path_flag_2 = file.path_flag_2;
    if (file.kind.symlink) offer.link_target = file.link_target;
    // A missing source carries no attributes.
    if (code_value != code(Reason::file_not_found) && file.attrs.loaded()) {
        offer.attribute_kind = file.attrs.get_type();
        offer.attribute = file.attrs.to_bytes();
        if (compare) offer.modification_time = file.attrs.get_mtime().seconds;
    }
    offer.size = file.size;
    offer.resume = file.resume_request;
    offer.source_index = file.src_index;
    for (const auto& dir : file.directories) {
        session::DirectoryEntryOffer entry;
        if (dir->attributes) {
            entry.attribute_kind = dir->attributes->get_type();
            entry.attribute = dir->attributes->to_bytes();
        }
        entry.name = dir->path;
        offer.directories.push_back(std::move(entry));
    }
    std::uint16_t bits = 0;
    if (file.dir_enter) bits |= bit_dir_enter;
    if (file.dir_exit) bits |= bit_dir_exit;
    if (file.prefix_modified) bits |= bit_prefix;
    if (file.kind.device) bits |= bit_device;
    if (file.kind.special) bits |= bit_special;
    offer.extra_bits = bits;
    offer.reason = code_value;
    return offer;
}

bool KyvdtiAdapterPort::offer_pre_confirm_req(const KyvdtiFile& file, std::uint16_t code_value, bool compare) {
    return adapter_.offer_pre_confirm_req(pre_confirm_offer(file, code_value, compare));
}

bool KyvdtiAdapterPort::offer_confirm_req(const KyvdtiFile& file, bool compare, bool with_attributes) {
    session::FileRequestOffer offer;
    offer.file_seq = file.file_seq;
    offer.size = file.size;
    if (file.attrs.loaded()) {
        if (compare) offer.modification_time = file.attrs.get_mtime().seconds;
        if (with_attributes) {
            offer.attribute_kind = file.attrs.get_type();
            offer.attribute = file.attrs.to_bytes();
        }
    }
    if (file.digest_length > 0) {
        offer.digest_method = file.digest_kind;
        offer.digest.assign(file.digest_bytes.begin(), file.digest_bytes.begin() + file.digest_length);
    }
    offer.resume = file.resume_request;
    return adapter_.offer_confirm_req(offer);
}

bool KyvdtiAdapterPort::offer_abort_req(std::uint32_t file_seq, std::uint16_t reason) {
    return adapter_.offer_abort_req(file_seq, reason);
}

bool KyvdtiAdapterPort::offer_data_chunk(std::unique_ptr<KyvdtiDataChunk>& chunk, bool flush_now) {
    // The message keeps the chunk (and so its buffers) alive until it has been sent.
    auto holder = std::make_shared<std::unique_ptr<KyvdtiDataChunk>>(std::move(chunk));
    const KyvdtiDataChunk& view = **holder;
    if (adapter_.offer_data_chunk(view, holder, flush_now)) return true;
    chunk = std::move(*holder);
    return false;
}

void KyvdtiAdapterPort::close() {
    adapter_.close();
    if (!closed_.exchange(true)) manager_.notify_fin_sent();
}

// ---- the driver -----------------------------------------------------------------------------------------------

KyvdtInitiator_::KyvdtInitiator_(std::unique_ptr<session::KyvdtSessionDriver> session_driver)
    : KyvdtInitiatorDriverBase(std::move(session_driver)) {}

KyvdtInitiator_::~KyvdtInitiator_() = default;

std::unique_ptr<KyvdtInitiator_> KyvdtInitiator_::create(std::unique_ptr<session::KyvdtSessionDriver> session_driver,
                                                         const KyvnInitiatorTransferProperties& node,
                                                         const KyvdStringConverter& converter) {
    std::unique_ptr<KyvdtInitiator_> driver(new KyvdtInitiator_(std::move(session_driver)));
    driver->load(node, converter);
    return driver;
}

void KyvdtInitiator_::setup_modules(const KyvnInitiatorTransferProperties& node, const KyvdStringConverter& converter) {
    session::KyvdtSessionDriver& sd = session_driver();
    manager_.set_string_converter(const_cast<KyvdStringConverter*>(&converter));
    port_ = std::make_unique<KyvdtiAdapterPort>(adapter(), manager_);
    manager_.set_session_port(port_.get());
    manager_.set_event_handler(&adapter());
    KyvdtiManager::Setup setup;
    setup.session_driver = &sd;
    setup.node = &node;
    for (std::uint16_t i = 0; i < sd.get_source_count(); ++i) setup.sources.push_back(sd.get_source_path(i));
    setup.sources_complete = sd.is_src_supplied();
    setup.in_process = sd.is_in_process();
    setup.failure_notes = sd.failure_notes();
    setup.previous_records = sd.get_record_context();
    manager_.setup(setup);
    // An enciphered session authenticates every message: chunks then carry no digest of their own.
    manager_.set_secure_session(sd.get_cipher_suite() != 0);

    generator_.attach(manager_);
    generator_.set_port(port_.get());
    generator_.set_source(&requester_.generator_queue(), &requester_.state());
    supplier_.attach(manager_);
    supplier_.set_port(port_.get());
    supplier_.set_source(&generator_.chunk_queue(), &generator_.state());
    finder_.attach(manager_);
    finder_.set_found_queue(&requester_.found_queue());
    requester_.attach(manager_);
    requester_.set_port(port_.get());
    requester_.set_finder_state(&finder_.state());
    if (needs_digest_calculator(manager_)) {
        digest_calculator_ = std::make_unique<KyvdtiFileDigestCalculator>();
        digest_calculator_->attach(manager_);
        digest_calculator_->set_requester(&requester_);
    }

    if (deletes_extraneous(manager_.properties().options)) {
        sync_responder_ = std::make_unique<KyvdtiFileSyncResponder>();
        sync_responder_->attach(manager_);
        sync_responder_->set_adapter(&adapter());
        sync_responder_->set_finder(&finder_);
    }

    finder_.setup();
    if (sync_responder_) sync_responder_->setup();
    // Sources that did not fit into the negotiation follow.
    while (sd.has_next_src()) {
        const std::wstring path = sd.next_src();
        finder_.add_source(path);
        if (sync_responder_) sync_responder_->add_source(path);
    }
    requester_.setup();
    if (digest_calculator_) digest_calculator_->setup();
    generator_.setup();

    if (generator_.direct_feed()) {
        // The generator feeds the session itself: the supplier never runs and counts as finished from the start.
        supplier_.state().set(KyvdModuleState::state_3);
    } else {
        add_worker(supplier_);
    }
    add_worker(generator_);
    if (sync_responder_) add_worker(*sync_responder_);
    if (digest_calculator_) add_worker(*digest_calculator_);
    add_worker(requester_);
    add_worker(finder_);
}

void KyvdtInitiator_::add_sent_data(std::uint64_t bytes) {
    sent_data_ += bytes;
}

void KyvdtInitiator_::add_source(const std::wstring& path) {
    finder_.add_source(path);
    if (sync_responder_) sync_responder_->add_source(path);
}

void KyvdtInitiator_::complete_sources() {
    finder_.close_sources();
    if (sync_responder_) sync_responder_->close_sources();
}

void KyvdtInitiator_::notify_peer_module_finished(std::uint32_t module) {
    ivra::log_debug(owner, L"notify_peer_module_finished %u", module);
    if (!sync_responder_) return;
    if (module == 7) sync_responder_->set_requests_finished();
    if (module == 6) sync_responder_->set_deletions_finished();
}

void KyvdtInitiator_::notify_peer_fin() {
    // The peer ends its Requests after all its modules, the deleter's notices included.
    if (sync_responder_) {
        sync_responder_->set_requests_finished();
        sync_responder_->set_deletions_finished();
    }
    manager_.notify_fin_received();
}

void KyvdtInitiator_::notify_file_response(const session::FileResponseNotice& notice) {
    if (!manager_.is_loaded()) return;
    KyvdtiFileResponse response;
    response.seq = notice.file_seq;
    response.code = notice.code;
    response.resume_offset = notice.resume_position;
    response.final = notice.mark;
    response.written = static_cast<std::int64_t>(notice.value);
    response.attributes = notice.attribute;
    response.carried_status = notice.stat_value.value_or(0);
    response.analysis = notice.analysis;
    requester_.notify_fresp(response);
}

void KyvdtInitiator_::notify_header_block_size(std::uint32_t size) {
    requester_.notify_header_block_size(size);
}

void KyvdtInitiator_::notify_content_block_size(std::uint32_t size) {
    generator_.notify_block_size(size);
    if (digest_calculator_) digest_calculator_->notify_block_size(size);
}

void KyvdtInitiator_::notify_signal_sent(std::uint16_t reason) {
    // The abort signal is out: this side's queues go, and the transfer has failed.
    manager_.notify_session_failure(reason);
}

void KyvdtInitiator_::notify_fsync_req(std::uint32_t file_seq, const std::wstring& path, std::uint16_t code,
                                       bool flag) {
    if (!sync_responder_) throw ivra::IvraIllegalStateException(std::wstring(owner), L"No sync responder is set up.");
    if (!manager_.is_loaded()) return;
    sync_responder_->notify_fsync_req(file_seq, path, code, flag);
}

}  // namespace kyv::driver::transfer::initiator
