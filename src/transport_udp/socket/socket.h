// The UDP transport's one socket: bound once, shared by the receiver and every interface worker,
// and reporting for each datagram the interface it arrived on, which is how one socket serves
// every network interface.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace zelto::transport_udp {

// A neighbour's UDP endpoint; the transport compares them with socket_addr_equal.
using SocketAddr = boost::asio::ip::udp::endpoint;

// Same family; IPv4: address and port; IPv6: address, port, flow information and scope id.
bool socket_addr_equal(const SocketAddr& a, const SocketAddr& b) noexcept;
// The order of socket_addr_equal (flow information included), for the registries' maps.
struct SocketAddrLess {
  bool operator()(const SocketAddr& a, const SocketAddr& b) const noexcept;
};
// "1.2.3.4:5", "[fe80::1%2]:5"
std::string socket_addr_text(const SocketAddr& a);

// An I/O error of the socket; `text` names our own conditions ("Socket closed"), else empty and
// the system's message stands.
struct IoError {
  std::error_code code;
  std::string text;

  std::string message() const { return text.empty() ? code.message() : text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

// What the socket reports of one received datagram.
struct RecvMeta {
  SocketAddr source;
  std::size_t len = 0;
  // One datagram per receive: the stride is its length.
  std::size_t stride = 0;
  std::optional<std::uint8_t> ecn;
  // The local address the datagram was sent to.
  std::optional<boost::asio::ip::address> dst_ip;
  // The system's index of the interface it arrived on.
  std::optional<std::uint32_t> interface_index;

  std::string debug() const;
};

// A shared handle to one bound, non-blocking UDP socket; copies name the same socket, which is
// closed with the last of them.
class AsyncPktInfoUdpSocket {
 public:
  struct State;

  // Sends one datagram to `destination` (an IPv4 one as its IPv4-mapped IPv6 form on an IPv6
  // socket); waits for writability and tries again while the socket is full, without limit.
  // `payload` must outlive the wait.
  runtime::Task<std::expected<void, IoError>> send_to(std::span<const std::uint8_t> payload,
                                                      SocketAddr destination) const;

  // Receives one datagram into `buffer`, waiting until one comes. One task receives at a time.
  runtime::Task<std::expected<RecvMeta, IoError>> recv(std::span<std::uint8_t> buffer) const;

  std::expected<SocketAddr, IoError> local_addr() const;
  int native_handle() const noexcept;
  // Notified once the last copy is gone and the descriptor closed: until then the port stays
  // bound, and a new socket on it fails.
  runtime::Notify closed() const;

  explicit AsyncPktInfoUdpSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Creates, configures and binds the socket on the runtime the calling thread runs in; without
// one it fails with "Failed to get default runtime". Never waits.
std::expected<AsyncPktInfoUdpSocket, IoError> create_async_udp_socket(const SocketAddr& address);
// The same on a runtime the caller names (a thread outside every runtime creates it this way).
std::expected<AsyncPktInfoUdpSocket, IoError> create_async_udp_socket(const SocketAddr& address,
                                                                      const runtime::Handle& runtime);

}  // namespace zelto::transport_udp
