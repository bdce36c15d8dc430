#include "driver/transfer/session/transfer_operation_handler.h"

#include "base/exception.h"
#include "base/file.h"
#include "base/protocol_version.h"
#include "driver/transfer/session/files_from_file.h"
#include "driver/transfer/session/wire_path.h"
#include "proto/session/session_properties.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;
namespace msg = proto::msg;

namespace {

constexpr std::wstring_view owner = KyvdTransferSessionOperationHandler::class_name;

[[noreturn]] void misuse(const wchar_t* text) {
    throw KyvpException(std::wstring(owner), text);
}

void check_phase(std::uint32_t phase) {
    if (phase != 1 && phase != 2) misuse(L"Unknown phase of a negotiation message.");
}

// The option word of the operation from its settings.
std::uint32_t option_word_of(const TransferSettings& t, const KyvnInitiatorTransferProperties& node,
                             bool notify_fstat_on_fin) {
    const SelectionOptions& s = t.selection;
    std::uint32_t word = 0;
    const auto set = [&](OperationOption option, bool on) {
        if (on) word |= bit(option);
    };
    set(OperationOption::preserve_permission, t.preserve_permission);
    set(OperationOption::recursive, s.recursive);
    set(OperationOption::any_dirs, s.any_dirs);
    set(OperationOption::regex, s.regex);
    set(OperationOption::verify_payload, s.verify_payload);
    set(OperationOption::copy_symlink, s.copy_symlinks);
    set(OperationOption::follow_symlink, s.follow_symlinks);
    set(OperationOption::no_copy_empty_file, s.no_copy_empty_file);
    set(OperationOption::no_copy_empty_dir, s.no_copy_empty_dir);
    set(OperationOption::no_copy_dot_file, s.no_copy_dot_file);
    set(OperationOption::no_copy_dot_dir, s.no_copy_dot_dir);
    set(OperationOption::copy_hidden, s.copy_hidden);
    set(OperationOption::check_archive, s.check_archive);
    set(OperationOption::no_dead_symlink, s.no_dead_symlink);
    set(OperationOption::preserve_win32_ro, s.preserve_win32_ro);
    set(OperationOption::proper_cp_and_sync, t.proper_cp_and_sync);
    set(OperationOption::notify_ack_seq, t.notify_ack_seq);
    set(OperationOption::notify_fstat_on_fin, notify_fstat_on_fin);
    set(OperationOption::dereference_source, s.dereference_source);
    set(OperationOption::ow_temp_file, node.ow_temp_file);
    set(OperationOption::resuming, t.resuming);
    set(OperationOption::ahead_listing, t.ahead_listing);
    set(OperationOption::no_content_tx, node.no_content_tx);
    set(OperationOption::no_sess_io, t.no_sess_io);
    set(OperationOption::no_app_io, node.no_app_io.enabled);
    set(OperationOption::session_option_20000000, node.option_20000000);
    return word;
}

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

bool has_wildcard(const std::wstring& path) {
    const std::size_t slash = path.find_last_of(L'/');
    const std::wstring_view name =
        slash == std::wstring::npos ? std::wstring_view(path) : std::wstring_view(path).substr(slash + 1);
    return name.find_first_of(L"*?") != std::wstring_view::npos;
}

// The option groups at DEBUG level, one line each, every line opening with `method`. A Request's load labels the
// checksum switch "sum".
void log_option_groups(std::wstring_view method, const OptionRecord& o, bool loaded) {
    if (!ivra::log_enabled(ivra::LogLevel::debug)) return;
    const std::wstring m(method);
    const TransferSettings& t = o.transfer;
    const AttributePreservation& p = t.preserve;
    const auto b = [](bool on) { return int{on}; };
    ivra::log_debug(owner,
                    L"%ls preserve_attrs [%d, what[m=%d(%d%d%d), og=%d(%d%d), t=%d(%d%d%d), w=%d], how_opts[%d, %d, "
                    L"%d, %d]]",
                    m.c_str(), b(t.preserve_permission), b(p.perms), 0, 0, b(p.executability), b(p.what_og), b(p.owner),
                    b(p.group), b(p.what_t), b(p.times), b(p.atimes), b(p.crtimes), b(p.what_w), b(p.times_any),
                    b(p.how_opt_2), b(p.omit_dir_times), b(p.omit_link_times));
    const ModeOwnerGroup& g = t.mode_owner_group;
    ivra::log_debug(owner,
                    L"%ls mode_onwer_group [mode[%d, %d, %d, %d, %o, %o, %o, %o], owner[%d, %d, %u, %ls], group[%d, "
                    L"%d, %u, %ls]]",
                    m.c_str(), b(g.mode_switches[0]), b(g.mode_switches[1]), b(g.mode_switches[2]),
                    b(g.mode_switches[3]), g.mode_values[0], g.mode_values[1], g.mode_values[2], g.mode_values[3],
                    b(g.owner.by_id), b(g.owner.by_name), g.owner.id, g.owner.name.c_str(), b(g.group.by_id),
                    b(g.group.by_name), g.group.id, g.group.name.c_str());
    const SyncCriteria& y = t.sync;
    ivra::log_debug(owner,
                    (loaded ? L"%ls sync_ex %d[m=%d,%d,%d, s=%d,%d, and=%d, ex_ms=%d, no_new=%d, no_exist=%d, "
                              L"delete=%d, sum=%d]"
                            : L"%ls sync_ex %d[m=%d,%d,%d, s=%d,%d, and=%d, ex_ms=%d, no_new=%d, no_exist=%d, "
                              L"delete=%d, checksum=%d]"),
                    m.c_str(), b(t.sync_ex), b(y.sync_m[0]), b(y.sync_m[1]), b(y.sync_m[2]), b(y.sync_s[0]),
                    b(y.sync_s[1]), b(y.sync_and), b(y.sync_ex_ms), b(y.no_new), b(y.no_exist), b(y.delete_extraneous),
                    b(y.sync_checksum));
    ivra::log_debug(owner,
                    L"%ls sync_ex2-1 %d[ex_mt=[%d, %d, %d], ex_sz=[%d, %d], ex_prd=[%d, %d, %d, %d, %d, %d], "
                    L"mod_win=%d, del=[%d, %d, %d, %d, %d, %d, %d, %d, %d]]",
                    m.c_str(), b(t.varsk_compatible), b(y.ex_mt[0]), b(y.ex_mt[1]), b(y.ex_mt[2]), b(y.ex_sz[0]),
                    b(y.ex_sz[1]), b(y.ex_prd[0]), b(y.ex_prd[1]), b(y.ex_prd[2]), b(y.ex_prd[3]), b(y.ex_prd[4]),
                    b(y.ex_prd[5]), y.mod_win, b(y.delete_during), b(y.delete_before), b(y.delete_delay),
                    b(y.delete_after), b(y.delete_excluded), b(y.force), b(y.del_6), b(y.del_7), b(y.del_8));
    const EntryFilters& e = t.entries;
    const WriteOptions& w = t.write;
    ivra::log_debug(owner,
                    L"%ls sync_ex2-2 [flt=[%d, %d, %d, %d, %u], strtg=[%d, %d, %d, %d, %d, %d, %d, %d], bk=%d, "
                    L"rw=[%d, %d, %d, %d, %d, %d, %d], link=[%d, %d, %d, %d]",
                    m.c_str(), b(e.safe_links), b(e.devices), b(e.specials), b(e.flt_3), unsigned{e.one_file_system},
                    b(e.strtg_0), b(e.super), b(e.no_super), b(e.strtg_3), b(e.dirs), b(e.relative),
                    b(e.no_implied_dirs), e.max_delete, b(w.backup), b(w.inplace), b(w.partial), b(w.whole_file),
                    b(w.delay_updates), b(w.rw_4), b(w.rw_5), b(w.sparse), b(w.links), b(w.links_2),
                    b(w.copy_unsafe_links), b(w.keep_dirlinks));
    ivra::log_debug(owner, L"%ls sync_ex2-3 max=%lld, min=%lld", m.c_str(), static_cast<long long>(y.max_size),
                    static_cast<long long>(y.min_size));
    const FileIoExtensions& f = t.fio;
    ivra::log_debug(owner,
                    L"%ls fio_ext[direct %d, laio %d[max_events %ld], local %d, remote %d, dynamic %d, local_align "
                    L"%lu, remote_align %lu, align_io_threshold %lld, pre_alloc %d[unit %lld]]",
                    m.c_str(), b(f.direct), b(f.laio), static_cast<long>(f.max_events), b(f.local), b(f.remote),
                    b(f.dynamic), static_cast<unsigned long>(f.local_align), static_cast<unsigned long>(f.remote_align),
                    static_cast<long long>(f.align_io_threshold), f.pre_alloc,
                    static_cast<long long>(f.pre_alloc_unit));
}

}  // namespace

