// The TCP listener through the subsystem: start and stop, the ideal state the watchdog restores
// after the listener dies, is invalidated or could not bind, the supervision task, and the HTTP
// listener beside it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <string>

#include "peer/subsystems/transport/test_bed.h"
#include "transport_tcp/stream.h"

namespace zelto::peer::subsystems::transport {
namespace {

using boost::asio::ip::tcp;
using logging::Level;
using std::chrono::milliseconds;
using testing::TransportBed;

constexpr std::string_view kStoppedUnexpectedly = "TCP server stopped unexpectedly; watchdog will restart it if needed";
constexpr std::string_view kUnableToRestart = "Unable to restart TCP server in ideal state";

// Whether a blocking connect from outside the runtime gets through (the kernel completes it from
// the listen queue, accepted or not).
bool can_connect(const tcp::endpoint& to) {
  boost::asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(to, ec);
  return !ec;
}

// A listening socket that holds a loopback port for as long as it lives.
struct PortBlocker {
  int fd = -1;
  std::uint16_t port = 0;
  explicit PortBlocker(std::uint16_t wanted = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(wanted);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~PortBlocker() { release(); }
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// A loopback port nothing listens on just now.
std::uint16_t free_port() { return PortBlocker().port; }

// Ends a listener behind the subsystem's back, as a dying interface would: the listening socket
// bound to `at` is shut down, so its pending accept fails for good.
bool kill_listener(const tcp::endpoint& at) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) continue;
    int listening = 0;
    socklen_t optlen = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optlen) != 0 || listening == 0) continue;
    if (ntohs(a.sin_port) != at.port()) continue;
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

TEST(TransportListener, StartsAndStopsTheTcpServerAndTheWatchdogLeavesAStoppedOneDown) {
  TransportBed bed;
  auto started = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->address().to_string(), "127.0.0.1");
  EXPECT_NE(started->port(), 0);
  EXPECT_EQ(bed.subsystem().tcp_listen_address(), *started);
  EXPECT_TRUE(can_connect(*started));
  EXPECT_EQ(bed.logged(Level::Info, "TCP server listening"), 1u);
  ASSERT_EQ(bed.built_kinds(), std::vector<transports::LegacyTransport>{transports::LegacyTransport::Tcp});

  // The transport's manager is in the map while the listener holds it.
  std::optional<WeakManagedConnections> entry;
  {
    auto map = bed.subsystem().connections().map().try_read();
    ASSERT_TRUE(map.has_value());
    ASSERT_EQ((*map)->size(), 1u);
    entry = (*map)->begin()->second;
  }
  EXPECT_TRUE(entry->upgrade().has_value());

  bed.subsystem().stop_tcp_server();
  EXPECT_EQ(bed.subsystem().tcp_listen_address(), std::nullopt);
  EXPECT_FALSE(bed.subsystem().tcp_ideal_state().has_value());
  EXPECT_TRUE(bed.pump_until([&] { return !can_connect(*started); }));
  EXPECT_TRUE(bed.pump_until([&] { return !entry->upgrade().has_value(); })) << "the stopped listener's manager";

  bed.advance(milliseconds(3000));
  EXPECT_FALSE(bed.subsystem().tcp_server_running());
  EXPECT_EQ(bed.logged(Level::Warn, kStoppedUnexpectedly), 0u);
  EXPECT_EQ(bed.logged(Level::Info, "restarting the TCP server"), 0u);
}

// A stop and a start on the same fixed port within one operation, with no pass of the runtime
// between them for the old accept loop to unwind in: the start binds at once, without the
// watchdog's retry a second later.
TEST(TransportListener, AStopThenAStartOnTheSameFixedPortBindsAtOnce) {
  TransportBed bed;
  auto first = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  const std::string fixed = "127.0.0.1:" + std::to_string(first->port());
  auto restart = [](SharedTransportCell cell, std::string bind) -> runtime::Task<TransportResult<tcp::endpoint>> {
    auto guard = co_await cell->write();
    const auto closed = guard->stop_tcp_server();
    const bool in_time = co_await closed.wait();
    EXPECT_TRUE(in_time);
    co_return co_await guard->start_tcp_server(cell, std::move(bind), transports::LegacyTransport::Tcp);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto again = bed.run(restart(bed.cell, fixed));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->port(), first->port());
    EXPECT_TRUE(can_connect(*again));
  }
  EXPECT_EQ(bed.logged(Level::Warn, kStoppedUnexpectedly), 0u);
}

