#include "transport_websocket/server/websocket_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>

#include <cstring>

#include "auth/client/client.h"
#include "auth/identity_source.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/children.h"
#include "runtime/runtime.h"
#include "time/generic.h"
#include "transport_tcp/listener.h"
#include "transport_tcp/stream.h"
#include "transport_tcp/tcp_server.h"
#include "transport_websocket/http/beast_io.h"
#include "transport_websocket/http/connection_control.h"
#include "transport_websocket/http/h2.h"
#include "transport_websocket/http/routes.h"
#include "transport_websocket/server/sync_endpoint.h"
#include "transports/tls/session.h"
#include "utils/task_executor.h"

namespace zelto::transport_websocket::server {

namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::asio::ip::tcp;

namespace {

constexpr auto kHttpTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

utils::TaskExecutor executor_of(const service_registry::ServiceRegistry& registry) {
  auto executor = registry.try_get<utils::TaskExecutor>();
  if (!executor) zelto::panic("no zelto_utils::executor::TaskExecutor service has been registered");
  return *executor;
}

http::Response plain(bhttp::status status, unsigned version, std::string_view allow = {}) {
  http::Response r = http::make_response(status, version);
  if (!allow.empty()) r.set(bhttp::field::allow, allow);
  http::add_cors_headers(r);
  return r;
}

runtime::Task<void> h2_upgrade(std::shared_ptr<transports::AsyncIO> stream, std::string target,
                               std::function<void()> reset, std::shared_ptr<const ServerState> state) {
  auto query = http::parse_query(target);
  auto socket = co_await open_h2_socket(std::move(stream), target, std::move(reset));
  if (!socket || !query) co_return;
  spawn_upgrade_task(std::move(*socket), std::move(*query), std::move(state));
}

// What a limit that passed does: it closes the connection, which ends the waits still on it.
std::move_only_function<bool()> closing(std::function<void()> close) {
  return [close = std::move(close)] {
    close();
    return true;
  };
}

// Runs `task` unless `limit` passes while it waits; then the connection is closed under it, the
// task ends with the errors of its waits, and nothing is returned.
template <class T>
runtime::Task<std::optional<T>> before_limit(time::Duration limit, std::function<void()> close, runtime::Task<T> task) {
  auto ended = co_await runtime::within(std::move(task), time::ClockLimit(limit), closing(std::move(close)));
  if (!ended) co_return std::nullopt;
  co_return std::move(*ended);
}

runtime::Task<boost::system::error_code> read_header(http::BeastIO& stream, boost::beast::flat_buffer& buffer,
                                                     bhttp::request_parser<bhttp::string_body>& parser) {
  auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, kHttpTuple);
  co_return ec;
}

// One HTTP/1.1 connection: requests one after another while the client keeps it, each request's
// headers within the header limit counted from when the server waits for them (so a kept
// connection left idle goes too); a sync upgrade takes the connection out of HTTP and out of the
// server.
runtime::Task<void> serve_h1(std::shared_ptr<transports::AsyncIO> io, std::vector<std::uint8_t> preread,
                             std::shared_ptr<const http::Routes> routes, std::shared_ptr<const ServerState> state,
                             std::function<void()> close_connection, auth::server::RequestOrigin origin,
                             std::shared_ptr<http::ConnectionControl> control, std::function<void()> close) {
  auto ex = co_await boost::asio::this_coro::executor;
  http::BeastIO stream(io, ex);
  boost::beast::flat_buffer buffer;
  if (!preread.empty()) {
    auto room = buffer.prepare(preread.size());
    std::memcpy(room.data(), preread.data(), preread.size());
    buffer.commit(preread.size());
  }
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(http::kBodyLimit);
    auto header = co_await before_limit(state->header_read_timeout, close, read_header(stream, buffer, parser));
    if (!header) {
      ZLOG_DEBUG(kServerTarget, "no request headers within the limit, closing the connection");
      break;
    }
    auto ec = *header;
    if (!ec && !parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, kHttpTuple);
      ec = bec;
    }
    if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) break;
    if (ec) {
      const bool too_large = ec == bhttp::error::body_limit;
      http::Response r = plain(too_large ? bhttp::status::payload_too_large : bhttp::status::bad_request, 11);
      r.keep_alive(false);
      (void)co_await bhttp::async_write(stream, r, kHttpTuple);
      break;
    }
    http::Request request = parser.release();
    if (http::is_sync_route(*routes, request.target())) {
      std::optional<http::Response> refusal;
      auto query = http::parse_query(request.target());
      if (request.method() != bhttp::verb::get) {
        refusal = plain(bhttp::status::method_not_allowed, request.version(), "GET");
      } else if (!websocket::is_upgrade(request)) {
        refusal = plain(bhttp::status::upgrade_required, request.version());
        refusal->set(bhttp::field::upgrade, "websocket");
      } else if (!query) {
        refusal = plain(bhttp::status::bad_request, request.version());
      }
      if (!refusal) {
        auto framing = std::make_shared<FramingIO>(io, false);
        framing->set_closer(std::move(close_connection));
        auto ws = std::make_unique<WsStream>(http::BeastIO(framing, ex));
        configure(*ws);
        // The library refuses a request without a valid key or version with its own answer.
        auto [aec] = co_await ws->async_accept(request, kHttpTuple);
        if (!aec) {
          // From here the upgrade task has the connection, and the server's stop leaves it be.
          control->leave();
          spawn_upgrade_task(SyncSocket{std::move(ws), std::move(framing)}, std::move(*query), state);
        }
        co_return;
      }
      refusal->keep_alive(request.keep_alive());
      auto [wec, wn] = co_await bhttp::async_write(stream, *refusal, kHttpTuple);
      if (wec || !request.keep_alive()) break;
      continue;
    }
    const bool keep_alive = request.keep_alive();
    http::Response response = co_await http::answer(*routes, std::move(request), origin);
    response.keep_alive(keep_alive);
    auto [wec, wn] = co_await bhttp::async_write(stream, response, kHttpTuple);
    if (wec || !keep_alive) break;
  }
  (void)co_await io->shutdown();
}

