#include "auth/link/peer_address.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "logging/test_sink.h"
#include "test_support/hex.h"

namespace zelto::auth::link {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v6;
constexpr const char* kReservedWarning =
    "Tried to convert an IPv6 address with reserved bits set, these bits will be ignored in this version of Zelto";

TEST(PeerAddress, AnUncompressedKeyGivesItsLastTenBytes) {
  std::vector<std::uint8_t> key(65);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  const auto a = PeerAddress::from(base::PeerPubkey(key));
  EXPECT_EQ(a.to_v6(), make_address_v6("b4c9::3839:3a3b:3c3d:3e3f:4041"));
  EXPECT_EQ(PeerAddress::try_from(a.to_v6()), a);
  EXPECT_EQ(PeerAddress::try_from(a.to_ip()), a);
}

TEST(PeerAddress, CheckedConversions) {
  struct Case {
    const char* address;
    bool accepted;
    bool warns;
  };
  for (const auto& c : std::vector<Case>{
           {"b4c9::1", true, false},
           {"b4c9:0:1::1", true, true},
           {"b4c9:ff::1", true, true},  // byte 3
           {"b4c9:0:ff::1", true, true},  // byte 5
           {"b4c9:0:0:ff00::", true, false},  // byte 6 is the key's
           {"b4c9:100::1", false, false},
           {"b4c8::1", false, false},
           {"fe80::b4c9:0:0:1", false, false},
           {"::ffff:180.201.0.1", false, false},
       }) {
    auto sink = std::make_shared<logging::CaptureSink>();
    logging::ScopedSinks sinks({sink});
    const auto address = make_address_v6(c.address);
    const auto got = PeerAddress::try_from(address);
    ASSERT_EQ(got.has_value(), c.accepted) << c.address;
    EXPECT_EQ(PeerAddress::is_overlay(address), c.accepted) << c.address;
    // All 16 bytes stay, reserved ones included.
    if (got) {
      EXPECT_EQ(got->to_v6(), address) << c.address;
    }
    if (!got) {
      EXPECT_EQ(got.error().kind, InvalidPeerAddress::Kind::NotOverlay);
    }
    EXPECT_EQ(sink->messages(logging::Level::Warn),
              c.warns ? std::vector<std::string>{kReservedWarning} : std::vector<std::string>{})
        << c.address;
  }
}

TEST(PeerAddress, Ipv4IsNeverOne) {
  // b4 c9 00 01 as IPv4 bytes.
  for (const char* text : {"180.201.0.1", "127.0.0.1", "0.0.0.0"}) {
    const auto got = PeerAddress::try_from(make_address(text));
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().kind, InvalidPeerAddress::Kind::Ipv4);
  }
}

}  // namespace
}  // namespace zelto::auth::link
