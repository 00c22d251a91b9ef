// Tells the mesh that a peer's virtual connections have all ended.
//
// Virtual connections are keyed by application and peer, the mesh state by peer alone: with two
// applications connected to one peer, the end of one leaves the peer connected. The acceptor
// below wraps every virtual connection's protocol and counts the ones running per peer; only the
// end of the last sends `VirtualConnDestroyed`. The count and the send happen under one lock, so
// the news of an end precedes the coming up of any successor to the same peer.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "base/peer_pubkey.h"
#include "multiplexer/virt/repo.h"
#include "peer/subsystems/mesh/mesh_subsystem.h"
#include "runtime/channel.h"

namespace zelto::peer::subsystems::mesh {

// The virtual connections running per peer, shared by the acceptor and every protocol it made.
class LiveVirtualConns {
 public:
  explicit LiveVirtualConns(runtime::mpsc::Sender<VirtEvent> events) : events_(std::move(events)) {}

  void started(const base::PeerPubkey& peer);
  // Sends the end of the peer's virtual connections when `peer`'s count drops to zero.
  void ended(const base::PeerPubkey& peer);

 private:
  std::mutex mutex_;
  std::map<base::PeerPubkey, std::size_t> running_;
  runtime::mpsc::Sender<VirtEvent> events_;
};

// Wraps `inner` so that the mesh hears, on `events`, when a peer's last virtual connection ends.
std::unique_ptr<multiplexer::VirtAcceptor> report_virtual_conn_ends(std::unique_ptr<multiplexer::VirtAcceptor> inner,
                                                                    runtime::mpsc::Sender<VirtEvent> events);

}  // namespace zelto::peer::subsystems::mesh