// The HTTP/2 connection keeps this for as long as it runs, and a handed-over stream keeps the
// connection: the state (and the connection manager in it, which holds the handed-over streams)
// is held weakly, or the three would hold one another for ever. Once the server is gone a new
// stream is not upgraded: dropping it resets it.
http::WebsocketStreamHandler websocket_stream_handler(const std::shared_ptr<const ServerState>& state) {
  std::weak_ptr<const ServerState> weak = state;
  return [weak](std::shared_ptr<transports::AsyncIO> stream, std::string target, std::function<void()> reset) {
    auto held = weak.lock();
    if (!held) return;
    (void)executor_of(held->registry)
        .spawn_unscoped(utils::TaskSpan::named("ws_upgrade"),
                        h2_upgrade(std::move(stream), std::move(target), std::move(reset), held));
  };
}

// Closes the TCP connection while the byte stream above it is still alive; its pending operations
// then end with an error.
std::function<void()> connection_closer(const std::shared_ptr<transports::AsyncIO>& io, tcp::socket* raw_socket) {
  std::weak_ptr<transports::AsyncIO> alive = io;
  return [alive, raw_socket] {
    auto held = alive.lock();
    if (!held) return;
    boost::asio::post(raw_socket->get_executor(), [held, raw_socket] {
      boost::system::error_code ignored;
      raw_socket->shutdown(tcp::socket::shutdown_both, ignored);
      raw_socket->close(ignored);
    });
  };
}

// The server's way to end a connection: the TCP connection closes in a handler of the
// connection's own task, never beside one, and whatever that task waits on ends.
std::function<void()> task_closer(const std::shared_ptr<transports::AsyncIO>& io, tcp::socket* raw_socket,
                                  boost::asio::any_io_executor task) {
  std::weak_ptr<transports::AsyncIO> alive = io;
  return [alive, raw_socket, task] {
    boost::asio::post(task, [alive, raw_socket] {
      auto held = alive.lock();
      if (!held) return;
      boost::system::error_code ignored;
      raw_socket->shutdown(tcp::socket::shutdown_both, ignored);
      raw_socket->close(ignored);
    });
  };
}

// The connection leaves the server's hands when its task ends, however it ends.
struct LeaveOnEnd {
  std::shared_ptr<http::ConnectionControl> control;
  ~LeaveOnEnd() { control->leave(); }
};

// The HTTP/2 preface, or the first byte that differs from it; false when the connection ended first.
runtime::Task<bool> read_preface(transports::AsyncIO& io, std::vector<std::uint8_t>& preread) {
  std::uint8_t chunk[4096];
  while (preread.size() < http::kH2Preface.size()) {
    auto got = co_await io.read(chunk);
    if (!got || *got == 0) co_return false;
    preread.insert(preread.end(), chunk, chunk + *got);
    const std::size_t n = std::min(preread.size(), http::kH2Preface.size());
    if (std::memcmp(preread.data(), http::kH2Preface.data(), n) != 0) break;
  }
  co_return true;
}

