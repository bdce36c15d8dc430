/*
 * Tests certificates, path validation, certificate stores and signatures against a small
 * certificate hierarchy. The openssl tool generates it once for the whole suite in a temporary
 * directory, and the tests load files from there by name. Path tests go through validate(), which
 * builds the path, the anchors and the store holding the CRL, or through failure(), which turns
 * the exception into its reason. The remaining tests use the certificates and the leaf's private
 * key directly.
 */
#include "runtime/security/certificate.h"

#include <gtest/gtest.h>

#include "runtime/security/exception.h"
#include "runtime/security/fixture.h"
#include "runtime/security/key.h"
#include "runtime/security/signature.h"
#include "runtime/security/text_credential.h"
#include "runtime/text.h"

namespace {

using kyv::test::bytes_of;
using kyv::test::read_file;
using kyv::test::run;

// root -> inter (CA, path length 0) -> leaf; root -> revoked; root -> notca (CA:FALSE) -> victim; a self-signed
// server certificate that is no CA; another root that signed none of them. The CRL of root lists "revoked".
const char* script = R"(
set -e
printf '[req]\ndistinguished_name=dn\n[dn]\n' > req.cnf
printf '[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n[inter]\nbasicConstraints=critical,CA:TRUE,pathlen:0\nkeyUsage=critical,keyCertSign,cRLSign\n[leaf]\nbasicConstraints=CA:FALSE\n' > ext.cnf
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out $1.key; }
root() { key $1; openssl req -config req.cnf -x509 -new -key $1.key -subj /CN=$1 -days 30 -out $1.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
issue() { key $1; openssl req -config req.cnf -new -key $1.key -subj /CN=$1 -out $1.csr;
  openssl x509 -req -in $1.csr -CA $2.pem -CAkey $2.key -set_serial $4 -days 10 -extfile ext.cnf -extensions $3 -out $1.pem; }
root root
root other
issue inter root inter 2
issue leaf inter leaf 3
issue revoked root leaf 4
issue notca root leaf 5
issue victim notca leaf 6
key server
openssl req -config req.cnf -x509 -new -key server.key -subj /CN=server -days 30 -out server.pem -addext basicConstraints=CA:FALSE
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\ncrlnumber=crlnumber\ndefault_md=sha256\ndefault_crl_days=30\ncertificate=root.pem\nprivate_key=root.key\n' > ca.cnf
: > index.txt
echo 01 > crlnumber
openssl ca -config ca.cnf -revoke revoked.pem
openssl ca -config ca.cnf -gencrl -out root.crl
)";

// Shares one generated directory among its tests, because making the keys and certificates means
// running many openssl commands. The tests only read the files, so their order does not matter.
class Certificates : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Leaves dir_ null, which is how SetUp() later knows to skip each test.
        if (!kyv::test::have_tool("openssl")) return;
        dir_ = new kyv::test::TempDir;
        kyv::test::write_file(*dir_ / "make.sh", script);
        // The script uses relative file names, so it has to run inside the directory. Its "set -e"
        // makes a failing command end the script with an error, which arrives here as false.
        ok_ = run("cd " + dir_->path().string() + " && sh make.sh");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        // A missing tool skips the test, while a script that ran and failed is an error. The skip
        // returns from SetUp(), so ok_ is not looked at in that case.
        if (dir_ == nullptr) GTEST_SKIP() << "openssl is not installed";
        ASSERT_TRUE(ok_) << "generating the certificate fixtures failed";
    }

    // Takes the bare name used in the script, such as "leaf" for leaf.pem, and parses the file
    // anew on each call, so the caller owns the result.
    static std::unique_ptr<ivra::IvraX509Certificate> cert(const std::string& name) {
        return ivra::IvraCertificateFactory::get_instance(L"X.509")->generate_certificate(
            bytes_of(read_file(*dir_ / (name + ".pem"))));
    }

    // Validates the path (target first) against the anchors, with the root's CRL in a store.
    static void validate(std::vector<std::string> path, std::vector<std::string> anchors, bool with_crl = true,
                         std::optional<std::chrono::system_clock::time_point> when = {}) {
        auto factory = ivra::IvraCertificateFactory::get_instance(L"X.509");
        auto creation = ivra::IvraCertificateFactoryCertPathCreationParameter::create();
        // The order of the names is the order of the path, so callers must list the target before
        // its issuer, as in leaf, inter.
        for (const auto& name : path) creation->add_certificate(*cert(name));
        auto key_store = std::shared_ptr<ivra::IvraKeyStore>(ivra::IvraKeyStore::get_instance());
        // The certificate's name doubles as its alias in the key store, so the names given must
        // differ to make separate anchors.
        for (const auto& name : anchors) key_store->set_certificate_entry(ivra::text::from_utf8(name), *cert(name));
        auto parameters = ivra::IvraPKIXParameters::create(key_store);
        auto collection = ivra::IvraCollectionCertStoreParameters::create();
        if (with_crl) collection->add_crl(*factory->generate_crl(bytes_of(read_file(*dir_ / "root.crl"))));
        // The store is added even without a CRL. It is then empty, and with revocation still
        // enabled below the validator has to cope with finding nothing.
        parameters->add_cert_store(ivra::IvraCertStore::get_instance(L"Collection", *collection));
        parameters->set_revocation_enabled(true);
        if (when) parameters->set_date(*when);
        ivra::IvraCertPathValidator::get_instance(L"PKIX")->validate(*factory->generate_cert_path(*creation),
                                                                     *parameters);
    }

    // Gives the reason for which validation refused the path. A path that validates is recorded as
    // a test failure and yields unspecified, a value none of the callers expects, so their
    // comparison fails too. Other exception types are not caught and end the test.
    static ivra::CertPathFailure failure(std::vector<std::string> path, std::vector<std::string> anchors,
                                         std::optional<std::chrono::system_clock::time_point> when = {}) {
        try {
            validate(std::move(path), std::move(anchors), true, when);
        } catch (const ivra::IvraCertPathValidatorException& e) {
            // This reason has a fixed message, checked here so that every test reaching it covers
            // the text as well.
            if (e.reason() == ivra::CertPathFailure::no_trust_anchor) {
                EXPECT_EQ(e.message(), L"No valid trust anchor was found in certificate path validation.");
            }
            return e.reason();
        }
        ADD_FAILURE() << "the path validated";
        return ivra::CertPathFailure::unspecified;
    }

    static inline kyv::test::TempDir* dir_ = nullptr;
    static inline bool ok_ = false;
};

