#include "peer/system_collections/system_datasource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "ip_router/test_fixture.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/network/virtual_collection/routes.h"
#include "peer/peers_virtual_collection/peers.h"
#include "peer/system_collections/transport_connection.h"
#include "time/virtual_time.h"
#include "types/value/value_json.h"
#include "zql/access/scan_descriptor.h"
#include "zql/resolver/records/collection.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::peer::system_collections {
namespace {

using mesh_topology::manager::ConnectionSnapshot;
using types::Value;

std::string json(const Value& v) { return types::to_json_string(v); }

class SystemCollectionsTest : public ::testing::Test {
 protected:
  // Every row a scan streams, as JSON texts, and the count beside them.
  std::pair<std::vector<std::string>, std::uint64_t> read(std::shared_ptr<zql::access::CollectionAccess> access) {
    auto rows = vt_.run([](std::shared_ptr<zql::access::CollectionAccess> a) -> runtime::Task<std::vector<std::string>> {
      zql::access::ScanDescriptor d{std::nullopt, std::nullopt,
                                    zql::access::ScanOperation::collection(zql_shared::ScalarExpr::literal(Value(true)),
                                                                           zql_shared::OnUnknownType::Register),
                                    zql::access::DiffScanCondition::Never};
      auto receiver = co_await a->collection_scan(d);
      std::vector<std::string> out;
      if (!receiver) co_return out;
      for (int i = 0; i < 100; ++i) {
        auto item = co_await (*receiver)->receive();
        if (!item) break;
        if (!item->has_value()) continue;
        auto object = (*item)->to_value_object();
        if (object) out.push_back(json(Value::object(std::move(*object))));
      }
      co_return out;
    }(access));
    const auto found = vt_.run(access->get_by_id({Value::string("anything")}));
    EXPECT_TRUE(found.has_value() && found->empty());
    return {rows, vt_.run(access->collection_count(std::nullopt)).value_or(999)};
  }

  time::VirtualTime vt_;
  service_registry::ServiceRegistry registry_;
};

TEST_F(SystemCollectionsTest, ConnectionRowsNameTransportsStatesSidesAndKinds) {
  static constexpr std::array<const char*, 8> kTransports = {"tcp",       "udp",        "websocket", "awdl",
                                                             "bluetooth", "wifi_aware", "multicast", "unit_test"};
  static constexpr std::array<const char*, 4> kStates = {"discovered", "connecting", "connected", "disconnecting"};
  for (std::uint8_t t = 0; t < kTransports.size(); ++t) {
    for (std::uint8_t s = 0; s < kStates.size(); ++s) {
      ConnectionSnapshot snapshot;
      snapshot.transport = static_cast<transports::LegacyTransport>(t);
      snapshot.state = static_cast<ConnectionSnapshot::State>(s);
      snapshot.side = (t + s) % 2 == 0;
      snapshot.type = t % 2 == 0;
      snapshot.connection_id = transports::ConnectionId{t};
      const auto row = transport_connection::serialize_snapshot(snapshot);
      ASSERT_NE(row.get_field("transport"), nullptr);
      EXPECT_EQ(json(*row.get_field("transport")), std::string("\"") + kTransports[t] + "\"");
      EXPECT_EQ(json(*row.get_field("state")), std::string("\"") + kStates[s] + "\"");
      EXPECT_EQ(json(*row.get_field("side")), snapshot.side ? "\"server\"" : "\"client\"");
      EXPECT_EQ(json(*row.get_field("type")), snapshot.type ? "\"candidate\"" : "\"force\"");
      // Without a remote key the member is absent, not null.
      EXPECT_EQ(row.get_field("remote_peer"), nullptr);
    }
  }
}

TEST_F(SystemCollectionsTest, ConnectionIdsAreUnsignedAndTheRemoteKeyShowsWhenKnown) {
  ConnectionSnapshot snapshot;
  snapshot.connection_id = transports::ConnectionId{-1};
  const std::vector<std::uint8_t> key(33, 7);
  snapshot.remote_peer = base::PeerPubkey(key);
  snapshot.discovery_info = mesh_topology::manager::fallback_discovery_info();
  const auto row = transport_connection::serialize_snapshot(snapshot);
  EXPECT_EQ(json(*row.get_field("connection_id")), "18446744073709551615");
  EXPECT_EQ(json(*row.get_field("remote_peer")), "\"" + snapshot.remote_peer->to_string() + "\"");
  EXPECT_EQ(json(*row.get_field("discovery_info")), json(snapshot.discovery_info.to_value()));
}

TEST_F(SystemCollectionsTest, PeerRowsHaveThreeKeysAndEmptyMapsForMissingMetadata) {
  const std::vector<std::uint8_t> key(33, 3);
  peers_virtual_collection::PeerSnapshot bare{std::nullopt, std::nullopt, base::PeerPubkey(key)};
  EXPECT_EQ(json(peers_virtual_collection::peer_row(bare)),
            R"({"identityServiceMetadata":{},"peerKey":")" + bare.peer_key.to_string() + R"(","peerMetadata":{}})");
  peers_virtual_collection::PeerSnapshot full = bare;
  full.peer_metadata = boost::json::object{{"name", "kiosk"}, {"floor", 3}};
  full.identity_service_metadata = boost::json::object{{"role", "till"}};
  EXPECT_EQ(json(peers_virtual_collection::peer_row(full)),
            R"({"identityServiceMetadata":{"role":"till"},"peerKey":")" + bare.peer_key.to_string() +
                R"(","peerMetadata":{"floor":3,"name":"kiosk"}})");
}

