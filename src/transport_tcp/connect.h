// The outbound connect of every peer reached over TCP: the connect method turned into socket
// addresses (a URL's host resolved when needed), IPv4 and IPv6 interleaved, attempts started
// 250 ms apart and raced, the first connected stream returned as an outbound connection.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "transport_tcp/metrics.h"
#include "transports/connect/connect_error.h"
#include "transports/model/ids.h"
#include "transports/transport/peer_connection.h"

namespace zelto::transport_tcp {

// How a peer is reached: a URL whose host is resolved at connect time, or addresses known
// already (from DNS-SD or AWDL).
struct UrlResolution {
  boost::urls::url url;
  friend bool operator==(const UrlResolution& a, const UrlResolution& b) { return a.url.buffer() == b.url.buffer(); }
};
struct Sockets {
  std::vector<boost::asio::ip::tcp::endpoint> addresses;
  friend bool operator==(const Sockets&, const Sockets&) = default;
};

class ConnectMethod {
 public:
  ConnectMethod(UrlResolution u) : v_(std::move(u)) {}
  ConnectMethod(Sockets s) : v_(std::move(s)) {}
  const std::variant<UrlResolution, Sockets>& variant() const noexcept { return v_; }
  // "UrlResolution(tcp://host:4040)", "Sockets([127.0.1.1:4040, [fe80::1]:4040])"
  std::string debug() const;
  // Nothing to stop.
  runtime::Task<shutdown::Residue> shutdown() const;
  friend bool operator==(const ConnectMethod&, const ConnectMethod&) = default;

 private:
  std::variant<UrlResolution, Sockets> v_;
};

// The error of a connect with no address to try: "no addresses to connect to", of the
// invalid-argument kind.
std::error_code no_addresses_error();

// Duplicates dropped (the first stays), then IPv4 and IPv6 alternate starting with IPv4, each
// family with its link-local addresses (169.254.0.0/16, fe80::/10) last.
std::vector<boost::asio::ip::tcp::endpoint> sort_and_interleave_addresses(
    const std::vector<boost::asio::ip::tcp::endpoint>& addresses);

// The delay before the attempt at `position` of the ordered list starts.
inline constexpr std::chrono::milliseconds kAttemptStagger{250};

// One attempt: waits `delay`, opens a socket of the address's family (TCP_NODELAY from
// `transports_tcp_so_nodelay`; bound to the interface when `interface_index` is present and not
// 0, going on unbound when that is not permitted) and connects within
// `transport_tcp_connect_timeout` seconds (a timed-out error otherwise).
runtime::Task<std::expected<boost::asio::ip::tcp::socket, std::error_code>> connect_single(
    std::optional<std::uint32_t> interface_index, boost::asio::ip::tcp::endpoint address,
    service_registry::ServiceRegistry registry, std::chrono::milliseconds delay);

// The whole connect, counted in the TCP metrics under `origin`.
runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> connect_any(
    ConnectMethod method, std::optional<std::uint32_t> interface_index, service_registry::ServiceRegistry registry,
    transports::ConnectionId id, tcp_metrics::Origin origin);

}  // namespace zelto::transport_tcp
