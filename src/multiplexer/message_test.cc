/*
 * Pins the CBOR and JSON readers, the CBOR writers and the frame codec from three sides: exact
 * bytes written as hex, values encoded and read back, and exchanges with Python's cbor2 and snappy
 * modules. Hex vectors fix the wire form, which a round trip alone could not, since a writer and
 * reader that changed together would still agree. The reader cases then feed input the writers do
 * not produce, such as unknown keys, indefinite maps and JSON, and check both acceptance and the
 * error text. The last two tests run a Python interpreter, so they depend on those modules being
 * installed.
 */
#include "multiplexer/message.h"

#include <gtest/gtest.h>

#include "test_support/hex.h"
#include "tlv/envelope.h"
#include "test_support/run.h"

namespace zelto::multiplexer {
namespace {

using test_support::hex;
using test_support::unhex;

// Leaves `mode` at its default, Reliable, so an expected chunk built here also asserts that a
// chunk read without a mode comes out Reliable.
Chunk chunk_of(std::uint64_t index, std::uint32_t offset, bool end, Bytes data) {
  Chunk c;
  c.message_index = index;
  c.data_offset = offset;
  c.is_end_of_message = end;
  c.data = SharedBytes(std::move(data));
  return c;
}

// The unhexed bytes are a temporary that ends with this call, so the returned message must own its
// data rather than view them.
std::expected<PhysicalConnMessage, std::string> read_hex(std::string_view h) { return decode_cbor(unhex(h)); }

TEST(PhyMessage, WireVectors) {
  // The first byte is the type tag times four plus one: CBOR is 9, giving 0x25. The second is the
  // value's length doubled plus one: the two bytes 61 6b give 5. In the chunk frame below, 0x3d is
  // 61, for a value of 30 bytes.
  EXPECT_EQ(hex(encode_frame(KeepAlive{})), "2505616b");
  EXPECT_EQ(hex(encode_frame(chunk_of(0, 0, true, {1, 2, 3}))),
            "253da16163a561690061" "6d6852656c6961626c65616f00616" "5f561644301" "0203");
  Status s;
  s.next_index = 5;
  EXPECT_EQ(hex(encode_cbor(s)), "a2616e056172a0");

  HandshakeData d;
  d.identity_data = {0xAA};
  d.keepalive_ms = 5000;
  d.new_vc_gen = 7;
  // "i", "p" null, "k", "l" null, "r" null, "n": six entries.
  EXPECT_EQ(hex(encode_cbor(d)), "a66169" "41aa" "6170f6" "616b191388" "616cf6" "6172f6" "616e07");
  // Absent fields are not all treated alike: `p`, `l` and `r` are written as null, while these two
  // are left out until set. Setting both takes the map from six entries (0xA6) to eight (0xA8).
  d.signed_info = Bytes{1};
  d.in_band_certificate = unhex("a0");
  EXPECT_EQ(encode_cbor(d)[0], 0xA8);
}

TEST(PhyMessage, RoundTripsEveryVariant) {
  Status s;
  s.next_index = 9;
  s.ranges[12] = {{0, 2047}, {4096, 5000}};
  // Inserted after key 12 on purpose or not, key 10 comes first when the map is walked, because
  // std::map keeps its keys sorted.
  s.ranges[10] = {{5, 5}};
  HandshakePayload hp = HandshakePayload::new_from_parts(Bytes{1, 2, 3}, Bytes{4}, 14, 18,
                                                         std::pair<std::uint64_t, std::uint64_t>{3, 4}, 5, 2500,
                                                         TransportKeyAttestation{Bytes{9}, Bytes(64, 7)}, unhex("a1616101"));
  std::vector<PhysicalConnMessage> all = {hp, RejectionReason::PeerAuthenticationRevoked,
                                          chunk_of(77, 2048, false, Bytes(100, 0x5A)), s, KeepAlive{},
                                          Link{Bytes{1, 2}}};
  // The message must survive the bare CBOR form, and both ways of framing must give the same
  // bytes. The handshake's inner data stays compressed through this loop and is opened separately
  // below.
  for (const auto& m : all) {
    auto back = decode_cbor(encode_cbor(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m) << hex(encode_cbor(m));
    Bytes frame = encode_frame(m);
    Bytes viaw;
    ASSERT_TRUE(encode_to_writer(m, viaw));
    EXPECT_EQ(frame, viaw);
  }
  auto data = hp.decode_data();
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->identity_data, (Bytes{1, 2, 3}));
  // The pair handed to new_from_parts is (local, remote), so {3, 4} must not come back swapped.
  EXPECT_EQ(data->local_vc_gen, 3u);
  EXPECT_EQ(data->remote_vc_gen, 4u);
  EXPECT_EQ(data->new_vc_gen, 5u);
  EXPECT_EQ(data->keepalive_ms, 2500u);
  EXPECT_EQ(data->in_band_certificate, unhex("a1616101"));
  // Header: CBOR with another tag following, then Snappy as the last tag.
  EXPECT_EQ(hp.data[0], 0x27);
  EXPECT_EQ(hp.data[1], 0x11);
}

TEST(PhyMessage, ReaderCases) {
  struct Case {
    const char* name;
    const char* cbor_hex;
    bool ok;
    const char* error_part;  // a part of the error text when refused
  };
  // Adjacent literals are joined before they are unhexed, so a split may fall in the middle of a
  // byte, as in the status case. The last case is a handshake whose `d` is the single byte 00: it
  // reads because decode_cbor does not open that data, which is left to decode_data().
  const Case cases[] = {
      {"keep-alive as a one-entry map", "a1616bf6", true, ""},
      {"bare text of a variant with a value", "6168", false, "variant"},
      {"unknown letter lists the six", "a1617af6", false, "`h`, `r`, `c`, `s`, `k`, `l`"},
      {"array in place of the message", "82616bf6", false, "invalid type"},
      {"rejection x", "a161726178", true, ""},
      {"rejection Unspecified", "a16172" "6b556e737065636966696564", true, ""},
      {"lower-case mode refused", "a16163a1616d687265" "6c6961626c65", false, "unknown variant"},
      {"chunk holding only i", "a16163a1616905", true, ""},
      {"chunk as an array refused", "a1616381" "05", false, "invalid type"},
      {"duplicate field", "a16163a2616905616906", false, "duplicate field `i`"},
      {"unknown key skipped", "a16163a2617a8201026169" "05", true, ""},
      {"indefinite record map", "a16163bf616905ff", true, ""},
      {"trailing bytes", "616b00", false, "trailing"},
      {"wrong value type", "a16163a1616f" "6161", false, "invalid type"},
      {"status ranges with pairs", "a16173a2616e01617" "2a10282820000820a0b", true, ""},
      {"attestation without s", "a16168a16164" "41" "00", true, ""},
  };
  for (const auto& c : cases) {
    auto m = read_hex(c.cbor_hex);
    EXPECT_EQ(m.has_value(), c.ok) << c.name << ": " << (m ? "read" : m.error());
    // EXPECT does not stop the loop, so a case that was read when it should have been refused
    // still gets here; error() may only be called when there is no value.
    if (!c.ok && !m.has_value()) {
      EXPECT_NE(m.error().find(c.error_part), std::string::npos) << c.name << ": " << m.error();
    }
  }
  // An unknown rejection text is no error, unlike an unknown mode: "x" becomes Unspecified.
  EXPECT_EQ(std::get<RejectionReason>(*read_hex("a161726178")), RejectionReason::Unspecified);
  // A reason may also come as a one-entry map with a null value, {"e": null}, and means the same
  // as the bare text "e".
  EXPECT_EQ(std::get<RejectionReason>(*read_hex("a16172a16165f6")), RejectionReason::CredentialsExpired);
  const Chunk c = std::get<Chunk>(*read_hex("a16163a1616905"));
  EXPECT_EQ(c, chunk_of(5, 0, false, {}));
  const Status st = std::get<Status>(*read_hex("a16173a2616e016172a10282820000820a0b"));
  EXPECT_EQ(st.ranges.at(2), (std::vector<ByteRange>{{0, 0}, {10, 11}}));

  // The attestation's two fields are required.
  auto no_sig = decode_handshake_data_cbor(unhex("a16170a16174" "4101"));
  ASSERT_FALSE(no_sig);
  EXPECT_NE(no_sig.error().find("missing field `s`"), std::string::npos) << no_sig.error();
}

TEST(PhyMessage, NestingLimit) {
  // An unknown key whose value nests arrays: 126 more levels pass, 127 more are refused.
  auto nested = [](int depth) {
    Bytes b = unhex("a16163a2616905617a");
    for (int i = 0; i < depth; ++i) b.push_back(0x81);
    b.push_back(0x00);
    return b;
  };
  // Two maps, the message and the chunk record, already enclose the arrays. A depth of 125
  // therefore makes 127 levels, within the limit of 128, and 127 makes 129, beyond it.
  EXPECT_TRUE(decode_cbor(nested(125))) << decode_cbor(nested(125)).error();
  EXPECT_FALSE(decode_cbor(nested(127)));
}

TEST(PhyMessage, FramingIncompleteAndSequences) {
  Bytes both = encode_frame(chunk_of(1, 0, true, {7}));
  Bytes ka = encode_frame(KeepAlive{});
  both.insert(both.end(), ka.begin(), ka.end());

  Bytes buf;
  auto e = decode(buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Error::Kind::IncompleteData);
  EXPECT_EQ(e.error().message(), "The provided replication message data was incomplete");

  // Five bytes hold the whole two-byte header and three bytes of the value, so the length is known
  // but not yet met. The buffer must stay as it was, because the caller appends the next bytes
  // received and tries again.
  buf.assign(both.begin(), both.begin() + 5);
  const Bytes half = buf;
  e = decode(buf);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), Error::Kind::IncompleteData);
  EXPECT_EQ(buf, half);