KyvdTransferSessionOperationHandler::KyvdTransferSessionOperationHandler(bool answering_side,
                                                                         proto::KyvpSessionProperties& session,
                                                                         const KyvnInitiatorTransferProperties& node,
                                                                         std::uint16_t opseq)
    : KyvpSessionOperationHandler(!node.dst_host.empty() || node.src_host.empty() ? role_initiator : role_responder,
                                  session, opseq),
      answering_side_(answering_side),
      session_(session),
      node_(std::make_unique<KyvnInitiatorTransferProperties>(node)) {
    initiator_ = !node.dst_host.empty() || node.src_host.empty();
    const TransferSettings& t = node.transfer;
    if (static_cast<std::uint32_t>(t.copy_mode) > 4)
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The given copy mode type is invalid.");
    if (static_cast<std::uint32_t>(t.overwrite_mode) > 4)
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The given overwrite mode type is invalid.");
    if (static_cast<std::uint32_t>(t.fail_action) > 2)
        throw ivra::IvraIllegalArgumentException(std::wstring(owner), L"The given fail action mode type is invalid.");
    options_.transfer = t;
    options_.transfer.sync.ex_sz = {false, false};  // raised only by a received Request
    options_.transfer.files_from_src_dir.clear();
    notify_fstat_on_fin_ = t.varsk_compatible && !t.compatible.out_format.empty();
    const WriteOptions& w = t.write;
    const TemporaryFiles& als = node.als;
    options_.fix_current_amount_on_resume =
        t.resuming || (t.varsk_compatible && !w.whole_file &&
                       (w.inplace || (als.keep_on_abort && !als.part_dir.empty()) || als.keep_on_part_dir));
    if (!answering_side && als.enabled && als.to_exchange) {
        has_own_als_ = true;
        options_.als = als;
    }
    build_lists();
    session_.sess_opts = option_word_of(options_.transfer, node, notify_fstat_on_fin_);
    // The transfer without disk I/O: the Hello carries the file count and size, and its extension the time limit
    // and the three switches.
    const NoAppIo& io = node.no_app_io;
    session_.no_app_io_value32 = io.num_files;
    session_.no_app_io_value64 = static_cast<std::uint64_t>(io.file_size);
    session_.no_app_io_extra = io.max_transfer_time;
    session_.no_app_io_bits[0] = io.flag2;
    session_.no_app_io_bits[1] = io.flag3;
    session_.no_app_io_bits[2] = io.flag4;
    option_word_ = session_.sess_opts;
    ivra::log_debug(owner,
                    L"construct als to_exchange(%d)[%d, prefix=%ls(%lu), suffix=%ls(%lu), temp_dir=%ls, part_dir=%ls, "
                    L"threshold=%lld, keep_on_abort=%d, keep_on_part_dir=%d]",
                    int{als.to_exchange}, int{als.enabled}, als.prefix.c_str(),
                    static_cast<unsigned long>(als.prefix_num), als.suffix.c_str(),
                    static_cast<unsigned long>(als.suffix_num), als.temp_dir.c_str(), als.part_dir.c_str(),
                    static_cast<long long>(als.threshold), int{als.keep_on_abort}, int{als.keep_on_part_dir});
    log_option_groups(L"construct", options_, false);
}

