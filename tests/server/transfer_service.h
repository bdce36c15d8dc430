// The transfer application type on the test server: the answering half of a copy, built from the same roles that
// answer a local copy in process. The operation handler and the negotiation interceptor join the session when the
// Hello names the transfer; once the session is established the session driver and the sending or receiving driver
// run until the transfer ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "driver/transfer/common/transfer_settings.h"
#include "hostile_mode.h"
#include "proto/session/negotiation_port.h"

namespace kyv {
class KyvdDocumentRoots;
class KyvtEndPoint;
namespace driver::transfer::session {
class KyvdTransferSessionOperationHandler;
class KyvdtSessionNegotiationIntercepter;
}  // namespace driver::transfer::session
}  // namespace kyv
namespace kyv::proto {
class KyvpSession;
class KyvpSessionHandler;
}  // namespace kyv::proto

namespace kyv::test_server {

inline constexpr std::uint8_t transfer_app_type = 1;

// Cuts the connection once `after` bytes of file content (0: never) have been sent or received; `connection` cuts
// it, or answers false when it declines to.
struct TransferCut {
    std::uint64_t after = 0;
    std::function<bool()> connection;
};

// Passes every hook on to `inner`; from the Hello on, when it names the transfer, to the transfer's interceptor too.
class TransferNegotiation final : public proto::KyvpNegotiationHooks {
  public:
    using Cut = TransferCut;
    // `roots` (which must outlive this object) confine both roles; `send_as` ("NAME=WIRE", may be empty) names an
    // entry falsely in the file requests this server sends.
    TransferNegotiation(proto::KyvpNegotiationHooks& inner, proto::KyvpSessionHandler& handler, std::wstring root,
                        const KyvdDocumentRoots& roots, std::string send_as = {}, Cut cut = {});
    ~TransferNegotiation() override;

    bool is_transfer() const noexcept { return op_handler_ != nullptr; }
    // Runs the established transfer session to its end; `say` receives the report lines.
    void serve(proto::KyvpSession& session, KyvtEndPoint& endpoint, const std::function<void(const std::string&)>& say);

    void on_next_msg(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_complete(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_completed(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_fail(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_failed(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_notify(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_notified(proto::KyvpSessionProperties& p, std::uint32_t b, proto::msg::KyvpMessage& m, bool o) override;
    void on_step(proto::KyvpSessionProperties& p, std::uint32_t phase) override;
    void on_stepped(proto::KyvpSessionProperties& p, std::uint32_t phase) override;

    // Cuts the first secondary connection once the session's connections moved this many bytes (0: never).
    void cut_secondary_after(std::uint64_t bytes) noexcept { cut_after_ = bytes; }
    // Starts the transfer only once every offered connection has joined.
    void await_secondaries() noexcept { await_secondaries_ = true; }
    // Misbehaves as `kind` says (hostile_mode.h).
    void set_hostility(Hostility kind) noexcept { hostile_ = kind; }
    // Reports the path of every file request (its first, pre-confirming one) and directory request that this
    // server sends or receives, as it travels: "file request PATH" or "directory request PATH", the path with "/"
    // for the separator it names.
    void report_requests() noexcept { report_requests_ = true; }
    // This side's own block sizes, and its disk read rate in bytes per second (-1 none), as a server's
    // configuration gives them.
    void set_block_sizes(const BlockSizes& sizes) noexcept { node_.block_sizes = sizes; }
    void set_max_read_rate(std::int64_t rate) noexcept { node_.max_read_rate = rate; }

  private:
    // Whether the kind names files falsely (else it widens the sources, in the Request read).
    bool names_hostile() const noexcept;
    void widen_sources(proto::msg::KyvpMessage& m) const;

    Hostility hostile_ = Hostility::none;
    bool report_requests_ = false;
    std::uint64_t cut_after_ = 0;
    bool await_secondaries_ = false;
    proto::KyvpNegotiationHooks& inner_;
    proto::KyvpSessionHandler& handler_;
    const KyvdDocumentRoots& roots_;
    std::string send_as_;
    Cut cut_;
    KyvnInitiatorTransferProperties node_;
    std::unique_ptr<driver::transfer::session::KyvdTransferSessionOperationHandler> op_handler_;
    std::unique_ptr<driver::transfer::session::KyvdtSessionNegotiationIntercepter> interceptor_;
};

}  // namespace kyv::test_server
