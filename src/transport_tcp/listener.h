// Binding a TCP listening socket: the TCP server's and the HTTP server's.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "service_registry/service_registry.h"
#include "transport_tcp/error.h"

namespace zelto::transport_tcp {

// "127.0.0.1:4040", "[::1]:4040": a literal host (an IPv6 one in brackets) and a decimal port.
// The error is the parser's message.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

// A bound, listening, non-blocking socket that nothing waits on yet. Closed when dropped.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(int fd, boost::asio::ip::tcp::endpoint requested) : fd_(fd), requested_(requested) {}
  ListenSocket(ListenSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)), requested_(o.requested_) {}
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ~ListenSocket();

  int native_handle() const noexcept { return fd_; }
  // The protocol (v4 or v6) of the socket.
  boost::asio::ip::tcp protocol() const { return requested_.protocol(); }
  // The address the socket is bound to, with the port the system chose for a requested 0.
  std::expected<boost::asio::ip::tcp::endpoint, std::error_code> local_address() const;
  // Hands the descriptor over; the object no longer closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  boost::asio::ip::tcp::endpoint requested_;
};

// Parses `address`, creates a socket of its family, sets SO_REUSEADDR when `reuse_address`,
// sets TCP_NODELAY from `transports_tcp_so_nodelay`, binds, listens (backlog 128) and switches to
// non-blocking mode. SO_REUSEPORT is never set: on Linux it would let any other process of the
// same user bind the same port and take a share of our inbound connections.
std::expected<ListenSocket, TcpError> bind_listener(const service_registry::ServiceRegistry& registry,
                                                    std::string_view address, bool reuse_address);

}  // namespace zelto::transport_tcp
