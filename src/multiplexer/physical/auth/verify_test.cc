/*
 * Runs the handshake verification, its single checks and the rejection send against certificates,
 * attestation signatures and tokens made by openssl and Python, so formats are judged by a second
 * implementation. The fixture keeps one local peer, one remote identity and an authentication
 * server over a fake backend. Its builders assemble a handshake input that passes, and a test then
 * changes one thing and looks at the error kind. The builders copy from remote_issued, so a test
 * that replaces the remote identity does so before it calls them. Everything awaited runs on a
 * virtual clock, which makes time limits and validity boundaries exact to the second.
 */
#include "multiplexer/physical/auth/verify.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <deque>
#include <functional>

#include "auth/client/client.h"
#include "auth/identity_config.h"
#include "auth/permissions/permission.h"
#include "auth/server/backend.h"
#include "auth/text/base64.h"
#include "auth/x509/x509.h"
#include "cbor/codec.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "metrics/recorder.h"
#include "metrics/test_support.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"

namespace zelto::multiplexer::physical::peer_auth {
namespace {

namespace za = ::zelto::auth;
using E = PeerVerificationError;
using K = PeerVerificationError::Kind;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kApp = "app.test";
// certificate_input signs under this value and base_input expects it. The type is part of the
// signed message, so changing it on one side alone makes the signature fail.
constexpr std::uint8_t kAttestationType = 3;  // the TLS key attestation purpose

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---- Outside tools ---------------------------------------------------------------------------

// PKCS#8 PEM of a local peer key, written by python3-cryptography from the key's scalar, so the
// openssl tool can sign with the same key.
std::string pem_of(const za::keys::LocalPeerKey& key) {
  auto tlv = key.private_key();
  // Takes the last 32 bytes as the P-256 scalar, so the length of the TLV header in front does not
  // matter. The private key must be at least 32 bytes long for this iterator arithmetic to be
  // valid.
  Bytes scalar(tlv.end() - 32, tlv.end());
  // The scalar travels as one big-endian hex argument with two digits per byte. Without the zero
  // padding the bytes 0a 01 would become "a1" instead of "0a01" and give another key. The PEM is
  // left unencrypted so that openssl can read it without a passphrase.
  return test_support::run_python(R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives import serialization
k = ec.derive_private_key(int(sys.argv[1], 16), ec.SECP256R1())
sys.stdout.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                 serialization.NoEncryption()).decode())
)",
                                  fmt::format("{:02x}", fmt::join(scalar, "")));
}

// The r||s form of a DER ECDSA signature (SEQUENCE of two INTEGERs).
Bytes rs_of_der(const Bytes& der) {
  Bytes out;
  // Starts behind the SEQUENCE tag and its first length byte.
  std::size_t i = 2;
  // In DER's long form the low seven bits of the first length byte count the length bytes that
  // follow: 0x81 means one more, so i becomes 3. A P-256 signature holds at most two INTEGERs of 2
  // + 33 bytes, 70 in all, which fits the short form and leaves i at 2.
  if (der.size() > 1 && der[1] & 0x80) i += der[1] & 0x7f;
  for (int n = 0; n < 2; ++n) {
    EXPECT_EQ(der.at(i), 0x02);
    // One length byte is enough here, since an INTEGER of a P-256 signature has at most 33 bytes.
    std::size_t len = der.at(i + 1);
    // DER puts a zero byte in front of a number whose top bit is set, so v may be 33 bytes long;
    // the loop below takes that byte off again.
    Bytes v(der.begin() + static_cast<long>(i + 2), der.begin() + static_cast<long>(i + 2 + len));
    while (v.size() > 32 && v.front() == 0) v.erase(v.begin());
    // DER also drops leading zeros, so a small r or s can be shorter than 32 bytes and is filled
    // up on the left: 31 bytes get one zero. P-256 values fit 32 bytes once stripped, which keeps
    // the subtraction from wrapping.
    Bytes padded(32 - v.size(), 0);
    padded.insert(padded.end(), v.begin(), v.end());
    out.insert(out.end(), padded.begin(), padded.end());
    // Steps over tag, length byte and value to the tag of the next INTEGER.
    i += 2 + len;
  }
  return out;
}

// The attestation the openssl tool signs: ECDSA P-256 over SHA-256 of the type as 8 bytes
// big-endian followed by the transport key.
Bytes openssl_attestation(const test_support::TempDir& dir, const std::string& key_pem, std::uint64_t type,
                          const Bytes& transport_key) {
  Bytes msg;
  // Most significant byte first: type 3 becomes seven zero bytes and then 03.
  for (int s = 56; s >= 0; s -= 8) msg.push_back(static_cast<std::uint8_t>(type >> s));
  msg.insert(msg.end(), transport_key.begin(), transport_key.end());
  // The file names are fixed, so a second call in the same directory overwrites the first call's
  // key, message and signature. The result is read back before returning, so earlier results stay
  // good.
  test_support::write_file(dir / "peer.pem", key_pem);
  test_support::write_file(dir / "msg.bin", msg);
  test_support::run_checked("openssl dgst -sha256 -sign " + test_support::shell_quote((dir / "peer.pem").string()) +
                            " -out " + test_support::shell_quote((dir / "sig.der").string()) + " " +
                            test_support::shell_quote((dir / "msg.bin").string()));
  // openssl writes an ECDSA signature as DER, while the attestation carries the plain 64 bytes of
  // r and s.
  return rs_of_der(test_support::read_file(dir / "sig.der"));
}

// A self-signed certificate from the openssl tool with the given identity extensions.
Bytes openssl_certificate(const test_support::TempDir& dir, std::optional<std::string> version,
                          std::optional<std::string> hash, const std::string& curve = "P-256") {
  // Each call makes a new TLS key, unrelated to the peer key. That is why a certificate needs an
  // attestation: nothing else links its subject key to the peer.
  auto key = dir / "tls.pem";
  test_support::run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " +
                            test_support::shell_quote(key.string()) + " 2>/dev/null");
  std::string ext;
  // The first extension carries the version and the next the identity data hash. An absent
  // optional leaves its extension out altogether, which is how the missing-field cases are made;
  // an empty string would still add one.
  if (version) ext += " -addext " + test_support::shell_quote("1.2.3.123123=ASN1:UTF8String:" + *version);
  if (hash) ext += " -addext " + test_support::shell_quote("1.2.3.123124=ASN1:UTF8String:" + *hash);
  auto der = dir / "cert.der";
  // The 30 days count from the machine's clock and not from the virtual one. Tests therefore
  // compare the credential's window with the dates in the parsed certificate, not with utc_now().
  test_support::run_checked("openssl req -x509 -new -key " + test_support::shell_quote(key.string()) +
                            " -subj /CN=peer -days 30" + ext + " -outform DER -out " +
                            test_support::shell_quote(der.string()) + " 2>/dev/null");
  return test_support::read_file(der);
}