  // Each decode() removes exactly one frame, so the second call starts at the keep-alive and
  // leaves nothing behind.
  buf = both;
  auto first = decode(buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<Chunk>(*first).message_index, 1u);
  auto second = decode(buf);
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<KeepAlive>(*second));
  EXPECT_TRUE(buf.empty());
}

TEST(PhyMessage, FrameTagsAndLimits) {
  // JSON (8): the string "k".
  Bytes json = unhex("2107226b22");
  auto ka = decode(json);
  ASSERT_TRUE(ka) << ka.error().source();
  EXPECT_TRUE(std::holds_alternative<KeepAlive>(*ka));
  // The archive form (10) is not read.
  Bytes arkv = unhex("2905616b");
  auto a = decode(arkv);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind(), Error::Kind::DecodingError);
  EXPECT_EQ(a.error().message(), "Failed to decode a replication message");

  // A header announcing more than 1 MiB is refused at once, without waiting for its value.
  struct Case {
    std::uint64_t length;
    bool refused;
  };
  // Only a header is in the buffer, so the outcome depends on the announced length alone. Exactly
  // 1048576 is allowed and waits for its value with IncompleteData; 1048577 is already a
  // DecodingError.
  for (auto [length, refused] : {Case{kMaxFrameValue, false}, Case{kMaxFrameValue + 1, true},
                                 Case{std::uint64_t{1} << 40, true}}) {
    Bytes hdr = {0x25};
    tlv::Header h(std::nullopt, {tlv::TypeTag::CBOR}, length);
    hdr.clear();
    tlv::encode_to_writer(h, hdr);
    auto r = decode(hdr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), refused ? Error::Kind::DecodingError : Error::Kind::IncompleteData) << length;
  }
  // A JSON chunk, with its byte string as an array of numbers and a record as an array.
  auto jc = decode_json(std::span(reinterpret_cast<const std::uint8_t*>(R"({"c":{"i":3,"d":[1,2],"e":true}})"), 32));
  // The 32 above is the length of the JSON text and has to change with it: a smaller count cuts
  // the text short, and a larger one takes in the literal's terminating zero.
  ASSERT_TRUE(jc) << jc.error();
  EXPECT_EQ(std::get<Chunk>(*jc), chunk_of(3, 0, true, {1, 2}));
  // JSON takes a record as an array, which the CBOR reader refuses. The values then stand in field
  // order: index, mode, offset, end flag, data.
  std::string_view arr = R"({"c":[4,"Lossy",6,false,[9]]})";
  auto ja = decode_json(std::span(reinterpret_cast<const std::uint8_t*>(arr.data()), arr.size()));
  ASSERT_TRUE(ja) << ja.error();
  EXPECT_EQ(std::get<Chunk>(*ja).mode, MessageMode::Lossy);
  // JSON object keys are strings, so the range key "4" has to be converted to the number 4.
  std::string_view st = R"({"s":{"n":2,"r":{"4":[[0,9]]}}})";
  auto js = decode_json(std::span(reinterpret_cast<const std::uint8_t*>(st.data()), st.size()));
  ASSERT_TRUE(js) << js.error();
  EXPECT_EQ(std::get<Status>(*js).ranges.at(4), (std::vector<ByteRange>{{0, 9}}));
}

