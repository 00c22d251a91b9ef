/*
 * Issues certificates under a virtual clock and inspects them from outside, through describe and
 * the openssl command line tool, rather than with the code that wrote them. Small helpers build
 * the expected extension lines and read back the order of the time types. The tests cover the
 * layout of peer, CA and self-signed certificates, the inputs that are refused, and key
 * generation. The rest check PEM reading, the clock-skew arithmetic and the comparison of object
 * identifiers. Tests that check exact times set the clock before they make a CA, as issuing reads
 * the current time.
 */
#include "auth/x509/issuing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/x509/clock_skew.h"
#include "auth/x509/x509_test_util.h"
#include "time/virtual_time.h"

namespace zelto::auth::issuing {
namespace {

using namespace std::chrono;
using testing::describe;
using testing::line_value;
using testing::lines_with;
using testing::write_file;
using testing::write_text;
using test_support::hex;
using test_support::run_checked;
using test_support::shell_quote;

constexpr UtcTime at(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  return sys_days{year{y} / m / d} + hours{h} + minutes{min} + seconds{s};
}
std::int64_t unix(UtcTime t) { return t.time_since_epoch().count(); }

// The virtual clock, moved on to `moment` (its wall clock starts at the epoch).
struct ClockAt {
  explicit ClockAt(UtcTime moment) { vt.advance(seconds{unix(moment)}); }
  time::VirtualTime vt;
};

// The time types of a certificate's validity, in order, as asn1parse prints them.
std::vector<std::string> time_types(const std::string& der_path) {
  auto text = run_checked("openssl asn1parse -inform DER -in " + shell_quote(der_path));
  std::vector<std::string> out;
  for (const auto& kind : {std::string("UTCTIME"), std::string("GENERALIZEDTIME")}) {
    for (std::size_t pos = text.find(kind); pos != std::string::npos; pos = text.find(kind, pos + 1)) {
      if (kind == "UTCTIME" && pos >= 7 && text.compare(pos - 7, 7, "GENERAL") == 0) continue;
      // The position goes in front so that hits from the two searches can be merged into document
      // order. The sort compares it as a number, because as text "1000" would come before "200";
      // the digits are stripped afterwards.
      out.push_back(std::to_string(pos) + kind);
    }
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return std::stoul(a) < std::stoul(b); });
  for (auto& s : out) s = s.substr(s.find_first_not_of("0123456789"));
  return out;
}

// Rebuilds one "ext" line of describe's output: the OID, 1 or 0 for the critical flag, then the
// value in hex.
std::string ext_line(const std::string& oid, bool critical, const std::string& value_hex) {
  return "ext " + oid + " " + (critical ? "1 " : "0 ") + value_hex;
}

// A SEQUENCE (0x30) holding one dNSName (context tag 2, 0x82). "*" gives 30 03 82 01 2a. Both
// lengths are single bytes, so the name may have at most 125 bytes.
std::string dns_san_hex(const std::string& name) {
  std::vector<std::uint8_t> v{0x30, static_cast<std::uint8_t>(name.size() + 2), 0x82, static_cast<std::uint8_t>(name.size())};
  v.insert(v.end(), name.begin(), name.end());
  return hex(v);
}

// The key and the certificate belong together; signing a peer certificate needs both.
struct Ca {
  std::string key_pem;
  std::vector<std::uint8_t> der;
};

// A failure is recorded but does not stop the caller, since ASSERT macros cannot be used in a
// function that returns a value. The caller then goes on with an empty certificate.
Ca make_ca(const std::string& name) {
  Ca ca{testing::openssl_p256_pem(), {}};
  auto der = create_ca_cert(ca.key_pem, name);
  if (!der) ADD_FAILURE() << der.error().debug();
  ca.der = der.value_or(std::vector<std::uint8_t>{});
  return ca;
}

TEST(SignPeerCertificate, WritesTheIdentityLayoutWithSerialFromTheKey) {
  const UtcTime now = at(2030, 5, 6, 7, 8, 9);
  // Set before make_ca, so the CA and the certificates it signs are dated from the same moment.
  ClockAt clock(now);
  test_support::TempDir dir;
  auto ca = make_ca("ca.example");
  auto key = generate_key();
  ASSERT_TRUE(key.has_value());

  struct Case {
    const char* label;
    bool is_ca;
    std::optional<UtcTime> expiry;
    std::int64_t not_after;
    const char* after_type;
  };
  // The cases sit on both sides of the X.509 rule for times: dates through 2049 are written as
  // UTCTime, later ones as GeneralizedTime.
  const Case cases[] = {
      {"leaf without expiry", false, std::nullopt, unix(at(9999, 12, 31)), "GENERALIZEDTIME"},
      {"leaf, last UTCTime second", false, at(2049, 12, 31, 23, 59, 59), unix(at(2049, 12, 31, 23, 59, 59)), "UTCTIME"},
      {"subauthority, first GeneralizedTime year", true, at(2050, 1, 1), unix(at(2050, 1, 1)), "GENERALIZEDTIME"},
  };
  // Filled by the first case and compared in all of them, as they share one subject key while
  // expiry and CA flag differ.
  std::string first_serial;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto der = sign_peer_certificate(*key, "peer.example", {'a', 'b', 'c'}, c.expiry, ca.der, ca.key_pem, c.is_ca);
    ASSERT_TRUE(der.has_value()) << der.error().debug();
    auto path = write_file(dir, "peer.der", *der);
    auto d = describe(path);
    EXPECT_EQ(line_value(d, "version"), "v3");
    EXPECT_EQ(line_value(d, "serial_rule"), "1");
    EXPECT_EQ(line_value(d, "subject"), "CN=peer.example");
    EXPECT_EQ(line_value(d, "issuer"), "CN=ca.example");
    EXPECT_EQ(line_value(d, "not_before"), std::to_string(unix(now) - 60));
    EXPECT_EQ(line_value(d, "not_after"), std::to_string(c.not_after));
    // The start lies in 2030 in each case, hence UTCTIME first; only the type of the end varies.
    EXPECT_EQ(time_types(path), (std::vector<std::string>{"UTCTIME", c.after_type}));
    // Same key, same serial, whatever else differs.
    if (first_serial.empty()) first_serial = line_value(d, "serial");
    EXPECT_EQ(line_value(d, "serial"), first_serial);

    auto exts = lines_with(d, "ext ");
    std::vector<std::string> want{ext_line("2.5.29.17", false, dns_san_hex("peer.example"))};
    if (c.is_ca) {
      // Stops the test before exts[1] is read from a list that is too short.
      ASSERT_GE(exts.size(), 3u);
      EXPECT_EQ(exts[1].substr(0, 16), "ext 2.5.29.14 0 ");  // subject key identifier
      // The identifier's value changes with the freshly generated key, so the line's start is
      // checked above and the line itself is then adopted as expected.
      want.push_back(exts[1]);
      want.push_back(ext_line("2.5.29.19", true, "30030101ff"));  // cA TRUE, no path length
    }
    want.push_back(ext_line("1.2.3.123123", false, "0c0131"));
    want.push_back(ext_line("1.2.3.123124", false, "0c0459574a6a"));  // "YWJj", base64 of abc
    // Comparing whole lists also catches a wrong order or an extension too many.
    EXPECT_EQ(exts, want);

    auto ca_path = write_text(dir, "ca.pem", certificate_pem(ca.der));
    auto peer_pem = write_text(dir, "peer.pem", certificate_pem(*der));
    // The certificates are dated around the virtual time, so the tool is told to check validity at
    // that moment instead of the machine's present time.
    EXPECT_EQ(run_checked("openssl verify -attime " + std::to_string(unix(now)) + " -CAfile " + ca_path + " " + peer_pem),
              peer_pem + ": OK\n");
  }
}

