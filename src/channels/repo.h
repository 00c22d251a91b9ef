#pragma once
// The one place of a peer instance where channels meet services: the registry of local services
// (by service id), the registry of connected peers (each peer's request queue into its virtual
// connection's channel layer, and its verified identity), and the two ways of opening a channel
// to a remote service: `open_channel`, whose caller waits for the channel itself, and
// `open_channel_with_retry`, which asks the peer's channel layer for a concurrent open whose
// channel reaches the local service of the same id.
//
// Requests of `open_channel` wait in the task "channel_open_worker" until the peer is connected,
// and are sent again to each new virtual connection of the peer until answered or given up. The
// worker never waits on one peer: each dispatch waits for room in its peer's queue and for the
// answer in a task of its own, bounded by the caller's time limit, so a peer whose channel layer
// is stuck delays only the opens addressed to it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "base/peer_pubkey.h"
#include "channels/channel.h"
#include "channels/flow.h"
#include "channels/message.h"
#include "channels/service.h"
#include "runtime/channel.h"
#include "runtime/concurrent_map.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::channels {

inline constexpr std::string_view kRepoTarget = "zelto_channels::repo";

// How long `open_channel` waits for its channel; no parameter changes it.
inline constexpr time::Duration kOpenChannelTimeout = std::chrono::seconds(30);

// Why an open failed.
class OpenError {
 public:
  enum class Kind : std::uint8_t { Refused, ConnectionClosed, TimedOut, Internal };

  // The peer's channel layer refused the open with `error`.
  static OpenError refused(ChannelError error) { return OpenError(Kind::Refused, error, {}); }
  // The virtual connection ended before the peer answered.
  static OpenError connection_closed() { return OpenError(Kind::ConnectionClosed, {}, {}); }
  static OpenError timed_out() { return OpenError(Kind::TimedOut, {}, {}); }
  // `text` must be static.
  static OpenError internal(std::string_view text) { return OpenError(Kind::Internal, {}, text); }

  Kind kind() const { return kind_; }
  // The peer's channel error of a refusal.
  ChannelError channel_error() const { return error_; }
  std::string_view internal_text() const { return text_; }
  // `Refused(ServiceUnavailable)`, `ConnectionClosed`, `TimedOut`, `Internal("...")`.
  std::string debug() const;
  friend bool operator==(const OpenError&, const OpenError&) = default;

 private:
  OpenError(Kind kind, ChannelError error, std::string_view text) : kind_(kind), error_(error), text_(text) {}
  Kind kind_;
  ChannelError error_ = ChannelError::IntentionalClose;
  std::string_view text_;
};

using OpenResult = std::expected<Channel, OpenError>;

// What the repository puts into a peer's request queue, for that peer's channel layer.
struct RepoRequest {
  // A requested open; the channel layer answers through `response` with the request's `ctx`, or
  // drops `response` without an answer.
  struct Open {
    std::uint64_t ctx = 0;
    std::uint64_t service = 0;
    runtime::oneshot::Sender<std::pair<std::uint64_t, OpenResult>> response;
  };
  // A concurrent open; `completion` fires once the announcement is queued.
  struct OpenConcurrent {
    std::uint64_t service = 0;
    ConcurrentEagerness eagerness = ConcurrentEagerness::Active;
    runtime::oneshot::Sender<std::monostate> completion;
  };
  std::variant<Open, OpenConcurrent> request;
};

// The sender of a peer's request queue (capacity 1), made with the peer's channel layer.
using RepoRequestSender = runtime::mpsc::Sender<RepoRequest>;

// Why a concurrent open could not be asked for.
enum class ConcurrentOpenError : std::uint8_t { PeerNotFound, PeerChannelClosed };
// "peer not found (not connected)", "peer channel closed before request could be sent".
std::string_view message(ConcurrentOpenError e);

