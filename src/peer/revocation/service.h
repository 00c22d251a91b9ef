// The revocation service: spreads certificate revocations through the mesh over the channel
// service "revocation" (id 6). It opens a revocation channel to every peer that becomes connected
// and accepts every channel a peer opens to it, and runs one peer task per remote peer
// (peer_task.h). One service task takes the commands one at a time: opening a channel, telling the
// peer tasks that new revocations were stored here, and checking the live connections against a
// revocation handed in from outside.
//
// One task per peer: when both sides open a channel at once, each side keeps the channel opened by
// the side with the smaller peer key and drops the other, so both keep the same one; a newer
// channel opened from the same side as the kept one replaces it (the older one belongs to a
// connection that ended). The service owns every task it starts - the service task, the mesh
// listener, the channel opens and the peer tasks - and its shutdown ends them all; channels that
// arrive afterwards are dropped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "auth/revocation/storage.h"
#include "channels/channel.h"
#include "channels/service.h"
#include "peer/revocation/config.h"
#include "peer/revocation/peer_task.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::peer::revocation {

namespace detail {
struct ServiceState;
}  // namespace detail

class RevocationService {
 public:
  // Starts the service task and, with a mesh subscription, the mesh listener.
  static std::shared_ptr<RevocationService> start(RevocationServiceConfig config,
                                                  std::shared_ptr<const auth::revocation::RevocationStorage> storage,
                                                  std::optional<transports::MeshEventStream> mesh);
  ~RevocationService();
  RevocationService(const RevocationService&) = delete;
  RevocationService& operator=(const RevocationService&) = delete;

  // What the channel repository holds under the service id.
  std::shared_ptr<channels::Service> channel_service() const;
  // A channel a remote peer opened.
  void channel_opened(channels::Channel channel) const;
  // Hands a command to the service task, waiting for room; false once the service is shut down.
  runtime::Task<bool> send(RevocationCommand command) const;

  // Peer tasks running now (one per remote peer, plus those of channels without a peer key).
  std::size_t peer_task_count() const;
  const std::shared_ptr<const auth::revocation::RevocationStorage>& storage() const;
  const Watermarks& watermarks() const;

  // Ends every task of the service; channels that arrive later are dropped.
  runtime::Task<shutdown::Residue> shutdown() const;

  explicit RevocationService(std::shared_ptr<detail::ServiceState> state);

 private:
  std::shared_ptr<detail::ServiceState> state_;
};

}  // namespace zelto::peer::revocation
