/*
 * Runs the client side of the BLE transport: it turns heard advertisements into peers, dials them
 * when the connection manager asks, and follows their links until they end. Platform events arrive
 * on one channel and are handled in order by the main task, while a watcher drops peripherals that
 * have gone silent. Both edit one peer list and tell the manager what appeared or disappeared,
 * holding the report lock throughout so that reports keep the order of the changes. A connect runs
 * outside both tasks and meets them through the link's mutex, its notify and its outcome sender.
 * Locks nest as report lock, list, link.
 */
#include "transport_ble/central.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "time/backend.h"
#include "time/generic.h"
#include "transport_ble/connect_error.h"
#include "transport_ble/metrics.h"
#include "transports/transport/services.h"
#include "utils/task_executor.h"

namespace zelto::transport_ble {

namespace central_detail {

using logging::field;
using transports::ConnectError;
using transports::PeerConnection;
using ConnectResult = std::expected<PeerConnection, ConnectError>;

constexpr std::string_view kTransport = "ble";
constexpr std::string_view kRole = "client";
constexpr std::string_view kSource = "ble";
// The 20 bytes a central's announce may take when it is handed to a peripheral.
constexpr std::size_t kScanAnnounceBudget = 20;
// Events are handled one at a time; the bound only guards a loop that stopped advancing.
constexpr std::uint64_t kMaxEvents = std::uint64_t{1} << 62;
// Compared with a strict less-than, so a connection of 4999 ms counts as short and one of exactly
// 5000 ms as normal.
constexpr time::Duration kShortConnection = std::chrono::seconds(5);

// The central's GATT writes reach the peripheral's write characteristics.
class ClientGattRadio final : public GattRadio {
 public:
  ClientGattRadio(std::shared_ptr<BleClientFfi> platform, DeviceId device)
      : platform_(std::move(platform)), device_(device) {}
  GattSendResult write(SendType type, std::span<const std::uint8_t> bytes) override {
    return platform_->write_to_peripheral(type, device_, bytes);
  }
  // After a protocol error of the reliable channel: the disconnect event ends the link.
  void disconnect() override { platform_->disconnect_peripheral(device_); }

