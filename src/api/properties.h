// The properties of a command: host, session, operation and transfer properties, and the command properties that
// bundle them behind one flat table of get/set operations.
//
// The settings themselves are the node's settings struct (driver/node_properties.h,
// driver/transfer/common/transfer_settings.h): every property object reads and writes one such store. The objects a
// command properties object holds work on the command's own `settings`; an object made alone, or copied from
// another, owns a store of its own. What the node has no field for (the code lists that become method names, the
// transport code, the compatible log's inputs, the output file choice) is kept in the property object itself.
//
// Copies are independent of their source. A property object's assignment copies its own part of the settings only;
// a command properties object's copy copies the whole store.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/library.h"
#include "driver/node_properties.h"
#include "driver/transfer/common/transfer_settings.h"

namespace kyv {

class KyvCLIClientConfigurationProperties;
class KyvCLIClientCommandProperties;

namespace command {
class KyvCommandProperties;
class KyvTransferCommandProperties;
}  // namespace command

namespace _prop {

// One environment-variable modification handed to the node; no program of this system makes one.
class KyvEnvironmentVariableModifierProperty {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvEnvironmentVariableModifierProperty";
    virtual ~KyvEnvironmentVariableModifierProperty() = default;
    std::unique_ptr<KyvEnvironmentVariableModifierProperty> clone_modifier() const {
        return std::make_unique<KyvEnvironmentVariableModifierProperty>(*this);
    }

    std::uint8_t first_flag = 0;
    std::uint8_t second_flag = 0;
    std::wstring name;
    std::wstring value;
};

// The login password as a member: assigned from a text, kept in a secret that wipes itself, read as that secret.
class KyvPasswordField {
  public:
    explicit KyvPasswordField(ivra::SecretText& secret) noexcept : secret_(&secret) {}
    KyvPasswordField(const KyvPasswordField&) = delete;
    // Copies the other's text; this field stays bound to its own secret.
    KyvPasswordField& operator=(const KyvPasswordField& other) {
        if (this != &other) *secret_ = *other.secret_;
        return *this;
    }
    KyvPasswordField& operator=(std::wstring_view text) {
        *secret_ = ivra::SecretText(text);
        return *this;
    }
    KyvPasswordField& operator=(const ivra::SecretText& secret) {
        *secret_ = secret;
        return *this;
    }
    operator const ivra::SecretText&() const noexcept { return *secret_; }
    std::wstring_view view() const noexcept { return secret_->view(); }

  private:
    ivra::SecretText* secret_;
};

// The store a property object works on: its own, or a command's.
class KyvPropertiesStore {
  public:
    KyvnInitiatorTransferProperties& settings() noexcept { return *store_; }
    const KyvnInitiatorTransferProperties& settings() const noexcept { return *store_; }

  protected:
    KyvPropertiesStore() : own_(std::make_unique<KyvnInitiatorTransferProperties>()), store_(own_.get()) {}
    explicit KyvPropertiesStore(KyvnInitiatorTransferProperties& store) noexcept : store_(&store) {}
    KyvPropertiesStore(const KyvPropertiesStore& other)
        : own_(std::make_unique<KyvnInitiatorTransferProperties>(*other.store_)), store_(own_.get()) {}
    // The binding stays; the derived class copies its part of the settings.
    KyvPropertiesStore& operator=(const KyvPropertiesStore& other) noexcept {
        if (this == &other) return *this;
        return *this;
    }
    ~KyvPropertiesStore() = default;

  private:
    std::unique_ptr<KyvnInitiatorTransferProperties> own_;
    KyvnInitiatorTransferProperties* store_;
};

// The local host: statistics logs, the output record file and the TCP transport's tuning.
class KyvHostProperties : public KyvPropertiesStore {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvHostProperties";

    KyvHostProperties() { reset_defaults(); }
    KyvHostProperties(const KyvHostProperties& other) = default;
    KyvHostProperties& operator=(const KyvHostProperties& other);
    virtual ~KyvHostProperties() = default;

    virtual const std::wstring& get_host_label() const { return host_label_; }
    virtual void set_host_label(const std::wstring& label) { host_label_ = label; }
    virtual const std::wstring& get_statistics_log_path() const { return settings().stat_output_path; }
    virtual void set_statistics_log_path(const std::wstring& path) { settings().stat_output_path = path; }
    virtual bool is_application_stat_log() const { return settings().app_stat.enabled; }
    virtual void set_application_stat_log(bool on) { settings().app_stat.enabled = on; }
    virtual const KyvLogRollingConfiguration& get_application_stat_log_rolling() const;
    virtual void set_application_stat_log_rolling(const KyvLogRollingConfiguration& rolling);
    virtual bool is_application_stat_log_security_ex() const { return settings().app_stat_security_ex; }
    virtual void set_application_stat_log_security_ex(bool on) { settings().app_stat_security_ex = on; }
    virtual bool is_transport_stat_log() const { return settings().transport_stat.enabled; }
    virtual void set_transport_stat_log(bool on) { settings().transport_stat.enabled = on; }
    virtual std::int32_t get_transport_statistics_setting() const {
        return static_cast<std::int32_t>(settings().record_value);
    }
    virtual void set_transport_statistics_setting(std::int32_t value) {
        settings().record_value = static_cast<std::uint32_t>(value);
    }
    virtual const KyvLogRollingConfiguration& get_transport_stat_log_rolling() const;
    virtual void set_transport_stat_log_rolling(const KyvLogRollingConfiguration& rolling);
    virtual bool is_default_output_off() const { return default_output_off_; }
    virtual const std::wstring& get_output_file_name() const { return output_file_name_; }
    // The records do not go to the default output file "_kyv.out" when `off`; `name` is a file named by the caller.
    virtual void set_output_file(bool off, const std::wstring& name) {
        default_output_off_ = off;
        output_file_name_ = name;
    }
    virtual std::uint32_t get_first_node_value() const { return settings().node_value_1; }
    virtual std::uint32_t get_second_node_value() const { return settings().node_value_2; }
    virtual std::uint32_t get_third_node_value() const { return settings().node_value_3; }
    virtual void set_node_values(std::uint32_t first, std::uint32_t second, std::uint32_t third);
    virtual const std::wstring& get_tcp_congestion_control() const { return settings().tcp_congestion_control; }
    virtual void set_tcp_congestion_control(const std::wstring& word) { settings().tcp_congestion_control = word; }
    virtual std::uint64_t get_tcp_socket_send_buffer() const { return settings().tcp_send_buffer; }
    virtual void set_tcp_socket_send_buffer(std::uint64_t bytes) { settings().tcp_send_buffer = bytes; }
    virtual std::uint32_t get_secondary_channel_start_interval() const {
        return settings().secondary_channel_start_interval;
    }
    virtual void set_secondary_channel_start_interval(std::uint32_t value) {
        settings().secondary_channel_start_interval = value;
    }

