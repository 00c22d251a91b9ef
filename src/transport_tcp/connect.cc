/*
 * Resolves a connect method to addresses, races one attempt per address and wraps the winning
 * socket as an outbound connection. Control runs from connect_any through dial, which spawns the
 * attempts, down to connect_single, which owns one socket from its opening to its handover.
 * Failures travel as values except inside the race, where they become exceptions and are turned
 * back afterwards. Cancellation takes a separate path: it is thrown as operation_aborted, so it
 * passes the code that counts failures.
 */
#include "transport_tcp/connect.h"

#include <net/if.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <exception>
#include <set>

#include "configuration/service_names.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "time/backend.h"
#include "time/generic.h"
#include "time/instant.h"
#include "transport_tcp/stream.h"
#include "transport_tcp/tcp_server.h"

namespace zelto::transport_tcp {

namespace {
using boost::asio::ip::tcp;
constexpr std::string_view kTarget = "zelto_transport_tcp::tcp_client";
// With this token an operation's error code comes back in a tuple instead of being thrown, so the
// callers can tell a refusal from a cancellation by looking at it.
constexpr auto kConnectTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The invalid-input error of a connect that has no address to try, with its own text.
class NoAddressesCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zelto_transport_tcp"; }
  std::string message(int) const override { return "no addresses to connect to"; }
  // Ignores the code's value: any code of this category equals the invalid_argument condition,
  // which lets callers test for the kind without knowing the category.
  bool equivalent(int, const std::error_condition& condition) const noexcept override {
    return condition == std::errc::invalid_argument;
  }
};

// An attempt's failure inside the race, where only a thrown exception counts as one.
struct AttemptFailed {
  std::error_code error;
};

// For IPv6 the mask 0xc0 keeps the top two bits of the second byte, the end of the 10-bit prefix.
// febf:: passes, since 0xbf & 0xc0 is 0x80; fec0:: does not, since 0xc0 & 0xc0 stays 0xc0.
bool is_link_local(const tcp::endpoint& ep) {
  if (ep.address().is_v4()) {
    auto b = ep.address().to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  auto b = ep.address().to_v6().to_bytes();
  return b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
}

std::string addresses_text(const std::vector<tcp::endpoint>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + endpoint_text(list[i]);
  return out + "]";
}

double seconds_since(time::Instant start) { return std::chrono::duration<double>(time::Instant::now() - start).count(); }

[[noreturn]] void throw_aborted() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

// Holds the socket by reference, so the caller must keep it alive until this task ends;
// connect_single does so by awaiting it under its timeout. A refused connect is returned as a
// code, not thrown.
runtime::Task<boost::system::error_code> connect_socket(tcp::socket& socket, tcp::endpoint address) {
  auto [ec] = co_await socket.async_connect(address, kConnectTuple);
  co_return ec;
}

// Binds an outbound socket to one interface by its index.
std::error_code bind_to_interface(tcp::socket& socket, std::uint32_t index) {
  // Both failures return errno at once, before another call can overwrite it. An index that names
  // no interface fails in the lookup, before the socket is touched.
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index, name) == nullptr) return {errno, std::system_category()};
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::char_traits<char>::length(name))) != 0) {
    return {errno, std::system_category()};
  }
  return {};
}

// The race judges an attempt only by its exception, so an error returned as a value would win and
// cancel the rest. The optional supplies the empty result that co_spawn needs for an attempt that
// threw, as a tcp::socket has no default constructor. The arguments are taken by value because the
// task starts later than the call that creates it.
runtime::Task<std::optional<tcp::socket>> attempt_or_throw(std::optional<std::uint32_t> interface_index,
                                                           tcp::endpoint address,
                                                           service_registry::ServiceRegistry registry,
                                                           std::chrono::milliseconds delay) {
  auto r = co_await connect_single(interface_index, address, std::move(registry), delay);
  if (!r) throw AttemptFailed{r.error()};
  co_return std::move(*r);
}

// A failure in two forms: connect_any counts the reason in the metrics and hands the error to its
// caller.
struct Failure {
  tcp_metrics::FailureReason reason;
  transports::ConnectError error;
};

