/*
 * Runs the simulated BLE air in virtual time and checks what each end of a link is told and when.
 * A test fills in `settings`, builds the air, adds devices with an event channel each, moves the
 * clock and compares the events that have queued up. Some tests call the radios directly and count
 * events; others let a driver task feed the events into a GATT link and L2CAP wakers, so that
 * whole byte streams cross the same radios. The clock is the test's own, so a delay can be checked
 * to the nanosecond and a stalled exchange ends in a timeout.
 */
#include "ble_sim_radio/air.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ble_sim_radio/gatt_layout.h"
#include "time/generic.h"
#include "time/virtual_time.h"
#include "transport_ble/gatt_link.h"
#include "transport_ble/streams.h"
#include "transport_ble/test_support.h"

namespace zelto::ble_sim_radio {
namespace {

using namespace std::chrono_literals;
using transport_ble::DeviceId;
using transport_ble::GattSendResult;
using transport_ble::HostEvent;
using transport_ble::L2capReadResult;
using transport_ble::L2capSendResult;
using transport_ble::LinkState;
using transport_ble::SendType;
namespace ev = transport_ble;
using Bytes = std::vector<std::uint8_t>;

// Only the last byte carries `n`, so ids made from different numbers differ and a test can name a
// peer without holding its station.
constexpr ev::DeviceId device_id(std::uint8_t n) {
  DeviceId id;
  id.bytes[15] = n;
  return id;
}
// The bytes after the third are zero. `Uuid{9}`, used for the foreign service, already differs in
// the first byte.
constexpr Uuid kService = {1, 2, 3};

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// One device with the receiving end of its host events.
struct Station {
  // The sending end goes to the device and the receiving end stays here, so whatever the radio
  // reports waits in `events` until a test drains it.
  Station(SimAir& air, std::uint8_t n, DeviceSettings settings) : id(device_id(n)) {
    auto [tx, rx] = ev::host_event_channel();
    events.emplace(std::move(rx));
    radio = air.add_device(id, settings, std::move(tx));
  }
  // Takes only what is already queued and moves no time, so two drains around a clock step
  // separate the events before it from those after it. The bound ends the loop even if events kept
  // coming.
  std::vector<HostEvent> drain() {
    std::vector<HostEvent> out;
    for (int i = 0; i < 100000; ++i) {
      auto e = events->try_recv();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
  DeviceId id;
  std::optional<ev::HostEventReceiver> events;
  std::shared_ptr<SimRadio> radio;
};

template <class E, class V>
struct IsAlternative;
// The fold is true when E equals one of the variant's types. The primary template has no
// definition, so asking about something that is not a variant does not compile.
template <class E, class... T>
struct IsAlternative<E, std::variant<T...>> : std::bool_constant<(std::is_same_v<E, T> || ...)> {};

// The events of one type, in order.
template <class E>
std::vector<E> of_kind(const std::vector<HostEvent>& events) {
  std::vector<E> out;
  for (const auto& e : events) {
    // The check has to be `if constexpr`: `std::get_if<E>` on a variant that does not list E is
    // ill-formed, so the branch must vanish for peripheral-only types.
    if constexpr (IsAlternative<E, ev::CentralEvent>::value) {
      if (const auto* central = std::get_if<ev::CentralEvent>(&e.event)) {
        if (const auto* x = std::get_if<E>(central)) out.push_back(*x);
      }
    }
    // This is a second test and not an else, so a type listed in both variants would be collected
    // from either role.
    if constexpr (IsAlternative<E, ev::PeripheralEvent>::value) {
      if (const auto* peripheral = std::get_if<ev::PeripheralEvent>(&e.event)) {
        if (const auto* x = std::get_if<E>(peripheral)) out.push_back(*x);
      }
    }
  }
  return out;
}

// `vt` is declared before `air` and is therefore destroyed after it, which keeps the clock alive
// while the air and its executor go down.
struct AirTest : ::testing::Test {
  time::VirtualTime vt;
  AirSettings settings;
  std::optional<SimAir> air;
  // Builds the air from `settings` as they stand now, so a test changes them before this call.
  // Calling it again replaces the earlier air.
  void make_air() { air.emplace(settings, utils::TaskExecutor(vt.handle())); }
};

TEST_F(AirTest, ACentralHearsTheAnnounceConnectsAndHandsItsOwnAnnounceOver) {
  make_air();
  // The MTUs differ on purpose: the link must settle on 185, the smaller, and report it to both
  // ends.
  Station central(*air, 1, {.max_mtu = 185});
  Station peripheral(*air, 2, {.max_mtu = 247});
  Station other_app(*air, 3, {});
  central.radio->start_scanning(kService, bytes_of("central-announce"));
  peripheral.radio->start_advertising(kService, bytes_of("peripheral-announce"));
  other_app.radio->start_advertising(Uuid{9}, bytes_of("not for us"));
  // Three whole intervals give three advertisements from the matching device; the foreign service
  // also advertises but must add nothing to the count.
  vt.advance(settings.advertising_interval * 3);
  auto heard = of_kind<ev::AdvertisementHeard>(central.drain());
  ASSERT_EQ(heard.size(), 3u) << "one advertisement per interval, of the service scanned for";
  EXPECT_EQ(heard[0].device, peripheral.id);
  EXPECT_EQ(heard[0].announce, "peripheral-announce");
  EXPECT_EQ(central.radio->scanning_state(), transport_ble::kOnline);
  EXPECT_EQ(peripheral.radio->advertising_state(), transport_ble::kOnline);
  (void)peripheral.drain();

  // Connecting is queued by the call itself, before the clock moves. Connected needs one latency
  // more, so the two are drained separately.
  central.radio->connect_peripheral(peripheral.id);
  auto connecting = of_kind<ev::ConnectionStateChanged>(central.drain());
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0].state, LinkState::Connecting);
  vt.advance(settings.latency);
  const auto at_central = central.drain();
  auto states = of_kind<ev::ConnectionStateChanged>(at_central);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].state, LinkState::Connected);
  EXPECT_EQ(states[0].mtu, 185u);
  EXPECT_FALSE(states[0].status.has_value());
  EXPECT_EQ(of_kind<ev::PeripheralMtuUpdated>(at_central).size(), 1u);
  auto finished = of_kind<ev::CentralFinishedConnecting>(peripheral.drain());
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].device, central.id);
  // The announce given to `start_scanning` is the one the peripheral receives on connecting;
  // `connect_peripheral` takes only the device.
  EXPECT_EQ(finished[0].announce, bytes_of("central-announce"));
  EXPECT_EQ(finished[0].mtu, 185u);

  // The central ends it: Disconnecting at once, Disconnected and the unsubscription after the latency.
  central.radio->disconnect_peripheral(peripheral.id);
  EXPECT_EQ(of_kind<ev::ConnectionStateChanged>(central.drain()).at(0).state, LinkState::Disconnecting);
  vt.advance(settings.latency);
  auto ended = of_kind<ev::ConnectionStateChanged>(central.drain());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].state, LinkState::Disconnected);
  EXPECT_FALSE(ended[0].status.has_value());
  EXPECT_EQ(of_kind<ev::CentralUnsubscribed>(peripheral.drain()).size(), 1u);

  // The peripheral ends the next one: the central hears status 19.
  central.radio->connect_peripheral(peripheral.id);
  vt.advance(settings.latency);
  (void)central.drain();
  // No clock step follows: the central's event is there as soon as the call returns, unlike a
  // disconnect by the central, which takes the latency.
  air->peripheral_terminates(peripheral.id, central.id);
  auto terminated = of_kind<ev::ConnectionStateChanged>(central.drain());
  ASSERT_EQ(terminated.size(), 1u);
  EXPECT_EQ(terminated[0].status, transport_ble::kGattStatusPeerTerminated);

  // A peripheral of another service, or one that stopped advertising, cannot be reached.
  for (const Station* target : {&other_app, &peripheral}) {
    // The foreign device keeps advertising, so its failure comes from the service. The second turn
    // repeats the stop on a peripheral that has already stopped, and its failure comes from that.
    peripheral.radio->stop_advertising();
    central.radio->connect_peripheral(target->id);
    vt.advance(settings.latency);
    auto failed = of_kind<ev::ConnectionStateChanged>(central.drain());
    // A failed attempt still shows both steps, Connecting first and then Disconnected, so the
    // outcome is at index 1.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].state, LinkState::Disconnected);
  }
  central.radio->stop_scanning();
  vt.advance(settings.advertising_interval * 2);
  EXPECT_TRUE(of_kind<ev::AdvertisementHeard>(central.drain()).empty());
}

