#include "multiplexer/virt/repo.h"

#include <random>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "metrics/handles.h"
#include "multiplexer/virt/ingress.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace zelto::multiplexer {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zelto_multiplexer::virt::repo";

inline constinit metrics::MetricInfo kConnectionsInfo{
    metrics::kStatic, "zelto.multiplexer.virt.connections_gauge",
    "The current number of virtual connections total and per app", "zelto_multiplexer::metrics", metrics::Level::Info,
    metrics::MetricUnit::Count};
inline constinit metrics::MetricsGauge kConnections{kConnectionsInfo};
inline constinit metrics::MetricInfo kIdleTimeoutInfo{
    metrics::kStatic, "zelto.multiplexer.virt.idle_timeout_count",
    "The total number of idle timeouts for a virtual connection", "zelto_multiplexer::metrics", metrics::Level::Info,
    metrics::MetricUnit::Count};
inline constinit metrics::MetricsCounter kIdleTimeouts{kIdleTimeoutInfo};

std::uint64_t random_generation() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

std::string hex_id(const PeerId& peer) { return peer.key.to_string(); }

template <class M>
std::unique_lock<M> lock_plain(M& mu) {
  // std::mutex is not poisoned by a throwing holder; the message stays for a failing lock.
  try {
    return std::unique_lock<M>(mu);
  } catch (...) {
    zelto::panic("the mutex should not be poisoned");
  }
}

using ConnKey = std::pair<std::string, PeerId>;
using Waiters = std::vector<runtime::oneshot::Sender<Unit>>;

struct ReservationRecord {
  std::uint64_t next_gen = 0;
  std::vector<std::uint8_t> identity_hash;
};

struct AcceptState {
  bool busy = false;
  // Raised when an upgrade begins: an acquisition whose gates ran before it starts over.
  std::uint64_t upgrades = 0;
  Waiters waiters;
};

struct ConnState {
  std::map<std::string, std::map<PeerId, std::shared_ptr<VirtualConn>>> conns;
  std::map<PeerId, ReservationRecord> reservations;
  std::map<std::string, AcceptState> accept_states;
  CredentialEpochs credential_epochs;
  // Creations whose acceptor runs without the lock, with the acquisitions waiting for them.
  std::map<ConnKey, Waiters> creating;
};

std::pair<runtime::oneshot::Sender<Unit>, runtime::oneshot::Receiver<Unit>> wake_pair() {
  return runtime::oneshot::channel<Unit>();
}

}  // namespace

struct VirtualConnRepo::Inner {
  runtime::Handle rt;
  transports::ProtocolVersionChooser chooser;
  runtime::Mutex<ConnState> state;
  // Keyed by application and peer, so that a second application's connection to the same peer
  // never drops (and thereby ends) the first one's trigger.
  std::mutex triggers_mu;
  std::optional<std::map<ConnKey, runtime::oneshot::Sender<Unit>>> triggers{std::in_place};
  std::unique_ptr<VirtAcceptor> acceptor;
  shutdown::UntilShutdown<ShouldUpgradeCb> should_upgrade;
  shutdown::UntilShutdown<PerformUpgradeCb> perform_upgrade;
  shutdown::UntilShutdown<std::shared_ptr<const void>> keepalive;
  std::shared_ptr<AuthSlot> auth_slot;

  explicit Inner(VirtRepoOptions o)
      : rt(std::move(o.runtime)),
        chooser(std::move(o.chooser)),
        acceptor(std::move(o.acceptor)),
        should_upgrade(std::move(o.should_upgrade)),
        perform_upgrade(std::move(o.perform_upgrade)),
        keepalive(std::move(o.keepalive)),
        auth_slot(o.auth_slot ? std::move(o.auth_slot) : std::make_shared<AuthSlot>()) {}

  void conn_opened(const ConnKey& key, runtime::oneshot::Sender<Unit> tx) {
    auto lk = lock_plain(triggers_mu);
    if (!triggers) return;  // dropping tx ends the task at once
    (*triggers).insert_or_assign(key, std::move(tx));
  }
  void conn_closed(const ConnKey& key) {
    auto lk = lock_plain(triggers_mu);
    if (triggers) triggers->erase(key);
  }
};

