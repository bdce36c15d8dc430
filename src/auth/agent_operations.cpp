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

KyvsaPKAToken::AgentKeys KyvsaPKAToken::key_agent_list_keys() {
    AgentKeys out;
    if (!agent::agent_exists()) {
        ivra::log_debug(owner, L"key_agent_list_keys done (num_keys=0, agent_dose_not_exist).");
        return out;
    }
    out.agent_present = true;
    std::optional<std::vector<agent::AgentIdentity>> identities;
    try {
        identities = agent::agent_list_identities();
    } catch (const ivra::IvraException&) {
        agent_failure(L"key_agent_list_keys aborted [unexpected_resp_read_on_req_idents]");
    }
    if (!identities) {
        end_on_stop_signal();
        agent_failure(L"key_agent_list_keys aborted [no_resp_on_req_idents]");
    }
    for (auto& identity : *identities) out.keys.emplace_back(std::move(identity.key_blob), std::move(identity.comment));
    ivra::log_debug(owner, L"key_agent_list_keys done (num_keys=%zu).", out.keys.size());
    return out;
}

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
    bool found = false;
    for (const auto& key : agent.keys)
        found = found || std::equal(key.first.begin(), key.first.end(), blob.begin(), blob.end());
    if (!found) agent_failure(L"sign_by_key_agent aborted [user_key_not_found]");
    std::optional<ivra::Bytes> signature;
    try {
        signature = agent::agent_sign(blob, data, get_flags_to_sign(blob));
    } catch (const KyvsaAuthException&) {
        throw;
    } catch (const ivra::IvraException&) {
        agent_failure(L"sign_by_key_agent aborted [unexpected_resp_read_on_sign]");
    }
    if (!signature) {
        end_on_stop_signal();
        agent_failure(L"sign_by_key_agent aborted [no_resp_on_sign]");
    }
    if (signature->empty()) agent_failure(L"sign_by_key_agent aborted [siglen_zero_on_sign]");
    // As the agent's reply carries it: a 32-bit length, then the signature blob.
    ivra::Bytes out;
    ivra::WireWriter(out).sized32(*signature);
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