    // No accessor of their own: copied with the object.
    std::int64_t reserved_value_a = -1;
    std::int64_t reserved_value_b = -1;

  protected:
    friend class command::KyvCommandProperties;
    // Works on `store`; with `from`, takes over what `from` keeps beside the store (the store is the caller's to
    // copy), else sets this part's defaults in the store.
    KyvHostProperties(KyvnInitiatorTransferProperties& store, const KyvHostProperties* from);

  public:
    // Empty texts, no statistics logs, the security extension of the application statistics on, the node values
    // 1, 1, 1, a secondary channel start interval of 16, no disk rate limits. Sets this part's settings only.
    void reset_defaults();

  private:
    void keep_from(const KyvHostProperties& other);

    std::wstring host_label_;
    bool default_output_off_ = false;
    std::wstring output_file_name_;
    mutable KyvLogRollingConfiguration application_rolling_;  // the store's rolling, as its getter hands it out
    mutable KyvLogRollingConfiguration transport_rolling_;
};

// The session's transport codes.
struct Transport {
    static constexpr std::uint32_t tcp = 1;
    static constexpr std::uint32_t zulk = 2;  // the reliable UDP protocol
    static constexpr std::uint32_t websocket = 3;
};

// The server to reach and how: transport, security and login, and the lists of acceptable transport encodings
// (1 "UTF8", 2 "UTF16", 3 "UTF32", 4 "US-ASCII"), digests (0..12) and ciphers (0..21), numbered as
// KyvCommandProperties::parse_digest and parse_cipher number them. Each list holds a code once, in order of
// preference. The rates are the command properties' (set_max_send_rate and its kin).
class KyvSessionProperties : public KyvPropertiesStore {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvSessionProperties";

    KyvSessionProperties();
    KyvSessionProperties(const KyvSessionProperties& other);
    KyvSessionProperties& operator=(const KyvSessionProperties& other);
    virtual ~KyvSessionProperties() = default;

    virtual std::unique_ptr<KyvSessionProperties> clone() const;
    virtual void set_remote_host(const std::wstring& host, std::uint16_t port);
    virtual const std::wstring& get_remote_host() const { return settings().host; }
    virtual std::uint16_t get_remote_port() const { return settings().port; }
    // A code out of range: IvraIllegalArgumentException, the list unchanged. A code already held changes nothing.
    virtual void add_transport_encoding(std::uint32_t code);
    virtual std::uint32_t get_transport_encoding_count() const;
    // An index past the end: IvraIllegalArgumentException.
    virtual std::uint32_t get_transport_encoding(std::uint32_t index) const;
    virtual void clear_transport_encodings() { transport_encodings_.clear(); }
    virtual void add_digest(std::uint32_t code);
    virtual std::uint32_t get_digest_count() const;
    virtual std::uint32_t get_digest(std::uint32_t index) const;
    // True when the code was held.
    virtual bool remove_digest(std::uint32_t code);
    virtual void clear_digests() { digests_.clear(); }
    virtual void add_cipher(std::uint32_t code);
    virtual std::uint32_t get_cipher_count() const;
    virtual std::uint32_t get_cipher(std::uint32_t index) const;
    virtual void clear_ciphers() { ciphers_.clear(); }
    virtual std::uint32_t get_transport_timeout() const { return settings().transport_timeout; }
    virtual void set_transport_timeout(std::uint32_t seconds) { settings().transport_timeout = seconds; }
    virtual void set_require_server_certificate_security(bool on) { settings().auth.require_server_cert_security = on; }
    virtual bool is_require_server_certificate_security() const { return settings().auth.require_server_cert_security; }
    virtual void set_reject_fallback_server_certificate_security(bool on) {
        settings().auth.reject_fallback_server_cert_security = on;
    }
    virtual bool is_reject_fallback_server_certificate_security() const {
        return settings().auth.reject_fallback_server_cert_security;
    }
    virtual bool is_ocsp_revocation() const { return settings().auth.ocsp_revocation_enabled; }
    virtual void set_ocsp_revocation(bool on) { settings().auth.ocsp_revocation_enabled = on; }
    // 0 "no", 1 "yes", 2 "ask"; a larger value: IvraIllegalArgumentException, the setting unchanged.
    virtual std::uint32_t get_strict_host_key_checking() const {
        return static_cast<std::uint32_t>(settings().strict_host_key_checking);
    }
    virtual void set_strict_host_key_checking(std::uint32_t value);
    virtual bool is_local_password_authentication() const { return settings().auth.local_password_auth; }
    virtual void set_local_password_authentication(bool on) { settings().auth.local_password_auth = on; }
    virtual bool is_pam_authentication() const { return settings().auth.pam_auth; }
    virtual void set_pam_authentication(bool on) { settings().auth.pam_auth = on; }
    virtual bool is_winlogon_user_authentication() const { return settings().auth.winlogon_user_auth; }
    virtual void set_winlogon_user_authentication(bool on) { settings().auth.winlogon_user_auth = on; }
    virtual bool is_pubkey_authentication() const { return settings().auth.pubkey_auth; }
    virtual void set_pubkey_authentication(bool on) { settings().auth.pubkey_auth = on; }
    virtual bool is_pubkey_authentication_first() const { return settings().auth.pubkey_auth_prior; }
    virtual void set_pubkey_authentication_first(bool on) { settings().auth.pubkey_auth_prior = on; }

