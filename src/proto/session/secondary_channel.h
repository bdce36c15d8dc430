// The secondary channels of a bonded session: further TCP, zulk or WebSocket connections that carry one ordered
// message stream with the primary channel through the bonding filter.
//
// Client: the cluster starts up to the connection limit on threads of their own, while data already moves over the
// primary; each channel connects, reads the Welcome, sends a Hello with its proof and joins the bonding filter once
// the server's Response accepts it. A Response with an abort reason (bit 15 set) fails that channel before it joins.
// Server: the cluster holds one channel per offered connection; an accepted connection whose Hello names the
// session is bound to the channel of its number once its proof checks out.
//
// The proof: a random IV, then the session's shared token enciphered with AES-256-CBC (PKCS #5 padding), and an
// HMAC-SHA256 over the channel number (2 bytes, little-endian) and the shared token. Both use the first 32 bytes of
// the session key; the token is random, made once per session, as long as the session identifier.
//
// Threads: a channel's start runs on its own thread, binds run on the thread that accepted the connection, shutdown
// and join on the session's thread; the busy state under the channel's mutex keeps them apart. The authentication
// handler's mutex is taken inside each of its operations.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread_manager.h"
#include "proto/session/session_channel.h"
#include "proto/session/session_identifier.h"
#include "proto/session/session_properties.h"
#include "runtime/bytes.h"
#include "runtime/thread.h"

namespace ivra {
class IvraCipher;
class IvraMac;
class IvraSecretKey;
}  // namespace ivra

namespace kyv::proto {

class KyvpSessionChannelBondingFilter;
class KyvpSessionSecondaryChannelCluster;

// The plain connector: TCP, zulk and WebSocket (TLS unless plain) with the transports' defaults.
std::unique_ptr<KyvtTxCtrlEndPoint> connect_secondary_default(const KyvpSecondaryChannelOption& option,
                                                              const std::wstring& host, std::uint32_t timeout_sec);

// A refusal of an accepted connection by the cluster: code 1 when the channel could not be acquired.
class KyvpSecondaryChannelBindException : public KyvpException {
  public:
    KyvpSecondaryChannelBindException(std::wstring thrower, std::uint8_t bind_code)
        : KyvpException(std::move(thrower), L"No secondary channel takes the connection.", Reason::none),
          bind_code_(bind_code) {}
    const char* what() const noexcept override { return "_kyv::proto::KyvpSecondaryChannelBindException"; }
    std::uint8_t bind_code() const noexcept { return bind_code_; }

  private:
    std::uint8_t bind_code_;
};

// The outcome of a secondary connection's Hello on the server: 0 when it was bound, else the reason it was refused.
class KyvpSecondaryChannelBoundException : public KyvpException {
  public:
    KyvpSecondaryChannelBoundException(std::wstring thrower, std::uint16_t result)
        : KyvpException(std::move(thrower), L"A secondary connection was handled.", Reason{result}) {}
    const char* what() const noexcept override { return "_kyv::proto::KyvpSecondaryChannelBoundException"; }
};

class KyvpSessionSecondaryChannelAuthenticationHandler {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionSecondaryChannelAuthenticationHandler";
    static constexpr std::size_t key_length = 32;
    static constexpr std::size_t block_size = 16;
    static constexpr std::size_t mac_length = 32;

    KyvpSessionSecondaryChannelAuthenticationHandler();
    ~KyvpSessionSecondaryChannelAuthenticationHandler();

    // Key material below 32 bytes: IvraIllegalArgumentException. Makes the shared token (`token_length` random
    // bytes). `token` given (tests): that token in place of a random one.
    void setup(ivra::ByteView key_material, std::size_t token_length, ivra::ByteView token = {});
    bool is_ready() const;

    struct Proof {
        ivra::Bytes token;  // IV, then the enciphered shared token
        ivra::Bytes mac;
    };
    // Not set up: both empty (a Hello then carries no proof).
    Proof query_mac(std::uint16_t channel_no);
    // Not set up, or a proof that does not match: KyvpException "MAC is invalid."; a token shorter than one block or
    // a MAC of another length: IvraIllegalArgumentException.
    void validate_mac(std::uint16_t channel_no, ivra::ByteView token, ivra::ByteView mac);

  private:
    ivra::Bytes compute_mac(std::uint16_t channel_no, ivra::ByteView plain);