TEST_F(AirTest, TheLinkTakesTheSmallerMtuWithinTwentyAndFiveHundredTwelve) {
  make_air();
  struct Case {
    std::uint32_t central, peripheral, link;
  };
  // All rounds share one air, so every station gets an id of its own, from 10 to 17.
  std::uint8_t n = 10;
  // The smaller MTU is taken first and then held to the range: 600 and 700 give 600, cut to 512;
  // 10 and 185 give 10, raised to 20; 23 is within the range and stays.
  for (const Case& c : {Case{185, 247, 185}, Case{600, 700, 512}, Case{10, 185, 20}, Case{23, 23, 23}}) {
    Station central(*air, n++, {.max_mtu = c.central});
    Station peripheral(*air, n++, {.max_mtu = c.peripheral});
    central.radio->start_scanning(kService, {});
    peripheral.radio->start_advertising(kService, {});
    // No advertisement has been heard yet, as the clock has not moved. Connecting needs the
    // peripheral to be advertising, not to have been heard.
    central.radio->connect_peripheral(peripheral.id);
    vt.advance(settings.latency);
    auto states = of_kind<ev::ConnectionStateChanged>(central.drain());
    // Nothing was drained since the connect call, so Connecting is at index 0 and Connected, which
    // carries the MTU, at index 1.
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[1].mtu, c.link) << c.central << " " << c.peripheral;
    // Writes longer than the link's MTU are refused for good.
    EXPECT_EQ(central.radio->write_to_peripheral(SendType::Data, peripheral.id, Bytes(c.link + 1)),
              (GattSendResult{false, false}));
    // The request for 1000 is cut to 512. The ends' own `max_mtu` does not hold it back: even the
    // pair with 10 and 185 goes to 512.
    air->renegotiate_mtu(central.id, peripheral.id, 1000);
    EXPECT_EQ(of_kind<ev::PeripheralMtuUpdated>(central.drain()).at(0).mtu, 512u);
    // The peripheral has not been drained since it connected, so the last update is the one that
    // counts here.
    EXPECT_EQ(of_kind<ev::CentralMtuUpdated>(peripheral.drain()).back().mtu, 512u);
  }
}

