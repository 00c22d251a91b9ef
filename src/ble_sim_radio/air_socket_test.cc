// Two radios that meet only through the air's Unix-domain socket, as radios of two processes do:
// the air and its server run here on the virtual clock, each radio is a client over a real socket
// in a private directory, and what one radio does reaches the other as its own host events.
#include "ble_sim_radio/air_socket.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support/temp_dir.h"
#include "time/virtual_io.h"
#include "time/virtual_time.h"

namespace zelto::ble_sim_radio::air_socket_tests {
namespace {

using namespace std::chrono_literals;
namespace tb = transport_ble;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
// The thirteen bytes not listed are zero. Scanner and advertiser are always given this same value.
constexpr std::array<std::uint8_t, 16> kService = {4, 5, 6};

// One radio of another process: the client and the events it was told, gathered on the clock.
struct Radio {
  // `n` goes into the first byte of the id, so radios that share an air in one test need different
  // values. A constructor can't use `ASSERT_*`, which returns from the function, so a failed
  // connect leaves `client` null and the test body has to check it before use. `error()` is
  // evaluated only when the expectation fails, because gtest skips the streamed message otherwise.
  Radio(time::VirtualTime& vt, const std::filesystem::path& path, std::uint8_t n, DeviceSettings settings) {
    id.bytes[0] = n;
    auto [tx, rx] = tb::host_event_channel();
    auto connected = AirClient::connect(path, id, settings, std::move(tx));
    EXPECT_TRUE(connected.has_value()) << connected.error();
    if (connected) client = std::move(*connected);
    collector = vt.spawn("air_socket_test_events", collect(std::move(rx), seen));
  }
  // Static, with both parameters taken by value, so the coroutine frame owns the receiver and a
  // share of the list and never touches the `Radio`. It ends when the channel does, or after
  // 100000 events.
  static runtime::Task<void> collect(tb::HostEventReceiver events, std::shared_ptr<std::vector<tb::HostEvent>> seen) {
    for (int i = 0; i < 100000; ++i) {
      auto op = events.recv();
      auto e = co_await std::move(op);
      if (!e) co_return;
      seen->push_back(std::move(*e));
    }
  }
  // Unpacks two nested variants, first the role and then the event within it, and copies out the
  // events of type `E` in arrival order. `seen` is never cleared, so `empty()` on the result means
  // "not so far in this test" and `back()` is the latest one.
  template <class E>
  std::vector<E> of_kind() const {
    std::vector<E> out;
    for (const auto& e : *seen) {
      std::visit(
          [&](const auto& role) {
            std::visit(
                [&](const auto& inner) {
                  // This has to be `if constexpr`: the visitor is instantiated for every
                  // alternative, and `push_back` of another event type would not compile.
                  if constexpr (std::is_same_v<std::decay_t<decltype(inner)>, E>) out.push_back(inner);
                },
                role);
          },
          e.event);
    }
    return out;
  }
  tb::DeviceId id;
  std::shared_ptr<AirClient> client;
  std::shared_ptr<std::vector<tb::HostEvent>> seen = std::make_shared<std::vector<tb::HostEvent>>();
  runtime::JoinHandle<void> collector;
};

// Member order matters. Destruction runs in reverse, so the server goes before the air it refers
// to, and the clock goes last. Radios are locals of the test bodies and are gone before any of
// these.
struct AirSocketTest : ::testing::Test {
  time::VirtualTime vt;
  test_support::TempDir dir;
  std::filesystem::path path;
  // Optional because it is built in `SetUp`, from the clock's handle.
  std::optional<SimAir> air;
  std::unique_ptr<AirServer> server;

