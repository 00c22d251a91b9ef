#include "transport_tcp/tcp_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <csignal>
#include <thread>
#include <vector>
#include <tuple>

#include "test_support/ipv6_loopback.h"
#include "transport_tcp/listener.h"
#include "transport_tcp/metrics.h"
#include "transport_tcp/stream.h"
#include "transport_tcp/test_fixture.h"
#include "time/virtual_io.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELTO_HAS_ASAN 1
#endif
#endif
#ifndef ZELTO_HAS_ASAN
#define ZELTO_HAS_ASAN 0
#endif

namespace zelto::transport_tcp {
namespace {

using boost::asio::ip::tcp;
using testing::TcpBed;

runtime::Task<std::expected<TcpServer, TcpError>> start(TcpBed& bed, std::optional<std::string_view> address,
                                                        bool reuse = true, AcceptBackoff backoff = {}) {
  co_return TcpServer::create(address, reuse, bed.manager, bed.registry, backoff);
}

// A blocking client of its own, outside the bed's runtime.
struct Client {
  boost::asio::io_context io;
  tcp::socket socket{io};
  explicit Client(const tcp::endpoint& to) { socket.connect(to); }
};

tcp::endpoint loopback_of(const tcp::endpoint& bound) {
  auto address = bound.address().is_v6() ? boost::asio::ip::address(boost::asio::ip::address_v6::loopback())
                                         : boost::asio::ip::address(boost::asio::ip::address_v4::loopback());
  return {address, bound.port()};
}

int socket_flag(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

TEST(TcpServer, NoAddressBindsEveryIpv6InterfaceOnAPortTheSystemChose) {
  TcpBed bed;
  auto server = bed.run(start(bed, std::nullopt));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  EXPECT_TRUE(server->local_address().address().is_v6());
  EXPECT_TRUE(server->local_address().address().is_unspecified());
  EXPECT_NE(server->local_address().port(), 0);
  // Before any traffic the five counters are exported with value 0.
  for (auto name : {"accept.connections", "accept.failures", "connect.attempts", "connect.successes",
                    "connect.failures"}) {
    EXPECT_EQ(bed.count_calls(std::string("counter_increment zelto.transport.tcp.") + name + " 0"), 1u) << name;
  }
}

TEST(TcpServer, RefusesAddressesThatAreNotSocketAddresses) {
  TcpBed bed;
  for (auto text : {"localhost", "localhost:", "example.com:4040", "127.0.0.1", "[::1]4040", "[::1:4040", "127.0.0.1:65536", "127.0.0.1:", "",
                    "::1:4040", "127.0.0.1:+80", "[127.0.0.1]:80"}) {
    auto server = bed.run(start(bed, std::string_view(text)));
    ASSERT_FALSE(server.has_value()) << text;
    EXPECT_EQ(server.error().kind(), TcpError::Kind::ParseError) << text;
    EXPECT_EQ(server.error().message(), "Bind address could not be parsed: invalid socket address syntax") << text;
  }
  for (auto text : {"127.0.0.1:0", "[::1]:0", "0.0.0.0:65535", "[::]:1"}) {
    EXPECT_TRUE(parse_socket_address(text).has_value()) << text;
  }
}

TEST(TcpServer, APortInUseIsABindError) {
  TcpBed bed;
  auto first = bed.run(start(bed, "127.0.0.1:0"));
  ASSERT_TRUE(first.has_value());
  auto text = "127.0.0.1:" + std::to_string(first->local_address().port());
  // Address reuse lets a listener take over a port in TIME_WAIT, never one that listens.
  auto second = bed.run(start(bed, std::string_view(text)));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), TcpError::Kind::BindError);
  EXPECT_EQ(second.error().io_error(), std::errc::address_in_use);
  EXPECT_EQ(second.error().message(), "bind() failed: " + std::make_error_code(std::errc::address_in_use).message());
}

TEST(TcpServer, AddressReuseSetsReuseAddrButNeverReusePort) {
  TcpBed bed;
  for (bool reuse : {true, false}) {
    for (auto text : {"127.0.0.1:0", "[::1]:0"}) {
      auto socket = bind_listener(bed.registry, text, reuse);
      ASSERT_TRUE(socket.has_value()) << socket.error().message();
      EXPECT_EQ(socket_flag(socket->native_handle(), SOL_SOCKET, SO_REUSEADDR) != 0, reuse) << text;
      EXPECT_EQ(socket_flag(socket->native_handle(), SOL_SOCKET, SO_REUSEPORT), 0) << text;
      EXPECT_EQ(socket_flag(socket->native_handle(), SOL_SOCKET, SO_ACCEPTCONN), 1) << text;
    }
  }
}

TEST(TcpServer, TcpNoDelayFollowsTheParameter) {
  TcpBed bed;
  for (bool on : {true, false}) {
    ASSERT_TRUE(bed.params().set<bool>("transports_tcp_so_nodelay", on).has_value());
    auto socket = bind_listener(bed.registry, "127.0.0.1:0", true);
    ASSERT_TRUE(socket.has_value());
    EXPECT_EQ(socket_flag(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY) != 0, on);
  }
}

// Each accepted connection, on either family, is handed over once as an inbound raw stream whose
// ids come from the instance's counter, and its bytes arrive through the handed stream.
TEST(TcpServer, HandsEveryAcceptedConnectionToTheManager) {
  for (auto address : {"127.0.0.1:0", "[::1]:0"}) {
    TcpBed bed;
    auto server = bed.run(start(bed, std::string_view(address)));
    ASSERT_TRUE(server.has_value()) << server.error().message();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
      clients.push_back(std::make_unique<Client>(loopback_of(server->local_address())));
      ASSERT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == clients.size(); })) << address;
    }
    EXPECT_EQ(bed.count_calls("counter_increment zelto.transport.tcp.accept.connections 1"), 3u);
    std::uint64_t previous = 0;
    for (auto& c : bed.fake->connections) {
      EXPECT_EQ(c.role, transports::ConnectionRole::Server);
      EXPECT_FALSE(c.remote_announce.has_value());
      ASSERT_TRUE(c.is_raw_stream());
      ASSERT_TRUE(c.settings.has_value());
      EXPECT_EQ(c.settings->origin, kOriginSockets);
      EXPECT_TRUE(c.settings->large_chunks);
      EXPECT_GT(c.settings->preference, 0u);
      EXPECT_GT(c.id.value, previous);
      previous = c.id.value;
    }
    boost::asio::write(clients[1]->socket, boost::asio::buffer(std::string_view("hello")));
    auto& stream = *std::get<transports::RawStreamLink>(bed.fake->connections[1].link).stream;
    std::array<std::uint8_t, 5> got{};
    auto read = bed.run(transports::read_exact(stream, got));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
  }
}