TEST(PhyMessage, DisplayTexts) {
  EXPECT_EQ(rejection_reason_display(RejectionReason::CredentialsExpired), "Certificate was expired");
  EXPECT_EQ(rejection_reason_display(RejectionReason::Unspecified),
            "Unspecified rejection (typically opaque for security reasons)");
  EXPECT_EQ(Error::encoding("x").message(), "Failed to encode a replication message");
  EXPECT_EQ(chunk_of(2, 4, true, Bytes(9)).debug(),
            "Chunk { message_index: 2, mode: Reliable, data_offset: 4, is_end_of_message: true, data: 9 bytes }");
}

// python3-cbor2 reads what we write, and we read what it writes.
TEST(PhyMessage, Cbor2Oracle) {
  Status s;
  s.next_index = 300;
  // The values need heads of different sizes: 300 takes two bytes after the initial byte, 70000
  // takes four, and 4294967295 is the largest end a range can hold.
  s.ranges[70000] = {{0, 65535}, {70000, 4294967295u}};
  Bytes ours = encode_cbor(PhysicalConnMessage(s));
  std::string seen = test_support::run_python(
      "import cbor2,sys\n"
      "m=cbor2.loads(bytes.fromhex(sys.argv[1]))\n"
      "print(m['s']['n'], sorted((k,v) for k,v in m['s']['r'].items()))\n",
      hex(ours));
  EXPECT_EQ(seen, "300 [(70000, [[0, 65535], [70000, 4294967295]])]\n");

  std::string theirs = test_support::run_python(
      "import cbor2,sys\n"
      "sys.stdout.write(cbor2.dumps({'c':{'d':b'\\x01\\x02','z':[1,{'q':None}],'e':True,'o':2**32-1,'i':2**64-1}}).hex())\n");
  // The fields arrive out of the writers' order, with an unknown `z` that nests a map in an array,
  // and with offset and index at the top of their 32-bit and 64-bit types.
  auto m = read_hex(theirs);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(std::get<Chunk>(*m), chunk_of(UINT64_MAX, 4294967295u, true, {1, 2}));

  // Their handshake data, with canonical and non-canonical integers, reads as ours does.
  std::string hd = test_support::run_python(
      "import cbor2,sys\n"
      "sys.stdout.write(cbor2.dumps({'n':1,'k':5000,'i':b'\\xaa','p':{'t':b'\\x01','s':bytes(64)},'l':None,'r':None}).hex())\n");
  auto d = decode_handshake_data_cbor(unhex(hd));
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->keepalive_ms, 5000u);
  EXPECT_EQ(d->transport_key_attestation->signature, Bytes(64, 0));
  // An offset above the unsigned 32-bit range is refused.
  std::string big = test_support::run_python(
      "import cbor2,sys\nsys.stdout.write(cbor2.dumps({'c':{'o':2**32}}).hex())\n");
  EXPECT_FALSE(read_hex(big));
}

