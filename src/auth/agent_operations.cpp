// Public-key login with keys that the SSH agent holds: listing them, and having the agent sign. A key the server
// does not accept is refused before the agent is asked.
#include "agent/ssh_agent.h"
#include "auth/auth_exception.h"
#include "auth/public_key_token.h"
#include "base/exception.h"
#include "platform/signals.h"
#include "runtime/log.h"

namespace kyv::auth::token {

namespace {

// The first SSH string of a blob: the key type name.
std::optional<std::string> leading_name(ivra::ByteView blob) {
    if (blob.size() < 4) return std::nullopt;
    const std::size_t n = std::size_t(blob[0]) << 24 | std::size_t(blob[1]) << 16 | std::size_t(blob[2]) << 8 | blob[3];
    if (n > blob.size() - 4) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(blob.data()) + 4, n);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::uint32_t read_u32(ivra::ByteView b, std::size_t at) {
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

[[noreturn]] void agent_failure(const wchar_t* reason) {
    ivra::log_debug(KyvsaPKAToken::owner, L"%ls", reason);
    throw KyvsaAuthException(KyvsaPKAToken::owner);
}

// An agent that gave no answer because a stop signal ended the wait: the run ends, no other key is tried.
void end_on_stop_signal() {
    if (const int signal = ivra::platform::stop_signal(); signal == 2 || signal == 15) {
        throw kyv::KyvpException(std::wstring(KyvsaPKAToken::owner), kyv::Reason::application_aborted);
    }
}

}  // namespace

void KyvsaPKAToken::set_rfc4253_pubkey_to_sign(ivra::ByteView blob) {
    static constexpr std::uint8_t test_message[] = {'t', 'e', 's', 't', 'm', 's', 'g', 0};
    sign_by_key_agent(blob, test_message, ecurve_accepted_);
    agent_blob_.assign(blob.begin(), blob.end());
    algorithm_ = PkaAlgorithm::agent;
}

void KyvsaPKAToken::sign_with_agent_key() {
    if (agent_blob_.empty() || algorithm_ != PkaAlgorithm::agent) throw ivra::IvraIllegalStateException(owner);
    generate_message();
    try {
        signature_ = sign_by_key_agent(agent_blob_, message_, ecurve_accepted_);
    } catch (const KyvsaAuthException&) {
        ivra::log_debug(owner, L"sign_by_key_agent aborted [auth_exception].");
        throw;
    } catch (const kyv::KyvpException&) {
        throw;  // a stop signal
    } catch (const ivra::IvraException& e) {
        ivra::log_debug(owner, L"sign_by_key_agent aborted [exception].");
        throw KyvsaAuthException(owner, L"", e);
    }
    ivra::log_debug(owner, L"sign_by_key_agent done.");
}

std::optional<ivra::ByteView> KyvsaPKAToken::take_agent_string(ivra::ByteView& rest) {
    if (rest.size() < 4) return std::nullopt;
    const std::size_t n = std::size_t(rest[0]) << 24 | std::size_t(rest[1]) << 16 | std::size_t(rest[2]) << 8 | rest[3];
    if (n > rest.size() - 4) return std::nullopt;
    const ivra::ByteView text = rest.subspan(4, n);
    rest = rest.subspan(4 + n);
    return text;
}

// The reply is checked in this order; agent_query has already matched its leading length to what followed it.
//   0-3 length   4 type (12)   5-8 count   9.. per identity a string with the key blob and one with the comment
KyvsaPKAToken::AgentKeys KyvsaPKAToken::key_agent_list_keys() {
    AgentKeys out;
    if (!agent::agent_exists()) {
        ivra::log_debug(owner, L"key_agent_list_keys done (num_keys=0, agent_dose_not_exist).");
        return out;
    }
    out.agent_present = true;
    ivra::SecureBytes request = agent::agent_request_new();
    request.push_back(static_cast<std::uint8_t>(agent::AgentMessage::request_identities));
    const std::optional<ivra::SecureBytes> reply = agent::agent_query(request, agent::agent_list_timeout);
    if (!reply || reply->empty()) {
        end_on_stop_signal();
        agent_failure(L"key_agent_list_keys aborted [no_resp_on_req_idents]");
    }
    if (reply->size() < 4) agent_failure(L"key_agent_list_keys aborted [unexpected_resp_read_on_req_idents]");
    const std::uint32_t length = read_u32(*reply, 0);
    if (length != reply->size() - 4) {
        ivra::log_debug(owner, L"key_agent_list_keys aborted [invalid_resp_len_on_req_idents(%u)]", length);
        throw KyvsaAuthException(owner);
    }
    if (reply->size() == 4) agent_failure(L"key_agent_list_keys aborted [unexpected_resp_read_on_req_idents]");
    if ((*reply)[4] != static_cast<std::uint8_t>(agent::AgentMessage::identities_answer)) {
        ivra::log_debug(owner, L"key_agent_list_keys aborted [not_valid_answer_on_req_idents, resp=%u]",
                        unsigned{(*reply)[4]});
        throw KyvsaAuthException(owner);
    }
    if (reply->size() < 9) agent_failure(L"key_agent_list_keys aborted [unexpected_resp_read_on_req_idents]");
    out.count = read_u32(*reply, 5);
    out.list.assign(reply->begin() + 9, reply->end());
    ivra::log_debug(owner, L"key_agent_list_keys done (num_keys=%u, list_data_len=%zu).", out.count, out.list.size());
    return out;
}

// The sign response: 0-3 length   4 type (14)   5.. a 32-bit length and the signature blob, kept as they stand.
ivra::Bytes KyvsaPKAToken::sign_by_key_agent(ivra::ByteView blob, ivra::ByteView data, bool ecurve_accepted) {
    ivra::log_debug(owner, L"sign_by_key_agent rfc4253_keylen=%zu msglen=%zu ...", blob.size(), data.size());
    if (blob.empty() || data.empty()) {
        ivra::log_debug(owner, L"sign_by_key_agent aborted [illegal_arg_exception]");
        throw ivra::IvraIllegalArgumentException(owner);
    }
    std::wstring curve;
    if (!ecurve_accepted && is_ecurve_key(blob, curve)) {
        ivra::log_debug(owner, L"sign_by_key_agent aborted [cannot_use_ecurve_key]");
        throw KyvsaUnsupportedAuthKeyException(owner, L"An " + curve +
                                                          L" key is found for authentication. However, you cannot use "
                                                          L"it since the server dose not support.");
    }
    const AgentKeys agent = key_agent_list_keys();
    if (!agent.agent_present) agent_failure(L"sign_by_key_agent aborted [agent_dose_not_exist]");
    ivra::ByteView rest(agent.list);
    bool found = false;
    for (std::uint32_t i = 0; i < agent.count && !found; ++i) {
        const auto key = take_agent_string(rest);
        if (!key || !take_agent_string(rest))
            agent_failure(L"sign_by_key_agent aborted [unexpected_resp_read_on_req_idents]");
        found = std::equal(key->begin(), key->end(), blob.begin(), blob.end());
        ivra::log_debug(owner, L"sign_by_key_agent finding_user_key cur=%u found=%d ...", i, int(found));
    }
    if (!found) agent_failure(L"sign_by_key_agent aborted [user_key_not_found]");
    ivra::SecureBytes request = agent::agent_request_new();
    request.push_back(static_cast<std::uint8_t>(agent::AgentMessage::sign_request));
    agent::put_string(request, blob);
    agent::put_string(request, data);
    agent::put_u32(request, get_flags_to_sign(blob));
    const std::optional<ivra::SecureBytes> reply = agent::agent_query(request, agent::agent_sign_timeout);
    if (!reply) {
        end_on_stop_signal();
        agent_failure(L"sign_by_key_agent aborted [no_resp_on_sign]");
    }
    if (reply->size() <= 4) agent_failure(L"sign_by_key_agent aborted [unexpected_resp_read_on_sign]");
    if (read_u32(*reply, 0) != reply->size() - 4)
        agent_failure(L"sign_by_key_agent aborted [invalid_resp_len_on_sign]");
    if ((*reply)[4] != static_cast<std::uint8_t>(agent::AgentMessage::sign_response)) {
        ivra::log_debug(owner, L"sign_by_key_agent aborted [not_valid_sign_resp_on_sign, resp=%u]",
                        unsigned{(*reply)[4]});
        throw KyvsaAuthException(owner);
    }
    if (reply->size() == 5) agent_failure(L"sign_by_key_agent aborted [siglen_zero_on_sign]");
    ivra::Bytes out(reply->begin() + 5, reply->end());
    ivra::log_debug(owner, L"sign_by_key_agent done (siglen=%zu).", out.size());
    return out;
}

std::uint32_t KyvsaPKAToken::get_flags_to_sign(ivra::ByteView blob) {
    auto name = leading_name(blob);
    if (!name) agent_failure(L"get_flags_to_sign aborted [unexpected_rfc4253_key_read_on_get_flags]");
    if (lower(*name) == "ssh-rsa") {
        ivra::log_debug(owner, L"get_flags_to_sign done (sha256).");
        return agent::agent_flag_rsa_sha2_256;
    }
    ivra::log_debug(owner, L"get_flags_to_sign done.");
    return 0;
}

bool KyvsaPKAToken::is_ecurve_key(ivra::ByteView blob, std::wstring& curve_word) {
    auto name = leading_name(blob);
    if (!name) agent_failure(L"is_ecurve_key aborted [unexpected_rfc4253_key_read_on_get_flags]");
    const std::string n = lower(*name);
    curve_word = n == "ssh-ed25519"             ? L"ed25519"
                 : n == "ssh-ed448"             ? L"ed448"
                 : n.starts_with("ecdsa-sha2-") ? L"ecdsa-sha2"
                                                : L"";
    ivra::log_debug(owner, L"is_ecurve_key done (%d, alg=%ls).", int(!curve_word.empty()), curve_word.c_str());
    return !curve_word.empty();
}

}  // namespace kyv::auth::token
