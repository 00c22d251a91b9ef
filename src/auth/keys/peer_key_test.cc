/*
 * Checks the peer keys from the bare curve operations up to the enveloped forms, errors and
 * concurrent use. Fixed expectations come from the RFC key that rfc_key() returns, while random
 * keys cover round trips and threads. The malformed-input tests change one thing at a time, so
 * that the error kind shows which check refused the input. A Python script then repeats the scheme
 * with another library, which would reveal a mistake that sign and verify share.
 */
#include "auth/keys/peer_key.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::auth::keys::peer_key_test {
namespace {

using test_support::hex;
using test_support::unhex;

// Gives a view and not a copy, so the text must outlive the span. The callers pass literals or
// named strings.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

template <std::size_t N>
std::array<std::uint8_t, N> arr(std::string_view h) {
  auto v = unhex(h);
  std::array<std::uint8_t, N> a{};
  // A wrong length is reported as a test failure, and the bounded copy below still keeps within
  // both buffers.
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), a.begin());
  return a;
}

// RFC 6979, appendix A.2.5: the P-256 key and the SHA-256 signatures of "sample" and "test".
constexpr std::string_view kRfcPriv = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
constexpr std::string_view kRfcUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
constexpr std::string_view kRfcUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

TEST(EcdsaP256, Rfc6979VectorsSignAndVerify) {
  struct Case {
    std::string_view message, r, s;
  };
  const Case cases[] = {
      {"sample", "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
       "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
      {"test", "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367",
       "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083"},
  };
  // Works on SigningKey directly because the RFC signatures cover the plain message.
  // LocalPeerKey::sign would put eight purpose bytes in front and give other signatures.
  ecdsa_p256::SigningKey key(arr<32>(kRfcPriv));
  // Passing the expected text through unhex and hex gives both sides the same letter case.
  EXPECT_EQ(hex(key.public_point()), hex(unhex(std::string("04") + std::string(kRfcUx) + std::string(kRfcUy))));
  auto verifying = ecdsa_p256::VerifyingKey::from_sec1(key.public_point());
  ASSERT_TRUE(verifying);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    std::span<const std::uint8_t> parts[1] = {as_bytes(c.message)};
    auto digest = ecdsa_p256::sha256(parts);
    auto sig = key.sign_digest(digest);
    // Comparing with fixed bytes works just because the nonce is derived from the key and digest.
    // With a random nonce the signature would differ on each run and still verify.
    EXPECT_EQ(hex(sig), hex(unhex(std::string(c.r) + std::string(c.s))));
    EXPECT_TRUE((*verifying)->verify_digest(digest, sig));
    // One flipped bit shows that verification depends on the digest and not merely on a
    // well-formed signature.
    digest[0] ^= 1;
    EXPECT_FALSE((*verifying)->verify_digest(digest, sig));
  }
}

// The scalar has 32 bytes and lies in range, so the result can be dereferenced without a check.
LocalPeerKey rfc_key() { return *LocalPeerKey::from_priv_key_raw_bytes(unhex(kRfcPriv)); }

TEST(PeerKey, EncodedFormsHaveTheirFixedHeaders) {
  auto key = rfc_key();
  auto priv = key.private_key();
  // The header takes five bytes, so the private form has 5 + 32 = 37 bytes and the public form 5 +
  // 33 = 38.
  EXPECT_EQ(hex(priv), "0285028241" + hex(unhex(kRfcPriv)));
  // y of the RFC key ends in 0x99: odd, so the compressed point starts with 03.
  EXPECT_EQ(hex(key.public_key().bytes()), "0287028243" + std::string("03") + hex(unhex(kRfcUx)));
  EXPECT_EQ(hex(key.pub_key().to_compressed_bytes()), "03" + hex(unhex(kRfcUx)));
  // The id stored by the RemotePeerKey constructor and a TLV built afresh must encode to the same
  // bytes.
  EXPECT_EQ(tlv::encode_to_vec(key.public_key_tlv()), std::vector<std::uint8_t>(key.public_key().bytes().begin(),
                                                                                key.public_key().bytes().end()));
  auto back = RemotePeerKey::from_peer_pubkey(key.public_key());
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(*back, key.pub_key());
  auto restored = LocalPeerKey::from_priv_key_tlv_bytes(priv);
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(restored->public_key(), key.public_key());
}