    std::mutex mutex_;  // guards every field
    bool ready_ = false;
    ivra::SecureBytes shared_token_;
    std::unique_ptr<ivra::IvraSecretKey> key_;
    std::unique_ptr<ivra::IvraCipher> cipher_;
    std::unique_ptr<ivra::IvraMac> mac_;
};

class KyvpSessionSecondaryChannel final : public KyvpSessionChannel,
                                          public ivra::IvraRunnable,
                                          public NotSharedData<KyvpSessionSecondaryChannel> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionSecondaryChannel";
    static constexpr std::uint32_t connect_timeout_sec = 30;

    KyvpSessionSecondaryChannel(KyvpSecondaryChannelOption option, KyvpStageSession& session, std::uint16_t channel_no,
                                bool server_role, KyvpSessionSecondaryChannelCluster& cluster);
    ~KyvpSessionSecondaryChannel() override;

    bool is_primary() const override { return false; }
    bool is_secondary() const override { return true; }
    const KyvpSecondaryChannelOption& option() const noexcept { return option_; }

    // Client: connect, negotiate, set up and start, on the calling thread; a taken channel is skipped.
    void start_sch();
    void start_thread();
    void run() override;
    // Waits in 16 ms slices until the channel started or failed to. Not within `timeout_sec` (0: after the first
    // slice): KyvpException 0xBFFB.
    void wait_for_started(std::uint32_t timeout_sec);
    bool is_started() const noexcept { return started_.load(); }

    // Server: takes the accepted end point when the channel is free, the connection's port and channel number
    // match and the proof checks out; false when it does not fit, with `unacquired` set when the channel was taken
    // by its shutdown. A wrong proof: KyvpException "MAC is invalid.".
    bool bind_transport(std::unique_ptr<KyvtEndPoint>& endpoint, std::uint16_t port, std::uint16_t channel_no,
                        ivra::ByteView token, ivra::ByteView mac, bool& unacquired);
    bool is_bound() const noexcept { return bound_.load(); }
    // Server: sets up and starts the bound transport; false for another non-zero `channel_no`. Not bound:
    // IvraIllegalStateException.
    bool setup_bound_transport(std::uint16_t channel_no);
    // Server: waits until an accepted connection was bound and set up, within `timeout_sec` as wait_for_started.
    void wait_for_bound(std::uint32_t timeout_sec);
    // Server: a bound connection stays with its channel to the end; only a separated server process hands one back.
    void unbind_transport();

    // Closes the transport and stops the stages; a channel that never started is only marked taken.
    void shutdown_sch();
    void join_sch();
    void stop_thread();

    void setup() override;

  private:
    void connect();
    void negotiate();
    void send_hello_msg();
    void setup_and_start();
    void release_endpoint();
    // Polls in 16 ms slices until `done`; once `timeout_sec` has passed after a slice, logs `text` and raises
    // KyvpException 0xBFFB.
    void wait_until(const std::function<bool()>& done, std::uint32_t timeout_sec, std::wstring_view text);

    const KyvpSecondaryChannelOption option_;
    KyvpSessionSecondaryChannelCluster& cluster_;
    std::mutex mutex_;  // guards busy_ and taken_
    std::condition_variable busy_changed_;
    enum class Busy : std::uint8_t { idle, starting, binding, shutting_down } busy_ = Busy::idle;
    bool taken_ = false;
    std::atomic<bool> bound_{false}, negotiated_{false}, started_{false}, start_over_{false};
    KyvuThreadManager thread_;
};

class KyvpSessionSecondaryChannelCluster final : public NotSharedData<KyvpSessionSecondaryChannelCluster> {
  public:
    static constexpr std::wstring_view class_name = L"_kyv::proto::KyvpSessionSecondaryChannelCluster";
    static constexpr std::size_t max_channels = 65534;

    KyvpSessionSecondaryChannelCluster(ivra::ByteView identifier, bool server_role, KyvpStageSession& session,
                                       KyvpSessionChannelHandler& channel_handler,
                                       KyvpSessionChannelBondingFilter& bonding, std::uint32_t start_interval_ms);
    ~KyvpSessionSecondaryChannelCluster() override;

    // Fixed clusters refuse (IvraIllegalStateException), and so does one of 65534 channels.
    KyvpSessionSecondaryChannel& add_channel(KyvpSecondaryChannelOption option);
    void fix();

