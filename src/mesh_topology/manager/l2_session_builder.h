// What a connection manager hands an overlay link of its transport to: the builder of the link's
// session (the overlay's network service has the one that runs), which obtains the session for
// the link's address pair in the connection's role and gives back the remote peer and the
// session to drive.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "base/peer_pubkey.h"
#include "configuration/store.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "transports/mesh_event/mesh_state.h"
#include "transports/model/ids.h"

namespace zelto::mesh_topology::manager {

struct L2Session {
  base::PeerPubkey remote;
  // Runs until the link ends or the shutdown signal fires (or its sender goes).
  runtime::Task<void> run;
};

class L2SessionBuilder {
 public:
  virtual ~L2SessionBuilder() = default;
  // Nothing when no session comes of the link; the builder logs why.
  virtual runtime::Task<std::optional<L2Session>> build(runtime::oneshot::Receiver<std::monostate> shutdown,
                                                        transports::ConnectionRole role,
                                                        std::function<runtime::Task<void>()> completion,
                                                        transports::InterfaceAddressPair pair,
                                                        std::weak_ptr<transports::MeshStateTracker> tracker,
                                                        std::shared_ptr<const configuration::ParameterStore> params) const = 0;
};

}  // namespace zelto::mesh_topology::manager