 private:
  std::shared_ptr<BleClientFfi> platform_;
  DeviceId device_;
};

// Connecting counts as linked, so that a dial still in progress is cancelled along with links that
// are up.
bool is_linked(LinkState state) { return state == LinkState::Connected || state == LinkState::Connecting; }

// A link that is up (or coming up) is ended from this side: marked so (when `ours`) under its
// lock, then the platform asked with no lock held.
void disconnect_if_linked(const std::shared_ptr<BleClientFfi>& platform, PeripheralLink& link, const DeviceId& device,
                          bool ours = true) {
  // The link's state is left as it is here: it changes when the platform's event arrives, or in
  // notify_removed. With `ours` false the disconnect is still asked for, but it is not recorded as
  // started from this side.
  bool disconnect = false;
  {
    std::lock_guard lock(link.mutex);
    if (is_linked(link.state)) {
      if (ours) link.locally_initiated = true;
      disconnect = true;
    }
  }
  if (disconnect) platform->disconnect_peripheral(device);
}

std::string announce_text(const std::optional<transports::RemoteDiscoveryAnnounce>& announce) {
  return announce ? announce->raw : std::string();
}

// What a role task does with the manager once the list's lock is let go, in the order decided.
struct Report {
  enum class Kind : std::uint8_t { Appeared, Disappeared } kind;
  // Used for a disappearance; an appearance carries its id inside the peer.
  transports::ConnectionId id;
  // Set for an appearance and null for a disappearance.
  transports::BoxedRemotePeer peer;
};

// Held jointly by the main task, the watcher and each remote peer handed to the manager, so it
// lives on while the manager still has a peer, even after both tasks have ended.
struct Shared {
  explicit Shared(utils::TaskExecutor executor) : executor(std::move(executor)) {}
  std::shared_ptr<BleClientFfi> platform;
  ConditionSink conditions;
  utils::TaskExecutor executor;
  service_registry::ServiceRegistry registry;
  transports::LocalDiscoveryAnnounce local_announce;
  std::shared_ptr<ClientPeerList> peers;
  // One set for all devices: L2CAP streams register with it, and the main task wakes them by
  // device.
  std::shared_ptr<L2capWakers> wakers = std::make_shared<L2capWakers>();
  // Orders the main task's and the watcher's reports: held from a list change to its reports.
  runtime::Mutex<std::monostate> report_lock;
  // Filled in by run_client before it handles its first event, hence before a remote peer that
  // reads it can exist.
  transports::TransportId transport_id;
  // Read from the parameters once, at creation; a later change of the switch has no effect on a
  // running client.
  bool tracing = false;
  // When an entry without an announce was last created. Read and written under the list's lock.
  std::optional<time::Instant> last_announceless;
};

GattLinkConfig client_gatt_config(bool tracing) {
  return GattLinkConfig{"transport_ble_worker_delay",
                        "BLE reliable sender protocol error, forcing disconnect",
                        "BLE reliable receiver protocol error, forcing disconnect", kClientTarget, tracing};
}

// The entry's link taken down: no longer linked, the stream's reader and writer woken, a
// waiting connect told.
void notify_removed(const ClientPeer& peer) {
  // The pointer is copied under the lock and used after it, so the GATT link is never called with
  // the link's mutex held.
  std::shared_ptr<GattLink> gatt;
  {
    std::lock_guard lock(peer.link->mutex);
    peer.link->state = LinkState::Disconnected;
    // Stays set for good. A connect that starts later sees it and does not leave a sender that
    // nobody would complete.
    peer.link->removed = true;
    peer.link->send_outcome_locked(0);
    gatt = peer.link->gatt;
  }
  gatt->disconnected();
}

// Under the list's lock: the link ended (a disconnect asked for when it is up), the entry
// removed from the manager once the lock is let go.
void discard_peer(const Shared& shared, const ClientPeer& peer, std::vector<Report>& reports) {
  // Must come before notify_removed, which sets the state to Disconnected: in the other order the
  // link would look idle and the platform would never be asked to end it.
  disconnect_if_linked(shared.platform, *peer.link, peer.device);
  notify_removed(peer);
  // Pushed whether or not the entry had been heard often enough to be reported, so the manager can
  // be told about an id it has not seen.
  reports.push_back(Report{Report::Kind::Disappeared, peer.id, nullptr});
}

runtime::Task<void> apply_reports(const SharedTransportManager& manager, std::vector<Report> reports) {
  if (reports.empty()) co_return;
  // One write lock covers the whole batch, so nobody sees the manager between the loss of an old
  // entry and the arrival of what replaces it. Callers hold the report lock but neither of the
  // plain mutexes, as this wait can suspend.
  auto guard = co_await manager->write();
  for (auto& report : reports) {
    if (report.kind == Report::Kind::Appeared) {
      (*guard)->peer_appeared(std::move(report.peer));
    } else {
      (*guard)->peer_disappeared(report.id);
    }
  }
}

class BleClientRemotePeerRef final : public transports::RemotePeerRef {
 public:
  BleClientRemotePeerRef(std::optional<transports::RemoteDiscoveryAnnounce> announce, transports::DiscoveryInfo info,
                         DeviceId device)
      : announce_(std::move(announce)), info_(std::move(info)), device_(device) {}
  // The device alone decides. Two entries for one device match even if their announces or
  // connection ids differ, and a reference of another transport never matches.
  bool is_same_peer(const transports::RemotePeerRef& other) const override {
    const auto* same = as<BleClientRemotePeerRef>(other);
    return same != nullptr && same->device_ == device_;
  }
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return announce_; }
  std::optional<transports::DiscoveryInfo> discovery_info() const override { return info_; }
  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }

 private:
  std::optional<transports::RemoteDiscoveryAnnounce> announce_;
  transports::DiscoveryInfo info_;
  DeviceId device_;
};

// The close hook of a connection: the link ended if it is still up, then the wait for the
// peripheral to be heard again (or removed), as after a failed connect.
runtime::Task<void> close_link(std::shared_ptr<PeripheralLink> link, std::shared_ptr<BleClientFfi> platform,
                               DeviceId device, transports::SharedFlag closed_locally,
                               runtime::oneshot::Receiver<std::uint8_t> outcome) {
  // The flag decides how the end is recorded: only a close that began here marks the link as
  // locally initiated. If the link has already gone down, nothing is asked of the platform.
  disconnect_if_linked(platform, *link, device, closed_locally.is_raised());
  auto heard = outcome.recv();
  (void)co_await std::move(heard);
}

class BleClientRemotePeer final : public transports::RemotePeerIfc {
 public:
  BleClientRemotePeer(SharedClientPeer peer, std::shared_ptr<Shared> shared)
      : peer_(std::move(peer)),
        shared_(std::move(shared)),
        info_(transports::DiscoveryInfo::from_details(kSource, BleDiscoveryDetails{peer_->device.display()})) {}