    // The library's defaults: the lists {1}, {1, 2}, {1, 2}; rates 100 Gbit/s, transport timeout 180 s, the server
    // checks and login methods on, host keys asked for, three password prompts, TCP, the UDP protocol's port 65520
    // and buffers of 100 and 200 MiB, header and content compression at the default level, the agent asked, the
    // certificate name checked. The other settings of the store are left as they are.
    void reset_defaults();

    const std::vector<std::uint32_t>& transport_encodings() const noexcept { return transport_encodings_; }
    const std::vector<std::uint32_t>& digests() const noexcept { return digests_; }
    const std::vector<std::uint32_t>& ciphers() const noexcept { return ciphers_; }

    std::uint32_t transport = Transport::tcp;  // a Transport code

    // The settings without operations of their own, bound to the store. Rates are bits per second, negative
    // unset; sizes bytes.
    std::int64_t& max_send_rate = settings().rates.send;
    std::int64_t& max_receive_rate = settings().rates.recv;
    std::int64_t& max_connection_send_rate = settings().rates.conn_send;
    std::int64_t& max_connection_receive_rate = settings().rates.conn_recv;
    std::uint32_t& password_prompts = settings().credentials.password_prompts;
    // The reliable UDP protocol: its port, congestion-control word (empty the default), buffers, segment size (-1
    // automatic), extension buffer, target throughput (bits per second) and pace control.
    std::uint32_t& udp_port = settings().zulk.port;
    std::wstring& udp_congestion_control = settings().zulk.congestion_mode;
    std::uint64_t& udp_sending_buffer_size = settings().zulk.send_buffer;
    std::uint64_t& udp_receiving_buffer_size = settings().zulk.receive_buffer;
    std::int64_t& udp_mss = settings().zulk.mss;
    std::uint64_t& udp_extension_buffer_size = settings().zulk.extension_buffer;
    std::uint64_t& udp_target_throughput = settings().zulk_target_throughput;
    bool& udp_pace_control = settings().zulk.pace_control;
    // WebSocket: without TLS ("ws") or with it, the certificate checks it relaxes, its TLS settings and the proxy.
    bool& plain_websocket = settings().websocket.plain;
    bool& wss_ignore_cn_invalid = settings().websocket.ignore_cert_cn_invalid;
    bool& wss_ignore_date_invalid = settings().websocket.ignore_cert_date_invalid;
    bool& wss_ignore_unknown_ca = settings().websocket.ignore_unknown_ca;
    bool& wss_ignore_revocation = settings().websocket.ignore_revocation;
    std::wstring& wss_options = settings().websocket.options;
    std::wstring& wss_cipher_suites = settings().websocket.cipher_suites;
    std::wstring& wss_cipher_list = settings().websocket.cipher_list;
    std::wstring& wss_ca_certificate_file = settings().websocket.ca_cert_file;
    bool& ws_proxy_direct = settings().websocket.proxy_direct;
    std::wstring& ws_proxy = settings().websocket.proxy_text_1;
    // Compression: asked for, of headers, of contents, at a level (-1 the library's).
    bool& compress = settings().compression.enabled;
    bool& header_compress = settings().compression.header;
    bool& content_compress = settings().compression.content;
    std::int32_t& compress_level = settings().compression.deflate_level;
    // The login and its keys.
    std::wstring& identity_search_dir = settings().credentials.identity_search_dir;
    std::vector<std::wstring>& identity_files = settings().credentials.identity_files;
    std::wstring& selected_identity = settings().credentials.ident_select;
    std::wstring& user_name = settings().credentials.user_name;
    KyvPasswordField password{settings().credentials.password};
    bool& use_agent = settings().credentials.key_agent_auth;
    bool& ident_bound_agent = settings().credentials.ident_bound_agent;
    // The server certificate's checks to relax, and the data integrity checks.
    bool& ignore_cn_invalid = settings().certificate_checks.ignore_cert_cn_invalid;
    bool& ignore_date_invalid = settings().certificate_checks.ignore_cert_date_invalid;
    bool& ignore_unknown_ca = settings().certificate_checks.ignore_unknown_ca;
    bool& ignore_revocation = settings().certificate_checks.ignore_revocation;
    bool& disable_data_integrity_checking = settings().disable_integrity_check;
    bool& accept_data_integrity_checking_on_rejection = settings().accept_integrity_check_on_rejection;
    bool& disable_rate_control = settings().rates.disabled;
    bool& disable_internal_performance_profiling = settings().disable_perf_profiling;
    std::int32_t& connections = settings().mcd;  // parallel connections; -1 unset
    bool& no_earlier_serv_compat = settings().no_earlier_server_compat;
    // Copied with the object; nothing of this system sets or reads them.
    std::wstring spare_text_1;
    std::wstring spare_text_2;
    std::uint8_t reserved_flag = 0;
    std::uint32_t reserved_number = 0;
    std::uint64_t reserved_size = 0;
    std::uint8_t spare_flag_3 = 0;
    std::uint8_t spare_flag_4 = 0;
    std::uint8_t spare_flag_5 = 0;

  protected:
    friend class command::KyvCommandProperties;
    KyvSessionProperties(KyvnInitiatorTransferProperties& store, const KyvSessionProperties* from);

