/*
 * Answers a login challenge on the client side, round by round, with keys from an agent or files
 * and with passwords. load_challenge parses the tokens and finds the key sources, and must come
 * before make_resp, which appends the response of each token it can answer to one buffer;
 * can_make_further_resp then tells whether material is left for another round. With
 * pubkey_auth_prior set, passwords wait until no key gives a response; without it, one round
 * carries everything. Key queues, the attempt count and the declined flag persist between rounds.
 */
#include "auth/client_auth_handler.h"

#include <algorithm>
#include <cwctype>

#include "auth/auth_exception.h"
#include "auth/challenge_response_token.h"
#include "auth/identity_files.h"
#include "auth/key_file.h"
#include "auth/password_tokens.h"
#include "auth/protected_key_manager.h"
#include "auth/public_key_token.h"
#include "base/exception.h"
#include "base/protocol_version.h"
#include "base/terminal_logger.h"
#include "platform/signals.h"
#include "platform/users.h"
#include "proto/session/session_properties.h"
#include "runtime/charset.h"
#include "runtime/log.h"
#include "runtime/security/certificate.h"
#include "runtime/security/key.h"
#include "runtime/text.h"

namespace kyv::auth {

using token::KyvsaAuthToken;
using token::KyvsaPKAToken;
using token::TokenKind;
using token::TokenMethod;

namespace {

constexpr const wchar_t* owner = KyvpSessionClientAuthHandler::owner;
constexpr std::uint16_t reason_signal = 0x9FFD;

// Compares only the tail, without regard to case. The length check must come first, or text.size()
// - end.size() would wrap. For id.KEY and .key the comparison starts at index 2.
bool iends_with(std::wstring_view text, std::wstring_view end) {
    if (text.size() < end.size()) return false;
    for (std::size_t i = 0; i < end.size(); ++i)
        if (std::towlower(text[text.size() - end.size() + i]) != std::towlower(end[i])) return false;
    return true;
}

// The certificate beside a key file: BASE.crt, else BASE.cer, where BASE is the file name less a final ".key".
std::shared_ptr<const ivra::IvraX509Certificate> find_rsa_cert(const std::wstring& key_path) {
    std::wstring base = key_path;
    // id_rsa.key becomes id_rsa and leads to id_rsa.crt; a name without the ending is kept whole,
    // so id_rsa leads to the same certificate.
    if (base.size() > 3 && iends_with(base, L".key")) base.resize(base.size() - 4);
    ivra::log_debug(owner, L"find_rsa_cert on_key_file (%ls, base_name=%ls).", key_path.c_str(), base.c_str());
    for (const wchar_t* extension : {L".crt", L".cer"}) {
        security::KyvsX509File file(base + extension);
        // Items of other types are taken and dropped so that the loop moves forward; a .crt file
        // without a certificate lets the search go on to .cer.
        while (file.has_next()) {
            if (file.next_is_certificate()) {
                try {
                    return file.next_certificate();
                } catch (const ivra::IvraIOException& e) {
                    throw KyvsaAuthException(owner, L"", e);
                }
            }
            file.take_next();
        }
    }
    return nullptr;
}

// The key's public blob in the agent's form, when the text gives one, whatever the size of the key.
ivra::Bytes blob_of(const ivra::SecretText& key_text) {
    // The parser needs a plain narrow copy of the private key text, so that copy is wiped both
    // after success and after a failed parse. An empty result means that no public part could be
    // read and the key cannot be matched with the agent; callers then go on with the key text.
    std::string text = ivra::string::to_host_bytes(key_text.view());
    const auto wipe_text = [&] {
        ivra::wipe(ivra::MutableByteView(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    };
    try {
        auto spec = ivra::IvraRFC4253EncodedKeySpec::from_text_encoded(text);
        wipe_text();
        return spec.blob;
    } catch (const ivra::IvraException& e) {
        wipe_text();
        ivra::log_debug(owner, L"find_fetched_ssh_agent_key skipped [no_rfc4253_key_in_pem]. %ls", e.message().c_str());
        return {};
    }
}

std::wstring notice_detail(const std::wstring& path, const ivra::IvraException& e) {
    std::wstring text = path;
    const std::wstring& message = e.message();
    if (!message.empty()) text += (path.empty() ? L"" : L", ") + message;
    return text;
}

}  // namespace

std::wstring KyvpSessionClientAuthKey::alg_name_of_blob(ivra::ByteView blob) {
    const std::wstring kind = ivra::IvraRFC4253EncodedKeySpec::get_algorithm_of_blob(blob);
    if (ivra::text::iequals_ascii(kind, L"RSA")) return L"RSA";
    if (ivra::text::iequals_ascii(kind, L"EC")) return L"ECDSA";
    if (ivra::text::iequals_ascii(kind, L"Ed25519")) return L"ED25519";
    return {};
}

KyvpSessionClientAuthHandler::KyvpSessionClientAuthHandler(const ClientSecuritySettings& settings,
                                                           const proto::KyvpProtectedKeyManager& keys)
    : settings_(settings), keys_(keys) {}

KyvpSessionClientAuthHandler::~KyvpSessionClientAuthHandler() {
    clear();
}

// Secrets are cleared in the tokens before the tokens are dropped. Queued keys, the open key file,
// kept_key_ and the given password go too, while attempts_, last_method_ and password_declined_
// keep their values.
void KyvpSessionClientAuthHandler::clear() {
    for (auto& t : tokens_) t->clear_secret();
    tokens_.clear();
    pre_fetched_.clear();
    current_key_file_.reset();
    key_files_.clear();
    kept_key_.reset();
    given_password_.clear();
}

// Keeps a pointer to properties, so the object must stay alive until make_resp puts another in its
// place. Tokens read before a parse failure stay in tokens_ until clear.
void KyvpSessionClientAuthHandler::load_challenge(ivra::ByteView challenge, proto::KyvpSessionProperties& properties) {
    properties_ = &properties;
    try {
        while (!challenge.empty()) {
            std::size_t used = 0;
            tokens_.push_back(KyvsaAuthToken::parse(challenge, used));
            challenge = challenge.subspan(used);
        }
    } catch (const KyvsaAuthException& e) {
        ivra::log_debug(owner, L"load_challenge aborted [auth_exception].");
        throw KyvpException(owner, e);
    }
    // Decided once, at load time: without a user name there is nothing to prompt for, and a
    // password given up front makes prompts needless. request_pphrase, clear_pphrase and the key
    // code read this flag, so a password typed later does not change it.
    pphrase_not_required_ = properties.username.empty() || !properties.passphrase.empty();
    if (!properties.passphrase.empty()) given_password_ = properties.passphrase;
    prepare_key_sources();
    ivra::log_debug(owner, L"load_challenge done.");
}

// Every kind but public_key counts as a password token here, challenge-response included;
// can_make_further_resp uses the two flags to decide which material still matters.
void KyvpSessionClientAuthHandler::prepare_key_sources() {
    has_password_token_ = has_public_key_token_ = false;
    for (const auto& t : tokens_) {
        if (t->kind() == TokenKind::public_key)
            has_public_key_token_ = true;
        else
            has_password_token_ = true;
    }
    const auto& c = settings_.credentials;
    IdentityFileSearch search{.key_directory = c.identity_search_dir,
                              .identity_files = c.identity_files,
                              .selector = c.ident_select,
                              .local_user = ivra::text::from_utf8(ivra::platform::local_user_name()),
                              .remote_user = properties_->username,
                              .home = settings_.home};
    const auto files = find_identity_files(search);
    key_files_.assign(files.begin(), files.end());
    current_key_file_.reset();
    file_index_ = 0;
    // key_files_ must be filled before this call, because pre_fetch_pka_keys drains it when it
    // gathers the keys up front. A true result makes make_pka_resp read pre_fetched_ alone; a
    // false one leaves the files queued to be opened one at a time.
    keys_pre_fetched_ = pre_fetch_pka_keys();
}

// Finds the row of the token's method and lets the token through if its pass is running, its kind
// agrees, its setting is on and, for password methods, a prompt is left. A method without a row
// gives false.
bool KyvpSessionClientAuthHandler::is_token_enabled(const KyvsaAuthToken& token, bool password_pass,
                                                    bool public_key_pass, std::int32_t attempts) {
    const auto& s = settings_.switches;
    // A declined prompt closes the password methods as if the limit were reached; the public_key
    // row below is not bound by it.
    const bool under_limit = !password_declined_ && attempts < static_cast<std::int32_t>(properties_->num_pw_prompts);
    struct Row {
        TokenMethod method;
        bool pass, setting;
        const wchar_t* notice;
        bool under_limit;
    };
    const Row rows[] = {
        {TokenMethod::local_password, password_pass, s.local_password_auth,
         L"Local password authentication was skipped subject to client configuration.", under_limit},
        {TokenMethod::pam, password_pass, s.pam_auth,
         L"PAM authentication was skipped subject to client configuration.", under_limit},
        {TokenMethod::public_key, public_key_pass, s.pubkey_auth,
         L"Public key authentication was skipped subject to client configuration.", true},
        {TokenMethod::windows_logon, password_pass, s.winlogon_user_auth,
         L"Windows logon authentication was skipped subject to client configuration.", under_limit},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        const Row& r = rows[i];
        if (token.method() != r.method || !r.pass) continue;
        // The method's own setting decides which pass may answer the token; the kind must agree with it.
        const bool kind_fits = (token.kind() == TokenKind::public_key) == (r.method == TokenMethod::public_key);
        if (!kind_fits) return false;
        if (!r.setting) {
            if (!warned_[i]) {
                warned_[i] = true;
                KyvTerminalLogger::print(true, L"%ls", r.notice);
                ivra::log_info(owner, L"%ls", r.notice);
            }
            return false;
        }
        return r.under_limit;
    }
    return false;
}

ivra::SecureBytes KyvpSessionClientAuthHandler::make_resp(proto::KyvpSessionProperties& properties) {
    properties_ = &properties;
    if (!given_password_.empty()) properties.passphrase = given_password_;
    kept_key_.reset();
    const bool prior = settings_.switches.pubkey_auth_prior;
    ivra::Bytes out;
    try {
        // A nonzero last_method_ means that an earlier round sent a response and the login still
        // goes on. With num_pw_prompts 3 and attempts_ 1 after a password, the text invites
        // another try; at attempts_ 3, or after a key, it does not.
        if (prior && last_method_ != 0) {
            const bool more = attempts_ < static_cast<std::int32_t>(properties.num_pw_prompts);
            KyvTerminalLogger::print(true, L"%ls",
                                     last_method_ == static_cast<std::uint8_t>(TokenKind::public_key) || !more
                                         ? L"Permission denied."
                                         : L"Permission denied, please try again.");
        }
        // Without key priority the password is asked for before any token is handled, so that
        // encrypted key files and password tokens share the one answer.
        if (!prior) request_pphrase(L"", L"", true);
        if (prior) {
            // Passwords are tried only if the key pass wrote no byte. After a key response the
            // round ends here, and a further round takes the next key.
            if (make_resp_by_methods(out, false, true) == 0) make_resp_by_methods(out, true, false);
        } else {
            make_resp_by_methods(out, true, true);
        }
    } catch (const IvraException& e) {
        clear_pphrase(false);
        ivra::wipe(out);
        const wchar_t* kind = dynamic_cast<const ivra::IvraStdException*>(&e)       ? L"std_exception"
                              : dynamic_cast<const ivra::IvraRuntimeException*>(&e) ? L"run_time_exception"
                                                                                    : L"kyv_proto_exception";
        ivra::log_debug(owner, L"make_resp aborted [%ls]. %ls", kind, e.message().c_str());
        throw;
    }
    ivra::log_debug(owner, L"make_resp done (len=%zu).", out.size());
    ivra::SecureBytes response(out.begin(), out.end());
    ivra::wipe(out);
    return response;
}

std::size_t KyvpSessionClientAuthHandler::make_resp_by_methods(ivra::Bytes& out, bool password_pass,
                                                               bool public_key_pass) {
    // The count is frozen for the round: with num_pw_prompts 1 and two password tokens, the first
    // raises attempts_ to 1, yet the second still compares 0 < 1 and is answered with the same
    // password. first_password makes the pair count as one attempt.
    const std::int32_t attempts = attempts_;
    bool first_password = true;
    const std::size_t start = out.size();
    for (auto& t : tokens_) {
        if (!is_token_enabled(*t, password_pass, public_key_pass, attempts)) continue;
        try {
            make_resp_for_token(out, *t, first_password);
        } catch (const KyvpException&) {
            // This exception already carries its reason, such as reason_signal from a prompt, so
            // it is passed on without wrapping.
            throw;
        } catch (const IvraException& e) {
            // A token that refuses its material (an encrypted token without a data key) ends the login.
            throw KyvpException(owner, e);
        }
    }
    ivra::log_debug(owner, L"make_resp done (resp_len=%zu).", out.size() - start);
    return out.size() - start;
}

std::size_t KyvpSessionClientAuthHandler::make_resp_for_token(ivra::Bytes& out, KyvsaAuthToken& token,
                                                              bool& first_password) {
    token.clear_secret();
    const std::size_t start = out.size();
    if (token.kind() == TokenKind::public_key) {
        auto& pka = static_cast<KyvsaPKAToken&>(token);
        pka.set_ecurve_keys_accepted(is_feature_supported(Feature::agent_capability, properties_->peer_proto_ver));
        // last_method_ holds a TokenKind value, 4 for keys, not the TokenMethod value 3; make_resp
        // compares it on that basis. It keeps its old value when no key gave a response.
        if (make_pka_resp(out, pka) > 0) last_method_ = static_cast<std::uint8_t>(TokenKind::public_key);
        return out.size() - start;
    }
    static constexpr const wchar_t* asking[] = {
        L"",
        L"make_resp request_pphrase_with_pubkey_auth_prior_for_plain_pw ...",
        L"make_resp request_pphrase_with_pubkey_auth_prior_for_hashed ...",
        L"make_resp request_pphrase_with_pubkey_auth_prior_for_encrypted_pw ...",
        L"",
        L"make_resp request_pphrase_with_pubkey_auth_prior_for_chresp ..."};
    if (token.kind_byte() < std::size(asking) && *asking[token.kind_byte()] != L'\0')
        ivra::log_debug(owner, L"%ls", asking[token.kind_byte()]);
    request_pphrase(L"", L"", false);
    if (password_declined_ && properties_->passphrase.empty()) {
        ivra::log_debug(owner, L"make_resp_for_token skipped [password_declined].");
        return 0;
    }
    if (auto* encrypted = dynamic_cast<token::KyvsaEncryptedToken*>(&token))
        encrypted->set_key(keys_.get_data_encryption_key());
    if (token.kind() == TokenKind::challenge_response) {
        auto* digest = dynamic_cast<token::KyvsaSimpleKindDigestToken*>(&token);
        if (!digest) throw KyvpException(owner, L"Unknown type of challenge response.", Reason::none);
        const ivra::SecureBytes user = token::secret_host_bytes(properties_->username);
        digest->set_user_name(user);
    }
    token.make_resp(properties_->passphrase);
    // Room for the 4-byte header is checked before writing and the true size after it.
    // response_capacity bounds the whole response, so earlier tokens of the same round use up part
    // of it.
    if (out.size() + 4 > response_capacity)
        throw KyvpException(owner, L"Querying a response was failed.", Reason::none);
    token.write_response(out);
    if (out.size() > response_capacity) {
        out.resize(start);
        throw KyvpException(owner, L"Querying a response was failed.", Reason::none);
    }
    if (first_password) {
        ++attempts_;
        first_password = false;
    }
    if (out.size() > start) last_method_ = token.kind_byte();
    return out.size() - start;
}

// Prompts only if no test in the chain finds a reason not to. The user name is tested beside
// pphrase_not_required_ because that flag dates from load_challenge and the properties may have
// changed since. A skipped prompt is no error: callers go by the passphrase that properties_ then
// holds.
void KyvpSessionClientAuthHandler::request_pphrase(const std::wstring& prompt_word, const std::wstring& message,
                                                   bool for_key) {
    if (pphrase_not_required_) {
        ivra::log_debug(owner, L"request_pphrase skipped [not_required].");
    } else if (properties_->username.empty()) {
        ivra::log_debug(owner, L"request_pphrase skipped [username_empty].");
    } else if (!properties_->passphrase.empty()) {
        ivra::log_debug(owner, L"request_pphrase skipped [non_empty_already_set].");
    } else if (password_declined_) {
        ivra::log_debug(owner, L"request_pphrase skipped [declined].");
    } else {
        if (!properties_->input_passphrase(prompt_word, message, for_key)) {
            // An interrupt ends the login at once; an end of input answers no, once for this login.
            if (ivra::platform::stop_signal() != 0) {
                ivra::log_info_always(owner, L"Internal error.");
                throw KyvpException(owner, Reason{reason_signal});
            }
            // From here on is_token_enabled rejects the password methods and can_make_further_resp
            // offers no password round, while keys may still be tried.
            password_declined_ = true;
            ivra::log_debug(owner, L"request_pphrase done [no_answer].");
            return;
        }
        ivra::log_debug(owner, L"request_pphrase done.");
    }
}

void KyvpSessionClientAuthHandler::clear_pphrase(bool keep) {
    if (keep) return;
    if (pphrase_not_required_) {
        ivra::log_debug(owner, L"clear_pphrase skipped [not_required].");
        return;
    }
    properties_->clear_passphrase();
    ivra::log_debug(owner, L"clear_pphrase done.");
}

// A file that was left half read counts as well as the queue, because with key priority a round
// stops at the first key that gives a response.
bool KyvpSessionClientAuthHandler::has_next_key_file() {
    return (current_key_file_ && current_key_file_->has_next()) || !key_files_.empty();
}

// True means that material is left to try, not that make_resp will produce bytes, since each
// remaining key may still be skipped. Keys are looked at before passwords, in the order in which
// make_resp uses them.
bool KyvpSessionClientAuthHandler::can_make_further_resp(const proto::KyvpSessionProperties& properties) {
    ivra::log_debug(owner, L"can_make_further_resp ...");
    if (!settings_.switches.pubkey_auth_prior) {
        ivra::log_debug(owner, L"can_make_further_resp done (0, no_pubkey_auth_prior).");
        return false;
    }
    if (properties.auth_retry_support == 0) {
        ivra::log_debug(owner, L"can_make_further_resp done (0, no_auth_retry).");
        return false;
    }
    if (has_public_key_token_ && settings_.switches.pubkey_auth &&
        (keys_pre_fetched_ ? !pre_fetched_.empty() : has_next_key_file())) {
        ivra::log_debug(owner, !keys_pre_fetched_ && current_key_file_ && current_key_file_->has_next()
                                   ? L"can_make_further_resp done (1, parsing_key_file)."
                                   : L"can_make_further_resp done (1, finding_key_file).");
        return true;
    }
    const auto& s = settings_.switches;
    if (has_password_token_ && (s.pam_auth || s.winlogon_user_auth || s.local_password_auth)) {
        // With num_pw_prompts 3, attempts_ 2 allows one more round and attempts_ 3 ends the
        // password rounds.
        const bool under = !password_declined_ && attempts_ < static_cast<std::int32_t>(properties.num_pw_prompts);
        ivra::log_debug(owner, L"can_make_further_resp done (%d, under_limit_pw_auth_prompts).", int(under));
        return under;
    }
    return false;
}

// Otherwise the key object of the last key response lives until the next make_resp or clear.
void KyvpSessionClientAuthHandler::drop_private_key() {
    kept_key_.reset();
}

// ---- public keys ---------------------------------------------------------------------------------------------------

bool KyvpSessionClientAuthHandler::pre_fetch_pka_keys() {
    // False means that nothing was gathered and key_files_ is untouched, so make_pka_resp can open
    // the files itself. For that reason each refusal comes before fetch_file_bound_keys.
    pre_fetched_.clear();
    // The negotiation decided whether the agent is used; a dead or silent agent was already found out there.
    if (properties_->key_agent_auth == 0) {
        ivra::log_debug(owner, L"pre_fetch_pka_keys skipped [no_ssh_key_agent].");
        return false;
    }
    if (properties_->ident_bound_agent != 0) {
        ivra::log_debug(owner, L"pre_fetch_pka_keys skipped [priv_key_path_bound_ssh_key_agent].");
        return false;
    }
    if (properties_->auth_retry_support == 0) {
        ivra::log_debug(owner, L"pre_fetch_pka_keys skipped [no_auth_retry].");
        return false;
    }
    if (!fetch_ssh_agent_keys()) {
        ivra::log_debug(owner, L"pre_fetch_pka_keys skipped [no_need_found_on_fetching_ssh_agent_keys].");
        return false;
    }
    // The agent keys have to be in the list already, as each file key is looked up among them and
    // merged into the entry it matches.
    fetch_file_bound_keys();
    // Agent keys alone, then agent keys bound to a file (both by agent index), then file keys by file index.
    const auto group = [](const KyvpSessionClientAuthKey& k) {
        if (k.file_index == KyvpSessionClientAuthKey::none) return 0;
        return k.agent_index != KyvpSessionClientAuthKey::none ? 1 : 2;
    };
    // Example: agent keys 0, 1 and 2, with one file key matching agent key 1 and another matching
    // none, come out as 0, 2, 1 and then the unmatched file key.
    std::stable_sort(pre_fetched_.begin(), pre_fetched_.end(), [&](const auto& a, const auto& b) {
        if (group(a) != group(b)) return group(a) < group(b);
        return group(a) < 2 ? a.agent_index < b.agent_index : a.file_index < b.file_index;
    });
    for (std::size_t i = 0; i < pre_fetched_.size(); ++i) {
        const auto& k = pre_fetched_[i];
        ivra::log_debug(owner, L"debug_dump_pre_fetched_keys [%zu] agent=%d(%zu) path=%ls text=%zu", i,
                        int(!k.agent_public_key.empty()), k.agent_public_key.size(), k.path.c_str(), k.key_text.size());
    }
    return true;
}

// Adds one entry per agent key, with agent_index set but no file_index yet, which marks the entry
// as free for a file key to claim. No agent and an agent without keys both give false.
bool KyvpSessionClientAuthHandler::fetch_ssh_agent_keys() {
    const auto agent = KyvsaPKAToken::key_agent_list_keys();
    if (!agent.agent_present) {
        ivra::log_debug(owner, L"fetch_ssh_agent_keys skipped [agent_not_working].");
        return false;
    }
    if (agent.count == 0) {
        ivra::log_debug(owner, L"fetch_ssh_agent_keys skipped [no_agent_keys_found].");
        return false;
    }
    // The list is a run of pairs, key blob and comment, and take_agent_string moves rest past each
    // string. A list that ends before count pairs is an error, not a shorter list.
    ivra::ByteView rest(agent.list);
    for (std::uint32_t index = 0; index < agent.count; ++index) {
        const auto blob = KyvsaPKAToken::take_agent_string(rest);
        if (!blob) {
            ivra::log_debug(owner, L"fetch_ssh_agent_keys aborted [unexpected_read_for_rfc4253_key]");
            throw KyvsaAuthException(owner);
        }
        const auto comment = KyvsaPKAToken::take_agent_string(rest);
        if (!comment) {
            ivra::log_debug(owner, L"fetch_ssh_agent_keys aborted [unexpected_read_for_rfc4253_key_comment]");
            throw KyvsaAuthException(owner);
        }
        KyvpSessionClientAuthKey key;
        key.agent_index = index;
        key.agent_public_key.assign(blob->begin(), blob->end());
        key.algorithm_name = KyvpSessionClientAuthKey::alg_name_of_blob(*blob);
        key.comment = ivra::string::from_host_bytes(std::string(ivra::as_chars(*comment)));
        pre_fetched_.push_back(std::move(key));
    }
    return true;
}

void KyvpSessionClientAuthHandler::fetch_file_bound_keys() {
    while (!key_files_.empty()) {
        const std::wstring path = key_files_.front();
        key_files_.pop_front();
        std::shared_ptr<const ivra::IvraX509Certificate> certificate = find_rsa_cert(path);
        security::KyvsKeyFile file(path, {});
        while (auto item = file.take_next()) {
            if (!security::is_private_key_item(*item)) {
                ivra::log_debug(owner, L"fetch_file_bound_keys skipped [no_private_key]");
                continue;
            }
            const bool encrypted = security::is_encrypted_private_key_item(*item);
            ivra::SecretText text(ivra::string::from_host_bytes(item->text));
            ivra::wipe(ivra::MutableByteView(reinterpret_cast<std::uint8_t*>(item->text.data()), item->text.size()));
            const ivra::Bytes blob = blob_of(text);
            // Only an agent entry that no file has claimed can match. If two files hold the same
            // key, the first completes the agent entry and the second gets an entry of its own.
            auto match = std::find_if(pre_fetched_.begin(), pre_fetched_.end(), [&](const auto& k) {
                return !blob.empty() && k.agent_public_key == blob && k.file_index == KyvpSessionClientAuthKey::none;
            });
            KyvpSessionClientAuthKey* key = nullptr;
            if (!blob.empty())
                ivra::log_debug(owner, match != pre_fetched_.end() ? L"find_fetched_ssh_agent_key done (found)."
                                                                   : L"find_fetched_ssh_agent_key done (not_found).");
            if (match != pre_fetched_.end()) {
                key = &*match;
            } else {
                // The new entry has no agent_public_key, so make_pka_token_resp_on_key will work
                // from the key text.
                pre_fetched_.emplace_back();
                key = &pre_fetched_.back();
            }
            // Counts private keys over all files: two keys in the first file get 0 and 1, the
            // first key of the next file gets 2.
            key->file_index = file_index_++;
            key->encrypted = encrypted;
            key->key_text = std::move(text);
            key->path = path;
            key->certificate = certificate;
        }
    }
    ivra::log_debug(owner, L"fetch_file_bound_keys done (pre_fetched=%zu).", pre_fetched_.size());
}

// Takes keys from one of two sources, the pre-fetched list or the files, and returns the bytes
// added. With key priority it stops at the first key that gives a response; otherwise every usable
// key adds one.
std::size_t KyvpSessionClientAuthHandler::make_pka_resp(ivra::Bytes& out, KyvsaPKAToken& token) {
    const bool prior = settings_.switches.pubkey_auth_prior;
    const std::size_t start = out.size();
    if (keys_pre_fetched_) {
        while (!pre_fetched_.empty()) {
            // The key is removed before it is tried, so neither a failing entry nor one the server
            // refused comes round again.
            KyvpSessionClientAuthKey key = std::move(pre_fetched_.front());
            pre_fetched_.pop_front();
            if (make_pka_token_resp_on_key(key, out, token) > 0) {
                if (prior) {
                    ivra::log_debug(owner, L"make_pka_resp_by_pre_fetched_keys generated [pubkey_auth_prior]");
                    break;
                }
            } else {
                ivra::log_debug(owner, L"make_pka_resp_by_pre_fetched_keys not_generated, go_next");
            }
        }
        ivra::log_debug(owner, L"make_pka_resp_by_pre_fetched_keys done (%zu, pre_fetched=%zu).", out.size() - start,
                        pre_fetched_.size());
        return out.size() - start;
    }
    while (true) {
        if (!current_key_file_) {
            if (key_files_.empty()) break;
            current_key_file_ = security::KyvsKeyFile::create(key_files_.front(), {});
            key_files_.pop_front();
        }
        ivra::log_debug(owner, L"make_pka_resp on_key_file (%ls).", current_key_file_->path().c_str());
        // The loop moves on because this call resets current_key_file_ once it has read to the
        // end. If it stops earlier, it has produced a response with key priority on, and that
        // breaks the loop here.
        if (make_pka_resp_over_kfile(out, token) > 0) {
            if (prior) {
                ivra::log_debug(owner, L"make_pka_resp generated [pubkey_auth_prior]");
                break;
            }
        } else {
            ivra::log_debug(owner, L"make_pka_resp not_generated, go_next");
        }
    }
    ivra::log_debug(owner, L"make_pka_resp done (%zu).", out.size() - start);
    return out.size() - start;
}

// Tries the private keys of the open file in order; the caller must have opened it. Reaching the
// end resets current_key_file_, which tells make_pka_resp to turn to the next file.
std::size_t KyvpSessionClientAuthHandler::make_pka_resp_over_kfile(ivra::Bytes& out, KyvsaPKAToken& token) {
    if (!current_key_file_) {
        ivra::log_info_always(owner, L"Internal error.");
        throw ivra::IvraIllegalStateException(owner, L"Internal error.");
    }
    const std::size_t start = out.size();
    const bool agent = properties_->key_agent_auth != 0;
    while (true) {
        auto item = current_key_file_->take_next();
        if (!item) {
            current_key_file_.reset();
            break;
        }
        if (!security::is_private_key_item(*item)) continue;
        KyvpSessionClientAuthKey key;
        key.encrypted = security::is_encrypted_private_key_item(*item);
        key.key_text = ivra::SecretText(ivra::string::from_host_bytes(item->text));
        ivra::wipe(ivra::MutableByteView(reinterpret_cast<std::uint8_t*>(item->text.data()), item->text.size()));
        key.path = current_key_file_->path();
        // With an agent in use, the public part is taken out so that the agent can sign even if
        // the file is encrypted; without one it stays empty and the key text is used.
        if (agent) {
            key.agent_public_key = blob_of(key.key_text);
            if (key.agent_public_key.empty())
                ivra::log_debug(owner, L"make_pka_resp_over_kfile rfc4253_key_not_found.");
        }
        key.certificate = find_rsa_cert(key.path);
        const std::size_t n = make_pka_token_resp_on_key(key, out, token);
        // The file stays open at this point, so the next round goes on with the item after this
        // key.
        if (n > 0 && settings_.switches.pubkey_auth_prior) {
            ivra::log_debug(owner, L"make_pka_resp_over_kfile generated [pubkey_auth_prior].");
            break;
        }
        if (n == 0) ivra::log_debug(owner, L"make_pka_resp_over_kfile not_generated, go_next");
    }
    ivra::log_debug(owner, L"make_pka_resp_over_kfile done (%zu).", out.size() - start);
    return out.size() - start;
}

// Loads one key into the token and writes its response. Returns 0 for a key that cannot be used,
// which the callers take as the cue to try the next one; a stop signal or an overfull response
// throws instead.
std::size_t KyvpSessionClientAuthHandler::make_pka_token_resp_on_key(const KyvpSessionClientAuthKey& key,
                                                                     ivra::Bytes& out, KyvsaPKAToken& token) {
    const auto skipped = [&](const ivra::IvraException& e, const wchar_t* log) {
        const std::wstring detail = notice_detail(key.path, e);
        KyvTerminalLogger::print(true, L"Loading the key was skipped (%ls).", detail.c_str());
        ivra::log_info(owner, L"Loading the key was skipped (%ls). %hs", detail.c_str(), e.what());
        ivra::log_debug(owner, L"%ls", log);
        return std::size_t{0};
    };
    const auto failed = [&](const ivra::IvraException& e, const wchar_t* log) {
        const std::wstring detail = notice_detail(key.path, e);
        KyvTerminalLogger::print(true, L"Loading the key or creating response for authentication was failed (%ls).",
                                 detail.c_str());
        ivra::log_info(owner, L"Loading the key or creating response for authentication was failed (%ls). %hs",
                       detail.c_str(), e.what());
        ivra::log_debug(owner, L"%ls", log);
        return std::size_t{0};
    };
    // One token object serves key after key, so the previous key's material must go first.
    token.clear_secret();
    bool by_agent = !key.agent_public_key.empty();
    const auto use_text = [&] {
        token.set_private_key_text(key.key_text.view());
        if (key.certificate) token.set_certificate(key.certificate->get_encoded());
    };
    if (by_agent) {
        try {
            token.set_rfc4253_pubkey_to_sign(key.agent_public_key);
            if (key.certificate) token.set_certificate(key.certificate->get_encoded());
        } catch (const KyvsaUnsupportedAuthKeyException& e) {
            return skipped(e, L"make_pka_token_resp_on_key skipped [ecurve_key_not_supported].");
        } catch (const KyvsaAuthException&) {
            ivra::log_debug(owner, L"make_pka_token_resp_on_key cannot_sign_via_rfc4253_key_by_key_agent");
            // The agent cannot sign with this key, so text from a file is the second way; a key
            // that came from the agent alone has none and gives 0 without a notice. by_agent must
            // turn false so that an encrypted key asks for its pass phrase below.
            if (key.key_text.empty()) return 0;
            by_agent = false;
            use_text();
        }
    } else {
        use_text();
    }
    const bool prior = settings_.switches.pubkey_auth_prior;
    // This branch does not prompt: the key gets one try with the pass phrase at hand, and a
    // refusal skips it.
    if (!prior || pphrase_not_required_) {
        try {
            token.make_resp(properties_->passphrase);
        } catch (const KyvsaAuthException& e) {
            return failed(e, L"make_pka_token_resp_on_key skipped [make_resp_failed].");
        }
    } else {
        // Only a key that is protected by a pass phrase asks for one; a clear key or an agent's key that fails is
        // skipped.
        std::wstring notice = L"Authenticating with a key";
        // The text grows with what is known, for example "Authenticating with a key of id_rsa for
        // public key at remote site". An agent's key without a path is named by its comment and
        // algorithm instead.
        if (!key.path.empty()) notice += L" of " + key.path;
        if (by_agent) {
            notice += L" using PuTTY pageant";
            if (key.path.empty() && (!key.comment.empty() || !key.algorithm_name.empty())) {
                notice += L" (" + key.comment;
                if (!key.comment.empty() && !key.algorithm_name.empty()) notice += L", ";
                notice += key.algorithm_name + L")";
            }
        }
        notice += L" for public key";
        if (!properties_->username.empty() && !properties_->host.empty())
            notice += L" at " + properties_->username + L"@" + properties_->host;
        else
            notice += L" at remote site";
        bool done = false;
        if (!key.encrypted || by_agent) {
            try {
                // An empty pass phrase is enough here, as the text is clear or the agent holds the
                // key. Success sets done, which skips the prompt loop.
                token.make_resp(ivra::SecretText{});
                ivra::log_debug(owner, L"make_pka_token_resp_on_key key_loaded [without_passphrase].");
                KyvTerminalLogger::print(false, L"%ls", notice.c_str());
                ivra::log_info(owner, L"%ls", notice.c_str());
                done = true;
            } catch (const KyvsaAuthException& e) {
                return failed(e, L"make_pka_token_resp_on_key skipped [make_resp_failed].");
            }
        }
        const auto limit = static_cast<std::int32_t>(properties_->num_pw_prompts);
        std::wstring last_failure;  // the message of the last refused pass phrase, for the notice
        // This count belongs to the key alone and does not touch attempts_. With num_pw_prompts 3
        // the prompts come at attempt 0, 1 and 2, and attempt 3 reports the last refusal; a limit
        // of 0 gives up without asking.
        for (std::int32_t attempt = 0; !done; ++attempt) {
            if (attempt >= limit) {
                const KyvsaAuthException e(owner, last_failure);
                return failed(e, L"make_pka_token_resp_on_key skipped [over_limit_num_pw_prompts].");
            }
            if (!notice.empty()) ivra::log_info(owner, L"%ls", notice.c_str());
            properties_->clear_passphrase();
            properties_->input_passphrase(L"Passphrase for the key", notice, true);
            if (ivra::platform::stop_signal() != 0) {
                ivra::log_info_always(owner, L"Internal error.");
                throw KyvpException(owner, Reason{reason_signal});
            }
            try {
                token.make_resp(properties_->passphrase);
                ivra::log_debug(owner, L"make_pka_token_resp_on_key key_loaded.");
                done = true;
            } catch (const KyvsaAuthException& e) {
                // A refused empty answer is taken as passing on this key; other keys still get
                // their turn.
                if (properties_->passphrase.empty())
                    return skipped(e, L"make_pka_token_resp_on_key skipped [passphrase_empty].");
                // The message is saved for the over-limit notice. Emptying notice keeps the next
                // prompt from showing and logging it again.
                last_failure = e.message();
                properties_->clear_passphrase();
                notice.clear();
            }
        }
        if (!given_password_.empty()) properties_->passphrase = given_password_;
    }
    const std::size_t start = out.size();
    token.write_response(out);
    if (out.size() > response_capacity) {
        out.resize(start);
        ivra::log_debug(owner, L"make_pka_token_resp_on_key aborted [query_failed].");
        throw KyvpException(owner, L"Querying a response was failed.", Reason::none);
    }
    // The token gives up its key object here, and a later key that gives a response replaces an
    // earlier one. A token with nothing to release leaves kept_key_ as it is.
    if (auto key_object = token.release_private_key()) kept_key_ = std::move(key_object);
    ivra::log_debug(owner, L"make_pka_token_resp_on_key done (%zu).", out.size() - start);
    return out.size() - start;
}

}  // namespace kyv::auth
