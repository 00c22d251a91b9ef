// Peers the application names by URL ("udp://host:port" in `transports_discovered_peers`): the
// URL turned into a socket address and the back-off between the attempts to hand a peer over.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <expected>
#include <random>
#include <string>

#include "runtime/task.h"
#include "time/instant.h"
#include "transports/connect/connect_error.h"

namespace zelto::transport_udp::byod {

// What `url_to_socket_addr` can say without any lookup: the literal address, or that the host
// is a name still to be looked up, or the URL's fault (no host, no usable port).
struct ParsedPeerUrl {
  std::string host;  // a name to look up; empty when `literal` holds the address
  std::uint16_t port = 0;
  std::optional<boost::asio::ip::udp::endpoint> literal;
};
std::expected<ParsedPeerUrl, transports::ConnectError> parse_peer_url(const boost::urls::url& url);

// The peer's socket address: a literal IPv4 or bracketed IPv6 host with the URL's port, or the
// first address the system resolver gives for a name (looked up on the blocking pool). The
// scheme is never looked at and there is no default port.
runtime::Task<std::expected<boost::asio::ip::udp::endpoint, transports::ConnectError>> url_to_socket_addr(
    boost::urls::url url);

// Exponential back-off: each delay is drawn uniformly from the current interval plus or minus
// half of it; the interval starts at 0.5 s and grows by 1.5 up to 60 s, with no limit on the
// total time.
class Backoff {
 public:
  explicit Backoff(std::uint64_t seed = std::random_device{}());
  time::Duration next_delay();
  time::Duration current_interval() const { return interval_; }

 private:
  time::Duration interval_;
  std::mt19937_64 rng_;
};

}  // namespace zelto::transport_udp::byod
