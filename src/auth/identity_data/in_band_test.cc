/*
 * Tests in-band certificates from signing to reading, and the check of identity-service records.
 * One random authority key serves the whole process, so expectations are computed from the signed
 * result or checked by Python libraries instead of being compared with stored signatures. The
 * reading tests build other accepted encodings by hand and expect the same certificate back; the
 * refusal tests expect one error kind for different causes.
 */
#include "auth/identity_data/in_band.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/keys/record_envelope.h"
#include "auth/text/base64.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::auth::identity_data::in_band_test {
namespace {

using test_support::hex;
using test_support::unhex;

// The function-local static keeps one key for all tests. A fresh key on each call would break the
// comparison of two signings and the checks against authority().pub_key().
const keys::LocalPeerKey& authority() {
  static const keys::LocalPeerKey k = keys::LocalPeerKey::random();
  return k;
}

// The default window is 86400 seconds, one day. The holder is 34 bytes: 45 41, then 32 bytes of
// aa.
InBandPayload payload(std::int64_t not_before = 1700000000, std::int64_t expires = 1700086400) {
  return InBandPayload{"2ccf2d64-1c1a-4c3e-9e4b-5f3a0d4c7a10", not_before, expires,
                       unhex("4541" + std::string(64, 'a'))};
}

// An outside CBOR reader and an outside ECDSA check read the certificate and its payload.
TEST(InBandCertificate, OutsideReadersAgreeWithTheCertificate) {
  // The script rebuilds the signed message as an eight-byte big-endian 7 followed by the encoded
  // payload, and turns the raw signature, two 32-byte halves, into the DER form its library
  // expects. A failed assert or verify stops it before it prints "verified", so the output
  // comparison fails.
  const char* script = R"(
import sys, cbor2
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives import hashes
cert = cbor2.loads(bytes.fromhex(sys.argv[1]))
print(list(cert.keys()), cert['v'], [type(cert[k]).__name__ for k in 'pks'])
p = cert['p']
assert p[0] == 0x25
# The envelope header: 0x25, then the CBOR length as BEV64 (one byte below 128).
body = p[2:] if p[1] & 1 else p[3:]
pl = cbor2.loads(body)
print(list(pl.keys()), pl['a'], pl['n'], pl['e'], pl['h'].hex())
pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), cert['k'])
s = cert['s']
pub.verify(encode_dss_signature(int.from_bytes(s[:32], 'big'), int.from_bytes(s[32:], 'big')),
           (7).to_bytes(8, 'big') + p, ec.ECDSA(hashes.SHA256()))
print('verified')
)";
  // The windows cover negative times, zero and a value above 32 bits, so the integers are written
  // in different widths.
  for (auto pl : {payload(), payload(-5, 0), payload(-100000, 1LL << 40)}) {
    SCOPED_TRACE(pl.not_before);
    auto cert = sign_certificate(pl, authority(), keys::SignaturePurpose::InBandCertificate);
    ASSERT_TRUE(cert);
    auto encoded = cert->to_vec();
    auto tlv = tlv::decode_strict(encoded);
    ASSERT_TRUE(tlv);
    auto cbor = tlv->value.bytes();
    // A4 61 76 01 61 70, then the byte-string head of the encoded payload.
    EXPECT_TRUE(hex(cbor).starts_with("a461760161705" ));
    // 0x58 starts a byte string whose length fits in one following byte, used for 24 to 255 bytes.
    // The default payload has 93 bytes of CBOR and a two-byte envelope header, so the next byte is
    // 95.
    EXPECT_EQ(cbor[6], 0x58);
    EXPECT_EQ(cbor[7], cert->payload.size());
    // The comparison also fixes the order of the map keys, since the script prints them as they
    // were read.
    auto out = test_support::run_python(script, hex(cbor));
    EXPECT_EQ(out, "['v', 'p', 'k', 's'] 1 ['bytes', 'bytes', 'bytes']\n['a', 'n', 'e', 'h'] " + pl.app_id + " " +
                       std::to_string(pl.not_before) + " " + std::to_string(pl.expires) + " " + hex(pl.holder) +
                       "\nverified\n");
    EXPECT_EQ(cert->key.size(), 33u);
    EXPECT_EQ(cert->signature.size(), 64u);
    EXPECT_TRUE(authority().pub_key().verify(keys::SignaturePurpose::InBandCertificate, cert->signature, cert->payload));
  }
}