// The collections of the services the registry lacks are empty, and nothing is found by id.
TEST_F(SystemCollectionsTest, WithoutTheirServicesTheCollectionsAreEmpty) {
  for (const auto& access : std::vector<std::shared_ptr<zql::access::CollectionAccess>>{
           std::make_shared<peers_virtual_collection::PeersCollectionAccess>(registry_),
           std::make_shared<transport_connection::TransportConnectionsCollectionAccess>(registry_),
           std::make_shared<network::virtual_collection::NetworkRoutesCollectionAccess>(registry_)}) {
    const auto [rows, count] = read(access);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(count, 0u);
  }
}

TEST_F(SystemCollectionsTest, ProviderRowsAreScannedInOrderAndCounted) {
  class Fixed final : public peers_virtual_collection::PeersDataProvider {
   public:
    std::optional<std::vector<peers_virtual_collection::PeerSnapshot>> peers() const override {
      std::vector<peers_virtual_collection::PeerSnapshot> out;
      for (std::uint8_t b : {1, 2}) out.push_back({std::nullopt, std::nullopt, base::PeerPubkey(std::vector<std::uint8_t>(33, b))});
      return out;
    }
  };
  ASSERT_TRUE(registry_.register_service(peers_virtual_collection::PeersDataProviderService(std::make_shared<Fixed>())));
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks{logging::installed_sinks_and(sink)};
  const auto [rows, count] = read(std::make_shared<peers_virtual_collection::PeersCollectionAccess>(registry_));
  // The scan runs on a task of its own name, in a span of that name.
  const auto spans = sink->span_log();
  EXPECT_NE(std::find(spans.begin(), spans.end(), "new query_peers_scan"), spans.end());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find(base::PeerPubkey(std::vector<std::uint8_t>(33, 1)).to_string()), std::string::npos);
  EXPECT_NE(rows[1].find(base::PeerPubkey(std::vector<std::uint8_t>(33, 2)).to_string()), std::string::npos);
  EXPECT_EQ(count, 2u);
}

// The hourly key log asks the provider at each round, on the virtual clock: whoever it lists then
// is logged, and a registry without a provider logs nothing and keeps the task going.
TEST_F(SystemCollectionsTest, TheHourlyKeyLogListsTheProvidersPeersOfEachRound) {
  class Changing final : public peers_virtual_collection::PeersDataProvider {
   public:
    std::optional<std::vector<peers_virtual_collection::PeerSnapshot>> peers() const override {
      std::vector<peers_virtual_collection::PeerSnapshot> out;
      for (std::uint8_t b = 1; b <= count; ++b) out.push_back({std::nullopt, std::nullopt, key(b)});
      return out;
    }
    static base::PeerPubkey key(std::uint8_t b) { return base::PeerPubkey(std::vector<std::uint8_t>(33, b)); }
    std::uint8_t count = 2;
  };
  logging::LogCapture capture;
  const auto logged = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.message != "peer key mapping: periodic") continue;
      for (const auto& f : e.fields) {
        if (f.name == "zelto.peer.key.full") out.push_back(std::get<std::string>(f.value));
      }
    }
    return out;
  };
  auto task = vt_.spawn("peer_key_log", peers_virtual_collection::log_peer_keys_periodically(registry_));
  vt_.run_until_idle();
  vt_.advance(peers_virtual_collection::kPeriodicPeerKeyLog);
  EXPECT_TRUE(logged().empty());

  auto provider = std::make_shared<Changing>();
  ASSERT_TRUE(registry_.register_service(peers_virtual_collection::PeersDataProviderService(provider)));
  vt_.advance(peers_virtual_collection::kPeriodicPeerKeyLog - std::chrono::seconds(1));
  EXPECT_TRUE(logged().empty());
  vt_.advance(std::chrono::seconds(1));
  const std::vector<std::string> first{Changing::key(1).to_string(), Changing::key(2).to_string()};
  EXPECT_EQ(logged(), first);

  provider->count = 3;
  vt_.advance(peers_virtual_collection::kPeriodicPeerKeyLog);
  auto both = first;
  for (std::uint8_t b = 1; b <= 3; ++b) both.push_back(Changing::key(b).to_string());
  EXPECT_EQ(logged(), both);
  task.abort();
  vt_.run_until_idle();
}