  std::string debug() const override {
    return "BleClientRemotePeer { id: " + std::to_string(peer_->id.value) + ", transport_id: " +
           std::to_string(shared_->transport_id.value) + ", local_announce: " + shared_->local_announce.debug() +
           ", remote_announce: " + (peer_->announce ? peer_->announce->debug() : std::string("None")) + " }";
  }
  transports::ConnectionId id() const override { return peer_->id; }
  transports::TransportId transport_id() const override { return shared_->transport_id; }
  std::optional<transports::RemoteDiscoveryAnnounce> remote_announce() const override { return peer_->announce; }
  std::optional<base::PeerPubkey> peer_key() const override { return std::nullopt; }
  transports::ConnectionRole role() const override { return transports::ConnectionRole::Client; }
  transports::LegacyTransport transport_type() const override { return transports::LegacyTransport::Bluetooth; }
  transports::BoxedRemotePeerRef make_reference() const override {
    return std::make_unique<BleClientRemotePeerRef>(peer_->announce, info_, peer_->device);
  }
  types::DiscoveredPeerType connection_type() const override { return types::DiscoveredPeerType::Candidate; }
  transports::DiscoveryInfo discovery_info() const override { return info_; }
  // The coroutine is static and takes its own shared pointers, so it stays valid if this object is
  // destroyed while the connect is still waiting.
  runtime::Task<ConnectResult> connect() override { return run_connect(peer_, shared_); }

 private:
  static runtime::Task<ConnectResult> handshake(SharedClientPeer peer, std::shared_ptr<Shared> shared);
  static runtime::Task<ConnectResult> run_connect(SharedClientPeer peer, std::shared_ptr<Shared> shared);

  SharedClientPeer peer_;
  std::shared_ptr<Shared> shared_;
  transports::DiscoveryInfo info_;
};

runtime::Task<ConnectResult> BleClientRemotePeer::handshake(SharedClientPeer peer, std::shared_ptr<Shared> shared) {
  auto& link = *peer->link;
  if (shared->tracing) {
    ZLOG_INFO(kClientTarget, "BLE client initiating connection to peripheral", field("transport", kTransport),
              field("role", kRole), field("peer_addr", peer->device.display()),
              field("connection_id", peer->id.value), field("remote_announce", announce_text(peer->announce)));
  }
  // Fresh for each attempt. The link's copy is signalled by on_connection_state, and the wait
  // below is on this one; replacing the copy keeps an old attempt's signal from waking a new one.
  runtime::Notify notify;
  bool dial = false;
  {
    std::lock_guard lock(link.mutex);
    // Stored before the platform is asked to dial, since the event that answers may come as soon
    // as the call is made.
    link.connection_notify = notify;
    // Clears what an earlier connection left behind; otherwise an ordinary failure now would be
    // reported as ended by the peer.
    link.disconnect_reason.set(0);
    // A link that is already coming up is not dialled twice; this attempt waits for the same
    // event.
    dial = link.state == LinkState::Disconnected;
  }
  if (dial) shared->platform->connect_peripheral(peer->device);
  co_await notify.wait();

  // The wake-up comes for a connection and for a disconnection alike, so the state has to be read
  // to tell them apart. The lock is held to the end of the function, so no suspension may be added
  // below.
  std::lock_guard lock(link.mutex);
  if (link.state != LinkState::Connected) {
    co_return std::unexpected(
        BleConnectError(link.disconnect_reason.get() ? BleConnectError::Kind::PeerTerminated
                                                     : BleConnectError::Kind::FailedToConnect)
            .into_connect_error());
  }
  transports::BoxedAsyncIO stream;
  // The Connected event says which channel the platform opened. The L2CAP callbacks capture the
  // platform and device by value because the stream lives on after this coroutine.
  if (link.l2cap) {
    auto platform = shared->platform;
    const DeviceId device = peer->device;
    stream = std::make_unique<L2capStream>(L2capChannel{
        device,
        [platform, device](std::span<const std::uint8_t> bytes) { return platform->send_l2cap_to_peripheral(device, bytes); },
        [platform, device](std::span<std::uint8_t> buffer) { return platform->read_l2cap_from_peripheral(device, buffer); },
        shared->wakers});
  } else {
    stream = std::make_unique<GattStream>(link.gatt);
  }
  ZLOG_DEBUG(kClientTarget, "BLE client connection created, establishing TLS");
  auto connection = PeerConnection::raw_stream(peer->id, transports::ConnectionRole::Client, std::move(stream),
                                               ble_connection_settings());
  connection.remote_announce = peer->announce;
  connection.disconnect_reason = link.disconnect_reason;
  co_return connection;
}