TEST(TransportListener, TheListenAddressWatchWakesOnlyWhenTheAddressChanges) {
  TransportBed bed;
  auto rx = bed.subsystem().subscribe_tcp_listen_address();
  bed.subsystem().stop_tcp_server();
  EXPECT_FALSE(rx.has_changed()) << "a stop while nothing runs";
  auto started = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), *started);
  bed.subsystem().stop_tcp_server();
  EXPECT_TRUE(rx.has_changed());
  EXPECT_EQ(*rx.borrow_and_update(), std::nullopt);
}

TEST(TransportListener, ASecondStartKeepsTheListenerAndTheInvalidatedOneComesBackWithTheNewAddress) {
  TransportBed bed;
  auto first = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  auto second = bed.start_tcp("127.0.0.2:0");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(bed.logged(Level::Debug, "tcp_server already running at " + transport_tcp::endpoint_text(*first)), 1u);
  EXPECT_EQ(bed.built(), 1u);
  EXPECT_EQ(bed.subsystem().tcp_ideal_state()->bind_address, "127.0.0.2:0");

  bed.subsystem().invalidate_tcp_listeners();
  EXPECT_EQ(bed.subsystem().tcp_listen_address(), std::nullopt);
  EXPECT_TRUE(bed.subsystem().tcp_ideal_state().has_value());
  bed.advance(milliseconds(1100));
  ASSERT_TRUE(bed.subsystem().tcp_server_running());
  auto now = bed.subsystem().tcp_listen_address();
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->address().to_string(), "127.0.0.2");
  EXPECT_TRUE(can_connect(*now));
  EXPECT_EQ(bed.logged(Level::Info, "restarting the TCP server"), 1u);
  EXPECT_EQ(bed.logged(Level::Warn, kStoppedUnexpectedly), 0u);
}

TEST(TransportListener, AListenerThatDiesOnItsOwnIsRestartedFromItsIdealState) {
  TransportBed bed;
  auto started = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(started.has_value());
  ASSERT_TRUE(kill_listener(*started));
  ASSERT_TRUE(bed.pump_until([&] { return !bed.subsystem().tcp_listen_address().has_value(); }));
  EXPECT_EQ(bed.logged(Level::Warn, kStoppedUnexpectedly), 1u);
  EXPECT_FALSE(bed.subsystem().tcp_server_running());

  bed.advance(milliseconds(1100));
  ASSERT_TRUE(bed.subsystem().tcp_server_running());
  auto again = bed.subsystem().tcp_listen_address();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->address().to_string(), "127.0.0.1");
  EXPECT_TRUE(can_connect(*again));
  // The dead listener had signalled its end, so the watchdog did not sit out the time-out.
  EXPECT_EQ(bed.logged(Level::Debug, "waiting for previous TCP server to end"), 1u);
  EXPECT_EQ(bed.logged(Level::Debug, "timed out waiting for previous TCP server to end"), 0u);
  EXPECT_EQ(bed.built(), 2u) << "a restart gets a manager of its own";
}

// The host hears of the failure once, not at every retry, and of the listener once it binds.
TEST(TransportListener, AListenerWhosePortIsBusyIsRetriedEverySecondUntilThePortIsFree) {
  TransportBed bed;
  auto conditions = bed.record_conditions();
  PortBlocker blocker;
  const std::string bind = "127.0.0.1:" + std::to_string(blocker.port);
  auto started = bed.start_tcp(bind);
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(bed.subsystem().tcp_ideal_state().has_value()) << "a failed start keeps what was asked";

  bed.advance(milliseconds(2000));
  EXPECT_EQ(bed.logged(Level::Warn, kUnableToRestart), 2u);
  EXPECT_FALSE(bed.subsystem().tcp_server_running());
  using C = transports::TransportCondition;
  constexpr std::uint32_t kTcp = transports::condition_source::kTcp;
  EXPECT_EQ(conditions->all(), (std::vector<std::pair<std::uint32_t, C>>{{kTcp, C::TcpListenFailure}}));

  blocker.release();
  bed.advance(milliseconds(1000));
  ASSERT_TRUE(bed.subsystem().tcp_server_running());
  EXPECT_EQ(bed.subsystem().tcp_listen_address()->port(), blocker.port);
  EXPECT_EQ(bed.logged(Level::Warn, kUnableToRestart), 2u);
  EXPECT_EQ(conditions->all(), (std::vector<std::pair<std::uint32_t, C>>{{kTcp, C::TcpListenFailure}, {kTcp, C::Ok}}));

  // Stopped and started again on a port that is taken again: a new failure, told again.
  PortBlocker again;
  (void)bed.subsystem().stop_tcp_server();
  ASSERT_FALSE(bed.start_tcp("127.0.0.1:" + std::to_string(again.port)).has_value());
  bed.settle();
  EXPECT_EQ(conditions->all().back(), (std::pair<std::uint32_t, C>{kTcp, C::TcpListenFailure}));
  EXPECT_EQ(conditions->all().size(), 3u);
}