KyvdTransferSessionOperationHandler::~KyvdTransferSessionOperationHandler() = default;

namespace {

proto::ModeModifierWire to_wire(const KyvuUnixModeModifier& m) {
    return {.first = m.type_flags, .second = m.who, .fourth = m.perms, .raw = m.ops};
}

KyvuUnixModeModifier from_wire(const proto::ModeModifierWire& w) {
    KyvuUnixModeModifier m;
    m.type_flags = w.first;
    m.who = static_cast<std::uint16_t>(w.second);
    m.perms = static_cast<std::uint16_t>(w.fourth);
    m.set_ops(w.raw);
    return m;
}

template <class List>
void records_of(List& list, std::uint16_t flags, std::vector<OwnerMapRecord>& out) {
    list.rewind();
    while (list.has_next()) {
        const KyvuUnixOwnerGroupMap& rule = list.next();
        out.push_back({.flags = static_cast<std::uint16_t>(rule.rule_flags | flags), .from = rule.from, .to = rule.to});
    }
}

std::wstring map_text(const std::vector<OwnerMapRecord>& records) {
    std::wstring text;
    for (const OwnerMapRecord& r : records) {
        if (!text.empty()) text += L',';
        text += r.from + L":" + r.to;
    }
    return text;
}

}  // namespace

// The node's mode specification, owner and group maps and filter rules, parsed, and their wire records.
void KyvdTransferSessionOperationHandler::build_lists() {
    const TransferSettings& t = options_.transfer;
    if (!t.mode_owner_group.mode_modifiers.empty()) {
        mode_modifiers_ = KyvuUnixModeModifiersParser::parse(t.mode_owner_group.mode_modifiers);
        for (const KyvuUnixModeModifier& m : mode_modifiers_) options_.mode_modifiers.push_back(to_wire(m));
    }
    owner_maps_ = KyvuUnixOwnerMapList::create_from(t.mode_owner_group.owner_map);
    group_maps_ = KyvuUnixGroupMapList::create_from(t.mode_owner_group.group_map);
    records_of(owner_maps_, OwnerMapRecord::flag_owner, options_.owner_maps);
    records_of(group_maps_, OwnerMapRecord::flag_group, options_.group_maps);
    for (const std::wstring& text : t.filter_rules) {
        const filter::KyvdTransferFileFilter rule(text);
        filters_.add(rule);
        options_.filter_rules.push_back(
            {.kind = static_cast<std::uint8_t>(rule.kind), .attribute = rule.modifiers, .text = rule.pattern});
    }
    filters_.fix();
}

// What a Request added to the answering side's records: its rules, modifiers and maps, rebuilt.
void KyvdTransferSessionOperationHandler::load_received_lists() {
    filters_.clear();
    for (const FilterRuleRecord& r : options_.filter_rules) {
        if (r.kind == 0 || r.kind > 9)
            throw ivra::IvraIllegalArgumentException(std::wstring(filter::KyvdTransferFileFilter::class_name),
                                                     L"Unknown kind of a filter rule.");
        filter::KyvdTransferFileFilter shape(L"- x");
        shape.kind = static_cast<filter::FilterKind>(r.kind);
        shape.modifiers = r.attribute;
        shape.pattern = r.text;
        filters_.add(filter::KyvdTransferFileFilter(shape.to_text()));
    }
    filters_.fix();
    mode_modifiers_.clear();
    for (const proto::ModeModifierWire& w : options_.mode_modifiers) mode_modifiers_.add(from_wire(w));
    owner_maps_ = KyvuUnixOwnerMapList::create_from(map_text(options_.owner_maps));
    group_maps_ = KyvuUnixGroupMapList::create_from(map_text(options_.group_maps));
    for (const OwnerMapRecord& r : options_.owner_maps)
        ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts usermap[%ls:%ls]", r.from.c_str(), r.to.c_str());
    for (const OwnerMapRecord& r : options_.group_maps)
        ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts groupmap[%ls:%ls]", r.from.c_str(), r.to.c_str());
}

const KyvdStringConverter& KyvdTransferSessionOperationHandler::converter() const {
    if (converter_ == nullptr)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No string converter is loaded yet.");
    return *converter_;
}

std::uint8_t KyvdTransferSessionOperationHandler::peer_version() const {
    return session_.negotiated_proto_ver != 0 ? session_.negotiated_proto_ver : session_.peer_proto_ver;
}

CopyMode KyvdTransferSessionOperationHandler::get_copy_mode() const {
    if (static_cast<std::uint32_t>(options_.transfer.copy_mode) > 4)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No copy mode is set yet.");
    return options_.transfer.copy_mode;
}

OverwriteMode KyvdTransferSessionOperationHandler::get_overwrite_mode() const {
    if (static_cast<std::uint32_t>(options_.transfer.overwrite_mode) > 4)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No overwrite mode is set yet.");
    return options_.transfer.overwrite_mode;
}

FailAction KyvdTransferSessionOperationHandler::get_fail_action_mode() const {
    if (static_cast<std::uint32_t>(options_.transfer.fail_action) > 2)
        throw ivra::IvraIllegalStateException(std::wstring(owner), L"No fail action mode is set yet.");
    return options_.transfer.fail_action;
}

