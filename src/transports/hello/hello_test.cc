#include <gtest/gtest.h>

#include "bev64/bev64.h"
#include "runtime/test_util.h"
#include "test_support/hex.h"
#include "tlv/primitives.h"
#include "transports/hello/hello.h"
#include "transports/model/test_io.h"

namespace zelto::transports {
namespace {

using test_support::hex;
using test_support::unhex;
using Bytes = std::vector<std::uint8_t>;
using Kind = HelloError::Kind;

// One raw entry: a tag run (semantic or not, then type tags) with the value.
Bytes entry(std::initializer_list<std::uint64_t> tags, const Bytes& value) {
  Bytes out;
  std::size_t i = 0;
  for (auto t : tags) bev64::encode_append(t * 2 + (++i < tags.size() ? 1 : 0), out);
  bev64::encode_append(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Bytes u64_value(std::uint64_t n) {
  Bytes v;
  bev64::encode_append(n, v);
  return v;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes with_prefix(const Bytes& body) {
  Bytes out;
  bev64::encode_append(body.size(), out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes pubkey_value() {
  Bytes v(65, 0x11);
  v[0] = 0x04;
  return v;
}
tlv::TLV pubkey_tlv() { return tlv::TLV(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256}, pubkey_value()); }

const Bytes kVersion = entry({56, 14}, u64_value(50));
const Bytes kAnnounce = entry({57, 13}, text("Q2RLCGAQIDBAjFhello"));
const Bytes kSiteId = entry({58, 14}, u64_value(77));
const Bytes kPubkey = entry({67, 65}, pubkey_value());

class Hello : public ::testing::Test {
 protected:
  std::expected<RemoteHello, HelloError> read(testing::MemoryIO& io) {
    return rt_.block_on(read_hello_message(io));
  }
  std::expected<RemoteHello, HelloError> read(const Bytes& stream) {
    testing::MemoryIO io(stream, 3);  // small chunks: the reader must not rely on whole reads
    return read(io);
  }
  runtime::Runtime rt_ = runtime::testing::make_runtime(1);
};

TEST_F(Hello, DocumentedBytes) {
  EXPECT_EQ(hex(HeaderBuilder().outer_protocol_version(50).encode_body()), "e3390365");
  EXPECT_EQ(hex(HeaderBuilder().rejection_reason(HelloRejectionReason::AtCapacity).encode().value()), "0b02d5390303");
  std::uint8_t flags[] = {2, 5};
  EXPECT_EQ(hex(HeaderBuilder().protocol_flags(flags).encode_body()), "8505050b");
  EXPECT_EQ(hex(HeaderBuilder().protocol_flags({}).encode_body()), "8501");
}

TEST_F(Hello, WrittenHeaderReadsBack) {
  testing::MemoryIO out({}, 5);
  LocalAnnounceData announce{"kitchen", NetworkId{0x01020304}, AnnounceOs::Linux, '2'};
  std::uint8_t flags[] = {2, 4, 7};
  auto w = rt_.block_on(write_hello_message(out, pubkey_tlv(), flags, announce, 0x1122334455667788ull));
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ(out.flushes, 1u);
  // The entries in the writer's order.
  auto expected_body = cat({kVersion, entry({33}, unhex("05 09 0f")), entry({57, 13}, text("Q2RLCGAQIDBAjHkitchen")),
                            entry({58, 14}, u64_value(0x1122334455667788ull)), kPubkey});
  EXPECT_EQ(hex(out.output), hex(with_prefix(expected_body)));

  auto hello = read(out.output);
  ASSERT_TRUE(hello.has_value()) << hello.error().message();
  EXPECT_EQ(hello->protocol_flags, (Bytes{2, 4, 7}));
  EXPECT_EQ(hello->site_id, 0x1122334455667788ull);
  EXPECT_EQ(hello->announce.device_name, "kitchen");
  EXPECT_EQ(hello->announce.os, AnnounceOs::Linux);
  EXPECT_EQ(hello->announce.network_id, NetworkId{0x01020304});
  EXPECT_EQ(hex(hello->peer_key.bytes()), hex(kPubkey));
}

TEST_F(Hello, ReaderAcceptsAnyOrderAndSkipsWhatItDoesNotKnow) {
  struct Case {
    const char* name;
    Bytes body;
    Bytes flags;
    std::optional<std::uint64_t> site;
  };
  const Case cases[] = {
      {"reordered", cat({kPubkey, kSiteId, kAnnounce, kVersion}), {}, 77},
      {"known and unknown flags", cat({kVersion, entry({33}, unhex("05 0b 41")), kAnnounce, kPubkey}), {2, 5}, {}},
      {"truncated flag number", cat({kVersion, entry({33}, unhex("05 00 01")), kAnnounce, kPubkey}), {2}, {}},
      {"entry without semantic tag", cat({kVersion, entry({13}, text("x")), kAnnounce, kPubkey}), {}, {}},
      {"unknown semantic tag", cat({kVersion, entry({120, 14}, u64_value(1)), kAnnounce, kPubkey}), {}, {}},
      {"known semantic tag, unknown type", cat({kVersion, entry({58, 127}, u64_value(1)), kAnnounce, kPubkey}), {}, {}},
      {"other known semantic tag", cat({kVersion, entry({74, 16}, Bytes(32, 0)), kAnnounce, kPubkey}), {}, {}},
      // An unknown entry running past the end only ends the body.
      {"unknown entry past the end", cat({kVersion, kAnnounce, kPubkey, entry({120, 14}, {})}), {}, {}},
  };
  for (const auto& c : cases) {
    Bytes body = c.body;
    if (std::string_view(c.name) == "unknown entry past the end") body.back() = 2 * 100 + 1;  // length 100
    auto hello = read(with_prefix(body));
    ASSERT_TRUE(hello.has_value()) << c.name << ": " << hello.error().message();
    EXPECT_EQ(hello->protocol_flags, c.flags) << c.name;
    EXPECT_EQ(hello->site_id, c.site) << c.name;
  }
}

TEST_F(Hello, ReaderErrors) {
  struct Case {
    const char* name;
    Bytes stream;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"empty body", with_prefix({}), Kind::NoOuterProtocolVersion, "No outer protocol version found in header"},
      {"no announce", with_prefix(cat({kVersion, kPubkey})), Kind::NoRemoteAnnounce, "No remote announce found in header"},
      {"version 1 greeting", text("zelto hello"), Kind::IncompatibleOuterProtocolVersion,
       "Incompatible outer protocol version: remote=Some(49), local=50"},
      {"version 49", with_prefix(cat({entry({56, 14}, u64_value(49)), kAnnounce, kPubkey})),
       Kind::IncompatibleOuterProtocolVersion, "Incompatible outer protocol version: remote=Some(49), local=50"},
      {"no public key", with_prefix(cat({kVersion, kAnnounce})), Kind::NoIdentifierField, "No identifier field in hello"},
      {"two site ids", with_prefix(cat({kVersion, kSiteId, kAnnounce, kSiteId, kPubkey})), Kind::DuplicateField,
       "Duplicate field `remote_site_id` found in mesh hello"},
      {"two versions", with_prefix(cat({kVersion, kVersion})), Kind::DuplicateField,
       "Duplicate field `outer_protocol_version` found in mesh hello"},
      {"two flag entries", with_prefix(cat({entry({33}, {}), entry({33}, {})})), Kind::DuplicateField,
       "Duplicate field `protocol_flags` found in mesh hello"},
      {"two announces", with_prefix(cat({kAnnounce, kAnnounce})), Kind::DuplicateField,
       "Duplicate field `remote_announce` found in mesh hello"},
      {"two keys", with_prefix(cat({kPubkey, kPubkey})), Kind::DuplicateField,
       "Duplicate field `remote_peer_pubkey` found in mesh hello"},
      {"at capacity", unhex("0b 02 d5 39 03 03"), Kind::RemoteAtCapacity, "Remote peer is at capacity for this transport"},
      {"unknown rejection", with_prefix(cat({entry({106, 14}, u64_value(2)), kVersion})), Kind::UnknownRejectionReason,
       "Remote peer rejected connection with unknown reason code 2"},
      {"rejection stops at once", with_prefix(cat({kVersion, entry({106, 14}, u64_value(1)), kVersion})),
       Kind::RemoteAtCapacity, "Remote peer is at capacity for this transport"},
      {"entry past the end", with_prefix(cat({kVersion, unhex("eb 39 0b"), text("Q2")})), Kind::HeaderSizeOverflow,
       "TLV length would overflow mesh hello header length, actual length: 5, available length: 2"},
      {"bad announce", with_prefix(cat({kVersion, entry({57, 13}, text("Q2CGAQIDB")), kPubkey})), Kind::AnnounceParsing,
       "Invalid announce string: \"value truncated\""},
      {"announce not text", with_prefix(cat({kVersion, entry({57, 13}, unhex("ff")), kPubkey})), Kind::Tlv, ""},
      {"version not a number", with_prefix(cat({entry({56, 13}, text("2"))})), Kind::Tlv, ""},
      {"truncated tag", with_prefix(unhex("e3")), Kind::Tlv, ""},
      {"header without type tag", with_prefix(unhex("e1 03")), Kind::Tlv, ""},
      {"too many type tags", with_prefix(unhex("37 37 37 37 37 37 37 35 01")), Kind::Tlv, ""},
      {"stream ends in the prefix", unhex("00 00"), Kind::Bev64, "The provided BEV64 data was incomplete"},
      {"empty stream", {}, Kind::Bev64, "The provided BEV64 data was incomplete"},
      {"stream ends in the body", Bytes{0x0b, 0x01}, Kind::Io, "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto hello = read(c.stream);
    ASSERT_FALSE(hello.has_value()) << c.name;
    EXPECT_EQ(hello.error().kind(), c.kind) << c.name << ": " << hello.error().debug();
    if (!c.message.empty()) {
      EXPECT_EQ(hello.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(Hello, LengthBound) {
  // 1025 is refused before a byte of the body is read.
  testing::MemoryIO big(cat({u64_value(1025), Bytes(1025, 0)}));
  auto r = read(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::ExcessiveHeaderLength);
  EXPECT_EQ(r.error().message(), "Excessive header length detected (1025 Bytes)");
  EXPECT_EQ(big.pos, 2u);

  // 1024 is read: the known entries and an ignored entry filling the rest.
  Bytes known = cat({kVersion, kAnnounce, kPubkey});
  Bytes filler = entry({13}, Bytes(1024 - known.size() - 3, 'x'));
  Bytes body = cat({known, filler});
  ASSERT_EQ(body.size(), 1024u);
  auto ok = read(with_prefix(body));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();

  // The writer refuses a header the reader would refuse, and writes nothing.
  testing::MemoryIO out;
  auto builder = HeaderBuilder().outer_protocol_version(50).local_public_key(
      tlv::TLV(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256}, Bytes(1100, 4)));
  auto w = rt_.block_on(builder.write(out));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error(), std::errc::message_size);
  EXPECT_TRUE(out.output.empty());
  EXPECT_FALSE(builder.encode().has_value());
  LocalAnnounceData announce;
  auto wh = rt_.block_on(write_hello_message(out, tlv::TLV(tlv::SemanticTag::PublicKey, {tlv::TypeTag::P256},
                                                           Bytes(1100, 4)), {}, announce, 1));
  ASSERT_FALSE(wh.has_value());
  EXPECT_EQ(wh.error().kind(), Kind::Io);
  EXPECT_EQ(out.flushes, 0u);
}

TEST_F(Hello, WriteAndFlushErrorsAreIo) {
  LocalAnnounceData announce;
  testing::MemoryIO failing_write;
  failing_write.write_error = std::make_error_code(std::errc::connection_reset);
  auto w = rt_.block_on(write_hello_message(failing_write, pubkey_tlv(), {}, announce, 1));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), Kind::Io);
  EXPECT_EQ(w.error().io_error(), std::errc::connection_reset);
  EXPECT_EQ(w.error().message(), std::make_error_code(std::errc::connection_reset).message());

  testing::MemoryIO failing_flush;
  failing_flush.flush_error = std::make_error_code(std::errc::broken_pipe);
  w = rt_.block_on(write_hello_message(failing_flush, pubkey_tlv(), {}, announce, 1));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().io_error(), std::errc::broken_pipe);

  testing::MemoryIO failing_read;
  failing_read.read_error = std::make_error_code(std::errc::connection_reset);
  auto r = read(failing_read);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), Kind::Bev64);
  EXPECT_EQ(r.error().bev64_error()->kind(), bev64::Error::Kind::IOError);
}

TEST_F(Hello, ErrorDebugForms) {
  EXPECT_EQ(HelloError::incompatible_outer_protocol_version(std::nullopt, 50).message(),
            "Incompatible outer protocol version: remote=None, local=50");
  EXPECT_EQ(HelloError::header_size_overflow(5, 2).debug(), "HeaderSizeOverflow { actual_length: 5, available_length: 2 }");
  EXPECT_EQ(HelloError::duplicate_field("remote_site_id").debug(), "DuplicateField(\"remote_site_id\")");
  EXPECT_EQ(HelloError::excessive_header_length(1025).debug(), "ExcessiveHeaderLength(1025)");
}

}  // namespace
}  // namespace zelto::transports
