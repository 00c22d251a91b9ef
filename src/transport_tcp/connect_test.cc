/*
 * Runs connects against real loopback sockets while a virtual clock drives the stagger delays and
 * timeouts. A test spawns the connect through the fixture, pumps it until it waits, advances the
 * clock and then collects the result. Outcomes are checked on the returned connection and on the
 * recorded metric calls. Pumping has to precede each advance, because a delay that is armed after
 * the clock moved would be measured from the later time.
 */
#include "transport_tcp/connect.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include <chrono>
#include <thread>

#include "transport_tcp/listener.h"
#include "transport_tcp/stream.h"
#include "transport_tcp/tcp_server.h"
#include "transport_tcp/test_fixture.h"

namespace zelto::transport_tcp {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using testing::TcpBed;
using Kind = transports::ConnectError::Kind;
using Result = std::expected<transports::PeerConnection, transports::ConnectError>;

// The default port serves the ordering cases, which compare addresses only.
tcp::endpoint ep(const char* address, std::uint16_t port = 1) { return {make_address(address), port}; }

// Ports are dropped, so these comparisons show order and family but not which port survived.
std::vector<std::string> texts(const std::vector<tcp::endpoint>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.address().to_string());
  return out;
}

TEST(TcpConnect, AddressesAlternateFamiliesWithLinkLocalLastAndDuplicatesOnce) {
  struct Case {
    std::vector<const char*> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"fe80::1", "127.0.1.2", "2001:db8::5", "169.254.3.4", "127.0.1.2"},
       {"127.0.1.2", "2001:db8::5", "169.254.3.4", "fe80::1"}},
      {{"::1", "127.0.0.1", "::2"}, {"127.0.0.1", "::1", "::2"}},
      {{"169.254.1.1", "127.1.1.1"}, {"127.1.1.1", "169.254.1.1"}},
      {{"127.0.1.3", "127.0.1.1", "127.0.1.3", "127.0.1.2"}, {"127.0.1.3", "127.0.1.1", "127.0.1.2"}},
      {{"fe80::9", "::1"}, {"::1", "fe80::9"}},
      {{"169.254.255.255", "169.255.0.1", "febf::1", "fec0::1"}, {"169.255.0.1", "fec0::1", "169.254.255.255", "febf::1"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<tcp::endpoint> in;
    for (auto a : c.in) in.push_back(ep(a));
    EXPECT_EQ(texts(sort_and_interleave_addresses(in)), c.out);
  }
  // Duplicates are whole socket addresses: another port is another address.
  EXPECT_EQ(sort_and_interleave_addresses({ep("127.0.1.1", 1), ep("127.0.1.1", 2), ep("127.0.1.1", 1)}).size(), 2u);
}

TEST(TcpConnect, ConnectMethodDebugNamesItsVariant) {
  EXPECT_EQ(ConnectMethod(UrlResolution{boost::urls::url("tcp://host.local:4040")}).debug(),
            "UrlResolution(tcp://host.local:4040)");
  // The IPv6 address is bracketed so that the colon before the port stays distinct from those of
  // the address.
  EXPECT_EQ(ConnectMethod(Sockets{{ep("127.0.1.1", 4040), ep("fe80::1", 9)}}).debug(),
            "Sockets([127.0.1.1:4040, [fe80::1]:9])");
}

