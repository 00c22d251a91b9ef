#pragma once
// The virtual connection repository: the one owner of every virtual connection of an instance, at
// most one per (application, remote peer). Each physical connection that finishes its handshake
// reserves, then acquires: it joins the virtual connection both peers agree on (by the
// generations they exchanged), waits until an outdated one has ended, gets a newly created one,
// or is refused. Both peers decide from the same numbers, so they converge on one connection.
//
// The repository lock guards the bookkeeping only. It is never held while something outside
// runs: not while waiting for a virtual connection to end, not across the acceptor's `accept`
// (a creation in progress is marked, and acquisitions for that peer wait for it), and not across
// the application's should-upgrade callback (an upgrade begun after the check still shuts down
// every connection the application has at that moment, and a creation that finishes after the
// upgrade began is abandoned).
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "auth/identity_source.h"
#include "auth/server/auth_server.h"
#include "multiplexer/virt/events.h"
#include "multiplexer/virt/protocol_flags.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "time/instant.h"
#include "transports/connect/protocol_chooser.h"
#include "types/ids/peer_id.h"

namespace zelto::multiplexer {

using PeerId = types::PeerId;
using ProtocolVersion = std::uint32_t;

struct Unit {};

struct CredentialEpochs {
  std::uint64_t jwt = 0;
  std::uint64_t x509 = 0;
};

class VirtualConn;

// What the protocol task of a virtual connection owns besides its protocol object.
struct VirtTaskParts {
  std::shared_ptr<VirtualConn> conn;
  runtime::mpsc::Receiver<VirtEvent> commands;
  // Closed when the connection is asked to end locally.
  runtime::oneshot::Receiver<Unit> local_shutdown;
  // Closed when the repository shuts down.
  runtime::oneshot::Receiver<Unit> repo_shutdown;
  std::shared_ptr<const void> keepalive;
  // Whom the connection runs with: the remote peer of the application, and the identity set-up
  // verified for it (none only where no handshake took place, as in tests of the repository).
  std::string app_name;
  PeerId peer;
  std::optional<auth::identity_data::IdentityData> remote_identity;
};

class VirtProtocol {
 public:
  virtual ~VirtProtocol() = default;
  // Runs for the life of the virtual connection; returning ends it.
  virtual runtime::Task<void> run_phys(VirtTaskParts parts) = 0;
};

class VirtAcceptor {
 public:
  virtual ~VirtAcceptor() = default;
  virtual runtime::Task<std::unique_ptr<VirtProtocol>> accept(std::string app_name, ProtocolVersion version,
                                                              RawProtocolFlags remote_flags) = 0;
  virtual runtime::Task<shutdown::Residue> shutdown() { co_return shutdown::Residue(); }
};

// The application's blocking-upgrade callbacks (errors are texts for the log).
using ShouldUpgradeCb =
    std::function<runtime::Task<std::expected<bool, std::string>>(std::string app_name, RawProtocolFlags flags)>;
using PerformUpgradeCb =
    std::function<runtime::Task<std::expected<void, std::string>>(std::string app_name, RawProtocolFlags flags)>;

class VirtualConn {
 public:
  VirtualConn(std::uint64_t local_vc_gen, std::uint64_t remote_vc_gen, ProtocolVersion version,
              std::vector<std::uint8_t> identity_hash, runtime::mpsc::Sender<VirtEvent> commands,
              runtime::oneshot::Sender<Unit> shutdown_trigger);

  const std::uint64_t local_vc_gen;
  const std::uint64_t remote_vc_gen;
  const ProtocolVersion protocol_version;
  const runtime::mpsc::Sender<VirtEvent> commands;
  // Shared by the physical connections of this virtual connection.
  const std::shared_ptr<runtime::Semaphore> ingress_limiter;
  const std::vector<std::uint8_t> identity_hash;
  // Physical connections in set-up that pinned this connection; the idle checker spares it then.
  std::atomic<std::uint64_t> phys_in_setup{0};

  std::optional<time::Instant> idle_since() const;
  void set_idle_since(std::optional<time::Instant> at);

  // Asks the protocol task to end; a second call does nothing.
  void local_shutdown();
  // Completes (closed) once the protocol task has finished; at once when it already has.
  runtime::oneshot::Receiver<Unit> add_shutdown_waiter();
  // Called when the protocol task has finished: wakes every waiter, and later ones at once.
  void finished();

 private:
  mutable std::mutex idle_mu_;
  std::optional<time::Instant> idle_since_;
  std::mutex waiters_mu_;
  std::optional<std::vector<runtime::oneshot::Sender<Unit>>> waiters_{std::in_place};
  std::mutex trigger_mu_;
  std::optional<runtime::oneshot::Sender<Unit>> trigger_;
};

// What a set-up reserves before its handshake and hands to the acquisition. Holding it keeps the
// pinned connection's `phys_in_setup` raised; destroying it lowers the count again.
class VirtualConnReservation {
 public:
  VirtualConnReservation(std::optional<std::pair<std::uint64_t, std::uint64_t>> existing,
                         std::vector<std::uint8_t> identity_hash, std::uint64_t next_gen,
                         std::shared_ptr<VirtualConn> pinned);
  VirtualConnReservation(VirtualConnReservation&&) noexcept;
  VirtualConnReservation& operator=(VirtualConnReservation&&) noexcept;
  VirtualConnReservation(const VirtualConnReservation&) = delete;
  VirtualConnReservation& operator=(const VirtualConnReservation&) = delete;
  ~VirtualConnReservation();

