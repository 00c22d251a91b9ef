// The transport subsystem wired to the mesh as the peer composes them: the mesh installs its
// builder and reads the subsystem's map, so a listener and a static TCP client started through the
// subsystems of two peers end in a connection the mesh's chooser made.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "time/virtual_io.h"
#include "peer/subsystems/mesh/mesh_subsystem.h"
#include "peer/subsystems/mesh/mesh_test_support.h"
#include "peer/subsystems/transport/test_bed.h"
#include "transport_tcp/stream.h"

namespace zelto::peer::subsystems::transport {
namespace {

using std::chrono::milliseconds;
using testing::TransportBed;

// The mesh of one bed, over the subsystem's announce and map.
mesh::MeshSubsystem::Shared open_mesh(TransportBed& bed, std::shared_ptr<mesh::testing::RecordingPresence> presence) {
  EXPECT_TRUE(bed.registry
                  .register_service(transports::ProtocolVersionChooser(
                      std::make_shared<transports::testing::FixedChooser>(std::vector<std::uint8_t>{2, 5})))
                  .has_value());
  auto [tx, rx] = runtime::mpsc::unbounded_channel<mesh::PeerEvent>();
  mesh::MeshInputs inputs{
      .registry = bed.registry,
      .local_announce = bed.subsystem().local_announce(),
      .connections = bed.subsystem().connections(),
      .install_builder =
          [cell = bed.cell](TransportConnectionManagerBuilder b) {
            auto guard = cell->try_write();
            if (!guard) zelto::panic("the transport subsystem to be free while the mesh is built");
            (*guard)->set_transport_connection_manager_builder(std::move(b));
          },
      .replication_service = [](const std::shared_ptr<channels::ChannelRepo>&) -> std::shared_ptr<channels::Service> {
        return std::make_shared<mesh::testing::NullService>();
      },
      .peer_events_tx = std::move(tx),
      .peer_events_rx = std::move(rx),
      .virt_repo =
          multiplexer::testing::test_repo_options(bed.vt.handle(), *bed.registry.get<transports::ProtocolVersionChooser>(),
                                                  nullptr, bed.auth),
  };
  return bed.run(mesh::MeshSubsystem::with_presence(std::move(inputs), std::move(presence)));
}

bool knows(const mesh::MeshSubsystem::Shared& mesh, const base::PeerPubkey& peer) {
  auto guard = mesh->try_read();
  return guard && (*guard)->mesh_state()->snapshot().legacy.contains(peer);
}

// Ends the connections' tasks of every manager still in the map, as the transports' own stops
// would once they are shut down with the peer.
void stop_managers(TransportBed& bed) {
  std::vector<ManagedConnections> live;
  {
    auto map = bed.subsystem().connections().map().try_read();
    ASSERT_TRUE(map.has_value());
    for (const auto& [id, entry] : **map) {
      if (auto m = entry.upgrade()) live.push_back(std::move(*m));
    }
  }
  for (auto& m : live) {
    auto held = m.locked->try_write();
    ASSERT_TRUE(held.has_value());
    m.manager->set_phy_conn_builder(nullptr);
    m.manager->shutdown_tasks();
  }
}

// The device names each side's presence heard in the hellos of its new connections.
std::vector<std::string> hello_names(const mesh::testing::RecordingPresence& presence) {
  std::vector<std::string> out;
  for (const auto& e : presence.events) {
    const auto* topology = std::get_if<mesh_topology::manager::PresenceEvent>(&e);
    const auto* added = topology ? std::get_if<mesh_topology::manager::ConnectionAddedEvent>(topology) : nullptr;
    if (added && added->remote_announce && added->remote_announce->device_name) {
      out.push_back(*added->remote_announce->device_name);
    }
  }
  return out;
}

// Both peers are named after their meshes were built, as a host names its instance before it
// starts sync: the hellos of the connections carry the names set, not the ones of the start.
TEST(TransportMeshWiring, TheMeshConnectsToThePeerTheSubsystemsTcpClientDiscovered) {
  time::VirtualTime vt;
  // The virtual wall clock starts at the epoch, before the certificates are valid.
  vt.advance(std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()));
  TransportBed a(&vt);
  TransportBed b(&vt);
  auto presence_a = std::make_shared<mesh::testing::RecordingPresence>();
  auto presence_b = std::make_shared<mesh::testing::RecordingPresence>();
  auto mesh_a = open_mesh(a, presence_a);
  auto mesh_b = open_mesh(b, presence_b);
  (void)(*a.cell->try_write())->set_device_name("Kitchen A");
  (void)(*b.cell->try_write())->set_device_name("Hall B");

  auto server = a.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto [tx, rx] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
  {
    auto guard = b.cell->try_write();
    auto op = (*guard)->add_tcp_client(std::move(rx));
    ASSERT_TRUE(b.run(std::move(op)).has_value());
  }
  EXPECT_EQ(a.built(), 0u) << "the mesh's builder, not the bed's, made the managers";
  types::DiscoveredPeer peer;
  peer.address = boost::urls::url("tcp://" + transport_tcp::endpoint_text(*server));
  peer.discovery_hint = a.subsystem().local_announce().into_discovery_format().display();
  ASSERT_TRUE(tx.try_send(transport_tcp::TcpClientRequest{transport_tcp::TcpClientRequest::Kind::Add, peer}));

  const auto key_a = *a.auth->peer_public_key().borrow();
  const auto key_b = *b.auth->peer_public_key().borrow();
  bool met = false;
  for (int turn = 0; turn < 60000 && !met; ++turn) {
    vt.run_until_idle();
    met = knows(mesh_a, key_b) && knows(mesh_b, key_a);
    if (!met) {
      time::wait_for_io(vt, milliseconds(1));
      vt.advance(milliseconds(1));
    }
  }
  EXPECT_TRUE(met) << "no connection came up between the two peers";
  EXPECT_EQ(hello_names(*presence_a), std::vector<std::string>{"Hall B"});
  EXPECT_EQ(hello_names(*presence_b), std::vector<std::string>{"Kitchen A"});

  for (auto* bed : {&a, &b}) stop_managers(*bed);
  a.shutdown();
  b.shutdown();
  (void)a.run(mesh_a->shutdown());
  (void)b.run(mesh_b->shutdown());
}

}  // namespace
}  // namespace zelto::peer::subsystems::transport
