// kyv-test-server: serves sessions side by side on the loopback interface, each on a thread of its own, with the
// product's server session, the login of server_login.h and dispatch on the Hello's application type.
//
//   kyv-test-server --root DIR --user NAME --password TEXT [--transport tcp|zulk|ws|wss] [--port N]
//                   [--version MAJOR.MINOR] [--challenge KIND,...] [--authorized-key FILE] [--max-tries N]
//                   [--exchange-bits N] [--choose-suite N] [--foreign-signature]
//                   [--certificate FILE --certificate-key FILE] [--log-level LEVEL]
//                   [--send-as NAME=WIRE] [--virtual-port N]
//
// "wss" listens with a fresh self-signed certificate for "localhost". DIR becomes the home and the current directory; a
// fresh bare host key is made at each start. The first line on standard output is "listening PORT"; then one line per
// event ("session N hello ...", "session N request ...", "session N received secure inner=K counter=C", "session N
// login ok ...", "session N end ...").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "operation_services.h"
#include "proto/session/negotiation_port.h"
#include "server_login.h"

namespace kyv {
class KyvtTransportUtil;
class KyvtEndPoint;
}  // namespace kyv
namespace kyv::proto {
class KyvpSession;
}  // namespace kyv::proto

namespace kyv::test_server {

struct Options {
    std::wstring root;
    std::string transport = "tcp";
    std::uint16_t port = 0;
    std::uint16_t virtual_port = 0;  // --virtual-port: zulk sessions are taken on it instead of on the UDP port
    unsigned exchange_bits = 2048;
    std::string send_as;  // --send-as NAME=WIRE: a transfer names NAME falsely as WIRE
    LoginSettings login;
};

// Parses the command line; a bad one raises std::invalid_argument with the text to print.
Options parse_options(int argc, char** argv);

// What serves one application type once the session is established.
using Service = std::function<void(proto::KyvpSession&, KyvtEndPoint&)>;

class TestServer {
  public:
    explicit TestServer(Options options);
    // Listens, prints "listening PORT" and serves until the process ends.
    int run();

  private:
    int run_tcp();
    int run_zulk();
    int run_websocket(bool secure);
    void announce();
    void serve(std::unique_ptr<KyvtTransportUtil> transport, proto::BindingKind kind, unsigned number);
    void report(unsigned session, const std::string& line);

    Options options_;
    std::map<std::uint8_t, Service> services_;
    std::map<std::uint8_t, OperationService> operations_;  // the remote operations
    std::mutex output_;
};

}  // namespace kyv::test_server
