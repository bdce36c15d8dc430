/*
 * Drives the check of a server's identity along its two routes: a certificate judged against trust
 * stores, and a bare host key judged against known_hosts. On both, a handler is given the
 * certificate or the public key, then the encoded exchange key and a signature over it, and
 * validate() decides from these together. The fixture keeps a CA on disk, the stores loaded from
 * it and separate RSA keys for CA, server and exchange, so a signature by the wrong key is easily
 * made. Name matching, path dates, revocation and damaged trust files are tested by direct calls.
 */
#include "auth/server_cert_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "runtime/security/certificate.h"
#include "runtime/security/exception.h"
#include "runtime/security/signature.h"
#include "runtime/text.h"
#include "test_keys.h"

using namespace kyv;
using namespace kyv::auth;

namespace {

// Accepts whatever it is asked, so a refusal in these tests comes from some other check. The count
// shows whether known_hosts had to ask at all.
struct Yes final : KyvpKnownHostsKeyConfirmationEventHandler {
    int asked = 0;
    std::unique_ptr<KyvpKnownHostsKeyConfirmationEventResponse> respond(KyvpKnownHostsKeyConfirmationEvent&) override {
        ++asked;
        return KyvpKnownHostsKeyConfirmationEventResponse::create(true);
    }
};

// The signer keeps state between calls: the key has to be set first, then the data fed in, and
// sign() closes the computation.
ivra::Bytes sign(const ivra::IvraPrivateKey& key, ivra::ByteView data) {
    auto s = ivra::IvraSignature::get_instance(L"SHA256WithRSA");
    s->init_sign(key);
    s->update(data);
    return s->sign();
}

std::string pem(ivra::ByteView der) {
    // The parser moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* p = der.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    // The memory behind data belongs to the BIO, so it has to be copied before the BIO is freed.
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    X509_free(c);
    return out;
}

// Three keys with separate roles: ca_key signs certificates, server_key is the one a certificate
// vouches for, and exchange is the key the server sends signed. A test breaks one link of that
// chain at a time and expects a refusal.
class ServerCert : public ::testing::Test {
  protected:
    std::filesystem::path dir = test::fresh_directory("server-cert");
    std::unique_ptr<ivra::IvraPrivateKey> ca_key = test::rsa_private(2048, 10);
    std::unique_ptr<ivra::IvraPrivateKey> server_key = test::rsa_private(2048, 11);
    std::unique_ptr<ivra::IvraPrivateKey> exchange = test::rsa_private(2048, 12);
    // Kept beside its DER form because make_certificate takes the issuer as an X509. The fixture
    // owns it and frees it in TearDown.
    X509* ca = nullptr;
    ivra::Bytes ca_der;
    TrustStores stores;
    Yes yes;

    void SetUp() override {
        // Self-signed: there is no issuer, and ca_key is both the certified key and the signing
        // key. Its dates run from ten days ago to thirty days ahead, wide enough to enclose the
        // certificates issued below, so a date failure there is the server certificate's own.
        ca_der =
            test::make_certificate({{"CN", "Test CA"}}, *ca_key, nullptr, *ca_key, true, -86400 * 10, 86400 * 30, &ca);
        std::ofstream(dir / "ca.pem") << pem(ca_der);
        // The PEM file is already closed here, as its stream was a temporary, so the load sees the
        // whole certificate.
        stores = TrustStores::load(ivra::text::from_utf8((dir / "ca.pem").string()), L"");
    }
    void TearDown() override { X509_free(ca); }

    // The same bytes serve as the signed data and as the key handed to the handler; if the two
    // differed, the signature would not match.
    ivra::Bytes signed_key() const { return test::encoded(*exchange->public_key()); }

