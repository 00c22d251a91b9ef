/*
 * Looks up an interface's link-local address and trades IPv6 UDP datagrams with a multicast group.
 * The constructor parses the group, opens the socket, binds it and joins, stopping at the first
 * step that fails and naming it in error_. receive() waits with poll before it reads one datagram,
 * and both ways of sending end in send_to().
 */
#include "test_support/multicast_socket.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zelto::test_support {
namespace {

using Address = boost::asio::ip::address_v6;

Address from_in6(const in6_addr& a) {
  Address::bytes_type b;
  std::memcpy(b.data(), a.s6_addr, 16);
  return Address(b);
}

}  // namespace

std::optional<Address> link_local_address(std::string_view ifname) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<Address> found;
  // The list has one entry per address, so an interface can appear several times; entries without
  // an address are passed over before their family is read.
  for (auto* a = list; a != nullptr && !found; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET6 || ifname != a->ifa_name) continue;
    const Address address = from_in6(reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    if (address.is_link_local()) found = address;
  }
  ::freeifaddrs(list);
  return found;
}

MulticastSocket::MulticastSocket(unsigned ifindex, std::uint16_t port, std::string_view group)
    : ifindex_(ifindex), port_(port) {
  boost::system::error_code ec;
  group_ = boost::asio::ip::make_address_v6(std::string(group), ec);
  if (ec) {
    error_ = "bad group";
    return;
  }
  fd_ = ::socket(AF_INET6, SOCK_DGRAM, 0);
  if (fd_ < 0) {
    error_ = "socket";
    return;
  }
  int one = 1, hops = 1, zero = 0;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The address stays unspecified (::), so the socket gets datagrams sent to the group as well as
  // those sent to the host's own address.
  sockaddr_in6 bind_to{};
  bind_to.sin6_family = AF_INET6;
  bind_to.sin6_port = htons(port_);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&bind_to), sizeof bind_to) != 0) {
    error_ = "bind";
    return;
  }
  ipv6_mreq join{};
  const auto g = group_.to_bytes();
  std::memcpy(join.ipv6mr_multiaddr.s6_addr, g.data(), 16);
  join.ipv6mr_interface = ifindex_;
  if (::setsockopt(fd_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
    error_ = "join";
    return;
  }
  ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifindex_, sizeof ifindex_);
  ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops);
  ::setsockopt(fd_, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &zero, sizeof zero);
}

MulticastSocket::~MulticastSocket() {
  // A failed bind or join leaves the descriptor open, and it is closed here.
  if (fd_ >= 0) ::close(fd_);
}

std::optional<MulticastSocket::Datagram> MulticastSocket::receive(std::chrono::milliseconds wait) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a poll error both come back as nothing.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // A UDP length field has 16 bits, so no ordinary datagram is cut short by this buffer.
  std::vector<std::uint8_t> buf(65536);
  sockaddr_in6 from{};
  socklen_t len = sizeof from;
  const auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  // Zero is not a failure: an empty datagram is returned with its source and no bytes.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return Datagram{from_in6(from.sin6_addr), std::move(buf)};
}

bool MulticastSocket::send_to(const Address& destination, std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return false;
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port_);
  const auto d = destination.to_bytes();
  std::memcpy(to.sin6_addr.s6_addr, d.data(), 16);
  // A link-local address means nothing without its link; the scope id names the interface to send
  // through.
  to.sin6_scope_id = ifindex_;
  return ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(bytes.size());
}

bool MulticastSocket::send_to_group(std::span<const std::uint8_t> bytes) { return send_to(group_, bytes); }

}  // namespace zelto::test_support