TEST(SignPeerCertificate, PemIsTheDerInLinesOf64WithLf) {
  ClockAt clock(at(2031, 1, 1));
  test_support::TempDir dir;
  auto ca = make_ca("*");
  auto key = generate_key();
  ASSERT_TRUE(key.has_value());
  auto pem = sign_peer_certificate_as_pem(*key, "app", {1, 2, 3}, std::nullopt, ca.der, ca.key_pem, false);
  ASSERT_TRUE(pem.has_value());
  EXPECT_EQ(pem->find('\r'), std::string::npos);
  auto path = write_text(dir, "p.pem", *pem);
  auto der_path = dir.file("p.der").string();
  run_checked("openssl x509 -in " + path + " -outform DER -out " + der_path);
  // The tool decodes the PEM to DER, and encoding that again must give the same text, line breaks
  // included.
  EXPECT_EQ(certificate_pem(testing::read_file(der_path)), *pem);
  // A certificate's DER starts with byte 0x30, whose top six bits are 12, the letter M in base64.
  // The first body line is therefore the first one found.
  auto body = lines_with(*pem, "M");
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.front().size(), 64u);
}

TEST(CreateCaCert, IsASelfSignedCaForSevenDays) {
  const UtcTime now = at(2029, 2, 3, 4, 5, 6);
  ClockAt clock(now);
  test_support::TempDir dir;
  auto ca = make_ca("*");
  auto path = write_file(dir, "ca.der", ca.der);
  auto d = describe(path);
  EXPECT_EQ(line_value(d, "subject"), "CN=*");
  EXPECT_EQ(line_value(d, "issuer"), "CN=*");
  EXPECT_EQ(line_value(d, "serial_rule"), "1");
  EXPECT_EQ(line_value(d, "not_before"), std::to_string(unix(now) - 60));
  // The end is counted from the issuance moment, while the start lies 60 seconds before it.
  EXPECT_EQ(line_value(d, "not_after"), std::to_string(unix(now) + 604800));
  auto exts = lines_with(d, "ext ");
  // Exactly three: a CA certificate carries neither the version nor the identity data hash
  // extension.
  ASSERT_EQ(exts.size(), 3u);
  EXPECT_EQ(exts[0], ext_line("2.5.29.17", false, dns_san_hex("*")));
  EXPECT_EQ(exts[1].substr(0, 16), "ext 2.5.29.14 0 ");
  EXPECT_EQ(exts[2], ext_line("2.5.29.19", true, "30030101ff"));
  auto pem = write_text(dir, "ca.pem", certificate_pem(ca.der));
  // The same file serves as trust anchor and as certificate to verify, which fits a certificate
  // signed with its own key.
  EXPECT_EQ(run_checked("openssl verify -attime " + std::to_string(unix(now)) + " -CAfile " + pem + " " + pem),
            pem + ": OK\n");
}

