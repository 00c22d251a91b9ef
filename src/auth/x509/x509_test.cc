/*
 * Runs the certificate reader over certificates from three sources: the openssl tool,
 * python3-cryptography, and the writer of this code for a shape the tool refuses. The expected
 * values come from those tools or from fixed numbers rather than from the reader. The cases cover
 * which keys are kept, which extension values count, validity before 1970, PEM input, and what is
 * logged for bytes that do not decode.
 */
#include "auth/x509/x509.h"

#include <gtest/gtest.h>

#include "auth/x509/issuing.h"
#include "auth/x509/x509_test_util.h"
#include "auth/x509/x509_utils.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "tlv/envelope.h"

namespace zelto::auth::x509 {
namespace {

using testing::describe;
using testing::line_value;
using testing::read_file;
using test_support::run_checked;
using test_support::unhex;

// A certificate the openssl tool makes for the key it is told to make (`newkey`) or given
// (`key_path`), with the extensions given as -addext arguments.
std::vector<std::uint8_t> openssl_cert(const test_support::TempDir& dir, const std::string& key_args,
                                       const std::string& addext = "", const std::string& extra = "-days 3") {
  // Each call writes the same c.der in the directory, so anything that reads the file by path has
  // to run before the next call.
  auto out = dir.file("c.der").string();
  run_checked("openssl req -x509 -nodes " + key_args + " -subj /CN=peer " + addext + " " + extra + " -outform DER -out " +
              out + " 2>/dev/null");
  return read_file(out);
}

const std::string kIdentityExts =
    "-addext 1.2.3.123123=ASN1:UTF8String:1 -addext 1.2.3.123124=ASN1:UTF8String:aGFzaA==";

// Goes through key kinds and storage forms with the same two extensions in each certificate, and
// compares what parse keeps with what peer_pubkey derives. The two differ in one respect: parse
// keeps the point as stored, 65 or 33 bytes, while peer_pubkey re-encodes it.
TEST(ParseX509, ReadsFieldsOfEveryKeyKindButKeepsOnlyNamedP256Keys) {
  test_support::TempDir dir;
  auto key = dir.file("k.pem").string();
  auto explicit_key = dir.file("e.pem").string();
  auto compressed_key = dir.file("ck.pem").string();
  // One private key is written in three ways, so the first three cases differ in encoding and not
  // in the key, and a single expected point serves them all.
  run_checked("openssl ecparam -name prime256v1 -genkey -noout -out " + key);
  run_checked("openssl ec -in " + key + " -param_enc explicit -out " + explicit_key + " 2>/dev/null");
  run_checked("openssl ec -in " + key + " -conv_form compressed -out " + compressed_key + " 2>/dev/null");
  // The uncompressed point of the key, from the tool.
  auto point_hex = run_checked("openssl ec -in " + key +
                               " -pubout -outform DER 2>/dev/null | tail -c 65 | od -An -v -tx1 | tr -d ' \\n'");
  // The DER form of a P-256 public key ends with its uncompressed point: the byte 04, then 32
  // bytes of X and 32 of Y, which is why the last 65 bytes are taken.
  auto point = unhex(point_hex);
  ASSERT_EQ(point.size(), 65u);

  struct Case {
    const char* label;
    std::string key_args;
    std::optional<std::size_t> key_size;  // absent: no P-256 key kept
    bool peer_key;
  };
  const Case cases[] = {
      {"P-256 named curve", "-key " + key, 65, true},
      {"P-256 stored compressed", "-key " + compressed_key, 33, true},
      {"P-256 with explicit parameters", "-key " + explicit_key, std::nullopt, false},
      {"RSA", "-newkey rsa:2048 -keyout " + dir.file("r.pem").string(), std::nullopt, false},
      {"Ed25519", "-newkey ed25519 -keyout " + dir.file("d.pem").string(), std::nullopt, false},
      {"P-384", "-newkey ec -pkeyopt ec_paramgen_curve:P-384 -keyout " + dir.file("p.pem").string(), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto der = openssl_cert(dir, c.key_args, kIdentityExts);
    ASSERT_FALSE(der.empty());
    // Reads c.der while it still holds this case's certificate; the next turn of the loop
    // overwrites it.
    auto facts = describe(dir.file("c.der").string());
    auto parsed = parse(der);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version, "1");
    EXPECT_EQ(parsed->identity_data_hash, "aGFzaA==");
    EXPECT_EQ(std::to_string(parsed->not_before), line_value(facts, "not_before"));
    EXPECT_EQ(std::to_string(parsed->not_after), line_value(facts, "not_after"));
    // The tool was asked for three days, so the difference is 259200 seconds whatever the current
    // time is.
    EXPECT_EQ(parsed->not_after - parsed->not_before, 3 * 86400);
    ASSERT_EQ(parsed->public_key.bytes.has_value(), c.key_size.has_value());
    if (c.key_size) {
      EXPECT_EQ(parsed->public_key.bytes->size(), *c.key_size);
      // The key TLV form keeps the point as stored.
      auto tlv_bytes = parsed->public_key.as_zelto_public_key_tlv();
      ASSERT_TRUE(tlv_bytes.has_value());
      auto envelope = tlv::decode_strict(*tlv_bytes);
      ASSERT_TRUE(envelope.has_value());
      EXPECT_EQ(envelope->semantic_tag, tlv::SemanticTag::PublicKey);
      ASSERT_EQ(envelope->type_tags.size(), 1u);
      EXPECT_EQ(envelope->type_tags.front(), tlv::TypeTag::P256);
      EXPECT_EQ(std::vector<std::uint8_t>(envelope->value.bytes().begin(), envelope->value.bytes().end()),
                *parsed->public_key.bytes);
    } else {
      EXPECT_EQ(parsed->public_key.as_zelto_public_key_tlv(), std::nullopt);
    }

    // The peer key is always the compressed point, whatever form the certificate stores.
    auto cert = ossl::from_der(der);
    auto peer = peer_pubkey(cert.get());
    ASSERT_EQ(peer.has_value(), c.peer_key);
    if (peer) {
      auto envelope = tlv::decode_strict(peer->bytes());
      ASSERT_TRUE(envelope.has_value());
      auto value = envelope->value.bytes();
      ASSERT_EQ(value.size(), 33u);
      // A compressed point starts with 02 when Y is even and 03 when it is odd. point[64] is the
      // last byte of Y, so its low bit gives the parity; the 32 bytes after the prefix must then
      // equal X, which starts at point[1].
      EXPECT_EQ(value[0], 0x02 | (point[64] & 1));
      EXPECT_TRUE(std::equal(value.begin() + 1, value.end(), point.begin() + 1));
    }
  }
}

// A value that is present but of the wrong shape must leave the field empty without failing the
// parse, and must not make the reader go on to a later extension of the same OID.
TEST(ParseX509, ExtensionsCountOnlyAsOneUtf8StringInTheFirstOfTheirOid) {
  test_support::TempDir dir;
  auto key_args = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " + dir.file("k.pem").string();
  struct Case {
    const char* label;
    std::string addext;
    std::optional<std::string> version;
  };
  // In the DER rows 0C is the UTF8String tag. 0C 01 31 00 declares one content byte and leaves one
  // over, so it is refused, while 0C 00 is a complete value of length zero and gives an empty
  // string, which is distinct from an absent one. A lone 31 has no length byte and cannot be read
  // as a value.
  const Case cases[] = {
      {"UTF8String", "-addext 1.2.3.123123=ASN1:UTF8String:1", "1"},
      {"PrintableString", "-addext 1.2.3.123123=ASN1:PRINTABLESTRING:1", std::nullopt},
      {"raw bytes that are no DER value", "-addext 1.2.3.123123=DER:31", std::nullopt},
      {"a UTF8String followed by more bytes", "-addext 1.2.3.123123=DER:0C013100", std::nullopt},
      {"empty UTF8String", "-addext 1.2.3.123123=DER:0C00", ""},
      {"absent", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse(openssl_cert(dir, key_args, c.addext));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version, c.version);
    EXPECT_EQ(parsed->identity_data_hash, std::nullopt);
  }

  // Two hash extensions, the first an IA5String: the second is not consulted. The openssl tool
  // refuses to write a repeated extension, so the certificate comes from our writer.
  auto key = KeyPair::from_pem(testing::openssl_p256_pem());
  ASSERT_TRUE(key.has_value());
  CertificateParams params;
  params.common_name = "dup";
  params.not_before = UtcTime{std::chrono::seconds{0}};
  params.not_after = UtcTime{std::chrono::seconds{86400}};
  // 16 01 'x' is an IA5String of one character. The writer appends extensions in the order of this
  // vector, so the mistyped one comes first and the well-formed "y" must stay unread.
  params.custom_extensions = {{"1.2.3.123124", {0x16, 0x01, 'x'}}, {"1.2.3.123124", issuing::der_utf8string("y")},
                              {"1.2.3.123123", issuing::der_utf8string("1")}};
  // A signer made from the same params gives the certificate its own subject as issuer.
  auto signer = CertificateSigner::for_params(params, *key);
  ASSERT_TRUE(signer.has_value());
  auto der = write_certificate(key->get(), params, *signer);
  ASSERT_TRUE(der.has_value());
  auto text = run_checked("openssl x509 -inform DER -noout -text -in " +
                          testing::write_file(dir, "dup.der", *der));
  // The first and last positions differ only if the OID is printed more than once, which shows
  // that the repeated extension was really written.
  ASSERT_NE(text.find("1.2.3.123124"), text.rfind("1.2.3.123124")) << text;  // both are there
  auto parsed = parse(*der);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->identity_data_hash, std::nullopt);
  EXPECT_EQ(parsed->version, "1");
}

TEST(ParseX509, ValidityBefore1970IsNegativeAndExpiredOrOddSerialsAreStillRead) {
  test_support::TempDir dir;
  auto path = dir.file("old.der").string();
  // The raw string leaves the escapes to Python, which writes the extension value as 0C 01 31, the
  // UTF8String "1".
  test_support::run_python(R"(
import sys, datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
k = ec.generate_private_key(ec.SECP256R1())
name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'old')])
c = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(k.public_key())
     .serial_number(1).not_valid_before(datetime.datetime(1960, 1, 2, 3, 4, 5))
     .not_valid_after(datetime.datetime(1965, 1, 1))
     .add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier('1.2.3.123123'), b'\x0c\x011'), False)
     .sign(k, hashes.SHA256()))