runtime::Task<void> serve_connection(tcp::socket socket, std::shared_ptr<const http::Routes> routes,
                                     std::shared_ptr<const ServerState> state,
                                     std::shared_ptr<const transports::tls::TlsConfig> tls,
                                     std::shared_ptr<http::ConnectionControl> control) {
  const LeaveOnEnd leave{control};
  auto ex = co_await boost::asio::this_coro::executor;
  // What the authentication routes may hand out depends on where the request came from.
  auth::server::RequestOrigin origin;
  origin.tls = tls != nullptr;
  {
    boost::system::error_code ec;
    const auto remote = socket.remote_endpoint(ec);
    if (!ec) origin.peer = remote.address();
  }
  const time::Duration limit = state->header_read_timeout;
  auto plain_stream = std::make_unique<transport_tcp::TcpStream>(std::move(socket));
  tcp::socket* raw_socket = &plain_stream->socket();
  std::shared_ptr<transports::AsyncIO> io;
  std::shared_ptr<transports::tls::TlsStream> session;
  if (tls) {
    session = std::make_shared<transports::tls::TlsStream>(std::move(plain_stream), tls, std::string());
    if (!session->is_usable()) co_return;
    io = session;
  } else {
    io = std::shared_ptr<transports::AsyncIO>(std::move(plain_stream));
  }
  auto close = task_closer(io, raw_socket, ex);
  control->set_close(close);

  // Until the protocol is known the client has the header limit to speak.
  std::vector<std::uint8_t> preread;
  bool h2 = false;
  if (session) {
    auto shaken = co_await before_limit(limit, close, session->handshake());
    if (!shaken) {
      ZLOG_DEBUG(kServerTarget, "no TLS handshake within the limit, closing the connection");
      co_return;
    }
    if (!*shaken) {
      ZLOG_DEBUG(kServerTarget, "TLS handshake failed", logging::field("error", shaken->error().message()));
      co_return;
    }
    h2 = session->application_protocol() == http::kAlpnH2;
  } else {
    auto spoke = co_await before_limit(limit, close, read_preface(*io, preread));
    if (!spoke || !*spoke) co_return;
    h2 = preread.size() >= http::kH2Preface.size() &&
         std::memcmp(preread.data(), http::kH2Preface.data(), http::kH2Preface.size()) == 0;
  }
  if (h2) {
    // Closures are made outside coroutines: g++ 12 lost a reference count of what a lambda made
    // inside one had captured.
    auto on_websocket = websocket_stream_handler(state);
    http::H2Options options{limit, close, control};
    // A connection the server's stop leaves carrying sync streams must not keep the server's
    // state: the handler holds it weakly, and so does nothing else here.
    state.reset();
    co_await http::serve_h2(io, std::move(preread), routes, std::move(on_websocket), std::move(origin),
                            std::move(options));
  } else {
    auto close_connection = connection_closer(io, raw_socket);
    co_await serve_h1(io, std::move(preread), routes, state, std::move(close_connection), std::move(origin), control,
                      close);
  }
}

// The connection tasks of one server: each scoped, so that the server's end ends them; the
// ones that carry handed-over sync streams (HTTP/2) are let go instead and end with their last
// stream. Touched by the serve task alone.
class Connections {
 public:
  Connections() = default;
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() {
    for (auto& c : running_) {
      if (c.control->stop()) c.task.set_scoped(false);
    }
  }

  void add(utils::KronTaskHandle<void> task, std::shared_ptr<http::ConnectionControl> control) {
    // The ended ones go first, so the list follows the connections that are open.
    std::erase_if(running_, [](const Running& c) { return c.task.is_finished(); });
    running_.push_back(Running{std::move(task), std::move(control)});
  }

 private:
  struct Running {
    utils::KronTaskHandle<void> task;
    std::shared_ptr<http::ConnectionControl> control;
  };
  std::vector<Running> running_;
};

// Ends with the reason serving stopped by itself.
runtime::Task<std::string> serve(transport_tcp::ListenSocket listener, std::shared_ptr<const ServerState> state) {
  std::shared_ptr<const transports::tls::TlsConfig> tls;
  if (state->tls) {
    auto identity = http::read_tls_identity(*state->tls);
    if (!identity) co_return identity.error();
    auto config = http::new_http_server_config(*identity);
    if (!config) co_return config.error();
    tls = std::move(*config);
  }
  auto routes = std::make_shared<http::Routes>();
  routes->health = state->enable_health.value;
  routes->websocket = state->enable_websocket.value;
  if (state->auth_server) routes->auth.emplace(auth::server::router(state->auth_server));

  auto handle = runtime::Handle::current();
  tcp::acceptor acceptor(handle.core().io());
  boost::system::error_code assign_ec;
  acceptor.assign(listener.protocol(), listener.native_handle(), assign_ec);
  if (assign_ec) co_return assign_ec.message();
  listener.release();
  ZLOG_TRACE(kServerTarget, tls ? "starting HTTP server with TLS" : "starting HTTP server without TLS");

  const auto executor = executor_of(state->registry);
  Connections connections;
  transport_tcp::AcceptBackoff backoff;
  std::chrono::milliseconds pause{0};
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kHttpTuple);
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == boost::asio::error::already_open) {
      // The accepted descriptor's number is still registered for a copy of an earlier
      // connection's descriptor that a child process inherited; that connection is lost, the
      // listener is fine.
      ZLOG_DEBUG(kServerTarget, "accepted connection could not be registered", logging::field("error", ec.message()));
      continue;
    }
    if (ec) {
      const std::error_code sec = transport_tcp::to_std_error(ec);
      if (transport_tcp::is_transient_accept_error(sec)) {
        pause = pause.count() == 0 ? backoff.first : std::min(pause * 2, backoff.cap);
        co_await time::delay_for(pause).wait();
        continue;
      }
      co_return ec.message();
    }
    pause = std::chrono::milliseconds{0};
    // Not inherited by programs the host starts, which would keep the connection open.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto control = std::make_shared<http::ConnectionControl>();
    connections.add(executor.spawn_scoped(utils::TaskSpan::named("http_connection"),
                                          serve_connection(std::move(socket), routes, state, tls, control)),
                    control);
  }
}