TEST_F(AirTest, TheLinkTakesTheWorseLatencyAndLossOfItsAirAndItsEnds) {
  // The air's own latency is the floor: a pair with default settings gets this 1ms.
  settings.latency = 1ms;
  make_air();
  struct Case {
    DeviceSettings central, peripheral;
    time::Duration latency;
    bool lost;
  };
  // The link's latency is the largest of three values: the air's 1ms with 10ms and 3ms gives 10ms.
  // A loss of 1 at one end is enough to lose every packet.
  const Case cases[] = {
      {{}, {}, 1ms, false},
      {{.latency = 10ms}, {.latency = 3ms}, 10ms, false},
      {{.latency = 2ms}, {.latency = 20ms, .loss = 1}, 20ms, true},
      {{.loss = 1}, {}, 1ms, true},
  };
  std::uint8_t n = 10;
  for (const Case& c : cases) {
    // `n` grows by two in a round and is read here before the stations take theirs, so 10 gives
    // case 0 and 12 gives case 1.
    SCOPED_TRACE(testing::Message() << "case " << (n - 10) / 2);
    Station central(*air, n++, c.central);
    Station peripheral(*air, n++, c.peripheral);
    central.radio->start_scanning(kService, {});
    peripheral.radio->start_advertising(kService, {});
    central.radio->connect_peripheral(peripheral.id);
    // The connect walk takes the link's latency, not a moment less.
    vt.advance(c.latency - 1ns);
    // The single event is Connecting, queued by the call. Connected must still be missing one
    // nanosecond before the latency is up.
    EXPECT_EQ(of_kind<ev::ConnectionStateChanged>(central.drain()).size(), 1u);
    vt.advance(1ns);
    // The link comes up even with a loss of 1, so loss strikes packets and not the connecting
    // itself.
    ASSERT_EQ(of_kind<ev::ConnectionStateChanged>(central.drain()).size(), 1u);
    (void)peripheral.drain();
    // Either end's loss loses packets both ways.
    ASSERT_TRUE(central.radio->write_to_peripheral(SendType::Data, peripheral.id, bytes_of("up")).written);
    // `written` only says that the radio took the packet. It is true for a packet that is then
    // lost, so the sender learns nothing of the loss here.
    ASSERT_TRUE(peripheral.radio->notify_to_central(SendType::Data, central.id, bytes_of("down")).written);
    vt.advance(c.latency - 1ns);
    EXPECT_TRUE(of_kind<ev::ReceivedFromCentral>(peripheral.drain()).empty());
    vt.advance(1ns);
    // Both packets were sent at the same moment, so this last nanosecond brings in the two
    // directions together.
    EXPECT_EQ(of_kind<ev::ReceivedFromCentral>(peripheral.drain()).size(), c.lost ? 0u : 1u);
    EXPECT_EQ(of_kind<ev::ReceivedFromPeripheral>(central.drain()).size(), c.lost ? 0u : 1u);
  }
}

struct Linked {
  // Brings up a pair with ids 1 and 2 and throws away the events of doing so, so a test counts
  // only what it causes itself.
  Linked(SimAir& air, time::VirtualTime& vt, DeviceSettings settings)
      : central(air, 1, settings), peripheral(air, 2, settings) {
    central.radio->start_scanning(kService, bytes_of("c"));
    peripheral.radio->start_advertising(kService, bytes_of("p"));
    central.radio->connect_peripheral(peripheral.id);
    vt.run_until_idle();
    // This step must cover the link's latency, or Connected would arrive later, among the events a
    // test counts.
    vt.advance(5ms);
    (void)central.drain();
    (void)peripheral.drain();
  }
  Station central;
  Station peripheral;
};

