/*
 * Checks signed info records from signing through encoding, decoding, verification and to_map.
 * Valid records are compared with hand-built CBOR and with independent Python libraries; damaged
 * ones must fail with the expected kind of error. The key is random but shared by all the tests in
 * the process, so expectations rest on lengths, on round trips and on whether verification
 * succeeds, never on fixed signature bytes. Most tests are tables of labelled cases, run through
 * from_signed_encoded or to_map in a loop.
 */
#include "auth/keys/signed_info.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

#include "auth/keys/byte_array.h"
#include "auth/keys/record_envelope.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::auth::keys::signed_info_test {
namespace {

using test_support::hex;
using test_support::unhex;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Puts any text under any type tag, without checking that the two fit, which is what the refusal
// cases need.
std::vector<std::uint8_t> envelope(tlv::TypeTag tag, std::string_view value) {
  return tlv::encode_to_vec(tlv::TLV(std::nullopt, {tag}, bytes_of(value)));
}

// Spells bytes as a JSON array of numbers: {1, 255} gives "[1,255]" and an empty vector gives
// "[]".
std::string json_array(const std::vector<std::uint8_t>& b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? "," : "") + std::to_string(b[i]);
  return s + "]";
}

const LocalPeerKey& key() {
  // Made on first use and then kept, so that signing and verification see the same key pair. A new
  // key for each call would make every verification fail.
  static const LocalPeerKey k = LocalPeerKey::random();
  return k;
}

TEST(SignedInfo, EncodedFormOfTheEmptyObjectExample) {
  std::vector<std::uint8_t> sig(64);
  // The values run 0, 4, 8 up to 252, so the array holds both small CBOR integers and ones that
  // need a second byte. It is not a real signature, which is fine here because nothing verifies
  // it.
  for (int i = 0; i < 64; ++i) sig[i] = static_cast<std::uint8_t>(i * 4);
  SignedInfo info(bytes_of("{}"), sig);
  auto encoded = info.to_encoded_vec();
  auto tlv = tlv::decode_strict(encoded);
  ASSERT_TRUE(tlv);
  EXPECT_EQ(encoded[0], 0x25);
  EXPECT_FALSE(tlv->semantic_tag);
  EXPECT_EQ(tlv->primary(), tlv::TypeTag::CBOR);
  // A map of two entries: "p" with the two bytes of "{}", then "s" with the head of a 64-element
  // array, whose elements the loop appends.
  std::string want = "a2 6170 82 187b 187d 6173 9840";
  // CBOR stores an integer below 24 in a single byte and puts 18 before larger ones: 20 is written
  // 14, while 24 is written 1818.
  for (auto b : sig) want += b < 24 ? hex(std::vector<std::uint8_t>{b}) : "18" + hex(std::vector<std::uint8_t>{b});
  // Sending want through unhex and hex removes the spaces that are there for the reader.
  EXPECT_EQ(hex(tlv->value.bytes()), hex(unhex(want)));

  auto signed_empty = SignedInfo::from_unsigned_map({}, key(), SignaturePurpose::PeerInfo);
  ASSERT_TRUE(signed_empty);
  EXPECT_EQ(signed_empty->payload(), bytes_of("{}"));
  EXPECT_EQ(signed_empty->signature().size(), 64u);
}

// An outside CBOR reader and an outside ECDSA check agree with the record, and the payload is the
// text an outside JSON writer makes with sorted keys and no whitespace.
TEST(SignedInfo, OutsideReadersAgreeWithTheRecord) {
  // The document mixes nested and empty objects, unsorted keys, an upper-case key, an escaped
  // quote, a non-ASCII letter, a negative number and two doubles, so that sorting, escaping and
  // number format all show in the text.
  auto doc = boost::json::parse(
      R"({"zeta":{"b":[1,2.5,{"y":null,"x":true}],"a":"é\"q"},"alpha":-3,"Beta":1e300,"mid":{}})");
  MetadataMap map;
  for (auto& kv : doc.as_object()) map.emplace(std::string(kv.key()), kv.value());
  auto info = SignedInfo::from_unsigned_map(map, key(), SignaturePurpose::PeerInfo);
  ASSERT_TRUE(info);
  auto encoded = info->to_encoded_vec();
  auto tlv = tlv::decode_strict(encoded);
  ASSERT_TRUE(tlv);
  const char* script = R"(
