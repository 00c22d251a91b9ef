// The simulated radio as a host layer: its module registers the callback tables and reports the
// air's events through the exported event functions. A stand-in for the instance takes the tables
// as the library's add function does and hands the platforms to the test, which plays both
// roles' calls on the virtual clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ble_sim_radio/module.h"
#include "ffi/radio/ble_sim_seam.h"
#include "ffi/radio/ble_transport.h"
#include "time/virtual_time.h"

namespace zelto::ffi::ble_sim_module_tests {
namespace {

using namespace std::chrono_literals;
namespace tb = transport_ble;
using Bytes = std::vector<std::uint8_t>;

// What the stand-in made of one registration.
struct Registered {
  std::shared_ptr<FfiBleClientPlatform> client;
  std::shared_ptr<FfiBleServerPlatform> server;
  std::optional<tb::HostEventReceiver> events;
  int released = 0;
};

// Keyed by the stand-in instance pointer the module is given.
std::map<const Zelto_t*, Registered>& registrations() {
  static std::map<const Zelto_t*, Registered> all;
  return all;
}

BleTransportHandle_t* add_like_the_library(const Zelto_t* instance, const BleClientCallbacks_t* client, void* client_ctx,
                                           const BleServerCallbacks_t* server, void* server_ctx, void (*retain)(void*),
                                           void (*release)(void*)) {
  if (!check_ble_client_callbacks(*client) || !check_ble_server_callbacks(*server)) return nullptr;
  auto [tx, rx] = tb::host_event_channel();
  Registered& r = registrations()[instance];
  r.client = std::make_shared<FfiBleClientPlatform>(RetainedContext(std::nullopt, client_ctx, retain, release), *client);
  r.server = std::make_shared<FfiBleServerPlatform>(RetainedContext(std::nullopt, server_ctx, retain, release), *server);
  r.events.emplace(std::move(rx));
  return new BleTransportHandle{std::move(tx)};
}

template <class E, class V>
struct IsAlternative;
template <class E, class... T>
struct IsAlternative<E, std::variant<T...>> : std::bool_constant<(std::is_same_v<E, T> || ...)> {};

template <class E>
std::vector<E> received(Registered& r) {
  std::vector<E> out;
  for (int i = 0; i < 10000; ++i) {
    auto e = r.events->try_recv();
    if (!e) break;
    if constexpr (IsAlternative<E, tb::CentralEvent>::value) {
      if (auto* c = std::get_if<tb::CentralEvent>(&e->event)) {
        if (auto* x = std::get_if<E>(c)) out.push_back(std::move(*x));
      }
    } else {
      if (auto* p = std::get_if<tb::PeripheralEvent>(&e->event)) {
        if (auto* x = std::get_if<E>(p)) out.push_back(std::move(*x));
      }
    }
  }
  return out;
}

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

struct ModuleTest : ::testing::Test {
  time::VirtualTime vt;
  ble_sim_radio::HostSeam seam = [] {
    auto s = ble_host_seam();
    s.add_ble_transport = add_like_the_library;
    return s;
  }();
  std::optional<ble_sim_radio::SimModule> module;
  // Two stand-in instances: only their addresses are used.
  const Zelto_t* const first = reinterpret_cast<const Zelto_t*>(0x1000);
  const Zelto_t* const second = reinterpret_cast<const Zelto_t*>(0x2000);
  const tb::DeviceId first_id{{0xF1}};
  const tb::DeviceId second_id{{0xF2}};
  const std::array<std::uint8_t, 16> service{0x33, 0x1D, 0xCA, 0xA1};

  void SetUp() override {
    registrations().clear();
    module.emplace(ble_sim_radio::AirSettings{}, utils::TaskExecutor(vt.handle()), seam);
  }
  void TearDown() override {
    registrations().clear();
    vt.run_until_idle();
  }
};

TEST_F(ModuleTest, TwoRadiosMeetConnectAndCarryGattAndL2capThroughTheSeam) {
  auto a = module->create(first, first_id, {.max_mtu = 185, .l2cap = true});
  auto b = module->create(second, second_id, {.max_mtu = 247, .l2cap = true});
  ASSERT_TRUE(a.has_value() && b.has_value());
  Registered& central = registrations().at(first);
  Registered& peripheral = registrations().at(second);

  peripheral.server->start_advertising(service, bytes_of("peer-b"));
  central.client->start_scanning(service, bytes_of("peer-a"));
  vt.advance(100ms);
  auto heard = received<tb::AdvertisementHeard>(central);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard[0].device, second_id);
  EXPECT_EQ(heard[0].announce, "peer-b") << "the advertised name, as a host finds it";
  EXPECT_EQ(central.client->scanning_state(), tb::kOnline);
  EXPECT_EQ(peripheral.server->advertising_state(), tb::kOnline);