TEST_F(AirTest, GattWritesFillTheLinkAndAReadyEventFollowsItsRoom) {
  // Room for two packets makes the second write the one that fills the link.
  settings.gatt_capacity = 2;
  make_air();
  Linked link(*air, vt, {});
  auto write = [&](std::uint8_t b) {
    return link.central.radio->write_to_peripheral(SendType::Data, link.peripheral.id, Bytes{b});
  };
  // The second flag tells the sender to wait for a ready event. The three writes show its uses:
  // taken with room left, taken as the last that fits, and refused for now.
  EXPECT_EQ(write(1), (GattSendResult{true, false}));
  EXPECT_EQ(write(2), (GattSendResult{true, true})) << "the write that fills the link";
  EXPECT_EQ(write(3), (GattSendResult{false, true})) << "refused until the ready event";
  // A device without a link gives false twice: refused, and no ready event to wait for.
  EXPECT_EQ(link.central.radio->write_to_peripheral(SendType::Data, device_id(99), Bytes{1}),
            (GattSendResult{false, false}));
  vt.advance(settings.latency);
  auto received = of_kind<ev::ReceivedFromCentral>(link.peripheral.drain());
  // The refused third byte is not kept by the radio, so it must not turn up here; sending it again
  // is the caller's task.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].bytes, Bytes{1});
  EXPECT_EQ(received[1].bytes, Bytes{2});
  // Two packets left the link, but the sender is told once that there is room.
  EXPECT_EQ(of_kind<ev::PeripheralReadyToSend>(link.central.drain()).size(), 1u);
  // Notifications the other way, on the control characteristic.
  EXPECT_EQ(link.peripheral.radio->notify_to_central(SendType::Control, link.central.id, Bytes{1, 0}),
            (GattSendResult{true, false}));
  vt.advance(settings.latency);
  auto notified = of_kind<ev::ReceivedFromPeripheral>(link.central.drain());
  ASSERT_EQ(notified.size(), 1u);
  EXPECT_EQ(notified[0].type, SendType::Control);
}

TEST_F(AirTest, L2capPipesFollowTheHostCountConventions) {
  settings.l2cap_capacity = 8;
  make_air();
  {
    // The inner scope takes this pair off the air before the next one joins with the same ids, 1
    // and 2.
    Linked without(*air, vt, {.l2cap = false});
    EXPECT_EQ(without.central.radio->send_l2cap_to_peripheral(without.peripheral.id, Bytes{1}).kind,
              L2capSendResult::Kind::Failed);
  }
  Linked link(*air, vt, {.l2cap = true});
  const DeviceId& p = link.peripheral.id;
  const DeviceId& c = link.central.id;
  const Bytes ten = transport_ble::testing::counting_bytes(10);
  // Ten bytes meet a pipe of eight: the first eight are taken and counted, and the last two remain
  // with the caller. The full pipe then gives WouldBlock, not a count of 0.
  EXPECT_EQ(link.central.radio->send_l2cap_to_peripheral(p, ten), (L2capSendResult{L2capSendResult::Kind::Sent, 8}));
  EXPECT_EQ(link.central.radio->send_l2cap_to_peripheral(p, ten).kind, L2capSendResult::Kind::WouldBlock);
  Bytes buffer(5);
  // The bytes are in the pipe but still on their way, so the reader gets WouldBlock until the
  // latency has passed.
  EXPECT_EQ(link.peripheral.radio->read_l2cap_from_central(c, buffer).kind, L2capReadResult::Kind::WouldBlock);
  vt.advance(settings.latency);
  EXPECT_EQ(of_kind<ev::CentralL2capDataAvailable>(link.peripheral.drain()).size(), 1u);
  EXPECT_EQ(link.peripheral.radio->read_l2cap_from_central(c, buffer), (L2capReadResult{L2capReadResult::Kind::Read, 5}));
  EXPECT_EQ(buffer, (Bytes{0, 1, 2, 3, 4}));
  // The read of five bytes made room, and the writer that was refused above hears of it without a
  // clock step.
  EXPECT_EQ(of_kind<ev::PeripheralL2capReadyToSend>(link.central.drain()).size(), 1u);
  // Eight sent less five read leaves three, fewer than the buffer holds. The next read finds the
  // pipe empty on a live link, which is WouldBlock and not the end.
  EXPECT_EQ(link.peripheral.radio->read_l2cap_from_central(c, buffer).count, 3u);
  EXPECT_EQ(link.peripheral.radio->read_l2cap_from_central(c, buffer).kind, L2capReadResult::Kind::WouldBlock);

  // Bytes sent before the link ended can still be read; then the stream has ended.
  EXPECT_EQ(link.peripheral.radio->send_l2cap_to_central(c, Bytes{7, 7}).count, 2u);
  vt.advance(settings.latency);
  air->peripheral_terminates(p, c);
  EXPECT_EQ(link.central.radio->send_l2cap_to_peripheral(p, ten).kind, L2capSendResult::Kind::Failed);
  EXPECT_EQ(link.central.radio->read_l2cap_from_peripheral(p, buffer).count, 2u);
  // A read of 0 bytes marks the end of the stream, while Failed below means that there was never a
  // pipe to that device.
  EXPECT_EQ(link.central.radio->read_l2cap_from_peripheral(p, buffer), (L2capReadResult{L2capReadResult::Kind::Read, 0}));
  EXPECT_EQ(link.central.radio->read_l2cap_from_peripheral(device_id(99), buffer).kind, L2capReadResult::Kind::Failed);
}

