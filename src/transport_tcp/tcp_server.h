// The listening side of the LAN TCP transport: one bound listener whose accept loop hands every
// accepted stream, as an inbound connection, to the transport's connection manager.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <system_error>

#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "transport_tcp/error.h"
#include "transport_tcp/listener.h"
#include "transport_tcp/manager.h"
#include "time/instant.h"
#include "transports/transport/peer_connection.h"
#include "utils/kron.h"

namespace zelto::transport_tcp {

inline constexpr std::string_view kDefaultListenAddress = "[::]:0";

// The settings every TCP connection carries; `origin` 3 for accepted connections and connects
// to socket addresses, 4 for connects to a resolved URL.
inline constexpr std::uint8_t kOriginSockets = 3;
inline constexpr std::uint8_t kOriginUrl = 4;
transports::TransportSettings tcp_connection_settings(std::uint8_t origin);

// How long the accept loop pauses after an accept error that a later accept may not repeat
// (out of descriptors or memory, a connection that died in the queue): the first pause, doubled
// after each further such error in a row up to the cap.
struct AcceptBackoff {
  std::chrono::milliseconds first{10};
  std::chrono::milliseconds cap{1000};
};

// Whether an accept error leaves the listener usable, so that accepting again is right.
bool is_transient_accept_error(const std::error_code& ec) noexcept;

// Counts and logs one accept result and gives it back.
const std::error_code& observe_accept(const std::error_code& result);

// How long a stop waits for a dropped listener's socket to close. The accept loop closes it as it
// unwinds on the runtime, which takes a pass, not a wait on anything outside.
inline constexpr std::chrono::seconds kListenerCloseBound{2};

// Told once the listening socket of a dropped (or ended) server is closed, so that the same port
// can be bound again at once.
class ListenerClosed {
 public:
  ListenerClosed() = default;
  explicit ListenerClosed(runtime::Notify closed) : closed_(std::move(closed)) {}

  // True once the socket is closed, false when `bound` passed first.
  runtime::Task<bool> wait(time::Duration bound = kListenerCloseBound) const;

 private:
  std::optional<runtime::Notify> closed_;
};

class TcpServer {
 public:
  // Success, or the accept error that ended the loop.
  using Outcome = std::expected<void, std::error_code>;

  // Binds (no address: "[::]:0"; "localhost:PORT": 127.0.0.1 and [::1] on one port, IPv4 alone
  // where there is no IPv6 loopback) and starts the accept loop "transport_tcp_server", one loop
  // for each socket, the first to end ending the server. `local_address` is the first socket's.
  // Must be called on a thread of the runtime the loop is to run on.
  static std::expected<TcpServer, TcpError> create(std::optional<std::string_view> listen_address, bool reuse_address,
                                                   SharedTransportManager transport_manager,
                                                   service_registry::ServiceRegistry registry,
                                                   AcceptBackoff backoff = {});

  TcpServer(TcpServer&&) noexcept = default;
  TcpServer& operator=(TcpServer&&) noexcept = default;

  const boost::asio::ip::tcp::endpoint& local_address() const noexcept { return local_address_; }
  // The loop's result once it has ended; an error (the channel's) when the loop was dropped
  // without ending.
  runtime::oneshot::Receiver<Outcome>& finished() { return finished_; }
  // Told once the listening socket is closed, which follows the server's drop.
  ListenerClosed closed() const { return ListenerClosed(closed_); }

 private:
  TcpServer(utils::KronTaskHandle<void> task, boost::asio::ip::tcp::endpoint local,
            runtime::oneshot::Receiver<Outcome> finished, runtime::Notify closed)
      : task_(std::move(task)), local_address_(local), finished_(std::move(finished)), closed_(std::move(closed)) {}

  // Declared last is dropped first: the receiver, then the loop, which cancels its
  // per-connection tasks.
  utils::KronTaskHandle<void> task_;
  boost::asio::ip::tcp::endpoint local_address_;
  runtime::oneshot::Receiver<Outcome> finished_;
  runtime::Notify closed_;
};

// One accepted connection handed to the manager under its write lock.
runtime::Task<void> handle_connection(boost::asio::ip::tcp::socket stream, SharedTransportManager transport_manager,
                                      transports::ConnectionId id);

}  // namespace zelto::transport_tcp
