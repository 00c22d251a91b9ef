// The Bluetooth LE seam from the host's side: tables filled with plain C functions, driven
// through the platform objects and the transport's L2CAP streams, and the host's event calls
// read back from the transport's channel.
#include "ffi/radio/ble_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "time/generic.h"
#include "time/virtual_time.h"
#include "transport_ble/streams.h"
#include "zelto.h"

namespace zelto::ffi::ble_seam_tests {
namespace {

using namespace std::chrono_literals;
namespace tb = transport_ble;
using Bytes = std::vector<std::uint8_t>;

// The sixteen bytes all differ, so an id that is cut short, shifted or filled with a constant on
// its way through the C calls fails a comparison.
constexpr tb::DeviceId kPeer{{0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xAF}};

// What one L2CAP read or send of the host answers: its count, and for a read the bytes it places.
struct Answer {
  // Returned as scripted, whatever the size of `bytes`, so a case can claim 9 bytes while placing
  // only 8.
  std::int32_t count;
  Bytes bytes;
};

// The host behind the tables: scripted answers, and what it was called with.
struct Host {
  // Answers are used from the front. Once none are left a read answers -2, the count that leaves
  // the stream's read waiting for an event.
  std::deque<Answer> reads;
  // Counts are used from the front. Once none are left a send takes the whole of what it was
  // given.
  std::deque<std::int32_t> sends;
  BleWriteOutcome_t gatt{1, 0};
  std::vector<std::string> calls;
  Bytes last_uuid;
  Bytes last_bytes;
  // Set by `h_write` alone; the L2CAP calls carry no send type.
  BleSendType_t last_type = 0;