  void SetUp() override {
    // Replaces the directory's mode with 0700, since `listen` leaves it to the caller to keep the
    // directory private.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    path = dir.file("air.sock");
    air.emplace(AirSettings{}, utils::TaskExecutor(vt.handle()));
    auto served = AirServer::listen(*air, path);
    // A fatal failure here makes gtest skip the test body, so the tests use `server` without
    // checking it.
    ASSERT_TRUE(served.has_value()) << served.error();
    server = std::move(*served);
  }
  // Moves the clock on, letting the socket threads' reports come in between steps.
  template <class Condition>
  bool advance_until(Condition condition, std::chrono::milliseconds step = 5ms) {
    // The condition is tried before and after waiting for socket traffic, and the clock moves only
    // if both tries fail. With the default step, 400 turns cover 2 s of virtual time before the
    // answer is false.
    for (int turn = 0; turn < 400; ++turn) {
      vt.run_until_idle();
      if (condition()) return true;
      time::wait_for_io(vt, 5ms);
      vt.run_until_idle();
      if (condition()) return true;
      vt.advance(step);
    }
    return false;
  }
};

TEST_F(AirSocketTest, TwoClientsMeetConnectAndCarryGattAndL2capOverTheSocket) {
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner may join the air";

  // The two MTU limits differ on purpose: the link should settle on the smaller, 185 of 185 and
  // 247, which is checked once connected.
  Radio central(vt, path, 1, {.max_mtu = 185, .l2cap = true});
  Radio peripheral(vt, path, 2, {.max_mtu = 247, .l2cap = true});
  ASSERT_TRUE(central.client && peripheral.client);

  peripheral.client->start_advertising(kService, bytes_of("peer-two"));
  central.client->start_scanning(kService, bytes_of("peer-one"));
  // Needs no clock step, because a client call waits for the server's answer.
  EXPECT_EQ(peripheral.client->advertising_state(), tb::kOnline);
  ASSERT_TRUE(advance_until([&] { return !central.of_kind<tb::AdvertisementHeard>().empty(); }));
  const auto heard = central.of_kind<tb::AdvertisementHeard>().front();
  EXPECT_EQ(heard.device, peripheral.id);
  EXPECT_EQ(heard.announce, "peer-two");

  central.client->connect_peripheral(peripheral.id);
  ASSERT_TRUE(advance_until([&] {
    auto states = central.of_kind<tb::ConnectionStateChanged>();
    return !states.empty() && states.back().state == tb::LinkState::Connected;
  }));
  EXPECT_EQ(central.of_kind<tb::ConnectionStateChanged>().back().mtu, 185u);
  ASSERT_TRUE(advance_until([&] { return !peripheral.of_kind<tb::CentralFinishedConnecting>().empty(); }));
  // This is the text the central gave to `start_scanning`, so it has reached the peripheral
  // through the connection.
  EXPECT_EQ(peripheral.of_kind<tb::CentralFinishedConnecting>().front().announce, bytes_of("peer-one"));

  EXPECT_TRUE(central.client->write_to_peripheral(tb::SendType::Data, peripheral.id, bytes_of("gatt")).written);
  ASSERT_TRUE(advance_until([&] { return !peripheral.of_kind<tb::ReceivedFromCentral>().empty(); }));
  EXPECT_EQ(peripheral.of_kind<tb::ReceivedFromCentral>().front().bytes, bytes_of("gatt"));

  // One byte short of the four in "pipe", so that draining it takes two reads. The read before
  // anything is sent must say `WouldBlock`, which is distinct from the `Failed` of a lost channel.
  Bytes buffer(3);
  EXPECT_EQ(peripheral.client->read_l2cap_from_central(central.id, buffer).kind, tb::L2capReadResult::Kind::WouldBlock);
  EXPECT_EQ(central.client->send_l2cap_to_peripheral(peripheral.id, bytes_of("pipe")),
            (tb::L2capSendResult{tb::L2capSendResult::Kind::Sent, 4}));
  ASSERT_TRUE(advance_until([&] { return !peripheral.of_kind<tb::CentralL2capDataAvailable>().empty(); }));
  // A read takes no more than the room it was given; the rest waits for the next.
  auto first = peripheral.client->read_l2cap_from_central(central.id, buffer);
  ASSERT_EQ(first.kind, tb::L2capReadResult::Kind::Read);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + first.count), bytes_of("pip"));
  auto rest = peripheral.client->read_l2cap_from_central(central.id, buffer);
  ASSERT_EQ(rest.kind, tb::L2capReadResult::Kind::Read);
  // Only the first `count` bytes belong to this read: 3 came first, 1 is left, and the buffer's
  // other bytes may still be from the earlier read.
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + rest.count), bytes_of("e"));

  // The central's process goes: its device leaves the air, and the peripheral loses its central.
  central.client.reset();
  ASSERT_TRUE(advance_until([&] { return !peripheral.of_kind<tb::CentralUnsubscribed>().empty(); }));
}


