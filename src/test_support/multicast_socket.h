// A UDP socket over IPv6 on one interface, bound to a port and a member of one multicast group: the
// near end of tests that trade datagrams with a daemon on the far end of a veth pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v6.hpp>

namespace zelto::test_support {

// The interface's IPv6 link-local address, or nothing when it has none (yet).
std::optional<boost::asio::ip::address_v6> link_local_address(std::string_view ifname);

class MulticastSocket {
 public:
  // Multicast leaves with hop limit 1 through `ifindex` and does not loop back to this host.
  MulticastSocket(unsigned ifindex, std::uint16_t port, std::string_view group);
  ~MulticastSocket();
  MulticastSocket(const MulticastSocket&) = delete;
  MulticastSocket& operator=(const MulticastSocket&) = delete;

  // Empty when the socket is bound and joined, else what failed.
  const std::string& error() const noexcept { return error_; }

  struct Datagram {
    boost::asio::ip::address_v6 source;
    std::vector<std::uint8_t> bytes;
  };
  // The next datagram within `wait`.
  std::optional<Datagram> receive(std::chrono::milliseconds wait);
  // To `destination` (scoped to the interface) on the socket's port; whether it all left.
  bool send_to(const boost::asio::ip::address_v6& destination, std::span<const std::uint8_t> bytes);
  bool send_to_group(std::span<const std::uint8_t> bytes);

 private:
  unsigned ifindex_;
  std::uint16_t port_;
  boost::asio::ip::address_v6 group_;
  int fd_ = -1;
  std::string error_;
};

}  // namespace zelto::test_support
