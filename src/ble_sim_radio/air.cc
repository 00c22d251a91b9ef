/*
 * Models Bluetooth LE links between devices held in one process. SimRadio and SimAir calls lock
 * the one mutex of the shared Core, change its state through methods whose names end in _locked,
 * and post the results to the devices' event channels. What takes time is queued with a due
 * instant, and a timer task later takes the lock again to deliver it. Those timers carry the
 * link's generation, so one left over from an earlier connection finds a different number and does
 * nothing. A link is keyed (central, peripheral) and holds one queue set per direction, and a
 * device must be scanning for the service a peripheral advertises before a connect between them
 * can succeed.
 */
#include "ble_sim_radio/air.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "time/backend.h"
#include "transport_ble/announce.h"
#include "transport_ble/reliable.h"

namespace zelto::ble_sim_radio {

using transport_ble::DeviceId;
using transport_ble::GattSendResult;
using transport_ble::L2capReadResult;
using transport_ble::L2capSendResult;
using transport_ble::LinkState;
using transport_ble::SendType;
using transports::TransportCondition;
namespace ev = transport_ble;

// The air's state, named rather than anonymous because the core that holds it is declared in the
// header.
namespace state {

using Bytes = std::vector<std::uint8_t>;
using Service = std::array<std::uint8_t, 16>;

// The host's count for an L2CAP read that found nothing yet.
constexpr std::int32_t kNothingAvailable = -2;
// Returned by send and read alike when the pair has no L2CAP channel; the SimRadio methods pass it
// on to from_host, which turns host counts into results.
constexpr std::int32_t kChannelFailed = -1;

// One entry serves both roles: the scan fields and central_announce belong to the device as a
// central, the advertising fields to it as a peripheral, and it may hold both at once.
struct Device {
  Device(DeviceId id, DeviceSettings settings, ev::HostEventSender events)
      : id(id), settings(settings), events(std::move(events)) {}
  DeviceId id;
  DeviceSettings settings;
  // Where post sends this device's events, whichever of its two roles they concern.
  ev::HostEventSender events;
  bool scanning = false;
  // Kept when scanning stops, because complete_connect_locked still compares it with the
  // peripheral's advertised service.
  Service scan_service{};
  // The announce a central hands each peripheral it connects to.
  Bytes central_announce;
  bool advertising = false;
  Service advertised_service{};
  // The announce bytes as given to start_advertising; the scan loop runs them through
  // extract_announce_string before a central hears them.
  Bytes advertised_name;
  // Set while a scan loop has been started. It is moved out or reset under the lock, but the moved
  // handle is destroyed after the lock is released.
  std::optional<utils::KronTaskHandle<void>> scan_task;
};

// A write or notification on its way. Its due instant decides when deliver_gatt_locked takes it
// off the queue.
struct GattPacket {
  time::Instant due;
  SendType type;
  Bytes bytes;
  // Drawn when the packet is sent. A lost packet still holds its slot for the full latency, so the
  // sender cannot tell it from one that arrives.
  bool lost;
};

// The bytes one send call got into the pipe. Boundaries between chunks vanish on delivery, since
// the reader sees a plain byte stream.
struct L2capChunk {
  time::Instant due;
  Bytes bytes;
};

// One direction of a link.
struct Direction {
  // Ordered by due instant: a link's latency is fixed when it connects, so a later send is never
  // due before an earlier one.
  std::deque<GattPacket> gatt;
  // Matches the length of the queue while the link is up. Ending the link clears the queue but not
  // this count; the next connect starts over with a fresh Link.
  std::size_t gatt_in_flight = 0;
  // Set when a send fills the last slot or is refused for lack of one, and cleared by the single
  // ready event that answers it.
  bool gatt_ready_owed = false;
  std::deque<L2capChunk> l2cap;
  // Arrived bytes waiting for a read. They outlast the link's end, so the reader can still drain
  // them.
  std::deque<std::uint8_t> readable;
  // Bytes in flight and not yet read.
  std::size_t l2cap_buffered = 0;
  // Set only by a send that took nothing. A partial send leaves it alone: 5000 bytes into an empty
  // 4096-byte pipe take 4096 without a ready event owed, and the next send, which takes 0, sets
  // it.
  bool l2cap_ready_owed = false;
};

// State of one (central, peripheral) pair. The entry stays in the map with up false after the link
// ends, which is what lets l2cap_read_locked tell an ended channel from one that never was.
struct Link {
  // Names one connection. Numbers handed out start at 1, so the default 0 never matches a real
  // one.
  std::uint64_t generation = 0;
  bool up = false;
  // The longest payload of one GATT packet, as fragment_length_for_mtu derives it from the MTU,
  // not the MTU itself.
  std::uint32_t mtu = 20;
  bool l2cap = false;
  // Latency and loss are worked out once, in complete_connect_locked, and hold for the life of the
  // connection.
  time::Duration latency{};
  double loss = 0;
  Direction to_peripheral;
  Direction to_central;
};

// (central, peripheral)
using LinkKey = std::pair<DeviceId, DeviceId>;

}  // namespace state

using namespace state;

// Shared by the SimAir and its radios, so it can outlive the SimAir. Tasks hold only weak pointers
// to it, so a pending timer does not keep it alive. Methods ending in _locked expect the caller to
// hold the mutex and must not lock it again.
struct SimAir::Core : std::enable_shared_from_this<SimAir::Core> {
  static time::Instant now() { return time::Instant::now(); }