// The references stay valid because connect_any holds both objects in its own frame while it
// awaits this task.
runtime::Task<std::expected<tcp::socket, Failure>> dial(const ConnectMethod& method,
                                                        std::optional<std::uint32_t> interface_index,
                                                        const service_registry::ServiceRegistry& registry) {
  std::vector<tcp::endpoint> addresses;
  if (const auto* s = std::get_if<Sockets>(&method.variant())) {
    addresses = s->addresses;
  } else {
    const auto& url = std::get<UrlResolution>(method.variant()).url;
    // An IPv6 literal comes out without its brackets, the form the resolver takes: [::1] in the
    // URL gives ::1 here.
    auto host = url.host_address();
    // The host is checked before the port, so a URL with neither reports MissingHost.
    if (host.empty()) {
      co_return std::unexpected(
          Failure{tcp_metrics::FailureReason::MissingHost, transports::ConnectError::of(transports::ConnectError::Kind::MissingHost)});
    }
    // A URL that ends in a bare colon has a port, but an empty one; both forms count as missing.
    if (!url.has_port() || url.port().empty()) {
      co_return std::unexpected(
          Failure{tcp_metrics::FailureReason::MissingPort, transports::ConnectError::of(transports::ConnectError::Kind::MissingPort)});
    }
    auto dns_start = time::Instant::now();
    // The lookup runs on the resolver's own thread, never on the runtime's workers.
    tcp::resolver resolver(runtime::Handle::current().core().io());
    auto [ec, results] = co_await resolver.async_resolve(std::string(host), std::string(url.port()),
                                                         tcp::resolver::numeric_service, kConnectTuple);
    // Must come before the general error check, or a cancelled lookup would be counted as a DNS
    // failure.
    if (ec == boost::asio::error::operation_aborted) throw_aborted();
    if (ec) co_return std::unexpected(Failure{tcp_metrics::FailureReason::Dns, transports::ConnectError::io(to_std_error(ec))});
    // Recorded for successful lookups only.
    tcp_metrics::DNS_DURATION_SECS.record(seconds_since(dns_start));
    for (const auto& entry : results) addresses.push_back(entry.endpoint());
  }
  ZLOG_TRACE(kTarget, "Attempting TCP connection to addresses", logging::field("socket_addrs", addresses_text(addresses)),
             logging::field("interface_index", interface_index ? std::to_string(*interface_index) : std::string("None")));
  auto ordered = sort_and_interleave_addresses(addresses);
  // The race below needs at least one attempt: order.back() has no element to return for an empty
  // list. An empty Sockets method ends here.
  if (ordered.empty()) {
    co_return std::unexpected(Failure{tcp_metrics::FailureReason::Io,
                                      transports::ConnectError::io(no_addresses_error())});
  }

  // Attempts run on this coroutine's executor. Each co_spawn call has the same type, which Op
  // names so that they fit in one vector.
  auto ex = co_await boost::asio::this_coro::executor;
  using Op = decltype(boost::asio::co_spawn(ex, attempt_or_throw({}, {}, registry, {}), boost::asio::deferred));
  std::vector<Op> attempts;
  for (std::size_t k = 0; k < ordered.size(); ++k) {
    // Deferred operations do not start until the group launches them, so the delays run side by
    // side from that moment: positions 0, 1 and 2 start at 0, 250 and 500 ms. An early failure
    // does not bring the next start forward.
    attempts.push_back(boost::asio::co_spawn(
        ex, attempt_or_throw(interface_index, ordered[k], registry, kAttemptStagger * static_cast<int>(k)),
        boost::asio::deferred));
  }
  // The first success cancels the others, which closes their sockets.
  auto [order, errors, sockets] = co_await boost::asio::experimental::make_parallel_group(std::move(attempts))
                                      .async_wait(boost::asio::experimental::wait_for_one_success(),
                                                  boost::asio::use_awaitable);
  // The indices are in order of completion, so the earliest success is taken. A second socket that
  // connected before its cancellation arrived is closed along with the sockets vector.
  for (auto i : order) {
    if (!errors[i] && sockets[i]) co_return std::move(*sockets[i]);
  }
  // Cancelling the whole connect also ends the attempts without a winner. This check tells that
  // apart from real failures and has to precede the rethrow, whose handler knows only
  // AttemptFailed.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) throw_aborted();
  // Every attempt failed: the one that failed last speaks for them.
  std::error_code last = std::make_error_code(std::errc::io_error);
  try {
    // With one address refused at once and another timing out later, the timeout is reported. An
    // exception of another type is not caught here and leaves dial.
    std::rethrow_exception(errors[order.back()]);
  } catch (const AttemptFailed& f) {
    last = f.error;
  }
  ZLOG_DEBUG(kTarget, "All TCP connection attempts failed", logging::field("error", last.message()));
  // Only the last failure decides the reason: a timeout followed by a later refusal is counted as
  // Io.
  auto reason = last == std::errc::timed_out ? tcp_metrics::FailureReason::Timeout : tcp_metrics::FailureReason::Io;
  co_return std::unexpected(Failure{reason, transports::ConnectError::io(last)});
}
}  // namespace