    // Issues a certificate for cn under the fixture's CA and checks it for host. The dates are
    // offsets in seconds from now, so the defaults run from an hour ago to a day ahead. A signer
    // other than null replaces the server's key for the signature alone, leaving the certificate
    // good.
    bool check_certificate(const std::string& cn, const std::string& host, CertificateChecks checks = {},
                           long from = -3600, long to = 86400, const ivra::IvraPrivateKey* signer = nullptr) {
        ivra::Bytes der =
            test::make_certificate({{"O", "Example"}, {"CN", cn}}, *server_key, ca, *ca_key, false, from, to);
        KyvpSessionServerCertHandler handler(ivra::text::from_utf8(host), checks, false, stores,
                                             security::StrictHostKeyChecking::ask, &yes, L"");
        // The three setters only supply material; the verdict is reached in validate(), so they
        // come before it.
        handler.set_server_cert(der);
        handler.set_signed_key(signed_key());
        handler.set_signature(sign(signer ? *signer : *server_key, signed_key()));
        bool ok = handler.validate();
        if (ok) {
            // The server key is read after a success only, when the exchange key has been decoded.
            // Its encoding must be as long as the one that was sent.
            EXPECT_EQ(handler.get_server_key().encoded().size(), test::encoded(*exchange->public_key()).size());
        }
        return ok;
    }
};

}  // namespace

TEST_F(ServerCert, ChainCommonNameDatesAndSignature) {
    EXPECT_TRUE(check_certificate("server.a.test", "server.a.test"));
    // The star stands for more than one label here: "x.y" is covered. The bare domain in the next
    // line is not, because the dot after the star has to be matched too.
    EXPECT_TRUE(check_certificate("*.a.test", "x.y.a.test"));
    EXPECT_FALSE(check_certificate("*.a.test", "a.test"));
    EXPECT_FALSE(check_certificate("other.test", "server.a.test"));
    EXPECT_TRUE(check_certificate("other.test", "server.a.test", {.ignore_cert_cn_invalid = true}));
    // Valid from two days ago until one day ago. The next check repeats these dates with the
    // switch on, which shows that the dates were the sole reason for the refusal.
    EXPECT_FALSE(check_certificate("server.a.test", "server.a.test", {}, -86400 * 2, -86400));  // expired
    EXPECT_TRUE(
        check_certificate("server.a.test", "server.a.test", {.ignore_cert_date_invalid = true}, -86400 * 2, -86400));
    // Another key's signature over the exchange key: refused, with the notice on standard error.
    EXPECT_FALSE(check_certificate("server.a.test", "server.a.test", {}, -3600, 86400, exchange.get()));
}

TEST_F(ServerCert, UnknownIssuerOnlyWithItsSwitch) {
    auto other_key = test::rsa_private(2048, 13);
    X509* other = nullptr;
    test::make_certificate({{"CN", "Other CA"}}, *other_key, nullptr, *other_key, true, -3600, 86400, &other);
    // The certificate is sound in itself and names the right host; its issuer is simply absent
    // from the fixture's stores.
    ivra::Bytes der = test::make_certificate({{"CN", "h.test"}}, *server_key, other, *other_key, false);
    // The DER bytes stand on their own, so the issuer can go as soon as the certificate is signed.
    X509_free(other);
    // Ignoring unknown CAs helps only where there is no trust anchor at all.
    for (bool anchored : {false, true}) {
        for (bool ignore : {false, true}) {
            KyvpSessionServerCertHandler handler(L"h.test", {.ignore_unknown_ca = ignore}, false,
                                                 anchored ? stores : TrustStores::load(L"", L""),
                                                 security::StrictHostKeyChecking::ask, &yes, L"");
            handler.set_server_cert(der);
            handler.set_signed_key(signed_key());
            handler.set_signature(sign(*server_key, signed_key()));
            // Of the four combinations one passes: no anchor and the switch on. With an anchor
            // loaded the switch has no effect, so a configured CA file cannot be bypassed by it.
            EXPECT_EQ(handler.validate(), ignore && !anchored) << anchored << ignore;
        }
    }
}