// Tokens signed by python3-jwt (ES256) with the PEM key, one per claims object.
std::vector<std::string> pyjwt_tokens(const test_support::TempDir& dir, const std::string& key_pem,
                                      const std::vector<std::string>& claims_json) {
  test_support::write_file(dir / "jwt.pem", key_pem);
  std::string lines;
  // One claims object per line is the format the script reads, so a claims string must not contain
  // a line break.
  for (auto& c : claims_json) lines += c + "\n";
  test_support::write_file(dir / "claims.txt", lines);
  // All tokens come from one Python process, printed in the order of the claims. Encoding does not
  // check the claims, so expired or otherwise wrong ones are signed as well.
  auto out = test_support::run_python(R"(
import sys, json, jwt
d = sys.argv[1]
key = open(d + '/jwt.pem').read()
for line in open(d + '/claims.txt'):
    if line.strip():
        print(jwt.encode(json.loads(line), key, algorithm='ES256'))
)",
                                      test_support::shell_quote(dir.path().string()));
  std::vector<std::string> tokens;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto end = out.find('\n', pos);
    // Output without a final line break still yields its last token.
    if (end == std::string::npos) end = out.size();
    // Empty lines are skipped and do not become empty tokens.
    if (end > pos) tokens.push_back(out.substr(pos, end - pos));
    pos = end + 1;
  }
  // Callers pair tokens with claims by index, so a missing token would move the ones after it onto
  // the wrong case.
  EXPECT_EQ(tokens.size(), claims_json.size());
  return tokens;
}

// ---- Fakes -----------------------------------------------------------------------------------

class TestBackend final : public za::server::Backend {
 public:
  bool enforced = false;
  // Takes precedence over enforced: while it is set, the question whether authentication is
  // enforced gets an error and no answer.
  bool enforced_fails = false;
  // Either a permission or an error. The default matches the permission that RoleCheck puts into
  // the remote's identity data, before the server's additions.
  std::expected<za::Permission, za::server::BackendError> role_permission = za::server::allow_everything_permission();
  // Mutable because the query that counts is const in the interface.
  mutable int role_queries = 0;

  runtime::Task<std::expected<za::server::AuthenticateSuccess, za::server::BackendError>> authenticate(
      za::server::BackendAuthenticateRequest, std::optional<base::PeerPubkey>) const override {
    co_return std::unexpected(za::server::BackendError{});
  }
  runtime::Task<std::expected<za::server::AuthenticateSuccess, za::server::RefreshError>> validate_refresh(
      za::server::RefreshRequest) const override {
    co_return std::unexpected(za::server::RefreshError::Rejected);
  }
  runtime::Task<std::expected<bool, za::server::BackendError>> is_auth_enforced() const override {
    if (enforced_fails) co_return std::unexpected(za::server::BackendError{});
    co_return enforced;
  }
  runtime::Task<bool> are_light_jwts_allowed() const override { co_return false; }
  runtime::Task<std::expected<za::Permission, za::server::BackendError>> query_permissions_for_roles(
      std::string, std::vector<std::string>) const override {
    // Counted before the answer is given, so a query that ends in an error counts too.
    ++role_queries;
    co_return role_permission;
  }
  runtime::Task<std::expected<void, za::server::BackendError>> persist_user_login_record(
      za::server::UserLoginRecord) const override {
    co_return std::expected<void, za::server::BackendError>{};
  }
};

// A revocation checker whose answer is fixed by its mode and which keeps each identity it was
// asked about. It leaves the handshake check counter alone, so that metric does not show up in the
// lists RevocationCheck compares.
class TestChecker final : public RevocationChecker {
 public:
  enum class Mode { NotRevoked, Revoked, Fails, NeverAnswers };
  explicit TestChecker(Mode m) : mode(m) {}
  Mode mode;
  mutable std::vector<za::revocation_checker::RemoteIdentity> asked;

  runtime::Task<std::expected<za::revocation_checker::RevocationStatus, std::string>> check_revocation(
      za::revocation_checker::RemoteIdentity identity) const override {
    // Recorded before the wait below, so a check that is given up after its limit still shows as
    // asked.
    asked.push_back(identity);
    switch (mode) {
      case Mode::NotRevoked: co_return za::revocation_checker::NotRevoked{};
      case Mode::Revoked: co_return za::revocation_checker::Revoked{"rev-1", "lost device"};
      case Mode::Fails: co_return std::unexpected(std::string("checker unavailable"));
      // Leaves the switch for the wait below instead of answering.
      case Mode::NeverAnswers: break;
    }
    // An hour is far beyond the 1 s limit. If the limit were not applied, the caller would get
    // NotRevoked after an hour of virtual time, and the test would see that on its clock.
    auto delay = time::delay_for(std::chrono::hours(1));
    (void)co_await delay.wait();
    co_return za::revocation_checker::NotRevoked{};
  }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
};

// The sending half is what the rejection test uses. Messages are recorded on success, after the
// failure and the wait, so sent stays empty both when the send errs and when it is dropped while
// it hangs.
class RecordingSink final : public FramedIO {
 public:
  enum class Mode { Works, Fails, Hangs };
  explicit RecordingSink(Mode m) : mode(m) {}
  Mode mode;
  std::vector<PhysicalConnMessage> sent;
  int flushes = 0;

  runtime::Task<std::expected<std::optional<PhysicalConnMessage>, Error>> next() override {
    co_return std::optional<PhysicalConnMessage>{};
  }
  runtime::Task<std::expected<void, Error>> send(const PhysicalConnMessage& m) override {
    if (mode == Mode::Fails) co_return std::unexpected(Error::io(std::make_error_code(std::errc::broken_pipe)));
    // The wait outlasts kRejectionSendLimit. A caller that drops the send at its limit destroys
    // this coroutine here, before it reaches the push below.
    if (mode == Mode::Hangs) {
      auto delay = time::delay_for(std::chrono::hours(1));
      (void)co_await delay.wait();
    }
    sent.push_back(m);
    co_return std::expected<void, Error>{};
  }
  runtime::Task<std::expected<void, Error>> flush() override {
    ++flushes;
    co_return std::expected<void, Error>{};
  }
  runtime::Task<std::expected<void, Error>> close() override { co_return std::expected<void, Error>{}; }
};

// ---- Fixture ---------------------------------------------------------------------------------

za::identity_data::Permission encoded(const za::Permission& p) { return za::identity_data::Permission{cbor::to_bytes(p)}; }

// The shared state of the handshake tests. The server holds the same backend object as the
// fixture, so a change to a backend field takes effect at the server's next query without building
// a new server.
class PeerAuthTest : public ::testing::Test {
 protected:
  // Advances the clock before anything here is issued for the local side. Tokens need this too: at
  // the epoch a not-before of now - 70 would be negative.
  PeerAuthTest() {
    // The virtual wall clock starts at the epoch; credentials want a present.
    vt.advance(std::chrono::hours(24 * 365 * 55));
    backend = std::make_shared<TestBackend>();
    // This server accepts tokens signed with the development key that TokenTable and RoleCheck
    // pass to Python, and refuses those signed with a key of openssl's making.
    server = za::server::make_dev_key_server(backend);
    // The local peer has site id 1 and the default remote has 2. They must differ, since an equal
    // id is an error of its own and would hide what a test looks for.
    local = za::identity_data::IdentityData::issue_new(std::string(kApp), 1, local_key.public_key(), "local-user",
                                                       encoded(za::Permission{}), {})
                .identity_data;
  }