std::error_code no_addresses_error() {
  // An error_code keeps a pointer to its category and compares categories by address, so there
  // must be one instance that outlives the codes.
  static const NoAddressesCategory category;
  // The value must not be 0, because a zero code tests as no error.
  return {1, category};
}

std::string ConnectMethod::debug() const {
  if (const auto* u = std::get_if<UrlResolution>(&v_)) return "UrlResolution(" + std::string(u->url.buffer()) + ")";
  return "Sockets(" + addresses_text(std::get<Sockets>(v_).addresses) + ")";
}

runtime::Task<shutdown::Residue> ConnectMethod::shutdown() const { co_return shutdown::Residue(); }

// Addresses are grouped, not sorted by value: within a group the caller's order remains.
std::vector<tcp::endpoint> sort_and_interleave_addresses(const std::vector<tcp::endpoint>& addresses) {
  std::vector<tcp::endpoint> v4, v4_link, v6, v6_link;
  std::set<tcp::endpoint> seen;
  for (const auto& ep : addresses) {
    // The set compares address and port together, so the same address on two ports gives two
    // attempts.
    if (!seen.insert(ep).second) continue;
    auto& list = ep.address().is_v4() ? (is_link_local(ep) ? v4_link : v4) : (is_link_local(ep) ? v6_link : v6);
    list.push_back(ep);
  }
  // Link-local addresses go last within their family, not in the whole result: with two IPv4
  // addresses, one of them link-local, and two global IPv6 ones, the link-local IPv4 address still
  // comes third, ahead of the second IPv6 one.
  v4.insert(v4.end(), v4_link.begin(), v4_link.end());
  v6.insert(v6.end(), v6_link.begin(), v6_link.end());
  std::vector<tcp::endpoint> out;
  out.reserve(v4.size() + v6.size());
  // Once the shorter family runs out, the rest of the longer one follows without alternating: one
  // IPv4 and two IPv6 addresses give v4, v6, v6.
  for (std::size_t i = 0; i < std::max(v4.size(), v6.size()); ++i) {
    if (i < v4.size()) out.push_back(v4[i]);
    if (i < v6.size()) out.push_back(v6[i]);
  }
  return out;
}