bool KyvdTransferSessionOperationHandler::test_flag(OperationOption option) const noexcept {
    const std::uint32_t word = has_opseq() ? option_word_ : session_.sess_opts;
    return (word & bit(option)) != 0;
}

void KyvdTransferSessionOperationHandler::set_ow_temp_file(bool on) {
    if (on)
        session_.sess_opts |= bit(OperationOption::ow_temp_file);
    else
        session_.sess_opts &= ~bit(OperationOption::ow_temp_file);
    option_word_ = session_.sess_opts;
}

std::uint64_t KyvdTransferSessionOperationHandler::get_buffer_size() const {
    if (has_opseq() && options_.buffer_size != 0) {
        ivra::log_debug(owner, L"get_buffer_size [from_op_handler] (%llu).",
                        static_cast<unsigned long long>(options_.buffer_size));
        return options_.buffer_size;
    }
    ivra::log_debug(owner, L"get_buffer_size [from_sess_props].");
    return session_.sess_buffer_size;
}

// ---- hooks ---------------------------------------------------------------------------------------------------

void KyvdTransferSessionOperationHandler::on_next_msg(KyvpMessage* message, std::uint32_t phase) {
    if (message == nullptr) throw ivra::IvraNullPointerException(std::wstring(owner), L"No message is given.");
    check_phase(phase);
    if (phase == 1) return next_hello(*message);
    if (answering_side_) return next_response(*message);
    next_request(*message);
}

bool KyvdTransferSessionOperationHandler::has_next_msg(std::uint32_t phase) const {
    check_phase(phase);
    std::lock_guard lock(mutex_);
    if (!answering_side_) return !request_built_;
    return request_recorded_ && !response_built_;
}

void KyvdTransferSessionOperationHandler::before_msg_completed(const KyvpMessage&, std::uint32_t phase) const {
    check_phase(phase);
}

void KyvdTransferSessionOperationHandler::on_msg_completed(const KyvpMessage& message, std::uint32_t phase) {
    check_phase(phase);
    if (phase == 1) {
        if (message.get<msg::KyvpHelloMessage>() == nullptr) misuse(L"The completed message is not a Hello.");
        ivra::log_debug(owner, L"on_hello_msg_completed ...");
        return;
    }
    if (!answering_side_) {
        if (message.get<msg::KyvpRequestMessage>() == nullptr) misuse(L"The completed message is not a Request.");
        ivra::log_debug(owner, L"on_req_msg_completed ...");
        record_and_decide(true);
    } else {
        if (message.get<msg::KyvpResponseMessage>() == nullptr) misuse(L"The completed message is not a Response.");
        ivra::log_debug(owner, L"on_resp_msg_completed ...");
        record_and_decide(false);
    }
}

void KyvdTransferSessionOperationHandler::before_msg_failed(const KyvpMessage&, std::uint32_t phase) const {
    check_phase(phase);
}
void KyvdTransferSessionOperationHandler::on_msg_failed(const KyvpMessage&, std::uint32_t phase) const {
    check_phase(phase);
}
void KyvdTransferSessionOperationHandler::before_msg_notified(const KyvpMessage&, std::uint32_t phase) const {
    if (phase != 2) misuse(L"Unknown phase of a negotiation message.");
}

void KyvdTransferSessionOperationHandler::msg_on_notified(const KyvpMessage* message, std::uint32_t phase) {
    check_phase(phase);
    if (message == nullptr || (message->header.type & 0x80) == 0) return;
    if (phase == 1) {
        if (message->get<msg::KyvpWelcomeMessage>() != nullptr) {
            if (answering_side_) misuse(L"A Welcome arrived at the answering side.");
            ivra::log_debug(owner, L"welcome_msg_on_notified ...");
            ivra::log_debug(owner, L"welcome_msg_on_notified done.");
            return;
        }
        if (message->get<msg::KyvpHelloMessage>() == nullptr || !answering_side_)
            misuse(L"Unexpected negotiation message.");
        return hello_notified(*message);
    }
    if (answering_side_) return request_notified(*message);
    response_notified(*message);
}

// ---- client: Hello and Request -------------------------------------------------------------------------------

void KyvdTransferSessionOperationHandler::next_hello(KyvpMessage& message) {
    auto* hello = message.get<msg::KyvpHelloMessage>();
    if (answering_side_ || hello == nullptr) misuse(L"A Hello is built only by the client.");
    ivra::log_debug(owner, L"on_next_hello_msg ...");
    if (!is_feature_supported(Feature::application_isolation, peer_version())) {
        initiator_ = !node_->dst_host.empty() || node_->src_host.empty();
        if (initiator_) hello->flags |= 0x01;
        const TransferSettings& t = options_.transfer;
        hello->packed1 = static_cast<std::uint8_t>(t.copy_mode);
        hello->packed2 = static_cast<std::uint8_t>(overwrite_mode_to_wire(t.overwrite_mode));
        hello->packed3 = static_cast<std::uint8_t>(t.fail_action);
        ivra::log_debug(owner, L"on_next_hello_msg src/modes set");
    }
    ivra::log_debug(owner, L"on_next_hello_msg done.");
}

void KyvdTransferSessionOperationHandler::load_files_from(const std::wstring& list_path) {
    const std::wstring path = list_path == L"-" || list_path == L"-" ? list_path : resolve_under_current_dir(list_path);
    auto list = KyvdTransferFilesFromFile::open(path);
    while (list->has_next_path()) {
        std::wstring entry = list->next_path();
        ivra::log_debug(owner,
                        answering_side_ ? L"req_msg_on_notified files_from path %ls"
                                        : L"on_next_req_msg path_from_files_from : %ls",
                        entry.c_str());
        source_list_.push_back(std::move(entry));
    }
}