  Core(AirSettings s, utils::TaskExecutor e) : settings(s), executor(std::move(e)), rng(s.seed) {}

  const AirSettings settings;
  const utils::TaskExecutor executor;
  // Guards the members below it. Events are posted while it is held, so their order on a channel
  // follows the order of the state changes.
  std::mutex mutex;
  // One generator for the whole air: which packet is lost depends on the order of sends across all
  // links, so a repeatable run needs the same order as well as the same seed.
  std::mt19937 rng;
  std::map<DeviceId, Device> devices;
  std::map<LinkKey, Link> links;
  // Connects under way, by the generation their link will take.
  std::map<LinkKey, std::uint64_t> connecting;
  std::uint64_t next_generation = 1;
  // Handles of pending timers, kept so the destructor can drop them together.
  std::vector<utils::KronTaskHandle<void>> timers;
  // Set once by ~SimAir and never cleared; from then on no timer is scheduled and none takes
  // effect.
  bool closed = false;

  // The result is dropped on purpose: if the channel does not take the event, the air's state
  // moves on regardless.
  static void post(const Device& d, ev::CentralEvent e) { (void)ev::post(d.events, std::move(e)); }
  static void post(const Device& d, ev::PeripheralEvent e) { (void)ev::post(d.events, std::move(e)); }
  const Device* device(const DeviceId& id) const {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  // Treats a link that has ended like one that never existed. Code that must still see an ended
  // link, such as the L2CAP read, looks in the map itself.
  Link* live_link(const LinkKey& key) {
    auto it = links.find(key);
    return it == links.end() || !it->second.up ? nullptr : &it->second;
  }

  // Runs `effect` under the lock after `delay`, unless the air has closed meanwhile.
  void schedule_locked(time::Duration delay, std::function<void(Core&)> effect) {
    if (closed) return;
    // Finished handles are swept out here, so the list does not grow with each packet ever sent.
    std::erase_if(timers, [](const utils::KronTaskHandle<void>& h) { return h.is_finished(); });
    timers.push_back(executor.spawn_scoped(utils::TaskSpan::named("ble_sim_air_timer"),
                                           after(weak_from_this(), delay, std::move(effect))));
  }
  // Takes the core as a weak pointer and locks it after the wait, so a sleeping timer holds
  // neither the core nor the mutex.
  static runtime::Task<void> after(std::weak_ptr<Core> weak, time::Duration delay, std::function<void(Core&)> effect) {
    auto d = time::delay_for(delay);
    co_await d.wait();
    // Declared before the lock guard so that it is destroyed after it: the mutex must be unlocked
    // before the last reference to its core can go.
    auto core = weak.lock();
    if (!core) co_return;
    std::lock_guard lock(core->mutex);
    // Checked again under the lock, because the air may have closed while this task slept or
    // waited for the mutex.
    if (!core->closed) effect(*core);
  }

  // ---------------------------------------------------------------- GATT

  GattSendResult gatt_send_locked(const LinkKey& key, bool from_central, SendType type, std::span<const std::uint8_t> bytes) {
    Link* link = live_link(key);
    if (link == nullptr || bytes.size() > link->mtu) return {false, false};
    Direction& d = from_central ? link->to_peripheral : link->to_central;
    if (d.gatt_in_flight >= settings.gatt_capacity) {
      d.gatt_ready_owed = true;
      return {false, true};
    }
    ++d.gatt_in_flight;
    const bool full = d.gatt_in_flight == settings.gatt_capacity;
    if (full) d.gatt_ready_owed = true;
    const bool lost = std::bernoulli_distribution(link->loss)(rng);
    // The bytes are copied, since the caller's span need not outlive this call.
    d.gatt.push_back(GattPacket{now() + link->latency, type, Bytes(bytes.begin(), bytes.end()), lost});
    // Captured by value for the timer. The Link itself is looked up again on delivery, as it may
    // have ended or been replaced by then.
    const std::uint64_t generation = link->generation;
    schedule_locked(link->latency, [key, from_central, generation](Core& c) {
      c.deliver_gatt_locked(key, from_central, generation);
    });
    return {true, full};
  }

  // Delivers, in order, every packet of the direction that is due.
  void deliver_gatt_locked(const LinkKey& key, bool from_central, std::uint64_t generation) {
    Link* link = live_link(key);
    if (link == nullptr || link->generation != generation) return;
    Direction& d = from_central ? link->to_peripheral : link->to_central;
    const Device* central = device(key.first);
    const Device* peripheral = device(key.second);
    const time::Instant at = now();
    // Takes whatever is due, not just the packet this timer was set for; a timer that comes later
    // may find its packet already delivered. A packet due exactly now counts as due.
    while (!d.gatt.empty() && !(at < d.gatt.front().due)) {
      GattPacket packet = std::move(d.gatt.front());
      d.gatt.pop_front();
      // The slot is freed before the loss check, so lost packets cannot use up the capacity.
      --d.gatt_in_flight;
      if (packet.lost) continue;
      if (from_central && peripheral) {
        post(*peripheral, ev::PeripheralEvent{ev::ReceivedFromCentral{packet.type, key.first, std::move(packet.bytes)}});
      } else if (!from_central && central) {
        post(*central, ev::CentralEvent{ev::ReceivedFromPeripheral{packet.type, key.second, std::move(packet.bytes)}});
      }
    }
    // One ready event for the whole batch, posted after its packets. It goes to the sending end,
    // the opposite of the end that received them.
    if (d.gatt_ready_owed && d.gatt_in_flight < settings.gatt_capacity) {
      d.gatt_ready_owed = false;
      if (from_central && central) post(*central, ev::CentralEvent{ev::PeripheralReadyToSend{key.second}});
      if (!from_central && peripheral) post(*peripheral, ev::PeripheralEvent{ev::CentralReadyToSend{key.first}});
    }
  }

  // ---------------------------------------------------------------- L2CAP

  // The host's count for a send: bytes taken, 0 when the pipe is full, -1 without a channel.
  std::int32_t l2cap_send_locked(const LinkKey& key, bool from_central, std::span<const std::uint8_t> bytes) {
    Link* link = live_link(key);
    if (link == nullptr || !link->l2cap) return kChannelFailed;
    Direction& d = from_central ? link->to_peripheral : link->to_central;
    // The inner min keeps the unsigned subtraction from wrapping below zero. With a capacity of
    // 4096 and 4000 bytes buffered, room is 96, so a send of 200 bytes takes 96 and returns 96;
    // the caller offers the rest again.
    const std::size_t room = settings.l2cap_capacity - std::min(settings.l2cap_capacity, d.l2cap_buffered);
    const std::size_t take = std::min({room, bytes.size(), std::size_t{INT32_MAX}});
    if (take == 0) {
      d.l2cap_ready_owed = true;
      return 0;
    }
    // Counted from the send until the read, not until arrival, so a peer that does not read
    // eventually stops the writer.
    d.l2cap_buffered += take;
    d.l2cap.push_back(L2capChunk{now() + link->latency, Bytes(bytes.begin(), bytes.begin() + take)});
    const std::uint64_t generation = link->generation;
    schedule_locked(link->latency, [key, from_central, generation](Core& c) {
      c.deliver_l2cap_locked(key, from_central, generation);
    });
    return static_cast<std::int32_t>(take);
  }

  // Moves due chunks into the readable bytes and tells the receiving end once for the batch. The
  // buffered count stays as it is, since the bytes are still unread.
  void deliver_l2cap_locked(const LinkKey& key, bool from_central, std::uint64_t generation) {
    Link* link = live_link(key);
    if (link == nullptr || link->generation != generation) return;
    Direction& d = from_central ? link->to_peripheral : link->to_central;
    const time::Instant at = now();
    bool arrived = false;
    while (!d.l2cap.empty() && !(at < d.l2cap.front().due)) {
      d.readable.insert(d.readable.end(), d.l2cap.front().bytes.begin(), d.l2cap.front().bytes.end());
      d.l2cap.pop_front();
      arrived = true;
    }
    // An earlier timer may have carried this timer's chunk along; without this check the receiver
    // would hear of data twice.
    if (!arrived) return;
    if (from_central) {
      if (const Device* p = device(key.second)) post(*p, ev::PeripheralEvent{ev::CentralL2capDataAvailable{key.first}});
    } else if (const Device* c = device(key.first)) {
      post(*c, ev::CentralEvent{ev::PeripheralL2capDataAvailable{key.second}});
    }
  }

  // The host's count for a read: bytes read, 0 once an ended channel is drained, -2 while nothing
  // has arrived, -1 without a channel.
  std::int32_t l2cap_read_locked(const LinkKey& key, bool by_central, std::span<std::uint8_t> buffer) {
    // Looks in the map rather than through live_link, so that bytes which arrived before the link
    // ended can still be read.
    auto it = links.find(key);
    if (it == links.end() || !it->second.l2cap) return kChannelFailed;
    Link& link = it->second;
    Direction& d = by_central ? link.to_central : link.to_peripheral;
    if (d.readable.empty()) return link.up ? kNothingAvailable : 0;
    const std::size_t n = std::min({buffer.size(), d.readable.size(), std::size_t{INT32_MAX}});
    std::copy_n(d.readable.begin(), n, buffer.begin());
    d.readable.erase(d.readable.begin(), d.readable.begin() + static_cast<std::ptrdiff_t>(n));
    d.l2cap_buffered -= n;
    // Reading is what makes room, so the reader's call wakes the writer. A link that has ended
    // owes no ready event here; end_link_locked has already sent one.
    if (link.up && d.l2cap_ready_owed && d.l2cap_buffered < settings.l2cap_capacity) {
      d.l2cap_ready_owed = false;
      // The writer is the other end.
      if (by_central) {
        if (const Device* p = device(key.second)) post(*p, ev::PeripheralEvent{ev::CentralL2capReadyToSend{key.first}});
      } else if (const Device* c = device(key.first)) {
        post(*c, ev::CentralEvent{ev::PeripheralL2capReadyToSend{key.second}});
      }
    }
    return static_cast<std::int32_t>(n);
  }

  // ---------------------------------------------------------------- links

  // The worse of the air's and the ends' (a peripheral not on the air adds nothing).
  time::Duration latency_between(const Device& central, const Device* peripheral) const {
    const time::Duration ends =
        peripheral == nullptr ? central.settings.latency : std::max(central.settings.latency, peripheral->settings.latency);
    return std::max(settings.latency, ends);
  }

  // Announces Connecting at once and leaves the outcome to a timer. A repeated call while the pair
  // is connecting or connected does nothing and posts no event.
  void connect_locked(const DeviceId& central_id, const DeviceId& peripheral_id) {
    const LinkKey key{central_id, peripheral_id};
    if (live_link(key) != nullptr || connecting.contains(key)) return;
    const Device* central = device(central_id);
    if (central == nullptr) return;
    post(*central, ev::CentralEvent{ev::ConnectionStateChanged{false, peripheral_id, 0, LinkState::Connecting, {}}});
    const std::uint64_t generation = next_generation++;
    connecting[key] = generation;
    schedule_locked(latency_between(*central, device(peripheral_id)),
                    [key, generation](Core& c) { c.complete_connect_locked(key, generation); });
  }

  void complete_connect_locked(const LinkKey& key, std::uint64_t generation) {
    auto pending = connecting.find(key);
    // Covers a connect cancelled while it waited. If a connect takes generation 1, is cancelled,
    // and a new one takes 2, the first timer finds 2 pending and leaves it alone.
    if (pending == connecting.end() || pending->second != generation) return;
    connecting.erase(pending);
    const Device* central = device(key.first);
    const Device* peripheral = device(key.second);
    if (central == nullptr) return;
    // Judged when the latency has passed, not when the connect was asked for, so a peripheral that
    // starts advertising in between is still reached.
    if (peripheral == nullptr || !peripheral->advertising || peripheral->advertised_service != central->scan_service) {
      post(*central, ev::CentralEvent{ev::ConnectionStateChanged{false, key.second, 0, LinkState::Disconnected, {}}});
      return;
    }
    Link& link = links[key];
    // Clears what an ended link between the same two left behind, such as unread bytes, owed ready
    // events and the in-flight count.
    link = Link{};
    link.generation = generation;
    link.up = true;
    link.mtu = static_cast<std::uint32_t>(transport_ble::fragment_length_for_mtu(
        std::min(central->settings.max_mtu, peripheral->settings.max_mtu)));
    link.l2cap = central->settings.l2cap && peripheral->settings.l2cap;
    link.latency = latency_between(*central, peripheral);
    link.loss = std::max({settings.loss, central->settings.loss, peripheral->settings.loss});
    // The central's walk: the announce written to the peripheral, then the link ready.
    post(*peripheral,
         ev::PeripheralEvent{ev::CentralFinishedConnecting{link.l2cap, link.mtu, key.first, central->central_announce}});
    post(*central, ev::CentralEvent{ev::ConnectionStateChanged{link.l2cap, key.second, link.mtu, LinkState::Connected, {}}});
    post(*central, ev::CentralEvent{ev::PeripheralMtuUpdated{link.mtu, key.second}});
    post(*peripheral, ev::PeripheralEvent{ev::CentralMtuUpdated{link.mtu, key.first}});
  }

  // Ends a live link; `status` is what the central hears.
  void end_link_locked(const LinkKey& key, transport_ble::GattStatus status) {
    Link* link = live_link(key);
    if (link == nullptr) return;
    // Comes first, so nothing more is delivered or accepted on the link. The GATT queues are
    // dropped, while L2CAP bytes that have arrived stay readable.
    link->up = false;
    link->to_central.gatt.clear();
    link->to_peripheral.gatt.clear();
    const Device* central = device(key.first);
    const Device* peripheral = device(key.second);
    // An L2CAP stream waiting for room or bytes is told to look again, and finds the channel ended.
    if (link->l2cap && central) {
      post(*central, ev::CentralEvent{ev::PeripheralL2capDataAvailable{key.second}});
      post(*central, ev::CentralEvent{ev::PeripheralL2capReadyToSend{key.second}});
    }
    if (link->l2cap && peripheral) {
      post(*peripheral, ev::PeripheralEvent{ev::CentralL2capDataAvailable{key.first}});
      post(*peripheral, ev::PeripheralEvent{ev::CentralL2capReadyToSend{key.first}});
    }
    if (central) {
      post(*central, ev::CentralEvent{ev::ConnectionStateChanged{link->l2cap, key.second, link->mtu,
                                                                 LinkState::Disconnected, status}});
    }
    if (peripheral) post(*peripheral, ev::PeripheralEvent{ev::CentralUnsubscribed{key.first}});
  }

  // A connect still pending is cancelled on the spot, going straight to Disconnected. A live link
  // reports Disconnecting now and ends after its latency; until then it still carries traffic.
  void disconnect_locked(const LinkKey& key) {
    const Device* central = device(key.first);
    if (central == nullptr) return;
    if (auto pending = connecting.find(key); pending != connecting.end()) {
      connecting.erase(pending);
      post(*central, ev::CentralEvent{ev::ConnectionStateChanged{false, key.second, 0, LinkState::Disconnected, {}}});
      return;
    }
    Link* link = live_link(key);
    if (link == nullptr) return;
    post(*central, ev::CentralEvent{ev::ConnectionStateChanged{link->l2cap, key.second, link->mtu,
                                                               LinkState::Disconnecting, {}}});
    const std::uint64_t generation = link->generation;
    schedule_locked(link->latency, [key, generation](Core& c) {
      // If the peripheral ended the link first, or a new connection took its place, this timer
      // finds no match and the central hears no second Disconnected.
      if (Link* l = c.live_link(key); l && l->generation == generation) c.end_link_locked(key, std::nullopt);
    });
  }

  // Links are ended before anything is erased, because end_link_locked needs both device entries
  // to tell the two ends.
  void remove_device_locked(const DeviceId& id) {
    for (auto& [key, link] : links) {
      if (!link.up) continue;
      if (key.first == id || key.second == id) end_link_locked(key, transport_ble::kGattStatusPeerTerminated);
    }
    std::erase_if(connecting, [&](const auto& entry) { return entry.first.first == id || entry.first.second == id; });
    std::erase_if(links, [&](const auto& entry) { return entry.first.first == id || entry.first.second == id; });
    // Its scan task is aborted with the entry; waiting for the lock, it finds the device gone.
    devices.erase(id);
  }

  // ---------------------------------------------------------------- scanning

  static runtime::Task<void> scan(std::weak_ptr<Core> weak, DeviceId central_id) {
    for (;;) {
      std::optional<time::Duration> interval;
      {
        // The strong reference lives only for this block; held across the wait, it would keep the
        // core alive for as long as the scan ran.
        auto core = weak.lock();
        if (!core) co_return;
        interval = core->settings.advertising_interval;
      }
      auto d = time::delay_for(*interval);
      co_await d.wait();
      auto core = weak.lock();
      if (!core) co_return;
      std::lock_guard lock(core->mutex);
      const Device* central = core->device(central_id);
      if (core->closed || central == nullptr || !central->scanning) co_return;
      // The map is ordered by id, so peripherals are heard in the same order in each round.
      for (const auto& [id, peripheral] : core->devices) {
        if (id == central_id || !peripheral.advertising || peripheral.advertised_service != central->scan_service) {
          continue;
        }
        // Hosts hand over the name as advertised; the announce is found in it as a host layer finds it.
        auto announce = transport_ble::extract_announce_string(std::nullopt, true,
                                                               std::span<const std::uint8_t>(peripheral.advertised_name));
        post(*central, ev::CentralEvent{ev::AdvertisementHeard{id, -50.0F, std::move(announce)}});
      }
    }
  }

};

SimAir::SimAir(AirSettings settings, utils::TaskExecutor executor)
    : core_(std::make_shared<Core>(settings, std::move(executor))) {}

// Marks the air closed under the lock, then lets the task handles go once it is released. Radios
// still held keep the core and can be called as before.
SimAir::~SimAir() {
  // Declared outside the locked block so the handles are destroyed after the mutex is free; a task
  // may be waiting for that mutex.
  std::vector<utils::KronTaskHandle<void>> timers;
  std::vector<utils::KronTaskHandle<void>> scans;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    timers.swap(core_->timers);
    for (auto& [id, device] : core_->devices) {
      if (device.scan_task) scans.push_back(std::move(*device.scan_task));
      // Moving out of the optional leaves it engaged with an emptied handle, so it is reset
      // explicitly.
      device.scan_task.reset();
    }
  }
}

// The radio shares ownership of the core and finds its device by id on each call, so it holds no
// pointer into the map.
std::shared_ptr<SimRadio> SimAir::add_device(const DeviceId& id, DeviceSettings settings, ev::HostEventSender events) {
  std::lock_guard lock(core_->mutex);
  core_->devices.erase(id);
  core_->devices.emplace(id, Device(id, settings, std::move(events)));
  return std::make_shared<SimRadio>(core_, id);
}

// The arguments come peripheral first, while the link key is central first.
void SimAir::peripheral_terminates(const DeviceId& peripheral, const DeviceId& central) {
  std::lock_guard lock(core_->mutex);
  core_->end_link_locked({central, peripheral}, transport_ble::kGattStatusPeerTerminated);
}

// Takes effect at once, without latency and without consulting the devices' own max_mtu. Packets
// already in flight keep their size; the new length applies from the next send.
void SimAir::renegotiate_mtu(const DeviceId& central, const DeviceId& peripheral, std::uint32_t mtu) {
  std::lock_guard lock(core_->mutex);
  Link* link = core_->live_link({central, peripheral});
  if (link == nullptr) return;
  link->mtu = static_cast<std::uint32_t>(transport_ble::fragment_length_for_mtu(mtu));
  if (const Device* c = core_->device(central)) Core::post(*c, ev::CentralEvent{ev::PeripheralMtuUpdated{link->mtu, peripheral}});
  if (const Device* p = core_->device(peripheral)) Core::post(*p, ev::PeripheralEvent{ev::CentralMtuUpdated{link->mtu, central}});
}

// ---------------------------------------------------------------- SimRadio

SimRadio::~SimRadio() {
  std::lock_guard lock(core_->mutex);
  core_->remove_device_locked(id_);
}

void SimRadio::start_scanning(const std::array<std::uint8_t, 16>& service, std::span<const std::uint8_t> announce) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->devices.find(id_);
  if (it == core_->devices.end()) return;
  Device& d = it->second;
  d.scan_service = service;
  d.central_announce.assign(announce.begin(), announce.end());
  // A second call while scanning starts no second loop; the running one picks up the new service
  // on its next round.
  if (!d.scanning && !core_->closed) {
    d.scanning = true;
    d.scan_task.emplace(core_->executor.spawn_scoped(utils::TaskSpan::named("ble_sim_air_scan"),
                                                     SimAir::Core::scan(core_, id_)));
  }
  SimAir::Core::post(d, ev::CentralEvent{ev::ScanningStateChanged{TransportCondition::Ok, transport_ble::kOnline}});
}

