#include "peer/overlay/overlay_sessions.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "logging/panic.h"
#include "time/backend.h"

namespace zelto::peer::overlay {

namespace {

// A task's name outlives its task (its metrics record it at the end, and a detached task may
// outlast its service), so the names made from a service's name are kept for the process's life:
// a handful per service.
std::string_view task_name(std::string_view service, std::string_view suffix) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> names;
  std::string name = std::string(service) + std::string(suffix);
  std::lock_guard lock(mu);
  return *names.insert(std::move(name)).first;
}

using logging::field;
using link2::host::SharedBytes;

runtime::Task<void> sleep_for(time::Duration d) {
  auto delay = time::delay_for(d);
  (void)co_await delay.wait();
}

std::array<std::uint8_t, 16> address_of(const base::PeerPubkey& key) {
  return auth::link::PeerAddress::from(key).octets();
}

std::string address_text(const base::PeerPubkey& key) { return auth::link::PeerAddress::from(key).to_string(); }

// Received messages go to `tx`; the link releases the callback, and with it the sender, when the
// stream ends, which ends the session's inbound queue.
link2::host::ReceiveCallback forward_to(runtime::mpsc::Sender<SharedBytes> tx) {
  auto shared = std::make_shared<runtime::mpsc::Sender<SharedBytes>>(std::move(tx));
  return link2::host::ReceiveCallback([shared](link2::host::Inbound m) { (void)shared->try_send(std::move(m.payload)); });
}

}  // namespace

std::string_view to_string(Direction d) noexcept { return d == Direction::Incoming ? "Incoming" : "Outgoing"; }

bool should_initiate_outgoing(const auth::link::PeerAddress& local, const auth::link::PeerAddress& remote) noexcept {
  return local.octets() < remote.octets();
}

OverlaySessions::OverlaySessions(OverlaySessionsOptions options)
    : o_(std::move(options)), local_(address_of(o_.local)) {}

OverlaySessions::~OverlaySessions() {
  // Tasks still held are aborted with their handles; none of them reaches back into this object
  // except through a weak reference.
  std::lock_guard lock(mu_);
  entries_.clear();
}

std::shared_ptr<OverlaySessions> OverlaySessions::create(OverlaySessionsOptions options) {
  std::shared_ptr<OverlaySessions> self(new OverlaySessions(std::move(options)));
  auto endpoint = self->o_.endpoint.lock();
  if (!endpoint) zelto::panic("failed to bind " + self->o_.topic + ": no data-stream endpoint");
  std::weak_ptr<OverlaySessions> weak = self;
  auto bound = link2::host::bind_topic(endpoint, self->o_.topic)
                   .finish(link2::host::CandidateCallback([weak](std::shared_ptr<link2::host::IStreamCandidate> c) {
                     if (auto s = weak.lock()) s->accept(std::move(c));
                   }));
  if (!bound) zelto::panic(std::string(self->o_.texts.bind_failed));
  self->acceptor_ = std::move(*bound);
  self->watcher_.emplace(self->o_.executor.spawn_scoped(
      utils::TaskSpan::named(task_name(self->o_.service, "_data_sync_watch"), logging::Level::Debug,
                             field("service", self->o_.service)),
      data_sync_watch(weak, self->o_.data_sync)));
  return self;
}

runtime::Task<void> OverlaySessions::data_sync_watch(std::weak_ptr<OverlaySessions> weak,
                                                     runtime::watch::Receiver<bool> on) {
  for (;;) {
    auto changed = co_await on.changed();
    if (!changed) co_return;
    if (!*on.borrow_and_update()) continue;
    auto self = weak.lock();
    if (!self) co_return;
    self->redial();
  }
}

void OverlaySessions::redial() {
  std::lock_guard lock(mu_);
  if (stopped_ || !data_sync_on()) return;
  for (const auto& [key, remote] : up_) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      ZLOG_DEBUG(kOverlayTarget, "initiating OVL connection - data sync is enabled again", field("service", o_.service),
                 field("local", text(o_.local)), field("remote", text(remote)));
      start_connector(remote, entries_[key]);
    } else if (it->second.state == State::ShuttingDown) {
      // Its session is being stopped: a connector follows once it has ended, as for a link-up.
      it->second.reconnect_after_shutdown = true;
    }
  }
}

std::string OverlaySessions::text(const base::PeerPubkey& key) const { return address_text(key); }

