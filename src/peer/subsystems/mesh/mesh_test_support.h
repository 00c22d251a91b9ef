// One mesh subsystem on the virtual clock with the registry a peer gives it (task executor,
// parameter store, identity, protocol-version chooser, transport ids), a presence that records
// what it is told, and the connection managers the mesh's builder makes, registered in the map
// as the transport subsystem would. Tests only.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "auth/client/client.h"
#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "auth/x509/issuing.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "logging/panic.h"
#include "multiplexer/test_support.h"
#include "peer/subsystems/mesh/mesh_subsystem.h"
#include "time/virtual_io.h"
#include "transport_tcp/services.h"
#include "transports/connect/protocol_chooser.h"
#include "transports/connect/test_support.h"
#include "utils/task_executor.h"
#include "utils/transport_id_counter.h"

namespace zelto::peer::subsystems::mesh::testing {

// Runs `task` to its end without moving virtual time: handlers run as they become ready, and real
// sockets and the blocking pool are waited for between turns. Bounded: set-up and lock waits end
// within a few thousand turns.
template <class T>
T run_without_time(time::VirtualTime& vt, runtime::Task<T> task) {
  auto h = vt.spawn("mesh_test_run", std::move(task));
  for (int i = 0; i < 100000 && !h.is_finished(); ++i) time::wait_for_io(vt, std::chrono::milliseconds(1));
  if (!h.is_finished()) zelto::panic("a task of a mesh test did not finish");
  auto r = h.blocking_join();
  if (!r) zelto::panic("a task of a mesh test failed");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Remembers every event, in order, and hands each to the peer's presence when it has one.
class RecordingPresence final : public Presence {
 public:
  void handle_event(PresenceEvent event) override {
    if (real) real->handle_event(event);
    events.push_back(std::move(event));
  }
  mesh_topology::PresencePeers multihop_peers() const override { return {}; }
  void update_announce(const transports::LocalAnnounceData& announce) override {
    if (real) real->update_announce(announce);
    announces.push_back(announce);
  }
  presence::PresenceGraph presence_graph() const override { return real ? real->presence_graph() : presence::PresenceGraph{}; }
  std::optional<presence::ChangeListener> subscribe() const override {
    return real ? real->subscribe() : std::nullopt;
  }
  runtime::Task<shutdown::Residue> shutdown() const override {
    if (on_shutdown) on_shutdown();
    co_return shutdown::Residue();
  }

  std::vector<TransportGone> transports_gone() const {
    std::vector<TransportGone> out;
    for (const auto& e : events) {
      if (const auto* g = std::get_if<TransportGone>(&e)) out.push_back(*g);
    }
    return out;
  }

  std::vector<PresenceEvent> events;
  std::vector<transports::LocalAnnounceData> announces;
  std::function<void()> on_shutdown;
  std::shared_ptr<PeerPresence> real;
};

// Drops every channel: the meshes under test open none.
class NullService final : public channels::Service {
 public:
  void channel_opened(channels::Channel) override {}
};

// Applications that do not exist: the meshes under test replicate nothing, over the overlay
// neither.
class NullApps final : public service::replication::ReplicationApps {
 public:
  runtime::Task<std::expected<std::shared_ptr<service::replication::ReplicationApp>, std::string>> get_or_create(
      std::string) override {
    co_return std::unexpected(std::string("no application in a mesh test"));
  }
};

class MeshNode {
 public:
  // `shared_key` (PKCS#8 DER) gives a shared-key identity; two nodes with one key authenticate
  // each other.
  // `configure` sets parameters before the mesh reads them.
  static runtime::Task<std::unique_ptr<MeshNode>> open(
      runtime::Handle handle, std::filesystem::path dir, std::vector<std::uint8_t> shared_key,
      std::function<void(const configuration::ParameterStore&)> configure = {}) {
    std::unique_ptr<MeshNode> n(new MeshNode());
    utils::TaskExecutor executor{handle};
    n->registry.register_inner(executor);
    auto file = std::make_shared<configuration::PersistableFileLayer>(dir / "overrides.json",
                                                                      configuration::PersistableFileLayer::Map{}, 2);
    n->registry.register_inner(configuration::ParameterStore::create(executor, {file}, file));
    if (configure) configure(*n->registry.get<configuration::ParameterStore>());
    n->registry.register_inner(utils::TransportIdCounter());
    auto identity = auth::identity_config::SharedKeyIdentityConfig::create("mesh.test", shared_key, std::nullopt);
    if (!identity) zelto::panic("a mesh test identity: " + identity.error().message());
    auto client = co_await auth::client::AuthClient::create(std::move(*identity), n->registry, std::nullopt, dir,
                                                            std::nullopt);
    if (!client) zelto::panic("a mesh test identity: " + client.error().message());
    n->auth = *client;
    n->key = *n->auth->peer_public_key().borrow();
    n->registry.register_inner(auth::identity_source::IdentitySource(n->auth));
    n->registry.register_inner(transports::ProtocolVersionChooser(
        std::make_shared<transports::testing::FixedChooser>(std::vector<std::uint8_t>{2, 5})));

    auto [tx, rx] = runtime::mpsc::unbounded_channel<PeerEvent>();
    n->peer_events.emplace(tx);
    MeshInputs inputs{
        .registry = n->registry,
        .local_announce = n->announce,
        .connections = n->connections,
        .install_builder = [node = n.get()](TransportConnectionManagerBuilder b) { node->builder = std::move(b); },
        .replication_service = [](const std::shared_ptr<channels::ChannelRepo>&) -> std::shared_ptr<channels::Service> {
          return std::make_shared<NullService>();
        },
        .blob_service = {},
        .overlay_apps = std::make_shared<NullApps>(),
        .overlay_blob_apps = nullptr,
        .peer_events_tx = std::move(tx),
        .peer_events_rx = std::move(rx),
        .virt_repo =
            multiplexer::testing::test_repo_options(handle, *n->registry.get<transports::ProtocolVersionChooser>(), nullptr, n->auth),
        .multihop_presence = {},
        .protocol_version_range = std::nullopt,
    };
    n->presence->real =
        std::make_shared<PeerPresence>(n->announce, n->registry.get<auth::identity_source::IdentitySource>(), "test");
    n->mesh = co_await MeshSubsystem::with_presence(std::move(inputs), n->presence);
    co_return n;
  }

  // A manager made by the mesh's builder and entered in the map, as a starting transport's.
  runtime::Task<ManagedConnections> add_transport() {
    const transports::TransportId id{transport_tcp::next_transport_id(registry)};
    co_return co_await add_transport_as(id);
  }
  runtime::Task<ManagedConnections> add_transport_as(transports::TransportId id) {
    ManagedConnections made = (*builder)(id, transports::LegacyTransport::Tcp, announce);
    auto map = co_await connections.map().write();
    map->insert_or_assign(id, WeakManagedConnections{made.locked, made.manager});
    co_return made;
  }

  runtime::Task<void> shutdown() {
    (void)co_await mesh->shutdown();
    (void)co_await auth->shutdown();
  }

  service_registry::ServiceRegistry registry;
  std::shared_ptr<auth::client::AuthClient> auth;
  base::PeerPubkey key;
  transports::LocalAnnounceData announce;
  TransportConnectionsService connections;
  std::optional<TransportConnectionManagerBuilder> builder;
  std::optional<PeerEventSender> peer_events;
  std::shared_ptr<RecordingPresence> presence = std::make_shared<RecordingPresence>();
  MeshSubsystem::Shared mesh;

 private:
  MeshNode() = default;
};

inline std::vector<std::uint8_t> new_shared_key() {
  auto key = auth::issuing::generate_key();
  if (!key) zelto::panic("a mesh test shared key");
  return *key;
}

}  // namespace zelto::peer::subsystems::mesh::testing