// "localhost" is the loopback address of each family on one port: a neighbour dialling either
// reaches the server, and the port is refused when either family has it taken already.
TEST(TcpServer, LocalhostListensOnTheLoopbackAddressOfBothFamilies) {
  if (auto why = test_support::no_ipv6_loopback()) GTEST_SKIP() << *why;
  TcpBed bed;
  auto server = bed.run(start(bed, "localhost:0"));
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const tcp::endpoint local = server->local_address();
  EXPECT_EQ(local.address(), boost::asio::ip::make_address("127.0.0.1"));
  ASSERT_NE(local.port(), 0);
  Client v4(local);
  Client v6(tcp::endpoint(boost::asio::ip::address_v6::loopback(), local.port()));
  ASSERT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == 2; }));

  // Taken on one family is taken: nothing is left listening on the other.
  const std::string port = std::to_string(local.port());
  auto again = bed.run(start(bed, std::string_view("localhost:" + port)));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), TcpError::Kind::BindError);
  for (auto taken : {"127.0.0.1:0", "[::1]:0"}) {
    auto one = bind_listener(bed.registry, taken, true);
    ASSERT_TRUE(one.has_value());
    auto other = bed.run(start(bed, std::string_view("localhost:" + std::to_string(one->local_address()->port()))));
    ASSERT_FALSE(other.has_value()) << taken;
    EXPECT_EQ(other.error().io_error(), std::errc::address_in_use) << taken;
  }

  { auto dropped = std::move(*server); }
  bed.vt.run_until_idle();
  boost::system::error_code ec;
  for (const auto& address : {boost::asio::ip::address(boost::asio::ip::address_v4::loopback()),
                              boost::asio::ip::address(boost::asio::ip::address_v6::loopback())}) {
    boost::asio::io_context io;
    tcp::socket probe(io);
    probe.connect(tcp::endpoint(address, local.port()), ec);
    EXPECT_EQ(ec, boost::asio::error::connection_refused) << address.to_string();
  }
}

// The listening socket of a server, found among the process's descriptors by its port.
int listener_fd(std::uint16_t port) {
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    int listening = 0;
    socklen_t l2 = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l2) != 0 || !listening) continue;
    auto p = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    if (p == port) return fd;
  }
  return -1;
}

TEST(TcpServer, AnAcceptErrorThatIsNotTransientEndsTheLoop) {
  TcpBed bed;
  auto server = bed.run(start(bed, "127.0.0.1:0"));
  ASSERT_TRUE(server.has_value());
  bed.vt.run_until_idle();
  int fd = listener_fd(server->local_address().port());
  ASSERT_GE(fd, 0);
  // A listener shut for reading makes the waiting accept fail with EINVAL.
  ASSERT_EQ(::shutdown(fd, SHUT_RD), 0);
  auto outcome = bed.run(server->finished().recv());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error(), std::errc::invalid_argument);
  EXPECT_EQ(bed.count_calls("counter_increment zelto.transport.tcp.accept.failures 1"), 1u);
}

