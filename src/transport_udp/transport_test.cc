// The UDP transport: the receiver's dispatch by arrival interface and its handling of failing
// and closed sockets, the transport's creation, and two transports exchanging overlay packets
// across a veth pair whose far end lives in a second namespace.
#include "transport_udp/transport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <deque>
#include <thread>

#include "ip_router/interface.h"
#include "runtime/runtime.h"
#include "test_support/netns.h"
#include "test_support/run.h"
#include "transport_udp/candidates/candidate_notifier.h"
#include "transport_udp/transport_test_bed.h"
#include "transports/overlay/overlay_address.h"

namespace zelto::transport_udp {
namespace {

namespace ip = boost::asio::ip;
using logging::Level;

// A receive that answers from a script: an error text, or a datagram of `len` bytes arriving on
// `index`.
struct Step {
  std::string error;  // empty: a datagram
  std::optional<std::uint32_t> index{};
  std::size_t len = 0;
};

ReceiveOperation scripted(std::shared_ptr<std::deque<Step>> steps) {
  return [steps](std::span<std::uint8_t> buffer) -> runtime::Task<std::expected<RecvMeta, IoError>> {
    if (steps->empty()) co_await runtime::park();
    Step s = steps->front();
    steps->pop_front();
    if (!s.error.empty()) co_return std::unexpected(IoError{std::make_error_code(std::errc::io_error), s.error});
    for (std::size_t i = 0; i < s.len; ++i) buffer[i] = static_cast<std::uint8_t>(i);
    RecvMeta m;
    m.source = SocketAddr(ip::make_address("fe80::7"), 4040);
    m.len = s.len;
    m.stride = s.len;
    m.interface_index = s.index;
    co_return m;
  };
}

TEST(UdpReceiver, DispatchesByArrivalInterfacePausesOnlyOnRepeatedErrorsAndEndsWithTheSocket) {
  testing::UdpBed bed;
  auto senders = std::make_shared<InterfaceSenders>();
  auto [tx, rx] = udp_transport_event_channel();
  senders->insert(5, tx);
  auto [gone_tx, gone_rx] = udp_transport_event_channel();
  senders->insert(8, gone_tx);
  { auto dropped = std::move(gone_rx); }
  auto steps = std::make_shared<std::deque<Step>>(std::deque<Step>{
      {"Connection refused"},  // a lone error: read again at once
      {"", 5, 3},
      {"No buffer space available"},
      {"No buffer space available"},  // the second in a row pauses 10 ms
      {"No buffer space available"},  // the third 20 ms
      {"", 5, 1200},
      {"", std::nullopt, 10},  // no arrival interface
      {"", 6, 10},             // no worker on 6
      {"", 8, 10},             // worker 8 has ended
      {"Socket closed"},
      {"", 5, 3},  // never read: the loop has ended
  });
  const auto start = bed.vt.now();
  auto h = bed.vt.spawn("receiver", receive_loop(scripted(steps), senders, bed.sli));
  ASSERT_TRUE(bed.pump_until([&] { return h.is_finished(); }, std::chrono::seconds(10)));

  ASSERT_EQ(bed.vt.fired().size(), 2u);
  EXPECT_EQ(bed.vt.fired()[0], start + kFirstReceiveErrorPause);
  EXPECT_EQ(bed.vt.fired()[1], start + kFirstReceiveErrorPause * 3);
  EXPECT_EQ(steps->size(), 1u);

  std::vector<std::size_t> lengths;
  while (auto e = rx.try_recv()) {
    const auto& d = std::get<Datagram>(*e);
    lengths.push_back(d.payload.size());
    EXPECT_EQ(d.payload.back(), static_cast<std::uint8_t>(d.payload.size() - 1));
  }
  EXPECT_EQ(lengths, (std::vector<std::size_t>{3, 1200}));
  EXPECT_EQ(bed.sli->value(UdpCounter::SocketReceiveErrors), 5u);
  EXPECT_EQ(bed.sli->value(UdpCounter::RecvDroppedNoSender), 3u);
  EXPECT_EQ(bed.logged(Level::Error, "Failed to send UDP packet event"), 1u);
}

TEST(UdpReceiver, TheLargestDatagramArrivesWholeOnTheLoopbackInterface) {
  testing::UdpBed bed;
  auto socket = create_async_udp_socket(SocketAddr(ip::address_v6::any(), 0), bed.vt.handle());
  ASSERT_TRUE(socket.has_value());
  const auto port = socket->local_addr()->port();
  auto senders = std::make_shared<InterfaceSenders>();
  auto [tx, rx] = udp_transport_event_channel();
  const std::uint32_t lo = ::if_nametoindex("lo");
  senders->insert(lo, tx);
  auto task = bed.executor().spawn_scoped(zelto::utils::TaskSpan::named("UDP receiver task"),
                                          shared_receiver_task(*socket, senders, bed.sli));
  // The largest IPv4 UDP payload, then a small one, from an outside sender.
  test_support::run_python(
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.sendto(bytes(i%251 for i in range(65507)),('127.0.0.1',int(sys.argv[1])))\n"
      "s.sendto(b'abc',('127.0.0.1',int(sys.argv[1])))\n",
      std::to_string(port));
  std::vector<Datagram> got;
  ASSERT_TRUE(bed.pump_standing([&] {
    while (auto e = rx.try_recv()) got.push_back(std::get<Datagram>(std::move(*e)));
    return got.size() == 2;
  }));
  ASSERT_EQ(got[0].payload.size(), 65507u);
  EXPECT_EQ(got[0].payload[65506], 65506 % 251);
  EXPECT_EQ(got[1].payload, (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(got[1].source.address().to_string(), "::ffff:127.0.0.1");
}

// -------------------------------------------------------------------------- the transport

UdpTransportManagers no_managers() {
  return UdpTransportManagers{nullptr, nullptr,
                              runtime::watch::channel<WeakDiscoveryManager>(WeakDiscoveryManager()).second, nullptr};
}

TEST(UdpTransport, BindsThePortReadOnceAndRefusesABusyOne) {
  ZELTO_RUN_IN_NETNS();
  test_support::run_checked("ip link set lo up");
  testing::UdpBed bed;
  ASSERT_TRUE(bed.params().set<std::uint16_t>("transports_udp_port", 4141).has_value());
  auto t = create_udp_transport(0x0a0b0c0d, no_managers(), bed.registry);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->port(), 4141);
  EXPECT_EQ(socket_addr_text(t->local_addr()), "[::]:4141");
  EXPECT_EQ(t->server_info().debug(), "UdpServerInfo { address: [::]:4141, .. }");
  // The port is not followed.
  ASSERT_TRUE(bed.params().set<std::uint16_t>("transports_udp_port", 4142).has_value());
  bed.pump_standing([] { return false; }, 50);
  EXPECT_EQ(t->port(), 4141);

  // A second transport on the same port is an error, not a share of its datagrams.
  testing::UdpBed other;
  ASSERT_TRUE(other.params().set<std::uint16_t>("transports_udp_port", 4141).has_value());
  EXPECT_FALSE(create_udp_transport(1, no_managers(), other.registry).has_value());

  // The interface events are taken once.
  auto events = t->take_interface_events();
  ASSERT_TRUE(events.has_value());
  EXPECT_FALSE(t->take_interface_events().has_value());
  const std::uint32_t lo = ::if_nametoindex("lo");
  ASSERT_TRUE(bed.pump_standing([&] { return t->interface_senders()->get(lo).has_value(); }));
  bool announced = false;
  while (auto added = events->try_recv()) {
    announced = announced || std::get<InterfaceAdded>(*added).interface->interface_index() == lo;
  }
  EXPECT_TRUE(announced);
}

// A stop that waits for this signal can bind the same port again at once: the socket closes only
// when the aborted tasks holding it have ended, some time after the transport is dropped.
TEST(UdpTransport, ItsSocketClosedSignalComesWhenThePortIsFreeAgain) {
  ZELTO_RUN_IN_NETNS();
  testing::UdpBed bed;
  ASSERT_TRUE(bed.params().set<std::uint16_t>("transports_udp_port", 4143).has_value());
  std::optional<UdpTransport> t;
  {
    auto created = create_udp_transport(1, no_managers(), bed.registry);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    t.emplace(std::move(*created));
  }
  const runtime::Notify closed = t->socket_closed();
  bed.pump_standing([] { return false; }, 20);
  EXPECT_FALSE(closed.try_take());
  t.reset();
  ASSERT_TRUE(bed.pump_standing([&] { return closed.try_take(); }));
  testing::UdpBed again;
  ASSERT_TRUE(again.params().set<std::uint16_t>("transports_udp_port", 4143).has_value());
  auto second = create_udp_transport(1, no_managers(), again.registry);
  EXPECT_TRUE(second.has_value()) << second.error().message();
}

TEST(UdpTransport, ASecondRegistrationTaskReplacesAndAbortsTheFirst) {
  ZELTO_RUN_IN_NETNS();
  testing::UdpBed bed;
  ASSERT_TRUE(bed.params().set<std::uint16_t>("transports_udp_port", 0).has_value());
  std::optional<UdpTransport> t;
  {
    auto created = create_udp_transport(1, no_managers(), bed.registry);
    ASSERT_TRUE(created.has_value());
    t.emplace(std::move(*created));
  }
  // Each task marks its end when its frame goes, which is how an aborted task ends.
  struct Mark {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Mark() { *ended = true; }
  };
  auto parked = [](std::shared_ptr<std::atomic<bool>> ended) -> runtime::Task<void> {
    Mark mark{std::move(ended)};
    co_await runtime::park();
  };
  auto first_ended = std::make_shared<std::atomic<bool>>(false);
  auto second_ended = std::make_shared<std::atomic<bool>>(false);
  t->set_register_interface_task(
      bed.executor().spawn_scoped(zelto::utils::TaskSpan::named("udp_interface_registration"), parked(first_ended)));
  bed.pump_standing([] { return false; }, 20);
  EXPECT_FALSE(*first_ended);
  t->set_register_interface_task(
      bed.executor().spawn_scoped(zelto::utils::TaskSpan::named("udp_interface_registration"), parked(second_ended)));
  EXPECT_TRUE(bed.pump_standing([&] { return first_ended->load(); }));
  EXPECT_FALSE(*second_ended);
  // Dropping the transport ends the one it holds.
  t.reset();
  EXPECT_TRUE(bed.pump_standing([&] { return second_ended->load(); }));
}

}  // namespace
}  // namespace zelto::transport_udp