TEST_F(SystemCollectionsTest, RouteRowsListActiveRoutesBeforeAlternatesWithTheirInterfaces) {
  using ip_router::testing::addr;
  auto router = ip_router::IpRouter::build(addr("fd00::1")).build(utils::TaskExecutor(vt_.handle()));
  auto link = std::make_shared<ip_router::testing::RecordingLink>(addr("fe80::1"), 1280);
  vt_.run(router.insert_interface(router.prepare_interface(link)));
  const auto known = ip_router::InterfaceId::from_interface_address(addr("fe80::1"));
  const auto unknown = ip_router::InterfaceId::from_interface_address(addr("fe80::9"));
  const ip_router::Ipv6Prefix dest(addr("fd00::2"), 128);
  vt_.run(router.with_route_table_mut([&](ip_router::RouteTable& t) {
    t.add_route({addr("fe80::2"), known, 100, dest});
    t.add_route({addr("fe80::3"), unknown, 200, dest});
  }));
  const auto rows = network::virtual_collection::route_rows(router);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(json(rows[0]),
            R"({"active":true,"destination":"fd00::2/128","gateway":"fe80::2","interface":"fe80::1","metric":100})");
  EXPECT_EQ(json(rows[1]),
            R"({"active":false,"destination":"fd00::2/128","gateway":"fe80::3","interface":null,"metric":200})");
}

// Serves two names the way the store and replication do, so that all sixteen are there.
class StoreServed final : public zql::datasource::StoreSystemCollections {
 public:
  std::vector<std::string> names() const override { return {"data_sync_info", "indexes"}; }
  std::shared_ptr<zql::access::CollectionAccess> access(std::string_view) const override { return nullptr; }
};

std::shared_ptr<const SystemDataSource> datasource(const service_registry::ServiceRegistry& registry, Resolver resolver) {
  const auto audience = resolver == Resolver::RemotePeer ? zql::datasource::Audience::RemotePeer
                                                         : zql::datasource::Audience::Local;
  zql::datasource::SystemDatasource served(zql::datasource::EngineState{}, {}, {}, audience);
  served = served.with_store_collections(std::make_shared<StoreServed>());
  for (auto& layer : layer_system_collections(registry, audience)) served = served.with_store_collections(layer);
  return std::make_shared<const SystemDataSource>(std::make_shared<const zql::datasource::SystemDatasource>(served),
                                                  resolver);
}

TEST_F(SystemCollectionsTest, TheSixteenNamesAreListedInOrderAndMatchedExactly) {
  auto file = std::make_shared<configuration::PersistableFileLayer>(std::filesystem::path("/nonexistent/o.json"),
                                                                    configuration::PersistableFileLayer::Map{}, 2);
  ASSERT_TRUE(registry_.register_service(
      configuration::ParameterStore::create(utils::TaskExecutor(vt_.handle()), {file}, file)).has_value());
  const auto local = datasource(registry_, Resolver::Local);
  const auto listed = vt_.run(local->list_collections());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, std::vector<std::string>(kCollectionNames.begin(), kCollectionNames.end()));
  for (std::string_view name : kCollectionNames) EXPECT_TRUE(*vt_.run(local->is_collection(std::string(name)))) << name;
  for (const char* name : {"Dual", "system:dual", "", "peer"}) EXPECT_FALSE(*vt_.run(local->is_collection(name))) << name;
  // Another peer is shown neither the requests nor the statements of this one.
  const auto remote = vt_.run(datasource(registry_, Resolver::RemotePeer)->list_collections());
  ASSERT_TRUE(remote.has_value());
  EXPECT_EQ(remote->size(), 13u);
  for (const auto& name : *remote) EXPECT_FALSE(zql::datasource::shows_requests(name)) << name;
}

TEST_F(SystemCollectionsTest, ANameOutsideTheTableIsRefusedInTheWordsOfEachAccess) {
  const std::array<std::pair<Resolver, const char*>, 3> cases = {{
      {Resolver::Local, "unsupported system collection: system:peer"},
      {Resolver::Observer, "system:peer collection not supported"},
      {Resolver::RemotePeer, "System collection 'system:peer' is not supported"},
  }};
  for (const auto& [resolver, text] : cases) {
    zql::resolver::collection::Collection collection;
    collection.name = "peer";
    const auto found = datasource(registry_, resolver)->collection_descriptor(collection);
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().message().find(text), std::string::npos) << found.error().message();
  }
}

}  // namespace
}  // namespace zelto::peer::system_collections
