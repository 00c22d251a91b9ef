#include "auth/link/issuing.h"

#include <gtest/gtest.h>

#include "auth/link/link_test_util.h"
#include "auth/link/peer_address.h"

namespace zelto::auth::link {
namespace {

using namespace testing;
using test_support::hex;
using test_support::run_checked;
using test_support::run_python;
using test_support::shell_quote;

// Facts python3 reads from a link certificate: the IPv6 text of its IP alternative name, and the
// identity hash recomputed from the inputs given in hex and the certificate's salt.
std::string link_facts(const std::string& der_path, const std::string& first_hex, const std::string& second_hex) {
  return run_python(R"(
import sys, hashlib, ipaddress
from cryptography import x509
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
san = c.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
ips = san.get_values_for_type(x509.IPAddress)
print('ip', ips[0] if ips else '')
print('cn', c.subject.get_attributes_for_oid(x509.oid.NameOID.COMMON_NAME)[0].value)
salt = None
for e in c.extensions:
    if e.oid.dotted_string == '2.33.46281.2':
        salt = e.value.value
if salt is not None:
    d = hashlib.sha256(bytes.fromhex(sys.argv[2]) + bytes.fromhex(sys.argv[3]) + salt).digest()[:8]
    print('hash', d.hex())
)",
                    shell_quote(der_path) + " " + shell_quote(first_hex.empty() ? "" : first_hex) + " " +
                        shell_quote(second_hex));
}

std::string ext_line(const std::string& oid, bool critical, const std::string& value_hex) {
  return "ext " + oid + " " + (critical ? "1 " : "0 ") + value_hex;
}

TEST(LinkIssuer, TrustRootIsASelfSignedCaNamedByItsAddress) {
  const UtcTime now = at(2032, 7, 8, 9, 10, 11);
  ClockAt clock(now);
  test_support::TempDir dir;
  for (std::optional<std::string> app : {std::optional<std::string>("app-a"), std::optional<std::string>()}) {
    SCOPED_TRACE(app.value_or("no app id"));
    auto issuer = new_issuer(app);
    auto root = issuer.zsoq_trust_root();
    ASSERT_TRUE(root.has_value()) << root.error().message();
    auto path = write_file(dir, "root.der", *root);
    auto d = describe(path);
    auto address = PeerAddress::from(peer_pubkey_of_point(point_of(issuer.key())));
    EXPECT_EQ(line_value(d, "subject"), "CN=" + address.to_string());
    EXPECT_EQ(line_value(d, "issuer"), "CN=" + address.to_string());
    EXPECT_EQ(line_value(d, "serial_rule"), "1");
    EXPECT_EQ(line_value(d, "not_before"), std::to_string(unix_of(now) - 60));
    EXPECT_EQ(line_value(d, "not_after"), std::to_string(unix_of(now) + 864000));
    auto exts = lines_with(d, "ext ");
    ASSERT_GE(exts.size(), 4u);
    std::vector<std::string> want{ext_line("2.5.29.17", false, "30128710" + hex(address.octets())), exts[1],
                                  ext_line("2.5.29.19", true, "30030101ff"), ext_line("2.33.46281.0", false, "00")};
    EXPECT_EQ(exts[1].substr(0, 16), "ext 2.5.29.14 0 ");
    if (app) want.push_back(ext_line("2.33.46281.1", false, hex(bytes_of(*app))));
    EXPECT_EQ(exts, want);
    auto facts = link_facts(path, "", "");
    EXPECT_EQ(line_value(facts, "ip"), line_value(facts, "cn"));  // python's own IPv6 text
    EXPECT_EQ(line_value(facts, "hash"), "");
  }
}

TEST(LinkIssuer, SignsLinkCertificatesOnlyForItsAppWithSaltAndIdentityHash) {
  const UtcTime now = at(2033, 1, 2, 3, 4, 5);
  ClockAt clock(now);
  test_support::TempDir dir;
  auto issuer = new_issuer("app-a");
  auto root = issuer.zsoq_trust_root();
  ASSERT_TRUE(root.has_value());
  auto peer_key = new_key();
  auto peer = point_of(peer_key);

  auto refused = issuer.sign_zsoq_certificate(bytes_of("app-b"), {}, {}, peer);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "The issuer's Application ID does not match the requested Application ID");