TEST(TransportListener, AStopNotifierUsedUpMakesTheRetriesWaitTheTimeoutUnlessItIsZero) {
  struct Case {
    std::uint32_t timeout_secs;
    std::size_t failed_restarts;
    // With no time-out at all, whether the first wait saw the signal first is a coin toss.
    std::optional<std::size_t> timed_out_waits;
  };
  // Over 7.5 s after the death: with 5 s, one retry at 1 s and the next after a full wait from
  // 2 s to 7 s; with 0, a retry at every check.
  for (const Case c : {Case{5, 2, 1}, Case{0, 7, std::nullopt}}) {
    SCOPED_TRACE(c.timeout_secs);
    TransportBed bed;
    auto params = bed.registry.get<configuration::ParameterStore>();
    ASSERT_TRUE(params->set<configuration::Seconds>("transport_watchdog_server_shutdown_timeout_secs",
                                                    configuration::Seconds{c.timeout_secs})
                    .has_value());
    const std::uint16_t port = free_port();
    auto started = bed.start_tcp("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(started.has_value());
    ASSERT_TRUE(kill_listener(*started));
    ASSERT_TRUE(bed.pump_until([&] { return !bed.subsystem().tcp_listen_address().has_value(); }));
    PortBlocker blocker(port);

    bed.advance(milliseconds(7500));
    EXPECT_EQ(bed.logged(Level::Warn, kUnableToRestart), c.failed_restarts);
    if (c.timed_out_waits) {
      EXPECT_EQ(bed.logged(Level::Debug, "timed out waiting for previous TCP server to end"), *c.timed_out_waits);
    }
  }
}

TEST(TransportListener, AnOldSupervisionTaskLeavesTheListenerThatReplacedItAlone) {
  TransportBed bed;
  auto first = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(first.has_value());
  // The old listener's supervision task runs only after the new listener is in the cell.
  bed.subsystem().invalidate_tcp_listeners();
  auto second = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(second.has_value());
  bed.settle();
  EXPECT_TRUE(bed.subsystem().tcp_server_running());
  EXPECT_EQ(bed.subsystem().tcp_listen_address(), *second);
  EXPECT_TRUE(can_connect(*second));
  EXPECT_EQ(bed.logged(Level::Warn, kStoppedUnexpectedly), 0u);
}

TEST(TransportListener, RestartingFromTheIdealStateStartsOnlyWhatIsMissing) {
  TransportBed bed;
  auto restart = [&] {
    auto guard = bed.cell->try_write();
    auto op = (*guard)->restart_ideal_tcp_server(bed.cell);
    return bed.run(std::move(op));
  };
  EXPECT_TRUE(restart().has_value());
  EXPECT_EQ(bed.logged(Level::Info, "TCP server stopped"), 1u);
  EXPECT_EQ(bed.built(), 0u);

  auto started = bed.start_tcp("127.0.0.1:0");
  ASSERT_TRUE(started.has_value());
  EXPECT_TRUE(restart().has_value());
  EXPECT_EQ(bed.built(), 1u);
  EXPECT_EQ(bed.subsystem().tcp_listen_address(), *started);
}

// The HTTP listener: a second start keeps the running server and its ideal state; an invalidation
// drops it and the watchdog rebuilds it on a new port from the ideal state; a stop leaves it down.
TEST(TransportListener, AnHttpListenerWhosePortIsBusyIsToldOnceAndAgainWhenItBinds) {
  TransportBed bed;
  auto conditions = bed.record_conditions();
  PortBlocker blocker;
  auto guard = bed.cell->try_write();
  auto op = (*guard)->start_http_server("127.0.0.1:" + std::to_string(blocker.port), std::nullopt, true, true,
                                        std::nullopt);
  auto started = bed.run(std::move(op));
  guard.reset();
  ASSERT_FALSE(started.has_value());
  bed.advance(milliseconds(2500));
  EXPECT_GE(bed.logged(Level::Warn, "Unable to restart HTTP server in ideal state"), 2u);
  using C = transports::TransportCondition;
  constexpr std::uint32_t kHttp = transports::condition_source::kHttpServer;
  EXPECT_EQ(conditions->all(), (std::vector<std::pair<std::uint32_t, C>>{{kHttp, C::TcpListenFailure}}));
  blocker.release();
  bed.advance(milliseconds(1500));
  ASSERT_TRUE(bed.subsystem().http_server_running());
  EXPECT_EQ(conditions->all(), (std::vector<std::pair<std::uint32_t, C>>{{kHttp, C::TcpListenFailure}, {kHttp, C::Ok}}));
}

TEST(TransportListener, TheHttpListenerRunsIsRebuiltAndStops) {
  TransportBed bed;
  auto start = [&](std::string address, bool health) {
    auto guard = bed.cell->try_write();
    auto op = (*guard)->start_http_server(std::move(address), std::nullopt, true, health, std::nullopt);
    auto started = bed.run(std::move(op));
    guard.reset();
    return started;
  };
  auto first = start("127.0.0.1:0", true);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_NE(first->port(), 0);
  EXPECT_EQ(bed.built(), 1u);
  auto again = start("127.0.0.1:1", false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  ASSERT_TRUE(bed.subsystem().http_ideal_state().has_value());
  EXPECT_TRUE(bed.subsystem().http_ideal_state()->enable_health_endpoint);
  EXPECT_EQ(bed.built(), 1u);

  (*bed.cell->try_read())->invalidate_tcp_listeners();
  EXPECT_FALSE(bed.subsystem().http_server_running());
  bed.advance(milliseconds(1500));
  ASSERT_TRUE(bed.subsystem().http_server_running());
  EXPECT_EQ(bed.built(), 2u);
  EXPECT_EQ(bed.logged(Level::Warn, "Unable to restart HTTP server in ideal state"), 0u);

  (*bed.cell->try_write())->stop_http_server();
  EXPECT_FALSE(bed.subsystem().http_server_running());
  EXPECT_FALSE(bed.subsystem().http_ideal_state().has_value());
  bed.advance(milliseconds(3000));
  EXPECT_FALSE(bed.subsystem().http_server_running());
  EXPECT_EQ(bed.built(), 2u);
}

// The HTTP listener on a fixed port: invalidated, dead on its own, and at shutdown. The first two
// bring it back on the same address with the same switches; the last leaves it down for good.
TEST(TransportListener, TheHttpListenerComesBackAsItWasAfterAnInvalidationOrItsOwnEndButNotAfterShutdown) {
  TransportBed bed;
  const std::string address = "127.0.0.1:" + std::to_string(free_port());
  {
    auto guard = bed.cell->try_write();
    auto op = (*guard)->start_http_server(address, std::nullopt, true, false, std::nullopt);
    auto started = bed.run(std::move(op));
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  const auto first = bed.subsystem().http_listen_address();
  ASSERT_TRUE(first.has_value());
  auto same_as_first = [&] {
    auto now = bed.subsystem().http_listen_address();
    const auto& ideal = bed.subsystem().http_ideal_state();
    return bed.subsystem().http_server_running() && now == first && ideal && ideal->bind_address == address &&
           ideal->enable_websocket && !ideal->enable_health_endpoint && can_connect(*now);
  };

  (*bed.cell->try_read())->invalidate_tcp_listeners();
  EXPECT_FALSE(bed.subsystem().http_server_running());
  bed.advance(milliseconds(1500));
  EXPECT_TRUE(same_as_first());
  EXPECT_EQ(bed.built(), 2u);

  ASSERT_TRUE(kill_listener(*first));
  ASSERT_TRUE(bed.pump_until([&] { return !bed.subsystem().http_server_running(); }));
  bed.advance(milliseconds(1500));
  EXPECT_TRUE(same_as_first());
  EXPECT_EQ(bed.built(), 3u);
  EXPECT_EQ(bed.logged(Level::Warn, "Unable to restart HTTP server in ideal state"), 0u);

  bed.shutdown();
  EXPECT_FALSE(bed.subsystem().http_server_running());
  EXPECT_FALSE(bed.subsystem().http_listen_address().has_value());
  EXPECT_TRUE(bed.pump_until([&] { return !can_connect(*first); }));
  bed.advance(milliseconds(3000));
  EXPECT_FALSE(bed.subsystem().http_server_running());
  EXPECT_EQ(bed.built(), 3u);
}

}  // namespace
}  // namespace zelto::peer::subsystems::transport