TEST(CommonName, AttributeItselfAndWildcards) {
    auto key = test::rsa_private(2048, 14);
    // The organisation's value contains the text "CN=victim.test". Searching the printed subject
    // for "CN=" could find that first; the attribute itself must be read, giving real.test.
    ivra::Bytes der =
        test::make_certificate({{"O", "CN=victim.test"}, {"CN", "real.test"}}, *key, nullptr, *key, false);
    auto cert = ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(der);
    EXPECT_EQ(get_common_name(*cert), L"real.test");
    // With no CN attribute at all the result is empty, although the organisation still contains
    // the tempting text.
    ivra::Bytes none = test::make_certificate({{"O", "CN=victim.test"}}, *key, nullptr, *key, false);
    EXPECT_EQ(get_common_name(*ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(none)), L"");
    ivra::Bytes nul =
        test::make_certificate({{"CN", std::string("victim.test\0.evil", 17)}}, *key, nullptr, *key, false);
    EXPECT_EQ(get_common_name(*ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(nul)), L"");
    // Comparison ignores case in both the plain and the wildcard form. An empty name matches
    // nothing, not even an empty host, which matters because an empty name is also what
    // get_common_name returns for a certificate without a usable one.
    struct {
        const wchar_t *cn, *host;
        bool match;
    } cases[] = {{L"*", L"any.host", true}, {L"*.a.test", L"X.Y.A.TEST", true}, {L"*.a.test", L"a.test", false},
                 {L"", L"", false},         {L"Host.Test", L"host.test", true}, {L"host.test", L"host.test2", false}};
    for (const auto& c : cases) EXPECT_EQ(matches_common_name(c.cn, c.host), c.match) << c.cn << " " << c.host;
}

TEST_F(ServerCert, HostKeyIsRecordedOnlyAfterItsSignatureVerifies) {
    const std::wstring home = ivra::text::from_utf8(dir.string());
    const auto file = dir / "_kyv" / "known_hosts";
    // A new handler for each run, so known_hosts under home is the one place where an accepted key
    // can be remembered.
    auto run = [&](const ivra::IvraPrivateKey& signer) {
        KyvpSessionServerCertHandler handler(L"host.test", {}, false, stores, security::StrictHostKeyChecking::ask,
                                             &yes, home);
        handler.set_server_pubkey(test::encoded(*server_key->public_key()));
        handler.set_signed_key(signed_key());
        handler.set_signature(sign(signer, signed_key()));
        return handler.validate();
    };
    // The refusal writes a notice to standard error; capturing it keeps the test's output quiet.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(run(*exchange));  // accepted by the user, but the signature is another key's
    testing::internal::GetCapturedStderr();
    // Had the key been stored on the user's yes alone, a server that cannot prove it holds that
    // key would be known from then on.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(run(*server_key));
    EXPECT_TRUE(std::filesystem::exists(file));
    // One question in the refused run and one in the next: the first yes was not remembered,
    // because the signature failed.
    EXPECT_EQ(yes.asked, 2);
    EXPECT_TRUE(run(*server_key));
    EXPECT_EQ(yes.asked, 2);  // known now: nothing asked
}

