#include "auth/link/verifier.h"

#include <gtest/gtest.h>

#include "auth/link/link_test_util.h"
#include "auth/link/peer_address.h"

namespace zelto::auth::link {
namespace {

using namespace testing;
using test_support::hex;
using test_support::run_checked;
using test_support::shell_quote;
using K = TlsCertificateError::Kind;

constexpr UtcTime kNow = at(2035, 6, 7, 8, 9, 10);

// A leaf made by python3-cryptography and signed with the root's key: the key kind, serial,
// validity, link extensions and raw alternative names are chosen by the test ("-" leaves an
// extension out; the names default to the one address b4c9::1).
Der python_leaf(const test_support::TempDir& dir, const Der& root, const KeyPair& root_key, const std::string& kind,
                const std::string& serial, UtcTime not_before, UtcTime not_after, const std::string& marker_hex,
                const std::string& app_hex, const std::string& san_hex = "-") {
  auto root_path = write_file(dir, "root.der", root);
  auto key_path = write_file(dir, "root.key", root_key.to_pkcs8_der());
  auto out = dir.file("leaf.der").string();
  test_support::run_python(R"(
import sys, datetime, ipaddress, hashlib
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, ed25519
root = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
root_key = serialization.load_der_private_key(open(sys.argv[2], 'rb').read(), None)
kind, serial, nb, na, marker, app, san = sys.argv[4:11]
k = {'p256': lambda: ec.generate_private_key(ec.SECP256R1()),
     'rsa': lambda: rsa.generate_private_key(65537, 2048),
     'ed25519': ed25519.Ed25519PrivateKey.generate}[kind]()
if serial == 'rule':
    bits = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
    d = bytearray(hashlib.sha256(bits).digest()[:20]); d[0] &= 0x7f
    serial = int.from_bytes(d, 'big')
b = (x509.CertificateBuilder()
     .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'leaf')]))
     .issuer_name(root.subject).public_key(k.public_key()).serial_number(int(serial))
     .not_valid_before(datetime.datetime.utcfromtimestamp(int(nb)))
     .not_valid_after(datetime.datetime.utcfromtimestamp(int(na))))
if san == '-':
    b = b.add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.IPv6Address('b4c9::1'))]), False)
else:
    b = b.add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier('2.5.29.17'), bytes.fromhex(san)), False)
if marker != '-':
    b = b.add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier('2.33.46281.0'), bytes.fromhex(marker)), False)
if app != '-':
    b = b.add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier('2.33.46281.1'), bytes.fromhex(app)), False)
open(sys.argv[3], 'wb').write(b.sign(root_key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
)",
                           shell_quote(root_path) + " " + shell_quote(key_path) + " " + shell_quote(out) + " " + kind +
                               " " + serial + " " + std::to_string(unix_of(not_before)) + " " +
                               std::to_string(unix_of(not_after)) + " " + marker_hex + " " + app_hex + " " + san_hex);
  return read_file(out);
}

struct Link {
  Issuer issuer;
  Der root;
  Der leaf;
};

Link make_link(const std::string& app) {
  auto issuer = new_issuer(app);
  auto root = issuer.zsoq_trust_root();
  auto leaf = issuer.sign_zsoq_certificate(bytes_of(app), bytes_of("user"), {}, point_of(new_key()));
  EXPECT_TRUE(root.has_value() && leaf.has_value());
  return Link{issuer, *root, *leaf};
}