TEST_F(Certificates, GoodChainsValidate) {
    // The anchor is not part of the path: the list ends with the certificate that the anchor
    // issued.
    EXPECT_NO_THROW(validate({"leaf", "inter"}, {"root"}));
    // An anchor that has nothing to do with the path must not get in the way of the right one.
    EXPECT_NO_THROW(validate({"inter"}, {"root", "other"}));
    // A self-signed server certificate that is itself the anchor.
    EXPECT_NO_THROW(validate({"server"}, {"server"}));
    // Without a CRL, revocation cannot be decided, which is no failure.
    EXPECT_NO_THROW(validate({"revoked"}, {"root"}, false));
}

TEST_F(Certificates, FailuresCarryTheirReason) {
    // Reason 11 means that there was no anchor to try; a path that reaches none of the anchors fails otherwise.
    EXPECT_EQ(failure({"leaf", "inter"}, {}), ivra::CertPathFailure::no_trust_anchor);
    // Built by hand because failure() returns the enumerator, whereas this checks the number that
    // reason_code() gives for it.
    EXPECT_EQ(ivra::IvraCertPathValidatorException(L"o", L"m", ivra::CertPathFailure::no_trust_anchor, 0).reason_code(),
              11);
    EXPECT_EQ(failure({"leaf", "inter"}, {"other"}), ivra::CertPathFailure::name_chaining);
    EXPECT_EQ(failure({"leaf"}, {"root"}), ivra::CertPathFailure::name_chaining);  // the intermediate is missing
    // The script revokes this certificate and then writes root.crl. The same path passes above
    // when the CRL is left out, so the CRL alone makes the difference.
    EXPECT_EQ(failure({"revoked"}, {"root"}), ivra::CertPathFailure::revoked);
    // Issuers that are no CA: an ordinary certificate, and a self-signed server certificate used as an anchor.
    EXPECT_EQ(failure({"victim", "notca"}, {"root"}), ivra::CertPathFailure::not_ca_cert);
    // Here the issuer is the anchor itself and not a member of the path: being listed as an anchor
    // does not make a certificate a CA.
    EXPECT_EQ(failure({"victim"}, {"notca"}), ivra::CertPathFailure::not_ca_cert);
    // Twenty days ahead lies past the 10 days of leaf and inter but within the 30 days of root and
    // of the CRL, so the path certificates are what has expired.
    EXPECT_EQ(failure({"leaf", "inter"}, {"root"}, std::chrono::system_clock::now() + std::chrono::hours(24 * 20)),
              ivra::CertPathFailure::expired);
}