// Makes one attempt with a time limit. Success returns at once and leaves the wait for the link's
// end to the close hook; failure and timeout first take the link down and wait here, so the
// manager gets its error only when a new dial makes sense.
runtime::Task<ConnectResult> BleClientRemotePeer::run_connect(SharedClientPeer peer, std::shared_ptr<Shared> shared) {
  const time::Instant start = time::Instant::now();
  // The value sent is never looked at: what matters is that the wait ends, whether by a send or by
  // the loss of the sender.
  auto outcome = runtime::oneshot::channel<std::uint8_t>();
  runtime::oneshot::Receiver<std::uint8_t> outcome_rx = std::move(outcome.second);
  {
    // Declared before the lock, so an unused sender is destroyed after the mutex is released.
    // Storing a new one replaces a sender left by an earlier attempt, which ends that attempt's
    // wait.
    runtime::oneshot::Sender<std::uint8_t> outcome_tx = std::move(outcome.first);
    std::lock_guard lock(peer->link->mutex);
    // A peripheral already forgotten is never heard of again: its sender goes here, so the wait
    // after a failure ends at once instead of never.
    if (!peer->link->removed) peer->link->outcome.emplace(std::move(outcome_tx));
  }
  auto attempt = handshake(peer, shared);
  auto raced = co_await time::timeout(kConnectTimeout, std::move(attempt));

  std::optional<ConnectError> error;
  // Two layers of result: an empty outer one means that time ran out, and an outer value holding
  // an error means that the attempt itself failed.
  if (raced && raced->has_value()) {
    ble_metrics::record_connection_attempt(ble_metrics::AttemptOutcome::Established, time::Instant::now() - start);
    if (shared->tracing) {
      ZLOG_INFO(kClientTarget, "BLE client connection ready", field("transport", kTransport), field("role", kRole),
                field("peer_addr", peer->device.display()), field("connection_id", peer->id.value),
                field("remote_announce", announce_text(peer->announce)));
    }
    PeerConnection connection = std::move(**raced);
    // The hook takes over the receiver, so the outcome sender left in the link now serves the end
    // of this connection and not the end of the attempt.
    set_close_signal(connection, close_link(peer->link, shared->platform, peer->device, connection.closed_locally,
                                            std::move(outcome_rx)));
    co_return connection;
  }
  if (raced) {
    error = raced->error();
    if (shared->tracing) {
      ZLOG_INFO(kClientTarget, "BLE client connection failed", field("transport", kTransport), field("role", kRole),
                field("peer_addr", peer->device.display()), field("connection_id", peer->id.value),
                field("error", error->message()));
    }
    ble_metrics::record_connection_attempt(ble_metrics::AttemptOutcome::Failed);
  } else {
    error = ConnectError::of(ConnectError::Kind::Timeout);
    if (shared->tracing) {
      // The 15 logged here is a literal and is not computed from kConnectTimeout, so a change to
      // that constant has to be repeated here.
      ZLOG_INFO(kClientTarget, "BLE client connection timed out", field("transport", kTransport), field("role", kRole),
                field("peer_addr", peer->device.display()), field("connection_id", peer->id.value),
                field("timeout_secs", std::int64_t{15}));
    }
    ble_metrics::record_connection_attempt(ble_metrics::AttemptOutcome::TimedOut);
  }
  // After a timeout the link may still be coming up. It has to go down, because advertisements
  // complete the wait below only while the link is disconnected.
  disconnect_if_linked(shared->platform, *peer->link, peer->device);
  // Reported once the peripheral is heard again while disconnected, or goes, so that the manager
  // does not dial a link that is still winding down.
  auto heard = outcome_rx.recv();
  (void)co_await std::move(heard);
  // Read again after the wait, since the disconnect event may have arrived during it. An attempt
  // that timed out is thus reported as ended by the peer when the platform gives that as the
  // reason.
  if (peer->link->disconnect_reason.get()) {
    co_return std::unexpected(BleConnectError(BleConnectError::Kind::PeerTerminated).into_connect_error());
  }
  co_return std::unexpected(std::move(*error));
}

// ---------------------------------------------------------------- main task

// Stops scanning and takes every link down when the main task ends, however it ends; the
// manager is not told.
struct EndGuard {
  std::shared_ptr<Shared> shared;
  ~EndGuard() {
    // Scanning stops before the list is emptied, so that the platform is not asked to go on
    // listening for peers that are being dropped.
    shared->platform->stop_scanning();
    std::vector<SharedClientPeer> peers;
    {
      std::lock_guard lock(shared->peers->mutex);
      // The list is emptied under its lock and the links are taken down after it, so the platform
      // is called with neither mutex held. The same list was returned to the transport's creator,
      // who sees it empty from here on.
      peers.swap(shared->peers->peers);
    }
    // The disconnect again comes first, as notify_removed marks the link as down. A connect still
    // waiting on one of these links is released by the outcome it sends.
    for (const auto& peer : peers) {
      disconnect_if_linked(shared->platform, *peer->link, peer->device);
      notify_removed(*peer);
    }
  }
};

// Two absent announces do not count as the same, so entries without one are never taken for one
// another.
bool same_announce(const std::optional<transports::RemoteDiscoveryAnnounce>& a,
                   const std::optional<transports::RemoteDiscoveryAnnounce>& b) {
  return a && b && *a == *b;
}