    // Client: starts the first `limit - 1` channels (all when `limit` is below 1), each on its own thread unless
    // `synchronous`. Returns how many it started.
    std::size_t start_all_sch(bool synchronous, std::int32_t limit);
    // Waits for every channel that start_all_sch started, each within `timeout_sec`.
    void wait_for_all_started(std::uint32_t timeout_sec);
    // Server: waits until every channel has been bound.
    void wait_for_all_bound(std::uint32_t timeout_sec);
    // Records every started channel's transport statistics when due (or `forced`); true when any did. `wait` gets
    // the shortest time to a channel's next sample.
    bool record_statistics(std::chrono::microseconds* wait, bool forced);
    // Shuts every channel down, stops their threads and joins their stages.
    void stop_all();
    void join_all();

    // Server: offers an accepted connection to each channel in order; none takes it:
    // KyvpSecondaryChannelBindException with the last channel's code (1: it could not be acquired). Returns the
    // channel that took it. A cluster that is not fixed: IvraIllegalStateException.
    KyvpSessionSecondaryChannel& bind(std::unique_ptr<KyvtEndPoint>& endpoint, std::uint16_t port,
                                      std::uint16_t channel_no, ivra::ByteView token, ivra::ByteView mac);
    // Server: the first channel that sets up its bound transport for `channel_no` (0: any); returns its number.
    // None: KyvpSecondaryChannelBindException with code 0.
    std::uint16_t setup_bound(std::uint16_t channel_no);
    // Every channel is up: the time is kept.
    void mark_all_started();
    bool all_started() const noexcept { return all_started_.load(); }
    // Microseconds since 1970 at which every channel was up; 0 before.
    std::int64_t started_usec() const noexcept { return started_usec_.load(); }

    // The cluster of the session that `identifier` names among this process's serving sessions, used under the
    // registry's lock; `use` is not called when none is registered. Returns whether one was.
    static bool with_registered(ivra::ByteView identifier,
                                const std::function<void(KyvpSessionSecondaryChannelCluster&)>& use);
    void register_for_binding();
    // Refuses binds from now on; waits for a bind under way.
    void unregister_for_binding();
    // A registered cluster as binds reach it: null once its session ends.
    struct Hold {
        std::mutex mutex;  // held through a bind and while the cluster unregisters
        KyvpSessionSecondaryChannelCluster* cluster = nullptr;
    };

    const KyvpSessionIdentifier& identifier() const noexcept { return *identifier_; }
    KyvpSessionSecondaryChannelAuthenticationHandler& auth() noexcept { return auth_; }
    KyvpStageSession& session() noexcept { return session_; }
    KyvpSessionChannelHandler& channel_handler() noexcept { return channel_handler_; }
    KyvpSessionChannelBondingFilter& bonding() noexcept { return bonding_; }
    std::size_t size() const noexcept { return channels_.size(); }
    KyvpSessionSecondaryChannel& channel(std::size_t index) { return *channels_.at(index); }
    // The primary channel's transport time-out; 0 without one.
    std::uint32_t get_transport_timeout() const;
    // The host a channel without a host of its own connects to, and the connector the node gave (none: the
    // plain connector).
    std::wstring server_host;
    KyvpSecondaryConnector connector;
    // Once a secondary channel has started, the primary channel carries no more content.
    bool content_off_primary = false;
    // The primary channel, whose bandwidth and recording settings a client's channels take; null until the
    // session starts it.
    void set_primary_channel(KyvpSessionChannel* primary) noexcept { primary_.store(primary); }
    KyvpSessionChannel* primary_channel() const noexcept { return primary_.load(); }

  private:
    std::unique_ptr<KyvpSessionIdentifier> identifier_;
    std::atomic<KyvpSessionChannel*> primary_{nullptr};
    const bool server_role_;
    KyvpStageSession& session_;
    KyvpSessionChannelHandler& channel_handler_;
    KyvpSessionChannelBondingFilter& bonding_;
    const std::uint32_t start_interval_ms_;
    bool fixed_ = false;
    std::shared_ptr<Hold> hold_;
    std::size_t started_count_ = 0;
    std::atomic<bool> all_started_{false};
    std::atomic<std::int64_t> started_usec_{0};
    KyvpSessionSecondaryChannelAuthenticationHandler auth_;
    std::vector<std::unique_ptr<KyvpSessionSecondaryChannel>> channels_;
};

}  // namespace kyv::proto