namespace {

void undo_creation(ConnState& st, const ConnKey& key, ReservationRecord record) {
  // Its waiters are woken as their senders go, and try again under the reservation given back.
  st.creating.erase(key);
  st.reservations.try_emplace(key.second, std::move(record));
}

runtime::Task<void> undo_creation_later(std::shared_ptr<VirtualConnRepo::Inner> inner, ConnKey key,
                                        ReservationRecord record) {
  auto g = co_await inner->state.lock();
  undo_creation(*g, key, std::move(record));
}

// The mark of a creation in progress, taken back when the acquisition that made it goes before
// it finished (its link ended while the acceptor ran or while it waited for the lock again):
// otherwise every later acquisition for that peer would wait for a creation that never comes.
class CreationMark {
 public:
  CreationMark(std::shared_ptr<VirtualConnRepo::Inner> inner, ConnKey key, ReservationRecord record)
      : inner_(std::move(inner)), key_(std::move(key)), record_(std::move(record)) {}
  CreationMark(const CreationMark&) = delete;
  CreationMark& operator=(const CreationMark&) = delete;
  ~CreationMark() {
    if (!inner_) return;
    if (auto g = inner_->state.try_lock()) {
      undo_creation(**g, key_, std::move(record_));
      return;
    }
    auto rt = inner_->rt;
    (void)utils::TaskExecutor(rt).spawn_unscoped(utils::TaskSpan::named("virtual_connection_creation_undo"),
                                                 undo_creation_later(std::move(inner_), std::move(key_),
                                                                     std::move(record_)));
  }
  // The creation ended, one way or the other, under the lock.
  void finished() { inner_.reset(); }

 private:
  std::shared_ptr<VirtualConnRepo::Inner> inner_;
  ConnKey key_;
  ReservationRecord record_;
};

}  // namespace

// ---------------------------------------------------------------- VirtualConn

VirtualConn::VirtualConn(std::uint64_t local, std::uint64_t remote, ProtocolVersion version,
                         std::vector<std::uint8_t> hash, runtime::mpsc::Sender<VirtEvent> cmds,
                         runtime::oneshot::Sender<Unit> trigger)
    : local_vc_gen(local),
      remote_vc_gen(remote),
      protocol_version(version),
      commands(std::move(cmds)),
      ingress_limiter(std::make_shared<runtime::Semaphore>(kIngressPermits)),
      identity_hash(std::move(hash)),
      idle_since_(time::Instant::now()),
      trigger_(std::move(trigger)) {}

std::optional<time::Instant> VirtualConn::idle_since() const {
  auto lk = lock_plain(idle_mu_);
  return idle_since_;
}

void VirtualConn::set_idle_since(std::optional<time::Instant> at) {
  auto lk = lock_plain(idle_mu_);
  idle_since_ = at;
}

void VirtualConn::local_shutdown() {
  std::optional<runtime::oneshot::Sender<Unit>> taken;
  {
    auto lk = lock_plain(trigger_mu_);
    taken.swap(trigger_);
  }
  // Dropped here, outside the lock: the receiving task sees the channel closed.
}

runtime::oneshot::Receiver<Unit> VirtualConn::add_shutdown_waiter() {
  auto [tx, rx] = wake_pair();
  auto lk = lock_plain(waiters_mu_);
  if (waiters_) waiters_->push_back(std::move(tx));
  return std::move(rx);
}

void VirtualConn::finished() {
  std::optional<Waiters> taken;
  {
    auto lk = lock_plain(waiters_mu_);
    taken.swap(waiters_);
  }
}

// ---------------------------------------------------------------- reservation

VirtualConnReservation::VirtualConnReservation(std::optional<std::pair<std::uint64_t, std::uint64_t>> existing,
                                               std::vector<std::uint8_t> identity_hash, std::uint64_t next_gen,
                                               std::shared_ptr<VirtualConn> pinned)
    : existing_(existing), identity_hash_(std::move(identity_hash)), next_gen_(next_gen), pinned_(std::move(pinned)) {}

VirtualConnReservation::VirtualConnReservation(VirtualConnReservation&& o) noexcept
    : existing_(o.existing_),
      identity_hash_(std::move(o.identity_hash_)),
      next_gen_(o.next_gen_),
      pinned_(std::move(o.pinned_)) {}

VirtualConnReservation& VirtualConnReservation::operator=(VirtualConnReservation&& o) noexcept {
  if (this != &o) {
    release();
    existing_ = o.existing_;
    identity_hash_ = std::move(o.identity_hash_);
    next_gen_ = o.next_gen_;
    pinned_ = std::move(o.pinned_);
  }
  return *this;
}