TEST(PeerKey, RandomKeysRoundTripAndDiffer) {
  auto a = LocalPeerKey::random();
  auto b = LocalPeerKey::random();
  // Two equal 256-bit draws are too unlikely to matter, so equality would mean that the scalar is
  // not being filled with random bytes.
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(a.private_key().size(), 37u);
  EXPECT_EQ(a.public_key().size(), 38u);
  auto restored = LocalPeerKey::from_priv_key_tlv_bytes(a.private_key());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->public_key(), a.public_key());
  auto sig = a.sign(SignaturePurpose::Test, as_bytes("x"));
  // Signing with the original and verifying with the restored key ties the two together by use,
  // beyond comparing their ids.
  EXPECT_TRUE(restored->pub_key().verify(SignaturePurpose::Test, sig, as_bytes("x")));
}

TEST(PeerKey, UncompressedPointIsAcceptedAndWrittenCompressed) {
  auto key = rfc_key();
  auto uncompressed = unhex(std::string("04") + std::string(kRfcUx) + std::string(kRfcUy));
  // Built by hand, since the key classes write just the compressed form. The point here has 1 + 32
  // + 32 = 65 bytes.
  auto envelope = tlv::encode_to_vec(tlv::TLV(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256}, uncompressed));
  auto remote = RemotePeerKey::from_pub_key_bytes_tlv(envelope);
  ASSERT_TRUE(remote) << remote.error().debug();
  // One key must have one id. If the id kept the incoming form, the same key would compare unequal
  // to itself.
  EXPECT_EQ(remote->public_key(), key.public_key());
  EXPECT_EQ(remote->public_key().size(), 38u);
  auto raw = RemotePeerKey::from_pub_key_bytes_raw(uncompressed);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, key.pub_key());
}