// Clears the flag under the lock, so a loop already past its wait stops at its next check, and
// drops the task handle after the lock is released.
void SimRadio::stop_scanning() {
  std::optional<utils::KronTaskHandle<void>> task;
  {
    std::lock_guard lock(core_->mutex);
    auto it = core_->devices.find(id_);
    if (it == core_->devices.end()) return;
    it->second.scanning = false;
    task = std::move(it->second.scan_task);
    it->second.scan_task.reset();
    SimAir::Core::post(it->second, ev::CentralEvent{ev::ScanningStateChanged{TransportCondition::Ok, transport_ble::kOffline}});
  }
}

transport_ble::OnlineState SimRadio::scanning_state() {
  std::lock_guard lock(core_->mutex);
  const Device* d = core_->device(id_);
  return d != nullptr && d->scanning ? transport_ble::kOnline : transport_ble::kOffline;
}

void SimRadio::connect_peripheral(const DeviceId& device) {
  std::lock_guard lock(core_->mutex);
  core_->connect_locked(id_, device);
}

void SimRadio::disconnect_peripheral(const DeviceId& device) {
  std::lock_guard lock(core_->mutex);
  core_->disconnect_locked({id_, device});
}

// As the central, this device is the first half of the key and sends towards the peripheral;
// notify_to_central swaps the key and passes false.
GattSendResult SimRadio::write_to_peripheral(SendType type, const DeviceId& device, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(core_->mutex);
  return core_->gatt_send_locked({id_, device}, true, type, bytes);
}