  // Tests vary one argument to get a precise mismatch: another site id gives identity data with
  // another hash, and the local peer's key gives a remote that looks like this peer. Without a
  // permission the identity data carries an encoded empty one.
  static za::identity_data::IssuedIdentityData issue_remote(const base::PeerPubkey& pk, std::uint64_t site,
                                                            std::string app = std::string(kApp),
                                                            std::optional<za::identity_data::Permission> perm = {}) {
    return za::identity_data::IdentityData::issue_new(std::move(app), site, pk, "remote-user",
                                                      perm ? *perm : encoded(za::Permission{}), {});
  }

  // A certificate connection whose attestation the openssl tool signed with the remote peer key.
  PeerHandshakeInput certificate_input() {
    // The certificate carries the hash of remote_issued as it is now, so replacing remote_issued
    // afterwards would make the two disagree.
    auto der = openssl_certificate(dir, "1", remote_issued.serialized_hash_b64);
    auto subject = za::x509::parse(der)->public_key.as_zelto_public_key_tlv();
    EXPECT_TRUE(subject);
    PeerHandshakeInput in = base_input();
    in.peer_authentication = transports::PeerCertificate{der};
    // Completes the chain of proof. The certificate names the hash of the identity data, the
    // identity data names the peer key, and that key signs the certificate's subject key.
    in.remote.transport_key_attestation =
        TransportKeyAttestation{*subject, openssl_attestation(dir, pem_of(remote_key), kAttestationType, *subject)};
    return in;
  }

  // The smallest input that passes: TCP, no credential, no revocation checker, no identity source,
  // and generation targets that agree. Each other builder starts from it and adds its credential.
  PeerHandshakeInput base_input() {
    PeerHandshakeInput in;
    // The bytes exactly as issued, because certificates and tokens carry a hash of these bytes or
    // the bytes themselves.
    in.remote.identity_data = remote_issued.serialized;
    in.peer_conn_app_id = std::string(kApp);
    // The same key as in the identity data; a different one would be refused as inconsistent with
    // the hello.
    in.hello_peer_key = remote_key.public_key();
    in.local_identity = local;
    in.auth_server = server;
    in.transport_kind = transports::LegacyTransport::Tcp;
    in.attestation_type = kAttestationType;
    return in;
  }

  // A token has no key attestation. On WebSocket the hello key itself serves as the remote peer
  // key, so a token peer passes and still ends up with a key.
  PeerHandshakeInput token_input(const std::string& token) {
    PeerHandshakeInput in = base_input();
    in.peer_authentication = transports::PeerCredential{to_bytes(token)};
    in.transport_kind = transports::LegacyTransport::Websocket;
    return in;
  }

  // Runs the handshake to its end on the virtual clock. Nothing here waits in real time, so a 1 s
  // limit shows up as a step of the clock.
  std::expected<VerifiedPeer, E> verify(PeerHandshakeInput in) { return vt.run(verify_peer_handshake(std::move(in))); }

  // Whole seconds since the epoch on the virtual clock, the unit of the iat, nbf and exp claims.
  std::int64_t now_secs() const { return za::utc_now().time_since_epoch().count(); }

  // Claims of a sync token for the remote identity data; `extra` is spliced in last and wins.
  std::string claims(const std::string& extra, bool with_hash = true) const {
    // The three times are all different so that a test can tell which claim a result came from:
    // TokenTable finds issued_at at now - 10, so it was taken from iat and not from nbf.
    auto now = now_secs();
    // Doubled braces are literal ones to fmt. The object stays open so that further claims can be
    // appended, and the last line closes it.
    std::string c = fmt::format(R"({{"zelto_ver":"1","iss":"1","aud":["sync"],"iat":{},"nbf":{},"exp":{})", now - 10,
                                now - 70, now + 3600);
    // Leave the hash out to test the zelto_identity claim, because a token with both is judged by
    // its hash.
    if (with_hash) c += fmt::format(R"(,"zelto_id_hash":"{}")", remote_issued.serialized_hash_b64);
    // Python's json.loads keeps the last of repeated keys. With "exp" set to 1 in extra, the
    // earlier now + 3600 is still in the text but has no effect.
    if (!extra.empty()) c += "," + extra;
    return c + "}";
  }

  // Declared first and so destroyed last: the server and backend below go away while the clock
  // still exists.
  time::VirtualTime vt;
  test_support::TempDir dir;
  za::keys::LocalPeerKey local_key = za::keys::LocalPeerKey::random();
  za::keys::LocalPeerKey remote_key = za::keys::LocalPeerKey::random();
  std::shared_ptr<TestBackend> backend;
  std::shared_ptr<za::server::AuthServer> server;
  // Holds empty fields until the constructor body issues the real identity data.
  za::identity_data::IdentityData local{za::identity_data::IdentityDataFields{}};
  // Members are initialised in the order they are declared, so remote_key has to stay above this
  // line.
  za::identity_data::IssuedIdentityData remote_issued = issue_remote(remote_key.public_key(), 2);
};

// ---- Errors ----------------------------------------------------------------------------------