VirtualConnReservation::~VirtualConnReservation() { release(); }

void VirtualConnReservation::release() {
  if (pinned_) {
    pinned_->phys_in_setup.fetch_sub(1, std::memory_order_acq_rel);
    pinned_.reset();
  }
}

// ---------------------------------------------------------------- generations

std::string ProposedGenerations::debug() const {
  auto opt = [](const std::optional<std::uint64_t>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  const std::string mine = my_local_and_remote
                               ? fmt::format("Some(({}, {}))", my_local_and_remote->first, my_local_and_remote->second)
                               : std::string("None");
  return fmt::format(
      "ProposedGenerations {{ my_local_and_remote: {}, their_local: {}, their_remote: {}, my_next: {}, their_next: {} }}",
      mine, opt(their_local), opt(their_remote), my_next, their_next);
}

std::pair<std::uint64_t, std::uint64_t> ProposedGenerations::calculate_targets() const {
  if (my_local_and_remote) {
    const auto [ml, mr] = *my_local_and_remote;
    if (their_local && their_remote) {
      if (mr == *their_local && ml == *their_remote) return {ml, mr};
      ZLOG_DEBUG(kTarget, "Generation mismatch, VC will be destroyed and recreated: " + debug());
      return {my_next, their_next};
    }
    if (their_next == mr) return {ml, mr};
    return {my_next, their_next};
  }
  if (their_local && their_remote && *their_remote == my_next) return {my_next, *their_local};
  return {my_next, their_next};
}

// ---------------------------------------------------------------- repository

namespace {

using Inner = VirtualConnRepo::Inner;

runtime::Task<void> run_virtual_connection(std::shared_ptr<Inner> inner, std::unique_ptr<VirtProtocol> protocol,
                                           VirtTaskParts parts, std::string app, PeerId peer) {
  std::shared_ptr<VirtualConn> conn = parts.conn;
  co_await protocol->run_phys(std::move(parts));
  protocol.reset();
  {
    auto g = co_await inner->state.lock();
    if (auto it = g->conns.find(app); it != g->conns.end()) {
      if (auto p = it->second.find(peer); p != it->second.end() && p->second == conn) it->second.erase(p);
    }
    inner->conn_closed(ConnKey{app, peer});
  }
  kConnections.decrement(1);
  // Removal first, then the waiters: a woken waiter never finds the finished connection.
  conn->finished();
}

runtime::Task<void> shutdown_all_existing_conns(std::shared_ptr<Inner> inner, std::string app) {
  ZLOG_DEBUG(kTarget, "Shutting down all existing connections for app", logging::field("app_name", app));
  std::vector<runtime::oneshot::Receiver<Unit>> waiters;
  {
    auto g = co_await inner->state.lock();
    if (auto it = g->conns.find(app); it != g->conns.end()) {
      for (auto& [peer, conn] : it->second) {
        waiters.push_back(conn->add_shutdown_waiter());
        conn->local_shutdown();
      }
    }
  }
  for (auto& w : waiters) (void)co_await w.recv();
  ZLOG_DEBUG(kTarget, "All existing connections shut down");
}

runtime::Task<void> reallow_acquire_attempts(std::shared_ptr<Inner> inner, std::string app) {
  auto g = co_await inner->state.lock();
  auto it = g->accept_states.find(app);
  if (it == g->accept_states.end()) zelto::panic("accept state must exist for app");
  if (!it->second.busy) zelto::panic("accept state must be BusyPerformingUpgrade for app");
  Waiters waiters = std::move(it->second.waiters);
  it->second.waiters.clear();
  it->second.busy = false;
  for (auto& w : waiters) (void)std::move(w).send(Unit{});
  ZLOG_DEBUG(kTarget, "AcceptState set back to Normal for app", logging::field("app_name", app));
}

struct GateResult {
  UpgradeOutcome outcome;
  // Set when another check began the same application's upgrade first: wait for it.
  std::optional<runtime::oneshot::Receiver<Unit>> wait;
};

// The should-upgrade callback runs without the repository lock. An upgrade that it starts
// shuts down every connection of the application that exists once the state is busy, so a
// connection acquired between the check and that moment does not survive the upgrade.
runtime::Task<GateResult> perform_upgrade_if_necessary(std::shared_ptr<Inner> inner, std::string app,
                                                       RawProtocolFlags flags) {
  auto check = inner->should_upgrade.load();
  if (!check) {
    ZLOG_ERROR(kTarget, "failed to borrow the should perform upgrade callback",
               logging::field("error", fmt::format("{}", shutdown::UntilShutdownError("check if should perform upgrade"))));
    co_return GateResult{UpgradeOutcome::Failed, std::nullopt};
  }
  auto should = co_await (*check)(app, flags);
  if (!should) {
    ZLOG_ERROR(kTarget, "Error when checking if blocking upgrade should be performed",
               logging::field("error", should.error()));
    co_return GateResult{UpgradeOutcome::Failed, std::nullopt};
  }
  if (!*should) co_return GateResult{UpgradeOutcome::Continue, std::nullopt};
  {
    auto g = co_await inner->state.lock();
    auto& st = g->accept_states[app];
    if (st.busy) {
      auto [tx, rx] = wake_pair();
      st.waiters.push_back(std::move(tx));
      co_return GateResult{UpgradeOutcome::Failed, std::move(rx)};
    }
    ZLOG_DEBUG(kTarget, "AcceptState set BusyPerformingUpgrade");
    st.busy = true;
    ++st.upgrades;
  }
  co_await shutdown_all_existing_conns(inner, app);

  auto perform = inner->perform_upgrade.load();
  if (!perform) {
    ZLOG_ERROR(kTarget, "failed to borrow the perform upgrade callback",
               logging::field("error", fmt::format("{}", shutdown::UntilShutdownError("perform upgrade if necessary"))));
    co_return GateResult{UpgradeOutcome::Failed, std::nullopt};
  }
  ZLOG_INFO(kTarget, fmt::format("Attempting to perform blocking upgrade for app {} after encountering remote with "
                                 "protocol flags of {}",
                                 app, protocol_flags_text(flags)));
  UpgradeOutcome outcome = UpgradeOutcome::Failed;
  auto done = co_await (*perform)(app, flags);
  if (done) {
    ZLOG_INFO(kTarget, "Successfully performed blocking upgrade for app", logging::field("app_name", app));
    outcome = UpgradeOutcome::Upgraded;
  } else {
    ZLOG_ERROR(kTarget, "Error while performing blocking upgrade for app", logging::field("app_name", app),
               logging::field("error", done.error()));
  }
  co_await reallow_acquire_attempts(inner, app);
  co_return GateResult{outcome, std::nullopt};
}

runtime::Task<std::size_t> check_idle_once(std::shared_ptr<Inner> inner, time::Duration timeout) {
  auto g = co_await inner->state.lock();
  const auto now = time::Instant::now();
  std::size_t ended = 0;
  for (auto& [app, peers] : g->conns) {
    for (auto& [peer, conn] : peers) {
      if (conn->phys_in_setup.load(std::memory_order_acquire) != 0) continue;
      auto since = conn->idle_since();
      if (!since || now < *since + timeout) continue;
      kIdleTimeouts.increment(1);
      conn->local_shutdown();
      ++ended;
    }
  }
  co_return ended;
}

runtime::Task<void> notify_credential(std::shared_ptr<Inner> inner, CredentialKind kind) {
  auto g = co_await inner->state.lock();
  if (kind == CredentialKind::Jwt) {
    ++g->credential_epochs.jwt;
  } else {
    ++g->credential_epochs.x509;
  }
  for (auto& [app, peers] : g->conns) {
    // A closed queue belongs to a connection that is ending; it needs no notice.
    for (auto& [peer, conn] : peers) (void)conn->commands.try_send(CredentialChanged{kind});
  }
}

runtime::Task<void> idle_checker(std::shared_ptr<Inner> inner, time::Duration period,
                                 std::optional<runtime::watch::Receiver<std::uint64_t>> timeout_ms) {
  auto ticks = time::interval(period);
  for (;;) {
    if (!co_await ticks.tick()) co_return;
    const time::Duration timeout =
        timeout_ms ? time::Duration(std::chrono::milliseconds(*timeout_ms->borrow())) : time::Duration(60s);
    (void)co_await check_idle_once(inner, timeout);
  }
}

template <class W>
runtime::Task<void> credential_watcher(std::shared_ptr<Inner> inner, W watch, CredentialKind kind) {
  for (;;) {
    // Awaited into a named value: g++ 12 miscompiles this co_await as the operand of `!` inside
    // the condition (the frame is resumed at an invalid suspend point on its first wake-up).
    auto changed = co_await watch.changed();
    if (!changed) co_return;  // the identity source is gone
    co_await notify_credential(inner, kind);
  }
}

}  // namespace

VirtualConnRepo::VirtualConnRepo(VirtRepoOptions options) {
  auto interval = options.check_interval;
  auto timeout = std::move(options.idle_timeout_ms);
  auto identity = std::move(options.identity);
  inner_ = std::make_shared<Inner>(std::move(options));
  if (interval) {
    tasks_.push_back(inner_->rt.spawn("virtual_connection_idle_checker", idle_checker(inner_, *interval, std::move(timeout))));
  }
  if (identity) {
    tasks_.push_back(inner_->rt.spawn("virtual_connection_jwt_watcher",
                                      credential_watcher(inner_, identity->web(), CredentialKind::Jwt)));
    tasks_.push_back(inner_->rt.spawn("virtual_connection_x509_watcher",
                                      credential_watcher(inner_, identity->x509(), CredentialKind::X509)));
  }
}

VirtualConnRepo::~VirtualConnRepo() {
  stop_tasks();
  // The protocol tasks keep the shared state alive; dropping their repository triggers ends
  // them even when the repository was never shut down.
  std::optional<std::map<ConnKey, runtime::oneshot::Sender<Unit>>> taken;
  auto lk = lock_plain(inner_->triggers_mu);
  taken.swap(inner_->triggers);
}

void VirtualConnRepo::stop_tasks() {
  for (auto& t : tasks_) t.abort();
  tasks_.clear();
}

runtime::Task<VirtualConnReservation> VirtualConnRepo::reserve_virtual_conn(std::string app_name, PeerId peer,
                                                                            std::vector<std::uint8_t> identity_hash) {
  auto inner = inner_;
  auto g = co_await inner->state.lock();
  std::optional<std::pair<std::uint64_t, std::uint64_t>> existing;
  std::shared_ptr<VirtualConn> pinned;
  if (auto it = g->conns.find(app_name); it != g->conns.end()) {
    if (auto p = it->second.find(peer); p != it->second.end() && p->second->identity_hash == identity_hash) {
      pinned = p->second;
      pinned->phys_in_setup.fetch_add(1, std::memory_order_acq_rel);
      existing = std::pair{pinned->local_vc_gen, pinned->remote_vc_gen};
    }
  }
  auto [rec, inserted] = g->reservations.try_emplace(peer);
  if (inserted) rec->second.next_gen = random_generation();
  rec->second.identity_hash = identity_hash;
  co_return VirtualConnReservation(existing, std::move(identity_hash), rec->second.next_gen, std::move(pinned));
}

runtime::Task<AcquireResult> VirtualConnRepo::acquire_virtual_conn(VirtualConnReservation reservation,
                                                                   std::string app_name, PeerId peer,
                                                                   RawProtocolFlags remote_flags,
                                                                   std::uint64_t local_target,
                                                                   std::uint64_t remote_target,
                                                                   ProtocolVersion version,
                                                                   std::optional<auth::identity_data::IdentityData> remote_identity) {
  auto inner = inner_;
  ZLOG_DEBUG(kTarget, "Acquiring VC for peer", logging::field("peer_id", hex_id(peer)),
             logging::field("local_vc_gen", local_target), logging::field("remote_vc_gen", remote_target),
             logging::field("remote_flags", protocol_flags_text(remote_flags)));
  std::uint64_t upgrades_seen = 0;
  {
    auto g = co_await inner->state.lock();
    auto& st = g->accept_states[app_name];
    if (st.busy) {
      auto [tx, rx] = wake_pair();
      st.waiters.push_back(std::move(tx));
      co_return WaitAndRetry{std::move(reservation), std::move(rx)};
    }
    upgrades_seen = st.upgrades;
  }
  ZLOG_DEBUG(kTarget, "Checking if should perform upgrade.", logging::field("remote_peer_id", hex_id(peer)),
             logging::field("protocol_version", version),
             logging::field("remote_flags", protocol_flags_text(remote_flags)));
  auto gate = co_await perform_upgrade_if_necessary(inner, app_name, remote_flags);
  if (gate.wait) co_return WaitAndRetry{std::move(reservation), std::move(*gate.wait)};
  if (gate.outcome != UpgradeOutcome::Continue) co_return NotAvailable{};
  if (!co_await ensure_protocol_flags_are_ok(inner->chooser, app_name, remote_flags)) co_return NotAvailable{};

  const ConnKey key{app_name, peer};
  // Declared before the guard: should the acquisition go while holding the lock, the lock is let
  // go before the mark takes it to undo the creation.
  std::optional<CreationMark> mark;
  std::optional<runtime::Mutex<ConnState>::Guard> g(co_await inner->state.lock());
  if ((*g)->accept_states[app_name].upgrades != upgrades_seen) {
    // The gates ran against flags from before an upgrade: start over at once.
    auto rx = wake_pair().second;  // the sender is gone at once: the caller retries straight away
    co_return WaitAndRetry{std::move(reservation), std::move(rx)};
  }
  if (auto c = (*g)->creating.find(key); c != (*g)->creating.end()) {
    auto [tx, rx] = wake_pair();
    c->second.push_back(std::move(tx));
    co_return WaitAndRetry{std::move(reservation), std::move(rx)};
  }
  {
    auto& peers = (*g)->conns[app_name];
    auto it = peers.find(peer);
    if (it != peers.end() && it->second->local_vc_gen == local_target && it->second->remote_vc_gen == remote_target &&
        it->second->protocol_version == version) {
      ZLOG_TRACE(kTarget, "VirtualConnRepo: Joining existing VirtualConn");
      // The reservation's pin goes with this return, before the link is attached: an idle
      // connection restarts its idle time here, so the idle checker cannot end it under a link
      // that is still attaching (and one whose attachment fails is still ended a timeout later).
      if (it->second->idle_since()) it->second->set_idle_since(time::Instant::now());
      co_return Acquired{it->second};
    }
    auto rec = (*g)->reservations.find(peer);
    if (rec == (*g)->reservations.end() || rec->second.next_gen != local_target ||
        rec->second.identity_hash != reservation.identity_hash()) {
      co_return NotAvailable{};
    }
    if (it != peers.end()) {
      auto wake = it->second->add_shutdown_waiter();
      it->second->local_shutdown();
      ZLOG_TRACE(kTarget, "Shutting down VirtualConn - wait and try again");
      co_return WaitAndRetry{std::move(reservation), std::move(wake)};
    }
    ZLOG_DEBUG(kTarget, "VirtualConnRepo: Creating new VirtualConn");
    ReservationRecord taken = std::move(rec->second);
    (*g)->reservations.erase(rec);
    (*g)->creating.emplace(key, Waiters{});
    mark.emplace(inner, key, std::move(taken));
  }
  g.reset();

  auto protocol = co_await inner->acceptor->accept(app_name, version, remote_flags);

  g.emplace(co_await inner->state.lock());
  mark->finished();
  // Acquisitions that waited for this creation retry once these senders are gone.
  Waiters waited;
  if (auto c = (*g)->creating.find(key); c != (*g)->creating.end()) {
    waited = std::move(c->second);
    (*g)->creating.erase(c);
  }
  auto keepalive = inner->keepalive.load();
  if (!keepalive) {
    ZLOG_DEBUG(kTarget, "attempting to create a new virtual connection after shutdown");
    co_return NotAvailable{};
  }
  if (const auto& st = (*g)->accept_states[app_name]; st.busy || st.upgrades != upgrades_seen) {
    // An upgrade began while the acceptor ran; it shut down what existed and this connection
    // was admitted under the flags from before it.
    ZLOG_DEBUG(kTarget, "a blocking upgrade began while creating the virtual connection");
    co_return NotAvailable{};
  }
  auto [cmd_tx, cmd_rx] = runtime::mpsc::unbounded_channel<VirtEvent>();
  auto [local_tx, local_rx] = wake_pair();
  auto [repo_tx, repo_rx] = wake_pair();
  auto conn = std::make_shared<VirtualConn>(local_target, remote_target, version, reservation.identity_hash(),
                                            std::move(cmd_tx), std::move(local_tx));
  (*g)->conns[app_name].insert_or_assign(peer, conn);
  kConnections.increment(1);
  inner->conn_opened(key, std::move(repo_tx));
  VirtTaskParts parts{conn,      std::move(cmd_rx), std::move(local_rx), std::move(repo_rx), *keepalive,
                      app_name,  peer,              std::move(remote_identity)};
  // Unscoped through the executor: counted when spawned, and its end recorded with its status.
  (void)utils::TaskExecutor(inner->rt).spawn_unscoped(
      utils::TaskSpan::named("virtual_connection", logging::Level::Debug, logging::field("peer_id", hex_id(peer))),
      run_virtual_connection(inner, std::move(protocol), std::move(parts), app_name, peer));
  co_return Acquired{std::move(conn)};
}

runtime::Task<bool> VirtualConnRepo::perform_out_of_band_upgrade(std::string app_name, RawProtocolFlags flags) {
  auto inner = inner_;
  ZLOG_DEBUG(kTarget, "Attempting to perform out-of-band upgrade.", logging::field("app_name", app_name),
             logging::field("protocol_flags", protocol_flags_text(flags)));
  // The checks of busy share one budget of 100 looks, 50 ms apart.
  int looks = 0;
  for (;;) {
    bool busy = true;
    for (; looks < 100 && busy; ++looks) {
      {
        auto g = co_await inner->state.lock();
        busy = g->accept_states[app_name].busy;
      }
      if (busy) (void)co_await time::delay_for(std::chrono::milliseconds(50)).wait();
    }
    if (!busy) {
      auto g = co_await inner->state.lock();
      busy = g->accept_states[app_name].busy;
    }
    if (busy) {
      ZLOG_ERROR(kTarget,
                 "Failed to perform out-of-band upgrade. Timed out waiting for connection state to not be busy.");
      co_return false;
    }
    auto gate = co_await perform_upgrade_if_necessary(inner, app_name, flags);
    if (!gate.wait) co_return gate.outcome != UpgradeOutcome::Failed;
    // The check ran without the lock, and a connection's check began this application's upgrade
    // in between: that upgrade is not a failure of this request. Wait for it to end and look again.
    // Each such wait takes a look of the budget, so the request ends however often it is overtaken.
    (void)co_await gate.wait->recv();
    ++looks;
  }
}

runtime::Task<void> VirtualConnRepo::credential_changed(CredentialKind kind) {
  co_await notify_credential(inner_, kind);
}

runtime::Task<CredentialEpochs> VirtualConnRepo::credential_epochs() {
  auto inner = inner_;
  auto g = co_await inner->state.lock();
  co_return g->credential_epochs;
}

runtime::Task<std::size_t> VirtualConnRepo::check_idle(time::Duration timeout) {
  co_return co_await check_idle_once(inner_, timeout);
}

runtime::Task<bool> VirtualConnRepo::with_credential_epochs_locked(std::function<bool(const CredentialEpochs&)> f) {
  auto inner = inner_;
  auto g = co_await inner->state.lock();
  co_return f(g->credential_epochs);
}

runtime::Task<std::shared_ptr<auth::server::AuthServer>> VirtualConnRepo::auth_server() {
  auto slot = inner_->auth_slot;
  auto g = co_await slot->lock();
  co_return g->value_or(nullptr);
}

runtime::Task<std::shared_ptr<VirtualConn>> VirtualConnRepo::find(std::string app_name, PeerId peer) {
  auto inner = inner_;
  auto g = co_await inner->state.lock();
  if (auto it = g->conns.find(app_name); it != g->conns.end()) {
    if (auto p = it->second.find(peer); p != it->second.end()) co_return p->second;
  }
  co_return nullptr;
}

// In the order the parts were declared: every virtual connection first (through the state), then
// the close triggers, then the idle checker and the two watchers, the acceptor, and the callback
// and keepalive cells last. A watcher may still post to a connection that is ending; its queue
// takes the notice or drops it.
runtime::Task<shutdown::Residue> VirtualConnRepo::shutdown() {
  auto inner = inner_;
  {
    auto g = co_await inner->state.lock();
    for (auto& [app, peers] : g->conns) {
      for (auto& [peer, conn] : peers) conn->local_shutdown();
    }
    g->reservations.clear();
  }
  {
    std::optional<std::map<ConnKey, runtime::oneshot::Sender<Unit>>> taken;
    auto lk = lock_plain(inner->triggers_mu);
    taken.swap(inner->triggers);
    lk.unlock();
  }
  stop_tasks();
  (void)co_await inner->acceptor->shutdown();
  inner->should_upgrade.remove();
  inner->perform_upgrade.remove();
  inner->keepalive.remove();
  co_return shutdown::Residue();
}

}  // namespace zelto::multiplexer