TEST_F(AirTest, ADeviceLeavingTheAirEndsItsLinks) {
  make_air();
  Linked link(*air, vt, {});
  // The station holds the radio by a shared pointer, and letting go of it takes the device off the
  // air. The central is told at once, with the same status as when a peripheral ends the link.
  link.peripheral.radio.reset();
  auto ended = of_kind<ev::ConnectionStateChanged>(link.central.drain());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].state, LinkState::Disconnected);
  EXPECT_EQ(ended[0].status, transport_ble::kGattStatusPeerTerminated);
}

// What a role does with its GATT link's events, and nothing more: enough to carry the reliable
// channel over the simulated radio.
runtime::Task<void> drive(ev::HostEventReceiver events, std::shared_ptr<transport_ble::GattLink> link,
                          std::shared_ptr<transport_ble::L2capWakers> wakers = nullptr) {
  // Runs until the event channel closes or the task is aborted. The parameters are taken by value,
  // so the coroutine's frame keeps the link and the wakers alive across each wait.
  for (;;) {
    auto op = events.recv();
    auto e = co_await std::move(op);
    if (!e) co_return;
    if (auto* central = std::get_if<ev::CentralEvent>(&e->event)) {
      if (auto* s = std::get_if<ev::ConnectionStateChanged>(central)) {
        // Connecting and Disconnecting pass through with no effect; the link only needs the two
        // settled states.
        if (s->state == LinkState::Connected) link->connected();
        if (s->state == LinkState::Disconnected) link->disconnected();
      } else if (auto* r = std::get_if<ev::ReceivedFromPeripheral>(central)) {
        link->received(r->type, r->bytes);
      } else if (auto* m = std::get_if<ev::PeripheralMtuUpdated>(central)) {
        link->mtu_updated(m->mtu);
      } else if (std::holds_alternative<ev::PeripheralReadyToSend>(*central)) {
        link->ready_to_send();
      } else if (auto* w = std::get_if<ev::PeripheralL2capReadyToSend>(central); w && wakers) {
        // The wake-up goes by device, since one set of wakers can serve several peers. Without
        // wakers the L2CAP events are dropped, which suits a test that uses GATT alone.
        wakers->wake_writer(w->device);
      } else if (auto* r = std::get_if<ev::PeripheralL2capDataAvailable>(central); r && wakers) {
        wakers->wake_reader(r->device);
      }
    } else {
      auto& peripheral = std::get<ev::PeripheralEvent>(e->event);
      if (std::holds_alternative<ev::CentralFinishedConnecting>(peripheral)) {
        // A peripheral gets no connection state events: a central that finished connecting and one
        // that unsubscribed take the place of Connected and Disconnected.
        link->connected();
      } else if (std::holds_alternative<ev::CentralUnsubscribed>(peripheral)) {
        link->disconnected();
      } else if (auto* r = std::get_if<ev::ReceivedFromCentral>(&peripheral)) {
        link->received(r->type, r->bytes);
      } else if (auto* m = std::get_if<ev::CentralMtuUpdated>(&peripheral)) {
        link->mtu_updated(m->mtu);
      } else if (std::holds_alternative<ev::CentralReadyToSend>(peripheral)) {
        link->ready_to_send();
      } else if (auto* w = std::get_if<ev::CentralL2capReadyToSend>(&peripheral); w && wakers) {
        wakers->wake_writer(w->device);
      } else if (auto* r = std::get_if<ev::CentralL2capDataAvailable>(&peripheral); r && wakers) {
        wakers->wake_reader(r->device);
      }
    }
  }
}

