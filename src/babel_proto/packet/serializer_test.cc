#include "babel_proto/packet/serializer.h"

#include <gtest/gtest.h>

#include <random>

#include "babel_proto/packet/parser.h"
#include "babel_proto/packet/test_records.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"

namespace zelto::babel_proto::tlv {
namespace {

using namespace testing;
using serializer::next_packet;
using test_support::hex;
using test_support::unhex;

constexpr std::uint64_t kRouterId = 0x0102030405060708;
const IpAddress kLocal = ip("fe80::1");

Update update(const char* prefix, std::uint8_t plen, std::uint16_t seqno, std::uint64_t rid = kRouterId,
              std::optional<IpAddress> nh = kLocal) {
  return Update{cs(400), rid, pfx(prefix, plen), seqno, 16, nh};
}

WildcardRetraction retract_all(std::optional<IpAddress> nh) { return WildcardRetraction{cs(400), nh}; }

TEST(BabelSerializer, NothingToSendOrNoRoom) {
  std::deque<Tlv> queue;
  EXPECT_FALSE(next_packet(queue, 1500, kLocal));
  queue.push_back(Ack{1});
  EXPECT_FALSE(next_packet(queue, 511, kLocal));
  EXPECT_EQ(queue.size(), 1u);
  const auto p = next_packet(queue, 512, kLocal);
  ASSERT_TRUE(p);
  EXPECT_TRUE(queue.empty());
  EXPECT_EQ(p->records, std::vector<Tlv>{Ack{1}});
}

// The bytes of one packet for a queue of records: what the receiver needs to rebuild its state
// and no more (header left out of `body`).
TEST(BabelSerializer, PacketBytes) {
  struct Case {
    const char* name;
    std::vector<Tlv> records;
    std::string body;
    IpAddress local = kLocal;
  };
  const std::vector<Case> cases = {
      {"one ack", {Ack{0x1234}}, "0302 1234"},
      {"hellos: unicast, no interval, intervals rounded down and capped",
       {Hello{cs(100), 1, true}, Hello{std::nullopt, 2, false}, Hello{std::chrono::milliseconds(1239), 3, false},
        Hello{std::chrono::seconds(700), 4, false}, Hello{std::chrono::milliseconds(655350), 5, false}},
       "0406 8000 0001 0064  0406 0000 0002 0000  0406 0000 0003 007b  0406 0000 0004 ffff  0406 0000 0005 ffff"},
      {"ihus by address encoding",
       {Ihu{cs(300), 96, std::nullopt}, Ihu{cs(300), 96, ip("fe80::211:22ff:fe33:4455")},
        Ihu{cs(300), 96, ip("2001:db8::9")}, Ihu{cs(300), 96, ip("192.0.2.1")}},
       "0506 00 00 0060 012c  050e 03 00 0060 012c 021122fffe334455  0516 02 00 0060 012c "
       "20010db8000000000000000000000009  050a 01 00 0060 012c c0000201"},
      {"acknowledgment requests",
       {AckRequest{7, cs(0)}, AckRequest{8, cs(250)}},
       "0206 0000 0007 0000  0206 0000 0008 00fa"},
      {"requests",
       {WildcardRouteRequest{}, RouteRequest{pfx("2001:db8:1::", 48)}, RouteRequest{pfx("fe80::", 64)},
        RouteRequest{pfx("192.0.2.0", 24)}, RouteRequest{pfx("::", 0)},
        SeqnoRequest{kRouterId, pfx("2001:db8:1::", 48), 7, 5}},
       "0902 0000  0908 02 30 20010db80001  090a 03 40 0000000000000000  0905 01 18 c00002  0902 02 00 "
       "0a14 02 30 0007 05 00 0102030405060708 20010db80001"},
      {"one router id for two updates through the local next hop",
       {update("2001:db8:1::", 48, 5), update("2001:db8:2::", 48, 6)},
       "060a 0000 0102030405060708  0810 02 80 30 00 0190 0005 0010 20010db80001 "
       "080b 02 80 30 05 0190 0006 0010 02"},
      {"a router id implied by the prefix sets R and needs no router id TLV",
       {update("2001:db8::a0b:c0d:e0f:1011", 128, 1, 0x0a0b0c0d0e0f1011),
        update("2001:db8:1::", 48, 2, 0x0a0b0c0d0e0f1011), update("2001:db8:1::", 48, 3)},
       "081a 02 c0 80 00 0190 0001 0010 20010db8000000000a0b0c0d0e0f1011  080b 02 80 30 05 0190 0002 0010 01 "
       "060a 0000 0102030405060708  080a 02 00 30 06 0190 0003 0010"},
      {"an ipv4 router id implied by its prefix",
       {update("192.0.2.7", 32, 1, 0xc0000207, ip("192.0.2.1"))},
       "080e 01 c0 20 00 0190 0001 0010 c0000207",
       ip("192.0.2.1")},
      {"prefix compression: 8 bytes shared, then the same prefix again",
       {update("2001:db8:0:1::1", 128, 1), update("2001:db8:0:1:8000::2", 128, 1),
        update("2001:db8:0:1:8000::2", 128, 2)},
       "060a 0000 0102030405060708  081a 02 80 80 00 0190 0001 0010 20010db8000000010000000000000001 "
       "0812 02 80 80 08 0190 0001 0010 8000000000000002  080a 02 00 80 10 0190 0002 0010"},
      {"link-local prefixes carry 8 bytes and are never compressed",
       {update("fe80::211:22ff:fe33:4455", 128, 1), update("fe80::211:22ff:fe33:4455", 128, 2)},
       "060a 0000 0102030405060708  0812 03 80 80 00 0190 0001 0010 021122fffe334455 "
       "0812 03 80 80 00 0190 0002 0010 021122fffe334455"},
      {"the families keep separate defaults",
       {update("192.0.2.0", 24, 1, kRouterId, ip("192.0.2.1")), update("2001:db8:1::", 48, 2),
        update("192.0.3.0", 24, 3, kRouterId, ip("192.0.2.1"))},
       "0706 01 00 c0000201  060a 0000 0102030405060708  080d 01 80 18 00 0190 0001 0010 c00002 "
       "0810 02 80 30 00 0190 0002 0010 20010db80001  080b 01 80 18 02 0190 0003 0010 03"},
      {"next hops: written only when the receiver's would be wrong",
       {retract_all(kLocal), retract_all(ip("2001:db8::42")), retract_all(ip("2001:db8::42")),
        retract_all(ip("fe80::77")), retract_all(ip("192.0.2.1")), retract_all(ip("192.0.2.1")),
        retract_all(std::nullopt), retract_all(ip("192.0.2.1"))},
       "080a 00 00 00 00 0190 0000 ffff "
       "0712 02 00 20010db8000000000000000000000042  080a 00 00 00 00 0190 0000 ffff "
       "080a 00 00 00 00 0190 0000 ffff "
       "070a 03 00 0000000000000077  080a 00 00 00 00 0190 0000 ffff "
       "0706 01 00 c0000201  080a 00 00 00 00 0190 0000 ffff "
       "080a 00 00 00 00 0190 0000 ffff "
       "0702 00 00  080a 00 00 00 00 0190 0000 ffff "
       "0706 01 00 c0000201  080a 00 00 00 00 0190 0000 ffff"},
      {"prefix retractions: seqno 0, P alone, no router id",
       {PrefixRetraction{cs(400), pfx("2001:db8:1::", 48), kLocal},
        PrefixRetraction{cs(400), pfx("2001:db8:1::", 48), kLocal}},
       "0810 02 80 30 00 0190 0000 ffff 20010db80001  080a 02 00 30 06 0190 0000 ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<Tlv> queue(c.records.begin(), c.records.end());
    const auto p = next_packet(queue, 1500, c.local);
    ASSERT_TRUE(p);
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(p->records, c.records);
    const auto body = unhex(c.body);
    std::vector<std::uint8_t> want = {42, 2, static_cast<std::uint8_t>(body.size() >> 8),
                                      static_cast<std::uint8_t>(body.size())};
    want.insert(want.end(), body.begin(), body.end());
    EXPECT_EQ(hex(p->bytes), hex(want));
  }
}

TEST(BabelSerializer, OmittedAndPrefixFlag) {
  struct Case {
    const char* name;
    std::uint8_t ae;
    const char* address;
    std::uint8_t plen;
    std::optional<Prefix> default_v4;
    std::optional<Prefix> default_v6;
    serializer::OmittedAndFlag want;
    bool becomes_default;
  };
  for (const auto& c : {
           Case{"no default", 2, "2001:db8::", 32, std::nullopt, std::nullopt, {0, true}, true},
           Case{"shares 3 of 4 needed", 2, "2001:db8::", 32, std::nullopt, pfx("2001:d00::", 24), {3, true}, true},
           Case{"shares more than needed", 2, "2001:db8::", 32, std::nullopt, pfx("2001:db8:1::", 48), {4, false},
                false},
           Case{"other family's default", 1, "192.0.2.0", 24, std::nullopt, pfx("2001:db8::", 32), {0, true}, true},
           Case{"ipv4 default", 1, "192.0.3.0", 24, pfx("192.0.2.0", 24), std::nullopt, {2, true}, true},
           Case{"zero length", 2, "::", 0, std::nullopt, pfx("2001:db8::", 32), {0, false}, false},
           Case{"link-local", 3, "fe80::1", 128, std::nullopt, pfx("fe80::1", 128), {0, true}, true},
       }) {
    SCOPED_TRACE(c.name);
    PacketState state = PacketState::starting_from(kLocal);
    state.default_prefix_v4 = c.default_v4;
    state.default_prefix_v6 = c.default_v6;
    EXPECT_EQ(serializer::get_omitted_and_prefix_flag(c.ae, ip(c.address), c.plen, state), c.want);
    const auto& now = ip(c.address).is_v4() ? state.default_prefix_v4 : state.default_prefix_v6;
    const auto& before = ip(c.address).is_v4() ? c.default_v4 : c.default_v6;
    EXPECT_EQ(now, c.becomes_default ? std::optional<Prefix>(pfx(c.address, c.plen)) : before);
  }
}

// A queue of mixed records, packed at several MTUs: every packet fits, is as full as the largest
// record group allows, parses back into the records it says it carries, and the packets together
// carry the whole queue in order.
TEST(BabelSerializer, PacksQueuesWithinTheMtuAndParsesBack) {
  std::mt19937 rng(1280);
  for (const char* local_text : {"fe80::1", "2001:db8::1", "192.0.2.1"}) {
    const IpAddress local = ip(local_text);
    std::vector<Tlv> records;
    const std::uint64_t rids[] = {kRouterId, 0x1122334455667788, 0xfffffffffffffffe};
    for (int i = 0; i < 400; ++i) {
      const auto n = rng();
      const std::uint64_t rid = rids[n % 3];
      const std::uint16_t seqno = static_cast<std::uint16_t>(rng());
      const auto interval = cs(1 + static_cast<std::int64_t>(rng() % 65535));
      boost::asio::ip::address_v6::bytes_type b6{0x20, 0x01, 0x0d, 0xb8};
      for (std::size_t k = 4; k < 16; ++k) b6[k] = static_cast<std::uint8_t>(rng() % 3);
      const std::uint8_t plen6 = static_cast<std::uint8_t>(rng() % 129);
      const Prefix p6{mask_address(boost::asio::ip::address_v6(b6), plen6), plen6};
      boost::asio::ip::address_v4::bytes_type b4{10, static_cast<std::uint8_t>(rng() % 2),
                                                 static_cast<std::uint8_t>(rng() % 3), static_cast<std::uint8_t>(rng())};
      const std::uint8_t plen4 = static_cast<std::uint8_t>(rng() % 33);
      const Prefix p4{mask_address(boost::asio::ip::address_v4(b4), plen4), plen4};
      const IpAddress nh6s[] = {ip("fe80::1"), ip("fe80::99"), ip("2001:db8::7")};
      const IpAddress nh6 = nh6s[rng() % 3];
      const IpAddress nh4 = rng() % 2 ? ip("192.0.2.1") : ip("198.51.100.3");
      switch (n % 11) {
        case 0: records.push_back(Hello{rng() % 4 ? std::optional(interval) : std::nullopt, seqno, rng() % 2 == 0}); break;
        case 1: records.push_back(Ihu{interval, seqno, rng() % 2 ? std::optional(nh6) : std::nullopt}); break;
        case 2: records.push_back(Update{interval, rid, p6, seqno, static_cast<std::uint16_t>(seqno % 0xFFFF), nh6}); break;
        case 3: records.push_back(Update{interval, rid, p4, seqno, 256, nh4}); break;
        case 4: records.push_back(PrefixRetraction{interval, p6, nh6}); break;
        case 5: records.push_back(WildcardRetraction{interval, local.is_v4() ? nh4 : nh6}); break;
        case 6: records.push_back(RouteRequest{rng() % 2 ? p6 : p4}); break;
        case 7: records.push_back(WildcardRouteRequest{}); break;
        case 8: records.push_back(SeqnoRequest{rid, rng() % 2 ? p6 : p4, seqno, static_cast<std::uint8_t>(rng())}); break;
        case 9: records.push_back(AckRequest{seqno, rng() % 2 ? cs(0) : interval}); break;
        default: records.push_back(Ack{seqno}); break;
      }
      // The R flag path: a /128 whose low half is its router id.
      if (i % 37 == 0) {
        records.push_back(Update{interval, 0x0000000000000abc, pfx("2001:db8:5::abc", 128), seqno, 1, nh6});
      }
    }
    for (const std::size_t mtu : {std::size_t{512}, std::size_t{1280}, std::size_t{1500}}) {
      SCOPED_TRACE(std::string(local_text) + " mtu " + std::to_string(mtu));
      std::deque<Tlv> queue(records.begin(), records.end());
      std::vector<Tlv> carried;
      std::size_t packets = 0;
      while (auto p = next_packet(queue, mtu, local)) {
        ASSERT_LT(packets++, records.size());
        ASSERT_LE(p->bytes.size(), mtu);
        ASSERT_FALSE(p->records.empty());
        // The largest group of TLVs for one record takes 60 bytes.
        if (!queue.empty()) {
          EXPECT_GT(p->bytes.size() + 60, mtu);
        }
        const auto parsed = parser::parse_babel_packet(p->bytes, local);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, p->records);
        carried.insert(carried.end(), p->records.begin(), p->records.end());
      }
      EXPECT_TRUE(queue.empty());
      EXPECT_EQ(carried, records);
    }
  }
}

TEST(BabelSerializer, ARecordThatDoesNotFitWaitsAtTheFront) {
  std::deque<Tlv> queue;
  for (int i = 0; i < 200; ++i) queue.push_back(Hello{cs(400), static_cast<std::uint16_t>(i), false});
  // 4 header bytes and 8 bytes a Hello: 63 fit in 512.
  const auto first = next_packet(queue, 512, kLocal);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->records.size(), 63u);
  EXPECT_EQ(first->bytes.size(), 508u);
  ASSERT_FALSE(queue.empty());
  EXPECT_EQ(std::get<Hello>(queue.front()).seqno, 63);
  // A larger record that no longer fits ends the packet, even though smaller ones behind it would.
  queue.clear();
  for (int i = 0; i < 62; ++i) queue.push_back(Hello{cs(400), 0, false});
  queue.push_back(update("2001:db8::", 128, 1));
  queue.push_back(Ack{1});
  const auto second = next_packet(queue, 512, kLocal);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->records.size(), 62u);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<Update>(queue.front()));
}

TEST(BabelSerializer, UnencodableRecordsAndHugeMtus) {
  {
    // A prefix longer than its family has no encoding; it would hold up the queue for ever.
    std::deque<Tlv> queue = {update("192.0.2.0", 33, 1, kRouterId, ip("192.0.2.1")),
                             RouteRequest{Prefix{ip("2001:db8::"), 200}}, Ack{5}};
    logging::ScopedSinks quiet(logging::SinkList{});
    const auto p = next_packet(queue, 512, kLocal);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->records, std::vector<Tlv>{Ack{5}});
    EXPECT_TRUE(queue.empty());
  }
  {
    // The body length is 16 bits: an MTU beyond it still gives packets whose length field is right.
    std::deque<Tlv> queue(20000, Tlv{Ack{1}});
    const auto p = next_packet(queue, 200000, kLocal);
    ASSERT_TRUE(p);
    EXPECT_LE(p->bytes.size(), 4u + 0xFFFF);
    EXPECT_EQ((std::size_t{p->bytes[2]} << 8 | p->bytes[3]) + 4, p->bytes.size());
    const auto parsed = parser::parse_babel_packet(p->bytes, kLocal);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->size(), p->records.size());
  }
}

}  // namespace
}  // namespace zelto::babel_proto::tlv
