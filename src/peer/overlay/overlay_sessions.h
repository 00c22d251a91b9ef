#pragma once
// One session per remote peer over a data-stream topic of the overlay: the carrier that document
// and attachment replication share when both overlay parameters are on.
//
// Of two peers only the one with the lower overlay address dials; the other accepts. A peer has at
// most one entry here, whichever side made it: a stream from a peer that has one is refused, and a
// second link-up for it starts nothing. When the overlay link to a peer goes, its session may be
// given a grace period (documents) or be told to stop at once (attachments); the dialler's
// connector, when the link comes back in time, goes on untouched.
//
// Only peers whose link offers overlay replication are dialled, and none while data sync is off:
// a connector that could only be refused would reconnect every 50 ms. A connector that finds data
// sync off ends and takes its entry with it; the links this side dials are remembered while they
// are up, and each of them that has no session is dialled again when data sync comes back on.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/link/peer_address.h"
#include "base/peer_pubkey.h"
#include "link2/host/builders.h"
#include "link2/host/datastreams.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::peer::overlay {

inline constexpr std::string_view kOverlayTarget = "zelto_peer::overlay";
inline constexpr std::string_view kDocSyncTopic = "__zelto_docsync";
inline constexpr std::string_view kBlobTopic = "__zelto_blob";

enum class Direction : std::uint8_t { Incoming, Outgoing };
// "Incoming" / "Outgoing".
std::string_view to_string(Direction d) noexcept;

// The local address is strictly lower: the 16 bytes compared in order. Equal addresses give false.
bool should_initiate_outgoing(const auth::link::PeerAddress& local, const auth::link::PeerAddress& remote) noexcept;

// The connector's waits: 50 ms before a reconnect after a session, doubling after each failed
// attempt up to 5 s.
inline constexpr std::chrono::milliseconds kInitialBackoff{50};
inline constexpr std::chrono::milliseconds kMaxBackoff{5000};
constexpr std::chrono::milliseconds next_backoff(std::chrono::milliseconds d) noexcept {
  return d * 2 > kMaxBackoff ? kMaxBackoff : d * 2;
}

// What one session is handed: the open stream, its received messages (one buffer each), which
// side opened it and the session's stop flag (true means stop).
struct SessionStream {
  std::shared_ptr<link2::host::IStream> stream;
  runtime::mpsc::Receiver<link2::host::SharedBytes> inbound;
  Direction direction;
  runtime::watch::Receiver<bool> shutdown;
};
using SessionRunner = std::function<runtime::Task<void>(SessionStream)>;

// What the carrier's log events say, per service; the defaults are the carrier's own wording.
struct OverlayTexts {
  std::string_view rejected_incoming = "rejecting incoming OVL connection - active session already exists";
  std::string_view equal_addresses = "skipping connection attempt - peer addresses are unexpectedly equal";
  std::string_view not_initiating = "not initiating OVL connection - remote peer should initiate";
  std::string_view initiating = "initiating OVL connection";
  std::string_view resumed = "OVL: route recovered during grace period, resuming existing connector";
  std::string_view rejected_outgoing = "rejecting outgoing OVL connection - active session already exists";
  std::string_view entering_grace = "OVL: L2 link dropped, entering route-loss grace period";
  std::string_view signal_failed = "failed to signal OVL session to shut down";
  std::string_view grace_expired = "OVL: route-loss grace period expired, shutting down session";
  std::string_view entry_missing = "OVL session entry missing after shutdown";
  std::string_view task_shut_down = "OVL session task has shut down";
  std::string_view bus_gone = "OVL connector task shutting down, bus service no longer available";
  std::string_view connect_failed = "failed to connect to remote peer for OVL sync";
  std::string_view connected = "successfully connected to remote peer for OVL sync";
  std::string_view removed = "removed OVL session from active sessions";
  // The broken invariant when the topic cannot be bound.
  std::string_view bind_failed = "failed to bind replication topic";
};

struct OverlaySessionsOptions {
  // The `service` field of the logs ("ovl_doc_sync", "ovl_blob_sync") and the topic.
  utils::TaskExecutor executor;
  std::string service;
  std::string topic;
  std::weak_ptr<link2::host::IEndpoint> endpoint;
  base::PeerPubkey local;
  SessionRunner run;
  // The switch of data sync, read at each link-up and after each session: nothing is dialled
  // while it reads false, and its turning true dials every link that is up and has no session.
  // Without one, data sync is on.
  runtime::watch::Receiver<bool> data_sync = runtime::watch::channel<bool>(true).second;
  // The route-loss grace period, read when a link goes; none stops the session at once.
  std::function<std::optional<std::chrono::milliseconds>()> grace_period = [] {
    return std::optional<std::chrono::milliseconds>();
  };
  OverlayTexts texts = {};
};