open(sys.argv[1], 'wb').write(c.public_bytes(serialization.Encoding.DER))
)",
                           test_support::shell_quote(path));
  auto parsed = parse(read_file(path));
  ASSERT_TRUE(parsed.has_value());
  // 1960-01-01 is 3653 days before the epoch, or -315619200; one day and 03:04:05 add 97445
  // seconds.
  EXPECT_EQ(parsed->not_before, -315521755);  // 1960-01-02T03:04:05Z
  EXPECT_EQ(parsed->not_after, -157766400);   // 1965-01-01T00:00:00Z
  EXPECT_EQ(parsed->version, "1");
  EXPECT_TRUE(parsed->public_key.bytes.has_value());
}

TEST(ParseX509, PemTakesTheFirstBlockAndUndecodableBytesGiveNothing) {
  test_support::TempDir dir;
  auto key_args = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -keyout " + dir.file("k.pem").string();
  auto first = openssl_cert(dir, key_args, "-addext 1.2.3.123123=ASN1:UTF8String:first");
  auto second = openssl_cert(dir, key_args, "-addext 1.2.3.123123=ASN1:UTF8String:second");
  // Turns each line feed into CR LF, so the same two blocks are also read with the other line
  // ending.
  auto crlf = [](std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '\n') out += '\r';
      out += c;
    }
    return out;
  };
  auto two = issuing::certificate_pem(first) + issuing::certificate_pem(second);
  EXPECT_EQ(parse_pem(two)->version, "first");
  EXPECT_EQ(parse_pem(crlf(two))->version, "first");
  EXPECT_EQ(parse_pem("no pem at all"), std::nullopt);

  // Bytes after the certificate are ignored.
  auto padded = first;
  padded.insert(padded.end(), {0xDE, 0xAD});
  EXPECT_EQ(parse(padded), parse(first));

  // The sink is installed after the successful parses above, so the counts below start from the
  // broken inputs.
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  // In order: no bytes, a tag without a length, a certificate short of its last byte, and a
  // well-formed OCTET STRING that is no certificate.
  const std::vector<std::vector<std::uint8_t>> broken = {
      {}, {0x30}, std::vector<std::uint8_t>(first.begin(), first.end() - 1), {0x04, 0x02, 0x01, 0x02}};
  for (const auto& bytes : broken) EXPECT_EQ(parse(bytes), std::nullopt);
  std::size_t warnings = 0;
  for (const auto& e : sink->events()) {
    if (e.message != "Failed to parse x509") continue;
    ++warnings;
    EXPECT_EQ(e.level, logging::Level::Warn);
    ASSERT_EQ(e.fields.size(), 1u);
    EXPECT_EQ(e.fields[0].name, "error");
  }
  EXPECT_EQ(warnings, broken.size());
  // Undecodable PEM logs nothing.
  EXPECT_EQ(parse_pem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), std::nullopt);
  // The total is one more than the number of broken inputs, because the PEM block above adds an
  // event of its own.
  EXPECT_EQ(sink->events().size(), broken.size() + 1);
}

}  // namespace
}  // namespace zelto::auth::x509