  // The (local, remote) generations of the connection that already exists ("l", "r").
  const std::optional<std::pair<std::uint64_t, std::uint64_t>>& existing() const { return existing_; }
  const std::vector<std::uint8_t>& identity_hash() const { return identity_hash_; }
  // The local next generation ("n").
  std::uint64_t next_gen() const { return next_gen_; }
  const std::shared_ptr<VirtualConn>& pinned() const { return pinned_; }

 private:
  void release();
  std::optional<std::pair<std::uint64_t, std::uint64_t>> existing_;
  std::vector<std::uint8_t> identity_hash_;
  std::uint64_t next_gen_ = 0;
  std::shared_ptr<VirtualConn> pinned_;
};

struct ProposedGenerations {
  std::optional<std::pair<std::uint64_t, std::uint64_t>> my_local_and_remote;
  std::optional<std::uint64_t> their_local;
  std::optional<std::uint64_t> their_remote;
  std::uint64_t my_next = 0;
  std::uint64_t their_next = 0;

  // (local target, remote target).
  std::pair<std::uint64_t, std::uint64_t> calculate_targets() const;
  std::string debug() const;
};

struct Acquired {
  std::shared_ptr<VirtualConn> conn;
};
struct WaitAndRetry {
  VirtualConnReservation reservation;
  runtime::oneshot::Receiver<Unit> wake;
};
struct NotAvailable {};
using AcquireResult = std::variant<Acquired, WaitAndRetry, NotAvailable>;

enum class UpgradeOutcome { Continue, Upgraded, Failed };

// Where the mesh keeps the instance's local authentication server, when it serves one; the
// repository only hands the reference to set-up.
using AuthSlot = runtime::Mutex<std::optional<std::shared_ptr<auth::server::AuthServer>>>;

struct VirtRepoOptions {
  runtime::Handle runtime;
  transports::ProtocolVersionChooser chooser;
  std::unique_ptr<VirtAcceptor> acceptor;
  ShouldUpgradeCb should_upgrade;
  PerformUpgradeCb perform_upgrade;
  // The peer's handle that every virtual connection keeps while it runs.
  std::shared_ptr<const void> keepalive;
  std::shared_ptr<AuthSlot> auth_slot;
  // The period of the idle checker (`virt_conn_check_interval_ms`, read once); without one no
  // idle checker runs.
  std::optional<time::Duration> check_interval;
  // The watched `virt_conn_idle_timeout_ms`, read at every check; 60000 without it.
  std::optional<runtime::watch::Receiver<std::uint64_t>> idle_timeout_ms;
  // The local identity, whose web-token and X.509 changes are told to every virtual connection.
  std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity;
};

class VirtualConnRepo {
 public:
  explicit VirtualConnRepo(VirtRepoOptions options);
  VirtualConnRepo(const VirtualConnRepo&) = delete;
  VirtualConnRepo& operator=(const VirtualConnRepo&) = delete;
  ~VirtualConnRepo();

  runtime::Task<VirtualConnReservation> reserve_virtual_conn(std::string app_name, PeerId peer,
                                                             std::vector<std::uint8_t> identity_hash);

  runtime::Task<AcquireResult> acquire_virtual_conn(VirtualConnReservation reservation, std::string app_name,
                                                    PeerId peer, RawProtocolFlags remote_flags,
                                                    std::uint64_t local_target, std::uint64_t remote_target,
                                                    ProtocolVersion version,
                                                    std::optional<auth::identity_data::IdentityData> remote_identity);

  // Runs the blocking upgrade without a peer; waits up to about 5 s for a running one to finish.
  runtime::Task<bool> perform_out_of_band_upgrade(std::string app_name, RawProtocolFlags flags);

  // Raises the epoch of the credential and tells every virtual connection.
  runtime::Task<void> credential_changed(CredentialKind kind);
  runtime::Task<CredentialEpochs> credential_epochs();
  // Ends every virtual connection whose last physical connection left at least `timeout` ago and
  // that has none in set-up; returns how many were asked to end.
  runtime::Task<std::size_t> check_idle(time::Duration timeout);

  // The local authentication server, when one is installed.
  runtime::Task<std::shared_ptr<auth::server::AuthServer>> auth_server();

  // Runs `f` on the credential epochs under the repository lock and returns its answer: a
  // credential change falls either before the call (`f` sees the raised epoch) or after
  // everything `f` posted, never between its check and its post.
  runtime::Task<bool> with_credential_epochs_locked(std::function<bool(const CredentialEpochs&)> f);

  // The live virtual connection of (application, peer), if any.
  runtime::Task<std::shared_ptr<VirtualConn>> find(std::string app_name, PeerId peer);

  // Ends every virtual connection and refuses new ones from then on.
  runtime::Task<shutdown::Residue> shutdown();

  struct Inner;

 private:
  void stop_tasks();
  std::shared_ptr<Inner> inner_;
  // The idle checker and the two credential watchers; stopped with the repository.
  std::vector<runtime::JoinHandle<void>> tasks_;
};

}  // namespace zelto::multiplexer