// What the session reports of the server's key: a host key's fingerprint and description once known_hosts was
// consulted, nothing after a certificate. A signed key that does not decode is an error, not a mere refusal.
TEST_F(ServerCert, HostKeyInfoAndSecurityErrors) {
    // Mode "no" records the new key without asking, so this handler reaches a verdict through
    // known_hosts and has something to report.
    KyvpSessionServerCertHandler by_key(L"host.test", {}, false, stores, security::StrictHostKeyChecking::no, &yes,
                                        ivra::text::from_utf8(dir.string()));
    by_key.set_server_pubkey(test::encoded(*server_key->public_key()));
    by_key.set_signed_key(signed_key());
    by_key.set_signature(sign(*server_key, signed_key()));
    ASSERT_TRUE(by_key.validate());
    KyvpSessionEvent event;
    by_key.get_host_key_info(event);
    // The prefix "SHA256:" takes 7 characters and the 32-byte digest in base64 another 44, its
    // padding included.
    ASSERT_EQ(event.host_key_fingerprint.size(), 7u + 44u);
    EXPECT_EQ(event.host_key_fingerprint.substr(0, 7), L"SHA256:");
    EXPECT_EQ(event.host_key_fingerprint.back(), L'=');
    EXPECT_EQ(event.host_key_text, L"RSA 2048");

    KyvpSessionServerCertHandler by_certificate(L"h.test", {}, false, stores, security::StrictHostKeyChecking::ask,
                                                &yes, L"");
    by_certificate.set_server_cert(test::make_certificate({{"CN", "h.test"}}, *server_key, ca, *ca_key, false));
    by_certificate.set_signed_key(signed_key());
    by_certificate.set_signature(sign(*server_key, signed_key()));
    ASSERT_TRUE(by_certificate.validate());
    KyvpSessionEvent untouched;
    // A value set beforehand shows that the call leaves the event alone; an empty field could not
    // be told from one that was cleared.
    untouched.host_key_text = L"as it was";
    by_certificate.get_host_key_info(untouched);
    EXPECT_EQ(untouched.host_key_text, L"as it was");
    EXPECT_EQ(untouched.host_key_fingerprint, L"");

    const ivra::Bytes garbage{1, 2, 3, 4};
    KyvpSessionServerCertHandler broken(L"h.test", {}, false, stores, security::StrictHostKeyChecking::ask, &yes, L"");
    broken.set_server_cert(test::make_certificate({{"CN", "h.test"}}, *server_key, ca, *ca_key, false));
    broken.set_signed_key(garbage);
    // The signature over the four bytes is genuine and the certificate is good, so the one thing
    // left to fail is decoding the bytes as a key.
    broken.set_signature(sign(*server_key, garbage));
    EXPECT_THROW(broken.validate(), ivra::IvraGeneralSecurityException);
    // After the exception no half-made key is left behind for a caller to pick up.
    EXPECT_FALSE(broken.has_server_key());
}

// The CA file's other items are skipped, its root is the anchor and its intermediate completes a path that the
// server sends without it.
TEST_F(ServerCert, IntermediateFromTheCaFileCompletesThePath) {
    auto mid_key = test::rsa_private(2048, 15);
    X509* mid = nullptr;
    // The chain is Test CA, Intermediate, h.test. The intermediate is made as a CA and signed by
    // the root's key; the server certificate below is signed by mid_key, so the root alone cannot
    // account for it.
    const ivra::Bytes mid_der =
        test::make_certificate({{"CN", "Intermediate"}}, *mid_key, ca, *ca_key, true, -86400, 86400 * 20, &mid);
    const ivra::Bytes der = test::make_certificate({{"CN", "h.test"}}, *server_key, mid, *mid_key, false);
    X509_free(mid);
    BIO* bio = BIO_new(BIO_s_mem());
    // Written without a cipher, so reading the file needs no passphrase. The key goes first in the
    // bundle, which makes the loader step over a foreign item before it meets the root.
    PEM_write_bio_PrivateKey(bio, mid_key->handle(), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    const std::string key_pem(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    // Order matters here: the root comes before the intermediate, because the first certificate in
    // the file is the one taken as the anchor.
    std::ofstream(dir / "bundle.pem") << key_pem << pem(ca_der) << "text between items\n" << pem(mid_der);
    // The same server certificate is tried with both files. It fails with ca.pem, where the link
    // between it and the root is absent, and passes with bundle.pem, so the intermediate must have
    // come from the file.
    for (bool with_intermediate : {false, true}) {
        TrustStores bundle = TrustStores::load(
            ivra::text::from_utf8((dir / (with_intermediate ? "bundle.pem" : "ca.pem")).string()), L"");
        KyvpSessionServerCertHandler handler(L"h.test", {}, false, bundle, security::StrictHostKeyChecking::ask, &yes,
                                             L"");
        handler.set_server_cert(der);
        handler.set_signed_key(signed_key());
        handler.set_signature(sign(*server_key, signed_key()));
        EXPECT_EQ(handler.validate(), with_intermediate);
    }
}

namespace {

// Made by the openssl tool: roots "root" and "second" (valid), "oldroot" (expired); intermediates "mid" (valid) and
// "oldmid" (expired), both under "root"; server certificates for h.test under each, and under "root" one that is
// revoked, one not valid yet and one expired. The CRL of "root" lists the revoked one and is due again in 30 days.
const char* dates_script = R"(
set -e
cat > ca.cnf <<'END'
[ca]
default_ca = here
[here]
database = index.txt
serial = serial
new_certs_dir = .
default_md = sha256
policy = any
unique_subject = no
default_crl_days = 30
[any]
commonName = supplied
[root]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[leaf]
basicConstraints = CA:FALSE
[req]
distinguished_name = dn
[dn]
END
: > index.txt
echo 01 > serial
at() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
request() { openssl req -config ca.cnf -new -key $2 -subj "/CN=$3" -out $1.csr; }
# name, key, common name, from, to
root() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out $1.key; request $1 $1.key "$2"
  openssl ca -batch -config ca.cnf -selfsign -keyfile $1.key -extensions root -startdate $(at "$3") -enddate $(at "$4") -in $1.csr -out $1.pem -notext; }
# name, issuer, extensions, common name, from, to
issue() { if [ $3 = root ]; then openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out $1.key; k=$1.key; else k=server.key; fi
  request $1 $k "$4"
  openssl ca -batch -config ca.cnf -cert $2.pem -keyfile $2.key -extensions $3 -startdate $(at "$5") -enddate $(at "$6") -in $1.csr -out $1.pem -notext; }
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out server.key
root root Root '-1 day' '+3650 days'
root second 'Second Root' '-1 day' '+3650 days'
root oldroot 'Old Root' '2020-01-01' '2021-01-01'
issue mid root root Mid '-1 day' '+3650 days'
issue oldmid root root 'Old Mid' '-30 days' '-1 day'
issue good root leaf h.test '-1 day' '+365 days'
issue revoked root leaf h.test '-1 day' '+365 days'
issue future root leaf h.test '+1 day' '+365 days'
issue expired root leaf h.test '-30 days' '-1 day'
issue undermid mid leaf h.test '-1 day' '+365 days'
issue underoldmid oldmid leaf h.test '-1 day' '+365 days'
issue underoldroot oldroot leaf h.test '-1 day' '+365 days'
issue undersecond second leaf h.test '-1 day' '+365 days'
openssl ca -config ca.cnf -cert root.pem -keyfile root.key -revoke revoked.pem
openssl ca -config ca.cnf -cert root.pem -keyfile root.key -gencrl -out root.crl
cat root.pem mid.pem oldmid.pem > ca.pem
cat oldroot.pem > old.pem
cat root.pem second.pem > two.pem
)";

}  // namespace