std::pair<ServerVerifier, ClientVerifier> verifiers(const std::string& app, std::vector<Der> anchors) {
  auto common = CommonVerifier::create(app, std::move(anchors));
  EXPECT_TRUE(common.has_value());
  auto built = common->build();
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

std::optional<K> client_result(const ClientVerifier& v, const Der& end, const std::vector<Der>& mids, UtcTime t) {
  auto r = v.verify_client_cert(end, mids, t);
  return r ? std::nullopt : std::optional<K>(r.error().kind);
}
std::optional<K> server_result(const ServerVerifier& v, const Der& end, const std::vector<Der>& mids, UtcTime t) {
  auto r = v.verify_server_cert(end, mids, "ignored.example", {}, t);
  return r ? std::nullopt : std::optional<K>(r.error().kind);
}

TEST(LinkVerifiers, BothSidesCheckTheChainThenTheLinkExtensions) {
  ClockAt clock(kNow);
  test_support::TempDir dir;
  auto link = make_link("app-a");
  auto other = make_link("app-a");
  auto [server, client] = verifiers("app-a", {link.root});

  auto leaf_with = [&](const std::string& kind, const std::string& serial, UtcTime nb, UtcTime na,
                       const std::string& marker, const std::string& app) {
    return python_leaf(dir, link.root, link.issuer.key(), kind, serial, nb, na, marker, app);
  };
  const UtcTime nb = kNow - hours(1), na = kNow + hours(1);
  const std::string app_a = hex(bytes_of("app-a"));
  struct Case {
    const char* label;
    Der end;
    UtcTime when;
    std::optional<K> want;
  };
  const Case cases[] = {
      {"our link certificate", link.leaf, kNow, std::nullopt},
      {"the last second of its window", link.leaf, kNow + seconds(864000 - 1), std::nullopt},
      {"at its not-after", link.leaf, kNow + seconds(864000), K::Expired},
      {"before its backdated start", link.leaf, kNow - seconds(61), K::NotValidYet},
      {"from another issuer", other.leaf, kNow, K::UnknownIssuer},
      {"the trust root presented as a peer", link.root, kNow, K::UnknownIssuer},
      {"python-made, as we make them", leaf_with("p256", "rule", nb, na, "00", app_a), kNow, std::nullopt},
      {"python-made, expired", leaf_with("p256", "rule", kNow - hours(2), nb, "00", app_a), kNow, K::Expired},
      {"python-made, no marker", leaf_with("p256", "rule", nb, na, "-", app_a), kNow, K::ApplicationVerificationFailure},
      {"python-made, marker 01 00", leaf_with("p256", "rule", nb, na, "0100", app_a), kNow,
       K::ApplicationVerificationFailure},
      {"python-made, another app", leaf_with("p256", "rule", nb, na, "00", hex(bytes_of("app-b"))), kNow,
       K::ApplicationVerificationFailure},
      {"python-made, no app id", leaf_with("p256", "rule", nb, na, "00", "-"), kNow, std::nullopt},
      {"python-made, RSA key", leaf_with("rsa", "12345", nb, na, "00", app_a), kNow, K::ApplicationVerificationFailure},
      {"python-made, Ed25519 key", leaf_with("ed25519", "1", nb, na, "00", app_a), kNow,
       K::ApplicationVerificationFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(client_result(client, c.end, {}, c.when), c.want);
    // Our certificates name their overlay address; the python-made ones b4c9::1.
    EXPECT_EQ(server_result(server, c.end, {}, c.when), c.want);
  }
  // The certificate library alone takes the trust root as its own chain; the verifiers do not.
  auto root_pem = write_text(dir, "root.pem", issuing::certificate_pem(link.root));
  EXPECT_EQ(run_checked("openssl verify -attime " + std::to_string(unix_of(kNow)) + " -CAfile " + root_pem + " " +
                        root_pem),
            root_pem + ": OK\n");
}

TEST(LinkVerifiers, EveryIntermediateMustBeALinkCertificateOfTheApp) {
  ClockAt clock(kNow);
  auto root = make_link("app-a");
  auto [server, client] = verifiers("app-a", {root.root});
  // An intermediate CA under the root, for a given app id (or none), and a leaf under it.
  auto chain_through = [&](std::optional<std::string> intermediate_app) {
    auto key = new_key();
    std::optional<std::vector<std::uint8_t>> id;
    if (intermediate_app) id = bytes_of(*intermediate_app);
    auto mid_issuer = Issuer::create(key, id).value();
    auto params = mid_issuer.ca_params(utc_now());
    auto signer = CertificateSigner::for_params(root.issuer.ca_params(utc_now()), root.issuer.key()).value();
    auto mid = point_of(key).with(params, signer).value();
    auto leaf_issuer = Issuer::create(key, std::nullopt).value();  // the leaf carries no app id
    auto leaf = leaf_issuer.sign_zsoq_certificate({}, {}, {}, point_of(new_key())).value();
    return std::pair<Der, Der>(leaf, mid);
  };
  struct Case {
    const char* label;
    std::optional<std::string> app;
    std::optional<K> want;
  };
  const Case cases[] = {{"intermediate of the app", "app-a", std::nullopt},
                        {"intermediate without app id", std::nullopt, std::nullopt},
                        {"intermediate of another app", "app-b", K::ApplicationVerificationFailure}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [leaf, mid] = chain_through(c.app);
    EXPECT_EQ(client_result(client, leaf, {mid}, kNow), c.want);
    EXPECT_EQ(server_result(server, leaf, {mid}, kNow), c.want);
    // Without its intermediate the leaf has no known issuer.
    EXPECT_EQ(client_result(client, leaf, {}, kNow), K::UnknownIssuer);
  }
  EXPECT_EQ(client_result(client, root.leaf, {{0x30, 0x01}}, kNow), K::BadEncoding);
}

TEST(LinkVerifiers, ClientsMustPresentADecodableCertificate) {
  ClockAt clock(kNow);
  auto link = make_link("app");
  auto [server, client] = verifiers("app", {link.root});
  EXPECT_TRUE(client.client_auth_mandatory());
  EXPECT_EQ(client_result(client, {}, {}, kNow), K::NoCertificate);
  EXPECT_EQ(client_result(client, {0x30, 0x03, 0x02, 0x01}, {}, kNow), K::BadEncoding);
  EXPECT_EQ(server_result(server, {}, {}, kNow), K::BadEncoding);
  auto hints = client.root_hint_subjects();
  ASSERT_EQ(hints.size(), 1u);
}

TEST(LinkVerifiers, ServerNameIsTheCertificatesOwnIpv6Address) {
  ClockAt clock(kNow);
  test_support::TempDir dir;
  auto link = make_link("app");
  auto foreign = make_link("app");
  auto [server, client] = verifiers("app", {link.root});
  const std::string app = hex(bytes_of("app"));
  auto leaf = [&](const Link& under, const std::string& san_hex) {
    return python_leaf(dir, under.root, under.issuer.key(), "p256", "rule", kNow - hours(1), kNow + hours(1), "00", app,
                       san_hex);
  };
  struct Case {
    const char* label;
    std::string san_hex;
    std::optional<K> want;
    K foreign;  // the same certificate under an unknown root
  };
  const Case cases[] = {
      {"16 address bytes", "30128710b4c90000000000000000000000000001", std::nullopt, K::UnknownIssuer},
      {"an IPv4 address, then 16 bytes", "30188704" "0a010203" "8710b4c90000000000000000000000000001", std::nullopt,
       K::UnknownIssuer},
      // The text names the address, but the chain verifier matches address bytes, which the
      // entry does not hold.
      {"the IPv6 text as an iPAddress", "300a8708623463393a3a3132", K::NotValidForName, K::UnknownIssuer},
      // Without an address the name fails before the chain is looked at.
      {"an IPv4 address only", "300687040a010203", K::NotValidForName, K::NotValidForName},
      {"a DNS name only", "300d820b6578616d706c652e636f6d", K::NotValidForName, K::NotValidForName},
      {"text that is no IPv6 address", "30068704" "31323334", K::NotValidForName, K::NotValidForName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(server_result(server, leaf(link, c.san_hex), {}, kNow), c.want);
    EXPECT_EQ(server_result(server, leaf(foreign, c.san_hex), {}, kNow), c.foreign);
  }
  EXPECT_EQ(server_result(server, link.leaf, {}, kNow), std::nullopt);
  EXPECT_NE(server.debug().find("ServerVerifier { inner: "), std::string::npos);
}

TEST(CommonVerifier, AnchorsMustBeLinkRootsOfTheApp) {
  ClockAt clock(kNow);
  auto a = make_link("app-a");
  auto b = make_link("app-b");
  auto none = make_link("");
  auto unmarked = issuing::create_ca_cert(run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null"), "ca");
  ASSERT_TRUE(unmarked.has_value());

  EXPECT_TRUE(CommonVerifier::create("app-a", {a.root}).has_value());
  auto foreign = CommonVerifier::create("app-a", {a.root, b.root});
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error().kind, SessionConfigError::Kind::TrustAnchorNotValidForAppId);
  EXPECT_EQ(foreign.error().app_id, "app-a");
  EXPECT_EQ(foreign.error().anchor_der, b.root);
  auto no_marker = CommonVerifier::create("app-a", {*unmarked});
  ASSERT_FALSE(no_marker.has_value());
  EXPECT_EQ(no_marker.error().kind, SessionConfigError::Kind::TrustAnchorWithoutLinkMarker);

  // Something that is no certificate passes the first check and fails the build.
  auto junk = CommonVerifier::create("app-a", {a.root, {0x01, 0x02}});
  ASSERT_TRUE(junk.has_value());
  auto built = junk->build();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind, SessionConfigError::Kind::Tls);
}

}  // namespace
}  // namespace zelto::auth::link
