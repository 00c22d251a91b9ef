#include <gtest/gtest.h>

#include <unordered_set>

#include "transports/model/discovery_info.h"
#include "transports/model/ids.h"
#include "utils/transport_id_counter.h"

namespace zelto::transports {
namespace {

using types::Value;

TEST(TransportModel, TransportKindsHaveDisplayNamesAndLabels) {
  struct Case {
    std::uint8_t byte;
    std::string_view name;
    std::string_view label;
  };
  const Case cases[] = {{0, "Tcp", "tcp"},           {1, "Udp", "udp"},
                        {2, "Websocket", "websocket"}, {3, "Awdl", "awdl"},
                        {4, "Bluetooth", "bluetooth"}, {5, "WifiAware", "wifi_aware"},
                        {6, "Multicast", "multicast"}, {7, "UnitTest", "unit_test"}};
  for (const auto& c : cases) {
    auto t = legacy_transport_from_u8(c.byte);
    ASSERT_TRUE(t.has_value()) << int(c.byte);
    EXPECT_EQ(static_cast<std::uint8_t>(*t), c.byte);
    EXPECT_EQ(legacy_transport_name(*t), c.name);
    EXPECT_EQ(legacy_transport_label(*t), c.label);
    EXPECT_EQ(kLegacyTransports[c.byte], *t);
  }
  EXPECT_FALSE(legacy_transport_from_u8(8).has_value());
}

TEST(TransportModel, IdsRolesAndConditionsPrint) {
  EXPECT_EQ(TransportId{42}.display(), "42");
  EXPECT_EQ(TransportId{42}.debug(), "TransportId(42)");
  EXPECT_EQ(ConnectionId{7}.debug(), "ConnectionId(7)");
  EXPECT_EQ(connection_role_name(ConnectionRole::Client), "Client");
  EXPECT_EQ(connection_role_name(ConnectionRole::Server), "Server");
  EXPECT_EQ(transport_condition_name(TransportCondition::Unknown), "Unknown");
  EXPECT_EQ(transport_condition_name(TransportCondition::TcpListenFailure), "TcpListenFailure");
  EXPECT_EQ(transport_condition_name(TransportCondition::TemporarilyUnavailable), "TemporarilyUnavailable");
  EXPECT_EQ(static_cast<std::uint32_t>(TransportCondition::TemporarilyUnavailable), 12u);

  InterfaceAddress a;
  a.bytes[0] = 0xfe;
  a.bytes[1] = 0x80;
  a.bytes[15] = 1;
  EXPECT_EQ(a.display(), "fe80::1");
  EXPECT_EQ(a.debug(), "InterfaceAddress(fe80::1)");
  InterfaceAddressPair pair{a, InterfaceAddress{}};
  EXPECT_EQ(pair.debug(), "InterfaceAddressPair { local_addr: InterfaceAddress(fe80::1), remote_addr: InterfaceAddress(::) }");
  std::unordered_set<InterfaceAddressPair> set{pair, pair};
  EXPECT_EQ(set.size(), 1u);
}

TEST(TransportModel, TransportIdsComeFromTheSharedCounter) {
  utils::TransportIdCounter counter;
  auto copy = counter;
  auto a = TransportId::next(counter);
  auto b = TransportId::next(copy);
  EXPECT_EQ(a.value, 1u);
  EXPECT_EQ(b.value, 2u);
}

TEST(DiscoveryInfo, ToValueSetsTheSource) {
  // Details that are not an Object give an Object with the source alone.
  EXPECT_EQ(DiscoveryInfo("user", Value::u64(3)).to_value(), Value::object({{"source", Value::string("user")}}));
  // A "source" member of the details is replaced; other members stay.
  DiscoveryInfo info("mdns", Value::object({{"source", Value::u64(1)}, {"host", Value::string("h.local")}}));
  EXPECT_EQ(info.to_value(),
            Value::object({{"host", Value::string("h.local")}, {"source", Value::string("mdns")}}));
  EXPECT_EQ(info.debug().rfind("DiscoveryInfo { source: \"mdns\", details: ", 0), 0u);
  EXPECT_EQ(std::hash<DiscoveryInfo>{}(info), std::hash<DiscoveryInfo>{}(DiscoveryInfo(info)));
}

struct HostDetails {
  std::string host;
  Value to_value() const { return Value::object({{"host", Value::string(host)}}); }
};

TEST(DiscoveryInfo, FromDetailsSerialisesTheRecord) {
  auto info = DiscoveryInfo::from_details("user", HostDetails{"a"});
  EXPECT_EQ(info.source, "user");
  EXPECT_EQ(info.details, Value::object({{"host", Value::string("a")}}));
}

TEST(SharedDisconnectReason, OnlyOneCountsAndCopiesShareTheCell) {
  SharedDisconnectReason r;
  auto shared = r;
  EXPECT_FALSE(shared.get());
  r.set(2);
  EXPECT_FALSE(shared.get());
  r.set(1);
  EXPECT_TRUE(shared.get());
}

}  // namespace
}  // namespace zelto::transports