// Under the list's lock.
void advertisement_heard(const std::shared_ptr<Shared>& shared, const SharedClientPeer& peer,
                         std::vector<Report>& reports) {
  bool report = false;
  {
    std::lock_guard lock(peer->link->mutex);
    auto& link = *peer->link;
    // Keeps the watcher from dropping the entry; it is refreshed even when the announce was
    // missing or could not be parsed.
    link.last_heard = time::Instant::now();
    ++link.heard_count;
    // The count restarts at zero on each disconnect, so a waiting connect or close hook needs new
    // sightings. Were kReportAfterHeard 2, the second advertisement after the link went down would
    // complete the wait.
    if (link.heard_count >= kReportAfterHeard && link.state == LinkState::Disconnected) link.send_outcome_locked(1);
    // An entry is reported once in its life. After a connection ends the manager is not told
    // again; it learns that the peripheral is back when the wait of that connection completes.
    if (!link.reported && link.heard_count >= kReportAfterHeard) {
      link.reported = true;
      report = true;
    }
  }
  if (!report) return;
  if (shared->tracing) {
    ZLOG_INFO(kClientTarget, "BLE peripheral discovered, ready to connect", field("transport", kTransport),
              field("role", kRole), field("peer_addr", peer->device.display()),
              field("connection_id", peer->id.value), field("remote_announce", announce_text(peer->announce)));
  }
  // The peer holds the entry by shared pointer, so it keeps working, and fails cleanly, after the
  // entry has left the list.
  reports.push_back(
      Report{Report::Kind::Appeared, peer->id, std::make_unique<BleClientRemotePeer>(peer, shared)});
}

// Matches an advertisement by device and by announce. Take a list of A with announce x and B with
// y, and hear C with x: if A is idle it is dropped and C gets an entry with a new id; if A is
// linked, C is ignored. Hearing B with x discards B's old entry in either case, and B gets a new
// one only if A was idle.
std::vector<Report> on_advertisement(const std::shared_ptr<Shared>& shared, const AdvertisementHeard& event) {
  std::optional<transports::RemoteDiscoveryAnnounce> announce;
  // An announce that does not parse is treated like a missing one: it can refresh a known device
  // but never replaces its announce.
  if (event.announce) {
    auto parsed = transports::RemoteDiscoveryAnnounce::from_str(*event.announce);
    if (parsed) announce = std::move(*parsed);
  }
  std::vector<Report> reports;
  std::lock_guard lock(shared->peers->mutex);
  auto& peers = shared->peers->peers;
  bool found = false;
  // Walks from the end, so erasing entry i moves only entries that were already visited.
  for (std::size_t i = peers.size(); i-- > 0;) {
    // A copy of the pointer, not a reference: the entry is still needed after it has been erased
    // from the list.
    const SharedClientPeer peer = peers[i];
    if (peer->device == event.device) {
      // A known device heard without an announce is simply the same peer. One that had none and
      // now sends one goes to the other branch and starts over as a new entry.
      if (same_announce(peer->announce, announce) || !announce) {
        advertisement_heard(shared, peer, reports);
        found = true;
      } else {
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        discard_peer(*shared, *peer, reports);
      }
    } else if (same_announce(peer->announce, announce)) {
      // The same announce from another device means that the peripheral has changed its address. A
      // link in use outweighs the new address; an idle entry gives way to it.
      bool linked = false;
      {
        std::lock_guard link_lock(peer->link->mutex);
        linked = peer->link->state != LinkState::Disconnected;
      }
      if (linked) {
        found = true;
      } else {
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        discard_peer(*shared, *peer, reports);
      }
    }
  }
  if (found) return reports;
  const time::Instant now = time::Instant::now();
  if (!announce) {
    // Limits how often entries without an announce are created, over all devices together. Known
    // devices are not affected, as they returned above.
    if (shared->last_announceless && now - *shared->last_announceless < kAnnouncelessSpacing) return reports;
    shared->last_announceless = now;
  }
  ZLOG_TRACE(kClientTarget,
             "BleClient new AdvertisementHeard from announce " + (announce ? announce->debug() : std::string("None")));
  // The sighting that creates the entry is not counted, so the peer is reported only after
  // kReportAfterHeard further ones.
  auto peer = std::make_shared<ClientPeer>();
  peer->announce = std::move(announce);
  peer->device = event.device;
  peer->id = transports::ConnectionId{shared->registry.get<utils::TransportIdCounter>()->next()};
  peer->link = std::make_shared<PeripheralLink>();
  // Starts the silence limit now; a peripheral never heard again is dropped by the watcher without
  // having been offered for a connect.
  peer->link->last_heard = now;
  peer->link->gatt = GattLink::create(client_gatt_config(shared->tracing),
                                      std::make_shared<ClientGattRadio>(shared->platform, event.device),
                                      shared->executor);
  peers.push_back(std::move(peer));
  return reports;
}