TEST(PeerVerificationErrorTest, TextsAndRejectionReasons) {
  using InBand = za::identity_data::InBandCertificateError;
  using Routing = za::identity_data::AppRoutingError;
  struct Case {
    E error;
    std::string text;
    RejectionReason reason;
  };
  // In this table the peer is told a reason when its credential is premature, expired or revoked.
  // The other errors become Unspecified, and their details stay in the local message. For the
  // two-number errors the first is the claim and the second the present: 20 > 10 is too early, 10
  // < 20 too late.
  const Case cases[] = {
      {E::application_routing("a", "b", "c", Routing(Routing::Kind::AppNameMismatch)),
       "Application routing decision failed: local a remote b peer_conn c error Different app names",
       RejectionReason::Unspecified},
      {E::invalid_certificate_version("2"), R"(The certificate version was unexpected value Some("2"))",
       RejectionReason::Unspecified},
      {E::invalid_certificate_version(std::nullopt), "The certificate version was unexpected value None",
       RejectionReason::Unspecified},
      {E::identity_data_hash_failed("not a hash"), "Unable to verify IdentityData hash", RejectionReason::Unspecified},
      {E::invalid_jwt_expiration(-5), "Provided JWT has invalid expiration: -5 seconds", RejectionReason::Unspecified},
      {E::invalid_jwt_issuer("2"), R"(Issuer claim was unexpected value "2")", RejectionReason::Unspecified},
      {E::jwt_not_yet_valid(20, 10),
       "JWT validity is in the future: 20 > 10. This often indicates an issue with operating system clock skew.",
       RejectionReason::CredentialsPremature},
      {E::jwt_expired(10, 20),
       "JWT has expired: 10 < 20. Possible causes include failure to refresh the JWT or system clock skew.",
       RejectionReason::CredentialsExpired},
      {E::invalid_site_id(0), "Invalid remote Site ID 0", RejectionReason::Unspecified},
      {E::equal_site_ids(7), "Remote Site ID is the same as the local peer: 7", RejectionReason::Unspecified},
      {E::in_band_certificate(InBand(InBand::Kind::TooEarly)),
       "In-Band Certificate verification failed: certificate is not yet valid", RejectionReason::CredentialsPremature},
      {E::in_band_certificate(InBand(InBand::Kind::Expired)),
       "In-Band Certificate verification failed: certificate has expired", RejectionReason::CredentialsExpired},
      {E::in_band_certificate(InBand(InBand::Kind::InvalidSignature)),
       "In-Band Certificate verification failed: invalid signature", RejectionReason::Unspecified},
      {E(K::PeerAuthenticationRevoked), "Peer authentication has been revoked",
       RejectionReason::PeerAuthenticationRevoked},
      {E(K::EqualPeerKeys),
       "Local and remote peers have the same Peer Key. This usually happens when the same Zelto directory is used "
       "between apps/devices.",
       RejectionReason::Unspecified},
      {E(K::RolePermissionsChanged), "Role permissions did not match remote peer", RejectionReason::Unspecified},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(to_rejection_reason(c.error), c.reason) << c.text;
  }
  // Bytes print as decimal numbers, and the two keys are labelled by where they came from, the
  // hello key first.
  EXPECT_EQ(E::inconsistent_public_key({1, 2}, {3}).debug(), "InconsistentPublicKey { hello: [1, 2], identity_data: [3] }");
  EXPECT_EQ(E::application_routing("a", "b", "c", Routing(Routing::Kind::BothWildcards)).debug(),
            R"(ApplicationRoutingDecisionFailed { local_app_id: "a", remote_app_id: "b", peer_conn_app_id: "c", routing_error: BothWildcards })");
  EXPECT_EQ(E::invalid_site_id(0).debug(), "InvalidSiteId(0)");
  EXPECT_EQ(kind_name(K::PeerAuthenticationRevoked), "PeerAuthenticationRevoked");
  // With kinds numbered from 0, this holds as long as PeerAuthenticationRevoked has the highest
  // value that kKindCount covers.
  EXPECT_EQ(static_cast<std::size_t>(K::PeerAuthenticationRevoked) + 1, E::kKindCount);
}

// A token is a bearer credential: no run of its characters may reach the error's texts.
TEST(PeerVerificationErrorTest, InvalidJwtShowsNoPartOfTheToken) {
  // A very short string, a medium one and one with the three dotted parts of a real token, since a
  // rule that shows a few leading characters could leak a short token whole.
  for (std::string token : {std::string("abc"), std::string("abcdefghijklmnopqrst"),
                            std::string("eyJ0eXAiOiJKV1QiLCJhbGciOiJFUzI1NiJ9.eyJ4IjoxfQ.c2lnbmF0dXJlLWJ5dGVz")}) {
    auto e = E::invalid_jwt(za::jwt::VerificationError{{za::jwt::JwtError{za::jwt::JwtError::Kind::InvalidSignature, {}}}},
                            token);
    // Both texts are searched. The line break between them keeps a piece of the token from
    // matching across the seam.
    const std::string texts = e.message() + "\n" + e.debug();
    EXPECT_TRUE(texts.starts_with("Provided JWT could not be verified: All decoding keys rejected the offered JWT: "
                                  "[InvalidSignature]; truncated JWT '<redacted, "))
        << texts;
    // Slides a window of three characters over the token. Writing the bound as i + 3 <= size
    // avoids an unsigned wrap for short tokens; "abc" gives exactly one window, at 0. The sample
    // tokens must share no three characters with the fixed wording of the error, or the test fails
    // without a leak.
    for (std::size_t i = 0; i + 3 <= token.size(); ++i)
      EXPECT_EQ(texts.find(token.substr(i, 3)), std::string::npos) << token.substr(i, 3) << " in " << texts;
  }
}

// ---- App routing, keys and site ids ----------------------------------------------------------

TEST_F(PeerAuthTest, DecideAppId) {
  using Routing = za::identity_data::AppRoutingError;
  auto wildcard = std::string(za::identity_data::kWildcardAppName);
  // Key and site id are the same for both sides here, which shows that the decision looks at app
  // names and not at them.
  auto id = [&](std::string app) { return issue_remote(remote_key.public_key(), 2, std::move(app)).identity_data; };
  struct Case {
    std::string local, remote, conn;
    std::optional<std::string> decided;
    std::optional<Routing::Kind> error;
  };
  // A wildcard on one side gives way to the name on the other, so "a" against the wildcard decides
  // "a". Two different names fail, and so does a connection made for another app although both
  // peers agree. Two wildcards fail as well, because no name is left to choose.
  const Case cases[] = {
      {"a", "a", "a", "a", {}},
      {"a", wildcard, "a", "a", {}},
      {"a", "a", wildcard, "a", {}},
      {"a", "a", "b", {}, Routing::Kind::AppNameMismatch},
      {"a", "b", "a", {}, Routing::Kind::AppNameMismatch},
      {wildcard, wildcard, wildcard, {}, Routing::Kind::BothWildcards},
  };
  for (const auto& c : cases) {
    auto got = decide_app_id(id(c.local), id(c.remote), c.conn);
    if (c.decided) {
      EXPECT_EQ(got, *c.decided);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), K::ApplicationRoutingDecisionFailed);
      // The error carries the three names as they were given, so a log entry shows which side
      // disagreed.
      auto* r = got.error().get_if<E::ApplicationRouting>();
      ASSERT_TRUE(r);
      EXPECT_EQ(r->routing_error.kind(), *c.error);
      EXPECT_EQ(r->local_app_id, c.local);
      EXPECT_EQ(r->remote_app_id, c.remote);
      EXPECT_EQ(r->peer_conn_app_id, c.conn);
    }
  }
}

