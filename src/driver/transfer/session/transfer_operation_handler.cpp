#include "driver/transfer/session/transfer_operation_handler.h"

#include <algorithm>
#include <cwctype>

#include "base/exception.h"
#include "proto/session/session_properties.h"
#include "proto/struct/security_bodies.h"
#include "runtime/exception.h"
#include "runtime/log.h"

namespace kyv::driver::transfer::session {

using proto::msg::KyvpMessage;
namespace msg = proto::msg;

namespace {

constexpr std::wstring_view owner = KyvdTransferSessionOperationHandler::class_name;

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

// Whether the session settled on a digest that computes something: none was chosen (0), or the one named "NONE".
bool digest_negotiated(std::uint8_t id) {
    const auto name = proto::digest_name(id);
    if (!name) return false;
    return !std::ranges::equal(*name, std::wstring_view(L"NONE"),
                               [](wchar_t a, wchar_t b) { return std::towupper(a) == std::towupper(b); });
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
                    m.c_str(), b(t.sync_ex), b(y.include_time.newer), b(y.include_time.same), b(y.include_time.older),
                    b(y.include_size.same), b(y.include_size.different), b(y.sync_and), b(y.sync_ex_ms), b(y.no_new),
                    b(y.no_exist), b(y.delete_extraneous), b(y.sync_checksum));
    ivra::log_debug(owner,
                    L"%ls sync_ex2-1 %d[ex_mt=[%d, %d, %d], ex_sz=[%d, %d], ex_prd=[%d, %d, %d, %d, %d, %d], "
                    L"mod_win=%d, del=[%d, %d, %d, %d, %d, %d, %d, %d, %d]]",
                    m.c_str(), b(t.varsk_compatible), b(y.exclude_time.newer), b(y.exclude_time.same),
                    b(y.exclude_time.older), b(y.exclude_size.same), b(y.exclude_size.different),
                    b(y.exclude_time_and_size.newer_other_size), b(y.exclude_time_and_size.same_time_other_size),
                    b(y.exclude_time_and_size.older_other_size), b(y.exclude_time_and_size.newer_same_size),
                    b(y.exclude_time_and_size.same_time_same_size), b(y.exclude_time_and_size.older_same_size),
                    y.mod_win, b(y.delete_during), b(y.delete_before), b(y.delete_delay), b(y.delete_after),
                    b(y.delete_excluded), b(y.force), b(y.del_6), b(y.del_7), b(y.del_8));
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
    options_.transfer.sync.exclude_size = {};  // raised only by a received Request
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
    const CompatibleOutput& compatible = t.compatible;
    ivra::log_debug(owner, L"construct sync_ex2-logger v=%u, q=%d, %ls", unsigned{compatible.verbosity},
                    int{compatible.compat_flag}, compatible.compat_log_path);
}

KyvdTransferSessionOperationHandler::~KyvdTransferSessionOperationHandler() = default;

void KyvdTransferSessionOperationHandler::misuse(const wchar_t* text) {
    throw KyvpException(std::wstring(owner), text);
}

void KyvdTransferSessionOperationHandler::check_phase(std::uint32_t phase) {
    if (phase != 1 && phase != 2) misuse(L"Unknown phase of a negotiation message.");
}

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
    // Each rule is rebuilt from its parts: a rule's text is for the eye, and a clear rule's does not load again.
    for (const FilterRuleRecord& r : options_.filter_rules)
        filters_.add(filter::KyvdTransferFileFilter(r.kind, r.attribute, r.text));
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

void KyvdTransferSessionOperationHandler::on_next_msg(KyvpMessage& message, std::uint32_t phase) {
    check_phase(phase);
    if (phase == 1) return next_hello(message);
    if (answering_side_) return next_response(message);
    next_request(message);
}

bool KyvdTransferSessionOperationHandler::has_next_msg(std::uint32_t phase) const {
    check_phase(phase);
    std::lock_guard lock(mutex_);
    if (!answering_side_) return !request_built_;
    return request_recorded_ && !response_built_;
}

void KyvdTransferSessionOperationHandler::on_msg_complete(const KyvpMessage&, std::uint32_t phase) {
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

void KyvdTransferSessionOperationHandler::on_msg_fail(const KyvpMessage&, std::uint32_t phase) {
    check_phase(phase);
}
void KyvdTransferSessionOperationHandler::on_msg_failed(const KyvpMessage&, std::uint32_t phase) {
    check_phase(phase);
}
void KyvdTransferSessionOperationHandler::on_msg_notify(const KyvpMessage&, std::uint32_t phase) {
    check_phase(phase);
}

void KyvdTransferSessionOperationHandler::on_msg_notified(const KyvpMessage& m, std::uint32_t phase) {
    check_phase(phase);
    const KyvpMessage* message = &m;
    if ((message->header.type & 0x80) == 0) return;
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
        if (needs_digest && !digest_negotiated(session_.digest_alg)) {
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

}  // namespace kyv::driver::transfer::session