// Equal output from two separate signings requires a signature without a random part.
TEST(InBandCertificate, SigningIsDeterministicAndReadsBack) {
  auto a = sign_certificate(payload(), authority(), keys::SignaturePurpose::InBandCertificate);
  auto b = sign_certificate(payload(), authority(), keys::SignaturePurpose::InBandCertificate);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->to_vec(), b->to_vec());
  EXPECT_EQ(a->to_text(), b->to_text());
  auto text = a->to_text();
  EXPECT_EQ(text::base64_decode(text).value(), a->to_vec());

  auto back = InBandCertificate::from_vec(a->to_vec());
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, *a);
  // The array form, keys in another order with an extra one, and JSON.
  cbor::Writer w;
  // Five entries: the four fields out of order plus "x", whose value 9 has to be skipped for the
  // following "k" to be read as a key.
  w.map(5);
  w.text("s");
  w.bytes(a->signature);
  w.text("x");
  w.u64(9);
  w.text("k");
  w.bytes(a->key);
  w.text("p");
  w.bytes(a->payload);
  w.text("v");
  w.u64(1);
  auto reordered = InBandCertificate::from_vec(keys::cbor_envelope(w.take()));
  ASSERT_TRUE(reordered) << reordered.error().debug();
  EXPECT_EQ(*reordered, *a);
  // Writes bytes as a JSON number array: the bytes 1 and 2 give [1,2].
  auto arr = [](const std::vector<std::uint8_t>& b) {
    std::string s = "[";
    for (std::size_t i = 0; i < b.size(); ++i) s += (i ? "," : "") + std::to_string(b[i]);
    return s + "]";
  };
  // The array form has no names, so the values must come in the order version, payload, key,
  // signature.
  std::string json = "[1," + arr(a->payload) + "," + arr(a->key) + "," + arr(a->signature) + "]";
  auto from_json = InBandCertificate::from_vec(
      tlv::encode_to_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::JSON}, std::vector<std::uint8_t>(json.begin(), json.end()))));
  ASSERT_TRUE(from_json) << from_json.error().debug();
  EXPECT_EQ(*from_json, *a);

  // Everything but "s" is present and valid, so the refusal can only come from the missing
  // signature.
  cbor::Writer missing;
  missing.map(3);
  missing.text("v");
  missing.u64(1);
  missing.text("p");
  missing.bytes(a->payload);
  missing.text("k");
  missing.bytes(a->key);
  EXPECT_FALSE(InBandCertificate::from_vec(keys::cbor_envelope(missing.take())));
}

TEST(InBandCertificate, IdentityServiceInfoIsCheckedAgainstTheTrustedKeys) {
  auto other = keys::LocalPeerKey::random();
  keys::MetadataMap meta{{"site", boost::json::value("s1")}};
  auto record = keys::SignedInfo::from_unsigned_map(meta, authority(), keys::SignaturePurpose::IdentityServiceInfo)->to_encoded_vec();
  // Same metadata and same key as `record`; only the purpose differs, which shows that the purpose
  // is bound into the signature.
  auto as_peer_info = keys::SignedInfo::from_unsigned_map(meta, authority(), keys::SignaturePurpose::PeerInfo)->to_encoded_vec();
  // The key that does not match comes first, so success proves that the search continues after a
  // failed key.
  std::vector<keys::RemotePeerKey> both = {other.pub_key(), authority().pub_key()};
  std::vector<keys::RemotePeerKey> only_other = {other.pub_key()};

  auto found = verify_identity_service_info(record, both);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->to_map().value(), meta);

  struct Case {
    std::string label;
    std::vector<std::uint8_t> bytes;
    std::vector<keys::RemotePeerKey> keys;
  };
  // Each row fails for its own reason, yet all must end in InvalidSignature. The rows with `both`
  // include the right key, so there the bytes are at fault and not the list.
  const Case refused[] = {
      {"no keys", record, {}},
      {"no key signed it", record, only_other},
      {"signed for peer info", as_peer_info, both},
      {"garbage", {0x01, 0x02, 0x03}, both},
      {"empty", {}, both},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.label);
    auto r = verify_identity_service_info(c.bytes, c.keys);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), InBandCertificateError::Kind::InvalidSignature);
    EXPECT_EQ(r.error().message(), "invalid signature");
  }
}

TEST(InBandCertificate, ErrorTexts) {
  using K = InBandCertificateError::Kind;
  const std::pair<K, std::string_view> cases[] = {
      {K::InvalidKey, "error parsing key"},           {K::InvalidPayload, "invalid payload"},
      {K::InvalidSignature, "invalid signature"},     {K::TooEarly, "certificate is not yet valid"},
      {K::Expired, "certificate has expired"},
  };
  // Pins the exact wording, so a changed message fails here.
  for (auto [k, text] : cases) EXPECT_EQ(InBandCertificateError(k).message(), text);
  EXPECT_EQ(InBandCertificateError(K::TooEarly).debug(), "TooEarly");
}

}  // namespace
}  // namespace zelto::auth::identity_data::in_band_test