TEST_F(PeerAuthTest, HelloAndPeerKeyChecks) {
  // Identity data without a peer key. It passes both key checks below, as there is no key in it to
  // contradict the hello or to equal the local one.
  za::identity_data::IdentityDataFields no_key_fields;
  no_key_fields.app_name = std::string(kApp);
  no_key_fields.site_id = 3;
  const za::identity_data::IdentityData no_key(no_key_fields);
  const auto remote = remote_issued.identity_data;
  const auto same_as_local = issue_remote(local_key.public_key(), 2).identity_data;

  EXPECT_TRUE(verify_identity_consistency_with_hello(remote_key.public_key(), remote));
  EXPECT_TRUE(verify_identity_consistency_with_hello(remote_key.public_key(), no_key));
  // The hello shows the local key while the identity data names the remote one. The two assertions
  // on the payload make sure the keys are not swapped in the error.
  auto inconsistent = verify_identity_consistency_with_hello(local_key.public_key(), remote);
  ASSERT_FALSE(inconsistent);
  auto* keys = inconsistent.error().get_if<E::InconsistentKeys>();
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->hello, Bytes(local_key.public_key().bytes().begin(), local_key.public_key().bytes().end()));
  EXPECT_EQ(keys->identity_data, Bytes(remote_key.public_key().bytes().begin(), remote_key.public_key().bytes().end()));

  EXPECT_TRUE(verify_identity_unique_peer_key(local, remote, true));
  EXPECT_TRUE(verify_identity_unique_peer_key(local, no_key, true));
  // Equal keys alone do not settle the case. When the generation targets agree, this peer has
  // reached itself; when they differ, two peers share one key, and the error is EqualPeerKeys.
  EXPECT_EQ(verify_identity_unique_peer_key(local, same_as_local, false).error().kind(), K::SelfConnection);
  EXPECT_EQ(verify_identity_unique_peer_key(local, same_as_local, true).error().kind(), K::EqualPeerKeys);
}

TEST_F(PeerAuthTest, SiteIds) {
  // Site id 0 is invalid for any peer, and 1 is the local peer's own. Both errors carry the id
  // that was refused.
  for (auto [site, kind] : {std::pair{std::uint64_t{0}, K::InvalidSiteId}, std::pair{std::uint64_t{1}, K::EqualSiteIds}}) {
    // Replaced before base_input is called, which copies the serialized identity data.
    remote_issued = issue_remote(remote_key.public_key(), site);
    auto in = base_input();
    auto got = verify(std::move(in));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), kind);
    EXPECT_EQ(*got.error().get_if<std::uint64_t>(), site);
  }
}

// ---- Credential kinds ------------------------------------------------------------------------

TEST_F(PeerAuthTest, NoCredentialPassesWithAYearOfValidity) {
  auto got = verify(base_input());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->app_id, kApp);
  EXPECT_FALSE(got->credential.subject_key);
  EXPECT_FALSE(got->remote_peer_key);  // TCP without a certificate: no key
  EXPECT_EQ(got->credential.expires_at - got->credential.issued_at, kUnboundedCredentialValidity);
  // Exact equality works because the virtual clock stands still while nothing waits on it.
  EXPECT_EQ(got->credential.issued_at, za::utc_now());
  EXPECT_EQ(got->identity_data, remote_issued.identity_data);

  // On WebSocket the hello key is taken as the remote key; one that does not decode leaves none.
  auto ws = base_input();
  ws.transport_kind = transports::LegacyTransport::Websocket;
  auto with_key = verify(ws);
  ASSERT_TRUE(with_key);
  ASSERT_TRUE(with_key->remote_peer_key);
  EXPECT_EQ(with_key->remote_peer_key->public_key(), remote_key.public_key());
}

// Equal peer keys reset the local identity only when a credential backs the remote's claim.
TEST_F(PeerAuthTest, EqualPeerKeysNeedACheckedCredential) {
  // The remote now shows the local peer key under another site id, so the keys are what the two
  // peers have in common.
  remote_issued = issue_remote(local_key.public_key(), 2);
  auto none = base_input();
  none.hello_peer_key = local_key.public_key();
  // With this flag verify_identity_unique_peer_key alone reports EqualPeerKeys. The whole
  // handshake turns that into SelfConnection for a peer without a credential.
  none.generations_differ = true;
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::add_sink(sink);
  auto refused = verify(none);
  logging::remove_sink(sink.get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::SelfConnection);

  auto local_issued = za::identity_data::IdentityData::issue_new(std::string(kApp), 2, local_key.public_key(),
                                                                 "remote-user", encoded(za::Permission{}), {});
  remote_issued = local_issued;
  auto der = openssl_certificate(dir, "1", remote_issued.serialized_hash_b64);
  auto subject = *za::x509::parse(der)->public_key.as_zelto_public_key_tlv();
  auto cert = base_input();
  cert.peer_authentication = transports::PeerCertificate{der};
  cert.hello_peer_key = local_key.public_key();
  cert.generations_differ = true;
  // The hello key is now the local key, so the attestation has to be signed with it. Otherwise the
  // handshake would end with an attestation error before the equal keys count.
  cert.remote.transport_key_attestation =
      TransportKeyAttestation{subject, openssl_attestation(dir, pem_of(local_key), kAttestationType, subject)};
  auto equal = verify(cert);
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().kind(), K::EqualPeerKeys);
}

TEST_F(PeerAuthTest, CertificateWithOpensslAttestation) {
  auto in = certificate_input();
  // Subject key and certificate are copied out here because they are needed again after the cases,
  // for the dates and for the mismatching attestation.
  auto subject = in.remote.transport_key_attestation->transport_key;
  auto der = std::get<transports::PeerCertificate>(in.peer_authentication).der;
  auto got = verify(in);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->credential.subject_key, subject);
  ASSERT_TRUE(got->remote_peer_key);
  EXPECT_EQ(got->remote_peer_key->public_key(), remote_key.public_key());
  // Issued 60 s after not-before (the clock-skew allowance), expiring at not-after.
  auto parsed = *za::x509::parse(der);
  // Both sides are in seconds. The dates come from the certificate itself, so the result does not
  // depend on when the test runs.
  EXPECT_EQ(got->credential.issued_at.time_since_epoch().count(), parsed.not_before + 60);
  EXPECT_EQ(got->credential.expires_at.time_since_epoch().count(), parsed.not_after);

  // The attestation's failures, in the order they are looked at.
  struct Case {
    std::string name;
    std::function<void(PeerHandshakeInput&)> change;
    K kind;
  };
  // Each case breaks one link. Type 5 keeps the valid signature, but it was made over type 3, so
  // the message that is verified differs. In the last case the signature is sound and the hello
  // key is not the one that made it.
  const Case cases[] = {
      {"no attestation", [](PeerHandshakeInput& i) { i.remote.transport_key_attestation.reset(); },
       K::MissingAttestation},
      {"hello key unreadable", [](PeerHandshakeInput& i) { i.hello_peer_key = base::PeerPubkey(Bytes{1, 2, 3}); },
       K::PeerKey},
      {"type undefined", [](PeerHandshakeInput& i) { i.attestation_type = kAttestationTypeUndefined; },
       K::TransportAttestationUndefined},
      {"signed under another type", [](PeerHandshakeInput& i) { i.attestation_type = 5; }, K::PeerKey},
      {"signature altered", [](PeerHandshakeInput& i) { i.remote.transport_key_attestation->signature[5] ^= 1; },
       K::PeerKey},
      {"signed by another key", [&](PeerHandshakeInput& i) { i.hello_peer_key = local_key.public_key(); }, K::PeerKey},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not add up.
    auto changed = in;
    c.change(changed);
    auto r = verify(changed);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().message();
  }

  // A valid attestation of another transport key.
  auto other_key = subject;
  // Flipping one bit gives a key that is not the certificate's. openssl signs the bytes as they
  // are, so the signature over it verifies. What must stop this handshake is the comparison with
  // the subject key: a valid signature alone does not prove that it covers this connection.
  other_key.back() ^= 1;
  auto mismatch = in;
  mismatch.remote.transport_key_attestation =
      TransportKeyAttestation{other_key, openssl_attestation(dir, pem_of(remote_key), kAttestationType, other_key)};
  auto r = verify(mismatch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::AttestationKeyMismatch);
}