  struct Case {
    std::string first, second;
  };
  const Case cases[] = {{"user-1", "payload bytes"}, {"", ""}, {"", "x"}};
  std::string serial;
  for (const auto& c : cases) {
    auto der = issuer.sign_zsoq_certificate(bytes_of("app-a"), bytes_of(c.first), bytes_of(c.second), peer);
    ASSERT_TRUE(der.has_value()) << der.error().message();
    auto path = write_file(dir, "leaf.der", *der);
    auto d = describe(path);
    auto address = PeerAddress::from(peer_pubkey_of_point(peer));
    auto root_address = PeerAddress::from(peer_pubkey_of_point(point_of(issuer.key())));
    EXPECT_EQ(line_value(d, "subject"), "CN=" + address.to_string());
    EXPECT_EQ(line_value(d, "issuer"), "CN=" + root_address.to_string());
    EXPECT_EQ(line_value(d, "serial_rule"), "1");
    if (serial.empty()) serial = line_value(d, "serial");
    EXPECT_EQ(line_value(d, "serial"), serial);
    EXPECT_EQ(line_value(d, "not_before"), std::to_string(unix_of(now) - 60));
    EXPECT_EQ(line_value(d, "not_after"), std::to_string(unix_of(now) + 864000));
    auto exts = lines_with(d, "ext ");
    ASSERT_EQ(exts.size(), 5u);
    EXPECT_EQ(exts[0], ext_line("2.5.29.17", false, "30128710" + hex(address.octets())));
    EXPECT_EQ(exts[1], ext_line("2.33.46281.0", false, "00"));
    EXPECT_EQ(exts[2], ext_line("2.33.46281.1", false, hex(bytes_of("app-a"))));
    EXPECT_EQ(exts[3].substr(0, 19), "ext 2.33.46281.2 0 ");
    EXPECT_EQ(exts[3].size(), 19u + 64);
    auto facts = link_facts(path, hex(bytes_of(c.first)), hex(bytes_of(c.second)));
    EXPECT_EQ(exts[4], ext_line("2.33.46282.768", false, line_value(facts, "hash")));
    EXPECT_EQ(line_value(facts, "ip"), line_value(facts, "cn"));

    auto root_pem = write_text(dir, "root.pem", issuing::certificate_pem(*root));
    auto leaf_pem = write_text(dir, "leaf.pem", issuing::certificate_pem(*der));
    EXPECT_EQ(run_checked("openssl verify -attime " + std::to_string(unix_of(now)) + " -CAfile " + root_pem + " " +
                          leaf_pem),
              leaf_pem + ": OK\n");
  }
}

TEST(LinkIssuer, CertificatesOfOneSecondDifferOnlyInSaltAndHash) {
  ClockAt clock(at(2034, 4, 5));
  test_support::TempDir dir;
  auto issuer = new_issuer(std::nullopt);
  auto peer = point_of(new_key());
  // Without an app id the issuer signs for any app and writes none.
  auto a = issuer.sign_zsoq_certificate(bytes_of("one app"), bytes_of("u"), {}, peer);
  auto b = issuer.sign_zsoq_certificate(bytes_of("another"), bytes_of("u"), {}, peer);
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto da = describe(write_file(dir, "a.der", *a));
  auto db = describe(write_file(dir, "b.der", *b));
  for (const char* key : {"serial", "subject", "issuer", "not_before", "not_after"}) {
    EXPECT_EQ(line_value(da, key), line_value(db, key)) << key;
  }
  auto ea = lines_with(da, "ext ");
  auto eb = lines_with(db, "ext ");
  ASSERT_EQ(ea.size(), 4u);
  ASSERT_EQ(eb.size(), 4u);
  EXPECT_EQ(ea[1], ext_line("2.33.46281.0", false, "00"));
  EXPECT_EQ(ea[0], eb[0]);
  EXPECT_EQ(ea[1], eb[1]);
  EXPECT_NE(ea[2], eb[2]);  // salt
  EXPECT_NE(ea[3], eb[3]);  // identity hash
}

TEST(LinkIssuer, OnlyP256KeysIssue) {
  auto rsa = KeyPair::from_pem(run_checked("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null"));
  ASSERT_TRUE(rsa.has_value());
  EXPECT_FALSE(Issuer::create(*rsa, std::nullopt).has_value());
  auto p384 = KeyPair::from_pem(run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null"));
  ASSERT_TRUE(p384.has_value());
  EXPECT_FALSE(Issuer::create(*p384, std::nullopt).has_value());
}

TEST(PeerAddress, IsThePrefixAndTheLastTenKeyBytes) {
  std::vector<std::uint8_t> key(33);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  auto a = PeerAddress::from(base::PeerPubkey(key));
  EXPECT_EQ(hex(a.octets()), "b4c9000000001718191a1b1c1d1e1f20");
  // The text as python's ipaddress writes it.
  EXPECT_EQ(a.to_string(), "b4c9::1718:191a:1b1c:1d1e:1f20");
  EXPECT_EQ(run_python("import ipaddress; print(ipaddress.IPv6Address(bytes.fromhex('" + hex(a.octets()) + "')))"),
            a.to_string() + "\n");
  auto zeros = PeerAddress::from(base::PeerPubkey(std::vector<std::uint8_t>(12, 0)));
  EXPECT_EQ(zeros.to_string(), "b4c9::");
  auto with_single_zero_group = PeerAddress::from(base::PeerPubkey(test_support::unhex("00010000010203040506")));
  EXPECT_EQ(with_single_zero_group.to_string(),
            run_python("import ipaddress; print(ipaddress.IPv6Address(bytes.fromhex('" +
                       hex(with_single_zero_group.octets()) + "')), end='')"));
}

}  // namespace
}  // namespace zelto::auth::link
