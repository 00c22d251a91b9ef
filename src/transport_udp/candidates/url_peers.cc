#include "transport_udp/candidates/url_peers.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

#include "logging/log.h"
#include "utils/task_executor.h"

namespace zelto::transport_udp::byod {

namespace {
constexpr std::string_view kTarget = "zelto_transport_udp::byod";
namespace ip = boost::asio::ip;
using transports::ConnectError;

constexpr auto kInitialInterval = std::chrono::milliseconds(500);
constexpr auto kMaxInterval = std::chrono::seconds(60);

struct Lookup {
  std::optional<ip::udp::endpoint> first;
  int error = 0;  // a getaddrinfo code, 0 when the lookup answered
  std::string error_text;
};

// The first address in the resolver's order; the port is put on afterwards.
Lookup lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  Lookup out;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    out.error = rc;
    out.error_text = ::gai_strerror(rc);
    return out;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
  for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in in;
      std::memcpy(&in, a->ai_addr, sizeof in);
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &in.sin_addr, 4);
      out.first = ip::udp::endpoint(ip::address_v4(b), 0);
      return out;
    }
    if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 in6;
      std::memcpy(&in6, a->ai_addr, sizeof in6);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6.sin6_addr, 16);
      out.first = ip::udp::endpoint(ip::address_v6(b, in6.sin6_scope_id), 0);
      return out;
    }
  }
  return out;
}
}  // namespace

std::expected<ParsedPeerUrl, ConnectError> parse_peer_url(const boost::urls::url& url) {
  if (!url.has_authority() || url.host_type() == boost::urls::host_type::none || url.encoded_host().empty()) {
    return std::unexpected(ConnectError::of(ConnectError::Kind::MissingHost));
  }
  // An empty or out-of-range port is no port: there is nothing to fall back on.
  const std::string_view port_text = url.port();
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (!url.has_port() || port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      value > 65535) {
    return std::unexpected(ConnectError::of(ConnectError::Kind::MissingPort));
  }
  ParsedPeerUrl out;
  out.port = static_cast<std::uint16_t>(value);
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      out.literal = ip::udp::endpoint(ip::address_v4(url.host_ipv4_address().to_bytes()), out.port);
      break;
    case boost::urls::host_type::ipv6:
      out.literal = ip::udp::endpoint(ip::address_v6(url.host_ipv6_address().to_bytes()), out.port);
      break;
    default:
      out.host = url.host();
      break;
  }
  return out;
}

runtime::Task<std::expected<ip::udp::endpoint, ConnectError>> url_to_socket_addr(boost::urls::url url) {
  auto parsed = parse_peer_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->literal) co_return *parsed->literal;
  auto job = zelto::utils::TaskExecutor::current().spawn_blocking("udp_peer_lookup",
                                                                  [host = parsed->host] { return lookup(host); });
  auto joined = co_await job.join();
  if (!joined || joined->error != 0) {
    const std::string why = !joined ? std::string("lookup could not run") : joined->error_text;
    ZLOG_DEBUG(kTarget, "Failed to lookup IP address for domain: " + parsed->host + ".", logging::field("error", why));
    co_return std::unexpected(ConnectError::of(ConnectError::Kind::HostLookupFailed));
  }
  if (!joined->first) {
    ZLOG_DEBUG(kTarget, "No IP addresses found for domain: " + parsed->host + ".");
    co_return std::unexpected(ConnectError::of(ConnectError::Kind::HostLookupFailed));
  }
  auto out = *joined->first;
  out.port(parsed->port);
  co_return out;
}

Backoff::Backoff(std::uint64_t seed) : interval_(kInitialInterval), rng_(seed) {}

time::Duration Backoff::next_delay() {
  const double interval = static_cast<double>(interval_.count());
  std::uniform_real_distribution<double> spread(interval * 0.5, interval * 1.5);
  const auto delay = time::Duration(static_cast<time::Duration::rep>(spread(rng_)));
  const double grown = interval * 1.5;
  const double cap = static_cast<double>(time::Duration(kMaxInterval).count());
  interval_ = time::Duration(static_cast<time::Duration::rep>(std::min(grown, cap)));
  return delay;
}

}  // namespace zelto::transport_udp::byod