// Each test gets a new fixture object, and dial and finish split a connect in two so that a test
// can move the clock or abort the task in between.
class ConnectTest : public ::testing::Test {
 protected:
  runtime::JoinHandle<Result> dial(ConnectMethod method, std::optional<std::uint32_t> index = std::nullopt,
                                   tcp_metrics::Origin origin = tcp_metrics::Origin::User) {
    // The id 77 is arbitrary; a test looks for it in the result to see that it is passed through.
    return bed.vt.spawn("dial", connect_any(std::move(method), index, bed.registry, transports::ConnectionId{77}, origin));
  }
  // A lookup runs on the system's resolver in real time: the bound is generous.
  Result finish(runtime::JoinHandle<Result>& h) {
    // Expects success of the join: an aborted task joins without a value, so a test that aborts
    // reads the handle itself instead of calling finish.
    EXPECT_TRUE(bed.pump_until([&] { return h.is_finished(); }, 30000));
    return std::move(*h.blocking_join());
  }
  // A port on loopback that nothing listens on: bound once and closed again.
  std::uint16_t closed_port(const char* address = "127.0.0.1:0") {
    // Port 0 lets the system choose a free one. The listener closes when `s` leaves scope, after
    // which a connect to that port is refused.
    auto s = bind_listener(bed.registry, address, true);
    return s->local_address()->port();
  }
  // Matches on both labels, so a failure counted under the right reason but the wrong origin is
  // not found.
  std::size_t failures(std::string_view origin, std::string_view reason) {
    return bed.count_matching("counter_increment zelto.transport.tcp.connect.failures{",
                              {"origin=\"" + std::string(origin) + "\"", "reason=\"" + std::string(reason) + "\""});
  }

  TcpBed bed;
};

// A listener on both families: the connect returns an outbound stream whose bytes reach the
// accepted side.
TEST_F(ConnectTest, ConnectsToAListenerOnEitherFamily) {
  for (auto address : {"127.0.0.1:0", "[::1]:0"}) {
    auto listener = bind_listener(bed.registry, address, true);
    ASSERT_TRUE(listener.has_value());
    // The listener was bound to port 0, so the real port has to be read back from it.
    auto target = *listener->local_address();
    auto h = dial(Sockets{{target}});
    auto r = finish(h);
    ASSERT_TRUE(r.has_value()) << address << ": " << r.error().io_error().message();
    EXPECT_EQ(r->role, transports::ConnectionRole::Client);
    EXPECT_EQ(r->id, transports::ConnectionId{77});
    ASSERT_TRUE(r->settings.has_value());
    // The origin in the settings tells a connect by known addresses from one by URL; the metric's
    // origin label is a different value.
    EXPECT_EQ(r->settings->origin, kOriginSockets);
    auto& stream = *std::get<transports::RawStreamLink>(r->link).stream;
    std::array<std::uint8_t, 3> bytes{1, 2, 3};
    ASSERT_TRUE(bed.run(transports::write_all(stream, bytes)).has_value());
    int accepted = ::accept(listener->native_handle(), nullptr, nullptr);
    // The accept may find nothing at first, so it is retried about once a millisecond, up to 1000
    // times.
    for (int i = 0; i < 1000 && accepted < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      accepted = ::accept(listener->native_handle(), nullptr, nullptr);
    }
    ASSERT_GE(accepted, 0);
    ::fcntl(accepted, F_SETFL, 0);
    std::array<std::uint8_t, 3> got{};
    // MSG_WAITALL makes the call wait for all three bytes even if they arrive in pieces; it needs
    // the blocking mode set just before.
    EXPECT_EQ(::recv(accepted, got.data(), got.size(), MSG_WAITALL), 3);
    EXPECT_EQ(got, bytes);
    ::close(accepted);
  }
  // The counts add up over both passes of the loop, one connect for each family.
  EXPECT_EQ(bed.count_calls("counter_increment zelto.transport.tcp.connect.attempts 1"), 2u);
  EXPECT_EQ(bed.count_calls("counter_increment zelto.transport.tcp.connect.successes 1"), 2u);
  EXPECT_EQ(bed.count_matching("histogram_record zelto.transport.tcp.connect.duration_secs"), 2u);
  // Socket addresses need no lookup.
  EXPECT_EQ(bed.count_matching("histogram_record zelto.transport.tcp.dns.duration_secs"), 0u);
}

