/*
 * Opens a WebSocket session and returns its number. The connect copies the options into library
 * settings, reports an unreadable proxy address, then repeats attempts until one succeeds, a hard
 * error or stop signal comes, or the time is up. During an attempt the library can call back
 * through ask_handler for proxy credentials, which are copied into two fixed buffers. The listener
 * steps share one event, so its error and cipher fields must be filled before the step that shows
 * them. Transfer time-outs go on the session only once it is connected.
 */
#include "transport/ws_connect.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/exception.h"
#include "base/terminal_logger.h"
#include "platform/signals.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "transport/connect.h"
#include "transport/ws_util.h"
#include "zulk/ws_api.h"
#include "zulk/ws_proxy.h"

namespace kyv {

using ivra::log_debug;
using ivra::log_info;
using Owner = KyvnEndPointWebSocketUtility;

namespace {

// Counts the terminating zero, so a name or password may have at most 255 bytes. It must match the
// buffers the library passes in.
constexpr std::size_t credential_buffer = 256;

[[noreturn]] void fail(const wchar_t* message) {
    throw KyvnException(Owner::owner, message, KyvpException(Owner::owner, Reason::connection_failed));
}

// These errors lead to another attempt; any other ends the connect. EAGAIN and EWOULDBLOCK may be
// the same number, which would not compile as two cases of a switch.
bool in_progress(int e) {
    return e == EAGAIN || e == EALREADY || e == EINPROGRESS || e == EWOULDBLOCK;
}

// The void pointer is the handler that the connect stored beside this function; the cast back
// holds only while both use the same type.
int ask_handler(char* user, char* password, const char* proxy, const char* realm, void* handler) {
    return Owner::ws_auth_callback(user, password, proxy, realm,
                                   static_cast<KyvpWebSocketProxyAuthenticationEventHandler*>(handler));
}

}  // namespace

int KyvnEndPointWebSocketUtility::ws_auth_callback(char* user, char* password, const char* proxy, const char* realm,
                                                   KyvpWebSocketProxyAuthenticationEventHandler* handler) {
    if (handler == nullptr) return -1;
    // The library calls in here, so exceptions stop at this level: the catches log and fall
    // through to the final -1.
    try {
        KyvpWebSocketProxyAuthenticationEvent event;
        event.name = ivra::text::from_system(proxy != nullptr ? proxy : "");
        event.realm = ivra::text::from_system(realm != nullptr ? realm : "");
        log_debug(owner, L"ws_auth_callback name=%ls realm=%ls", event.name, event.realm);
        auto answer = handler->handle(event);
        // A null answer and an answer of another type both give a null response, and so a refusal.
        // The response points into the answer, which must live until the copies are made.
        const auto* response = dynamic_cast<const KyvpWebSocketProxyAuthenticationEventResponse*>(answer.get());
        if (response == nullptr) return -1;
        std::string name = ivra::text::to_system(response->get_username());
        std::string secret = ivra::text::to_system(response->get_password().view());
        // Both lengths are checked before either buffer is written, so a refusal leaves both
        // untouched. A text of 255 bytes fills its buffer with the zero; one of 256 is refused,
        // not cut.
        const bool fits = name.size() < credential_buffer && secret.size() < credential_buffer;
        if (fits) {
            std::memcpy(user, name.c_str(), name.size() + 1);
            std::memcpy(password, secret.c_str(), secret.size() + 1);
        }
        // Stands before the refusal so that the local copy of the password is erased in both
        // cases.
        ivra::wipe(secret.data(), secret.size());
        if (!fits) return -1;
        log_debug(owner, L"ws_auth_callback username_pw_set.");
        return 0;
    } catch (const ivra::IvraException& e) {
        if (ivra::application_log_level() > ivra::LogLevel::debug) {
            log_info(owner, L"%ls", e.full_message());
        } else {
            log_debug(owner, L"%hs", e.what());
        }
    } catch (const std::exception& e) {
        ivra::log_info_always(owner, L"Unexpected std::exception was caught.%hs", e.what());
    } catch (...) {
        ivra::log_info_always(owner, L"Unexpected something as exception was caught.");
    }
    return -1;
}

std::int32_t KyvnEndPointWebSocketUtility::connect(std::wstring_view host, std::uint16_t port,
                                                   const WebSocketConnectOptions& options, std::uint32_t t,
                                                   KyvpConnectionEventListener* listener,
                                                   KyvpWebSocketProxyAuthenticationEventHandler* handler) {
    // The proxy text may hold a password: wiped whichever way the connect ends.
    struct Settings : zulk::WsSettings {
        // Runs before the base class frees its strings, so the bytes are still there to overwrite,
        // also when fail throws.
        ~Settings() { ivra::wipe(proxy.data(), proxy.size()); }
    } settings;
    settings.tls = options.secure;
    settings.allow_self_signed = options.ignore_chain;
    settings.skip_host_check = options.ignore_name;
    settings.allow_expired = options.ignore_date;
    settings.cipher_list = ivra::text::to_system(options.cipher_list);
    settings.cipher_suites = ivra::text::to_system(options.cipher_suites);
    settings.ca_file = ivra::text::to_system(options.ca_file);
    settings.proxy = ivra::text::to_system(options.proxy);
    settings.no_proxy = ivra::text::to_system(options.no_proxy);
    settings.direct = options.direct;
    log_debug(owner, L"connect ws_proxy direct=%d %hs %hs", options.direct ? 1 : 0, mask_proxy_password(settings.proxy),
              settings.no_proxy);
    settings.tls_options = KyvtWebSocketUtil::get_openssl_opts(options.openssl_options);
    const std::string host_bytes = ivra::text::to_system(host);
    const zulk::WsProxyCredentialHandler credentials{ask_handler, handler};
    // A proxy address that cannot be read ends the connect (it never goes direct); the user is told which one.
    if (std::string chosen = zulk::zulk_ws_choose_proxy(settings, host_bytes); !chosen.empty()) {
        zulk::ProxyParts parts;
        if (!zulk::parse_proxy(chosen, parts)) {
            const std::string shown = mask_proxy_password(chosen);
            KyvTerminalLogger::print(true, L"The proxy address cannot be read: %hs", shown.c_str());
            log_info(owner, L"The proxy address cannot be read: %hs", shown.c_str());
        }
        ivra::wipe(chosen.data(), chosen.size());
    }

    KyvpConnectionEvent event;
    event.host = std::wstring(host);
    event.port = port;
    auto notify = [&](void (KyvpConnectionEventListener::*step)(KyvpConnectionEvent*)) {
        if (listener != nullptr) (listener->*step)(&event);
    };
    // Each attempt has an instance of its own, which the session keeps or the failure releases.
    auto attempt = [&] {
        zulk::WsInstance* instance = zulk::zulk_ws_create_instance(settings);
        if (instance == nullptr) fail(L"WebSocket instance failed.");
        return zulk::zulk_ws_connect(instance, host_bytes.c_str(), port, credentials);
    };
    notify(&KyvpConnectionEventListener::on_connecting);
    const auto start = std::chrono::steady_clock::now();
    int result = attempt();
    int error = 0;
    // With t of 0 there is a single attempt: the loop is skipped and a failure is reported with
    // error 0.
    while (result < 0 && t != 0) {
        // Read before the log call, which could change errno.
        const int e = errno;
        log_info(owner, L"Error in connecting on a socket (errno=%d).", e);
        if (!in_progress(e)) {
            // Only a hard error puts its number in the event; a stop signal or a time-out leaves
            // 0.
            error = e;
            break;
        }
        if (const int signal_number = ivra::platform::stop_signal(); signal_number > 0) {
            log_info(owner, L"Stop connecting on a socket by a signal (signum=%d).", signal_number);
            break;
        }
        // Whole seconds, cut down: with t of 5, a failure after 4.9 seconds counts as 4 and brings
        // another attempt. The clock is read only between attempts, so the last one may run past
        // t.
        const long long elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        if (elapsed >= t) {
            log_info(owner, L"A transport on a socket connecting was timed out (elapsed=%lld sec).", elapsed);
            break;
        }
        result = attempt();
    }
    if (result < 0) {
        event.error = error;
        event.error_text = ivra::text::from_system(zulk::zulk_ws_last_connect_error());
        notify(&KyvpConnectionEventListener::on_connect_failed);
        fail(L"connect failed.");
    }
    if (listener != nullptr) {
        event.cipher_name = KyvtWebSocketUtil::get_cipher_name(result);
        event.cipher_description = KyvtWebSocketUtil::get_cipher_description(result);
        log_debug(owner, L"connect wss_cipher_name %ls, wss_cipher_desc %ls", event.cipher_name,
                  event.cipher_description);
        notify(&KyvpConnectionEventListener::on_connected);
        notify(&KyvpConnectionEventListener::on_socket_setting_up);
    }
    if (t != 0) {
        // No more than 3 seconds and no more than t: 2 gives 2,000,000 microseconds, 10 gives
        // 3,000,000. With t of 0 the session's time-outs are left as they are.
        const std::uint32_t d = std::min<std::uint32_t>(3, t);
        zulk::zulk_ws_set_timeouts(result, std::uint64_t{d} * 1'000'000, std::uint64_t{d} * 1'000'000);
        log_debug(KyvtWebSocketUtil::owner,
                  L"set_timeout timeout %ls : %u sec, RCVTIMEO/SNDTIMEO=%u sec, TIMEO_SPECIFIED=%u sec",
                  std::wstring(L"for creating connection"), t, d, 3u);
    }
    notify(&KyvpConnectionEventListener::on_socket_set_up);
    return result;
}

}  // namespace kyv
