// Answers the server's login challenge. The challenge is a list of tokens; each Request answers the tokens that the
// settings allow (by their method) and that the attempt limit leaves, with the user's password or with public-key
// responses. Public keys come from the SSH agent and from the identity files; each attempt continues with the next
// key. A password given in advance is kept until the login ends, so a refused key is followed by the real password
// rather than an empty one.
//
// The limit of password attempts and of pass-phrase prompts per key is the session's num_pw_prompts. With
// "PubkeyAuthenticationPrior" the keys are tried first, one per attempt, and a refusal is reported as
// "Permission denied."; only encrypted keys ask for a pass phrase. Used on the negotiating thread only.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_token.h"
#include "auth/security_settings.h"
#include "runtime/bytes.h"

namespace ivra {
class IvraPrivateKey;
class IvraX509Certificate;
}  // namespace ivra

namespace kyv::proto {
class KyvpSessionProperties;
class KyvpProtectedKeyManager;
}  // namespace kyv::proto

namespace kyv::security {
class KyvsKeyFile;
}

namespace kyv::auth {

namespace token {
class KyvsaPKAToken;
}

// One candidate key of public-key login: known to the agent (its blob), to an identity file (its text), or both.
struct KyvpSessionClientAuthKey {
    static constexpr std::uint32_t none = 0xFFFFFFFF;
    std::uint32_t agent_index = none;
    ivra::Bytes agent_public_key;
    std::wstring algorithm_name;  // "RSA", "ECDSA", "ED25519" by the blob's type
    std::wstring comment;
    std::uint32_t file_index = none;
    ivra::SecretText key_text;
    bool encrypted = false;  // the text needs a pass phrase
    std::wstring path;
    std::shared_ptr<const ivra::IvraX509Certificate> certificate;

    static std::wstring alg_name_of_blob(ivra::ByteView blob);
};

class KyvpSessionClientAuthHandler {
  public:
    static constexpr const wchar_t* owner = L"_kyv::proto::security::KyvpSessionClientAuthHandler";
    static constexpr std::size_t response_capacity = 8192;

    KyvpSessionClientAuthHandler(const ClientSecuritySettings& settings, const proto::KyvpProtectedKeyManager& keys);
    ~KyvpSessionClientAuthHandler();

    // Parses the challenge (a malformed one: KyvpException with the token error as cause) and prepares the keys.
    void load_challenge(ivra::ByteView challenge, proto::KyvpSessionProperties& properties);
    // The response for the next Request; may prompt. A stop signal during a prompt: KyvpException 0x9FFD.
    ivra::SecureBytes make_resp(proto::KyvpSessionProperties& properties);
    // After an empty response: whether another attempt can follow.
    bool can_make_further_resp(const proto::KyvpSessionProperties& properties);

    bool has_private_key() const noexcept { return kept_key_ != nullptr; }
    const ivra::IvraPrivateKey* get_private_key() const noexcept { return kept_key_.get(); }
    void drop_private_key();
    // Wipes what the challenge and the prompts left.
    void clear();

    std::int32_t attempt_count() const noexcept { return attempts_; }

  private:
    bool is_token_enabled(const token::KyvsaAuthToken& token, bool password_pass, bool public_key_pass,
                          std::int32_t attempts);
    std::size_t make_resp_by_methods(ivra::Bytes& out, bool password_pass, bool public_key_pass);
    std::size_t make_resp_for_token(ivra::Bytes& out, token::KyvsaAuthToken& token, bool& first_password);
    void request_pphrase(const std::wstring& prompt_word, const std::wstring& message, bool for_key);
    void clear_pphrase(bool keep);
    void prepare_key_sources();

    // Public keys.
    bool pre_fetch_pka_keys();
    bool fetch_ssh_agent_keys();
    void fetch_file_bound_keys();
    std::size_t make_pka_resp(ivra::Bytes& out, token::KyvsaPKAToken& token);
    std::size_t make_pka_resp_over_kfile(ivra::Bytes& out, token::KyvsaPKAToken& token);
    std::size_t make_pka_token_resp_on_key(const KyvpSessionClientAuthKey& key, ivra::Bytes& out,
                                           token::KyvsaPKAToken& token);
    bool has_next_key_file();

    const ClientSecuritySettings& settings_;
    const proto::KyvpProtectedKeyManager& keys_;
    proto::KyvpSessionProperties* properties_ = nullptr;
    bool pphrase_not_required_ = false;
    ivra::SecretText given_password_;
    std::vector<std::unique_ptr<token::KyvsaAuthToken>> tokens_;
    std::unique_ptr<ivra::IvraPrivateKey> kept_key_;
    bool keys_pre_fetched_ = false;
    std::deque<std::wstring> key_files_;  // the identity files still to try, in order
    std::unique_ptr<security::KyvsKeyFile> current_key_file_;
    std::uint32_t file_index_ = 0;
    std::deque<KyvpSessionClientAuthKey> pre_fetched_;
    std::int32_t attempts_ = 0;
    std::uint8_t last_method_ = 0;  // kind of the token that last answered; 0 none
    bool has_password_token_ = false;
    bool password_declined_ = false;  // the password prompt got no answer: no further password attempt
    bool has_public_key_token_ = false;
    bool warned_[4] = {false, false, false, false};
};

}  // namespace kyv::auth