TEST(PeerKey, RawPrivateKeyLengthsAndRange) {
  auto short_key = unhex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c");  // 28 bytes
  // Four zero bytes in front of the 28 make the same number at full length, so both imports must
  // give the same key and the same stored form.
  auto padded = unhex("00000000") ;
  padded.insert(padded.end(), short_key.begin(), short_key.end());
  auto a = LocalPeerKey::from_priv_key_raw_bytes(short_key);
  auto b = LocalPeerKey::from_priv_key_raw_bytes(padded);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_EQ(a->private_key(), b->private_key());
  // Takes the shortest accepted length; the refused list below starts one byte under it.
  EXPECT_TRUE(LocalPeerKey::from_priv_key_raw_bytes(std::vector<std::uint8_t>(24, 7)));

  // Lengths 23, 33 and 0 fail the length check. The 32-byte entries pass it and fail the range
  // check: zero is too small, and the last two are not below the order.
  const std::vector<std::uint8_t> refused[] = {
      std::vector<std::uint8_t>(23, 7),
      std::vector<std::uint8_t>(33, 7),
      std::vector<std::uint8_t>(32, 0),
      {},
      // The group order itself, and the largest 32-byte number.
      unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"),
      std::vector<std::uint8_t>(32, 0xFF),
  };
  for (const auto& bytes : refused) {
    SCOPED_TRACE(hex(bytes));
    auto r = LocalPeerKey::from_priv_key_raw_bytes(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidKey);
    // The message is the same for a bad length and a bad range, because the detail appears just in
    // debug().
    EXPECT_EQ(r.error().message(), "cannot parse provided key or signature");
  }
  // One below the order is the largest valid scalar.
  EXPECT_TRUE(LocalPeerKey::from_priv_key_raw_bytes(
      unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632550")));
}

TEST(PeerKey, SignaturesAreDeterministicAndBoundToTheirPurpose) {
  auto key = rfc_key();
  auto msg = as_bytes("{\"a\":1}");
  auto s1 = key.sign(SignaturePurpose::PeerInfo, msg);
  auto s2 = key.sign(SignaturePurpose::PeerInfo, msg);
  EXPECT_EQ(s1, s2);
  // The two digests differ in their input by a single prefix byte, 6 against 8, which is enough to
  // give another signature.
  EXPECT_NE(s1, key.sign(SignaturePurpose::IdentityServiceInfo, msg));
  EXPECT_TRUE(key.pub_key().verify(SignaturePurpose::PeerInfo, s1, msg));

  auto wrong = key.pub_key().verify(SignaturePurpose::IdentityServiceInfo, s1, msg);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Error::Kind::SignatureMismatch);
  // The error names the purpose that the verifier asked for. The purpose used for signing can't be
  // recovered from the signature.
  EXPECT_EQ(wrong.error().purpose(), SignaturePurpose::IdentityServiceInfo);
  EXPECT_EQ(wrong.error().message(), "Verification failure");
  EXPECT_EQ(wrong.error().debug(), "SignatureMismatch(IdentityServiceInfo)");

  auto other = LocalPeerKey::random();
  // Here the purpose and message are right and the key is wrong, which gives the same kind as a
  // wrong purpose.
  auto by_other = other.pub_key().verify(SignaturePurpose::PeerInfo, s1, msg);
  ASSERT_FALSE(by_other);
  EXPECT_EQ(by_other.error().kind(), Error::Kind::SignatureMismatch);
}

TEST(PeerKey, MalformedSignaturesAreKeyErrorsNotMismatches) {
  auto key = rfc_key();
  auto msg = as_bytes("m");
  auto good = key.sign(SignaturePurpose::Test, msg);
  std::vector<std::uint8_t> sig(good.begin(), good.end());

  // A 70-byte DER SEQUENCE of two 32-byte INTEGERs holding r and s.
  std::vector<std::uint8_t> der = unhex("3044 0220") ;
  // The outer length 0x44 is 68, two INTEGERs of 2 + 32 bytes each. With its four opening bytes in
  // place the whole is 70 bytes, so verify refuses it by length and never parses it.
  der.insert(der.end(), good.begin(), good.begin() + 32);
  der.push_back(0x02);
  der.push_back(0x20);
  der.insert(der.end(), good.begin() + 32, good.end());

  auto order = unhex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
  // Both keep the 64-byte length and so reach the range check, one failing in the first half and
  // the other in the second.
  std::vector<std::uint8_t> r_zero(sig), s_is_order(sig);
  std::fill(r_zero.begin(), r_zero.begin() + 32, 0);
  std::copy(order.begin(), order.end(), s_is_order.begin() + 32);

  // The first four entries have 63, 65, 70 and 0 bytes and stop at the length check; the last two
  // have the right length and a number out of range.
  const std::vector<std::uint8_t> cases[] = {
      std::vector<std::uint8_t>(sig.begin(), sig.begin() + 63),
      [&] { auto v = sig; v.push_back(0); return v; }(),
      der,
      {},
      r_zero,
      s_is_order,
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c));
    auto r = key.pub_key().verify(SignaturePurpose::Test, c, msg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::InvalidKey);
  }
}