void OverlaySessions::accept(std::shared_ptr<link2::host::IStreamCandidate> candidate) {
  const base::PeerPubkey remote = candidate->peer_pubkey();
  auto [tx, rx] = runtime::mpsc::unbounded_channel<SharedBytes>();
  auto stream = candidate->open(forward_to(std::move(tx)), std::nullopt);
  if (!stream) return;  // opened by somebody else already
  const Key key = address_of(remote);
  std::lock_guard lock(mu_);
  if (stopped_ || entries_.contains(key)) {
    ZLOG_INFO(kOverlayTarget, o_.texts.rejected_incoming,
              field("service", o_.service), field("direction", to_string(Direction::Incoming)),
              field("remote", text(remote)));
    return;  // dropping the stream closes it
  }
  auto [flag_tx, flag_rx] = runtime::watch::channel<bool>(false);
  Entry& e = entries_[key];
  e.id = next_id_++;
  e.state = State::Running;
  e.started_at = time::Instant::now();
  e.shutdown_tx = std::make_shared<runtime::watch::Sender<bool>>(std::move(flag_tx));
  e.direction = Direction::Incoming;
  SessionStream s{std::move(stream), std::move(rx), Direction::Incoming, std::move(flag_rx)};
  e.task.emplace(o_.executor.spawn_scoped(
      utils::TaskSpan::named(task_name(o_.service, "_incoming_stream"), logging::Level::Error, field("service", o_.service),
                             field("remote", text(remote))),
      incoming(std::move(s), key, e.id)));
}

runtime::Task<void> OverlaySessions::incoming(SessionStream s, Key key, std::uint64_t id) {
  SessionRunner run = o_.run;
  std::weak_ptr<OverlaySessions> weak = weak_from_this();
  auto running = run(std::move(s));
  co_await std::move(running);
  auto self = weak.lock();
  if (!self) co_return;
  std::lock_guard lock(self->mu_);
  auto it = self->entries_.find(key);
  // A later entry for the same peer (made after this one ended) is not this task's to remove.
  if (it == self->entries_.end() || it->second.id != id) co_return;
  // The handle is this task's own: let go of it without aborting the task that is ending.
  if (it->second.task) it->second.task->set_scoped(false);
  self->entries_.erase(it);
  ZLOG_DEBUG(kOverlayTarget, self->o_.texts.removed, field("service", self->o_.service));
}

void OverlaySessions::start_connector(const base::PeerPubkey& remote, Entry& e) {
  auto [flag_tx, flag_rx] = runtime::watch::channel<bool>(false);
  e.id = next_id_++;
  e.state = State::Running;
  e.started_at = time::Instant::now();
  e.shutdown_tx = std::make_shared<runtime::watch::Sender<bool>>(std::move(flag_tx));
  e.direction = Direction::Outgoing;
  e.reconnect_after_shutdown = false;
  e.task.emplace(o_.executor.spawn_scoped(
      utils::TaskSpan::named(task_name(o_.service, "_connector_task"), logging::Level::Error, field("service", o_.service),
                             field("remote", text(remote))),
      connector(remote, std::move(flag_rx), e.id)));
}

void OverlaySessions::link_up(const base::PeerPubkey& remote, bool may_dial) {
  if (!may_dial) return;
  const Key key = address_of(remote);
  if (key == local_) {
    ZLOG_WARN(kOverlayTarget, o_.texts.equal_addresses,
              field("service", o_.service), field("local", text(o_.local)), field("remote", text(remote)));
    return;
  }
  if (!(local_ < key)) {
    ZLOG_TRACE(kOverlayTarget, o_.texts.not_initiating,
               field("service", o_.service), field("local", text(o_.local)), field("remote", text(remote)));
    return;
  }
  ZLOG_TRACE(kOverlayTarget, o_.texts.initiating, field("service", o_.service),
             field("local", text(o_.local)), field("remote", text(remote)));
  std::lock_guard lock(mu_);
  if (stopped_) return;
  up_.insert_or_assign(key, remote);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (!data_sync_on()) {
      // Dialled when data sync comes back on, if the link is still up then.
      ZLOG_DEBUG(kOverlayTarget, "not initiating OVL connection - data sync is disabled",
                 field("service", o_.service), field("remote", text(remote)));
      return;
    }
    start_connector(remote, entries_[key]);
    return;
  }
  Entry& e = it->second;
  if (e.state == State::GracePeriod) {
    ++e.grace;  // the waiting grace period finds another number and does nothing
    e.state = State::Running;
    ZLOG_DEBUG(kOverlayTarget, o_.texts.resumed,
               field("service", o_.service), field("remote", text(remote)));
    return;
  }
  if (*e.shutdown_tx->borrow()) {
    e.reconnect_after_shutdown = true;
    return;
  }
  ZLOG_DEBUG(kOverlayTarget, o_.texts.rejected_outgoing,
             field("service", o_.service), field("local", text(o_.local)), field("remote", text(remote)),
             field("direction", to_string(e.direction)));
}