  private:
    void keep_from(const KyvSessionProperties& other);

    std::vector<std::uint32_t> transport_encodings_;
    std::vector<std::uint32_t> digests_;
    std::vector<std::uint32_t> ciphers_;
};

// What every file operation shares: buffer and block sizes, file-size limits, file locking, temporary files, the
// stop time. Sizes are bytes, times seconds.
class KyvOperationProperties : public KyvPropertiesStore {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvOperationProperties";

    virtual ~KyvOperationProperties() = default;
    virtual std::unique_ptr<KyvOperationProperties> clone() const = 0;

    virtual void set_max_buffer_size(std::int64_t bytes) { settings().session_value = bytes; }
    virtual std::int64_t get_max_buffer_size() const { return settings().session_value; }
    virtual void set_max_send_file_size(std::int64_t bytes) { settings().max_send_file_size = bytes; }
    virtual std::int64_t get_max_send_file_size() const { return settings().max_send_file_size; }
    virtual void set_max_receive_file_size(std::int64_t bytes) { settings().max_receive_file_size = bytes; }
    virtual std::int64_t get_max_receive_file_size() const { return settings().max_receive_file_size; }
    virtual std::uint64_t get_init_header_block_size() const { return settings().block_sizes.initial_header; }
    virtual void set_init_header_block_size(std::uint64_t bytes) { settings().block_sizes.initial_header = bytes; }
    virtual std::uint64_t get_init_content_block_size() const { return settings().block_sizes.initial_content; }
    virtual void set_init_content_block_size(std::uint64_t bytes) { settings().block_sizes.initial_content = bytes; }
    virtual std::uint64_t get_max_header_block_size() const { return settings().block_sizes.max_header; }
    virtual void set_max_header_block_size(std::uint64_t bytes) { settings().block_sizes.max_header = bytes; }
    virtual std::uint64_t get_max_content_block_size() const { return settings().block_sizes.max_content; }
    virtual void set_max_content_block_size(std::uint64_t bytes) { settings().block_sizes.max_content = bytes; }
    virtual std::uint32_t get_max_request_file_entries() const { return settings().max_num_files; }
    virtual void set_max_request_file_entries(std::uint32_t count) { settings().max_num_files = count; }
    virtual bool is_file_lock() const { return settings().file_locking.enabled; }
    virtual void set_file_lock(bool on) { settings().file_locking.enabled = on; }
    virtual std::uint32_t get_file_lock_retries() const { return settings().file_locking.retries; }
    virtual void set_file_lock_retries(std::uint32_t count) { settings().file_locking.retries = count; }
    virtual std::uint32_t get_file_lock_retry_interval() const { return settings().file_locking.retry_interval; }
    virtual void set_file_lock_retry_interval(std::uint32_t seconds) {
        settings().file_locking.retry_interval = seconds;
    }
    virtual bool is_use_temporary_file() const { return settings().als.enabled; }
    virtual bool is_temporary_file_second_flag() const { return settings().als.to_exchange; }
    virtual const std::wstring& get_temporary_name_prefix() const { return settings().als.prefix; }
    virtual const std::wstring& get_temporary_name_suffix() const { return settings().als.suffix; }
    virtual std::uint16_t get_prefix_random_length() const { return settings().als.prefix_num; }
    virtual std::uint16_t get_suffix_random_length() const { return settings().als.suffix_num; }
    virtual const std::wstring& get_temporary_directory() const { return settings().als.temp_dir; }
    virtual const std::wstring& get_partial_directory() const { return settings().als.part_dir; }
    virtual std::int64_t get_temporary_size_threshold() const { return settings().als.threshold; }
    virtual bool is_keep_partial() const { return settings().als.keep_on_abort; }
    virtual bool is_delay_updates() const { return settings().als.keep_on_part_dir; }
    // The eleven temporary-file settings at once. A prefix "NONE" means none, a suffix "RAND" random characters.
    virtual void set_temporary_file_settings(bool use_temporary_file, bool second_flag, const std::wstring& prefix,
                                             const std::wstring& suffix, std::uint16_t prefix_random_length,
                                             std::uint16_t suffix_random_length,
                                             const std::wstring& temporary_directory,
                                             const std::wstring& partial_directory, std::int64_t size_threshold,
                                             bool keep_partial, bool delay_updates);
    virtual bool is_operation_flag() const { return settings().ow_temp_file; }
    virtual void set_operation_flag(bool on) { settings().ow_temp_file = on; }
    // Seconds after which the operation stops; negative never.
    virtual std::int32_t get_stop_after() const { return settings().runtime_limit; }
    virtual void set_stop_after(std::int32_t seconds) { settings().runtime_limit = seconds; }
    // Copies the stop time into `when` and returns true; false when `when` is null or no stop time is set.
    virtual bool get_stop_at(std::tm* when) const;
    // Stores a copy of `when`; null removes the stop time.
    virtual void set_stop_at(const std::tm* when);

    // The test mode without disk access, bound to the store: on, the number and size (bytes) of the files it
    // pretends, its time limit (seconds, 0 none) and three switches of the node's.
    bool& no_disk_io = settings().no_app_io.enabled;
    std::uint32_t& no_disk_io_file_count = settings().no_app_io.num_files;
    std::int64_t& no_disk_io_file_size = settings().no_app_io.file_size;
    std::uint32_t& no_disk_io_value = settings().no_app_io.max_transfer_time;
    bool& no_disk_io_flag_1 = settings().no_app_io.flag2;
    bool& no_disk_io_flag_2 = settings().no_app_io.flag3;
    bool& no_disk_io_flag_3 = settings().no_app_io.flag4;

