/*
 * Runs one QUIC endpoint over a non-blocking loopback socket in real time. run_until alternates
 * between pump, which sends what the connections have ready and collects their events, and a poll
 * on the socket, after which receive_all feeds the arrived datagrams to the endpoint. The endpoint
 * then names a known connection, offers a new one or supplies a reply. Nothing moves outside
 * run_until: connect only registers the connection, and its first packets leave at the next pump.
 */
#include "link2/testing/udp_driver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace zelto::link2::testing {

UdpDriver::UdpDriver(quic::EndpointConfig config, std::optional<quic::ServerConfig> server)
    : peer_{quic::SocketAddress{}, quic::Endpoint(std::move(config), std::move(server)), {}, {}, {}, {}, 0, {}} {
  // Non-blocking matters because receive_all reads until recvfrom fails; on a blocking socket that
  // last read would hang.
  fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_loopback;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // The bind left the port at zero, so the kernel picked one; getsockname reads it back for
  // address_.
  socklen_t length = sizeof(local);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
  address_ = quic::SocketAddress(boost::asio::ip::address_v6::loopback(), ntohs(local.sin6_port));
  peer_.address = address_;
}

UdpDriver::~UdpDriver() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpDriver::forget_connections(quic::EndpointConfig config, std::optional<quic::ServerConfig> server) {
  // Recorded events, the accepted list and the response count are kept, so counts taken afterwards
  // include what happened before.
  peer_.connections.clear();
  peer_.endpoint = quic::Endpoint(std::move(config), std::move(server));
}

quic::ConnectionHandle UdpDriver::connect(const quic::ClientConfig& config, quic::SocketAddress to) {
  auto connected = peer_.endpoint.connect(quic::Clock::now(), config, to, "DUMMY-VALUE");
  if (!connected) throw std::runtime_error("connect refused by the endpoint");
  auto handle = connected->first;
  peer_.connections.emplace(handle, std::move(connected->second));
  // Creates an empty event list, so the handle has an entry before its first event.
  peer_.events[handle];
  return handle;
}

void UdpDriver::send(const quic::Transmit& transmit) {
  ::sendto(fd_, transmit.contents.data(), transmit.contents.size(), 0, transmit.destination.data(),
           static_cast<socklen_t>(transmit.destination.size()));
}

void UdpDriver::pump() {
  auto now = quic::Clock::now();
  for (auto it = peer_.connections.begin(); it != peer_.connections.end();) {
    auto handle = it->first;
    auto& connection = it->second;
    // An expired timer is handled first, so packets it causes are sent in this same pass.
    if (auto at = connection.poll_timeout(); at && *at <= now) connection.handle_timeout(now);
    // The bound keeps a connection that always has more to send from holding up the loop; the rest
    // waits for the next pump.
    for (int i = 0; i < 10000; ++i) {
      auto transmit = connection.poll_transmit(now);
      if (!transmit) break;
      send(*transmit);
    }
    while (auto event = connection.poll_endpoint_events()) peer_.endpoint.handle_event(handle, *event);
    while (auto event = connection.poll()) peer_.events[handle].push_back(std::move(*event));
    // Erased only after its events were moved out, so the last ones remain readable in
    // peer_.events.
    if (connection.is_drained()) {
      it = peer_.connections.erase(it);
    } else {
      ++it;
    }
  }
}

void UdpDriver::receive_all(quic::Instant now) {
  // Datagrams beyond the bound stay in the socket for the next round.
  for (int i = 0; i < 1000; ++i) {
    // Larger than any UDP payload, so no datagram is cut short.
    quic::Bytes buffer(65536);
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    // The usual way out: an empty non-blocking socket makes recvfrom return -1.
    if (n < 0) return;
    buffer.resize(static_cast<std::size_t>(n));
    received.push_back(buffer);
    quic::SocketAddress remote;
    std::memcpy(remote.data(), &from, from_length);
    remote.resize(from_length);
    auto result = peer_.endpoint.handle(now, remote, boost::asio::ip::address_v6::loopback(), 0, buffer);
    if (!result) continue;
    if (auto* known = std::get_if<quic::Endpoint::KnownConnection>(&*result)) {
      // The connection may already have been erased; its datagram is then dropped.
      if (auto* connection = peer_.connection(known->handle)) connection->handle_event(known->event);
    } else if (auto* fresh = std::get_if<quic::Endpoint::NewConnection>(&*result)) {
      std::optional<quic::Transmit> response;
      auto accepted = peer_.endpoint.accept(std::move(fresh->incoming), now, response);
      // Checked apart from the result of accept, so a reply is sent even when no connection came
      // of it.
      if (response) send(*response);
      if (accepted) {
        peer_.accepted.push_back(accepted->first);
        peer_.events[accepted->first];
        peer_.connections.emplace(accepted->first, std::move(accepted->second));
      }
    } else if (auto* answer = std::get_if<quic::Endpoint::Response>(&*result)) {
      ++peer_.responses;
      send(answer->transmit);
    }
  }
}

bool UdpDriver::run_until(const std::function<bool()>& done, std::chrono::milliseconds budget) {
  const auto deadline = quic::Clock::now() + budget;
  for (std::size_t round = 0; round < 1'000'000; ++round) {
    pump();
    if (done()) return true;
    auto now = quic::Clock::now();
    if (now >= deadline) return false;
    auto wait = deadline - now;
    for (const auto& [handle, connection] : peer_.connections) {
      // An overdue timer gives zero rather than a negative wait, which poll would take as no
      // time-out at all.
      if (auto at = connection.poll_timeout()) wait = std::min(wait, std::max(*at - now, quic::Clock::duration::zero()));
    }
    // Even on a silent socket done is asked again about every 50 ms, so it may watch things other
    // than traffic.
    wait = std::min<quic::Clock::duration>(wait, std::chrono::milliseconds(50));
    pollfd pfd{fd_, POLLIN, 0};
    // Rounded up: 0.3 ms becomes 1 ms. Rounding down to 0 would spin until the timer was due.
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    if (::poll(&pfd, 1, ms) > 0) receive_all(quic::Clock::now());
  }
  return false;
}

}  // namespace zelto::link2::testing