void OverlaySessions::link_down(const base::PeerPubkey& remote) {
  const Key key = address_of(remote);
  std::lock_guard lock(mu_);
  up_.erase(key);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    ZLOG_DEBUG(kOverlayTarget, "no active session found on peer disconnection", field("service", o_.service),
               field("local", text(o_.local)), field("remote", text(remote)));
    return;
  }
  Entry& e = it->second;
  switch (e.state) {
    case State::Running:
    case State::GracePeriod: start_grace(remote, e); break;
    case State::ShuttingDown: e.reconnect_after_shutdown = false; break;
  }
}

void OverlaySessions::start_grace(const base::PeerPubkey& remote, Entry& e) {
  const auto period = o_.grace_period();
  if (!period) {
    begin_shutdown(remote, e);
    return;
  }
  ZLOG_DEBUG(kOverlayTarget, o_.texts.entering_grace, field("service", o_.service),
             field("remote", text(remote)), field("grace_period_ms", static_cast<std::uint64_t>(period->count())));
  e.state = State::GracePeriod;
  const std::uint64_t grace = ++e.grace;
  // Detached: it runs to its end and then only looks at the entry through a weak reference.
  (void)o_.executor.spawn_unscoped(
      utils::TaskSpan::named(task_name(o_.service, "_grace_period"), logging::Level::Debug, field("remote", text(remote))),
      grace_task(weak_from_this(), remote, grace, *period));
}

void OverlaySessions::begin_shutdown(const base::PeerPubkey& remote, Entry& e) {
  e.state = State::ShuttingDown;
  auto task = std::exchange(e.task, std::nullopt);
  if (!e.shutdown_tx->send(true)) {
    ZLOG_WARN(kOverlayTarget, o_.texts.signal_failed, field("service", o_.service),
              field("remote", text(remote)));
  }
  if (!task) return;
  (void)o_.executor.spawn_unscoped(
      utils::TaskSpan::named(task_name(o_.service, "_disconnection_handler"), logging::Level::Debug,
                             field("remote", text(remote))),
      shutdown_task(weak_from_this(), remote, std::move(*task)));
}

runtime::Task<void> OverlaySessions::grace_task(std::weak_ptr<OverlaySessions> weak, base::PeerPubkey remote,
                                                std::uint64_t grace, std::chrono::milliseconds period) {
  auto sleeping = sleep_for(period);
  co_await std::move(sleeping);
  auto self = weak.lock();
  if (!self) co_return;
  std::lock_guard lock(self->mu_);
  auto it = self->entries_.find(address_of(remote));
  if (it == self->entries_.end()) co_return;
  Entry& e = it->second;
  if (e.state != State::GracePeriod || e.grace != grace) co_return;
  ZLOG_INFO(kOverlayTarget, self->o_.texts.grace_expired,
            field("service", self->o_.service), field("remote", address_text(remote)));
  self->begin_shutdown(remote, e);
}

runtime::Task<void> OverlaySessions::shutdown_task(std::weak_ptr<OverlaySessions> weak, base::PeerPubkey remote,
                                                   utils::KronTaskHandle<void> task) {
  (void)co_await task.join();
  auto self = weak.lock();
  if (!self) co_return;
  std::lock_guard lock(self->mu_);
  auto it = self->entries_.find(address_of(remote));
  // An incoming session removes its own entry as it ends; an entry made since is a new session.
  if (it == self->entries_.end() || it->second.state != State::ShuttingDown) {
    ZLOG_WARN(kOverlayTarget, self->o_.texts.entry_missing, field("service", self->o_.service),
              field("remote", address_text(remote)));
    co_return;
  }
  Entry& e = it->second;
  ZLOG_DEBUG(kOverlayTarget, self->o_.texts.task_shut_down, field("service", self->o_.service),
             field("remote", address_text(remote)),
             field("session_duration_ms", static_cast<std::uint64_t>(
                                              std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  time::Instant::now() - e.started_at)
                                                  .count())));
  if (e.reconnect_after_shutdown && !self->stopped_ && self->data_sync_on()) {
    self->start_connector(remote, e);
    co_return;
  }
  self->entries_.erase(it);
}