  protected:
    KyvOperationProperties() { reset_operation_defaults(); }
    // A store of its own, copied; the members above are bound to it.
    KyvOperationProperties(const KyvOperationProperties& other) : KyvPropertiesStore(other) {}
    // Copies the operation part of the settings; a stop time is taken over only when `other` has one.
    KyvOperationProperties& operator=(const KyvOperationProperties& other);
    KyvOperationProperties(KyvnInitiatorTransferProperties& store, bool defaults);
    // 1 GiB of buffer, no file-size limits, blocks of 4 KiB / 512 KiB up to 10 / 100 MiB, 50 files a request, file
    // locking with three seconds between retries, the temporary names "NONE" and ".tmp", no stop time.
    void reset_operation_defaults();
};

// Everything a transfer adds: both ends and the sources, and the transfer's settings. The ends are public members
// under their own names; the other transfer settings are in the store's `transfer` group.
class KyvTransferProperties : public KyvOperationProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::_prop::KyvTransferProperties";

    KyvTransferProperties();
    KyvTransferProperties(const KyvTransferProperties& other);
    KyvTransferProperties& operator=(const KyvTransferProperties& other);
    ~KyvTransferProperties() override = default;

    std::unique_ptr<KyvOperationProperties> clone() const override;

    // The transfer's defaults: copy ALLCOPY, overwrite FORCE, fail HALT, no size limits, no bandwidth limit, no
    // deletion limit, the file-I/O extension's alignment threshold and pre-allocation; both lists empty.
    void reset_defaults();

    // Appends a filter rule in command-line order. An exclusion of the tool's own files adds the rules for
    // "_kyv.out", "_kyv.in", "_kyv.diag", "_kyv.statistics.*" the first time, those for ".kyv.out" ... the second,
    // and only logs the third time. A rule the parser refuses: its exception, nothing added.
    void add_filter_rule(const std::wstring& rule);

    // The ends and the sources, bound to the store.
    std::wstring& destination_host = settings().dst_host;
    std::uint16_t& destination_port = settings().dst_port;
    std::wstring& destination_path = settings().dst_path;
    std::wstring& source_host = settings().src_host;
    std::uint16_t& source_port = settings().src_port;
    std::vector<std::wstring>& source_paths = settings().src_paths;  // in command-line order

    // The transfer's settings that have the store's form, bound to it. The copy, overwrite and fail-action modes
    // and the node's own switches are in the store's `transfer` group.
    bool& recursive = transfer_settings().selection.recursive;
    bool& copy_links = transfer_settings().selection.copy_symlinks;       // a link is replaced by what it names
    bool& copy_dirlinks = transfer_settings().selection.follow_symlinks;  // a link to a directory is followed
    bool& prune_empty_dirs = transfer_settings().selection.no_copy_empty_dir;
    // What is kept of each file.
    bool& preserve_perms = transfer_settings().preserve.perms;
    bool& preserve_any_times = transfer_settings().preserve.times_any;
    bool& preserve_executability = transfer_settings().preserve.executability;
    bool& preserve_owner = transfer_settings().preserve.owner;
    bool& preserve_group = transfer_settings().preserve.group;
    bool& preserve_times = transfer_settings().preserve.times;
    bool& preserve_atimes = transfer_settings().preserve.atimes;
    bool& preserve_crtimes = transfer_settings().preserve.crtimes;
    bool& map_ids_by_name = transfer_settings().preserve.map_ids_by_name;
    bool& omit_dir_times = transfer_settings().preserve.omit_dir_times;
    bool& omit_link_times = transfer_settings().preserve.omit_link_times;
    bool& open_noatime = transfer_settings().preserve.open_noatime;
    std::wstring& chmod = transfer_settings().mode_owner_group.mode_modifiers;  // a mode-modifier text
    std::wstring& usermap = transfer_settings().mode_owner_group.owner_map;
    std::wstring& groupmap = transfer_settings().mode_owner_group.group_map;
    std::wstring& copy_as = transfer_settings().mode_owner_group.copy_as;
    // Output: how often verbose was given, the per-file line format, the file of the transfer's own lines.
    std::uint8_t& verbose = transfer_settings().compatible.verbosity;
    std::wstring& out_format = transfer_settings().compatible.out_format;
    std::wstring& log_file = transfer_settings().compatible.compat_log_path;
    // Comparison and deletion: sizes in bytes, -1 no limit; the window in seconds.
    bool& checksum = transfer_settings().sync.sync_checksum;
    std::int32_t& modify_window = transfer_settings().sync.mod_win;
    std::int64_t& min_size = transfer_settings().sync.min_size;
    std::int64_t& max_size = transfer_settings().sync.max_size;
    bool& existing = transfer_settings().sync.no_new;
    bool& ignore_existing = transfer_settings().sync.no_exist;
    bool& delete_extraneous = transfer_settings().sync.delete_extraneous;
    bool& delete_during = transfer_settings().sync.delete_during;
    bool& delete_before = transfer_settings().sync.delete_before;
    bool& delete_delay = transfer_settings().sync.delete_delay;
    bool& delete_after = transfer_settings().sync.delete_after;
    bool& delete_excluded = transfer_settings().sync.delete_excluded;
    bool& force = transfer_settings().sync.force;
    std::vector<std::wstring>& filter_rules = transfer_settings().filter_rules;  // see add_filter_rule
    // Which entries go.
    bool& safe_links = transfer_settings().entries.safe_links;
    bool& devices = transfer_settings().entries.devices;
    bool& specials = transfer_settings().entries.specials;
    bool& super = transfer_settings().entries.super;
    bool& no_super = transfer_settings().entries.no_super;
    bool& dirs = transfer_settings().entries.dirs;
    bool& relative = transfer_settings().entries.relative;
    bool& no_implied_dirs = transfer_settings().entries.no_implied_dirs;
    std::uint8_t& one_file_system = transfer_settings().entries.one_file_system;
    std::int32_t& max_delete = transfer_settings().entries.max_delete;  // -1 no limit
    std::wstring& files_from = transfer_settings().files_from;
    std::int64_t& bwlimit = transfer_settings().bwlimit;  // bits per second, -1 no limit
    // How files are written.
    bool& backup = transfer_settings().write.backup;
    std::wstring& backup_dir = transfer_settings().write.backup_dir;
    std::wstring& suffix = transfer_settings().write.backup_suffix;
    bool& inplace = transfer_settings().write.inplace;
    bool& partial = transfer_settings().write.partial;
    bool& whole_file = transfer_settings().write.whole_file;
    bool& delay_updates = transfer_settings().write.delay_updates;
    bool& sparse = transfer_settings().write.sparse;
    bool& copy_unsafe_links = transfer_settings().write.copy_unsafe_links;
    bool& keep_dirlinks = transfer_settings().write.keep_dirlinks;
    // The file-I/O extension: direct I/O, on which side, alignments and threshold (bytes), events, pre-allocation.
    bool& fio_direct = transfer_settings().fio.direct;
    bool& fio_local = transfer_settings().fio.local;
    bool& fio_remote = transfer_settings().fio.remote;
    std::uint32_t& fio_local_align = transfer_settings().fio.local_align;
    std::uint32_t& fio_remote_align = transfer_settings().fio.remote_align;
    std::int64_t& fio_align_io_threshold = transfer_settings().fio.align_io_threshold;
    std::uint32_t& fio_max_events = transfer_settings().fio.max_events;
    std::int32_t& fio_pre_alloc = transfer_settings().fio.pre_alloc;
    std::int64_t& fio_pre_alloc_unit = transfer_settings().fio.pre_alloc_unit;

