#include "zulk/ws_proxy.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/environment.h"
#include "platform/socket.h"
#include "zulk/ws_log.h"

namespace kyv::zulk {

namespace {

constexpr std::size_t credential_cache_size = 8;
constexpr std::size_t credential_length = 256;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

bool parse_proxy(std::string_view text, ProxyParts& out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
        // An HTTP proxy is all the connect speaks: another scheme would quietly be taken for one.
        if (lower(text.substr(0, scheme)) != "http") return false;
        text.remove_prefix(scheme + 3);
    }
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (const auto at = text.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = text.substr(0, at);
        const auto colon = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, colon);
        const std::string_view password =
            colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1);
        out.user.assign(user.begin(), user.end());
        out.password.assign(password.begin(), password.end());
        out.has_credentials = true;
        text.remove_prefix(at + 1);
    }
    if (text.empty() || text.find_first_of(" \t/") != std::string_view::npos) return false;
    std::string_view port;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return false;
        out.host = std::string(text.substr(1, close - 1));
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':') return false;
            port = text.substr(close + 2);
        }
    } else {
        const auto colon = text.rfind(':');
        out.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) port = text.substr(colon + 1);
    }
    if (out.host.empty()) return false;
    if (!port.empty()) {
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (value > 65535) return false;
        }
        if (value == 0) return false;
        out.port = static_cast<std::uint16_t>(value);
    }
    const bool v6 = out.host.find(':') != std::string::npos;
    out.host_port = (v6 ? "[" + out.host + "]" : out.host) + ":" + std::to_string(out.port);
    return true;
}

int probe_proxy(const ProxyParts& proxy, const std::string& target, std::vector<ProxyChallenge>& challenges) {
    std::vector<ivra::platform::ResolvedAddress> list;
    if (ivra::platform::resolve_stream(proxy.host, std::to_string(proxy.port), list) != 0 || list.empty()) return -1;
    int error = 0;
    const ivra::platform::Socket socket = ivra::platform::open_socket(list.front().family, SOCK_STREAM, 0, error);
    if (!socket.valid()) return -1;
    const int fd = socket.fd();
    constexpr std::chrono::seconds limit(10);
    ivra::platform::set_receive_timeout(fd, limit);
    ivra::platform::set_send_timeout(fd, limit);
    if (ivra::platform::connect_blocking(fd, list.front().address) != 0) return -1;
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (ivra::platform::send_some(fd, request.data(), request.size(), error) != static_cast<long>(request.size()))
        return -1;
    std::string header;
    char chunk[1024];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (header.find("\r\n\r\n") == std::string::npos && header.size() < 8192 &&
           std::chrono::steady_clock::now() < deadline) {
        const long n = ivra::platform::receive_some(fd, chunk, sizeof chunk, error);
        if (n <= 0) break;
        header.append(chunk, static_cast<std::size_t>(n));
    }
    int status = -1;
    if (std::sscanf(header.c_str(), "HTTP/%*u.%*u %d", &status) != 1) return -1;
    std::size_t line = 0;
    while ((line = header.find("\r\n", line)) != std::string::npos) {
        line += 2;
        const std::string name = lower(std::string_view(header).substr(line, 19));
        if (name != "proxy-authenticate:") continue;
        const std::size_t end = header.find("\r\n", line);
        for (auto& c : parse_challenges(std::string_view(header).substr(line + 19, end - line - 19)))
            challenges.push_back(std::move(c));
    }
    return status;
}

bool ProxyCredentialCache::credentials_for(const ProxyParts& proxy, const std::string& realm,
                                           WsProxyCredentialHandler handler, SecretChars& user, SecretChars& password) {
    std::lock_guard lock(mutex_);
    const Entry* found = nullptr;
    for (const auto& c : entries_)
        if (c.proxy == proxy.host_port) found = &c;
    Entry fresh;
    if (found == nullptr) {
        if (handler.ask == nullptr) return false;
        fresh.user.assign(credential_length, '\0');
        fresh.password.assign(credential_length, '\0');
        if (handler.ask(fresh.user.data(), fresh.password.data(), proxy.host_port.c_str(), realm.c_str(),
                        handler.argument) != 0) {
            ws_log("set_id_pw_callback failed\n");
            return false;
        }
        fresh.user.back() = fresh.password.back() = '\0';
        fresh.user.resize(std::strlen(fresh.user.data()));
        fresh.password.resize(std::strlen(fresh.password.data()));
        fresh.proxy = proxy.host_port;
        found = &fresh;
    }
    user = found->user;
    password = found->password;
    if (found == &fresh && entries_.size() < credential_cache_size) {
        entries_.push_back(std::move(fresh));
    }
    return true;
}

void ProxyCredentialCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();  // the wiping containers leave nothing behind
}

bool prepare_authenticated_attempt(const ProxyParts& proxy, const std::string& target, ProxyCredentialCache& cache,
                                   WsProxyCredentialHandler handler, SecretChars& proxy_text,
                                   std::unique_ptr<ProxyTunnel>& tunnel) {
    std::vector<ProxyChallenge> challenges;
    if (probe_proxy(proxy, target, challenges) != 407) return false;
    const ProxyChallenge* digest = choose_digest(challenges);
    const ProxyChallenge* basic = find_scheme(challenges, "basic");
    if (digest == nullptr && basic == nullptr) {
        ws_log("proxy offers no authentication scheme that can be answered\n");
        return false;
    }
    const ProxyChallenge& chosen = digest != nullptr ? *digest : *basic;
    const auto realm = chosen.params.find("realm");
    SecretChars user = proxy.user, password = proxy.password;
    if (!proxy.has_credentials &&
        !cache.credentials_for(proxy, realm == chosen.params.end() ? std::string() : realm->second, handler, user,
                               password)) {
        return false;
    }
    if (digest != nullptr) {
        std::uint8_t nonce[16] = {};
        if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
        static constexpr char digits[] = "0123456789abcdef";
        std::string cnonce;
        for (std::uint8_t b : nonce) cnonce += {digits[b >> 4], digits[b & 15]};
        tunnel = ProxyTunnel::start(
            proxy.host, proxy.port, target,
            digest_authorization(*digest, "CONNECT", target, std::string_view(user.data(), user.size()),
                                 std::string_view(password.data(), password.size()), cnonce));
        if (!tunnel) return false;
        const std::string through = tunnel->address();
        proxy_text.assign(through.begin(), through.end());
    } else {
        proxy_text.assign(user.begin(), user.end());
        proxy_text.push_back(':');
        proxy_text.insert(proxy_text.end(), password.begin(), password.end());
        proxy_text.push_back('@');
        proxy_text.insert(proxy_text.end(), proxy.host_port.begin(), proxy.host_port.end());
    }
    proxy_text.push_back('\0');
    return true;
}

bool proxy_refused(const std::string& text) {
    return text.starts_with("Proxy Authentication Required") || text.find("proxy not h1") != std::string::npos;
}

bool zulk_ws_bypasses_proxy(const std::string& host_text, const std::string& no_proxy) {
    if (no_proxy.empty()) return false;
    if (no_proxy == "*") return true;
    std::string host = lower(host_text);
    if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::size_t start = 0;
    while (start <= no_proxy.size()) {
        std::size_t end = no_proxy.find_first_of(", ", start);
        if (end == std::string::npos) end = no_proxy.size();
        std::string entry = lower(std::string_view(no_proxy).substr(start, end - start));
        if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
        if (!entry.empty() && host.size() >= entry.size() && host.ends_with(entry) &&
            (host.size() == entry.size() || host[host.size() - entry.size() - 1] == '.')) {
            ws_log("%s matched proxy bypass list\n", host_text.c_str());
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::string zulk_ws_choose_proxy(const WsSettings& settings, const std::string& host) {
    if (settings.direct) return {};
    if (!settings.proxy.empty())
        return zulk_ws_bypasses_proxy(host, settings.no_proxy) ? std::string() : settings.proxy;
    for (const char* name : {"http_proxy", "HTTP_PROXY"}) {
        if (std::optional<std::string> value = ivra::platform::environment(name)) return std::move(*value);
    }
    return {};
}

}  // namespace kyv::zulk