  // The context is the `&host` that `Seam` put in each platform's `RetainedContext`. The cast is
  // unchecked, so these callbacks must run with no other kind of context.
  static Host& of(void* ctx) { return *static_cast<Host*>(ctx); }
  // A null pointer leaves the earlier value in place, so `last_uuid` and `last_bytes` may come
  // from an older call than the last entry of `calls`. A non-null `bytes` with `len` 0 does clear
  // `last_bytes`.
  void saw(const char* call, const std::uint8_t* uuid, const std::uint8_t* bytes = nullptr, std::size_t len = 0) {
    calls.emplace_back(call);
    if (uuid != nullptr) last_uuid.assign(uuid, uuid + 16);
    if (bytes != nullptr) last_bytes.assign(bytes, bytes + len);
  }
  // The copy is bounded by the caller's `len`, but the count goes back unbounded. With a buffer of
  // 8 and an answer of count 9 the memory stays intact and only the count is wrong, which is what
  // the refusal cases need.
  std::int32_t read(std::uint8_t* buffer, std::size_t len) {
    if (reads.empty()) return -2;
    Answer a = std::move(reads.front());
    reads.pop_front();
    std::copy_n(a.bytes.begin(), std::min(a.bytes.size(), len), buffer);
    return a.count;
  }
  // The payload does not matter here: `h_send` has already recorded it through `saw`, even when
  // the answer is 0 or a failure.
  std::int32_t send(std::size_t len) {
    if (sends.empty()) return static_cast<std::int32_t>(len);
    const std::int32_t n = sends.front();
    sends.pop_front();
    return n;
  }
};

// Serves as the start entry of both tables, so `calls` says "start" for scanning and advertising
// alike, and a test tells the roles apart by the order of its own calls.
void h_start(void* c, const std::uint8_t* service, const std::uint8_t* announce, std::size_t len) {
  Host::of(c).saw("start", service, announce, len);
}
void h_stop(void* c) { Host::of(c).saw("stop", nullptr); }
// The 1 is what the tests expect to come back from both platforms as `kOnline`.
OnlineState_t h_state(void* c) {
  Host::of(c).saw("state", nullptr);
  return 1;
}
void h_connect(void* c, const std::uint8_t* uuid) { Host::of(c).saw("connect", uuid); }
void h_disconnect(void* c, const std::uint8_t* uuid) { Host::of(c).saw("disconnect", uuid); }
BleWriteOutcome_t h_write(void* c, BleSendType_t type, const std::uint8_t* uuid, const std::uint8_t* b, std::size_t n) {
  Host::of(c).saw("write", uuid, b, n);
  // Recorded as the raw C number, so the tests can check how `SendType` is turned into it: 1 for
  // Data and 2 for Control.
  Host::of(c).last_type = type;
  return Host::of(c).gatt;
}
std::int32_t h_read(void* c, const std::uint8_t* uuid, std::uint8_t* buffer, std::size_t len) {
  Host::of(c).saw("read", uuid);
  return Host::of(c).read(buffer, len);
}
std::int32_t h_send(void* c, const std::uint8_t* uuid, const std::uint8_t* b, std::size_t n) {
  Host::of(c).saw("send", uuid, b, n);
  return Host::of(c).send(n);
}

// The entries are matched by position. `h_connect` and `h_disconnect` have the same signature, so
// swapping them still compiles; the list of recorded calls in the GATT test is what would show it.
constexpr BleClientCallbacks_t kClientTable{h_start, h_stop, h_state, h_connect, h_disconnect, h_write, h_read, h_send};
constexpr BleServerCallbacks_t kServerTable{h_start, h_stop, h_state, h_write, h_read, h_send};

// The seam a role sees: the platforms over one host, the handle the host reports through, and a
// driver that wakes the L2CAP streams on the host's readiness events as the roles do.
struct Seam {
  // Declared first, so it is destroyed last, after the driver's join handle and everything else
  // the spawned task was given.
  time::VirtualTime vt;
  // The platforms hold its bare address, so it is declared before them and outlives the members
  // that point to it. A test's streams share the platforms and are therefore declared after the
  // `Seam`.
  Host host;
  std::shared_ptr<FfiBleClientPlatform> client =
      std::make_shared<FfiBleClientPlatform>(RetainedContext(std::nullopt, &host, nullptr, nullptr), kClientTable);
  std::shared_ptr<FfiBleServerPlatform> server =
      std::make_shared<FfiBleServerPlatform>(RetainedContext(std::nullopt, &host, nullptr, nullptr), kServerTable);
  // Shared by the driver and the streams. A stream given another `L2capWakers` would never hear of
  // the host's readiness events.
  std::shared_ptr<tb::L2capWakers> wakers = std::make_shared<tb::L2capWakers>();
  // Optional because its sender exists only once the constructor body has made the channel.
  std::optional<BleTransportHandle> handle;
  runtime::JoinHandle<void> driver;

  // Splits the channel: the sender becomes the handle that the C event calls take, and the
  // receiver goes to the driver task, which is from then on the sole reader of events.
  Seam() {
    auto [tx, rx] = tb::host_event_channel();
    handle.emplace(BleTransportHandle{std::move(tx)});
    driver = vt.spawn("ble_seam_driver", drive(std::move(rx), wakers));
  }
  // The handle's sender is still alive while this body runs, so the driver may still be waiting
  // for an event; the abort ends that wait.
  ~Seam() { driver.abort(); }

  // Static, with its arguments by value, so the coroutine frame owns the receiver and a share of
  // the wakers and holds no pointer to the `Seam`.
  static runtime::Task<void> drive(tb::HostEventReceiver events, std::shared_ptr<tb::L2capWakers> wakers) {
    // The bound keeps an endless flow of events from hanging a test.
    for (int i = 0; i < 10000; ++i) {
      auto op = events.recv();
      auto e = co_await std::move(op);
      if (!e) co_return;
      // An event is a variant within a variant: first the role it is for, then what happened. At
      // most one of these two pointers is set.
      const tb::CentralEvent* central = std::get_if<tb::CentralEvent>(&e->event);
      const tb::PeripheralEvent* peripheral = std::get_if<tb::PeripheralEvent>(&e->event);
      if (central != nullptr) {
        // The central role hears about its peripherals, so the event in a `CentralEvent` is named
        // for the peripheral. Waking goes by device id, which leaves streams to other peers
        // asleep.
        if (const auto* d = std::get_if<tb::PeripheralL2capDataAvailable>(central)) wakers->wake_reader(d->device);
        if (const auto* r = std::get_if<tb::PeripheralL2capReadyToSend>(central)) wakers->wake_writer(r->device);
      } else if (peripheral != nullptr) {
        if (const auto* d = std::get_if<tb::CentralL2capDataAvailable>(peripheral)) wakers->wake_reader(d->device);
        if (const auto* r = std::get_if<tb::CentralL2capReadyToSend>(peripheral)) wakers->wake_writer(r->device);
      }
    }
  }