// The GATT link's radio for one role over a simulated device.
struct RoleRadio final : transport_ble::GattRadio {
  RoleRadio(std::shared_ptr<SimRadio> radio, DeviceId peer, bool central)
      : radio(std::move(radio)), peer(peer), central(central) {}
  GattSendResult write(SendType type, std::span<const std::uint8_t> bytes) override {
    // The central writes and the peripheral notifies, so one GATT link type serves both roles,
    // with `peer` naming the other end.
    return central ? radio->write_to_peripheral(type, peer, bytes) : radio->notify_to_central(type, peer, bytes);
  }
  void disconnect() override {
    // Only the central ends the connection this way; for a peripheral the call does nothing.
    if (central) radio->disconnect_peripheral(peer);
  }
  std::shared_ptr<SimRadio> radio;
  DeviceId peer;
  bool central;
};

runtime::Task<Bytes> send_and_receive(std::shared_ptr<transport_ble::GattLink> link, Bytes out, std::size_t in) {
  std::size_t sent = 0;
  Bytes got;
  while (sent < out.size() || got.size() < in) {
    if (sent < out.size()) {
      // A write may take only part of what it is given, so each turn offers a copy of everything
      // from `sent` on and then moves on by the count returned.
      Bytes piece(out.begin() + static_cast<std::ptrdiff_t>(sent), out.end());
      auto op = link->write(std::move(piece));
      auto n = co_await std::move(op);
      // A failed write ends the loop and returns what has arrived so far; the caller sees the
      // failure as bytes that do not match.
      if (!n) break;
      sent += *n;
    }
    while (auto m = link->try_receive()) got.insert(got.end(), m->begin(), m->end());
    // Waits for incoming data only once all is sent. Before that, waiting could stall both ends,
    // each holding back bytes the other waits for; what has already arrived is taken without
    // waiting.
    if (sent >= out.size() && got.size() < in) {
      auto op = link->read();
      auto m = co_await std::move(op);
      if (!m) break;
      got.insert(got.end(), m->begin(), m->end());
    }
  }
  co_return got;
}

TEST_F(AirTest, TheReliableChannelCrossesALossyAir) {
  // The two MTUs are the ends of the allowed range: many small packets in one round, few large
  // ones in the other.
  for (std::uint32_t mtu : {20u, 512u}) {
    SCOPED_TRACE(mtu);
    settings.loss = 0.03;
    settings.seed = mtu;
    make_air();
    auto [ctx, crx] = ev::host_event_channel();
    auto [ptx, prx] = ev::host_event_channel();
    auto central = air->add_device(device_id(1), {.max_mtu = mtu}, std::move(ctx));
    auto peripheral = air->add_device(device_id(2), {.max_mtu = mtu}, std::move(ptx));
    auto make_link = [&](std::shared_ptr<SimRadio> radio, DeviceId peer, bool is_central) {
      return transport_ble::GattLink::create(
          {"ble_sim_test_retransmit_delay", "sender protocol error", "receiver protocol error", "ble_sim_test", true},
          std::make_shared<RoleRadio>(std::move(radio), peer, is_central), utils::TaskExecutor(vt.handle()));
    };
    // Each link is given the other device's id as its peer, and the flag picks which radio calls
    // it uses.
    auto central_link = make_link(central, device_id(2), true);
    auto peripheral_link = make_link(peripheral, device_id(1), false);
    // The drivers start before the connect, so the events it causes reach both links during the
    // one clock step below.
    auto central_driver = vt.spawn("central_driver", drive(std::move(crx), central_link));
    auto peripheral_driver = vt.spawn("peripheral_driver", drive(std::move(prx), peripheral_link));
    central->start_scanning(kService, bytes_of("c"));
    peripheral->start_advertising(kService, bytes_of("p"));
    central->connect_peripheral(device_id(2));
    vt.advance(settings.latency);
    ASSERT_TRUE(central_link->is_connected());
    ASSERT_TRUE(peripheral_link->is_connected());

    const Bytes up = transport_ble::testing::random_bytes(8000, 1);
    const Bytes down = transport_ble::testing::random_bytes(8000, 2);
    // One side runs as a task of its own while the clock runs the other, because each must take in
    // data while it sends. The 5min limits are virtual time.
    auto to_peripheral = vt.spawn("central_side", send_and_receive(central_link, up, down.size()));
    auto got_up = vt.run(time::timeout(5min, send_and_receive(peripheral_link, down, up.size())));
    ASSERT_TRUE(got_up.has_value());
    EXPECT_TRUE(*got_up == up);
    auto got_down = vt.run(time::timeout(5min, to_peripheral.join()));
    // There are two layers to open: the timeout's and the join's, the latter empty if the task did
    // not finish.
    ASSERT_TRUE(got_down.has_value() && got_down->has_value());
    EXPECT_TRUE(**got_down == down);
    // The drivers would go on waiting for events, so they are stopped before the next round builds
    // its own air.
    central_driver.abort();
    peripheral_driver.abort();
    air.reset();
  }
}