std::wstring KyvdTransferSessionOperationHandler::resolve_under_current_dir(const std::wstring& path) const {
    if (path.starts_with(L'/') || session_.curdir.empty()) return path;
    return session_.curdir.ends_with(L'/') ? session_.curdir + path : session_.curdir + L"/" + path;
}

void KyvdTransferSessionOperationHandler::next_request(KyvpMessage& message) {
    auto* request = message.get<msg::KyvpRequestMessage>();
    if (request == nullptr) misuse(L"The outgoing message is not a Request.");
    {
        std::lock_guard lock(mutex_);
        if (request_built_ || request_recorded_)
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"A Request was built already.");
        request_built_ = true;
    }
    TransferSettings& t = options_.transfer;
    if (const Reason r = request_mode_abort(t.fail_action, peer_version()); r != Reason::none)
        set_abort_reason_once(code(r));
    const auto modes = [&] {
        request->set_mode(static_cast<std::uint8_t>(t.copy_mode),
                          static_cast<std::uint8_t>(overwrite_mode_to_wire(t.overwrite_mode)),
                          static_cast<std::uint8_t>(t.fail_action));
    };
    if (has_opseq()) {
        request->set_op_seq(get_seq());
        request->set_op_type(get_type());
        if (is_feature_supported(Feature::operation_options, peer_version())) request->set_op_options(option_word_);
        if (initiator_) request->set_op_initiator_flag();
        modes();
    } else if (is_feature_supported(Feature::application_isolation, peer_version())) {
        if (initiator_) request->flags |= 0x01;
        modes();
        ivra::log_debug(owner, L"on_next_req_msg src/modes set in sess negotiation");
    }
    destination_path_ = node_->dst_path;
    bool destination_usable = true;
    if (initiator_) {
        std::uint8_t separator = 0;
        request->set_destination_path(converter().encode_for_transfer(to_wire_text(destination_path_, separator)));
        destination_usable = !destination_path_.empty();
    }
    bool source_seen = false;
    const auto send_sources = [&](std::vector<std::wstring> paths, std::size_t first) {
        auto& body = proto::msg::body_of<proto::SourceBody>(request->bodies);
        std::vector<std::wstring> wire;
        for (std::size_t i = first; i < paths.size(); ++i) {
            std::uint8_t separator = 0;
            wire.push_back(to_wire_text(paths[i], separator));
        }
        const std::size_t added = fill_source_body(body, wire, converter());
        if (first + added < paths.size()) {
            backlog_.hold(std::move(paths), first + added, t.files_from.empty());
        } else {
            src_supplied_ = true;
            body.flags |= proto::SourceBody::flag_complete;
        }
    };
    if (!t.files_from.empty()) {
        ivra::log_debug(owner, L"on_next_req_msg setup_sources_with_files_from ...");
        node_->rewind_src_paths();
        if (node_->has_next_src_path()) t.files_from_src_dir = node_->next_src_path();
        if (node_->has_next_src_path())
            throw ivra::IvraIllegalStateException(std::wstring(owner),
                                                  L"A files-from list takes one source directory at most.");
        ivra::log_debug(owner, L"on_next_req_msg files_from_src_dir determined %ls", t.files_from_src_dir.c_str());
        if (t.files_from.starts_with(L':')) {
            if (initiator_) {
                ivra::log_debug(owner, L"on_next_req_msg files_from_c_i_no_list src_supplied pending ...");
            } else {
                src_supplied_ = true;
                ivra::log_debug(owner, L"on_next_req_msg files_from_c_r_no_list src_supplied=%d", int{src_supplied_});
            }
        } else {
            ivra::log_debug(owner, L"on_next_req_msg files_from %ls", t.files_from.c_str());
            load_files_from(t.files_from);
            if (initiator_) {
                src_supplied_ = true;
                ivra::log_debug(owner, L"on_next_req_msg files_from_c_i_list src_supplied=%d", int{src_supplied_});
            } else {
                // A list longer than one Request continues from the list itself.
                send_sources(source_list_, 0);
                ivra::log_debug(owner, L"on_next_req_msg files_from_c_r_list src_supplied=%d", int{src_supplied_});
            }
        }
        source_seen = true;
    } else {
        node_->rewind_src_paths();
        std::vector<std::wstring> paths;
        while (node_->has_next_src_path()) {
            std::wstring path = node_->next_src_path();
            if (path.empty()) throw ivra::IvraIllegalStateException(std::wstring(owner), L"An empty source path.");
            paths.push_back(std::move(path));
        }
        source_list_ = paths;
        source_seen = !paths.empty();
        if (initiator_)
            src_supplied_ = true;
        else
            send_sources(std::move(paths), 0);
    }
    if (t.proper_cp_and_sync) determine_given_path();
    if (sends_extra_options(peer_version())) {
        OptionRecord outgoing = options_;
        if (!(sends_copy_and_sync_info(peer_version(), t.proper_cp_and_sync))) {
            outgoing.num_of_sources.reset();
            outgoing.given_path.reset();
        } else {
            outgoing.num_of_sources = num_of_sources_;
            if (!given_.path.empty() || given_.is_source) outgoing.given_path = given_;
        }
        outgoing.als.enabled = has_own_als_;
        for (auto& entry : write_request_options(outgoing, converter())) request->bodies.emplace_back(std::move(entry));
        options_.transfer.varsk_compatible = outgoing.transfer.varsk_compatible;
        options_.flt_count_present = outgoing.flt_count_present;
    } else {
        ivra::log_info(owner, L"Skip exchange of options for Sync-Ex due to protocol version incompatibility.");
    }
    paths_available_ = destination_usable && source_seen;
    if (abort_reason_ != 0 && message.get_abort_reason().value_or(0) == 0) message.set_abort_reason(abort_reason_);
}

