// A connection manager's state held in plain fields, and a fixture that runs chooser rounds on
// the virtual clock with a fresh parameter store. Tests only.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configuration/layer.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "mesh_topology/chooser.h"
#include "runtime/test_util.h"
#include "service_registry/service_registry.h"
#include "time/virtual_time.h"
#include "utils/task_executor.h"

namespace zelto::mesh_topology::testing {

// Each answer is read from the public fields at the time of the call, so a test can change them
// between rounds. The lists are independent of one another: nothing here keeps an id in one list
// in step with the others.
class FakeManager final : public ManagerState {
 public:
  FakeManager(TransportId id, LegacyTransport type) : id_(id), type_(type) {}

  TransportId id_;
  LegacyTransport type_;
  transports::TransportSettings settings;
  std::vector<DiscoveredPeerState> discovered;
  std::vector<ConnectionId> connectable;
  std::vector<ConnectionId> same_peer_active;  // ids whose physical peer is connected outbound
  std::vector<EstablishedConnectionState> inbound;
  std::vector<EstablishedConnectionState> outbound;
  std::vector<NetworkId> extra_active;  // connecting or disconnecting

  // A discovered, connectable peer.
  void discover(std::int64_t conn, std::optional<std::uint32_t> net,
                types::DiscoveredPeerType type = types::DiscoveredPeerType::Candidate) {
    // A peer without a network id keeps an empty optional, which differs from a network id of
    // zero.
    std::optional<NetworkId> n;
    if (net) n = NetworkId{*net};
    discovered.push_back(DiscoveredPeerState{ConnectionId{conn}, id_, type_, n, std::nullopt, type});
    connectable.push_back(ConnectionId{conn});
  }
  // Adds an established outbound connection and nothing else. A peer added earlier by discover
  // stays in connectable until the test takes it out. The last field is true here and false in
  // connect_in.
  void connect_out(std::int64_t conn, std::optional<std::uint32_t> net, time::Instant at) {
    std::optional<NetworkId> n;
    if (net) n = NetworkId{*net};
    outbound.push_back(EstablishedConnectionState{ConnectionId{conn}, n, at, true});
  }
  void connect_in(std::int64_t conn, std::optional<std::uint32_t> net, time::Instant at) {
    std::optional<NetworkId> n;
    if (net) n = NetworkId{*net};
    inbound.push_back(EstablishedConnectionState{ConnectionId{conn}, n, at, false});
  }

  TransportId transport_id() const override { return id_; }
  LegacyTransport transport_type() const override { return type_; }
  transports::TransportSettings transport_settings() const override { return settings; }
  std::vector<ConnectionId> connectable_peers() const override { return connectable; }
  // Returns a copy of the first match, so if an id was discovered twice the earlier entry wins.
  std::optional<DiscoveredPeerState> discovered_peer(ConnectionId id) const override {
    for (const auto& p : discovered) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  // Reads same_peer_active alone. An entry in outbound does not make this true, so a test must
  // list the id itself.
  bool has_active_outbound_to_same_peer(ConnectionId id) const override {
    for (const auto& s : same_peer_active) {
      if (s == id) return true;
    }
    return false;
  }
  // Derived from discovered on each call, whether or not the id is also in connectable.
  std::vector<ConnectionId> forced_peer_ids() const override {
    std::vector<ConnectionId> out;
    for (const auto& p : discovered) {
      if (p.connection_type == types::DiscoveredPeerType::Force) out.push_back(p.id);
    }
    return out;
  }
  // Extra ids come first, then outbound, then inbound; connections without a network id are
  // skipped and duplicates stay. With extra 9, outbound 1 and none, and inbound 2, the result is
  // 9, 1, 2.
  std::vector<NetworkId> active_network_ids() const override {
    std::vector<NetworkId> out = extra_active;
    for (const auto& c : outbound) {
      if (c.network_id) out.push_back(*c.network_id);
    }
    for (const auto& c : inbound) {
      if (c.network_id) out.push_back(*c.network_id);
    }
    return out;
  }
  std::vector<EstablishedConnectionState> established_inbound_connections() const override { return inbound; }
  std::vector<EstablishedConnectionState> established_outbound_connections() const override { return outbound; }
};

class ChooserFixture : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, not of this list: executor_ takes
  // the handle of rt_, so rt_ must stay declared before it.
  ChooserFixture() : rt_(runtime::testing::make_runtime(1)), executor_(rt_.handle()) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/dir/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    EXPECT_TRUE(registry_.register_service(configuration::ParameterStore::create(executor_, {file}, file)).has_value());
  }

