// The physical-connection builder a transport's connection manager is given: each secured link
// it hands over becomes one physical connection task (set-up, loop, orderly close) attached to
// the instance's virtual connection repository.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "mesh_topology/manager/manager.h"
#include "multiplexer/multiplexer.h"
#include "multiplexer/physical/connection.h"
#include "multiplexer/physical/setup.h"
#include "multiplexer/virt/repo.h"
#include "runtime/channel.h"
#include "service_registry/service_registry.h"
#include "transports/model/ids.h"

namespace zelto::mesh_topology::manager {

// What every physical connection of one transport shares.
struct PhyBuilderDeps {
  // Holds the parameter store, the identity source and the protocol-version chooser.
  service_registry::ServiceRegistry registry;
  // Without one the instance is closing and no connection is built.
  std::shared_ptr<multiplexer::VirtualConnRepo> repo;
  transports::LegacyTransport transport = transports::LegacyTransport::Tcp;
  std::optional<runtime::mpsc::Sender<multiplexer::physical::PeerEvent>> peer_events;
  std::shared_ptr<const multiplexer::physical::OnConnectingCell> on_connecting;
  multiplexer::physical::DuplicateKeeperRule duplicate_keeper;
  // Makes the set-up of each connection from its context; the established set-up when empty
  // (tests put a fake here).
  std::function<multiplexer::physical::SetupFn(multiplexer::physical::SetupContext)> make_setup;
  // Told of each connection that finished its set-up and joined its peer's virtual connection:
  // its id and the peer's key. Empty, nobody is told.
  std::function<void(transports::ConnectionId, const base::PeerPubkey&)> on_joined{};
};

// The transport-key attestation type of a secured link: a TLS link attests its certificate key,
// any other carries no attestation.
std::uint8_t attestation_type_of(const transports::LegacySecurityContext& context);

PhyConnBuilder make_phy_conn_builder(PhyBuilderDeps deps);

}  // namespace zelto::mesh_topology::manager
