#pragma once
// The channel replication service: document replication with every peer this one has a virtual
// connection to, over one "replication" service channel per peer (service id 0).
//
// Two halves meet only through the channel repository. The opener follows the mesh state and,
// for each new virtual connection, asks the repository for a concurrent open of the peer's
// "replication" channel. The acceptor (channel_opened) takes every such channel, whichever side
// asked, and runs one unified sync session on it in a task of its own ("channel"), which moves
// frames between the session and the channel until one of them ends; the session takes each received
// payload in a child task while the channel task goes on sending and reading ahead one payload, and
// the channel's end abandons the child's work uncommitted. A replication channel is
// tied to its virtual connection: its release, for whatever reason, stops that connection.
//
// At most one replication channel per peer: the opener asks for none while a channel to the
// peer runs or an open request is under way, and remembers that it was asked, so that the
// request goes out once the running channel has ended: a newer virtual connection may be
// waiting for it (to a peer that is gone by then, the request finds no connection and ends). A
// second channel would only wait for the first session's storage and, given up, take the whole
// connection with it.
//
// The service keeps a weak reference to the instance's keep-alive: a channel that opens after it
// is gone is refused. Channel tasks hold the upgraded keep-alive until they end, so the
// instance's close waits for them.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "channels/channel.h"
#include "channels/repo.h"
#include "channels/service.h"
#include "peer/service/replication/apps.h"
#include "service_registry/service_registry.h"
#include "shutdown/coordinated_shutdown.h"
#include "utils/kron.h"

namespace zelto::peer::service::replication {

inline constexpr std::string_view kServiceTarget = "zelto_peer::service::service";
// The `service` field of the service's spans and the name of its open requests.
inline constexpr std::string_view kServiceName = "replication";

// Why a channel task ended once its session ran: the "reason" label of
// "zelto.replication.sessions_completed".
inline constexpr std::string_view kReceiveError = "receive_error";
inline constexpr std::string_view kSinkFailed = "sink_failed";
inline constexpr std::string_view kStreamFailed = "stream_failed";
inline constexpr std::string_view kEncodeError = "encode_error";
inline constexpr std::string_view kSessionError = "session_error";

namespace detail {
struct ServiceState;
}  // namespace detail

class ReplicationService final : public channels::Service {
 public:
  // Finds the task executor, the mesh-state tracker and the parameter store in `registry` (each
  // a broken invariant when missing), subscribes to the mesh state and starts the opener task
  // "service_channel_opener". It does not register itself: the caller puts it into the channel
  // repository under service id 0. Keeps only weak references to the keep-alive and `repo`.
  ReplicationService(std::shared_ptr<ReplicationApps> apps, service_registry::ServiceRegistry registry,
                     shutdown::WeakKeepAlive keep_alive, const std::shared_ptr<channels::ChannelRepo>& repo);
  // Stops the opener; channel tasks and open requests under way go on to their own end.
  ~ReplicationService() override;
  ReplicationService(const ReplicationService&) = delete;
  ReplicationService& operator=(const ReplicationService&) = delete;

  // Takes a newly opened "replication" channel and returns at once; the session runs in a task.
  void channel_opened(channels::Channel channel) override;

 private:
  std::shared_ptr<detail::ServiceState> state_;
  std::optional<utils::KronTaskHandle<void>> opener_;
};

}  // namespace zelto::peer::service::replication