import sys, json, cbor2
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives import hashes
rec = cbor2.loads(bytes.fromhex(sys.argv[1]))
assert sorted(rec.keys()) == ['p', 's'] and all(isinstance(x, list) for x in rec.values())
payload, sig = bytes(rec['p']), bytes(rec['s'])
pub = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), bytes.fromhex(sys.argv[2]))
pub.verify(encode_dss_signature(int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big')),
           (6).to_bytes(8, 'big') + payload, ec.ECDSA(hashes.SHA256()))
canon = json.dumps(json.loads(payload), sort_keys=True, separators=(',', ':'), ensure_ascii=False)
print('same' if canon.encode() == payload else 'differs: ' + canon)
)";
  auto out = test_support::run_python(
      script, hex(tlv->value.bytes()) + " " + hex(key().pub_key().to_compressed_bytes()));
  EXPECT_EQ(out, "same\n");
  auto back = SignedInfo::from_signed_encoded(encoded, key().pub_key(), SignaturePurpose::PeerInfo);
  ASSERT_TRUE(back) << back.error().debug();
  auto map_back = back->to_map();
  ASSERT_TRUE(map_back);
  // Holds only if each number comes back with the value it had, which tests the number format as
  // well as the key handling.
  EXPECT_EQ(*map_back, map);
  // Re-encoding a decoded record gives bytes that decode and verify again.
  EXPECT_EQ(back->to_encoded_vec(), encoded);
}

TEST(SignedInfo, DecodingAndVerifyingFailures) {
  // One valid record is the source of the damaged ones below, so each of those differs from it in
  // a single respect.
  auto info = SignedInfo::from_unsigned_payload(bytes_of("{\"a\":1}"), key(), SignaturePurpose::PeerInfo);
  auto good = info.to_encoded_vec();
  // Pairs the old signature with a payload of the same length, so decoding succeeds and the
  // signature check alone can notice the change.
  auto tampered = SignedInfo(bytes_of("{\"a\":2}"), info.signature()).to_encoded_vec();
  // Decoding does not look at the signature's length, so this record gets as far as the key, which
  // refuses it as InvalidKey and not as a mismatch.
  auto short_sig = SignedInfo(info.payload(), std::vector<std::uint8_t>(info.signature().begin(), info.signature().end() - 1))
                       .to_encoded_vec();
  struct Case {
    std::string label;
    std::vector<std::uint8_t> bytes;
    SignaturePurpose purpose;
    SignedInfoError::Kind kind;
    std::string debug_prefix;
  };
  // The first three cases decode and then fail against the key; the others fail before any
  // signature is checked.
  const Case cases[] = {
      {"other purpose", good, SignaturePurpose::IdentityServiceInfo, SignedInfoError::Kind::PeerKey,
       "PeerKey(SignatureMismatch(IdentityServiceInfo))"},
      {"payload changed", tampered, SignaturePurpose::PeerInfo, SignedInfoError::Kind::PeerKey, "PeerKey(SignatureMismatch"},
      {"63-byte signature", short_sig, SignaturePurpose::PeerInfo, SignedInfoError::Kind::PeerKey, "PeerKey(InvalidKey"},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1), SignaturePurpose::PeerInfo,
       SignedInfoError::Kind::Tlv, "Tlv("},
      {"empty", {}, SignaturePurpose::PeerInfo, SignedInfoError::Kind::Tlv, "Tlv("},
      {"not CBOR or JSON", envelope(tlv::TypeTag::UTF8, "hello"), SignaturePurpose::PeerInfo, SignedInfoError::Kind::Tlv,
       "Tlv("},
      {"CBOR of the wrong shape", envelope(tlv::TypeTag::CBOR, "\x83\x01\x02\x03"), SignaturePurpose::PeerInfo,
       SignedInfoError::Kind::Tlv, "Tlv("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = SignedInfo::from_signed_encoded(c.bytes, key().pub_key(), c.purpose);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    // Just the start is compared, which leaves the wording of nested errors free to change.
    EXPECT_TRUE(r.error().debug().starts_with(c.debug_prefix)) << r.error().debug();
  }
  auto wrong = SignedInfo::from_signed_encoded(good, key().pub_key(), SignaturePurpose::IdentityServiceInfo);
  EXPECT_EQ(wrong.error().message(), "Peer key error");
  EXPECT_EQ(SignedInfo::from_signed_encoded({}, key().pub_key(), SignaturePurpose::PeerInfo).error().message(),
            "TLV deserialization error");
}