L2capSendResult SimRadio::send_l2cap_to_peripheral(const DeviceId& device, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(core_->mutex);
  return L2capSendResult::from_host(core_->l2cap_send_locked({id_, device}, true, bytes), bytes.size());
}

L2capReadResult SimRadio::read_l2cap_from_peripheral(const DeviceId& device, std::span<std::uint8_t> buffer) {
  std::lock_guard lock(core_->mutex);
  return L2capReadResult::from_host(core_->l2cap_read_locked({id_, device}, true, buffer), buffer.size());
}

void SimRadio::start_advertising(const std::array<std::uint8_t, 16>& service, std::span<const std::uint8_t> announce) {
  std::lock_guard lock(core_->mutex);
  auto it = core_->devices.find(id_);
  if (it == core_->devices.end()) return;
  it->second.advertising = true;
  it->second.advertised_service = service;
  it->second.advertised_name.assign(announce.begin(), announce.end());
  SimAir::Core::post(it->second,
                     ev::PeripheralEvent{ev::AdvertisingStateChanged{TransportCondition::Ok, transport_ble::kOnline}});
}

// Stops new connects and advertisements; links already up are left alone.
void SimRadio::stop_advertising() {
  std::lock_guard lock(core_->mutex);
  auto it = core_->devices.find(id_);
  if (it == core_->devices.end()) return;
  it->second.advertising = false;
  SimAir::Core::post(it->second,
                     ev::PeripheralEvent{ev::AdvertisingStateChanged{TransportCondition::Ok, transport_ble::kOffline}});
}

transport_ble::OnlineState SimRadio::advertising_state() {
  std::lock_guard lock(core_->mutex);
  const Device* d = core_->device(id_);
  return d != nullptr && d->advertising ? transport_ble::kOnline : transport_ble::kOffline;
}

GattSendResult SimRadio::notify_to_central(SendType type, const DeviceId& device, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(core_->mutex);
  return core_->gatt_send_locked({device, id_}, false, type, bytes);
}

L2capSendResult SimRadio::send_l2cap_to_central(const DeviceId& device, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(core_->mutex);
  return L2capSendResult::from_host(core_->l2cap_send_locked({device, id_}, false, bytes), bytes.size());
}

// The mirror of the central's read: with by_central false, the bytes come from the to_peripheral
// direction.
L2capReadResult SimRadio::read_l2cap_from_central(const DeviceId& device, std::span<std::uint8_t> buffer) {
  std::lock_guard lock(core_->mutex);
  return L2capReadResult::from_host(core_->l2cap_read_locked({device, id_}, false, buffer), buffer.size());
}

}  // namespace zelto::ble_sim_radio