class OverlaySessions : public std::enable_shared_from_this<OverlaySessions> {
 public:
  enum class State : std::uint8_t { Running, GracePeriod, ShuttingDown };
  // One peer's entry as tests and snapshots see it.
  struct EntryView {
    State state;
    Direction direction;
    bool reconnect_after_shutdown;
  };

  // Binds the topic; a bind failure is a broken invariant (nobody else binds these topics).
  static std::shared_ptr<OverlaySessions> create(OverlaySessionsOptions options);
  ~OverlaySessions();
  OverlaySessions(const OverlaySessions&) = delete;
  OverlaySessions& operator=(const OverlaySessions&) = delete;

  // The overlay link to `remote` is up (`may_dial`: its link offers overlay replication).
  void link_up(const base::PeerPubkey& remote, bool may_dial);
  void link_down(const base::PeerPubkey& remote);

  std::optional<EntryView> entry(const base::PeerPubkey& remote) const;
  std::size_t size() const;

  // Stops following the data-sync switch, releases the topic (no new streams), raises every stop
  // flag and waits for every session task.
  runtime::Task<void> shutdown();

  // The body of an accepted stream's handling; public for the endpoint's callback.
  void accept(std::shared_ptr<link2::host::IStreamCandidate> candidate);

 private:
  using Key = std::array<std::uint8_t, 16>;
  struct Entry {
    State state = State::Running;
    std::optional<utils::KronTaskHandle<void>> task;
    time::Instant started_at;
    std::shared_ptr<runtime::watch::Sender<bool>> shutdown_tx;
    Direction direction = Direction::Outgoing;
    bool reconnect_after_shutdown = false;
    // Which grace period is current: an older one wakes to find another number and does nothing.
    std::uint64_t grace = 0;
    // Which task the entry belongs to, so that an incoming task removes only its own entry.
    std::uint64_t id = 0;
  };

  explicit OverlaySessions(OverlaySessionsOptions options);
  std::string text(const base::PeerPubkey& key) const;
  bool data_sync_on() const { return *o_.data_sync.borrow(); }
  // Why a connector's loop ended.
  enum class ConnectorEnd : std::uint8_t { Stopped, DataSyncOff, EndpointGone };

  // Under the lock.
  void start_connector(const base::PeerPubkey& remote, Entry& e);
  // Data sync is on again: every link up that has no session is dialled.
  void redial();
  void start_grace(const base::PeerPubkey& remote, Entry& e);
  void begin_shutdown(const base::PeerPubkey& remote, Entry& e);

  // Runs the connector's loop, then lets go of its entry unless whoever stopped it owns that.
  runtime::Task<void> connector(base::PeerPubkey remote, runtime::watch::Receiver<bool> shutdown, std::uint64_t id);
  runtime::Task<ConnectorEnd> connect_loop(base::PeerPubkey remote, runtime::watch::Receiver<bool> shutdown);
  static runtime::Task<void> data_sync_watch(std::weak_ptr<OverlaySessions> self, runtime::watch::Receiver<bool> on);
  runtime::Task<void> incoming(SessionStream s, Key key, std::uint64_t id);
  static runtime::Task<void> grace_task(std::weak_ptr<OverlaySessions> self, base::PeerPubkey remote,
                                        std::uint64_t grace, std::chrono::milliseconds period);
  static runtime::Task<void> shutdown_task(std::weak_ptr<OverlaySessions> self, base::PeerPubkey remote,
                                           utils::KronTaskHandle<void> task);

  OverlaySessionsOptions o_;
  Key local_;
  std::shared_ptr<link2::host::IAcceptor> acceptor_;
  mutable std::mutex mu_;
  std::map<Key, Entry> entries_;
  // The links up that this side dials (their flag set, the local address the lower), whether or
  // not a session runs on them.
  std::map<Key, base::PeerPubkey> up_;
  std::optional<utils::KronTaskHandle<void>> watcher_;
  std::uint64_t next_id_ = 1;
  bool stopped_ = false;
};

}  // namespace zelto::peer::overlay