// The readers of both encodings: which inputs verify and which are refused.
TEST(SignedInfo, ReadersOfTheCborAndJsonForms) {
  auto info = SignedInfo::from_unsigned_payload(bytes_of("{\"k\":\"v\"}"), key(), SignaturePurpose::IdentityServiceInfo);
  std::string p = json_array(info.payload()), s = json_array(info.signature());
  // Lets a case write its CBOR item by item, for shapes that write_cbor never produces, and wraps
  // the result in a CBOR envelope.
  auto cbor_with = [&](auto fn) {
    cbor::Writer x;
    fn(x);
    return tlv::encode_to_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::CBOR}, x.take()));
  };
  auto put = [&](cbor::Writer& x, std::string_view k, const std::vector<std::uint8_t>& v) {
    x.text(k);
    write_byte_array(x, v);
  };
  struct Case {
    std::string label;
    std::vector<std::uint8_t> bytes;
    bool ok;
  };
  // All the cases carry the same payload and signature. The signature covers the payload bytes and
  // not their encoding, so any spelling the readers accept must also verify.
  const Case cases[] = {
      {"JSON object", envelope(tlv::TypeTag::JSON, "{\"p\":" + p + ",\"s\":" + s + "}"), true},
      {"JSON object, extra key, spaces after", envelope(tlv::TypeTag::JSON, "{\"x\":[1],\"s\":" + s + ",\"p\":" + p + "}  \n"), true},
      {"JSON array", envelope(tlv::TypeTag::JSON, "[" + p + "," + s + "]"), true},
      {"JSON repeated key", envelope(tlv::TypeTag::JSON, "{\"p\":" + p + ",\"s\":" + s + ",\"p\":" + p + "}"), false},
      {"JSON without s", envelope(tlv::TypeTag::JSON, "{\"p\":" + p + "}"), false},
      {"JSON with text after it", envelope(tlv::TypeTag::JSON, "{\"p\":" + p + ",\"s\":" + s + "}x"), false},
      {"JSON byte above 255", envelope(tlv::TypeTag::JSON, "{\"p\":[256],\"s\":" + s + "}"), false},
      {"CBOR keys reversed, extra key",
       cbor_with([&](cbor::Writer& x) {
         // The unknown entry sits between the two fields, so "p" is found only if the reader skips
         // exactly one value after "zz".
         x.map(3);
         put(x, "s", info.signature());
         x.text("zz");
         x.u64(5);
         put(x, "p", info.payload());
       }),
       true},
      {"CBOR byte strings",
       cbor_with([&](cbor::Writer& x) {
         x.map(2);
         x.text("p");
         // Byte strings are an accepted alternative to the arrays of numbers that the writer
         // produces.
         x.bytes(info.payload());
         x.text("s");
         x.bytes(info.signature());
       }),
       true},
      {"CBOR array",
       cbor_with([&](cbor::Writer& x) {
         x.array(2);
         write_byte_array(x, info.payload());
         write_byte_array(x, info.signature());
       }),
       true},
      {"CBOR repeated key",
       cbor_with([&](cbor::Writer& x) {
         x.map(3);
         put(x, "p", info.payload());
         put(x, "s", info.signature());
         // The repeated value is identical to the first, which shows that the repetition itself is
         // refused and not a conflict between values.
         put(x, "p", info.payload());
       }),
       false},
      {"CBOR without p",
       cbor_with([&](cbor::Writer& x) {
         x.map(1);
         put(x, "s", info.signature());
       }),
       false},
      {"CBOR with bytes after the item",
       [&] {
         auto v = cbor::to_bytes(info);
         // The extra byte goes inside the TLV's value, so the envelope stays well formed and the
         // refusal has to come from reading the CBOR.
         v.push_back(0);
         return tlv::encode_to_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::CBOR}, v));
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = SignedInfo::from_signed_encoded(c.bytes, key().pub_key(), SignaturePurpose::IdentityServiceInfo);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? std::string("decoded") : r.error().debug());
    if (r) {
      EXPECT_EQ(*r, info);
    } else {
      // Every refused case must stop at decoding; a PeerKey error here would mean that a malformed
      // record had reached the signature check.
      EXPECT_EQ(r.error().kind(), SignedInfoError::Kind::Tlv);
    }
  }
}

TEST(SignedInfo, ToMapReadsOneObject) {
  struct Case {
    std::string payload;
    bool ok;
  };
  const Case cases[] = {
      {"{\"a\":[1,{\"b\":null}]}", true},
      {" {\"a\":1}\n \t", true},
      {"{}", true},
      {"[1,2]", false},
      {"\"text\"", false},
      {"{\"a\":1}x", false},
      {"{\"a\":1}{}", false},
      {"{\"a\":", false},
      {"", false},
      {"\xff\xfe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Signing treats the payload as plain bytes, so even the texts that are not JSON give a
    // record, and the failure shows up in to_map alone.
    auto info = SignedInfo::from_unsigned_payload(bytes_of(c.payload), key(), SignaturePurpose::PeerInfo);
    auto m = info.to_map();
    EXPECT_EQ(m.has_value(), c.ok);
    if (!m) {
      EXPECT_EQ(m.error().kind(), SignedInfoError::Kind::Json);
      EXPECT_EQ(m.error().message(), "JSON {de,}serialization error");
    }
  }
}

}  // namespace
}  // namespace zelto::auth::keys::signed_info_test