  // Dereferences what the registry returns, so it relies on the registration made in the
  // constructor.
  const configuration::ParameterStore& params() { return *registry_.get<configuration::ParameterStore>(); }
  template <class T>
  void set(std::string_view name, T value) {
    // ASSERT_TRUE needs a function that returns void, hence no result here. On failure it leaves
    // this helper alone; the calling test is marked failed and runs on.
    auto r = params().set(name, value);
    ASSERT_TRUE(r.has_value()) << r.error().debug_string();
  }

  // Adds a manager to the round's list; the chooser reads it through its lock.
  FakeManager& add_manager(std::uint64_t transport_id, LegacyTransport type) {
    // Moving the unique_ptr leaves the object where it is on the heap, so the returned reference
    // stays good while the fixture holds the manager. Changes made through it take no lock and
    // belong between rounds.
    auto fake = std::make_unique<FakeManager>(TransportId{transport_id}, type);
    FakeManager& ref = *fake;
    managers_.push_back(std::make_shared<GuardedManager>(std::move(fake)));
    return ref;
  }
  // The chooser comes from the test, so whatever it remembers carries over from one round to the
  // next.
  std::vector<MeshDecision> round(MeshChooser& chooser, const PresencePeers& presence = {}) {
    return chooser.choose(managers_, presence);
  }
  time::Instant now() const { return vt_.now(); }

  // Declared first, so the virtual clock exists before the runtime and executor are built and goes
  // after they are destroyed.
  time::VirtualTime vt_;
  runtime::Runtime rt_;
  utils::TaskExecutor executor_;
  service_registry::ServiceRegistry registry_;
  std::vector<SharedManager> managers_;
};

// A discovery announce that carries a network id.
inline transports::RemoteDiscoveryAnnounce announce(std::uint32_t network_id) {
  transports::RemoteDiscoveryAnnounce a;
  a.network_id = NetworkId{network_id};
  return a;
}

// Builds an expected decision. The defaulted comparison covers every field, so a test must match
// the reason and transport as well as the peer.
inline MeshDecision connect(std::uint64_t transport, LegacyTransport type, ConnectReason reason, std::int64_t conn) {
  return MeshDecision{DecisionKind::Connect, TransportId{transport}, type, reason, ConnectionId{conn}};
}
inline MeshDecision disconnect(std::uint64_t transport, LegacyTransport type, EvictReason reason, std::int64_t conn) {
  return MeshDecision{DecisionKind::Disconnect, TransportId{transport}, type, reason, ConnectionId{conn}};
}

}  // namespace zelto::mesh_topology::testing

namespace zelto::mesh_topology {
// Stands in the namespace of MeshDecision because googletest finds PrintTo by argument-dependent
// lookup. A connect on transport 1 to peer 7 with OnlyOption prints "Connect(1, ", the transport's
// name, then ", OnlyOption, 7)".
inline void PrintTo(const MeshDecision& d, std::ostream* os) {
  *os << (d.kind == DecisionKind::Connect ? "Connect(" : "Disconnect(") << d.transport_id.value << ", "
      << transports::legacy_transport_name(d.transport_type) << ", " << d.reason_name() << ", "
      << d.connection_id.value << ")";
}
}  // namespace zelto::mesh_topology