// Writes all of `out` while it reads `in` bytes on one stream (a pipe that holds less than a
// stream needs both at once), then returns what was read.
runtime::Task<std::expected<Bytes, std::error_code>> exchange_on(runtime::Handle handle, transports::AsyncIO& io,
                                                                Bytes out, std::size_t in) {
  // Writing runs as its own task so that reading can start at once. `io` is held by reference and
  // must outlive both.
  auto writer = handle.spawn("stream_writer", transports::write_all(io, out));
  Bytes got(in);
  auto reading = transports::read_exact(io, got);
  auto read = co_await std::move(reading);
  // The writer is joined even when the read has failed, so it no longer uses the stream once this
  // returns. A read error is reported ahead of a write error.
  auto joining = writer.join();
  auto written = co_await std::move(joining);
  if (!read) co_return std::unexpected(read.error());
  if (!written || !*written) co_return std::unexpected(transport_ble::platform_write_error());
  co_return got;
}

// The error a stream operation ends with, within a minute of virtual time; none when it succeeds
// or does not end.
std::optional<std::error_code> failure_of(time::VirtualTime& vt,
                                          runtime::Task<std::expected<std::size_t, std::error_code>> op) {
  auto ended = vt.run(time::timeout(1min, std::move(op)));
  // A timeout and a success both give no error, so comparing the result with an expected error
  // fails in either case.
  if (!ended || ended->has_value()) return std::nullopt;
  return ended->error();
}

// Both ends send their bytes and read the other's at once; each must get the other's whole.
void cross(time::VirtualTime& vt, transports::AsyncIO& central_side, transports::AsyncIO& peripheral_side,
           const Bytes& up, const Bytes& down) {
  auto at_central = vt.spawn("stream_central", exchange_on(vt.handle(), central_side, up, down.size()));
  auto at_peripheral = vt.run(time::timeout(5min, exchange_on(vt.handle(), peripheral_side, down, up.size())));
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_TRUE(at_peripheral.has_value() && at_peripheral->has_value());
  EXPECT_TRUE(**at_peripheral == up);
  auto got = vt.run(time::timeout(1min, at_central.join()));
  // Three layers: the timeout's, the join's and the exchange's own result, hence the three stars
  // below.
  ASSERT_TRUE(got.has_value() && got->has_value() && (*got)->has_value());
  EXPECT_TRUE(***got == down);
}

// Two connected stations whose events drive a GATT link and the L2CAP wake-ups each.
struct Connected {
  Connected(SimAir& air, time::VirtualTime& vt, DeviceSettings settings) {
    auto [ctx, crx] = ev::host_event_channel();
    auto [ptx, prx] = ev::host_event_channel();
    central = air.add_device(device_id(1), settings, std::move(ctx));
    peripheral = air.add_device(device_id(2), settings, std::move(ptx));
    auto make_link = [&](std::shared_ptr<SimRadio> radio, DeviceId peer, bool is_central) {
      return transport_ble::GattLink::create(
          {"ble_sim_test_retransmit_delay", "sender protocol error", "receiver protocol error", "ble_sim_test", true},
          std::make_shared<RoleRadio>(std::move(radio), peer, is_central), utils::TaskExecutor(vt.handle()));
    };
    central_link = make_link(central, device_id(2), true);
    peripheral_link = make_link(peripheral, device_id(1), false);
    // The wakers are created by their member initialisers before this body runs, so the drivers
    // and any later stream share the same ones.
    drivers.push_back(vt.spawn("central_driver", drive(std::move(crx), central_link, central_wakers)));
    drivers.push_back(vt.spawn("peripheral_driver", drive(std::move(prx), peripheral_link, peripheral_wakers)));
    central->start_scanning(kService, bytes_of("c"));
    peripheral->start_advertising(kService, bytes_of("p"));
    central->connect_peripheral(device_id(2));
    // The step has to cover the link's latency. Nothing is checked here, so a test asserts
    // `is_connected` itself.
    vt.advance(std::chrono::milliseconds(5));
  }
  // The drivers hold shared pointers to the links and wait for events without end, so they are
  // stopped with the pair.
  ~Connected() {
    for (auto& d : drivers) d.abort();
  }
  transport_ble::L2capStream l2cap(bool at_central) {
    auto radio = at_central ? central : peripheral;
    // The peer is the opposite end: the central, id 1, talks to 2, and the peripheral to 1.
    const DeviceId peer = device_id(at_central ? 2 : 1);
    transport_ble::L2capChannel channel{
        peer,
        [radio, peer, at_central](std::span<const std::uint8_t> b) {
          return at_central ? radio->send_l2cap_to_peripheral(peer, b) : radio->send_l2cap_to_central(peer, b);
        },
        [radio, peer, at_central](std::span<std::uint8_t> b) {
          return at_central ? radio->read_l2cap_from_peripheral(peer, b) : radio->read_l2cap_from_central(peer, b);
        },
        at_central ? central_wakers : peripheral_wakers};
    return transport_ble::L2capStream(std::move(channel));
  }
  std::shared_ptr<SimRadio> central, peripheral;
  std::shared_ptr<transport_ble::GattLink> central_link, peripheral_link;
  std::shared_ptr<transport_ble::L2capWakers> central_wakers = std::make_shared<transport_ble::L2capWakers>();
  std::shared_ptr<transport_ble::L2capWakers> peripheral_wakers = std::make_shared<transport_ble::L2capWakers>();
  std::vector<runtime::JoinHandle<void>> drivers;
};