void log_link(const Shared& shared, const ClientPeer& peer, logging::Level level, std::string_view message,
              std::uint32_t connection_count, bool with_count) {
  if (!shared.tracing) return;
  (void)with_count;
  ZLOG_EVENT(level, kClientTarget, message, field("transport", kTransport), field("role", kRole),
             field("peer_addr", peer.device.display()), field("connection_id", peer.id.value),
             field("remote_announce", announce_text(peer.announce)),
             field("connection_count", std::int64_t{connection_count}));
}

// Applies one platform event to one entry. Fields change under the link's mutex; the stream, the
// waiting connect, the metrics and most logs are served after it is released, from copies taken
// beforehand.
void on_connection_state(const Shared& shared, const ClientPeer& peer, const ConnectionStateChanged& event) {
  auto& link = *peer.link;
  std::unique_lock lock(link.mutex);
  ZLOG_TRACE(kClientTarget, "connection state changed, uuid = " + peer.device.display() + ", state = " +
                                std::string(link_state_name(event.state)) + ", mtu " + std::to_string(event.mtu));
  const LinkState previous = link.state;
  link.state = event.state;
  if (event.state == LinkState::Connected) {
    link.mtu = event.mtu;
    ++link.connection_count;
    link.l2cap = event.l2cap;
    // Doubles as the mark that the link was established; the disconnect branch tests for it.
    link.connected_at = time::Instant::now();
    ble_metrics::record_negotiated_mtu(event.mtu);
    const std::uint32_t count = link.connection_count;
    auto gatt = link.gatt;
    auto notify = link.connection_notify;
    lock.unlock();
    // The GATT link is started before the waiting connect is woken, because that connect wraps it
    // in a stream and hands it out.
    gatt->connected();
    if (notify) notify->notify();
    if (shared.tracing) {
      ZLOG_INFO(kClientTarget, "BLE connection to peripheral established", field("transport", kTransport),
                field("role", kRole), field("peer_addr", peer.device.display()),
                field("connection_id", peer.id.value), field("remote_announce", announce_text(peer.announce)),
                field("connection_count", std::int64_t{count}), field("l2cap", event.l2cap),
                field("mtu", std::int64_t{event.mtu}));
    }
    return;
  }
  // Connecting only stores the state. A second Disconnected stops here as well, so a link is
  // counted and logged as ended once.
  if (event.state != LinkState::Disconnected || previous == LinkState::Disconnected) return;
  // Both marks are taken and cleared together, so that the next connection of this entry starts
  // without them.
  const auto connected_at = std::exchange(link.connected_at, std::nullopt);
  const bool locally = std::exchange(link.locally_initiated, false);
  // Old sightings must not release the waiting connect: the peripheral has to be heard again after
  // this moment.
  link.heard_count = 0;
  const bool terminated = event.status == kGattStatusPeerTerminated;
  // Set before the waiting connect is notified, as it reads the reason to choose its error.
  link.disconnect_reason.set(terminated ? 1 : 0);
  const std::uint32_t count = link.connection_count;
  auto gatt = link.gatt;
  auto notify = link.connection_notify;
  lock.unlock();
  // Fresh machines for the next connection, message ids from 0; the stream's reader and writer
  // find the link down.
  gatt->disconnected();
  if (notify) notify->notify();

  const time::Instant now = time::Instant::now();
  // The link went from connecting straight to disconnected, so there is no duration to judge; this
  // is counted as a failure before establishment whatever status the event carries.
  if (!connected_at) {
    ble_metrics::record_disconnect(ble_metrics::DisconnectKind::GattErrorPreEstablish);
    if (shared.tracing) {
      ZLOG_WARN(kClientTarget, "BLE peripheral disconnected before connection was established",
                field("transport", kTransport), field("role", kRole), field("peer_addr", peer.device.display()),
                field("connection_id", peer.id.value), field("remote_announce", announce_text(peer.announce)),
                field("connection_count", std::int64_t{count}), field("locally_initiated", locally),
                field("gatt_error", event.status.has_value()),
                field("gatt_status", std::int64_t{event.status.value_or(-1)}));
    }
    return;
  }
  // Held at zero if the clock reads earlier than the start, so a negative duration never reaches
  // the log.
  const time::Duration lasted = now < *connected_at ? time::Duration{} : now - *connected_at;
  const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count();
  if (lasted < kShortConnection) {
    ble_metrics::record_disconnect(ble_metrics::DisconnectKind::Short);
    if (shared.tracing) {
      ZLOG_WARN(kClientTarget, "BLE peripheral disconnected after short connection", field("transport", kTransport),
                field("role", kRole), field("peer_addr", peer.device.display()),
                field("connection_id", peer.id.value), field("remote_announce", announce_text(peer.announce)),
                field("connection_count", std::int64_t{count}), field("duration_ms", std::int64_t{duration_ms}),
                field("locally_initiated", locally));
    }
  } else {
    ble_metrics::record_disconnect(ble_metrics::DisconnectKind::Normal);
    if (shared.tracing) {
      ZLOG_INFO(kClientTarget, "BLE peripheral disconnected", field("transport", kTransport), field("role", kRole),
                field("peer_addr", peer.device.display()), field("connection_id", peer.id.value),
                field("remote_announce", announce_text(peer.announce)),
                field("connection_count", std::int64_t{count}), field("duration_ms", std::int64_t{duration_ms}),
                field("locally_initiated", locally));
    }
  }
}

