#include "transport_ble/peripheral.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "text_utils/utf8.h"
#include "transport_ble/streams.h"
#include "transports/transport/services.h"
#include "utils/task_executor.h"

namespace zelto::transport_ble {

namespace peripheral_detail {

using logging::field;

constexpr std::string_view kTransport = "ble";
constexpr std::string_view kRole = "server";
// The bytes the advertised announce may take.
constexpr std::size_t kAdvertiseAnnounceBudget = 23;
constexpr std::uint64_t kMaxEvents = std::uint64_t{1} << 62;
constexpr time::Duration kShortConnection = std::chrono::seconds(5);

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

struct Shared {
  explicit Shared(utils::TaskExecutor executor) : executor(std::move(executor)) {}
  std::shared_ptr<BleServerFfi> platform;
  SharedTransportManager manager;
  ConditionSink conditions;
  utils::TaskExecutor executor;
  service_registry::ServiceRegistry registry;
  std::array<std::uint8_t, 16> service{};
  std::vector<std::uint8_t> advertised;
  std::shared_ptr<CentralMap> centrals;
  std::shared_ptr<L2capWakers> wakers = std::make_shared<L2capWakers>();
  bool tracing = false;
  bool advertising = false;
};

// A peripheral's notifications reach the central's subscriptions. A protocol error of the
// reliable channel ends the connection without touching the platform link, which is the
// central's to end: the link's stream fails from then on.
class ServerGattRadio final : public GattRadio {
 public:
  ServerGattRadio(std::shared_ptr<BleServerFfi> platform, DeviceId device, std::weak_ptr<CentralInner> inner,
                  utils::TaskExecutor executor)
      : platform_(std::move(platform)), device_(device), inner_(std::move(inner)), executor_(std::move(executor)) {}
  GattSendResult write(SendType type, std::span<const std::uint8_t> bytes) override {
    return platform_->notify_to_central(type, device_, bytes);
  }
  void disconnect() override {
    auto inner = inner_.lock();
    if (!inner) return;
    inner->state.store(CentralInner::kTerminated);
    // Called under the link's own lock: the link is taken down from a task of its own.
    (void)executor_.spawn_unscoped(utils::TaskSpan::named("transport_ble_server_terminate"), take_down(inner_));
  }

 private:
  static runtime::Task<void> take_down(std::weak_ptr<CentralInner> weak) {
    if (auto inner = weak.lock()) inner->gatt->disconnected();
    co_return;
  }