namespace detail {
// What the open worker receives.
struct OpenEvent {
  struct NewOpenRequest {
    base::PeerPubkey peer_pubkey;
    std::uint64_t service = 0;
    runtime::oneshot::Sender<OpenResult> completion;
    std::uint64_t ctx = 0;
    // When the caller stops waiting; a dispatch waits no longer than that.
    time::Instant deadline;
  };
  // The caller's wait ended (with a result or without).
  struct DroppedOpenRequest {
    std::uint64_t ctx = 0;
  };
  struct VirtualConnOnline {
    base::PeerPubkey peer_pubkey;
  };
  std::variant<NewOpenRequest, DroppedOpenRequest, VirtualConnOnline> event;
};
using PeerQueues = runtime::RwLock<std::unordered_map<base::PeerPubkey, RepoRequestSender>>;
}  // namespace detail

class ChannelRepo {
 public:
  // Builds the empty registries and spawns the open worker on `executor`.
  static std::shared_ptr<ChannelRepo> create(utils::TaskExecutor executor, InFlowConfig in_flow = {});
  ~ChannelRepo();
  ChannelRepo(const ChannelRepo&) = delete;
  ChannelRepo& operator=(const ChannelRepo&) = delete;

  // A second registration under one id replaces the first.
  void register_service(std::uint64_t service_id, std::shared_ptr<Service> service);
  // None when no service has the id, or after shutdown.
  std::shared_ptr<Service> get_service(std::uint64_t service_id) const;

  // The channel, or why not: the peer's refusal, the connection's end, `TimedOut` when no answer
  // came within 30 seconds (also when the peer never connected), `Internal` when the worker is
  // gone. The request is queued when this is called; giving up the returned task withdraws it.
  runtime::Task<OpenResult> open_channel(std::uint64_t service_id, base::PeerPubkey peer);

  // A virtual connection to `peer` runs: its request queue and verified identity replace any
  // older entry, and the pending opens of the peer are sent to it.
  runtime::Task<void> add_peer(base::PeerPubkey peer, RepoRequestSender queue,
                               auth::identity_data::IdentityData identity);
  runtime::Task<void> remove_peer(base::PeerPubkey peer);
  runtime::Task<std::vector<std::pair<base::PeerPubkey, auth::identity_data::IdentityData>>> peer_identities() const;

  // Puts one concurrent open (eagerness Active) with `completion` into the peer's queue, waiting
  // for room.
  runtime::Task<std::expected<void, ConcurrentOpenError>> request_open_concurrent_inner(
      base::PeerPubkey peer, std::uint64_t service_id, runtime::oneshot::Sender<std::monostate> completion) const;

  const InFlowConfig& in_flow_config() const { return in_flow_; }

  // Empties the service cells (so get_service returns none) and stops the open worker.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  ChannelRepo(utils::TaskExecutor executor, InFlowConfig in_flow);

  using ServiceCell = shutdown::UntilShutdown<std::shared_ptr<Service>>;

  std::shared_ptr<detail::PeerQueues> peer_queues_;
  std::shared_ptr<runtime::RwLock<std::unordered_map<base::PeerPubkey, auth::identity_data::IdentityData>>>
      peer_identities_;
  // A lookup waits only for its own bucket; shutdown empties every cell, bucket by bucket.
  runtime::ConcurrentHashMap<std::uint64_t, std::shared_ptr<ServiceCell>> services_;
  std::optional<shutdown::UntilShutdown<utils::KronTaskHandle<void>>> open_worker_;
  std::optional<runtime::mpsc::Sender<detail::OpenEvent>> open_events_;
  std::atomic<std::uint64_t> request_counter_{0};
  InFlowConfig in_flow_;
};

// Asks the peer's channel layer for a concurrent open of `service_id`, up to `max_retries`
// attempts while the request cannot be queued within `timeout` (each wait, for room in the peer's
// queue and for the completion, has that limit). An unconnected peer or a closed queue ends it
// after one attempt; so does the repository's end.
runtime::Task<void> open_channel_with_retry(time::Duration timeout, std::uint32_t max_retries,
                                            std::weak_ptr<ChannelRepo> repo, base::PeerPubkey peer,
                                            std::string_view service_name, std::uint64_t service_id);

}  // namespace zelto::channels