  // `central_side` picks which platform the stream calls; the same test body can then run over
  // both roles.
  tb::L2capStream stream(bool central_side) {
    // Copied to locals so that the `[=]` lambdas own a share of each platform. If they named the
    // members, they would capture `this` instead and depend on the `Seam` staying where it is.
    auto c = client;
    auto s = server;
    return tb::L2capStream(tb::L2capChannel{
        kPeer,
        [=](std::span<const std::uint8_t> b) {
          return central_side ? c->send_l2cap_to_peripheral(kPeer, b) : s->send_l2cap_to_central(kPeer, b);
        },
        [=](std::span<std::uint8_t> b) {
          return central_side ? c->read_l2cap_from_peripheral(kPeer, b) : s->read_l2cap_from_central(kPeer, b);
        },
        wakers});
  }
  BleTransportHandle_t* h() { return &*handle; }
};

TEST(BleSeam, AReadTheHostCannotAnswerWaitsForItsDataAvailableEvent) {
  for (const bool central_side : {true, false}) {
    SCOPED_TRACE(central_side ? "central" : "peripheral");
    Seam seam;
    auto stream = seam.stream(central_side);
    Bytes buffer(8);
    // The task keeps a reference to the stream and writes into `buffer`, so both are declared
    // before it and stay in place until the join below.
    auto read = seam.vt.spawn("ble_seam_read", stream.read(buffer));
    seam.vt.run_until_idle();
    ASSERT_FALSE(read.is_finished()) << "-2 leaves the read waiting";
    // Another peer's readiness does not wake it.
    const std::uint8_t other[16] = {9};
    central_side ? ble_peripheral_l2cap_data_available(seam.h(), other) : ble_central_l2cap_data_available(seam.h(), other);
    seam.vt.run_until_idle();
    ASSERT_FALSE(read.is_finished());

    // Queued before the event is posted: a read woken with the queue still empty would get -2
    // again and wait until the timeout.
    seam.host.reads.push_back({3, {7, 8, 9}});
    central_side ? ble_peripheral_l2cap_data_available(seam.h(), kPeer.bytes.data())
                 : ble_central_l2cap_data_available(seam.h(), kPeer.bytes.data());
    auto done = seam.vt.run(time::timeout(1min, read.join()));
    ASSERT_TRUE(done && done->has_value() && (*done)->has_value());
    // Three layers are unwrapped: the timeout's result, the join's and the read's own. The
    // assertion above checks them in the same order.
    EXPECT_EQ(***done, 3u);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{7, 8, 9}));
    EXPECT_EQ(seam.host.last_uuid, Bytes(kPeer.bytes.begin(), kPeer.bytes.end()));
  }
}