void KyvdTransferSessionOperationHandler::determine_given_path() {
    const TransferSettings& t = options_.transfer;
    num_of_sources_ = t.files_from.starts_with(L':') ? 0 : static_cast<std::uint32_t>(source_list_.size());
    given_ = {};
    if (initiator_) {
        if (source_list_.empty()) {
            if (t.files_from.empty())
                throw ivra::IvraIllegalStateException(std::wstring(owner), L"No source is given.");
            return;
        }
        given_.is_source = true;
        given_.path = source_list_.front();
    } else {
        given_.path = node_->dst_path;
    }
    // As the initiator's sources are made: in the compatible mode a listed path lies below the list's source
    // directory, and a relative one is taken under the current directory.
    std::wstring located = given_.path;
    if (initiator_ && t.varsk_compatible && !t.files_from.empty() && !t.files_from_src_dir.empty() &&
        !located.starts_with(L'/'))
        located = t.files_from_src_dir.ends_with(L'/') ? t.files_from_src_dir + located
                                                       : t.files_from_src_dir + L"/" + located;
    const std::wstring resolved = resolve_under_current_dir(located);
    auto file = KyvFile::create(resolved);
    given_.exists = file->exists();
    given_.is_directory = is_directory_by_rule(resolved);
    ivra::log_debug(owner,
                    L"on_next_req_determine_user_prop_copy_and_sync_exchange_info num=%u src=%d, exists=%d, "
                    L"dir=%d, path=%ls",
                    num_of_sources_, int{given_.is_source}, int{given_.exists}, int{given_.is_directory},
                    given_.path.c_str());
}

bool KyvdTransferSessionOperationHandler::is_directory_by_rule(const std::wstring& path) const {
    auto file = KyvFile::create(path);
    if (!file->is_dir()) return false;
    return !(file->is_symlink() && options_.transfer.sync_ex && !options_.transfer.selection.follow_symlinks);
}

// ---- answering side: Hello, Request, Response ----------------------------------------------------------------