TEST(CreateSelfSignedCert, DefaultsSpanFrom1975To4096AndGivenBoundsAreKept) {
  ClockAt clock(at(2030, 1, 1));
  test_support::TempDir dir;
  auto key = KeyPair::from_pem(testing::openssl_p256_pem());
  ASSERT_TRUE(key.has_value());
  // Goes into the extension unchanged, with no further base64. Its value is 0c 30 followed by 48
  // times 41, as 48 is 0x30.
  const std::string hash_text(48, 'A');
  struct Case {
    std::optional<UtcTime> nb, na;
    std::int64_t want_nb, want_na;
    std::vector<std::string> types;
  };
  // After the defaults come the two edges of UTCTime: 1950 is its first year and 2049 its last.
  // One second before 1950 already needs GeneralizedTime.
  const Case cases[] = {
      {std::nullopt, std::nullopt, unix(at(1975, 1, 1)), unix(at(4096, 1, 1)), {"UTCTIME", "GENERALIZEDTIME"}},
      {at(1950, 1, 1), at(2049, 12, 31, 23, 59, 59), unix(at(1950, 1, 1)), unix(at(2049, 12, 31, 23, 59, 59)),
       {"UTCTIME", "UTCTIME"}},
      {at(1949, 12, 31, 23, 59, 59), at(9999, 12, 31, 23, 59, 59), unix(at(1949, 12, 31, 23, 59, 59)),
       unix(at(9999, 12, 31, 23, 59, 59)), {"GENERALIZEDTIME", "GENERALIZEDTIME"}},
  };
  for (const auto& c : cases) {
    auto der = create_self_signed_cert(*key, hash_text, "my.app", c.nb, c.na);
    ASSERT_TRUE(der.has_value()) << der.error().debug();
    auto path = write_file(dir, "s.der", *der);
    auto d = describe(path);
    EXPECT_EQ(line_value(d, "subject"), "CN=my.app");
    EXPECT_EQ(line_value(d, "issuer"), "CN=my.app");
    EXPECT_EQ(line_value(d, "not_before"), std::to_string(c.want_nb));
    EXPECT_EQ(line_value(d, "not_after"), std::to_string(c.want_na));
    EXPECT_EQ(time_types(path), c.types);
    auto want_hash = hex(der_utf8string(hash_text));
    // Without the CA flag there is no key identifier and no basic constraints extension, and the
    // list shows that by being complete.
    EXPECT_EQ(lines_with(d, "ext "),
              (std::vector<std::string>{ext_line("2.5.29.17", false, dns_san_hex("my.app")),
                                        ext_line("1.2.3.123123", false, "0c0131"),
                                        ext_line("1.2.3.123124", false, want_hash)}));
  }
  // A time a certificate cannot name is refused, not wrapped.
  auto r = create_self_signed_cert(*key, hash_text, "my.app", std::nullopt, at(10000, 1, 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CertificateError::Kind::CouldNotCreateCertificate);
}

TEST(Issuing, NamesOutsideIa5AreRefusedByEveryWriter) {
  ClockAt clock(at(2030, 1, 1));
  auto ca = make_ca("ca");
  auto key_der = generate_key();
  ASSERT_TRUE(key_der.has_value());
  auto key = KeyPair::from_pkcs8_der(*key_der);
  ASSERT_TRUE(key.has_value());
  // The last letter is the two UTF-8 bytes C3 A9. A DNS name is an IA5String, limited to 7-bit
  // characters, so it cannot hold them.
  const std::string name = "caf\xC3\xA9";
  // A success maps to an empty optional, which equals no kind. An unexpected success thus fails
  // the comparison instead of reading an error that is not there.
  auto kind = [](const auto& r) { return r.has_value() ? std::optional<CertificateError::Kind>() : r.error().kind(); };
  EXPECT_EQ(kind(create_ca_cert(ca.key_pem, name)), CertificateError::Kind::CouldNotCreateCertificate);
  EXPECT_EQ(kind(sign_peer_certificate(*key_der, name, {}, std::nullopt, ca.der, ca.key_pem, false)),
            CertificateError::Kind::CouldNotCreateCertificate);
  EXPECT_EQ(kind(create_self_signed_cert(*key, "h", name, std::nullopt, std::nullopt)),
            CertificateError::Kind::CouldNotCreateCertificate);
  // Keys and CA certificates that do not read are refused the same way.
  EXPECT_EQ(kind(create_ca_cert("not a key", "ca")), CertificateError::Kind::CouldNotCreateCertificate);
  // Each of these calls spoils a single argument, so the refusal can be traced to it: first a
  // subject key of two stray bytes, then a CA certificate that is just an empty SEQUENCE.
  EXPECT_EQ(kind(sign_peer_certificate(std::vector<std::uint8_t>{1, 2}, "a", {}, std::nullopt, ca.der, ca.key_pem, false)),
            CertificateError::Kind::CouldNotCreateCertificate);
  EXPECT_EQ(kind(sign_peer_certificate(*key_der, "a", {}, std::nullopt, std::vector<std::uint8_t>{0x30, 0}, ca.key_pem, false)),
            CertificateError::Kind::CouldNotCreateCertificate);
}

TEST(GenerateKey, IsAP256KeyInPkcs8) {
  test_support::TempDir dir;
  auto a = generate_key();
  auto b = generate_key();
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Two calls must not give the same key.
  EXPECT_NE(*a, *b);
  auto path = write_file(dir, "k.der", *a);
  auto text = run_checked("openssl pkey -inform DER -in " + path + " -noout -text");
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  // PKCS#8 and not the SEC1 form: the pkcs8 tool reads it as an unencrypted PKCS#8 structure.
  EXPECT_FALSE(run_checked("openssl pkcs8 -inform DER -nocrypt -in " + path).empty());
}

TEST(CreateCertificateFromParts, TakesTheFirstBlockWhateverItsLabel) {
  const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0xFF};
  // Four bytes encode as "AQID/w==", so the cases below also decode padding.
  auto body = base64_standard(bytes);
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> want;
  };
  // The second case combines leading junk, CR LF line ends and a further block, whose different
  // contents would show if the wrong one were taken.
  const Case cases[] = {
      {"-----BEGIN ANYTHING-----\n" + body + "\n-----END ANYTHING-----\n", bytes},
      {"junk before\r\n-----BEGIN CERTIFICATE-----\r\n" + body + "\r\n-----END CERTIFICATE-----\r\n"
       "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", bytes},
      {"no block here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = create_certificate_from_parts(c.text);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().kind(), CertificateError::Kind::FailedToParsePem);
    }
  }
}