TEST_F(ConnectTest, AUrlIsResolvedAndMarkedAsSuch) {
  auto listener = bind_listener(bed.registry, "127.0.0.1:0", true);
  auto port = listener->local_address()->port();
  // Each URL ends in its colon so that the port chosen by the system can be appended.
  for (auto url : {"tcp://127.0.0.1:", "tcp://[::1]:"}) {
    // The second pass needs a listener on the IPv6 loopback address; assigning it replaces the
    // IPv4 one, whose connect is done by then.
    if (std::string_view(url).find("::1") != std::string_view::npos) {
      listener = bind_listener(bed.registry, "[::1]:0", true);
      port = listener->local_address()->port();
    }
    auto h = dial(UrlResolution{boost::urls::url(std::string(url) + std::to_string(port))});
    auto r = finish(h);
    ASSERT_TRUE(r.has_value()) << url << r.error().io_error().message();
    EXPECT_EQ(r->settings->origin, kOriginUrl);
  }
  // Even a literal address goes through the resolver when it comes in a URL, so both passes record
  // a lookup.
  EXPECT_EQ(bed.count_matching("histogram_record zelto.transport.tcp.dns.duration_secs"), 2u);
}

TEST_F(ConnectTest, FailuresCarryTheirVariantAndAreCountedOnceUnderTheirReason) {
  // The method and origin go into the connect; the kind is checked on the returned error and the
  // two labels on the failure counter.
  struct Case {
    ConnectMethod method;
    tcp_metrics::Origin origin;
    Kind kind;
    std::string_view origin_label, reason;
  };
  auto refused = closed_port();
  // The five cases use five different origins, so each pair of labels is hit by one case only and
  // a count of 1 cannot come from another. The path-only URL lacks a port as well, yet the missing
  // host is what gets reported.
  const Case cases[] = {
      {UrlResolution{boost::urls::url("tcp://127.0.0.1")}, tcp_metrics::Origin::User, Kind::MissingPort, "user",
       "missing_port"},
      {UrlResolution{boost::urls::url("tcp:only-a-path")}, tcp_metrics::Origin::Mdns, Kind::MissingHost, "mdns",
       "missing_host"},
      // A label over 63 bytes fails in the resolver itself: the test sends no query off the machine.
      {UrlResolution{boost::urls::url("tcp://" + std::string(64, 'a') + ".invalid:4040")}, tcp_metrics::Origin::Awdl,
       Kind::IOError, "awdl", "dns"},
      {Sockets{{}}, tcp_metrics::Origin::WifiAware, Kind::IOError, "wifi_aware", "io"},
      {Sockets{{ep("127.0.0.1", refused)}}, tcp_metrics::Origin::Unknown, Kind::IOError, "unknown", "io"},
  };
  for (const auto& c : cases) {
    auto h = dial(c.method, std::nullopt, c.origin);
    auto r = finish(h);
    ASSERT_FALSE(r.has_value()) << c.method.debug();
    EXPECT_EQ(r.error().kind(), c.kind) << c.method.debug();
    EXPECT_EQ(failures(c.origin_label, c.reason), 1u) << c.method.debug();
  }
  // None of the cases completes a lookup: two stop before it, one fails in it and two start from
  // socket addresses. A failed lookup records no duration.
  EXPECT_EQ(bed.count_matching("histogram_record zelto.transport.tcp.dns.duration_secs"), 0u);
  // The total over all labels shows that no case was counted a second time under another reason.
  EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.tcp.connect.failures{"), 5u);
}

TEST_F(ConnectTest, NoAddressAndARefusedConnectAreIoErrors) {
  auto empty = dial(Sockets{{}});
  auto r = finish(empty);
  ASSERT_FALSE(r.has_value());
  // Compares a code of the transport's own category with a generic condition, which works through
  // that category's equivalent().
  EXPECT_EQ(r.error().io_error(), std::errc::invalid_argument);
  EXPECT_EQ(r.error().io_error().message(), "no addresses to connect to");
  // Uses the IPv6 loopback, so the refusal is seen on that family too.
  auto port = closed_port("[::1]:0");
  auto refused = dial(Sockets{{ep("::1", port)}});
  r = finish(refused);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_error(), std::errc::connection_refused);
}