// Tells its notifier when the serve task's frame goes, after the listening socket it holds.
struct NotifyOnDrop {
  explicit NotifyOnDrop(runtime::Notify n) : notify(std::move(n)) {}
  NotifyOnDrop(NotifyOnDrop&& o) noexcept : notify(o.notify), armed(std::exchange(o.armed, false)) {}
  NotifyOnDrop(const NotifyOnDrop&) = delete;
  NotifyOnDrop& operator=(const NotifyOnDrop&) = delete;
  NotifyOnDrop& operator=(NotifyOnDrop&&) = delete;
  ~NotifyOnDrop() {
    if (armed) notify.notify();
  }
  runtime::Notify notify;
  bool armed = true;
};

runtime::Task<void> run_http_server(NotifyOnDrop closed, transport_tcp::ListenSocket listener,
                                    std::shared_ptr<const ServerState> state, runtime::Notify exited,
                                    std::shared_ptr<std::atomic<bool>> ended) {
  (void)closed;
  auto ret = co_await serve(std::move(listener), std::move(state));
  ZLOG_DEBUG(kServerTarget, "websocket server exited", logging::field("ret", ret));
  ended->store(true, std::memory_order_release);
  exited.notify();
}

}  // namespace

std::expected<WebsocketServer, transport_tcp::TcpError> WebsocketServer::create(
    transports::LocalAnnounceData local_announce, std::optional<std::string> listen_address, bool enable_websocket,
    bool enable_health, std::optional<http::TlsSource> tls, transport_tcp::SharedTransportManager connection_manager,
    std::shared_ptr<const auth::server::AuthServer> auth_server, service_registry::ServiceRegistry registry) {
  const auto executor = executor_of(registry);
  auto identity = registry.try_get<auth::identity_source::IdentitySource>();
  if (!identity) zelto::panic("no zelto_auth::identity_source::IdentitySource service has been registered");
  const std::uint64_t site_id = (*identity)->current_site_id();
  auto public_key = (*identity)->peer_public_key_tlv();
  std::string app_id = (*identity)->app_id();

  std::string address = listen_address.value_or(std::string(kDefaultListenAddress));
  auto listener = transport_tcp::bind_listener(registry, address, true);
  if (!listener) return std::unexpected(listener.error());
  auto local = listener->local_address();
  if (!local) return std::unexpected(transport_tcp::TcpError::io(local.error()));

  auto state = std::make_shared<ServerState>();
  state->local_public_key_tlv = std::move(public_key);
  state->local_announce = std::move(local_announce);
  state->app_id = std::move(app_id);
  state->tls = std::move(tls);
  state->connection_manager = std::move(connection_manager);
  state->registry = registry;
  state->auth_server = std::move(auth_server);
  state->site_id = site_id;
  state->enable_websocket.value = enable_websocket;
  state->enable_health.value = enable_health;
  // The token that the peer verification takes for a development client: a client naming itself
  // so needs no app id, since its connection then runs under this server's own.
  state->development_token = std::string(auth::client::kOfflinePlaygroundToken);
  // The value when the server starts holds for its life.
  state->header_read_timeout = configuration::to_duration(registry.get<configuration::ParameterStore>()->get<configuration::Seconds>(
      "transport_websocket_server_header_read_timeout"));
  ZLOG_DEBUG(kServerTarget, "bound websocket tcp listener",
             logging::field("listen_addr", transport_tcp::endpoint_text(*local)),
             logging::field("state.enable_websocket", enable_websocket));

  runtime::Notify exited;
  runtime::Notify closed;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto task = executor.spawn_scoped(
      utils::TaskSpan::named("transport_websocket_server"),
      run_http_server(NotifyOnDrop(closed), std::move(*listener), std::move(state), exited, ended));
  return WebsocketServer(std::move(task), std::move(address), *local, std::move(exited), std::move(closed),
                         std::move(ended));
}

}  // namespace zelto::transport_websocket::server