    // The inputs of the compatible log; the verbosity, the output format and the log file are in
    // TransferSettings::compatible.
    bool quiet = false;
    std::wstring info;   // comma-separated info words
    std::wstring debug;  // comma-separated debug words
    bool human_readable = false;
    bool stats = false;
    bool progress = false;
    std::uint16_t tool_file_exclusion_count = 0;  // how often the tool's own files were excluded

  protected:
    friend class command::KyvTransferCommandProperties;
    KyvTransferProperties(KyvnInitiatorTransferProperties& store, const KyvTransferProperties* from);
    TransferSettings& transfer_settings() noexcept { return settings().transfer; }

  private:
    void keep_from(const KyvTransferProperties& other);
};

}  // namespace _prop

namespace command {

// One command's properties: host and session properties and an operation part, behind one table of operations
// that forward to the part that holds the setting. `settings` is the store they all work on.
class KyvCommandProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvCommandProperties";

    virtual ~KyvCommandProperties() = default;
    virtual std::unique_ptr<KyvCommandProperties> clone() const = 0;

    // The session's.
    virtual void set_remote_host(const std::wstring& host, std::uint16_t port) { session.set_remote_host(host, port); }
    virtual const std::wstring& get_remote_host() const { return session.get_remote_host(); }
    virtual std::uint16_t get_remote_port() const { return session.get_remote_port(); }
    virtual void add_transport_encoding(std::uint32_t code) { session.add_transport_encoding(code); }
    virtual std::uint32_t get_transport_encoding_count() const { return session.get_transport_encoding_count(); }
    virtual std::uint32_t get_transport_encoding(std::uint32_t index) const {
        return session.get_transport_encoding(index);
    }
    virtual void clear_transport_encodings() { session.clear_transport_encodings(); }
    virtual void add_digest(std::uint32_t code) { session.add_digest(code); }
    virtual std::uint32_t get_digest_count() const { return session.get_digest_count(); }
    virtual std::uint32_t get_digest(std::uint32_t index) const { return session.get_digest(index); }
    virtual bool remove_digest(std::uint32_t code) { return session.remove_digest(code); }
    virtual void clear_digests() { session.clear_digests(); }
    virtual void add_cipher(std::uint32_t code) { session.add_cipher(code); }
    virtual std::uint32_t get_cipher_count() const { return session.get_cipher_count(); }
    virtual std::uint32_t get_cipher(std::uint32_t index) const { return session.get_cipher(index); }
    virtual void clear_ciphers() { session.clear_ciphers(); }
    virtual std::uint32_t get_transport_timeout() const { return session.get_transport_timeout(); }
    virtual void set_transport_timeout(std::uint32_t seconds) { session.set_transport_timeout(seconds); }
    virtual void set_require_server_certificate_security(bool on) {
        session.set_require_server_certificate_security(on);
    }
    virtual bool is_require_server_certificate_security() const {
        return session.is_require_server_certificate_security();
    }
    virtual void set_reject_fallback_server_certificate_security(bool on) {
        session.set_reject_fallback_server_certificate_security(on);
    }
    virtual bool is_reject_fallback_server_certificate_security() const {
        return session.is_reject_fallback_server_certificate_security();
    }
    virtual bool is_ocsp_revocation() const { return session.is_ocsp_revocation(); }
    virtual void set_ocsp_revocation(bool on) { session.set_ocsp_revocation(on); }
    virtual std::uint32_t get_strict_host_key_checking() const { return session.get_strict_host_key_checking(); }
    virtual void set_strict_host_key_checking(std::uint32_t value) { session.set_strict_host_key_checking(value); }
    virtual bool is_local_password_authentication() const { return session.is_local_password_authentication(); }
    virtual void set_local_password_authentication(bool on) { session.set_local_password_authentication(on); }
    virtual bool is_pam_authentication() const { return session.is_pam_authentication(); }
    virtual void set_pam_authentication(bool on) { session.set_pam_authentication(on); }
    virtual bool is_winlogon_user_authentication() const { return session.is_winlogon_user_authentication(); }
    virtual void set_winlogon_user_authentication(bool on) { session.set_winlogon_user_authentication(on); }
    virtual bool is_pubkey_authentication() const { return session.is_pubkey_authentication(); }
    virtual void set_pubkey_authentication(bool on) { session.set_pubkey_authentication(on); }
    virtual bool is_pubkey_authentication_first() const { return session.is_pubkey_authentication_first(); }
    virtual void set_pubkey_authentication_first(bool on) { session.set_pubkey_authentication_first(on); }

