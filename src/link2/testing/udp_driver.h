#pragma once
// One endpoint on a real UDP socket bound to loopback, driven on the real clock: for handshakes
// with foreign QUIC peers started by a test. Every wait is on the socket with a bounded time-out.

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "link2/quic/quic.h"
#include "link2/testing/wire.h"

namespace zelto::link2::testing {

class UdpDriver {
 public:
  // Binds [::1] on an ephemeral port; `bound()` is false when the socket could not be made.
  UdpDriver(quic::EndpointConfig config, std::optional<quic::ServerConfig> server);
  ~UdpDriver();
  UdpDriver(const UdpDriver&) = delete;
  UdpDriver& operator=(const UdpDriver&) = delete;

  bool bound() const { return fd_ >= 0; }
  quic::SocketAddress address() const { return address_; }
  Peer& peer() { return peer_; }
  quic::ConnectionHandle connect(const quic::ClientConfig& config, quic::SocketAddress to);
  // Runs until `done` answers true (true) or `budget` of real time has passed (false).
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds budget);
  // Every datagram received, as it arrived.
  std::vector<quic::Bytes> received;
  // Drops every connection and its state, as a restarted process would; the socket stays.
  void forget_connections(quic::EndpointConfig config, std::optional<quic::ServerConfig> server);

 private:
  void send(const quic::Transmit& transmit);
  void pump();
  void receive_all(quic::Instant now);

  int fd_ = -1;
  quic::SocketAddress address_;
  Peer peer_;
};

}  // namespace zelto::link2::testing