runtime::Task<void> OverlaySessions::connector(base::PeerPubkey remote, runtime::watch::Receiver<bool> shutdown,
                                               std::uint64_t id) {
  std::weak_ptr<OverlaySessions> weak = weak_from_this();
  auto looping = connect_loop(remote, std::move(shutdown));
  const ConnectorEnd end = co_await std::move(looping);
  // A raised stop flag belongs to a shutdown, which reaps the entry itself.
  if (end == ConnectorEnd::Stopped) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  std::lock_guard lock(self->mu_);
  const Key key = address_of(remote);
  auto it = self->entries_.find(key);
  if (it == self->entries_.end() || it->second.id != id || it->second.state == State::ShuttingDown) co_return;
  Entry& e = it->second;
  // The handle is this task's own: let go of it without aborting the task that is ending.
  if (e.task) e.task->set_scoped(false);
  // Data sync came back on after this connector found it off: the switch's watch saw this entry
  // and left the link to it.
  if (end == ConnectorEnd::DataSyncOff && !self->stopped_ && self->data_sync_on() && self->up_.contains(key)) {
    self->start_connector(remote, e);
    co_return;
  }
  // Left in place, the entry would refuse the remote's streams and this side's next link-up for
  // a session that nobody runs.
  self->entries_.erase(it);
  ZLOG_DEBUG(kOverlayTarget, self->o_.texts.removed, field("service", self->o_.service),
             field("remote", address_text(remote)));
}

runtime::Task<OverlaySessions::ConnectorEnd> OverlaySessions::connect_loop(base::PeerPubkey remote,
                                                                           runtime::watch::Receiver<bool> shutdown) {
  // Copies: the task outlives nothing of the object but may run while it is being torn down.
  const std::string topic = o_.topic;
  const std::string service = o_.service;
  const std::weak_ptr<link2::host::IEndpoint> weak_endpoint = o_.endpoint;
  const SessionRunner run = o_.run;
  const runtime::watch::Receiver<bool> data_sync = o_.data_sync;
  const OverlayTexts texts = o_.texts;
  std::chrono::milliseconds delay = kInitialBackoff;
  bool first = true;
  for (;;) {
    if (!first) {
      auto sleeping = sleep_for(delay);
      co_await std::move(sleeping);
    }
    first = false;
    if (*shutdown.borrow()) co_return ConnectorEnd::Stopped;
    auto endpoint = weak_endpoint.lock();
    if (!endpoint) {
      ZLOG_DEBUG(kOverlayTarget, texts.bus_gone,
                 field("service", service), field("remote", address_text(remote)));
      co_return ConnectorEnd::EndpointGone;
    }
    if (!*data_sync.borrow()) {
      ZLOG_DEBUG(kOverlayTarget, "OVL connector task ending - data sync is disabled", field("service", service),
                 field("remote", address_text(remote)));
      co_return ConnectorEnd::DataSyncOff;
    }
    // No structured bindings in coroutines: the compiler loses track of them across suspensions.
    auto channel = runtime::mpsc::unbounded_channel<SharedBytes>();
    auto tx = std::move(channel.first);
    auto rx = std::move(channel.second);
    auto connecting = link2::host::ConnectionBuilder(endpoint, remote, topic).on_message(std::move(tx)).finish_async();
    auto connected = co_await std::move(connecting);
    endpoint.reset();
    if (!connected) {
      ZLOG_DEBUG(kOverlayTarget, texts.connect_failed, field("service", service),
                 field("remote", address_text(remote)),
                 field("error", std::string(link2::host::variant_name(connected.error()))));
      delay = next_backoff(delay);
      continue;
    }
    ZLOG_TRACE(kOverlayTarget, texts.connected, field("service", service),
               field("remote", address_text(remote)));
    // Named before it is awaited on: the compiler mishandles temporaries inside an await.
    SessionStream session{std::move(*connected), std::move(rx), Direction::Outgoing, shutdown};
    auto running = run(std::move(session));
    co_await std::move(running);
    delay = kInitialBackoff;
  }
}

std::optional<OverlaySessions::EntryView> OverlaySessions::entry(const base::PeerPubkey& remote) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(address_of(remote));
  if (it == entries_.end()) return std::nullopt;
  return EntryView{it->second.state, it->second.direction, it->second.reconnect_after_shutdown};
}

std::size_t OverlaySessions::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

runtime::Task<void> OverlaySessions::shutdown() {
  watcher_.reset();
  std::vector<utils::KronTaskHandle<void>> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    acceptor_.reset();
    for (auto& [key, e] : entries_) {
      (void)e.shutdown_tx->send(true);
      e.state = State::ShuttingDown;
      ++e.grace;
      if (auto t = std::exchange(e.task, std::nullopt)) tasks.push_back(std::move(*t));
    }
  }
  for (auto& t : tasks) (void)co_await t.join();
}

}  // namespace zelto::peer::overlay