// The limit is the buffer's size, 8: a count of 8 is accepted and 9 is refused. 0 is a successful
// read of no bytes, and -2 is left out because it waits instead of finishing.
TEST(BleSeam, HostReadCountsEndFailOrAreRefused) {
  struct Case {
    const char* what;
    std::int32_t count;
    // The bytes read, or none when the read fails.
    std::optional<std::size_t> read;
  } cases[] = {
      {"the end of the stream", 0, 0},
      {"a full buffer", 8, 8},
      {"a failure", -1, std::nullopt},
      {"another failure", -7, std::nullopt},
      {"more bytes than the buffer holds", 9, std::nullopt},
      {"a count past every buffer", INT32_MAX, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new seam and stream for each case, so a stream that has ended or failed cannot decide the
    // next result.
    Seam seam;
    auto stream = seam.stream(true);
    seam.host.reads.push_back({c.count, Bytes(8, 0x5A)});
    Bytes buffer(8);
    auto done = seam.vt.run(time::timeout(1min, stream.read(buffer)));
    ASSERT_TRUE(done.has_value());
    if (c.read) {
      ASSERT_TRUE(done->has_value());
      EXPECT_EQ(**done, *c.read);
    } else {
      ASSERT_FALSE(done->has_value());
      // A count that is too large gives the same error as a negative one; the caller cannot tell
      // them apart.
      EXPECT_EQ(done->error(), tb::platform_read_error());
    }
  }
}

TEST(BleSeam, AFullHostPipeWaitsForReadyToSendAndAFailedOneFailsTheWrite) {
  Seam seam;
  auto stream = seam.stream(false);
  const Bytes payload{1, 2, 3, 4};
  // The first send takes nothing and parks the write. After the event the second takes all 4
  // bytes, so the write ends with 4.
  seam.host.sends = {0, 4};
  auto write = seam.vt.spawn("ble_seam_write", stream.write(payload));
  seam.vt.run_until_idle();
  ASSERT_FALSE(write.is_finished()) << "0 leaves the write waiting";
  ble_central_l2cap_ready_to_send(seam.h(), kPeer.bytes.data());
  auto done = seam.vt.run(time::timeout(1min, write.join()));
  ASSERT_TRUE(done && done->has_value() && (*done)->has_value());
  EXPECT_EQ(***done, 4u);
  EXPECT_EQ(seam.host.last_bytes, payload);

  // -1 is the host's own failure. 5 is one more than the 4 bytes offered, a count that cannot be
  // true, and it fails the write in the same way.
  for (const std::int32_t answer : {-1, 5}) {
    seam.host.sends = {answer};
    auto failed = seam.vt.run(time::timeout(1min, stream.write(payload)));
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->has_value()) << answer;
    EXPECT_EQ(failed->error(), tb::platform_write_error());
  }
}

// 0xFE and 0xFF are both non-zero, but their low bits are 0 and 1, giving {false, true}. Likewise
// 3 and 2 give {true, false}. A plain test against zero would get both pairs wrong.
TEST(BleSeam, GattOutcomesReadOnlyBitZeroOfEachByte) {
  struct Case {
    BleWriteOutcome_t host;
    tb::GattSendResult want;
  } cases[] = {
      {{1, 0}, {true, false}}, {{0, 1}, {false, true}}, {{0xFE, 0xFF}, {false, true}}, {{3, 2}, {true, false}}, {{0, 0}, {}},
  };
  Seam seam;
  const Bytes payload{0xDE, 0xAD};
  for (const Case& c : cases) {
    seam.host.gatt = c.host;
    EXPECT_EQ(seam.client->write_to_peripheral(tb::SendType::Control, kPeer, payload), c.want);
    // Checked between the two writes, because both roles go through `h_write` and the second
    // overwrites the type.
    EXPECT_EQ(seam.host.last_type, 2u);
    EXPECT_EQ(seam.server->notify_to_central(tb::SendType::Data, kPeer, payload), c.want);
    EXPECT_EQ(seam.host.last_type, 1u);
    EXPECT_EQ(seam.host.last_bytes, payload);
  }
  // The rest of the central table, each call once with its own context.
  seam.host.calls.clear();
  const std::array<std::uint8_t, 16> service{0x33, 0x1D};
  seam.client->start_scanning(service, Bytes{'a'});
  EXPECT_EQ(seam.host.last_uuid, Bytes(service.begin(), service.end()));
  EXPECT_EQ(seam.host.last_bytes, Bytes{'a'});
  seam.client->connect_peripheral(kPeer);
  seam.client->disconnect_peripheral(kPeer);
  EXPECT_EQ(seam.client->scanning_state(), tb::kOnline);
  seam.client->stop_scanning();
  seam.server->start_advertising(service, {});
  // A default span has a null data pointer, and `saw` ignores null. This holds only if the
  // platform passes a non-null pointer for an empty announce; otherwise the 'a' from
  // `start_scanning` would still be here.
  EXPECT_TRUE(seam.host.last_bytes.empty());
  EXPECT_EQ(seam.server->advertising_state(), tb::kOnline);
  seam.server->stop_advertising();
  // The first five calls are the central's and the last three the peripheral's. The log was
  // cleared after the GATT cases, so their writes do not appear.
  EXPECT_EQ(seam.host.calls, (std::vector<std::string>{"start", "connect", "disconnect", "state", "stop", "start",
                                                       "state", "stop"}));
}

