// What the transport and the mesh subsystems share about connection managers: the map from each
// running transport to its connection manager, and the builder the mesh installs in the transport
// subsystem so that every transport it starts gets a manager wired to the mesh.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "mesh_topology/manager/manager.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "transport_tcp/manager.h"
#include "transports/model/ids.h"

namespace zelto::peer::subsystems {

// One transport's connection manager as the mesh reaches it. `locked` is what the transport
// reports through; `manager` is the same object seen as a connection manager, touched only under
// `locked`'s lock and only while `locked` is alive.
struct ManagedConnections {
  transport_tcp::SharedTransportManager locked;
  mesh_topology::manager::TransportConnectionManager* manager = nullptr;
};

struct WeakManagedConnections {
  std::weak_ptr<transport_tcp::LockedTransportManager> locked;
  mesh_topology::manager::TransportConnectionManager* manager = nullptr;

  // The manager, while its transport still holds it.
  std::optional<ManagedConnections> upgrade() const {
    auto strong = locked.lock();
    if (!strong) return std::nullopt;
    return ManagedConnections{std::move(strong), manager};
  }
};

// The transport subsystem registers it; the mesh reads it to find every manager. Entries of a
// transport that has gone stay until the mesh's next poll removes them.
class TransportConnectionsService {
 public:
  static constexpr std::string_view kServiceName = "zelto_mesh_topology::transport_connections_service::TransportConnectionsService";

  using Map = std::map<transports::TransportId, WeakManagedConnections>;

  TransportConnectionsService() : map_(std::make_shared<runtime::RwLock<Map>>()) {}

  runtime::RwLock<Map>& map() const { return *map_; }

  // The map holds only weak references: the transports own their managers and stop them.
  runtime::Task<shutdown::Residue> shutdown() const { co_return shutdown::Residue(); }

 private:
  // Shared, so that a copy registered in the service registry and the transport subsystem's own
  // see one map.
  std::shared_ptr<runtime::RwLock<Map>> map_;
};

// Builds the connection manager of a transport the transport subsystem is starting, with the local
// announce its hellos carry: the subsystem's as it stands then, so that a device name set before
// the transport started is the one its peers are told.
using TransportConnectionManagerBuilder = std::function<ManagedConnections(
    transports::TransportId, transports::LegacyTransport, const transports::LocalAnnounceData&)>;

}  // namespace zelto::peer::subsystems