    // The host's.
    virtual const std::wstring& get_host_label() const { return host.get_host_label(); }
    virtual void set_host_label(const std::wstring& label) { host.set_host_label(label); }
    virtual const std::wstring& get_statistics_log_path() const { return host.get_statistics_log_path(); }
    virtual void set_statistics_log_path(const std::wstring& path) { host.set_statistics_log_path(path); }
    virtual bool is_application_stat_log() const { return host.is_application_stat_log(); }
    virtual void set_application_stat_log(bool on) { host.set_application_stat_log(on); }
    virtual const KyvLogRollingConfiguration& get_application_stat_log_rolling() const {
        return host.get_application_stat_log_rolling();
    }
    virtual void set_application_stat_log_rolling(const KyvLogRollingConfiguration& rolling) {
        host.set_application_stat_log_rolling(rolling);
    }
    virtual bool is_application_stat_log_security_ex() const { return host.is_application_stat_log_security_ex(); }
    virtual void set_application_stat_log_security_ex(bool on) { host.set_application_stat_log_security_ex(on); }
    virtual bool is_transport_stat_log() const { return host.is_transport_stat_log(); }
    virtual void set_transport_stat_log(bool on) { host.set_transport_stat_log(on); }
    virtual std::int32_t get_transport_statistics_setting() const { return host.get_transport_statistics_setting(); }
    virtual void set_transport_statistics_setting(std::int32_t value) { host.set_transport_statistics_setting(value); }
    virtual const KyvLogRollingConfiguration& get_transport_stat_log_rolling() const {
        return host.get_transport_stat_log_rolling();
    }
    virtual void set_transport_stat_log_rolling(const KyvLogRollingConfiguration& rolling) {
        host.set_transport_stat_log_rolling(rolling);
    }
    virtual bool is_default_output_off() const { return host.is_default_output_off(); }
    virtual const std::wstring& get_output_file_name() const { return host.get_output_file_name(); }
    virtual void set_output_file(bool off, const std::wstring& name) { host.set_output_file(off, name); }

    // The session's rates, bits per second; negative unset.
    virtual void set_max_send_rate(std::int64_t bits) { settings.rates.send = bits; }
    virtual std::int64_t get_max_send_rate() const { return settings.rates.send; }
    virtual void set_max_receive_rate(std::int64_t bits) { settings.rates.recv = bits; }
    virtual std::int64_t get_max_receive_rate() const { return settings.rates.recv; }
    virtual void set_max_connection_send_rate(std::int64_t bits) { settings.rates.conn_send = bits; }
    virtual std::int64_t get_max_connection_send_rate() const { return settings.rates.conn_send; }
    virtual void set_max_connection_receive_rate(std::int64_t bits) { settings.rates.conn_recv = bits; }
    virtual std::int64_t get_max_connection_receive_rate() const { return settings.rates.conn_recv; }

    // The operation part's. Without one: IvraIllegalStateException.
    virtual void set_max_buffer_size(std::int64_t bytes) { operation().set_max_buffer_size(bytes); }
    virtual std::int64_t get_max_buffer_size() const { return operation().get_max_buffer_size(); }
    virtual void set_max_send_file_size(std::int64_t bytes) { operation().set_max_send_file_size(bytes); }
    virtual std::int64_t get_max_send_file_size() const { return operation().get_max_send_file_size(); }
    virtual void set_max_receive_file_size(std::int64_t bytes) { operation().set_max_receive_file_size(bytes); }
    virtual std::int64_t get_max_receive_file_size() const { return operation().get_max_receive_file_size(); }
    virtual std::uint64_t get_init_header_block_size() const { return operation().get_init_header_block_size(); }
    virtual void set_init_header_block_size(std::uint64_t bytes) { operation().set_init_header_block_size(bytes); }
    virtual std::uint64_t get_init_content_block_size() const { return operation().get_init_content_block_size(); }
    virtual void set_init_content_block_size(std::uint64_t bytes) { operation().set_init_content_block_size(bytes); }
    virtual std::uint64_t get_max_header_block_size() const { return operation().get_max_header_block_size(); }
    virtual void set_max_header_block_size(std::uint64_t bytes) { operation().set_max_header_block_size(bytes); }
    virtual std::uint64_t get_max_content_block_size() const { return operation().get_max_content_block_size(); }
    virtual void set_max_content_block_size(std::uint64_t bytes) { operation().set_max_content_block_size(bytes); }
    virtual std::uint32_t get_max_request_file_entries() const { return operation().get_max_request_file_entries(); }
    virtual void set_max_request_file_entries(std::uint32_t count) { operation().set_max_request_file_entries(count); }
    virtual bool is_file_lock() const { return operation().is_file_lock(); }
    virtual void set_file_lock(bool on) { operation().set_file_lock(on); }
    virtual std::uint32_t get_file_lock_retries() const { return operation().get_file_lock_retries(); }
    virtual void set_file_lock_retries(std::uint32_t count) { operation().set_file_lock_retries(count); }
    virtual std::uint32_t get_file_lock_retry_interval() const { return operation().get_file_lock_retry_interval(); }
    virtual void set_file_lock_retry_interval(std::uint32_t seconds) {
        operation().set_file_lock_retry_interval(seconds);
    }
    virtual bool is_use_temporary_file() const { return operation().is_use_temporary_file(); }
    virtual bool is_temporary_file_second_flag() const { return operation().is_temporary_file_second_flag(); }
    virtual const std::wstring& get_temporary_name_prefix() const { return operation().get_temporary_name_prefix(); }
    virtual const std::wstring& get_temporary_name_suffix() const { return operation().get_temporary_name_suffix(); }
    virtual std::uint16_t get_prefix_random_length() const { return operation().get_prefix_random_length(); }
    virtual std::uint16_t get_suffix_random_length() const { return operation().get_suffix_random_length(); }
    virtual const std::wstring& get_temporary_directory() const { return operation().get_temporary_directory(); }
    virtual const std::wstring& get_partial_directory() const { return operation().get_partial_directory(); }
    virtual std::int64_t get_temporary_size_threshold() const { return operation().get_temporary_size_threshold(); }
    virtual bool is_keep_partial() const { return operation().is_keep_partial(); }
    virtual bool is_delay_updates() const { return operation().is_delay_updates(); }
    virtual void set_temporary_file_settings(bool use_temporary_file, bool second_flag, const std::wstring& prefix,
                                             const std::wstring& suffix, std::uint16_t prefix_random_length,
                                             std::uint16_t suffix_random_length,
                                             const std::wstring& temporary_directory,
                                             const std::wstring& partial_directory, std::int64_t size_threshold,
                                             bool keep_partial, bool delay_updates) {
        operation().set_temporary_file_settings(use_temporary_file, second_flag, prefix, suffix, prefix_random_length,
                                                suffix_random_length, temporary_directory, partial_directory,
                                                size_threshold, keep_partial, delay_updates);
    }
    virtual bool is_operation_flag() const { return operation().is_operation_flag(); }
    virtual void set_operation_flag(bool on) { operation().set_operation_flag(on); }
    virtual std::int32_t get_stop_after() const { return operation().get_stop_after(); }
    virtual void set_stop_after(std::int32_t seconds) { operation().set_stop_after(seconds); }
    virtual bool get_stop_at(std::tm* when) const { return operation().get_stop_at(when); }
    virtual void set_stop_at(const std::tm* when) { operation().set_stop_at(when); }