TEST(PeerKey, EnvelopeErrorsComeInTheirOrder) {
  auto key = rfc_key();
  auto compressed = key.pub_key().to_compressed_bytes();
  // Builds on RawTLV so that an envelope can lack its semantic tag or carry an unknown type number
  // such as 120.
  auto env = [&](std::optional<tlv::SemanticTag> sem, std::vector<tlv::RawTag<tlv::TypeTag>> types,
                 std::vector<std::uint8_t> value) {
    return tlv::encode_to_vec(tlv::RawTLV(sem ? std::optional<tlv::RawTag<tlv::SemanticTag>>(*sem) : std::nullopt,
                                          std::span<const tlv::RawTag<tlv::TypeTag>>(types), std::move(value)));
  };
  std::vector<std::uint8_t> point(compressed.begin(), compressed.end());
  auto public_tlv = std::vector<std::uint8_t>(key.public_key().bytes().begin(), key.public_key().bytes().end());
  struct Case {
    std::string label;
    std::vector<std::uint8_t> bytes;
    Error::Kind kind;
    std::string message;
  };
  // Cases that carry the good point vary the tags, so their error comes from a tag check. The last
  // two carry good tags and a bad point, so they get as far as from_sec1. Empty input fails in
  // decoding and is therefore InvalidTlv, not a missing semantic tag.
  const Case cases[] = {
      {"private key envelope", key.private_key(), Error::Kind::UnexpectedTlvSemantic,
       "unexpected TLV semantic type: PrivateKey"},
      {"no semantic tag", env(std::nullopt, {tlv::TypeTag::P256}, point), Error::Kind::MissingTlvSemantic,
       "missing TLV semantic type"},
      {"unknown type tag", env(tlv::SemanticTag::PublicKey, {tlv::RawTag<tlv::TypeTag>::raw(120)}, point),
       Error::Kind::UnrecognizedTlvType, "unrecognized TLV type value: 120"},
      {"other type tag", env(tlv::SemanticTag::PublicKey, {tlv::TypeTag::CBOR}, point), Error::Kind::UnexpectedTlvType,
       "unexpected TLV type: CBOR"},
      {"truncated", std::vector<std::uint8_t>(public_tlv.begin(), public_tlv.end() - 1), Error::Kind::InvalidTlv,
       "cannot parse TLV"},
      {"empty", {}, Error::Kind::InvalidTlv, "cannot parse TLV"},
      {"not on the curve", env(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256}, unhex("04" + std::string(62, '0') + "01" + std::string(62, '0') + "01")),
       Error::Kind::InvalidKey, "cannot parse provided key or signature"},
      {"point of the wrong length", env(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256}, {2, 1, 2}),
       Error::Kind::InvalidKey, "cannot parse provided key or signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = RemotePeerKey::from_pub_key_bytes_tlv(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().debug();
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(RemotePeerKey::from_pub_key_bytes_tlv(key.private_key()).error().debug(), "UnexpectedTlvSemantic(PrivateKey)");

  // The swap in the other direction: the error names the tag that was found, not the one that was
  // wanted.
  auto pub_as_priv = LocalPeerKey::from_priv_key_tlv_bytes(public_tlv);
  ASSERT_FALSE(pub_as_priv);
  EXPECT_EQ(pub_as_priv.error().message(), "unexpected TLV semantic type: PublicKey");
  // A type tag under the right semantic tag but a value that is not a scalar.
  auto bad_scalar = LocalPeerKey::from_priv_key_tlv_bytes(env(tlv::SemanticTag::PrivateKey, {tlv::TypeTag::P256}, {1}));
  // The one-byte value passes the tag checks and is refused by the 24-byte minimum of the raw
  // constructor.
  ASSERT_FALSE(bad_scalar);
  EXPECT_EQ(bad_scalar.error().kind(), Error::Kind::InvalidKey);
}

TEST(PeerKey, DebugTextsNeverShowThePrivateScalar) {
  auto key = rfc_key();
  std::string text = key.debug();
  EXPECT_EQ(text, "LocalPeerKey { pub_key: " + key.public_key().to_string() + " }");
  EXPECT_EQ(key.pub_key().debug(), key.public_key().to_string());
  auto scalar_hex = hex(unhex(kRfcPriv));
  std::string lower = text;
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Searches for the 64 hex digits in eight pieces of eight, so text that shows just part of the
  // scalar can fail the test too.
  for (std::size_t i = 0; i + 8 <= scalar_hex.size(); i += 8) EXPECT_EQ(lower.find(scalar_hex.substr(i, 8)), std::string::npos);
}