// Copies the pointers, so events are applied without the list's lock and an entry survives being
// removed meanwhile. An unknown device gives an empty list, and its event is dropped.
std::vector<SharedClientPeer> peers_of(const Shared& shared, const DeviceId& device) {
  std::vector<SharedClientPeer> out;
  std::lock_guard lock(shared.peers->mutex);
  for (const auto& peer : shared.peers->peers) {
    if (peer->device == device) out.push_back(peer);
  }
  return out;
}

// Once a second, removes idle entries whose last advertisement is older than the silence limit. It
// ends when the timer does or when the main task lets go of its handle.
runtime::Task<void> watch_silence(std::shared_ptr<Shared> shared, SharedTransportManager manager) {
  auto ticks = time::interval(std::chrono::seconds(1));
  for (std::uint64_t n = 0; n < kMaxEvents; ++n) {
    auto tick = ticks.tick();
    auto ticked = co_await std::move(tick);
    if (!ticked) co_return;
    // Taken before the list's lock and held until the reports are delivered, so the main task
    // cannot add a peer and report it between this removal and its report.
    auto order = co_await shared->report_lock.lock();
    std::vector<Report> reports;
    {
      std::lock_guard lock(shared->peers->mutex);
      auto& peers = shared->peers->peers;
      const time::Instant now = time::Instant::now();
      // The index moves only past entries that stay; after an erase the next entry is already at
      // i.
      for (std::size_t i = 0; i < peers.size();) {
        const SharedClientPeer peer = peers[i];
        bool silent = false;
        {
          std::lock_guard link_lock(peer->link->mutex);
          // A linked entry never expires, however long ago it was heard, as only an idle one is
          // expected to advertise.
          silent = peer->link->state == LinkState::Disconnected && now - peer->link->last_heard > kSilenceLimit;
        }
        if (!silent) {
          ++i;
          continue;
        }
        if (shared->tracing) {
          ZLOG_INFO(kClientTarget, "BLE peripheral advertisement timed out, removing peer",
                    field("transport", kTransport), field("role", kRole), field("peer_addr", peer->device.display()),
                    field("connection_id", peer->id.value), field("remote_announce", announce_text(peer->announce)));
        }
        peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(i));
        discard_peer(*shared, *peer, reports);
      }
    }
    // The list's lock was released with the block above, because a plain mutex must not be held
    // across a suspension; the report lock still is.
    auto apply = apply_reports(manager, std::move(reports));
    co_await std::move(apply);
  }
}