TEST_F(PeerAuthTest, CertificateFieldChecks) {
  const auto good_hash = remote_issued.serialized_hash_b64;
  // A well-formed hash of identity data that differs in its site id, so the failure comes from the
  // comparison and not from decoding.
  const auto other_hash = issue_remote(remote_key.public_key(), 9).serialized_hash_b64;
  // A TLV envelope that names no hash function (type tag CBOR around one byte).
  const auto not_a_hash = za::text::base64_encode(Bytes{0x25, 0x03, 0x00});
  struct Case {
    std::string name;
    std::optional<std::string> version, hash;
    std::string curve;
    K kind;
  };
  // The rows also fix the order of the checks. "01" without a hash reports the version, so the
  // version is looked at first, and it is compared as text: "01" is not "1". The hash is then
  // decoded step by step, each step with its own error. The P-384 row has a good version and hash
  // so that the subject key is what fails.
  const Case cases[] = {
      {"version 2", "2", good_hash, "P-256", K::InvalidCertificateVersion},
      {"version 01, before the hash", "01", std::nullopt, "P-256", K::InvalidCertificateVersion},
      {"no version", std::nullopt, good_hash, "P-256", K::InvalidCertificateVersion},
      {"no hash", "1", std::nullopt, "P-256", K::MissingIdentityDataHash},
      {"hash not base64", "1", "not base64!", "P-256", K::IdentityDataHashBase64},
      {"hash not a TLV", "1", za::text::base64_encode(Bytes{0xff}), "P-256", K::IdentityDataHashTlv},
      {"hash of no hash function", "1", not_a_hash, "P-256", K::IdentityDataHashFailed},
      {"hash of other data", "1", other_hash, "P-256", K::IdentityDataHashMismatch},
      {"P-384 subject key", "1", good_hash, "P-384", K::UnrecognizedSubjectKey},
  };
  for (const auto& c : cases) {
    auto der = openssl_certificate(dir, c.version, c.hash, c.curve);
    // Calls the credential check directly. The full handshake would also ask for a key
    // attestation, which these certificates do not have.
    auto got = vt.run(validate_and_parse_peer_auth(remote_issued.serialized, std::string(kApp), server,
                                                   transports::PeerCertificate{der}));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().message();
  }
  auto garbage = vt.run(validate_and_parse_peer_auth(remote_issued.serialized, std::string(kApp), server,
                                                     transports::PeerCertificate{Bytes{0x30, 0x03, 1, 2, 3}}));
  EXPECT_EQ(garbage.error().kind(), K::ParseCertificate);
}

// Tokens signed by python3-jwt with the development key the server trusts.
TEST_F(PeerAuthTest, TokenTable) {
  // Read once for all rows. The clock does not move while the outside tools run, so a claim of
  // exactly now is still now when its token is checked.
  const auto now = now_secs();
  const auto identity_b64 = za::text::base64_encode(remote_issued.serialized);
  const auto other_identity_b64 = za::text::base64_encode(issue_remote(remote_key.public_key(), 9).serialized);
  struct Case {
    std::string name;
    std::string claims;
    std::optional<K> kind;  // none: accepted
  };
  // Several rows carry two faults to show which is reported: missing identity data before the
  // issuer, and the issuer before the version. The time window includes both ends, so nbf and exp
  // equal to now pass. An exp 1 s past survives the token's verification and fails the exact check
  // as JwtExpired; at 100 s past the verification itself refuses it as InvalidJwt.
  const std::vector<Case> cases = {
      {"hash", claims(""), {}},
      {"identity only", claims(fmt::format(R"("zelto_identity":"{}")", identity_b64), false), {}},
      {"hash wins over a wrong identity", claims(fmt::format(R"("zelto_identity":"{}")", other_identity_b64)), {}},
      {"wrong identity", claims(fmt::format(R"("zelto_identity":"{}")", other_identity_b64), false),
       K::IdentityDataMismatch},
      {"identity not base64", claims(R"("zelto_identity":"***")", false), K::IdentityDataBase64},
      {"hash not base64", claims(R"("zelto_id_hash":"***")", false), K::IdentityDataHashBase64},
      {"neither, before the issuer", claims(R"("iss":"2")", false), K::MissingIdentityData},
      {"issuer and version wrong", claims(R"("iss":"2","zelto_ver":"2")"), K::InvalidJwtIssuer},
      {"version wrong", claims(R"("zelto_ver":"2")"), K::InvalidJwtZeltoVersion},
      {"nbf and exp now", claims(fmt::format(R"("nbf":{},"exp":{})", now, now)), {}},
      {"nbf in a second", claims(fmt::format(R"("nbf":{})", now + 1)), K::JwtNotYetValid},
      {"expired a second ago", claims(fmt::format(R"("exp":{})", now - 1)), K::JwtExpired},
      {"expired long ago", claims(fmt::format(R"("exp":{})", now - 100)), K::InvalidJwt},
      {"http audience only", claims(R"("aud":["http"])"), K::InvalidJwt},
      {"iat out of range", claims(R"("iat":9000000000000000)"), K::InvalidJwtExpiration},
  };
  std::vector<std::string> all;
  for (auto& c : cases) all.push_back(c.claims);
  auto tokens = pyjwt_tokens(dir, za::jwt::dev_signing_key(), all);
  ASSERT_EQ(tokens.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The token goes through the whole handshake, so an accepted row has also passed the app, key
    // and site id checks.
    auto got = verify(token_input(tokens[i]));
    if (!cases[i].kind) {
      ASSERT_TRUE(got) << cases[i].name << ": " << got.error().message();
      EXPECT_FALSE(got->credential.subject_key);
      ASSERT_TRUE(got->remote_peer_key) << cases[i].name;  // WebSocket: the hello key
    } else {
      ASSERT_FALSE(got) << cases[i].name;
      EXPECT_EQ(got.error().kind(), *cases[i].kind) << cases[i].name << ": " << got.error().message();
    }
  }
  // Row 0 has the unchanged claims, so its window is the one set in claims().
  auto ok = verify(token_input(tokens[0]));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->credential.issued_at.time_since_epoch().count(), now - 10);
  EXPECT_EQ(ok->credential.expires_at.time_since_epoch().count(), now + 3600);

  // The numbers 10 and 11 are positions in the table, the rows "nbf in a second" and "expired a
  // second ago". Adding a row above them means changing these numbers.
  auto premature = verify(token_input(tokens[10]));
  // The claim comes first and the present second, here one second apart.
  EXPECT_EQ(*premature.error().get_if<E::TwoSeconds>(), (E::TwoSeconds{now + 1, now}));
  EXPECT_EQ(to_rejection_reason(premature.error()), RejectionReason::CredentialsPremature);
  auto expired = verify(token_input(tokens[11]));
  EXPECT_EQ(to_rejection_reason(expired.error()), RejectionReason::CredentialsExpired);
}