  std::shared_ptr<BleServerFfi> platform_;
  DeviceId device_;
  std::weak_ptr<CentralInner> inner_;
  utils::TaskExecutor executor_;
};

// The central's link taken down: its stream's reader and writer find it gone.
void take_down(const ServerPeer& peer) {
  peer.inner->state.store(CentralInner::kRemoved);
  peer.inner->gatt->disconnected();
}

runtime::Task<void> report_disappeared(SharedTransportManager manager, std::vector<transports::ConnectionId> ids) {
  if (ids.empty()) co_return;
  auto guard = co_await manager->write();
  for (const auto& id : ids) (*guard)->peer_disappeared(id);
}

// Every central removed and advertising stopped; returns the ids the manager is to forget.
std::vector<transports::ConnectionId> drop_all_centrals(Shared& shared) {
  std::map<DeviceId, SharedServerPeer> centrals;
  {
    std::lock_guard lock(shared.centrals->mutex);
    centrals.swap(shared.centrals->centrals);
  }
  std::vector<transports::ConnectionId> ids;
  for (const auto& entry : centrals) {
    take_down(*entry.second);
    ids.push_back(entry.second->id);
  }
  shared.platform->stop_advertising();
  return ids;
}

// However the main task ends, its centrals go and advertising stops; the manager is told from a
// task of its own, since the end may come by cancellation.
struct EndGuard {
  std::shared_ptr<Shared> shared;
  ~EndGuard() {
    auto ids = drop_all_centrals(*shared);
    if (ids.empty()) return;
    (void)shared->executor.spawn_unscoped(utils::TaskSpan::named("transport_ble_server_dropped"),
                                 report_disappeared(shared->manager, std::move(ids)));
  }
};

SharedServerPeer find_central(const Shared& shared, const DeviceId& device) {
  std::lock_guard lock(shared.centrals->mutex);
  auto it = shared.centrals->centrals.find(device);
  return it == shared.centrals->centrals.end() ? nullptr : it->second;
}

// The connection's close hook: a connection this side closed marks its central so.
runtime::Task<void> note_close(std::weak_ptr<CentralInner> weak, transports::SharedFlag closed_locally) {
  if (closed_locally.is_raised()) {
    if (auto inner = weak.lock()) inner->locally_closed.store(true);
  }
  co_return;
}

runtime::Task<void> on_finished_connecting(std::shared_ptr<Shared> shared, CentralFinishedConnecting event) {
  const std::string text = text_utils::utf8_lossy(event.announce);
  auto parsed = transports::RemoteDiscoveryAnnounce::from_str(text);
  if (!parsed) {
    if (shared->tracing) {
      ZLOG_WARN(kServerTarget, "BLE central connected with unparseable announce, dropping connection",
                field("transport", kTransport), field("role", kRole), field("peer_addr", event.device.display()),
                field("raw_announce", text), field("raw_announce_hex", hex_of(event.announce)));
    }
    co_return;
  }
  if (shared->tracing) {
    ZLOG_INFO(kServerTarget, "BLE central connected", field("transport", kTransport), field("role", kRole),
              field("peer_addr", event.device.display()), field("remote_announce", parsed->raw),
              field("l2cap", event.l2cap), field("mtu", std::int64_t{event.mtu}));
  }
  auto inner = std::make_shared<CentralInner>();
  inner->device = event.device;
  inner->announce = std::move(*parsed);
  inner->connected_at = time::Instant::now();
  inner->gatt = GattLink::create(
      GattLinkConfig{"transport_ble_retransmit_delay", "BLE reliable sender protocol error, terminating session",
                     "BLE reliable receiver protocol error, terminating session", kServerTarget, shared->tracing},
      std::make_shared<ServerGattRadio>(shared->platform, event.device, inner, shared->executor), shared->executor);
  inner->gatt->connected();
  inner->gatt->mtu_updated(clamp_mtu(event.mtu));
  auto peer = std::make_shared<ServerPeer>(
      ServerPeer{inner, transports::ConnectionId{shared->registry.get<utils::TransportIdCounter>()->next()}});

  // A new link of the same device replaces the old one.
  SharedServerPeer replaced;
  {
    std::lock_guard lock(shared->centrals->mutex);
    auto& slot = shared->centrals->centrals[event.device];
    replaced = std::exchange(slot, peer);
  }
  if (replaced) {
    take_down(*replaced);
    auto gone = report_disappeared(shared->manager, {replaced->id});
    co_await std::move(gone);
  }

  transports::BoxedAsyncIO stream;
  if (event.l2cap) {
    auto platform = shared->platform;
    const DeviceId device = event.device;
    stream = std::make_unique<L2capStream>(L2capChannel{
        device,
        [platform, device](std::span<const std::uint8_t> bytes) { return platform->send_l2cap_to_central(device, bytes); },
        [platform, device](std::span<std::uint8_t> buffer) { return platform->read_l2cap_from_central(device, buffer); },
        shared->wakers});
  } else {
    stream = std::make_unique<GattStream>(inner->gatt);
  }
  auto connection = transports::PeerConnection::raw_stream(peer->id, transports::ConnectionRole::Server,
                                                           std::move(stream), ble_connection_settings());
  set_close_signal(connection, note_close(inner, connection.closed_locally));
  auto guard = co_await shared->manager->write();
  (*guard)->on_connection_ready(std::move(connection));
}

runtime::Task<void> on_unsubscribed(std::shared_ptr<Shared> shared, DeviceId device) {
  SharedServerPeer removed;
  {
    std::lock_guard lock(shared->centrals->mutex);
    auto it = shared->centrals->centrals.find(device);
    if (it == shared->centrals->centrals.end()) co_return;
    removed = std::move(it->second);
    shared->centrals->centrals.erase(it);
  }
  if (shared->tracing) {
    const time::Instant now = time::Instant::now();
    const auto& inner = *removed->inner;
    const time::Duration lasted = now < inner.connected_at ? time::Duration{} : now - inner.connected_at;
    const auto duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(lasted).count();
    const auto level = lasted < kShortConnection ? logging::Level::Warn : logging::Level::Info;
    ZLOG_EVENT(level, kServerTarget,
               lasted < kShortConnection ? "BLE central disconnected after short connection" : "BLE central disconnected",
               field("transport", kTransport), field("role", kRole), field("peer_addr", device.display()),
               field("connection_id", removed->id.value), field("remote_announce", inner.announce.raw),
               field("duration_ms", std::int64_t{duration_ms}), field("locally_initiated", inner.locally_closed.load()));
  }
  take_down(*removed);
  // Once: the manager forgets the central's connection with the link that carried it.
  auto gone = report_disappeared(shared->manager, {removed->id});
  co_await std::move(gone);
}

runtime::Task<void> on_advertising_state(std::shared_ptr<Shared> shared, AdvertisingStateChanged event, bool enabled) {
  ZLOG_INFO(kServerTarget, "Bluetooth server - platform state report",
            field("condition", std::int64_t{static_cast<std::int64_t>(event.condition)}));
  if (shared->conditions) shared->conditions(kBleConditionSource, event.condition);
  if (event.condition == transports::TransportCondition::Ok) {
    if (enabled && !shared->advertising) {
      shared->platform->start_advertising(shared->service, shared->advertised);
      shared->advertising = true;
    }
    co_return;
  }
  if (!shared->advertising) co_return;
  shared->advertising = false;
  auto gone = report_disappeared(shared->manager, drop_all_centrals(*shared));
  co_await std::move(gone);
}

runtime::Task<void> on_enabled(std::shared_ptr<Shared> shared, bool enabled) {
  if (enabled && !shared->advertising) {
    ZLOG_INFO(kServerTarget, "server enabled state changed, starting BLE server advertising");
    shared->platform->start_advertising(shared->service, shared->advertised);
    shared->advertising = true;
  } else if (!enabled && shared->advertising) {
    ZLOG_INFO(kServerTarget, "server enabled state changed, stopping BLE server advertising");
    shared->advertising = false;
    auto gone = report_disappeared(shared->manager, drop_all_centrals(*shared));
    co_await std::move(gone);
  }
}

// The events of one central's link.
void on_link_event(Shared& shared, const PeripheralEvent& event) {
  if (const auto* received = std::get_if<ReceivedFromCentral>(&event)) {
    if (auto peer = find_central(shared, received->device)) peer->inner->gatt->received(received->type, received->bytes);
  } else if (const auto* mtu = std::get_if<CentralMtuUpdated>(&event)) {
    if (auto peer = find_central(shared, mtu->device)) peer->inner->gatt->mtu_updated(clamp_mtu(mtu->mtu));
  } else if (const auto* ready = std::get_if<CentralReadyToSend>(&event)) {
    if (auto peer = find_central(shared, ready->device)) peer->inner->gatt->ready_to_send();
  } else if (const auto* l2cap_ready = std::get_if<CentralL2capReadyToSend>(&event)) {
    shared.wakers->wake_writer(l2cap_ready->device);
  } else if (const auto* l2cap_data = std::get_if<CentralL2capDataAvailable>(&event)) {
    shared.wakers->wake_reader(l2cap_data->device);
  } else if (const auto* flush = std::get_if<TestFlush>(&event)) {
    if (!flush->flag) {
      shared.platform->test_flush(false);
    } else {
      std::size_t centrals = 0;
      {
        std::lock_guard lock(shared.centrals->mutex);
        centrals = shared.centrals->centrals.size();
      }
      for (std::size_t i = 0; i < centrals; ++i) shared.platform->test_flush(true);
    }
  }
}

runtime::Task<void> run_server(std::shared_ptr<Shared> shared, runtime::mpsc::Receiver<PeripheralEvent> events,
                               runtime::watch::Receiver<bool> enabled_watch) {
  EndGuard guard{shared};
  // One flag for both sources: the switch is looked at before each event, so a change is never
  // stuck behind a quiet channel nor an event behind a wait on the switch.
  runtime::Notify woken;
  events.notify_on(woken);
  enabled_watch.notify_on(woken);
  for (std::uint64_t n = 0; n < kMaxEvents; ++n) {
    if (enabled_watch.has_changed()) {
      const bool enabled = *enabled_watch.borrow_and_update();
      auto apply = on_enabled(shared, enabled);
      co_await std::move(apply);
      continue;
    }
    auto received = events.try_recv();
    if (!received) {
      if (received.error() == runtime::Errc::closed) co_return;
      co_await woken.wait();
      continue;
    }
    std::optional<PeripheralEvent> event = std::move(*received);
    if (!event) continue;
    if (std::holds_alternative<HandleReleased>(*event)) co_return;
    if (auto* finished = std::get_if<CentralFinishedConnecting>(&*event)) {
      auto step = on_finished_connecting(shared, std::move(*finished));
      co_await std::move(step);
    } else if (const auto* unsubscribed = std::get_if<CentralUnsubscribed>(&*event)) {
      auto step = on_unsubscribed(shared, unsubscribed->device);
      co_await std::move(step);
    } else if (const auto* state = std::get_if<AdvertisingStateChanged>(&*event)) {
      const bool enabled = *enabled_watch.borrow();
      auto step = on_advertising_state(shared, *state, enabled);
      co_await std::move(step);
    } else {
      on_link_event(*shared, *event);
    }
  }
}

}  // namespace peripheral_detail

BleServerTransport create_ble_server_transport(transports::LocalDiscoveryAnnounce local_announce,
                                               const transports::AppName& app_name, SharedTransportManager manager,
                                               ConditionSink conditions, std::shared_ptr<BleServerFfi> platform,
                                               runtime::mpsc::Receiver<PeripheralEvent> events,
                                               service_registry::ServiceRegistry registry) {
  using namespace peripheral_detail;
  auto shared = std::make_shared<Shared>(*registry.get<utils::TaskExecutor>());
  shared->platform = std::move(platform);
  shared->manager = std::move(manager);
  shared->conditions = std::move(conditions);
  shared->service = service_uuid(app_name);
  shared->centrals = std::make_shared<CentralMap>();
  const std::string advertised = local_announce.serialize_max_len(kAdvertiseAnnounceBudget);
  shared->advertised.assign(advertised.begin(), advertised.end());
  auto params = registry.get<configuration::ParameterStore>();
  const bool enabled = params->get<bool>("transports_ble_server_is_enabled");
  auto enabled_watch = params->watch<bool>("transports_ble_server_is_enabled");
  (void)enabled_watch.borrow_and_update();
  shared->tracing = params->get<bool>("transports_ble_topology_tracing_enabled");
  shared->registry = std::move(registry);
  if (enabled) shared->platform->start_advertising(shared->service, shared->advertised);
  shared->advertising = enabled;
  auto centrals = shared->centrals;
  auto task = shared->executor.spawn_scoped(utils::TaskSpan::named("transport_ble_server"),
                                            run_server(shared, std::move(events), std::move(enabled_watch)));
  return BleServerTransport{std::move(task), std::move(centrals)};
}

}  // namespace zelto::transport_ble