// Only the central sets latency and loss, so the delay and the missing write seen below come from
// settings that travelled over the socket.
TEST_F(AirSocketTest, AClientsOwnLatencyAndLossReachTheServedAir) {
  Radio central(vt, path, 1, {.l2cap = true, .latency = 40ms, .loss = 1});
  Radio peripheral(vt, path, 2, {.l2cap = true});
  ASSERT_TRUE(central.client && peripheral.client);
  peripheral.client->start_advertising(kService, {});
  central.client->start_scanning(kService, {});
  ASSERT_TRUE(advance_until([&] { return !central.of_kind<tb::AdvertisementHeard>().empty(); }));

  const auto asked = time::Instant::now();
  central.client->connect_peripheral(peripheral.id);
  ASSERT_TRUE(advance_until([&] {
    auto states = central.of_kind<tb::ConnectionStateChanged>();
    return !states.empty() && states.back().state == tb::LinkState::Connected;
  }));
  // A lower bound only: the clock moves in 5 ms steps, eight of them to reach 40 ms, and the event
  // may be noticed later.
  EXPECT_GE(time::Instant::now().duration_since(asked), 40ms);

  // The lost write was due before the pipe's bytes, which the air carries reliably.
  ASSERT_TRUE(central.client->write_to_peripheral(tb::SendType::Data, peripheral.id, bytes_of("gatt")).written);
  ASSERT_EQ(central.client->send_l2cap_to_peripheral(peripheral.id, bytes_of("pipe")).kind,
            tb::L2capSendResult::Kind::Sent);
  ASSERT_TRUE(advance_until([&] { return !peripheral.of_kind<tb::CentralL2capDataAvailable>().empty(); }));
  // `written` was true although the write never arrives, so it does not promise delivery. This
  // check means something only after the wait above; made earlier, it would also pass for a write
  // still under way.
  EXPECT_TRUE(peripheral.of_kind<tb::ReceivedFromCentral>().empty());
}
TEST_F(AirSocketTest, AConnectionThatSpeaksGarbageIsDroppedAndTheAirGoesOn) {
  Radio listener(vt, path, 3, {});
  // A raw connection: a frame that is not a hello, then one too long to take.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds keeps the final zero from `addr{}` as terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  // Length 3 covers 'Q', 9, 9; the next four bytes announce a frame of 4294967295 bytes.
  const std::uint8_t junk[] = {0, 0, 0, 3, 'Q', 9, 9, 0xFF, 0xFF, 0xFF, 0xFF};
  // `MSG_NOSIGNAL` turns a peer that has already closed into an error return, where SIGPIPE would
  // end the test process.
  ASSERT_EQ(::send(fd, junk, sizeof junk, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof junk));
  std::uint8_t reply = 0;
  // Blocks until the server acts: 0 is end of stream, while 1 would mean it had sent something
  // back.
  EXPECT_EQ(::recv(fd, &reply, 1, 0), 0) << "the server hangs up";
  ::close(fd);

  // `listener` joined before the bad connection and this one joins after it, so their meeting
  // shows that both old and new clients are still served.
  Radio other(vt, path, 4, {});
  ASSERT_TRUE(listener.client && other.client);
  listener.client->start_scanning(kService, bytes_of("listener"));
  other.client->start_advertising(kService, bytes_of("other"));
  ASSERT_TRUE(advance_until([&] { return !listener.of_kind<tb::AdvertisementHeard>().empty(); }));
  EXPECT_EQ(listener.client->scanning_state(), tb::kOnline);
}

TEST_F(AirSocketTest, AClientOfAnAirThatWentAnswersAsAGoneRadio) {
  Radio radio(vt, path, 5, {});
  ASSERT_TRUE(radio.client);
  radio.client->start_advertising(kService, bytes_of("five"));
  EXPECT_EQ(radio.client->advertising_state(), tb::kOnline);
  // Only the server goes; the air and the client object live on, so the answers below come from a
  // client whose connection has ended.
  server.reset();
  Bytes buffer(4);
  EXPECT_EQ(radio.client->advertising_state(), tb::kOffline);
  // A default-constructed result stands for nothing written.
  EXPECT_EQ(radio.client->notify_to_central(tb::SendType::Data, radio.id, bytes_of("x")), (tb::GattSendResult{}));
  EXPECT_EQ(radio.client->read_l2cap_from_central(radio.id, buffer).kind, tb::L2capReadResult::Kind::Failed);
  // A new client can't join either, and the failure comes back as the error value of the result.
  EXPECT_FALSE(AirClient::connect(path, radio.id, {}, tb::host_event_channel().first).has_value());
}

}  // namespace
}  // namespace zelto::ble_sim_radio::air_socket_tests