TEST(ClockSkew, IssuanceTimeUndoesTheBackdating) {
  const UtcTime issued = at(2040, 3, 4, 5, 6, 7);
  // Backdating turns 05:06:07 into 05:05:07, and adding the 60 seconds again restores it.
  EXPECT_EQ(clock_skew::issuance_time_from_not_before(clock_skew::backdated(issued)), issued);
  // The last time a certificate can name, and one second past it.
  EXPECT_EQ(clock_skew::issuance_time_from_not_before(at(9999, 12, 31, 23, 58, 59)), at(9999, 12, 31, 23, 59, 59));
  EXPECT_EQ(clock_skew::issuance_time_from_not_before(at(9999, 12, 31, 23, 59)), std::nullopt);
}

TEST(OidMatches, ComparesArcsInNumberAndValue) {
  struct Case {
    const char* oid;
    std::vector<std::uint64_t> arcs;
    bool want;
  };
  // DER packs the first two arcs into one number, 40 * first + second. 2.33 gives 113 and fits one
  // byte, 2.999 gives 1079 and needs two. 768 is 6 * 128, so its last byte is zero. The second and
  // third rows differ from the first only in the number of arcs, once with too few expected and
  // once with too many.
  const Case cases[] = {
      {"2.33.46281.1", {2, 33, 46281, 1}, true},
      {"2.33.46281.1", {2, 33, 46281}, false},
      {"2.33.46281", {2, 33, 46281, 1}, false},
      {"2.33.46282.768", {2, 33, 46282, 768}, true},
      {"1.2.840.10045.2.1", {1, 2, 840, 10045, 2, 1}, true},
      {"0.9.2342", {0, 9, 2342}, true},
      {"2.999.18446744073709551615", {2, 999, 18446744073709551615ull}, true},
      // One past the 64-bit range matches nothing, not even its wrapped value.
      {"2.999.18446744073709551616", {2, 999, 0}, false},
  };
  for (const auto& c : cases) {
    // The flag 1 makes OpenSSL take the text as dotted numbers only and not look it up as a name.
    ossl::ObjPtr obj(OBJ_txt2obj(c.oid, 1));
    ASSERT_TRUE(obj) << c.oid;
    EXPECT_EQ(oid_matches(obj.get(), c.arcs), c.want) << c.oid;
  }
}

}  // namespace
}  // namespace zelto::auth::issuing