runtime::Task<void> run_client(std::shared_ptr<Shared> shared, SharedTransportManager manager,
                               runtime::mpsc::Receiver<CentralEvent> events, utils::KronTaskHandle<void> watcher) {
  // Built before the first wait, so scanning stops even if the task is cancelled while it is still
  // asking the manager for its id.
  EndGuard guard{shared};
  {
    auto reading = co_await manager->read();
    shared->transport_id = (*reading)->transport_id();
  }
  for (std::uint64_t n = 0; n < kMaxEvents; ++n) {
    auto next = events.recv();
    auto received = co_await std::move(next);
    // A closed channel ends the task just as a released handle does.
    if (!received) break;
    CentralEvent event = std::move(*received);
    if (std::holds_alternative<HandleReleased>(event)) break;
    if (const auto* scanning = std::get_if<ScanningStateChanged>(&event)) {
      ZLOG_INFO(kClientTarget, "Bluetooth Client - platform state changed",
                field("condition", std::int64_t{static_cast<std::int64_t>(scanning->condition)}));
      // Any condition but Ok empties the list: the platform can no longer vouch for these
      // peripherals, and each has to be heard afresh later.
      if (scanning->condition != transports::TransportCondition::Ok) {
        auto order = co_await shared->report_lock.lock();
        std::vector<Report> reports;
        {
          std::lock_guard lock(shared->peers->mutex);
          std::vector<SharedClientPeer> peers;
          peers.swap(shared->peers->peers);
          for (const auto& peer : peers) discard_peer(*shared, *peer, reports);
        }
        auto apply = apply_reports(manager, std::move(reports));
        co_await std::move(apply);
      }
      // Told after the manager has dropped the peers, and also when the condition is Ok. The sink
      // may be empty.
      if (shared->conditions) shared->conditions(kBleConditionSource, scanning->condition);
    } else if (const auto* heard = std::get_if<AdvertisementHeard>(&event)) {
      auto order = co_await shared->report_lock.lock();
      // The list's lock is taken and released inside on_advertisement; only the report lock spans
      // the wait for the manager.
      auto apply = apply_reports(manager, on_advertisement(shared, *heard));
      co_await std::move(apply);
    } else if (const auto* state = std::get_if<ConnectionStateChanged>(&event)) {
      // No report lock is needed, since a state change leaves the list as it is and tells the
      // manager nothing.
      for (const auto& peer : peers_of(*shared, state->device)) on_connection_state(*shared, *peer, *state);
    } else if (const auto* received_bytes = std::get_if<ReceivedFromPeripheral>(&event)) {
      for (const auto& peer : peers_of(*shared, received_bytes->device)) {
        peer->link->gatt->received(received_bytes->type, received_bytes->bytes);
      }
    } else if (const auto* mtu = std::get_if<PeripheralMtuUpdated>(&event)) {
      for (const auto& peer : peers_of(*shared, mtu->device)) {
        {
          std::lock_guard lock(peer->link->mutex);
          peer->link->mtu = mtu->mtu;
        }
        // The entry keeps the value the platform gave, while the GATT link gets the clamped one.
        // The mutex is released before the call.
        peer->link->gatt->mtu_updated(clamp_mtu(mtu->mtu));
      }
    } else if (const auto* ready = std::get_if<PeripheralReadyToSend>(&event)) {
      for (const auto& peer : peers_of(*shared, ready->device)) peer->link->gatt->ready_to_send();
    } else if (const auto* l2cap_ready = std::get_if<PeripheralL2capReadyToSend>(&event)) {
      // Looked up by device and not through the list, so a stream whose entry is already gone can
      // still be woken.
      shared->wakers->wake_writer(l2cap_ready->device);
    } else if (const auto* l2cap_data = std::get_if<PeripheralL2capDataAvailable>(&event)) {
      shared->wakers->wake_reader(l2cap_data->device);
    } else if (const auto* flush = std::get_if<TestFlush>(&event)) {
      shared->platform->test_flush(flush->flag);
    }
  }
  // The watcher ends with the main task.
  { auto ended = std::move(watcher); }
}

}  // namespace central_detail

// The caller holds the link's mutex. Taking the sender out first means that a wait is completed at
// most once, and a call with nobody waiting does nothing.
void PeripheralLink::send_outcome_locked(std::uint8_t value) {
  if (auto taken = std::exchange(outcome, std::nullopt)) (void)std::move(*taken).send(value);
}

types::Value BleDiscoveryDetails::to_value() const {
  return types::Value(types::ValueObject{{"uuid", types::Value(uuid)}});
}

BleClientTransport create_ble_client_transport(transports::LocalDiscoveryAnnounce local_announce,
                                               const transports::AppName& app_name, SharedTransportManager manager,
                                               ConditionSink conditions, std::shared_ptr<BleClientFfi> platform,
                                               runtime::mpsc::Receiver<CentralEvent> events,
                                               service_registry::ServiceRegistry registry) {
  using namespace central_detail;
  // The executor and the tracing switch are read from the registry before it is moved into the
  // shared state.
  auto shared = std::make_shared<Shared>(*registry.get<utils::TaskExecutor>());
  shared->platform = std::move(platform);
  shared->conditions = std::move(conditions);
  shared->tracing = registry.get<configuration::ParameterStore>()->get<bool>("transports_ble_topology_tracing_enabled");
  shared->registry = std::move(registry);
  shared->local_announce = std::move(local_announce);
  shared->peers = std::make_shared<ClientPeerList>();

  // The watcher gets a copy of the manager, and its handle is moved into the main task below, so
  // dropping the one returned handle ends both.
  auto watcher = shared->executor.spawn_scoped(utils::TaskSpan::named("transport_ble_client_watcher"),
                                               watch_silence(shared, manager));
  // The announce is cut to 20 bytes for scanning only; the full one stays in the shared state.
  const std::string scan_announce = shared->local_announce.serialize_max_len(kScanAnnounceBudget);
  const std::vector<std::uint8_t> announce_bytes(scan_announce.begin(), scan_announce.end());
  // Scanning may begin before the main task runs: events wait in the channel until it reads them.
  shared->platform->start_scanning(service_uuid(app_name), announce_bytes);
  auto peers = shared->peers;
  auto task = shared->executor.spawn_scoped(utils::TaskSpan::named("ble_client"),
                                            run_client(shared, std::move(manager), std::move(events), std::move(watcher)));
  return BleClientTransport{std::move(task), std::move(peers)};
}

}  // namespace zelto::transport_ble