// Attempts start 250 ms apart: with two refused addresses before a listening one, the connect
// ends at 500 ms with the listening one's stream, and the failed attempts count nothing.
TEST_F(ConnectTest, AttemptsAreStaggeredAndTheFirstSuccessWins) {
  auto listener = bind_listener(bed.registry, "127.0.0.1:0", true);
  auto good = *listener->local_address();
  // The refused addresses take positions 0 and 1, which puts the listening one at position 2 with
  // a delay of 2 x 250 = 500 ms.
  auto h = dial(Sockets{{ep("127.0.0.1", closed_port()), ep("127.0.0.1", closed_port()), good}});
  // The predicate is never true, so this pumps for its whole bound and gives the connect time to
  // arm its delays.
  bed.pump_until([] { return false; }, 20);
  bed.vt.advance(std::chrono::milliseconds(250));
  bed.pump_until([] { return false; }, 20);
  // 250 + 249 = 499 ms: both refused attempts have started and failed, but the third must still be
  // waiting.
  bed.vt.advance(std::chrono::milliseconds(249));
  bed.pump_until([] { return false; }, 20);
  EXPECT_FALSE(h.is_finished());
  // The last millisecond reaches 500, when the third attempt starts.
  bed.vt.advance(std::chrono::milliseconds(1));
  auto r = finish(h);
  ASSERT_TRUE(r.has_value()) << r.error().io_error().message();
  boost::system::error_code ec;
  auto& stream = static_cast<TcpStream&>(*std::get<transports::RawStreamLink>(r->link).stream);
  // All three addresses share one IP, so the remote port is what identifies the winner.
  EXPECT_EQ(stream.socket().remote_endpoint(ec), good);
  EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.tcp.connect.failures{"), 0u);
}

// The stream of a connection: the peer's end of the stream reads as 0, our shutdown reaches the
// peer as its end, and writing to a peer that reset the connection is an error, never a signal
// that ends the process.
TEST_F(ConnectTest, TheStreamReportsEndsAndResetsAsValues) {
  auto listener = bind_listener(bed.registry, "127.0.0.1:0", true);
  auto h = dial(Sockets{{*listener->local_address()}});
  auto r = finish(h);
  ASSERT_TRUE(r.has_value());
  auto& stream = *std::get<transports::RawStreamLink>(r->link).stream;
  // The accepted socket stands for the remote side; the raw descriptor lets the test close or
  // reset it in exact ways.
  int peer = -1;
  for (int i = 0; i < 1000 && peer < 0; ++i) {
    peer = ::accept(listener->native_handle(), nullptr, nullptr);
    if (peer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GE(peer, 0);
  ::fcntl(peer, F_SETFL, 0);

  // Shutting down our sending side reaches the peer as end of stream, so its recv returns 0.
  ASSERT_TRUE(bed.run(stream.shutdown()).has_value());
  char byte = 0;
  EXPECT_EQ(::recv(peer, &byte, 1, 0), 0);
  // Closes only the peer's sending half. Our read must report that as a successful read of 0
  // bytes, and must still work after our own shutdown.
  ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
  std::array<std::uint8_t, 4> buf{};
  auto end = bed.run(stream.read(buf));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);

  // Lingering switched on with a time of zero makes close() send a reset instead of an orderly
  // end.
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(peer, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(peer);
  // Writes repeat until one reports an error, at most 64 times 64 KiB, or 4 MiB. A raised SIGPIPE
  // would end the test process before the check below.
  std::vector<std::uint8_t> chunk(64 * 1024, 7);
  std::error_code failed;
  for (int i = 0; i < 64 && !failed; ++i) {
    auto w = bed.run(stream.write(chunk));
    if (!w) failed = w.error();
  }
  EXPECT_TRUE(failed == std::errc::broken_pipe || failed == std::errc::connection_reset) << failed.message();
}

TEST_F(ConnectTest, AnInterfaceIndexOfZeroMeansNoBinding) {
  auto listener = bind_listener(bed.registry, "127.0.0.1:0", true);
  // An index that is present but 0 must behave like no index; if it were looked up as an
  // interface, the attempt would fail.
  auto h = dial(Sockets{{*listener->local_address()}}, 0u);
  EXPECT_TRUE(finish(h).has_value());
  // Binding to the loopback interface needs a right this test may lack; without it the attempt
  // goes on unbound and still connects.
  auto lo = dial(Sockets{{*listener->local_address()}}, 1u);
  EXPECT_TRUE(finish(lo).has_value());
}

// A listener whose accept queue is full drops further handshakes, so a connect to it never
// completes; the descriptor of that listener, or -1 when the system answered anyway.
int unanswering_listener(tcp::endpoint& where, std::vector<int>& keep) {
  // Callers must close the descriptors gathered in `keep`, and only after the connects under test
  // are over: the queued clients hold the places that keep the accept queue full.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A backlog of 0 asks for the shortest queue, so a few clients are enough to fill it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  where = tcp::endpoint(boost::asio::ip::address_v4::loopback(), ntohs(a.sin_port));
  // The clients are non-blocking, so a connect that gets no answer does not hold up the loop.
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    keep.push_back(c);
  }
  // Real time, not the virtual clock: the kernel needs a moment to finish or drop these handshakes
  // before the probe.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // A connecting socket becomes writable once it succeeds and also polls ready when it fails. No
  // event within 200 ms therefore means that the handshake is being dropped.
  pollfd p{probe, POLLOUT, 0};
  bool answered = ::poll(&p, 1, 200) > 0;
  keep.push_back(probe);
  // The listener's own descriptor joins the list, so it is closed through `keep` and not through
  // the return value.
  keep.push_back(fd);
  return answered ? -1 : fd;
}

TEST_F(ConnectTest, AnAttemptThatNeverAnswersTimesOutAfterTheParameter) {
  tcp::endpoint dead;
  std::vector<int> keep;
  if (unanswering_listener(dead, keep) < 0) GTEST_SKIP() << "the system answered every handshake";
  // One second makes the edge exact: still pending at 999 ms, timed out at 1000 ms.
  ASSERT_TRUE(bed.params().set<configuration::Seconds>("transport_tcp_connect_timeout", configuration::Seconds{1u}).has_value());
  auto h = dial(Sockets{{dead}});
  bed.pump_until([] { return false; }, 20);
  bed.vt.advance(std::chrono::milliseconds(999));
  bed.pump_until([] { return false; }, 20);
  EXPECT_FALSE(h.is_finished());
  bed.vt.advance(std::chrono::milliseconds(1));
  auto r = finish(h);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().io_error(), std::errc::timed_out);
  // The single attempt was also the last to fail, so its timeout sets the reason label.
  EXPECT_EQ(failures("user", "timeout"), 1u);

  // With a dead first address, the second one starts at 250 ms and wins; the dead attempt is
  // cancelled with its socket.
  auto listener = bind_listener(bed.registry, "127.0.0.1:0", true);
  // The one-second limit is still in force. The second address starts and wins at 250 ms, when the
  // dead one has 750 ms left, so the result cannot come from a timeout.
  auto both = dial(Sockets{{dead, *listener->local_address()}});
  bed.pump_until([] { return false; }, 20);
  EXPECT_FALSE(both.is_finished());
  bed.vt.advance(std::chrono::milliseconds(250));
  auto won = finish(both);
  ASSERT_TRUE(won.has_value()) << won.error().io_error().message();
  for (int fd : keep) ::close(fd);
}

TEST_F(ConnectTest, DroppingTheConnectCancelsItsAttempts) {
  tcp::endpoint dead;
  std::vector<int> keep;
  if (unanswering_listener(dead, keep) < 0) GTEST_SKIP() << "the system answered every handshake";
  // The clock is not advanced here, so the abort meets one attempt in the middle of its connect
  // and another still in its 250 ms delay.
  auto h = dial(Sockets{{dead, ep("127.0.0.1", closed_port())}});
  bed.pump_until([] { return false; }, 20);
  h.abort();
  // The aborted task has to run on to unwind, hence the pumping before the join.
  EXPECT_TRUE(bed.pump_until([&] { return h.is_finished(); }));
  EXPECT_FALSE(h.blocking_join().has_value());
  // A cancelled connect is no failure.
  EXPECT_EQ(bed.count_matching("counter_increment zelto.transport.tcp.connect.failures{"), 0u);
  for (int fd : keep) ::close(fd);
}

}  // namespace
}  // namespace zelto::transport_tcp