// ------------------------------------------------------------------ events

template <class E, class V>
struct IsAlternative;
// Folds over the variant's alternatives: true when `E` is exactly one of them. The primary
// template has no definition, so using it with something other than a variant does not compile.
template <class E, class... T>
struct IsAlternative<E, std::variant<T...>> : std::bool_constant<(std::is_same_v<E, T> || ...)> {};

// The events a host call posted, read straight off the channel.
struct Channel {
  // Unlike `Seam`, no task reads this channel, so posted events stay queued until a test drains
  // them.
  Channel() {
    auto [tx, rx] = tb::host_event_channel();
    handle.emplace(BleTransportHandle{std::move(tx)});
    receiver.emplace(std::move(rx));
  }
  // Takes events without waiting and stops at the first empty answer. What it returns is gone from
  // the channel, so the next check sees only later events.
  std::vector<tb::HostEvent> drain() {
    std::vector<tb::HostEvent> out;
    for (int i = 0; i < 1000; ++i) {
      auto e = receiver->try_recv();
      if (!e) break;
      out.push_back(std::move(*e));
    }
    return out;
  }
  template <class E>
  std::optional<E> only() {
    // Drains everything first, so a wrong event, or two where one was expected, gives nothing and
    // is also discarded.
    auto events = drain();
    if (events.size() != 1) return std::nullopt;
    // Must be `if constexpr`: `std::get_if<E>` does not compile on a variant that lacks `E`, so
    // the branch for the other role has to be dropped.
    if constexpr (IsAlternative<E, tb::CentralEvent>::value) {
      if (auto* c = std::get_if<tb::CentralEvent>(&events[0].event)) {
        if (auto* e = std::get_if<E>(c)) return *e;
      }
    } else {
      if (auto* p = std::get_if<tb::PeripheralEvent>(&events[0].event)) {
        if (auto* e = std::get_if<E>(p)) return *e;
      }
    }
    return std::nullopt;
  }
  BleTransportHandle* h() { return &*handle; }
  std::optional<BleTransportHandle> handle;
  // Optional so that a test can reset it and play a transport that has gone while the host still
  // holds its handle.
  std::optional<tb::HostEventReceiver> receiver;
};

TEST(BleSeamEvents, StateChangesCarryTheirConditionAndGoToTheirRole) {
  Channel ch;
  ble_scanning_state_changed(ch.h(), 1, 9);
  auto scanning = ch.only<tb::ScanningStateChanged>();
  ASSERT_TRUE(scanning);
  EXPECT_EQ(scanning->state, tb::kOnline);
  EXPECT_EQ(scanning->condition, transports::TransportCondition::BleDisabled);
  ble_advertising_state_changed(ch.h(), 0, 7);
  auto advertising = ch.only<tb::AdvertisingStateChanged>();
  ASSERT_TRUE(advertising);
  EXPECT_EQ(advertising->state, tb::kOffline);
  EXPECT_EQ(advertising->condition, transports::TransportCondition::NoBlePeripheralPermission);
}

