#include "transport_tcp/tcp_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <vector>

#include "configuration/service_names.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "time/generic.h"
#include "transport_tcp/metrics.h"
#include "transport_tcp/services.h"
#include "transport_tcp/stream.h"
#include "logging/panic.h"
#include "utils/task_executor.h"

namespace zelto::transport_tcp {

namespace {
constexpr std::string_view kTarget = "zelto_transport_tcp::tcp_server";
constexpr auto kServerTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// The keep-alive interval announced on TCP links; a LAN link answers well within it.
constexpr std::chrono::seconds kTcpKeepaliveInterval{5};
constexpr std::uint64_t kTcpLinkPreference = 10;

std::string outcome_debug(const TcpServer::Outcome& r) {
  return r ? std::string("Ok(())") : "Err(" + r.error().message() + ")";
}

// Notifies when the server task's frame goes: declared first among its parameters, it goes last,
// after the accept loops it awaited, with their acceptors and listening sockets.
struct NotifyOnExit {
  runtime::Notify notify;
  NotifyOnExit(runtime::Notify n) : notify(std::move(n)) {}
  NotifyOnExit(NotifyOnExit&& o) noexcept : notify(o.notify), armed(std::exchange(o.armed, false)) {}
  NotifyOnExit(const NotifyOnExit&) = delete;
  NotifyOnExit& operator=(const NotifyOnExit&) = delete;
  NotifyOnExit& operator=(NotifyOnExit&&) = delete;
  ~NotifyOnExit() {
    if (armed) notify.notify();
  }
  bool armed = true;
};

runtime::Task<TcpServer::Outcome> accept_loop(ListenSocket listener, SharedTransportManager manager,
                                              service_registry::ServiceRegistry registry, AcceptBackoff backoff) {
  auto handle = runtime::Handle::current();
  boost::asio::ip::tcp::acceptor acceptor(handle.core().io());
  boost::system::error_code assign_ec;
  acceptor.assign(listener.protocol(), listener.native_handle(), assign_ec);
  if (assign_ec) co_return std::unexpected(to_std_error(assign_ec));
  listener.release();

  runtime::TaskSet<void> tasks(handle, "establish_connection");
  auto span = logging::Span(logging::Level::Debug, "establish_connection", logging::field("transport", "tcp"));
  std::chrono::milliseconds pause{0};
  for (;;) {
    std::optional<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accepted;
    if (tasks.empty()) {
      accepted.emplace(co_await acceptor.async_accept(kServerTuple));
    } else {
      auto s = co_await runtime::select(acceptor.async_accept(kServerTuple), tasks.join_next());
      // A cancelled accept that lost the race carries operation_aborted and no connection.
      if (s.first && std::get<0>(*s.first) != boost::asio::error::operation_aborted) accepted.emplace(std::move(*s.first));
      if (!accepted) continue;
    }
    auto& [bec, socket] = *accepted;
    if (bec == boost::asio::error::operation_aborted) throw boost::system::system_error(bec);
    std::error_code ec = to_std_error(bec);
    observe_accept(ec);
    if (ec) {
      if (is_transient_accept_error(ec)) {
        // The listener is fine; accepting again at once would spin on the same error.
        pause = pause.count() == 0 ? backoff.first : std::min(pause * 2, backoff.cap);
        ZLOG_DEBUG(kTarget, "TCP accept paused", logging::field("pause_ms", static_cast<std::uint64_t>(pause.count())));
        co_await time::delay_for(pause).wait();
        continue;
      }
      acceptor.close();
      co_return std::unexpected(ec);
    }
    pause = std::chrono::milliseconds{0};
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    ZLOG_DEBUG(kTarget, "zelto_tcp_server: got new connection",
               logging::field("address", peer_ec ? std::string("unknown") : endpoint_text(peer)));
    transports::ConnectionId id{static_cast<std::int64_t>(next_transport_id(registry))};
    tasks.spawn(utils::detail::in_span(span, handle_connection(std::move(socket), manager, id)));
  }
}

// Both listeners of a "localhost" server: the first loop to end ends the server, and the other
// is cancelled and awaited, so its socket is closed too before the server counts as closed.
runtime::Task<TcpServer::Outcome> accept_loops(std::vector<ListenSocket> listeners, SharedTransportManager manager,
                                               service_registry::ServiceRegistry registry, AcceptBackoff backoff) {
  if (listeners.size() == 1) co_return co_await accept_loop(std::move(listeners[0]), std::move(manager), std::move(registry), backoff);
  auto ended = co_await runtime::select(accept_loop(std::move(listeners[0]), manager, registry, backoff),
                                        accept_loop(std::move(listeners[1]), manager, registry, backoff));
  if (ended.index == 0 && ended.first) co_return std::move(*ended.first);
  if (ended.index == 1 && ended.second) co_return std::move(*ended.second);
  zelto::panic("the accept loop that ended a select to have its outcome");
}

runtime::Task<void> server_task(NotifyOnExit closed, std::vector<ListenSocket> listeners,
                                SharedTransportManager manager, service_registry::ServiceRegistry registry,
                                AcceptBackoff backoff, runtime::oneshot::Sender<TcpServer::Outcome> finished) {
  (void)closed;
  auto result = co_await accept_loops(std::move(listeners), std::move(manager), std::move(registry), backoff);
  ZLOG_TRACE(kTarget, "TcpServer server_worker_fut = " + outcome_debug(result));
  (void)std::move(finished).send(std::move(result));
}

// The host name that stands for the loopback address of each family.
constexpr std::string_view kLoopbackName = "localhost";

// Whether binding an IPv6 socket failed because the machine has no IPv6 loopback.
bool is_ipv6_missing(const TcpError& e) {
  const auto code = e.io_error();
  return code == std::errc::address_not_available || code == std::errc::address_family_not_supported;
}

// "localhost:PORT" listens on 127.0.0.1 and [::1] on one port (the one the system picks for IPv4
// when PORT is 0), so that a neighbour dialling either family reaches it; without an IPv6 loopback
// it listens on IPv4 alone. Any other text is one socket address.
std::expected<std::vector<ListenSocket>, TcpError> bind_listeners(const service_registry::ServiceRegistry& registry,
                                                                  std::string_view address, bool reuse_address) {
  std::vector<ListenSocket> listeners;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.substr(0, colon) != kLoopbackName) {
    auto listener = bind_listener(registry, address, reuse_address);
    if (!listener) return std::unexpected(listener.error());
    listeners.push_back(std::move(*listener));
    return listeners;
  }
  auto v4 = bind_listener(registry, "127.0.0.1" + std::string(address.substr(colon)), reuse_address);
  if (!v4) return std::unexpected(v4.error());
  auto local = v4->local_address();
  if (!local) return std::unexpected(TcpError::io(local.error()));
  auto v6 = bind_listener(registry, "[::1]:" + std::to_string(local->port()), reuse_address);
  listeners.push_back(std::move(*v4));
  if (v6) {
    listeners.push_back(std::move(*v6));
  } else if (is_ipv6_missing(v6.error())) {
    ZLOG_DEBUG(kTarget, "no IPv6 loopback; listening on 127.0.0.1 alone", logging::field("error", v6.error().message()));
  } else {
    return std::unexpected(v6.error());
  }
  return listeners;
}
}  // namespace