TEST_F(AirTest, StreamsCarryBytesOverGattAndL2capAndFailOrEndWithTheLink) {
  settings.loss = 0.02;
  // With 64 bytes to a pipe, 20000 bytes need at least 313 fillings, so the streams have to block
  // and be woken many times over.
  settings.l2cap_capacity = 64;
  make_air();
  Connected link(*air, vt, {.max_mtu = 100, .l2cap = true});
  ASSERT_TRUE(link.central_link->is_connected());
  const Bytes up = transport_ble::testing::random_bytes(20000, 3);
  const Bytes down = transport_ble::testing::random_bytes(20000, 4);
  {
    transport_ble::GattStream central_side(link.central_link);
    transport_ble::GattStream peripheral_side(link.peripheral_link);
    cross(vt, central_side, peripheral_side, up, down);
  }
  {
    auto central_side = link.l2cap(true);
    auto peripheral_side = link.l2cap(false);
    cross(vt, central_side, peripheral_side, up, down);

    // The peripheral ends the link: the L2CAP stream ends, the GATT stream fails, both ways.
    Bytes buffer(16);
    // All earlier bytes have been read, so this read finds nothing and waits. Running until idle
    // makes sure that it is waiting before the link ends, which must then wake it.
    auto pending = vt.spawn("l2cap_read", central_side.read(buffer));
    vt.run_until_idle();
    air->peripheral_terminates(device_id(2), device_id(1));
    vt.advance(5ms);
    auto ended = vt.run(time::timeout(1min, pending.join()));
    ASSERT_TRUE(ended.has_value() && ended->has_value() && (*ended)->has_value());
    EXPECT_EQ(***ended, 0u) << "the end of the stream";
    // The end of the link reads as an orderly end but writes as an error, as the bytes can no
    // longer be delivered.
    EXPECT_EQ(failure_of(vt, central_side.write(up)), transport_ble::platform_write_error());
    EXPECT_EQ(failure_of(vt, peripheral_side.write(up)), transport_ble::platform_write_error());
  }
  // A new stream over the old link fails as well: the ended state belongs to the link, not to the
  // stream.
  transport_ble::GattStream after(link.central_link);
  Bytes buffer(16);
  EXPECT_EQ(failure_of(vt, after.read(buffer)), transport_ble::platform_read_error());
  EXPECT_EQ(failure_of(vt, after.write(up)), transport_ble::platform_write_error());
  EXPECT_EQ(transport_ble::platform_read_error().message(), "failed to read from platform stream");
}

TEST(GattLayout, PsmIsTwoBigEndianBytesAndWritesFindTheirSendType) {
  EXPECT_EQ(psm_value(0x1234), (std::array<std::uint8_t, 2>{0x12, 0x34}));
  // 0x0081 has a zero high byte, which must still be sent to make up the two bytes.
  EXPECT_EQ(parse_psm(psm_value(0x0081)), 0x0081);
  for (const Bytes& wrong : {Bytes{}, Bytes{0x12}, Bytes{0x12, 0x34, 0x56}}) EXPECT_EQ(parse_psm(wrong), std::nullopt);
  EXPECT_EQ(send_type_of_write(kCharControlWrite), SendType::Control);
  EXPECT_EQ(send_type_of_write(kCharWrite), SendType::Data);
  // The notify characteristic counts as data too, since only the control-write and announce ones
  // are told apart.
  EXPECT_EQ(send_type_of_write(kCharRead), SendType::Data);
  EXPECT_EQ(send_type_of_write(kCharAnnounce), std::nullopt);
  EXPECT_EQ(characteristic_for(SendType::Data, true), kCharWrite);
  EXPECT_EQ(characteristic_for(SendType::Control, false), kCharControlRead);
  EXPECT_EQ(transport_ble::uuid_text(kCharPsm), "0fe9ee12-1604-4fa7-938a-7c3ad185b6f6");
}

}  // namespace
}  // namespace zelto::ble_sim_radio
