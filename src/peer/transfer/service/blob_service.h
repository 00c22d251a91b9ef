#pragma once
// The blob service: attachment transfer with every peer this one has a virtual connection to,
// over one "blob" service channel per peer (service id 4).
//
// The opener follows the mesh state and, for each new virtual connection, asks the channel
// repository for a concurrent open of the peer's "blob" channel (both sides ask; the channel
// layer joins the two requests into one channel). The acceptor (channel_opened) takes every such
// channel, whichever side asked, and runs one worker task ("channel") on it: the worker checks
// the identities and the remote's permission, obtains the application's blob session with that
// peer and pumps messages between the channel and the session, one encoded message per payload,
// until either side ends. A second channel to a peer that already has a session gets none: the
// application admits one session per remote peer.
//
// The service keeps a weak reference to the instance's keep-alive: a channel that opens after it
// is gone is refused. Workers hold the upgraded keep-alive until they end, so the instance's
// close waits for them.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/permissions/compiled_permission.h"
#include "channels/channel.h"
#include "channels/repo.h"
#include "channels/service.h"
#include "peer/transfer/session/blob_session.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "types/ids/peer_id.h"
#include "utils/kron.h"

namespace zelto::peer::transfer {

inline constexpr std::string_view kBlobServiceTarget = "zelto_peer::transfer::service";
// The `service` field of the service's spans and the name of its open requests.
inline constexpr std::string_view kBlobServiceName = "blob";

// The application side of one session: a blob session with `remote` over the application's
// attachments, whose requests are checked against `permission`. Refused with the component's
// error, for example when a session with that peer exists already.
class BlobApp {
 public:
  virtual ~BlobApp() = default;
  virtual runtime::Task<std::expected<std::unique_ptr<BlobSession>, AttachmentPeerError>> create_session(
      types::PeerId remote, std::shared_ptr<const auth::CompiledPermission> permission, SessionPeers peers) = 0;
};

class BlobApps {
 public:
  virtual ~BlobApps() = default;
  // The application of `app_id`: the local identity's own app (the service asks for no other).
  virtual runtime::Task<std::expected<std::shared_ptr<BlobApp>, std::string>> get_or_create(std::string app_id) = 0;
};

namespace detail {
struct BlobServiceState;
}  // namespace detail

class BlobService final : public channels::Service {
 public:
  // Finds the task executor, the mesh-state tracker and the parameter store in `registry` (each
  // a broken invariant when missing), subscribes to the mesh state and starts the opener task
  // "service_channel_opener". It does not register itself: the caller puts it into the channel
  // repository under service id 4. Keeps only weak references to the keep-alive and `repo`.
  BlobService(std::shared_ptr<BlobApps> apps, service_registry::ServiceRegistry registry,
              shutdown::WeakKeepAlive keep_alive, const std::shared_ptr<channels::ChannelRepo>& repo);
  // Stops the opener; workers and open requests under way go on to their own end.
  ~BlobService() override;
  BlobService(const BlobService&) = delete;
  BlobService& operator=(const BlobService&) = delete;

  // Takes a newly opened "blob" channel and returns at once; the session runs in a task.
  void channel_opened(channels::Channel channel) override;

 private:
  std::shared_ptr<detail::BlobServiceState> state_;
  std::optional<utils::KronTaskHandle<void>> opener_;
};

}  // namespace zelto::peer::transfer