TEST_F(PeerAuthTest, TokenRefusals) {
  // Signed by a key the server does not trust: the error shows no part of the token.
  auto foreign_pem = test_support::run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
  // The claims are those of an accepted token, so the signing key is the one thing wrong with it.
  auto foreign = pyjwt_tokens(dir, foreign_pem, {claims("")});
  ASSERT_EQ(foreign.size(), 1u);
  auto refused = verify(token_input(foreign[0]));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), K::InvalidJwt);
  const std::string texts = refused.error().message() + refused.error().debug();
  // The window is six characters here, against three in the fixed-token test. This token is
  // different in each run, and a shorter window could match the error's own wording by chance.
  for (std::size_t i = 0; i + 6 <= foreign[0].size(); ++i)
    ASSERT_EQ(texts.find(foreign[0].substr(i, 6)), std::string::npos) << texts;

  // The development token: refused where authentication is enforced, or where that cannot be
  // learned; otherwise a year's validity and no subject key.
  const std::string dev(za::client::kOfflinePlaygroundToken);
  backend->enforced = true;
  auto enforced = verify(token_input(dev));
  ASSERT_FALSE(enforced);
  EXPECT_EQ(enforced.error().kind(), K::DevTokenOnAuthEnforcedApp);
  EXPECT_EQ(*enforced.error().get_if<std::string>(), kApp);
  // Enforcement is switched off first, so the next refusal is due to the failed query alone: an
  // unknown answer counts as enforced.
  backend->enforced = false;
  backend->enforced_fails = true;
  EXPECT_EQ(verify(token_input(dev)).error().kind(), K::DevTokenOnAuthEnforcedApp);
  backend->enforced_fails = false;
  auto open = verify(token_input(dev));
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_FALSE(open->credential.subject_key);
  EXPECT_EQ(open->credential.expires_at - open->credential.issued_at, kUnboundedCredentialValidity);

  // Without an authentication server no token is accepted, the development one included.
  for (const auto& token : {dev, foreign[0]}) {
    auto in = token_input(token);
    in.auth_server = nullptr;
    EXPECT_EQ(verify(in).error().kind(), K::NoAuthServer);
  }

  // A server on its way down counts as enforcing.
  (void)vt.run(server->shutdown());
  // The backend would still answer that authentication is not enforced, so this refusal comes from
  // the server's shutdown. It stands last because the server cannot be used for tokens afterwards.
  EXPECT_EQ(verify(token_input(dev)).error().kind(), K::DevTokenOnAuthEnforcedApp);
}

// ---- Revocation ------------------------------------------------------------------------------

TEST_F(PeerAuthTest, RevocationCheck) {
  struct Case {
    TestChecker::Mode mode;
    std::optional<K> kind;
    // The exact list of metric calls, in order; an extra or swapped call fails the case.
    std::vector<std::string> metrics;
  };
  const std::string latency = "histogram_record zelto.peer.revocation_handshake_check_latency ";
  // The number after the latency is in seconds. An error from the checker is counted before the
  // latency is recorded, a time-out after it. A time-out does not count as revocation_fail_open,
  // so the two ways of letting a peer through can be told apart.
  const Case cases[] = {
      {TestChecker::Mode::NotRevoked, {}, {latency + "0"}},
      {TestChecker::Mode::Revoked, K::PeerAuthenticationRevoked, {latency + "0"}},
      {TestChecker::Mode::Fails, {}, {"counter_increment zelto.peer.revocation_fail_open 1", latency + "0"}},
      // Gives way after 1 s: the connection goes on and the time-out is counted.
      {TestChecker::Mode::NeverAnswers,
       {},
       {latency + "1", "counter_increment zelto.peer.revocation_handshake_check_timeout 1"}},
  };
  for (const auto& c : cases) {
    auto checker = std::make_shared<TestChecker>(c.mode);
    auto in = base_input();
    in.revocation_checker = checker;
    auto rec = std::make_shared<metrics::testing::RecordingExporter>();
    // The recorder is global, so the exporter is registered for the length of one handshake. It is
    // taken off again before the assertions that could leave the test early.
    auto reg = metrics::global_metrics_recorder().register_exporter(rec);
    ASSERT_TRUE(reg);
    const auto start = vt.now();
    auto got = verify(in);
    metrics::global_metrics_recorder().unregister_exporter(*reg);
    EXPECT_EQ(rec->calls(), c.metrics) << static_cast<int>(c.mode);
    if (c.kind) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *c.kind);
      EXPECT_EQ(to_rejection_reason(got.error()), RejectionReason::PeerAuthenticationRevoked);
    } else {
      EXPECT_TRUE(got) << got.error().message();
    }
    // Measures virtual time: the check that does not answer costs exactly the 1 s limit, and the
    // others cost nothing.
    EXPECT_EQ(vt.now().duration_since(start),
              c.mode == TestChecker::Mode::NeverAnswers ? time::Duration(std::chrono::seconds(1)) : time::Duration(0));
    // One question per handshake, without a retry, also when the checker errs or does not answer
    // in time.
    ASSERT_EQ(checker->asked.size(), 1u);
    EXPECT_EQ(checker->asked[0].app_id, kApp);
    EXPECT_EQ(checker->asked[0].user_id, "remote-user");
  }

  // Without a checker neither metric is touched.
  auto rec = std::make_shared<metrics::testing::RecordingExporter>();
  auto reg = metrics::global_metrics_recorder().register_exporter(rec);
  ASSERT_TRUE(verify(base_input()));
  metrics::global_metrics_recorder().unregister_exporter(*reg);
  EXPECT_TRUE(rec->calls().empty());
}

// ---- Signed peer metadata --------------------------------------------------------------------

TEST_F(PeerAuthTest, SignedPeerMetadataIsKeptOnlyWhenItVerifies) {
  // The two pieces of metadata share payload and key and differ in purpose alone. A refusal of the
  // second shows that the purpose is covered by the signature's check.
  auto good = za::keys::SignedInfo::from_unsigned_payload(to_bytes("{}"), remote_key, za::keys::SignaturePurpose::PeerInfo);
  auto wrong_purpose =
      za::keys::SignedInfo::from_unsigned_payload(to_bytes("{}"), remote_key, za::keys::SignaturePurpose::Test);
  auto in = base_input();
  // WebSocket gives the handshake a remote peer key without a certificate, and the metadata is
  // verified with that key.
  in.transport_kind = transports::LegacyTransport::Websocket;
  in.remote.signed_info = good.to_encoded_vec();
  auto kept = verify(in);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->signed_peer_metadata, good);

  in.remote.signed_info = wrong_purpose.to_encoded_vec();
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::add_sink(sink);
  auto dropped = verify(in);
  // The log sink is global too and is removed before the first assertion that can end the test.
  logging::remove_sink(sink.get());
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(dropped->signed_peer_metadata);
  bool warned = false;
  for (auto& e : sink->events())
    warned |= e.message == "Failed to verify signed peer metadata" && e.level == logging::Level::Warn;
  EXPECT_TRUE(warned);

  // Without a remote peer key (TCP, no certificate) the metadata is ignored.
  in.transport_kind = transports::LegacyTransport::Tcp;
  // The good metadata is put back, so its absence below is due to the missing key and not to a bad
  // signature.
  in.remote.signed_info = good.to_encoded_vec();
  auto ignored = verify(in);
  ASSERT_TRUE(ignored);
  EXPECT_FALSE(ignored->signed_peer_metadata);
}

