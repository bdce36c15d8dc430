// The proxy of a WebSocket connect: which one it uses, the parts of a proxy text, a CONNECT of our own that reads
// a refusal's status and challenges, and the credentials for a proxy that asks for them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/bytes.h"
#include "zulk/proxy_digest.h"
#include "zulk/proxy_tunnel.h"
#include "zulk/ws_api.h"

namespace kyv::zulk {

using SecretChars = std::vector<char, ivra::WipingAllocator<char>>;

// The parts of a proxy text "[http://][user:password@]host[:port][/]", blanks around it ignored and the scheme in
// any case; any other scheme makes the text unreadable.
struct ProxyParts {
    std::string host;
    std::uint16_t port = 80;
    std::string host_port;  // as the library takes it
    bool has_credentials = false;
    SecretChars user;  // given in the text
    SecretChars password;
};

bool parse_proxy(std::string_view text, ProxyParts& out);

// Reads the status and the challenges of a proxy's answer to a CONNECT of our own. The header read is bounded in
// size (8 KiB) and time (10 s). The status, or -1 when the proxy could not be asked.
int probe_proxy(const ProxyParts& proxy, const std::string& target, std::vector<ProxyChallenge>& challenges);

// Whether the library's error text of a failed connect says that the proxy asked for credentials.
bool proxy_refused(const std::string& text);

class ProxyCredentialCache;

// After a refusal: reads the proxy's challenges and prepares the attempt with credentials, those of the address or
// else the cache's or the handler's. By Digest when the proxy offers it: `tunnel` is started and `proxy_text`
// becomes its address; else by Basic when it offers that: `proxy_text` becomes "user:password@host:port". False
// when the proxy did not refuse with 407, offers no scheme that can be answered, or no credentials are given.
bool prepare_authenticated_attempt(const ProxyParts& proxy, const std::string& target, ProxyCredentialCache& cache,
                                   WsProxyCredentialHandler handler, SecretChars& proxy_text,
                                   std::unique_ptr<ProxyTunnel>& tunnel);

// The credentials given for the proxies of one instance, at most 8 of them, wiped when cleared.
class ProxyCredentialCache {
  public:
    // The user and password for the proxy, from the cache or the handler; false when there are none.
    bool credentials_for(const ProxyParts& proxy, const std::string& realm, WsProxyCredentialHandler handler,
                         SecretChars& user, SecretChars& password);
    void clear();

  private:
    struct Entry {
        std::string proxy;
        SecretChars user;
        SecretChars password;
    };
    std::mutex mutex_;  // guards entries_
    std::vector<Entry> entries_;
};

}  // namespace kyv::zulk