runtime::Task<bool> ListenerClosed::wait(time::Duration bound) const {
  if (!closed_) co_return true;
  auto done = co_await time::timeout(bound, closed_->wait());
  co_return done.has_value();
}

std::uint64_t next_transport_id(const service_registry::ServiceRegistry& registry) {
  auto counter = registry.try_get<utils::TransportIdCounter>();
  if (!counter) zelto::panic("no zelto_types::TransportIdCounter service has been registered");
  return static_cast<std::uint64_t>(counter->next());
}

transports::TransportSettings tcp_connection_settings(std::uint8_t origin) {
  transports::TransportSettings s;
  s.keepalive_interval = kTcpKeepaliveInterval;
  s.origin = origin;
  // A LAN stream is the roomiest and fastest link a peer has.
  s.preference = kTcpLinkPreference;
  s.large_chunks = true;
  return s;
}

bool is_transient_accept_error(const std::error_code& ec) noexcept {
  if (ec.category() != std::system_category() && ec.category() != std::generic_category()) return false;
  switch (ec.value()) {
    // Out of descriptors, buffers or memory: freed as other connections close.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    // The queued connection failed before it was taken; the listener is unaffected.
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EINTR:
      return true;
    default:
      return false;
  }
}

const std::error_code& observe_accept(const std::error_code& result) {
  if (!result) {
    tcp_metrics::ACCEPT_CONNECTIONS.increment(1);
  } else {
    tcp_metrics::ACCEPT_FAILURES.increment(1);
    ZLOG_DEBUG(kTarget, "TCP accept failed", logging::field("error", result.message()));
  }
  return result;
}

std::expected<TcpServer, TcpError> TcpServer::create(std::optional<std::string_view> listen_address,
                                                     bool reuse_address, SharedTransportManager transport_manager,
                                                     service_registry::ServiceRegistry registry,
                                                     AcceptBackoff backoff) {
  auto listeners = bind_listeners(registry, listen_address.value_or(kDefaultListenAddress), reuse_address);
  if (!listeners) return std::unexpected(listeners.error());
  auto local = listeners->front().local_address();
  if (!local) return std::unexpected(TcpError::io(local.error()));
  tcp_metrics::init_once();
  ZLOG_DEBUG(kTarget, "TcpServer new", logging::field("listen_addr", endpoint_text(*local)));
  auto [tx, rx] = runtime::oneshot::channel<Outcome>();
  auto executor = registry.try_get<utils::TaskExecutor>();
  runtime::Notify closed;
  auto body = server_task(NotifyOnExit(closed), std::move(*listeners), std::move(transport_manager), registry, backoff,
                          std::move(tx));
  auto task = executor ? executor->spawn_scoped(utils::TaskSpan::named("transport_tcp_server"), std::move(body))
                       : utils::TaskExecutor::current().spawn_scoped(utils::TaskSpan::named("transport_tcp_server"),
                                                                     std::move(body));
  return TcpServer(std::move(task), *local, std::move(rx), std::move(closed));
}

runtime::Task<void> handle_connection(boost::asio::ip::tcp::socket stream, SharedTransportManager transport_manager,
                                      transports::ConnectionId id) {
  auto connection = transports::PeerConnection::raw_stream(id, transports::ConnectionRole::Server,
                                                           std::make_unique<TcpStream>(std::move(stream)),
                                                           tcp_connection_settings(kOriginSockets));
  auto manager = co_await transport_manager->write();
  (*manager)->on_connection_ready(std::move(connection));
}

}  // namespace zelto::transport_tcp