// Identity-service metadata that no key of the local identity trusts is dropped with a warning;
// the peer is still let through.
TEST_F(PeerAuthTest, UntrustedIdentityServiceMetadataIsDropped) {
  za::identity_config::UnitTestIdentityConfig config{std::string(kApp), 1, encoded(za::Permission{}), local_key,
                                                     std::nullopt, std::nullopt};
  // A coroutine, so that the client is created inside the virtual runtime. It captures nothing and
  // takes the config by value, which places the config in the coroutine's own frame, where it
  // outlives this statement.
  auto open = [](za::identity_config::UnitTestIdentityConfig c) -> runtime::Task<za::client::AuthClient::Result> {
    co_return za::client::AuthClient::new_unit_test(std::move(c));
  };
  auto client = vt.run(open(std::move(config)));
  ASSERT_TRUE(client);
  // Correctly signed and with the right purpose, but by a key made on the spot that no identity
  // source knows.
  const auto stranger = za::keys::SignedInfo::from_unsigned_payload(
      to_bytes("{}"), za::keys::LocalPeerKey::random(), za::keys::SignaturePurpose::IdentityServiceInfo);
  // This metadata travels inside the identity data and not next to it in the handshake, so the
  // remote identity is issued anew before base_input copies it.
  remote_issued = za::identity_data::IdentityData::issue_new(std::string(kApp), 2, remote_key.public_key(),
                                                             "remote-user", encoded(za::Permission{}), {},
                                                             stranger.to_encoded_vec());
  auto in = base_input();
  // Supplies the local identity against which the signature of the metadata is judged.
  in.identity_source = *client;
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::add_sink(sink);
  auto got = verify(in);
  logging::remove_sink(sink.get());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->identity_service_metadata);
  bool warned = false;
  for (auto& e : sink->events()) warned |= e.message == "Failed to verify signed identity service metadata";
  EXPECT_TRUE(warned);
  (void)vt.run((*client)->shutdown());
}

// ---- Roles -----------------------------------------------------------------------------------

TEST_F(PeerAuthTest, RoleCheck) {
  const auto granted = za::server::allow_everything_permission();
  // The server adds permissions of its own, for the peer's key, to what the roles grant. The
  // identity data must carry the combined permission, or the comparison would fail even with
  // unchanged roles.
  const auto with_mixin = za::server::AuthServer::apply_zelto_permissions(granted, &remote_key.public_key());
  remote_issued = issue_remote(remote_key.public_key(), 2, std::string(kApp), encoded(with_mixin));
  // In order: roles, no roles, and roles in a token that expired one second after the epoch.
  auto tokens = pyjwt_tokens(dir, za::jwt::dev_signing_key(),
                             {claims(R"("roles":["admin"])"), claims(""), claims(R"("roles":["admin"],"exp":1)")});
  ASSERT_EQ(tokens.size(), 3u);
  auto check = [&](const transports::PeerAuthentication& credential,
                   std::shared_ptr<const za::server::AuthServer> s = nullptr) {
    // A null server argument means the fixture's server, so the case without any server has to
    // call the function directly.
    return vt.run(check_roles_if_provided(s ? s : server, credential, remote_issued.identity_data));
  };
  const transports::PeerAuthentication with_roles = transports::PeerCredential{to_bytes(tokens[0])};

  EXPECT_TRUE(check(with_roles));
  EXPECT_EQ(backend->role_queries, 1);
  // No roles, a token that no longer verifies, no token, no server: nothing is asked.
  EXPECT_TRUE(check(transports::PeerCredential{to_bytes(tokens[1])}));
  EXPECT_TRUE(check(transports::PeerCredential{to_bytes(tokens[2])}));
  EXPECT_TRUE(check(transports::NoPeerAuthentication{}));
  EXPECT_TRUE(vt.run(check_roles_if_provided(nullptr, with_roles, remote_issued.identity_data)));
  // Still 1 from the first check, so the four calls above passed without a query to the backend.
  EXPECT_EQ(backend->role_queries, 1);

  // The roles now give another permission than the one the peer carries.
  backend->role_permission = za::Permission{};
  EXPECT_EQ(check(with_roles).error().kind(), K::RolePermissionsChanged);
  // A query that fails refuses the peer, unlike a token that cannot be verified again, which lets
  // it through.
  backend->role_permission = std::unexpected(za::server::BackendError{});
  EXPECT_EQ(check(with_roles).error().kind(), K::RolePermissionQueryFailed);
  // The matching permission is restored, so the last refusal can come from the server's shutdown
  // alone.
  backend->role_permission = granted;
  (void)vt.run(server->shutdown());
  EXPECT_EQ(check(with_roles).error().kind(), K::RolePermissionQueryFailed);
}

// ---- Rejection -------------------------------------------------------------------------------

TEST_F(PeerAuthTest, RejectionIsSentAndFlushedWithinFiveSeconds) {
  // The call gives back nothing in any mode, so its effect is read from the sink and from the
  // clock.
  for (auto mode : {RecordingSink::Mode::Works, RecordingSink::Mode::Fails, RecordingSink::Mode::Hangs}) {
    RecordingSink sink(mode);
    const auto start = vt.now();
    vt.run(reject_remote_peer(sink, RejectionReason::PeerAuthenticationRevoked));
    const auto took = vt.now().duration_since(start);
    if (mode == RecordingSink::Mode::Works) {
      ASSERT_EQ(sink.sent.size(), 1u);
      EXPECT_EQ(sink.sent[0], PhysicalConnMessage(RejectionReason::PeerAuthenticationRevoked));
      // Fixes the exact bytes of the frame, since the peer at the other end has to decode them.
      EXPECT_EQ(encode_frame(sink.sent[0]), (Bytes{0x25, 0x0B, 0xA1, 0x61, 0x72, 0x61, 0x72}));
      EXPECT_EQ(sink.flushes, 1);
      EXPECT_EQ(took, time::Duration(0));
    } else {
      EXPECT_TRUE(sink.sent.empty());
      // A failed send ends the attempt at once and is not repeated. A send that hangs is dropped
      // after five seconds, before the sink records the message.
      EXPECT_EQ(took, mode == RecordingSink::Mode::Hangs ? time::Duration(kRejectionSendLimit) : time::Duration(0));
    }
  }
}

}  // namespace
}  // namespace zelto::multiplexer::physical::peer_auth