TEST_F(Certificates, CertificateFacts) {
    auto root = cert("root"), inter = cert("inter"), leaf = cert("leaf");
    EXPECT_EQ(root->get_type(), L"X.509");
    // Every certificate reports 0, a CA or not.
    for (const auto* c : {root.get(), inter.get(), leaf.get()}) EXPECT_EQ(c->get_basic_constraints(), 0);
    EXPECT_EQ(leaf->get_subject_x500_principal().get_name(), L"CN=leaf");
    // Compares the names as objects: the issuer recorded in leaf must equal the subject of inter,
    // the link that path validation follows.
    EXPECT_TRUE(leaf->get_issuer_x500_principal().equals(inter->get_subject_x500_principal()));
    EXPECT_EQ(ivra::pki::get_subject_name(*inter), L"CN=inter");
    EXPECT_NO_THROW(leaf->check_validity());
    // The leaf is valid for 10 days from its creation, so 11 days ahead is past its end, and one
    // day back lies before its start.
    EXPECT_THROW(leaf->check_validity(std::chrono::system_clock::now() + std::chrono::hours(24 * 11)),
                 ivra::IvraCertificateExpiredException);
    EXPECT_THROW(leaf->check_validity(std::chrono::system_clock::now() - std::chrono::hours(24)),
                 ivra::IvraCertificateNotYetValidException);
    EXPECT_EQ(leaf->get_public_key().get_algorithm(), L"EC");

    // DER and PEM give the same certificate; rubbish and other types are refused.
    auto factory = ivra::IvraCertificateFactory::get_instance(L"X.509");
    // cert() reads PEM, while get_encoded() gives the DER form, so this parses the second format;
    // equal sizes stand in for a full comparison.
    EXPECT_EQ(factory->generate_certificate(leaf->get_encoded())->get_encoded().size(), leaf->get_encoded().size());
    EXPECT_THROW(factory->generate_certificate(bytes_of("not a certificate")), ivra::IvraCertificateException);
    EXPECT_THROW(factory->generate_crl(bytes_of("not a crl")), ivra::IvraCRLException);
    EXPECT_THROW(ivra::IvraCertificateFactory::get_instance(L"PGP"), ivra::IvraCertificateException);
    EXPECT_EQ(factory->generate_crl(bytes_of(read_file(*dir_ / "root.crl")))->get_issuer_x500_principal().get_name(),
              L"CN=root");

    // A store answers by subject.
    auto parameters = ivra::IvraCollectionCertStoreParameters::create();
    for (const char* name : {"leaf", "inter", "root"}) parameters->add_certificate(*cert(name));
    auto store = ivra::IvraCertStore::get_instance(L"Collection", *parameters);
    // The store has to answer without the parameters it was made from, so they are destroyed
    // before the first query.
    parameters.reset();
    // A selector without criteria matches everything, hence the count of three; setting a subject
    // narrows it to one.
    ivra::IvraX509CertSelector selector;
    EXPECT_EQ(store->count_matches(selector), 3u);
    selector.set_subject(inter->get_subject_x500_principal());
    // Stops the test on a wrong count, since the next line dereferences the match at index 0.
    ASSERT_EQ(store->count_matches(selector), 1u);
    EXPECT_EQ(store->get_match(selector, 0)->get_subject_x500_principal().get_name(), L"CN=inter");
    // Indexes count the matches, not the store's entries: with one match, index 1 is past the end
    // and gives null although the store holds three certificates.
    EXPECT_EQ(store->get_match(selector, 1), nullptr);
}

TEST_F(Certificates, SignatureVerifiesWithTheCertificatesKey) {
    auto key = ivra::IvraKeyFactory::get_instance(L"EC")->generate_private(
        ivra::IvraPKCS8EncodedKeySpec::from_text_encoded(read_file(*dir_ / "leaf.key"), {}));
    auto signer = ivra::IvraSignature::get_instance(L"SHA256WithECDSA");
    signer->init_sign(*key);
    signer->update(bytes_of("hello"));
    ivra::Bytes signature = signer->sign();
    // The signature is the two 32-byte numbers of a P-256 signature side by side, 64 bytes in all.
    // A DER encoding would add headers and vary in length.
    EXPECT_EQ(signature.size(), 64u);
    auto verifier = ivra::IvraSignature::get_instance(L"SHA256WithECDSA");
    verifier->init_verify(*cert("leaf"));
    verifier->update(bytes_of("hello"));
    EXPECT_TRUE(verifier->verify(signature));
    // Starting again with another key drops the earlier state, so the data is fed in once more.
    // The key of inter is on the same curve, so the mismatch shows as false from verify() and not
    // as an exception.
    verifier->init_verify(*cert("inter"));
    verifier->update(bytes_of("hello"));
    EXPECT_FALSE(verifier->verify(signature));
    // An EC key under an RSA algorithm is refused already at init_verify(), before any data is
    // given.
    EXPECT_THROW(ivra::IvraSignature::get_instance(L"SHA256WithRSA")->init_verify(*cert("leaf")),
                 ivra::IvraInvalidKeyException);
}

}  // namespace