// 127 and NaN mean no known RSSI, while -60 and even 20 are kept. Data that begins with two zero
// bytes yields the rest, "mf"; another prefix, a single byte or no data falls back to the name.
TEST(BleSeamEvents, AdvertisementsKeepAKnownRssiAndFindTheirAnnounce) {
  const std::uint8_t name[] = {'n', 'a', 'm', 'e'};
  const std::uint8_t zelto_data[] = {0x00, 0x00, 'm', 'f'};
  const std::uint8_t other_company[] = {0x4C, 0x00, 'm', 'f'};
  struct Case {
    float rssi;
    std::optional<float> want_rssi;
    const std::uint8_t* data;
    std::size_t data_len;
    std::optional<std::string> want_announce;
  } cases[] = {
      {127.0F, std::nullopt, nullptr, 0, "name"},
      {NAN, std::nullopt, zelto_data, sizeof zelto_data, "mf"},
      {-60.0F, -60.0F, other_company, sizeof other_company, "name"},
      {20.0F, 20.0F, zelto_data, 1, "name"},
  };
  Channel ch;
  for (const Case& c : cases) {
    zelto_transports_ble_advertisement_heard(ch.h(), kPeer.bytes.data(), c.data, c.data_len, 1, name, sizeof name, c.rssi);
    auto heard = ch.only<tb::AdvertisementHeard>();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->device, kPeer);
    EXPECT_EQ(heard->rssi, c.want_rssi);
    EXPECT_EQ(heard->announce, c.want_announce);
  }
  // Nothing to find still posts, with no announce.
  zelto_transports_ble_advertisement_heard(ch.h(), kPeer.bytes.data(), nullptr, 0, 0, nullptr, 0, -40.0F);
  auto bare = ch.only<tb::AdvertisementHeard>();
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->announce, std::nullopt);
}

// The arguments after the id are state, L2CAP flag, MTU and status. A status of -1 becomes no
// status, while 0 is kept as a real value. State 4 matches no link state, so nothing is posted.
TEST(BleSeamEvents, ConnectionStatesCarryFlagMtuAndOptionalStatus) {
  Channel ch;
  ble_connection_state_changed(ch.h(), kPeer.bytes.data(), 1, 2, 185, -1);
  auto up = ch.only<tb::ConnectionStateChanged>();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->state, tb::LinkState::Connected);
  EXPECT_TRUE(up->l2cap) << "any non-zero flag";
  EXPECT_EQ(up->mtu, 185u);
  EXPECT_EQ(up->status, std::nullopt);
  ble_connection_state_changed(ch.h(), kPeer.bytes.data(), 0, 0, 20, 0);
  auto down = ch.only<tb::ConnectionStateChanged>();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->state, tb::LinkState::Disconnected);
  EXPECT_EQ(down->status, 0);
  ble_connection_state_changed(ch.h(), kPeer.bytes.data(), 4, 0, 20, 0);
  EXPECT_TRUE(ch.drain().empty()) << "no such state";
}

TEST(BleSeamEvents, ReceivedBytesAreCopiedAndANullPointerWithBytesIsDropped) {
  Channel ch;
  Bytes data{1, 2, 3};
  ble_received_from_peripheral(ch.h(), kPeer.bytes.data(), 1, data.data(), data.size());
  // Changed after the call but before the event is read, so an event that merely pointed at the
  // host's buffer would show 99.
  data[0] = 99;
  auto received = ch.only<tb::ReceivedFromPeripheral>();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->bytes, (Bytes{1, 2, 3}));
  EXPECT_EQ(received->type, tb::SendType::Data);

  testing::internal::CaptureStderr();
  ble_received_from_central(ch.h(), kPeer.bytes.data(), 2, nullptr, 0);
  // Taken out before the two calls with a null pointer and a length of 5, so that the later empty
  // drain speaks for those two alone. Null with length 0 is a valid empty payload.
  auto empty = ch.only<tb::ReceivedFromCentral>();
  ble_received_from_central(ch.h(), kPeer.bytes.data(), 2, nullptr, 5);
  ble_central_finished_connecting(ch.h(), kPeer.bytes.data(), nullptr, 5, 1, 20);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_EQ(empty->type, tb::SendType::Control);
  EXPECT_TRUE(ch.drain().empty());
  // One match is enough here, so this does not show which of the two calls wrote it; the empty
  // drain above covers both.
  EXPECT_NE(diagnostics.find("Encountered invalid bit-pattern for field `.ptr`"), std::string::npos) << diagnostics;

  ble_received_from_peripheral(ch.h(), kPeer.bytes.data(), 3, data.data(), data.size());
  EXPECT_TRUE(ch.drain().empty()) << "no such send type";

  const Bytes announce{'c', 'e', 'n'};
  ble_central_finished_connecting(ch.h(), kPeer.bytes.data(), announce.data(), announce.size(), 1, 247);
  auto finished = ch.only<tb::CentralFinishedConnecting>();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->announce, announce);
  EXPECT_TRUE(finished->l2cap);
  EXPECT_EQ(finished->mtu, 247u);
}

