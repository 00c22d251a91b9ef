/*
 * Turns a textual address into a bound, listening, non-blocking socket. bind_listener parses the
 * text first, so a malformed address fails before any descriptor exists, then hands the new
 * descriptor to a ListenSocket, which owns it through the remaining steps. Each failing system
 * call is turned into a TcpError from errno at once, before the ListenSocket's destructor runs
 * close() and can overwrite it.
 */
#include "transport_tcp/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

#include <cerrno>
#include <charconv>

#include "configuration/service_names.h"

namespace zelto::transport_tcp {

namespace {
constexpr std::string_view kSyntax = "invalid socket address syntax";
constexpr int kBacklog = 128;

std::error_code last_error() { return {errno, std::system_category()}; }

std::expected<void, std::error_code> set_flag(int fd, int level, int name, bool on) {
  int v = on ? 1 : 0;
  if (::setsockopt(fd, level, name, &v, sizeof v) != 0) return std::unexpected(last_error());
  return {};
}
}  // namespace

// Splits host from port, then checks each strictly; every failure gives the same kSyntax text.
// "[::1]:4040" has its bracket at index 4, so the host is "::1" and the port starts at index 6.
// Host names are not resolved: an unbracketed host must be a literal IPv4 address.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string(kSyntax));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed "::1:4040" yields the host "::1", which the IPv4
    // parser below then rejects.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kSyntax));
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  std::uint16_t number = 0;
  if (port.empty() || port.size() > 5) return std::unexpected(std::string(kSyntax));
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars reports "65536" as out of range for 16 bits and stops early on "80x"; the end check
  // catches the second case. Port 0 passes and lets the system choose.
  if (ec != std::errc() || end != port.data() + port.size()) return std::unexpected(std::string(kSyntax));
  boost::system::error_code parse_ec;
  auto bracketed = !text.empty() && text.front() == '[';
  boost::asio::ip::address address;
  if (bracketed) {
    auto v6 = boost::asio::ip::make_address_v6(std::string(host), parse_ec);
    // A scope or a v4-style address in brackets is not a plain socket address.
    if (parse_ec || host.find('%') != std::string_view::npos) return std::unexpected(std::string(kSyntax));
    address = v6;
  } else {
    auto v4 = boost::asio::ip::make_address_v4(std::string(host), parse_ec);
    if (parse_ec) return std::unexpected(std::string(kSyntax));
    address = v4;
  }
  return boost::asio::ip::tcp::endpoint(address, number);
}

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
  if (this != &o) {
    // Closes the descriptor held so far, which would otherwise leak. The self-assignment test
    // matters here: without it the object would keep the number of a descriptor it had just
    // closed.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    requested_ = o.requested_;
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<boost::asio::ip::tcp::endpoint, std::error_code> ListenSocket::local_address() const {
  // The protocol only gives the endpoint a valid start; getsockname overwrites address and port,
  // and resize records the length it reported.
  boost::asio::ip::tcp::endpoint ep(requested_.protocol(), 0);
  auto len = static_cast<socklen_t>(ep.capacity());
  if (::getsockname(fd_, ep.data(), &len) != 0) return std::unexpected(last_error());
  ep.resize(len);
  return ep;
}

std::expected<ListenSocket, TcpError> bind_listener(const service_registry::ServiceRegistry& registry,
                                                    std::string_view address, bool reuse_address) {
  auto endpoint = parse_socket_address(address);
  if (!endpoint) return std::unexpected(TcpError::parse(endpoint.error()));
  int family = endpoint->address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(TcpError::io(last_error()));
  ListenSocket socket(fd, *endpoint);  // closes the descriptor on every early return

  // Must come before bind(), which is where the option is consulted.
  if (reuse_address) {
    if (auto r = set_flag(fd, SOL_SOCKET, SO_REUSEADDR, true); !r) return std::unexpected(TcpError::io(r.error()));
  }
  bool nodelay = registry.get<configuration::ParameterStore>()->get<bool>("transports_tcp_so_nodelay");
  if (auto r = set_flag(fd, IPPROTO_TCP, TCP_NODELAY, nodelay); !r) return std::unexpected(TcpError::io(r.error()));
  // Only this call yields BindError; a failing socket(), setsockopt(), listen() or fcntl() is
  // reported as IoError.
  if (::bind(fd, endpoint->data(), static_cast<socklen_t>(endpoint->size())) != 0) {
    return std::unexpected(TcpError::bind(last_error()));
  }
  if (::listen(fd, kBacklog) != 0) return std::unexpected(TcpError::io(last_error()));
  // Reads the flags first so that O_NONBLOCK is added to those already set.
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(TcpError::io(last_error()));
  return socket;
}

}  // namespace zelto::transport_tcp
