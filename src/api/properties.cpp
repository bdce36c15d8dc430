/*
 * Copies, resets and guards the property objects that work on one shared settings store. Settings
 * the node has fields for sit in that store; the rest, such as the code lists, sits in the object.
 * So copying has two halves: keep_from takes over the object's own members, and operator= also
 * copies that part's fields of the store. A part built on a command's store calls keep_from alone,
 * because the command copies the store before building its parts. Near the end, cipher and digest
 * names are turned into codes by their place in two tables, and the command classes combine the
 * parts.
 */
#include "api/properties.h"

#include <algorithm>
#include <array>

#include "driver/transfer/common/filter_rules.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace kyv {
namespace _prop {
namespace {

constexpr std::wstring_view session_owner = KyvSessionProperties::class_name;
constexpr std::wstring_view transfer_owner = KyvTransferProperties::class_name;

// The range is checked before the search, so a refused code leaves the list alone. A code already
// held keeps its place: with {1, 2}, adding 1 changes nothing. To move it to the back, remove it
// first, then add it, which gives {2, 1}.
void add_code(std::vector<std::uint32_t>& list, std::uint32_t code, std::uint32_t lowest, std::uint32_t highest) {
    if (code < lowest || code > highest) {
        throw ivra::IvraIllegalArgumentException(std::wstring(session_owner),
                                                 L"The code " + std::to_wstring(code) + L" is out of range.");
    }
    if (std::find(list.begin(), list.end(), code) == list.end()) list.push_back(code);
}

// On an empty list even index 0 is refused, so callers should ask for the count first.
std::uint32_t code_at(const std::vector<std::uint32_t>& list, std::uint32_t index) {
    if (index >= list.size()) {
        throw ivra::IvraIllegalArgumentException(std::wstring(session_owner),
                                                 L"The index " + std::to_wstring(index) + L" is out of range.");
    }
    return list[index];
}

// Fills the caller's buffer and returns that same buffer. The getters below pass a mutable member,
// so the reference they hand out is rewritten by the next call on the same object; copy the value
// to keep it.
const KyvLogRollingConfiguration& rolling_of(const StatisticsLog& log, KyvLogRollingConfiguration& out) {
    out = {.kind = (log.roll_by_size ? KyvLogRollingConfiguration::by_size : 0u) |
                   (log.roll_by_date ? KyvLogRollingConfiguration::by_date : 0u),
           .size_limit = log.roll_size,
           .backups = log.roll_backups,
           .date_pattern = log.roll_date_pattern};
    return out;
}

// The two bytes of the kind are read apart, as the log set-up reads them.
void set_rolling(StatisticsLog& log, const KyvLogRollingConfiguration& rolling) {
    // Any non-zero bit within a byte switches its kind on: 0x0100 means by date alone, 0x0101
    // means both, and bits above the second byte are ignored. The log's enabled flag is not
    // touched, so rolling can be set before or after the log is turned on.
    log.roll_by_size = (rolling.kind & 0xFF) != 0;
    log.roll_by_date = (rolling.kind & 0xFF00) != 0;
    log.roll_size = rolling.size_limit;
    log.roll_backups = rolling.backups;
    log.roll_date_pattern = rolling.date_pattern;
}

}  // namespace

// The host.

KyvHostProperties::KyvHostProperties(KyvnInitiatorTransferProperties& store, const KyvHostProperties* from)
    : KyvPropertiesStore(store) {
    // With a source, the store already holds the copied settings, so setting defaults here would
    // overwrite them.
    if (from)
        keep_from(*from);
    else
        reset_defaults();
}

void KyvHostProperties::reset_defaults() {
    auto& s = settings();
    host_label_.clear();
    default_output_off_ = false;
    output_file_name_.clear();
    reserved_value_a = reserved_value_b = -1;
    s.stat_output_path.clear();
    s.app_stat = {};
    // This flag lies beside the app_stat group, not in it, so clearing the group does not reach it
    // and it needs its own line.
    s.app_stat_security_ex = true;
    s.transport_stat = {};
    s.record_value = 0;
    s.node_value_1 = s.node_value_2 = s.node_value_3 = 1;
    s.tcp_congestion_control.clear();
    s.tcp_send_buffer = 0;
    s.secondary_channel_start_interval = 16;
    s.max_write_rate = s.max_read_rate = -1;
}

// The two rolling buffers are left out because their getters refill them from the store. A new
// member kept beside the store must be added here, or assignments and command copies will lose it.
void KyvHostProperties::keep_from(const KyvHostProperties& other) {
    host_label_ = other.host_label_;
    default_output_off_ = other.default_output_off_;
    output_file_name_ = other.output_file_name_;
    reserved_value_a = other.reserved_value_a;
    reserved_value_b = other.reserved_value_b;
}

// Copies the host's fields one by one, because the store also holds session, operation and
// transfer settings that a host assignment must leave alone. A new host field in the store has to
// be listed here and in reset_defaults.
KyvHostProperties& KyvHostProperties::operator=(const KyvHostProperties& other) {
    if (this == &other) return *this;
    keep_from(other);
    auto& s = settings();
    const auto& o = other.settings();
    s.stat_output_path = o.stat_output_path;
    s.app_stat = o.app_stat;
    s.app_stat_security_ex = o.app_stat_security_ex;
    s.transport_stat = o.transport_stat;
    s.record_value = o.record_value;
    s.node_value_1 = o.node_value_1;
    s.node_value_2 = o.node_value_2;
    s.node_value_3 = o.node_value_3;
    s.tcp_congestion_control = o.tcp_congestion_control;
    s.tcp_send_buffer = o.tcp_send_buffer;
    s.secondary_channel_start_interval = o.secondary_channel_start_interval;
    s.max_write_rate = o.max_write_rate;
    s.max_read_rate = o.max_read_rate;
    return *this;
}

const KyvLogRollingConfiguration& KyvHostProperties::get_application_stat_log_rolling() const {
    return rolling_of(settings().app_stat, application_rolling_);
}

void KyvHostProperties::set_application_stat_log_rolling(const KyvLogRollingConfiguration& rolling) {
    set_rolling(settings().app_stat, rolling);
}

const KyvLogRollingConfiguration& KyvHostProperties::get_transport_stat_log_rolling() const {
    return rolling_of(settings().transport_stat, transport_rolling_);
}

void KyvHostProperties::set_transport_stat_log_rolling(const KyvLogRollingConfiguration& rolling) {
    set_rolling(settings().transport_stat, rolling);
}

void KyvHostProperties::set_node_values(std::uint32_t first, std::uint32_t second, std::uint32_t third) {
    auto& s = settings();
    s.node_value_1 = first;
    s.node_value_2 = second;
    s.node_value_3 = third;
}

// The session.

KyvSessionProperties::KyvSessionProperties() {
    // The base has made the store and the reference members are bound to it before this body runs,
    // so the defaults land in the fields those references name.
    reset_defaults();
}

KyvSessionProperties::KyvSessionProperties(KyvnInitiatorTransferProperties& store, const KyvSessionProperties* from)
    : KyvPropertiesStore(store) {
    if (from)
        keep_from(*from);
    else
        reset_defaults();
}

// The reference members are not listed, so their default initialisers run again and bind them to
// the new object's own store. Binding them to the other's would make two objects write the same
// settings.
KyvSessionProperties::KyvSessionProperties(const KyvSessionProperties& other) : KyvPropertiesStore(other) {
    keep_from(other);
}

void KyvSessionProperties::keep_from(const KyvSessionProperties& other) {
    transport_encodings_ = other.transport_encodings_;
    digests_ = other.digests_;
    ciphers_ = other.ciphers_;
    // This code is held apart from the store's transport kind; operator= copies both, so the two
    // stay in step.
    transport = other.transport;
    spare_text_1 = other.spare_text_1;
    spare_text_2 = other.spare_text_2;
    reserved_flag = other.reserved_flag;
    reserved_number = other.reserved_number;
    reserved_size = other.reserved_size;
    spare_flag_3 = other.spare_flag_3;
    spare_flag_4 = other.spare_flag_4;
    spare_flag_5 = other.spare_flag_5;
}

// The references cannot be bound anew, so an assignment copies values into the store this object
// already works on. The password travels inside the credentials group.
KyvSessionProperties& KyvSessionProperties::operator=(const KyvSessionProperties& other) {
    if (this == &other) return *this;
    keep_from(other);
    auto& s = settings();
    const auto& o = other.settings();
    s.host = o.host;
    s.port = o.port;
    s.transport = o.transport;
    s.transport_timeout = o.transport_timeout;
    s.rates = o.rates;
    s.auth = o.auth;
    s.strict_host_key_checking = o.strict_host_key_checking;
    s.credentials = o.credentials;
    s.compression = o.compression;
    s.zulk = o.zulk;
    s.zulk_target_throughput = o.zulk_target_throughput;
    s.websocket = o.websocket;
    s.certificate_checks = o.certificate_checks;
    s.trust_stores = o.trust_stores;
    s.disable_integrity_check = o.disable_integrity_check;
    s.accept_integrity_check_on_rejection = o.accept_integrity_check_on_rejection;
    s.disable_perf_profiling = o.disable_perf_profiling;
    s.mcd = o.mcd;
    s.no_earlier_server_compat = o.no_earlier_server_compat;
    // The other's modifiers follow those held.
    s.env_modifiers.insert(s.env_modifiers.end(), o.env_modifiers.begin(), o.env_modifiers.end());
    return *this;
}

// The copy gets a store of its own, even when this object works on a command's, so later changes
// to either do not show in the other.
std::unique_ptr<KyvSessionProperties> KyvSessionProperties::clone() const {
    return std::make_unique<KyvSessionProperties>(*this);
}

// The server's host and port are not reset here; a transfer command clears them by replacing its
// whole store before it calls this.
void KyvSessionProperties::reset_defaults() {
    auto& s = settings();
    transport_encodings_ = {1};
    // The codes are places in the name tables further down: digests SHA256 then SHA160, and
    // ciphers AES256/CBC then AES128/CBC.
    digests_ = {1, 2};
    ciphers_ = {1, 2};
    // These are bits, not bytes: 100,000,000,000 bits per second is 12,500,000,000 bytes per
    // second.
    s.rates = {
        .send = 100'000'000'000, .recv = 100'000'000'000, .conn_send = 100'000'000'000, .conn_recv = 100'000'000'000};
    s.transport_timeout = 180;
    s.auth = {.require_server_cert_security = true,
              .reject_fallback_server_cert_security = true,
              .ocsp_revocation_enabled = true,
              .winlogon_user_auth = true,
              .pubkey_auth = true,
              .pam_auth = true,
              .local_password_auth = true,
              .pubkey_auth_prior = true};
    s.strict_host_key_checking = StrictHostKeyChecking::ask;
    transport = Transport::tcp;
    reserved_flag = 0;
    reserved_number = 0;
    reserved_size = 0;
    s.transport = TransportKind::tcp;
    // Headers and contents are already chosen, so switching on the enabled flag is enough to ask
    // for both.
    s.compression = {.enabled = false, .header = true, .content = true, .deflate_level = -1};
    s.credentials = {};
    // Must follow the clearing of the group, which would otherwise wipe the prompt count and the
    // agent flag.
    s.credentials.password_prompts = 3;
    s.credentials.key_agent_auth = true;
    s.zulk = {.port = 65520, .send_buffer = 104'857'600, .receive_buffer = 209'715'200, .mss = -1};
    // The server's name is checked unless a setting says otherwise, on both the session and WebSocket.
    s.websocket = {};
    s.certificate_checks = {};
    s.disable_integrity_check = false;
    s.accept_integrity_check_on_rejection = true;
    s.env_modifiers.clear();
    s.rates.disabled = false;
    s.mcd = -1;
}

void KyvSessionProperties::set_remote_host(const std::wstring& host, std::uint16_t port) {
    settings().host = host;
    settings().port = port;
}

void KyvSessionProperties::add_transport_encoding(std::uint32_t code) {
    // Encodings count from 1, so 0 is refused here, while for digests and ciphers 0 is a valid
    // code.
    add_code(transport_encodings_, code, 1, 4);
}
std::uint32_t KyvSessionProperties::get_transport_encoding_count() const {
    return static_cast<std::uint32_t>(transport_encodings_.size());
}
std::uint32_t KyvSessionProperties::get_transport_encoding(std::uint32_t index) const {
    return code_at(transport_encodings_, index);
}
void KyvSessionProperties::add_digest(std::uint32_t code) {
    // The upper bound is the last place in digest_names, 13 entries numbered 0 to 12. A name added
    // to that table can be parsed but not added until this bound is raised.
    add_code(digests_, code, 0, 12);
}
std::uint32_t KyvSessionProperties::get_digest_count() const {
    return static_cast<std::uint32_t>(digests_.size());
}
std::uint32_t KyvSessionProperties::get_digest(std::uint32_t index) const {
    return code_at(digests_, index);
}
bool KyvSessionProperties::remove_digest(std::uint32_t code) {
    // Since add_code keeps codes unique, at most one entry goes. Removing the last one is allowed
    // and leaves the list empty.
    return std::erase(digests_, code) != 0;
}
void KyvSessionProperties::add_cipher(std::uint32_t code) {
    // 21 is the last place in cipher_names, which has 22 entries; the two must change together.
    add_code(ciphers_, code, 0, 21);
}
std::uint32_t KyvSessionProperties::get_cipher_count() const {
    return static_cast<std::uint32_t>(ciphers_.size());
}
std::uint32_t KyvSessionProperties::get_cipher(std::uint32_t index) const {
    return code_at(ciphers_, index);
}

void KyvSessionProperties::set_strict_host_key_checking(std::uint32_t value) {
    // Checked before the cast, which would otherwise turn any number into the enumeration without
    // complaint.
    if (value > 2) {
        throw ivra::IvraIllegalArgumentException(
            std::wstring(session_owner),
            L"StrictHostKeyChecking " + std::to_wstring(value) + L" is none of 0 (no), 1 (yes) and 2 (ask).");
    }
    settings().strict_host_key_checking = static_cast<StrictHostKeyChecking>(value);
}

// The operation.

KyvOperationProperties::KyvOperationProperties(KyvnInitiatorTransferProperties& store, bool defaults)
    : KyvPropertiesStore(store) {
    // The transfer part passes false when it is built from a source, which keeps the operation
    // settings already copied into the store.
    if (defaults) reset_operation_defaults();
}

void KyvOperationProperties::reset_operation_defaults() {
    auto& s = settings();
    s.session_value = 1'073'741'824;
    s.max_send_file_size = s.max_receive_file_size = -1;
    s.block_sizes = {
        .initial_header = 4096, .initial_content = 524'288, .max_header = 10'485'760, .max_content = 104'857'600};
    s.max_num_files = 50;
    s.file_locking = {.enabled = true, .retries = 0, .retry_interval = 3};
    // Assigning the whole group also puts the fields not named here, such as the directories, back
    // to the group's own initial values. The threshold is 100 KiB (100 x 1024).
    s.als = {.prefix = L"NONE", .suffix = L".tmp", .prefix_num = 6, .suffix_num = 6, .threshold = 102'400};
    s.ow_temp_file = false;
    s.no_app_io = {};
    s.runtime_limit = -1;
    s.run_until.reset();
}

KyvOperationProperties& KyvOperationProperties::operator=(const KyvOperationProperties& other) {
    if (this == &other) return *this;
    auto& s = settings();
    const auto& o = other.settings();
    s.session_value = o.session_value;
    s.max_send_file_size = o.max_send_file_size;
    s.max_receive_file_size = o.max_receive_file_size;
    s.block_sizes = o.block_sizes;
    s.max_num_files = o.max_num_files;
    s.file_locking = o.file_locking;
    s.als = o.als;
    s.ow_temp_file = o.ow_temp_file;
    s.no_app_io = o.no_app_io;
    s.runtime_limit = o.runtime_limit;
    // An unset stop time in the other does not clear one held here; call set_stop_at with null for
    // that. A command's assignment differs: it copies the whole store, so an unset stop time is
    // copied too.
    if (o.run_until) s.run_until = o.run_until;
    return *this;
}

// Replaces all eleven settings together, so a caller who wants to change one must read the others
// first and pass them back.
void KyvOperationProperties::set_temporary_file_settings(
    bool use_temporary_file, bool second_flag, const std::wstring& prefix, const std::wstring& suffix,
    std::uint16_t prefix_random_length, std::uint16_t suffix_random_length, const std::wstring& temporary_directory,
    const std::wstring& partial_directory, std::int64_t size_threshold, bool keep_partial, bool delay_updates) {
    auto& als = settings().als;
    als.enabled = use_temporary_file;
    als.to_exchange = second_flag;
    als.prefix = prefix;
    als.suffix = suffix;
    als.prefix_num = prefix_random_length;
    als.suffix_num = suffix_random_length;
    als.temp_dir = temporary_directory;
    als.part_dir = partial_directory;
    als.threshold = size_threshold;
    als.keep_on_abort = keep_partial;
    // This is the temporary-file group's flag. The transfer's delay_updates member is bound to a
    // different field, in the write group, and setting one does not set the other.
    als.keep_on_part_dir = delay_updates;
}

bool KyvOperationProperties::get_stop_at(std::tm* when) const {
    const auto& stop = settings().run_until;
    // On false the caller's structure is left as it was; it is cleared only once there is a time
    // to copy.
    if (!when || !stop) return false;
    *when = std::tm{};
    when->tm_sec = stop->second;
    when->tm_min = stop->minute;
    when->tm_hour = stop->hour;
    when->tm_mday = stop->day_of_month;
    // Month and year pass through in std::tm's own counting, months from 0 and years from 1900:
    // March 2030 is month 2, year 130.
    when->tm_mon = stop->month;
    when->tm_year = stop->year;
    when->tm_wday = stop->day_of_week;
    when->tm_yday = stop->day_of_year;
    when->tm_isdst = stop->daylight_saving;
    return true;
}

void KyvOperationProperties::set_stop_at(const std::tm* when) {
    auto& stop = settings().run_until;
    if (!when) {
        stop.reset();
        return;
    }
    // The values are given by position, so this order must match the field order of CalendarTime.
    // Nothing is normalised or checked: an out-of-range minute is stored as given.
    stop = CalendarTime{when->tm_sec,  when->tm_min,  when->tm_hour, when->tm_mday, when->tm_mon,
                        when->tm_year, when->tm_wday, when->tm_yday, when->tm_isdst};
}

// The transfer.

KyvTransferProperties::KyvTransferProperties() {
    // The base constructor has already set the operation defaults; this adds the transfer's.
    reset_defaults();
}

KyvTransferProperties::KyvTransferProperties(KyvnInitiatorTransferProperties& store, const KyvTransferProperties* from)
    : KyvOperationProperties(store, from == nullptr) {
    if (from)
        keep_from(*from);
    else
        reset_defaults();
}

KyvTransferProperties::KyvTransferProperties(const KyvTransferProperties& other) : KyvOperationProperties(other) {
    keep_from(other);
}

void KyvTransferProperties::keep_from(const KyvTransferProperties& other) {
    quiet = other.quiet;
    info = other.info;
    debug = other.debug;
    human_readable = other.human_readable;
    stats = other.stats;
    progress = other.progress;
    // Must travel with the filter rules. A copy made after one exclusion of the tool's files holds
    // the "_kyv." rules and a count of 1, so its next exclusion adds the ".kyv." rules; starting
    // again from 0 would add the first set twice.
    tool_file_exclusion_count = other.tool_file_exclusion_count;
}

// The operation part goes first through the base, then the ends and the whole transfer group,
// filter rules included. Host and session settings in the store stay as they are.
KyvTransferProperties& KyvTransferProperties::operator=(const KyvTransferProperties& other) {
    if (this == &other) return *this;
    KyvOperationProperties::operator=(other);
    keep_from(other);
    auto& s = settings();
    const auto& o = other.settings();
    s.dst_host = o.dst_host;
    s.dst_port = o.dst_port;
    s.dst_path = o.dst_path;
    s.src_host = o.src_host;
    s.src_port = o.src_port;
    s.src_paths = o.src_paths;
    s.transfer = o.transfer;
    return *this;
}

std::unique_ptr<KyvOperationProperties> KyvTransferProperties::clone() const {
    return std::make_unique<KyvTransferProperties>(*this);
}

// Covers the transfer's part alone; the operation defaults have their own method, and a full reset
// needs both.
void KyvTransferProperties::reset_defaults() {
    auto& s = settings();
    quiet = human_readable = stats = progress = false;
    info.clear();
    debug.clear();
    // Goes back to 0 together with the filter rules, which are emptied when the transfer group is
    // cleared below.
    tool_file_exclusion_count = 0;
    s.dst_host.clear();
    s.dst_port = 0;
    s.dst_path.clear();
    s.src_host.clear();
    s.src_port = 0;
    s.src_paths.clear();
    // Clears the group before the defaults that differ from its initial values are set; moved
    // further down, it would undo them.
    s.transfer = {};
    auto& t = s.transfer;
    t.copy_mode = CopyMode::all_copy;
    t.overwrite_mode = OverwriteMode::force;
    t.fail_action = FailAction::halt;
    t.transfer_switch_2 = true;
    t.proper_cp_and_sync = true;
    t.sync.include_time.newer = true;
    t.sync.sync_ex_ms = true;
    t.sync.min_size = t.sync.max_size = -1;
    t.bwlimit = -1;
    t.entries.max_delete = -1;
    // In bytes, the alignment threshold is 1 GiB and the pre-allocation unit 256 MiB (256 x
    // 1,048,576).
    t.fio = {.align_io_threshold = 1'073'741'824, .max_events = 32, .pre_alloc = 1, .pre_alloc_unit = 268'435'456};
}

void KyvTransferProperties::add_filter_rule(const std::wstring& rule) {
    using driver::transfer::filter::FilterKind;
    using driver::transfer::filter::KyvdTransferFileFilter;
    // Parsed before anything is stored, so a refused rule leaves both the list and the count
    // unchanged. The parsed form is used just to choose the branch; an ordinary rule is kept as
    // its text.
    const KyvdTransferFileFilter parsed(rule);
    auto& rules = settings().transfer.filter_rules;
    // Both conditions are needed: a rule of another kind that carries the tool-files modifier is
    // stored like an ordinary one.
    if (parsed.kind != FilterKind::exclude || !(parsed.modifiers & driver::transfer::filter::modifier::tool_files)) {
        rules.push_back(rule);
        return;
    }
    // Appends four rules for one prefix: "_kyv." gives "_kyv.out", "_kyv.in", "_kyv.diag" and
    // "_kyv.statistics.*". They land where the exclusion stood among the other rules, which keeps
    // the command-line order.
    auto exclude = [&](std::wstring_view prefix) {
        for (std::wstring_view name : {L"out", L"in", L"diag", L"statistics.*"}) {
            rules.push_back(KyvdTransferFileFilter::parse_rule(std::wstring(prefix) + std::wstring(name), true));
        }
    };
    // The count acts as a small state machine. Three exclusions in a row leave 4, 8 and 8 rules,
    // with one log line at the third; from the fourth on the count stays at 3 and nothing happens.
    switch (tool_file_exclusion_count) {
        case 0:
            tool_file_exclusion_count = 1;
            exclude(L"_kyv.");
            break;
        case 1:
            tool_file_exclusion_count = 2;
            exclude(L".kyv.");
            break;
        case 2:
            ivra::log_info(transfer_owner,
                           L"Redundant excluding rules to ignore files such as .kyv.out will be ignored.");
            tool_file_exclusion_count = 3;
            break;
        default:
            break;
    }
}

}  // namespace _prop

namespace command {
namespace {

constexpr std::wstring_view facade_owner = KyvCommandProperties::class_name;

// A cipher's code is its place here, so reordering or inserting would change the meaning of codes
// already held and of the default list {1, 2}. New names belong at the end.
constexpr std::array<std::wstring_view, 22> cipher_names = {
    L"PLAIN",           L"AES256/CBC",        L"AES128/CBC",        L"AES192/CBC",        L"AES256/CBC/VMAC",
    L"AES128/CBC/VMAC", L"AES192/CBC/VMAC",   L"AES256/CBC/VMAC64", L"AES128/CBC/VMAC64", L"AES192/CBC/VMAC64",
    L"AES256/CTR/HMAC", L"AES128/CTR/HMAC",   L"AES192/CTR/HMAC",   L"AES256/CTR/VMAC",   L"AES128/CTR/VMAC",
    L"AES192/CTR/VMAC", L"AES256/CTR/VMAC64", L"AES128/CTR/VMAC64", L"AES192/CTR/VMAC64", L"AES256/GCM",
    L"AES128/GCM",      L"AES192/GCM"};
// Place is code here too, and the order is not by strength: 2 is SHA160 and 3 is SHA512.
constexpr std::array<std::wstring_view, 13> digest_names = {L"NONE",   L"SHA256", L"SHA160", L"SHA512", L"SHA384",
                                                            L"SHA224", L"MD5",    L"MM32",   L"MM128",  L"XXH3",
                                                            L"XXH128", L"XXH64",  L"XXH32"};

// Given both ends of each range, std::equal also compares lengths, so "AES128/CBC" does not match
// "AES128/CBC/VMAC".
bool same_word(std::wstring_view a, std::wstring_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

}  // namespace

std::uint32_t KyvCommandProperties::parse_cipher(std::wstring_view name) {
    for (std::uint32_t code = 0; code < cipher_names.size(); ++code) {
        if (same_word(name, cipher_names[code])) return code;
    }
    // The CBC ciphers also go by their names with "/HMAC".
    for (std::uint32_t code = 1; code <= 3; ++code) {
        // For "aes128/cbc/hmac" the first loop finds nothing; here code 1 gives "AES256/CBC/HMAC",
        // which differs, and code 2 matches. The CTR names carry "/HMAC" in the table itself and
        // need no second form.
        if (same_word(name, std::wstring(cipher_names[code]) + L"/HMAC")) return code;
    }
    // The exception carries the owner but not the refused name, so a caller that wants to report
    // the name must add it.
    throw ivra::IvraIllegalArgumentException(std::wstring(facade_owner));
}

// There are no second names here: "sha256" gives 1, but "SHA1" is refused because the table calls
// it "SHA160".
std::uint32_t KyvCommandProperties::parse_digest(std::wstring_view name) {
    for (std::uint32_t code = 0; code < digest_names.size(); ++code) {
        if (same_word(name, digest_names[code])) return code;
    }
    throw ivra::IvraIllegalArgumentException(std::wstring(facade_owner));
}

// The view points at a string literal and stays valid for the whole run. An unknown code, such as
// 22, is answered with an empty view, not an exception.
std::wstring_view KyvCommandProperties::cipher_name(std::uint32_t code) {
    return code < cipher_names.size() ? cipher_names[code] : std::wstring_view{};
}

std::wstring_view KyvCommandProperties::digest_name(std::uint32_t code) {
    return code < digest_names.size() ? digest_names[code] : std::wstring_view{};
}

// The whole store is copied once, so the parts need just keep_from. Using the session's operator=
// instead would append the environment modifiers again, turning two into four. The operation_part
// pointer is not copied, since it must go on naming this object's own part.
KyvCommandProperties& KyvCommandProperties::operator=(const KyvCommandProperties& other) {
    if (this == &other) return *this;
    settings = other.settings;
    host.keep_from(other.host);
    session.keep_from(other.session);
    return *this;
}

// The pointer is null until a derived constructor sets it, so the forwarding operations come
// through here to get an exception and not a null access.
_prop::KyvOperationProperties& KyvCommandProperties::operation() const {
    if (!operation_part) throw ivra::IvraIllegalStateException(std::wstring(facade_owner));
    return *operation_part;
}

// The base has already copied the operation and transfer settings with the store; what remains is
// the state the transfer part keeps beside it.
KyvTransferCommandProperties& KyvTransferCommandProperties::operator=(const KyvTransferCommandProperties& other) {
    if (this == &other) return *this;
    KyvCommandProperties::operator=(other);
    transfer.keep_from(other.transfer);
    return *this;
}

void KyvTransferCommandProperties::reset_defaults() {
    // Must come first: it empties the whole store, including fields no part resets, and the parts
    // then write their defaults over it. In the reverse order those defaults would be lost.
    settings = {};
    host.reset_defaults();
    session.reset_defaults();
    transfer.reset_operation_defaults();
    transfer.reset_defaults();
}

}  // namespace command
}  // namespace kyv
