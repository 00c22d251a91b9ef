/*
 * Checks TLS handshake signature verification against keys, certificates and signatures made by
 * the openssl command line tool. The suite setup writes one message and makes a key with a
 * self-signed certificate per name; the fixture's tests then sign on demand and pass certificate,
 * scheme and signature to the TLS 1.2 and TLS 1.3 checks. The directory, message and certificates
 * are static, so the tests share them and must not change them. A last test needs no keys and
 * compares code points and names with the table tshark prints.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "auth/link/link_test_util.h"
#include "auth/link/verifier.h"

namespace zelto::auth::link {
namespace {

using namespace testing;
using test_support::run_checked;
using test_support::shell_quote;
using SigKind = SignatureError::Kind;
using Sch = SignatureScheme;

// Keys, self-signed certificates and signatures all made by the openssl tool, over one message.
class OpensslSignatures : public ::testing::Test {
 protected:
  // Runs once before the fixture's first test. The directory has to come first, because the
  // message file and every key path are built from it.
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("signatures");
    message_ = bytes_of("TLS 1.3, server CertificateVerify: a transcript hash stands in here");
    // The tool reads the message from disk while the verifiers get the bytes in memory, so both
    // must come from the same value.
    message_path_ = write_file(*dir_, "message", message_);
    make_key("p256", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    // A second key on the same curve lets a case fail on the key alone, with curve and hash still
    // matching.
    make_key("p256b", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    make_key("p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
    make_key("p521", "-algorithm EC -pkeyopt ec_paramgen_curve:P-521");
    make_key("ed25519", "-algorithm ED25519");
    make_key("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    make_key("rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    certs_.clear();
  }

  static std::string key_path(const std::string& name) { return dir_->file(name + ".pem").string(); }
  // The name serves as file stem, common name and map key: "p384" gives p384.pem, p384.der and
  // certs_["p384"].
  static void make_key(const std::string& name, const std::string& options) {
    run_checked("openssl genpkey " + options + " -out " + shell_quote(key_path(name)) + " 2>/dev/null");
    const auto cert = dir_->file(name + ".der").string();
    // Self-signed is enough here, since the signature checks take no trust anchors and no time;
    // the certificate only carries the public key.
    run_checked("openssl req -x509 -new -key " + shell_quote(key_path(name)) + " -subj /CN=" + name +
                " -days 1 -outform DER -out " + shell_quote(cert) + " 2>/dev/null");
    certs_[name] = read_file(cert);
  }
  // `openssl dgst` with the options, by the named key, over the message.
  static Der dgst(const std::string& key, const std::string& options) {
    // Each call overwrites the same file, so the bytes are read back before the next signature is
    // made.
    const auto out = dir_->file("sig").string();
    run_checked("openssl dgst " + options + " -sign " + shell_quote(key_path(key)) + " -out " + shell_quote(out) + " " +
                shell_quote(message_path_));
    return read_file(out);
  }
  // Ed25519 signs the message itself and not a digest made beforehand, hence pkeyutl with raw
  // input in place of dgst.
  static Der pkeyutl_raw(const std::string& key) {
    const auto out = dir_->file("sig").string();
    run_checked("openssl pkeyutl -sign -rawin -inkey " + shell_quote(key_path(key)) + " -in " +
                shell_quote(message_path_) + " -out " + shell_quote(out));
    return read_file(out);
  }

  // GoogleTest builds a new fixture object for each test, so only static members carry the
  // generated files from one test to the next.
  static inline test_support::TempDir* dir_ = nullptr;
  static inline Der message_;
  static inline std::string message_path_;
  static inline std::map<std::string, Der> certs_;
};

// An empty optional means the signature was accepted. The detail text is dropped, so rewording a
// message does not break a test.
std::optional<SigKind> sig_kind(const std::expected<void, SignatureError>& r) {
  return r ? std::nullopt : std::optional<SigKind>(r.error().kind);
}

TEST_F(OpensslSignatures, EachSchemeVerifiesWithTheRightKeyAndVersionOnly) {
  // TLS requires the PSS salt to be as long as the digest, 32 bytes for SHA-256; "digest" makes
  // the tool follow the chosen hash.
  const std::string pss = "-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest";
  struct Case {
    const char* label;
    std::string cert;
    Sch scheme;
    Der signature;
    // The expected outcome per TLS version, where nullopt stands for acceptance.
    std::optional<SigKind> tls12;
    std::optional<SigKind> tls13;
  };
  // The expected kind also pins which check decides. The SHA-1 rows carry genuine signatures by
  // the right key and still expect UnsupportedScheme, while the p256b row has a fitting key type
  // and scheme and so gets as far as BadSignature.
  const Case cases[] = {
      {"ECDSA P-256 with SHA-256", "p256", Sch::EcdsaSecp256r1Sha256, dgst("p256", "-sha256"), std::nullopt,
       std::nullopt},
      {"ECDSA P-384 with SHA-384", "p384", Sch::EcdsaSecp384r1Sha384, dgst("p384", "-sha384"), std::nullopt,
       std::nullopt},
      // TLS 1.2 names only the hash; TLS 1.3 binds the curve too.
      {"a P-256 key under the P-384 scheme", "p256", Sch::EcdsaSecp384r1Sha384, dgst("p256", "-sha384"), std::nullopt,
       SigKind::UnsupportedKeyForScheme},
      {"a P-384 key under the P-256 scheme", "p384", Sch::EcdsaSecp256r1Sha256, dgst("p384", "-sha256"), std::nullopt,
       SigKind::UnsupportedKeyForScheme},
      {"Ed25519", "ed25519", Sch::Ed25519, pkeyutl_raw("ed25519"), std::nullopt, std::nullopt},
      {"RSA-PSS with SHA-256", "rsa", Sch::RsaPssRsaeSha256, dgst("rsa", "-sha256 " + pss), std::nullopt, std::nullopt},
      {"RSA-PSS with SHA-512", "rsa", Sch::RsaPssRsaeSha512, dgst("rsa", "-sha512 " + pss), std::nullopt, std::nullopt},
      {"RSA PKCS#1 with SHA-256, refused in TLS 1.3", "rsa", Sch::RsaPkcs1Sha256, dgst("rsa", "-sha256"), std::nullopt,
       SigKind::UnsupportedScheme},
      {"RSA PKCS#1 with SHA-384, refused in TLS 1.3", "rsa", Sch::RsaPkcs1Sha384, dgst("rsa", "-sha384"), std::nullopt,
       SigKind::UnsupportedScheme},
      {"a PSS signature claimed with another hash", "rsa", Sch::RsaPssRsaeSha384, dgst("rsa", "-sha256 " + pss),
       SigKind::BadSignature, SigKind::BadSignature},
      {"a PKCS#1 signature claimed as PSS", "rsa", Sch::RsaPssRsaeSha256, dgst("rsa", "-sha256"), SigKind::BadSignature,
       SigKind::BadSignature},
      {"another key's signature", "p256b", Sch::EcdsaSecp256r1Sha256, dgst("p256", "-sha256"), SigKind::BadSignature,
       SigKind::BadSignature},
      {"an ECDSA key under Ed25519", "p256", Sch::Ed25519, dgst("p256", "-sha256"), SigKind::UnsupportedKeyForScheme,
       SigKind::UnsupportedKeyForScheme},
      {"an RSA key under ECDSA", "rsa", Sch::EcdsaSecp256r1Sha256, dgst("rsa", "-sha256"), SigKind::UnsupportedKeyForScheme,
       SigKind::UnsupportedKeyForScheme},
      {"an Ed25519 key under RSA-PSS", "ed25519", Sch::RsaPssRsaeSha256, pkeyutl_raw("ed25519"),
       SigKind::UnsupportedKeyForScheme, SigKind::UnsupportedKeyForScheme},
      {"an RSA key too short", "rsa1024", Sch::RsaPssRsaeSha256, dgst("rsa1024", "-sha256 " + pss),
       SigKind::UnsupportedKeyForScheme, SigKind::UnsupportedKeyForScheme},
      {"SHA-1 is not offered", "rsa", Sch::RsaPkcs1Sha1, dgst("rsa", "-sha1"), SigKind::UnsupportedScheme,
       SigKind::UnsupportedScheme},
      {"ECDSA SHA-1 is not offered", "p256", Sch::EcdsaSha1, dgst("p256", "-sha1"), SigKind::UnsupportedScheme,
       SigKind::UnsupportedScheme},
      {"P-521 is not offered", "p521", Sch::EcdsaSecp521r1Sha512, dgst("p521", "-sha512"), SigKind::UnsupportedScheme,
       SigKind::UnsupportedScheme},
      {"an unknown code point", "p256", static_cast<Sch>(0x1234), dgst("p256", "-sha256"), SigKind::UnsupportedScheme,
       SigKind::UnsupportedScheme},
      {"an empty signature", "p256", Sch::EcdsaSecp256r1Sha256, {}, SigKind::BadSignature, SigKind::BadSignature},
  };
  for (const auto& c : cases) {
    // A mistyped name throws here, where operator[] would insert an empty certificate and blur the
    // cause.
    const Der& cert = certs_.at(c.cert);
    EXPECT_EQ(sig_kind(verify_tls12_signature(message_, cert, c.scheme, c.signature)), c.tls12) << c.label;
    EXPECT_EQ(sig_kind(verify_tls13_signature(message_, cert, c.scheme, c.signature)), c.tls13) << c.label;
  }
}

TEST_F(OpensslSignatures, AChangedMessageOrSignatureOrAnUnreadableCertificateIsRefused) {
  const Der signature = dgst("p256", "-sha256");
  const Der& cert = certs_.at("p256");
  // The untouched inputs must pass first; otherwise the refusals below could come from something
  // other than the one change each makes.
  ASSERT_TRUE(verify_tls13_signature(message_, cert, Sch::EcdsaSecp256r1Sha256, signature));

  Der other_message = message_;
  // One flipped bit keeps the length the same, so only the content differs from what was signed.
  other_message.back() ^= 1;
  EXPECT_EQ(sig_kind(verify_tls13_signature(other_message, cert, Sch::EcdsaSecp256r1Sha256, signature)), SigKind::BadSignature);
  Der broken = signature;
  // An ECDSA signature is a DER sequence of two integers. Whether the flip lands in a number or in
  // the framing, the kind has to be BadSignature and not BadEncoding, which is kept for the
  // certificate.
  broken[broken.size() / 2] ^= 0x40;
  EXPECT_EQ(sig_kind(verify_tls12_signature(message_, cert, Sch::EcdsaSecp256r1Sha256, broken)), SigKind::BadSignature);
  // Half of the DER leaves the outer length promising more bytes than are there, so decoding fails
  // before any key is read.
  const Der cut(cert.begin(), cert.begin() + static_cast<long>(cert.size() / 2));
  EXPECT_EQ(sig_kind(verify_tls13_signature(message_, cut, Sch::EcdsaSecp256r1Sha256, signature)), SigKind::BadEncoding);
  EXPECT_EQ(sig_kind(verify_tls13_signature(message_, {}, Sch::EcdsaSecp256r1Sha256, signature)), SigKind::BadEncoding);
}

// The link verifiers hand both checks on unchanged and list the same schemes.
TEST_F(OpensslSignatures, TheLinkVerifiersCheckSignaturesWithTheEndCertificatesKey) {
  // The anchor must come from a link issuer for the same app id, because create refuses a
  // decodable anchor without the marker or for another id.
  auto issuer = new_issuer("app");
  auto root = issuer.zsoq_trust_root();
  ASSERT_TRUE(root.has_value());
  auto common = CommonVerifier::create("app", {*root});
  ASSERT_TRUE(common.has_value());
  auto built = common->build();
  ASSERT_TRUE(built.has_value());
  const auto& [server, client] = *built;
  const Der signature = dgst("p384", "-sha384");
  // This certificate was not issued under the root above: the signature methods look only at its
  // key and leave trust to the chain checks.
  const Der& cert = certs_.at("p384");
  EXPECT_TRUE(server.verify_tls13_signature(message_, cert, Sch::EcdsaSecp384r1Sha384, signature));
  EXPECT_TRUE(client.verify_tls12_signature(message_, cert, Sch::EcdsaSecp384r1Sha384, signature));
  // This tells the two versions apart: TLS 1.2 would allow a P-256 key under this scheme and
  // report BadSignature, while TLS 1.3 refuses the key itself.
  EXPECT_EQ(sig_kind(client.verify_tls13_signature(message_, certs_.at("p256"), Sch::EcdsaSecp384r1Sha384, signature)),
            SigKind::UnsupportedKeyForScheme);
  // std::span has no equality operator, so the lists are copied into vectors, which compare order
  // as well as content.
  const std::vector<Sch> all(supported_signature_schemes().begin(), supported_signature_schemes().end());
  EXPECT_EQ(std::vector<Sch>(server.supported_verify_schemes().begin(), server.supported_verify_schemes().end()), all);
  EXPECT_EQ(std::vector<Sch>(client.supported_verify_schemes().begin(), client.supported_verify_schemes().end()), all);
}

// Code points and names against the TLS dissector's own table of signature schemes.
TEST(SignatureSchemes, CodePointsAndNamesAreTheRegistrys) {
  if (!test_support::tool_available("tshark")) GTEST_SKIP() << "tshark is not installed";
  // The doubled backslashes leave \t for grep, whose -P mode reads it as a tab.
  const std::string table = run_checked("tshark -G values 2>/dev/null | grep -P '^V\\ttls.handshake.sig_hash_alg\\t'");
  std::map<unsigned, std::string> registry;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string v, field, code, name;
    std::getline(fields, v, '\t');
    std::getline(fields, field, '\t');
    std::getline(fields, code, '\t');
    std::getline(fields, name, '\t');
    // Base 16 accepts the 0x prefix, so a row with code 0x0403 and name ecdsa_secp256r1_sha256 is
    // stored under 1027.
    registry[static_cast<unsigned>(std::stoul(code, nullptr, 16))] = name;
  }
  ASSERT_FALSE(registry.empty());
  // Written out by hand, with schemes the verifiers do not support included, because scheme_name
  // covers those too. A new enumerator has to be added here to be checked.
  const Sch every[] = {Sch::RsaPkcs1Sha1,     Sch::EcdsaSha1,        Sch::RsaPkcs1Sha256,   Sch::EcdsaSecp256r1Sha256,
                     Sch::RsaPkcs1Sha384,   Sch::EcdsaSecp384r1Sha384, Sch::RsaPkcs1Sha512, Sch::EcdsaSecp521r1Sha512,
                     Sch::RsaPssRsaeSha256, Sch::RsaPssRsaeSha384, Sch::RsaPssRsaeSha512, Sch::Ed25519,
                     Sch::Ed448,            Sch::RsaPssPssSha256,  Sch::RsaPssPssSha384,  Sch::RsaPssPssSha512};
  for (Sch s : every) {
    const unsigned code = static_cast<unsigned>(s);
    // Asserted before the lookup, since operator[] would add an empty name for a missing code.
    ASSERT_TRUE(registry.contains(code)) << code;
    EXPECT_EQ(scheme_name(s), registry[code]) << code;
  }
  EXPECT_EQ(scheme_name(static_cast<Sch>(0x1234)), "unknown(0x1234)");
  // The supported list in its order of preference.
  std::vector<std::string> names;
  for (Sch s : supported_signature_schemes()) names.push_back(scheme_name(s));
  // Vector equality makes the order part of the check, so moving a scheme in the preference list
  // fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"ecdsa_secp384r1_sha384", "ecdsa_secp256r1_sha256", "ed25519",
                                             "rsa_pss_rsae_sha512", "rsa_pss_rsae_sha384", "rsa_pss_rsae_sha256",
                                             "rsa_pkcs1_sha512", "rsa_pkcs1_sha384", "rsa_pkcs1_sha256"}));
}

}  // namespace
}  // namespace zelto::auth::link