    // Cipher and digest codes by name, without regard to case ("AES128/CBC/HMAC" and "AES128/CBC" are 2).
    // Unknown: IvraIllegalArgumentException, owner "kyv::command::KyvCommandProperties".
    static std::uint32_t parse_cipher(std::wstring_view name);
    static std::uint32_t parse_digest(std::wstring_view name);
    static std::wstring_view cipher_name(std::uint32_t code);  // empty for an unknown code
    static std::wstring_view digest_name(std::uint32_t code);

    // The loaders of the client programs, in the order they call them; they read the command line's types and
    // live with them (cli/common/command_loaders.cpp).
    // The four rate keys (bytes per second) lower the session's bit rates; a key of 2^63 bits or more means no
    // limit. The UDP protocol's target throughput becomes eight times its key.
    void load_rates_from_config(const KyvCLIClientConfigurationProperties& config);
    // Appends each configured IdentityFile not yet listed (exact text).
    void load_identity_files_from_cli(const KyvCLIClientConfigurationProperties& config);
    // The user option, else USER, else LOGNAME.
    void load_user_from_cli(const KyvCLIClientCommandProperties& cli);
    // The UDP protocol when its option is given, else WebSocket (--wss, --ws), else KYV_PROTO when --tcp is
    // absent ("zulk", "wss", "ws"), else TCP.
    void load_transport_from_cli(const KyvCLIClientCommandProperties& cli);

    // The remote operations' no-disk-I/O setting: on or off, the number of files and their size. The further
    // no-disk-I/O values, which only the transfer programs set, are cleared. No operation part:
    // IvraIllegalStateException.
    void set_no_diskio(bool enabled, std::uint32_t files, std::int64_t file_size) {
        operation();
        settings.no_app_io = {.enabled = enabled, .num_files = files, .file_size = file_size};
    }

    // Copies the store and the host and session parts into `other`, whose operation part stays its own: a remote
    // operation's command runs on transfer command properties made this way.
    void copy_common_to(KyvCommandProperties& other) const {
        if (&other != this) other.KyvCommandProperties::operator=(*this);
    }

    KyvnInitiatorTransferProperties settings;  // the store; declared first, the parts below work on it
    _prop::KyvHostProperties host;
    _prop::KyvSessionProperties session;

  protected:
    KyvCommandProperties() : host(settings, nullptr), session(settings, nullptr) {}
    KyvCommandProperties(const KyvCommandProperties& other)
        : settings(other.settings), host(settings, &other.host), session(settings, &other.session) {}
    // The whole store and both parts; the operation part is the derived class's to copy.
    KyvCommandProperties& operator=(const KyvCommandProperties& other);

    _prop::KyvOperationProperties* operation_part = nullptr;

  private:
    _prop::KyvOperationProperties& operation() const;
};

// The properties of one transfer command: the operation part is its own transfer properties.
class KyvTransferCommandProperties : public KyvCommandProperties {
  public:
    static constexpr std::wstring_view class_name = L"kyv::command::KyvTransferCommandProperties";

    KyvTransferCommandProperties() : transfer(settings, nullptr) { operation_part = &transfer; }
    KyvTransferCommandProperties(const KyvTransferCommandProperties& other)
        : KyvCommandProperties(other), transfer(settings, &other.transfer) {
        operation_part = &transfer;
    }
    KyvTransferCommandProperties& operator=(const KyvTransferCommandProperties& other);
    ~KyvTransferCommandProperties() override = default;

    static std::unique_ptr<KyvTransferCommandProperties> create_inst() {
        return std::make_unique<KyvTransferCommandProperties>();
    }
    std::unique_ptr<KyvCommandProperties> clone() const override {
        return std::make_unique<KyvTransferCommandProperties>(*this);
    }

    // Every setting back to the library's defaults.
    void reset_defaults();

    _prop::KyvTransferProperties transfer;
};

}  // namespace command
}  // namespace kyv