// Out of descriptors, the loop pauses on the clock and accepts the waiting connection once one
// is free again, instead of ending.
TEST(TcpServer, RunningOutOfDescriptorsPausesTheLoopInsteadOfEndingIt) {
#if defined(__SANITIZE_ADDRESS__) || ZELTO_HAS_ASAN
  // The sanitizers test memory through a pipe of their own, which a full table refuses: every
  // check then reports a fault that is not there.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  TcpBed bed;
  auto server = bed.run(start(bed, "127.0.0.1:0", true, AcceptBackoff{std::chrono::milliseconds(10),
                                                                      std::chrono::milliseconds(40)}));
  ASSERT_TRUE(server.has_value());
  bed.vt.run_until_idle();
  // The client's socket exists before the table is full; its connect needs no descriptor.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(client + 64);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int i = 0; i < 128; ++i) {
    int fd = ::dup(client);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  ASSERT_EQ(::dup(client), -1);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->local_address().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  const std::string failed = "counter_increment zelto.transport.tcp.accept.failures 1";
  ASSERT_TRUE(bed.pump_until([&] { return bed.count_calls(failed) == 1; }));
  // Each further failure waits longer, up to the cap: 10, 20, 40, 40 ms.
  for (int ms : {10, 20, 40, 40}) {
    auto before = bed.count_calls(failed);
    bed.vt.advance(std::chrono::milliseconds(ms - 1));
    bed.vt.run_until_idle();
    EXPECT_EQ(bed.count_calls(failed), before) << ms;
    bed.vt.advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(bed.pump_until([&] { return bed.count_calls(failed) == before + 1; })) << ms;
  }
  EXPECT_EQ(bed.fake->connection_count(), 0u);

  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  bed.vt.advance(std::chrono::milliseconds(40));
  EXPECT_TRUE(bed.pump_until([&] { return bed.fake->connection_count() == 1; }));
  EXPECT_TRUE(server->finished().try_recv().error() != std::error_code());  // still running
  ::close(client);
}

TEST(TcpServer, OnlyErrorsThatLeaveTheListenerUsableAreRetried) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, ENETUNREACH}) {
    EXPECT_TRUE(is_transient_accept_error({e, std::system_category()})) << e;
  }
  for (int e : {EINVAL, EBADF, ENOTSOCK, EFAULT}) {
    EXPECT_FALSE(is_transient_accept_error({e, std::system_category()})) << e;
  }
  EXPECT_FALSE(is_transient_accept_error(std::make_error_code(std::io_errc::stream)));
}

// The accept loop never waits for the manager's lock: connections are accepted while someone
// else holds it, and those not yet handed over when the server goes are dropped with it.
TEST(TcpServer, AcceptingGoesOnWhileTheManagerIsLockedAndDroppingCancelsPendingHandOvers) {
  TcpBed bed;
  auto server = bed.run(start(bed, "[::1]:0"));
  ASSERT_TRUE(server.has_value());
  auto held = bed.manager->try_write();
  ASSERT_TRUE(held.has_value());
  Client a(loopback_of(server->local_address())), b(loopback_of(server->local_address()));
  const std::string accepted = "counter_increment zelto.transport.tcp.accept.connections 1";
  ASSERT_TRUE(bed.pump_until([&] { return bed.count_calls(accepted) == 2; }));
  EXPECT_EQ(bed.fake->connection_count(), 0u);
  { auto dropped = std::move(*server); }
  bed.vt.run_until_idle();
  held.reset();
  bed.vt.run_until_idle();
  EXPECT_EQ(bed.fake->connection_count(), 0u);
  // The accepted sockets went with their tasks: the clients see the end of their streams.
  char byte = 0;
  boost::system::error_code ec;
  a.socket.read_some(boost::asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, boost::asio::error::eof);
}

TEST(TcpServer, DroppingTheServerClosesTheListener) {
  TcpBed bed;
  auto server = bed.run(start(bed, "127.0.0.1:0"));
  ASSERT_TRUE(server.has_value());
  bed.vt.run_until_idle();
  auto port = server->local_address().port();
  ASSERT_GE(listener_fd(port), 0);
  { auto dropped = std::move(*server); }
  bed.vt.run_until_idle();
  EXPECT_EQ(listener_fd(port), -1);
}

TEST(TcpServer, WritingToAConnectionThePeerClosedFailsInsteadOfRaisingSigpipe) {
  TcpBed bed;
  // The default disposition would end the process at the first send into a closed connection.
  struct sigaction previous{};
  struct sigaction deflt{};
  deflt.sa_handler = SIG_DFL;
  ASSERT_EQ(::sigaction(SIGPIPE, &deflt, &previous), 0);

  tcp::acceptor acceptor(bed.vt.handle().core().io(), tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  tcp::socket ours(bed.vt.handle().core().io());
  ours.connect(acceptor.local_endpoint());
  acceptor.accept().close();
  TcpStream stream(std::move(ours));
  const std::vector<std::uint8_t> chunk(64 * 1024, 0x5a);
  std::optional<std::error_code> failed;
  // The first sends may still be taken before the peer's reset arrives.
  for (int i = 0; i < 2000 && !failed; ++i) {
    auto written = bed.run(stream.write(chunk));
    if (!written) failed = written.error();
    else time::wait_for_io(bed.vt, std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(*failed == std::errc::broken_pipe || *failed == std::errc::connection_reset) << failed->message();
  ASSERT_EQ(::sigaction(SIGPIPE, &previous, nullptr), 0);
}

}  // namespace
}  // namespace zelto::transport_tcp