void KyvdTransferSessionOperationHandler::hello_notified(const KyvpMessage& message) {
    const auto& hello = *message.get<msg::KyvpHelloMessage>();
    ivra::log_debug(owner, L"hello_msg_on_notified ...");
    if (!is_feature_supported(Feature::application_isolation, peer_version())) {
        initiator_ = (hello.flags & 0x01) == 0;
        options_.transfer.copy_mode = static_cast<CopyMode>(hello.packed1);
        options_.transfer.overwrite_mode = overwrite_mode_from_wire(hello.packed2);
        options_.transfer.fail_action = static_cast<FailAction>(hello.packed3);
        ivra::log_debug(owner, L"hello_msg_on_notified src/modes set");
    }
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
            if (is_feature_supported(Feature::operation_options, peer_version())) option_word_ = b->options;
        }
        if (const auto* b = std::get_if<proto::SourceBody>(&body)) sources = b;
        if (const auto* b = std::get_if<proto::DestinationBody>(&body)) destination = b;
        if (const auto* b = std::get_if<proto::OperationExtraOptionsBody>(&body)) extras.push_back(*b);
    }
    apply_option_word(t, has_opseq() ? option_word_ : session_.sess_opts);
    notify_fstat_on_fin_ = test_flag(OperationOption::notify_fstat_on_fin);
    if (!has_opseq() && is_feature_supported(Feature::application_isolation, peer_version())) {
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
    if (!extras.empty() && peer_version() == 0x10) {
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
        if (peer_version() == 0 && !has_opseq() && (request->flags & 0x80) != 0) src_supplied_ = true;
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
            is_feature_supported(Feature::proper_copy_and_sync, peer_version())) {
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
        if (!sends_extra_options(peer_version())) {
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

// What a Request's extra options left in force, group by group.
void KyvdTransferSessionOperationHandler::log_loaded_options() const {
    if (!ivra::log_enabled(ivra::LogLevel::debug)) return;
    constexpr std::wstring_view method = L"req_msg_on_notified_load_ex_opts";
    const TransferSettings& t = options_.transfer;
    const TemporaryFiles& a = exchanged_als_;
    if (has_own_als_) {
        ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts als exchange[not_received or ignored]");
    } else {
        ivra::log_debug(owner,
                        L"req_msg_on_notified_load_ex_opts als exchanged[%d, prefix=%ls(%lu), suffix=%ls(%lu), "
                        L"temp_dir=%ls, part_dir=%ls, threshold=%lld, keep_on_abort=%d, keep_on_part_dir=%d]",
                        int{als_exchanged_}, a.prefix.c_str(), static_cast<unsigned long>(a.prefix_num),
                        a.suffix.c_str(), static_cast<unsigned long>(a.suffix_num), a.temp_dir.c_str(),
                        a.part_dir.c_str(), static_cast<long long>(a.threshold), int{a.keep_on_abort},
                        int{a.keep_on_part_dir});
    }
    log_option_groups(method, options_, true);
    ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts sync_ex2-files-from [%ls, src_dir=%ls]",
                    t.files_from.c_str(), t.files_from_src_dir.c_str());
    ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts backup_dir [%ls]", t.write.backup_dir.c_str());
    ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts backup_suffix [%ls]", t.write.backup_suffix.c_str());
    ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts pattern [in_d=%ls]", t.pattern_in_d.c_str());
    ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts file_filter_handler %d", int{file_filter_handler()});
    ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts num_of_sources %u", num_of_sources_);
    ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts given_path_info src=%d, exists=%d, dir=%d, %ls",
                    int{given_.is_source}, int{given_.exists}, int{given_.is_directory}, given_.path.c_str());
    ivra::log_debug(owner,
                    L"req_msg_on_notified_load_ex_opts no_dir_creation_by_src_dir_name=%d, skip_kyv_file=%d, "
                    L"integrity_check_on_resume=%d, fix_current_amount_on_resume=%d",
                    int{t.no_cdir_by_sdir_name}, int{t.skip_kyv_file}, int{t.integrity_check_on_resume},
                    int{options_.fix_current_amount_on_resume});
    ivra::log_debug(owner, L"req_msg_on_notified_load_ex_opts bwlimit %lld", static_cast<long long>(t.bwlimit));
}

// ---- client: the Response ------------------------------------------------------------------------------------

void KyvdTransferSessionOperationHandler::response_notified(const KyvpMessage& message) {
    const auto* response = message.get<msg::KyvpResponseMessage>();
    if (response == nullptr) misuse(L"The received message is not a Response.");
    if (const auto reason = message.get_abort_reason(); reason && *reason != 0) abort_reason_ = *reason;
    std::vector<proto::OperationExtraOptionsBody> extras;
    const proto::SourceBody* sources = nullptr;
    for (const proto::Body& body : response->bodies) {
        if (const auto* b = std::get_if<proto::SourceBody>(&body)) sources = b;
        if (const auto* b = std::get_if<proto::OperationExtraOptionsBody>(&body)) extras.push_back(*b);
    }
    if (sources != nullptr) {
        std::vector<std::wstring> paths;
        paths.reserve(sources->paths.size());
        for (const auto& p : sources->paths)
            paths.push_back(from_wire_text(converter().decode_from_transfer(p), wire_separator_backslash));
        // Only a list the client asked the answering side to read, and only paths below the source directory.
        const bool asked = initiator_ && options_.transfer.files_from.starts_with(L':');
        for (auto& p : accept_response_sources(asked, std::move(paths))) source_list_.push_back(std::move(p));
        src_supplied_ = (sources->flags & proto::SourceBody::flag_complete) != 0;
        ivra::log_debug(owner, L"resp_msg_on_notified files_from_c_i_no_list src_supplied=%d", int{src_supplied_});
    }
    const ResponseAnswer answer = read_response_options(extras, converter());
    reduce_by_response(options_, answer, has_own_als_, [](const std::wstring& text) {
        std::fwprintf(stdout, L"%ls\n", text.c_str());
        std::fflush(stdout);
    });
    if (file_filter_callback_) options_.file_filter_handler = true;
    if (has_own_als_ || answer.als_received) {
        als_exchanged_ = true;
        exchanged_als_ = options_.als;
    }
    ivra::log_debug(owner,
                    L"resp_msg_on_notified als exchanged[%d(from_server=%d), prefix=%ls(%lu), suffix=%ls(%lu), "
                    L"temp_dir=%ls, part_dir=%ls, threshold=%lld, keep_on_abort=%d, keep_on_part_dir=%d]",
                    int{als_exchanged_}, int{!has_own_als_ && answer.als_received}, exchanged_als_.prefix.c_str(),
                    static_cast<unsigned long>(exchanged_als_.prefix_num), exchanged_als_.suffix.c_str(),
                    static_cast<unsigned long>(exchanged_als_.suffix_num), exchanged_als_.temp_dir.c_str(),
                    exchanged_als_.part_dir.c_str(), static_cast<long long>(exchanged_als_.threshold),
                    int{exchanged_als_.keep_on_abort}, int{exchanged_als_.keep_on_part_dir});
    record_and_decide(false);
}

// ---- the decision --------------------------------------------------------------------------------------------

void KyvdTransferSessionOperationHandler::record_and_decide(bool request) {
    std::lock_guard lock(mutex_);
    bool& recorded = request ? request_recorded_ : response_recorded_;
    if (recorded && (request || !answering_side_)) {
        if (!answering_side_ || !request)
            throw ivra::IvraIllegalStateException(std::wstring(owner), L"The message was recorded already.");
    }
    recorded = true;
    on_negotiated_locked();
}

void KyvdTransferSessionOperationHandler::on_negotiated_locked() {
    if (!request_recorded_ || !response_recorded_) return;
    bool success = false;
    std::uint16_t reason = abort_reason_;
    if (reason == 0) {
        const TransferSettings& t = options_.transfer;
        const bool needs_digest =
            t.copy_mode == CopyMode::diff_strict || (t.sync_ex && t.sync.sync_checksum) || t.selection.verify_payload;
        if (needs_digest && session_.digest_alg == 0) {
            ivra::log_info(owner,
                           L"Using a payload validation, a copy mode of DIFF_STRICT or a sync-mode with using "
                           L"checksum, but no digest algorithm was negotiated to use calculating digests.");
        } else if (!paths_available_) {
            ivra::log_info(owner, L"No available path was set for transfer.");
        } else {
            success = true;
        }
    }
    if (!success)
        ivra::log_info(proto::KyvpSessionOperationHandler::class_name,
                       L"on_negotiated op_info_exchange failed (reason=%04X).", unsigned{reason});
    on_negotiated(success, reason);
    ivra::log_debug(owner, L"on_trial_for_negotiated negotiated : sources=%zu", source_list_.size());
}

// ---- checks --------------------------------------------------------------------------------------------------

std::wstring KyvdTransferSessionOperationHandler::resolve_destination_path() const {
    const std::wstring& path = destination_path_;
    if (path.starts_with(L'/')) return path;
    const std::wstring& base = !session_.curdir.empty() ? session_.curdir : session_.home_dir;
    if (base.empty())
        throw ivra::IvraFileNotFoundException(std::wstring(owner),
                                              L"A parent path for a relative path as destination is empty.");
    return base.ends_with(L'/') ? base + path : base + L"/" + path;
}

std::uint16_t KyvdTransferSessionOperationHandler::check_destination_parent() const {
    try {
        const std::wstring destination = resolve_destination_path();
        if (!destination_path_.empty() && destination_path_.ends_with(L'/'))
            return options_.transfer.sync_ex || is_directory_by_rule(destination) ? 0 : code(Reason::not_a_directory);
        auto file = KyvFile::create(destination);
        auto parent = file->get_parent_file();
        if (!parent) {
            ivra::log_info(owner, L"A parent path is null in checking destination (%ls).", destination.c_str());
            return code(Reason::file_not_found);
        }
        if (parent->get_path().empty()) {
            ivra::log_info(owner, L"A parent path is empty in checking destination (%ls).", destination.c_str());
            return code(Reason::file_not_found);
        }
        if (!parent->exists()) return code(Reason::file_not_found);
        return parent->is_dir() ? 0 : code(Reason::not_a_directory);
    } catch (const ivra::IvraException& e) {
        ivra::log_info(owner, L"%ls", e.message().c_str());
        return code(Reason::file_not_found);
    }
}

std::uint16_t KyvdTransferSessionOperationHandler::validate_single_src_dir_no_recursive() const {
    ivra::log_debug(owner, L"validate_single_src_dir_no_recursive check_A013_around_proper_cp_and_sync.");
    const TransferSettings& t = options_.transfer;
    const auto pass = [] {
        ivra::log_debug(owner, L"validate_single_src_dir_no_recursive ok [proper_cp_and_sync, A013].");
        return std::uint16_t{0};
    };
    try {
        if (num_of_sources_ > 1 || test_flag(OperationOption::recursive) || test_flag(OperationOption::regex) ||
            (given_.is_directory && t.entries.dirs))
            return pass();
        if (initiator_) {
            if (source_list_.empty()) {
                ivra::log_info(owner, L"No source is found.");
                return code(Reason::internal_inconsistency);
            }
            const std::wstring first = resolve_under_current_dir(source_list_.front());
            if (!has_wildcard(first) && is_directory_by_rule(first))
                return code(Reason::single_source_directory_not_recursive);
            return pass();
        }
        if (!given_.is_source) {
            ivra::log_info(owner, L"GivenPathInfoAsSource is false.");
            return code(Reason::internal_inconsistency);
        }
        if (!has_wildcard(given_.path) && given_.is_directory)
            return code(Reason::single_source_directory_not_recursive);
        return pass();
    } catch (const ivra::IvraException&) {
        return code(Reason::worker_exception);
    }
}

std::uint16_t KyvdTransferSessionOperationHandler::validate_single_src_dir_to_non_dir() const {
    ivra::log_debug(owner, L"validate_single_src_dir_to_non_dir check_A011_around_proper_cp_and_sync.");
    const auto pass = [] {
        ivra::log_debug(owner, L"validate_single_src_dir_to_non_dir ok [proper_cp_and_sync, A011].");
        return std::uint16_t{0};
    };
    try {
        if (initiator_) {
            if (given_.is_source) {
                ivra::log_info(owner, L"GivenPathInfoAsSource is true.");
                return code(Reason::internal_inconsistency);
            }
            if (!given_.exists || given_.is_directory) return pass();
        } else {
            auto destination = KyvFile::create(resolve_destination_path());
            if (!destination->exists(true) || destination->is_dir()) return pass();
        }
        ivra::log_debug(owner, L"validate_single_src_dir_to_non_dir dest_exists_as_file checking_sources ...");
        if (num_of_sources_ >= 2) return pass();
        if (test_flag(OperationOption::regex)) return code(Reason::cannot_overwrite_non_directory);
        ivra::log_debug(owner, L"validate_single_src_dir_to_non_dir single_src_and_no_regex checking_first_src ...");
        std::wstring source;
        if (initiator_) {
            if (source_list_.empty()) {
                ivra::log_info(owner, L"No source is found.");
                return code(Reason::internal_inconsistency);
            }
            source = resolve_under_current_dir(source_list_.front());
            if (KyvFile::create(source)->is_dir()) return code(Reason::cannot_overwrite_non_directory);
        } else {
            if (!given_.is_source) {
                ivra::log_info(owner, L"GivenPathInfoAsSource is false.");
                return code(Reason::internal_inconsistency);
            }
            if (given_.is_directory) return code(Reason::cannot_overwrite_non_directory);
            source = given_.path;
        }
        if (has_wildcard(source)) return code(Reason::cannot_overwrite_non_directory);
        return pass();
    } catch (const ivra::IvraException&) {
        return code(Reason::worker_exception);
    }
}

std::uint16_t KyvdTransferSessionOperationHandler::validate_multi_src_not_to_dir() const {
    ivra::log_debug(owner, L"validate_multi_src_not_to_dir check_A012_around_proper_cp_and_sync.");
    const TransferSettings& t = options_.transfer;
    const auto pass = [] {
        ivra::log_debug(owner, L"validate_multi_src_not_to_dir ok [proper_cp_and_sync, A012].");
        return std::uint16_t{0};
    };
    try {
        if (num_of_sources_ < 2 || t.copy_mode == CopyMode::sync || t.overwrite_mode == OverwriteMode::sync ||
            t.sync_ex)
            return pass();
        if (initiator_) {
            if (given_.is_source) {
                ivra::log_info(owner, L"GivenPathInfoAsSource is true.");
                return code(Reason::internal_inconsistency);
            }
            return given_.exists && given_.is_directory ? pass() : code(Reason::multiple_sources_not_to_directory);
        }
        auto destination = KyvFile::create(resolve_destination_path());
        return destination->exists() && destination->is_dir() ? pass()
                                                              : code(Reason::multiple_sources_not_to_directory);
    } catch (const ivra::IvraException&) {
        return code(Reason::worker_exception);
    }
}

}  // namespace kyv::driver::transfer::session