TEST(BleSeamEvents, EachRoleKeepsItsOrderAndFreeingEndsThePeripheralRole) {
  Channel ch;
  const std::uint8_t* id = kPeer.bytes.data();
  ble_peripheral_mtu_updated(ch.h(), id, 100);
  ble_central_mtu_updated(ch.h(), id, 200);
  ble_peripheral_ready_to_send(ch.h(), id);
  ble_central_ready_to_send(ch.h(), id);
  ble_central_unsubscribed(ch.h(), id);
  ble_peripheral_l2cap_ready_to_send(ch.h(), id);
  // Frees a heap copy, since `ch.handle` lives inside an optional and must not be given away. The
  // copied sender feeds the same channel, so the event that freeing posts arrives behind the
  // earlier six.
  zelto_ble_transport_free_handle(new BleTransportHandle{*ch.handle});
  std::vector<std::uint32_t> kinds;
  std::vector<std::size_t> peripheral_kinds;
  for (const auto& e : ch.drain()) {
    kinds.push_back(e.kind());
    if (auto* p = std::get_if<tb::PeripheralEvent>(&e.event)) peripheral_kinds.push_back(p->index());
  }
  // Peripheral events all report kind 10, and the central ones here report 4, 5 and 6. The second
  // list therefore uses the variant index to tell peripheral events apart, and reordering those
  // alternatives changes it.
  EXPECT_EQ(kinds, (std::vector<std::uint32_t>{4, 10, 5, 10, 10, 6, 10}));
  EXPECT_EQ(peripheral_kinds, (std::vector<std::size_t>{4, 5, 1, 9}));

  // Once the transport has gone, the host's calls return as before and post nothing.
  ch.receiver.reset();
  // With no receiver left there is nothing to inspect, so one call for each role is checked only
  // by its returning.
  ble_central_l2cap_data_available(ch.h(), id);
  ble_scanning_state_changed(ch.h(), 1, 1);
}

TEST(BleSeamTables, EveryMissingEntryIsNamedAndNoneOtherIs) {
  BleClientCallbacks_t client = kClientTable;
  client.connect_peripheral = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_ble_client_callbacks(client));
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("Encountered invalid bit-pattern for field `.connect_peripheral` of type `HandlePeripheralCb`: got `"),
            std::string::npos)
      << text;
  // One line in all proves that the seven entries that are set were not reported.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  BleServerCallbacks_t server{};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(check_ble_server_callbacks(server));
  text = testing::internal::GetCapturedStderr();
  // A zeroed table has six null entries and gives six lines, so the check goes on after the first
  // missing one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6) << text;
  EXPECT_NE(text.find("`.start_advertising` of type `StartAdvertisingCb`"), std::string::npos) << text;
  EXPECT_TRUE(check_ble_client_callbacks(kClientTable));
  EXPECT_TRUE(check_ble_server_callbacks(kServerTable));
}

}  // namespace
}  // namespace zelto::ffi::ble_seam_tests