  central.client->connect_peripheral(second_id);
  vt.advance(10ms);
  auto states = received<tb::ConnectionStateChanged>(central);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].state, tb::LinkState::Connecting);
  EXPECT_EQ(states[1].state, tb::LinkState::Connected);
  EXPECT_TRUE(states[1].l2cap);
  EXPECT_EQ(states[1].status, std::nullopt) << "no status crosses as -1, read back as none";
  auto finished = received<tb::CentralFinishedConnecting>(peripheral);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].device, first_id);
  EXPECT_EQ(finished[0].announce, bytes_of("peer-a"));

  // GATT both ways, each arriving as the other role's received bytes.
  EXPECT_EQ(central.client->write_to_peripheral(tb::SendType::Data, second_id, bytes_of("up")), (tb::GattSendResult{true, false}));
  EXPECT_EQ(peripheral.server->notify_to_central(tb::SendType::Control, first_id, bytes_of("ok")),
            (tb::GattSendResult{true, false}));
  vt.advance(10ms);
  auto at_peripheral = received<tb::ReceivedFromCentral>(peripheral);
  ASSERT_EQ(at_peripheral.size(), 1u);
  EXPECT_EQ(at_peripheral[0].bytes, bytes_of("up"));
  EXPECT_EQ(at_peripheral[0].type, tb::SendType::Data);
  auto at_central = received<tb::ReceivedFromPeripheral>(central);
  ASSERT_EQ(at_central.size(), 1u);
  EXPECT_EQ(at_central[0].type, tb::SendType::Control);

  // L2CAP: nothing yet is -2, read back as "wait"; the data-available event follows the bytes.
  Bytes buffer(16);
  EXPECT_EQ(peripheral.server->read_l2cap_from_central(first_id, buffer).kind, tb::L2capReadResult::Kind::WouldBlock);
  EXPECT_EQ(central.client->send_l2cap_to_peripheral(second_id, bytes_of("pipe")), (tb::L2capSendResult{tb::L2capSendResult::Kind::Sent, 4}));
  vt.advance(10ms);
  EXPECT_FALSE(received<tb::CentralL2capDataAvailable>(peripheral).empty());
  auto read = peripheral.server->read_l2cap_from_central(first_id, buffer);
  ASSERT_EQ(read.kind, tb::L2capReadResult::Kind::Read);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + read.count), bytes_of("pipe"));

  // The central's radio destroyed: the peripheral loses the link, the central's tables answer as
  // a radio that is gone, and no report reaches its handle any more.
  module->destroy(*a);
  vt.advance(10ms);
  EXPECT_FALSE(received<tb::CentralUnsubscribed>(peripheral).empty());
  EXPECT_EQ(central.client->scanning_state(), tb::kOffline);
  EXPECT_EQ(central.client->write_to_peripheral(tb::SendType::Data, second_id, bytes_of("x")), (tb::GattSendResult{}));
  EXPECT_EQ(central.client->read_l2cap_from_peripheral(second_id, buffer).kind, tb::L2capReadResult::Kind::Failed);
  auto after = central.events->try_recv();
  while (after && std::holds_alternative<tb::PeripheralEvent>(after->event) &&
         std::holds_alternative<tb::HandleReleased>(std::get<tb::PeripheralEvent>(after->event))) {
    after = central.events->try_recv();
  }
  EXPECT_FALSE(after.has_value()) << "nothing but the handle's end after the destroy";
  module->destroy(*b);
}

TEST_F(ModuleTest, ARefusedRegistrationFailsTheCreate) {
  seam.add_ble_transport = [](const Zelto_t*, const BleClientCallbacks_t*, void*, const BleServerCallbacks_t*, void*,
                              void (*)(void*), void (*)(void*)) -> BleTransportHandle_t* { return nullptr; };
  module.emplace(ble_sim_radio::AirSettings{}, utils::TaskExecutor(vt.handle()), seam);
  // The module gives its reference back at once; the leak checker sees the rest.
  EXPECT_EQ(module->create(first, first_id), (std::expected<ble_sim_radio::SimPlatform*, std::int32_t>(std::unexpect, 1)));
}

}  // namespace
}  // namespace zelto::ffi::ble_sim_module_tests