// python3-snappy reads the compressed handshake data, and its compression reads back here.
TEST(PhyMessage, SnappyOracle) {
  // 3000 equal bytes compress well, so the size check below shows that the data really was
  // compressed, envelope included.
  Bytes identity(3000, 0x41);
  HandshakePayload hp = HandshakePayload::new_from_parts(identity, std::nullopt, 1, 2, std::nullopt, 9, 1000,
                                                         std::nullopt, std::nullopt);
  EXPECT_LT(hp.data.size(), identity.size());
  ASSERT_EQ(hp.data[0], 0x27);
  ASSERT_EQ(hp.data[1], 0x11);
  auto hdr = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(hp.data);
  ASSERT_TRUE(hdr);
  // The second member is the header's own size. Together with the value length it must reach
  // exactly the end of the data, so what is cut out next is the whole Snappy block and nothing
  // else.
  ASSERT_EQ(hdr->first.value_length + hdr->second, hp.data.size());
  Bytes value(hp.data.begin() + static_cast<std::ptrdiff_t>(hdr->second), hp.data.end());
  std::string out = test_support::run_python(
      "import cbor2,snappy,sys\n"
      "d=cbor2.loads(snappy.uncompress(bytes.fromhex(sys.argv[1])))\n"
      "print(len(d['i']), d['k'], d['n'], d['p'], sorted(d))\n",
      hex(value));
  EXPECT_EQ(out, "3000 1000 9 None ['i', 'k', 'l', 'n', 'p', 'r']\n");

  HandshakeData want;
  want.identity_data = Bytes(500, 0x42);
  want.keepalive_ms = 77;
  Bytes cbor = encode_cbor(want);
  std::string compressed =
      test_support::run_python("import snappy,sys\nsys.stdout.write(snappy.compress(bytes.fromhex(sys.argv[1])).hex())\n",
                               hex(cbor));
  Bytes block = unhex(compressed);
  HandshakePayload theirs;
  // The tags are listed in the order the encodings were applied, CBOR first and then Snappy, so
  // the reader has to undo them from the last.
  tlv::TLV env(std::nullopt, {tlv::TypeTag::CBOR, tlv::TypeTag::Snappy}, tlv::Value(block));
  theirs.data = tlv::encode_to_vec(env);
  auto back = theirs.decode_data();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, want);

  HandshakePayload broken;
  // The envelope itself is well formed, with 07 announcing the three bytes that follow. The
  // failure comes from the block: Snappy starts with a varint length, and three 0xFF bytes all say
  // that another byte follows.
  broken.data = {0x27, 0x11, 0x07, 0xFF, 0xFF, 0xFF};
  EXPECT_FALSE(broken.decode_data());
}

}  // namespace
}  // namespace zelto::multiplexer