runtime::Task<std::expected<tcp::socket, std::error_code>> connect_single(std::optional<std::uint32_t> interface_index,
                                                                          tcp::endpoint address,
                                                                          service_registry::ServiceRegistry registry,
                                                                          std::chrono::milliseconds delay) {
  // The wait comes before the socket is opened, so an attempt cancelled while waiting holds no
  // descriptor.
  if (delay.count() > 0) co_await time::delay_for(delay).wait();
  auto params = registry.get<configuration::ParameterStore>();
  tcp::socket socket(runtime::Handle::current().core().io());
  boost::system::error_code ec;
  // Opened explicitly because the option and the interface binding need a descriptor before the
  // connect begins.
  socket.open(address.protocol(), ec);
  if (ec) co_return std::unexpected(to_std_error(ec));
  socket.set_option(tcp::no_delay(params->get<bool>("transports_tcp_so_nodelay")), ec);
  if (ec) co_return std::unexpected(to_std_error(ec));
  if (interface_index && *interface_index != 0) {
    if (auto bind_ec = bind_to_interface(socket, *interface_index)) {
      // Only the two permission errors allow going on unbound. Others, such as an unknown index,
      // end this attempt, since the requested interface cannot be honoured.
      if (bind_ec != std::errc::permission_denied && bind_ec != std::errc::operation_not_permitted) {
        co_return std::unexpected(bind_ec);
      }
      ZLOG_DEBUG(kTarget,
                 address.address().is_v6()
                     ? "Permission denied when binding IPv6 TCP socket. Attempting to connect without bind."
                     : "Permission denied when binding IPv4 TCP socket. Attempting to connect without bind.",
                 logging::field("error", bind_ec.message()));
    }
  }
  // Writes never raise SIGPIPE here: the sockets send with MSG_NOSIGNAL.
  auto limit = configuration::to_duration(params->get<configuration::Seconds>("transport_tcp_connect_timeout"));
  // The limit covers the connect alone; the stagger delay has already passed and does not shorten
  // it.
  auto connected = co_await time::timeout(limit, connect_socket(socket, address));
  if (!connected) {
    ZLOG_WARN(kTarget, "TCP connect attempt timed out", logging::field("socket_addr", endpoint_text(address)),
              logging::field("connect_timeout", static_cast<std::uint64_t>(limit.count() / 1000)));
    co_return std::unexpected(std::make_error_code(std::errc::timed_out));
  }
  // Thrown rather than returned, so that a cancelled attempt does not pass for an ordinary connect
  // error.
  if (*connected == boost::asio::error::operation_aborted) throw_aborted();
  if (*connected) co_return std::unexpected(to_std_error(*connected));
  co_return std::move(socket);
}

// The parameters are values because the task can outlive the expression that created it; dial then
// borrows them from this frame.
runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect_any(
    ConnectMethod method, std::optional<std::uint32_t> interface_index, service_registry::ServiceRegistry registry,
    transports::ConnectionId id, tcp_metrics::Origin origin) {
  tcp_metrics::init_once();
  auto start = time::Instant::now();
  // Counts one per call, however many addresses are tried. A cancelled call adds to this counter
  // but to neither successes nor failures, as the exception skips both.
  tcp_metrics::CONNECT_ATTEMPTS.increment(1);
  auto socket = co_await dial(method, interface_index, registry);
  if (!socket) {
    tcp_metrics::count_connect_failure(origin, socket.error().reason);
    co_return std::unexpected(std::move(socket.error().error));
  }
  // The endpoints serve the trace line only. If either cannot be read, the line is left out and
  // the connection is still returned.
  boost::system::error_code local_ec, peer_ec;
  auto local = socket->local_endpoint(local_ec);
  auto peer = socket->remote_endpoint(peer_ec);
  if (!local_ec && !peer_ec) {
    ZLOG_TRACE(kTarget, "TCP connection established successfully", logging::field("local_address", endpoint_text(local)),
               logging::field("peer_address", endpoint_text(peer)),
               logging::field("interface_index",
                              interface_index ? std::to_string(*interface_index) : std::string("None")));
  }
  tcp_metrics::CONNECT_SUCCESSES.increment(1);
  // The time includes the lookup and the stagger delays.
  tcp_metrics::CONNECT_DURATION_SECS.record(seconds_since(start));
  // This code records how the peer was addressed and goes into the connection's settings; the
  // `origin` parameter only labels the failure metric.
  auto origin_code = std::holds_alternative<UrlResolution>(method.variant()) ? kOriginUrl : kOriginSockets;
  co_return transports::PeerConnection::raw_stream(id, transports::ConnectionRole::Client,
                                                   std::make_unique<TcpStream>(std::move(*socket)),
                                                   tcp_connection_settings(origin_code));
}

}  // namespace zelto::transport_tcp