// An outside implementation of the scheme: the signature checks against SHA-256 of
// (purpose, 8 bytes big-endian) || message, the compressed point matches, and a signature made
// outside with a random nonce verifies here.
TEST(PeerKey, OutsideImplementationAgreesOnTheScheme) {
  // Prints the compressed point, then one verdict for each item, then a signature of its own; the
  // checks below rely on that order. The library takes signatures in DER, so r and s are converted
  // on the way in and out.
  const char* script = R"(
import sys
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.exceptions import InvalidSignature
priv_hex, rest = sys.argv[1], sys.argv[2:]
priv = ec.derive_private_key(int(priv_hex, 16), ec.SECP256R1())
pub = priv.public_key()
print(pub.public_bytes(serialization.Encoding.X962, serialization.PublicFormat.CompressedPoint).hex())
for item in rest:
    purpose, msg, sig = item.split(':')
    sig = bytes.fromhex(sig)
    der = encode_dss_signature(int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big'))
    signed = int(purpose).to_bytes(8, 'big') + bytes.fromhex(msg)
    try:
        pub.verify(der, signed, ec.ECDSA(hashes.SHA256()))
        print('ok')
    except InvalidSignature:
        print('bad')
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
r, s = decode_dss_signature(priv.sign((6).to_bytes(8, 'big') + b'outside', ec.ECDSA(hashes.SHA256())))
print((r.to_bytes(32, 'big') + s.to_bytes(32, 'big')).hex())
)";
  for (int round = 0; round < 3; ++round) {
    // The first round uses the fixed key, so a failure there can be reproduced; the other two draw
    // new keys.
    auto key = round == 0 ? rfc_key() : LocalPeerKey::random();
    auto scalar = key.private_key();
    // Skips the five header bytes and leaves the bare scalar, which the script reads as a
    // hexadecimal number.
    std::string priv_hex = hex(std::span<const std::uint8_t>(scalar).subspan(5));
    struct Item {
      SignaturePurpose sign_as, claim_as;
      std::string msg;
      bool ok;
    };
    // The messages include an empty one and one of 1000 bytes. The last item is signed as 6 and
    // claimed as 8, so a script that ignored the purpose would wrongly answer ok.
    const Item items[] = {
        {SignaturePurpose::PeerInfo, SignaturePurpose::PeerInfo, "", true},
        {SignaturePurpose::LoginKeyVerification, SignaturePurpose::LoginKeyVerification, "challenge", true},
        {SignaturePurpose::Revocation, SignaturePurpose::Revocation, std::string(1000, 'z'), true},
        {SignaturePurpose::PeerInfo, SignaturePurpose::IdentityServiceInfo, "x", false},
    };
    std::string args = priv_hex;
    for (const auto& it : items) {
      auto sig = key.sign(it.sign_as, as_bytes(it.msg));
      // The message travels as hex, so its bytes can't clash with the space and colon separators.
      // An empty message leaves two colons side by side, which still split into three fields.
      args += " " + std::to_string(static_cast<int>(it.claim_as)) + ":" + hex(as_bytes(it.msg)) + ":" + hex(sig);
    }
    std::string out = test_support::run_python(script, args);
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < out.size();) {
      auto nl = out.find('\n', pos);
      // Lets a last line without a newline count as a line. A closing newline adds no empty entry,
      // because pos then equals the size and the loop ends.
      if (nl == std::string::npos) nl = out.size();
      lines.push_back(out.substr(pos, nl - pos));
      pos = nl + 1;
    }
    // One point, four verdicts and one signature make six lines. This has to stop the test on
    // failure, since the indexing below needs them all.
    ASSERT_EQ(lines.size(), 2 + std::size(items)) << out;
    EXPECT_EQ(lines[0], hex(key.pub_key().to_compressed_bytes()));
    for (std::size_t i = 0; i < std::size(items); ++i) EXPECT_EQ(lines[1 + i], items[i].ok ? "ok" : "bad") << i;
    auto outside = unhex(lines.back());
    // The script signed with purpose 6, which is PeerInfo, so the same signature must fail under
    // Revocation.
    EXPECT_TRUE(key.pub_key().verify(SignaturePurpose::PeerInfo, outside, as_bytes("outside")));
    EXPECT_FALSE(key.pub_key().verify(SignaturePurpose::Revocation, outside, as_bytes("outside")));
  }
}

TEST(PeerKey, OneKeySignsAndVerifiesFromManyThreads) {
  auto key = LocalPeerKey::random();
  // The copy shares the parsed key with the original, so all four threads work on the same key
  // objects without a lock.
  auto remote = key.pub_key();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is
    // captured by reference and must outlive them.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread and turn gets its own text, such as 2/17, so state mixed up between threads
        // would show as a failed check.
        std::string msg = std::to_string(t) + "/" + std::to_string(i);
        auto sig = key.sign(SignaturePurpose::Test2, as_bytes(msg));
        if (!remote.verify(SignaturePurpose::Test2, sig, as_bytes(msg))) ++failures;
        // Signing again must give the same bytes even while other threads are using the key.
        if (sig != key.sign(SignaturePurpose::Test2, as_bytes(msg))) ++failures;
      }
    });
  }
  // Joining comes before the count is read and before the captured locals go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace zelto::auth::keys::peer_key_test