// The path is judged now: an expired root or intermediate is never trusted, and a CRL that is current does not
// spoil a good certificate. Only the server certificate's own dates have a switch.
TEST(CertificateDates, PathNowTargetDatesSwitchable) {
    // The certificates come from the openssl tool, so where it is absent the test is skipped
    // rather than failed.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    const auto dir = test::fresh_directory("cert-dates");
    std::ofstream(dir / "make.sh") << dates_script;
    // The script uses relative names, hence the cd. Its "set -e" stops at the first failing
    // command, so a zero status means the set was made to the end; the ASSERT keeps later cases
    // from failing for want of a file.
    ASSERT_EQ(std::system(("cd " + dir.string() + " && sh make.sh >/dev/null 2>&1").c_str()), 0);
    auto in = [&](const std::string& name) { return ivra::text::from_utf8((dir / name).string()); };
    // One row is one path check: the server certificate and CA file by name, whether root.crl is
    // loaded, the switches and the expected verdict. Rows that differ in a single field show what
    // that field does: "revoked" is refused with the CRL, accepted with ignore_revocation, and
    // accepted again when no CRL lists it.
    struct Case {
        const char* server;
        const char* ca_file;
        bool with_crl;
        CertificateChecks checks;
        bool trusted;
    } cases[] = {
        {"good", "ca.pem", true, {}, true},
        {"good", "ca.pem", false, {}, true},
        {"undermid", "ca.pem", true, {}, true},
        {"underoldroot", "old.pem", false, {}, false},
        {"underoldroot", "old.pem", false, {.ignore_cert_date_invalid = true}, false},
        {"underoldmid", "ca.pem", true, {}, false},
        {"underoldmid", "ca.pem", true, {.ignore_cert_date_invalid = true}, false},
        {"future", "ca.pem", true, {}, false},
        {"future", "ca.pem", true, {.ignore_cert_date_invalid = true}, true},
        {"expired", "ca.pem", true, {}, false},
        {"expired", "ca.pem", true, {.ignore_cert_date_invalid = true}, true},
        {"revoked", "ca.pem", true, {}, false},
        {"revoked", "ca.pem", true, {.ignore_cert_date_invalid = true}, false},
        {"revoked", "ca.pem", true, {.ignore_revocation = true}, true},
        {"revoked", "ca.pem", false, {}, true},
        // The CA file's second root is no anchor, and with an anchor present ignoring unknown CAs does not help.
        {"undersecond", "two.pem", false, {}, false},
        {"undersecond", "two.pem", false, {.ignore_unknown_ca = true}, false},
        {"undersecond", "missing.pem", false, {}, false},
        {"undersecond", "missing.pem", false, {.ignore_unknown_ca = true}, true},
    };
    auto factory = ivra::IvraCertificateFactory::get_instance(L"X.509");
    for (const auto& c : cases) {
        std::ifstream file(dir / (std::string(c.server) + ".pem"));
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // The file's text is passed on as it is, so the factory is given PEM here, while other
        // tests give it DER.
        auto server = factory->generate_certificate(
            ivra::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        // The script makes no missing.pem, so rows naming it load stores without an anchor. That
        // is what lets ignore_unknown_ca succeed for "undersecond" there and not with two.pem.
        const TrustStores stores = TrustStores::load(in(c.ca_file), c.with_crl ? in("root.crl") : L"");
        // The path given holds the server certificate alone. For "undermid" and "underoldmid" the
        // intermediate therefore has to come from the CA file: the first passes, while the second
        // fails even with dates ignored, because that switch covers the server certificate and not
        // its issuers.
        EXPECT_EQ(validate_certificate_path({server.get()}, L"h.test", stores, c.checks, true), c.trusted)
            << c.server << " " << c.ca_file << (c.with_crl ? " with CRL" : "")
            << (c.checks.ignore_cert_date_invalid ? " ignoring dates" : "")
            << (c.checks.ignore_revocation ? " ignoring revocation" : "")
            << (c.checks.ignore_unknown_ca ? " ignoring unknown CA" : "");
    }
}

// A damaged certificate or revocation list is an error that names its file; a missing file reads as empty.
TEST_F(ServerCert, ADamagedTrustFileNamesItself) {
    // A good certificate followed by a broken one. The load has to fail as a whole, not carry on
    // with the part that could be read.
    const std::string damaged = pem(ca_der) + "-----BEGIN CERTIFICATE-----\nAAAAbroken\n-----END CERTIFICATE-----\n";
    std::ofstream(dir / "damaged.pem") << damaged;
    std::ofstream(dir / "damaged.crl") << "-----BEGIN X509 CRL-----\nAAAAbroken\n-----END X509 CRL-----\n";
    const std::wstring ca_file = ivra::text::from_utf8((dir / "ca.pem").string());
    const std::wstring bad_ca = ivra::text::from_utf8((dir / "damaged.pem").string());
    const std::wstring bad_crl = ivra::text::from_utf8((dir / "damaged.crl").string());
    // Each row has one damaged file, and the expected message names that file, so an administrator
    // knows which of the two settings to look at.
    const struct {
        std::wstring ca, crl, message;
    } cases[] = {
        {bad_ca, L"", L"A certificate in " + bad_ca + L" cannot be read."},
        {ca_file, bad_crl, L"A revocation list in " + bad_crl + L" cannot be read."},
    };
    for (const auto& c : cases) {
        try {
            TrustStores::load(c.ca, c.crl);
            // Reached when load returns normally; without it a damaged file accepted in silence
            // would let the test pass.
            ADD_FAILURE() << "no error for " << ivra::text::to_utf8(c.message);
        } catch (const ivra::IvraIOException& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
    // Neither path exists, the second because of the added letter. Loading then succeeds with no
    // anchors, in contrast to the damaged files above.
    const TrustStores missing = TrustStores::load(ivra::text::from_utf8((dir / "none.pem").string()), bad_ca + L"x");
    EXPECT_EQ(missing.anchors->size(), 0u);
}
