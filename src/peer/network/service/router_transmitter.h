// The two adapters between the QUIC bus and the overlay router: every datagram the bus sends
// becomes an IPv6/UDP packet from port 46281 to port 46281 (straight out of the interface that
// owns a link-local source, or routed to an overlay address), and every UDP payload the router
// delivers to that port goes to the bus.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ip_router/router.h"
#include "link2/quic/quic.h"
#include "runtime/task.h"

namespace zelto::peer::network::service {

inline constexpr std::uint8_t kDefaultHopLimit = 64;

class RouterTransmitter {
 public:
  explicit RouterTransmitter(std::weak_ptr<ip_router::IpRouterInner> router) : router_(std::move(router)) {}

  // Takes every transmit out of `transmits` when the returned task runs, and sends them one
  // after another; nothing (the transmits left where they are) once the router is gone.
  std::optional<runtime::Task<void>> send_transmits(std::vector<link2::quic::Transmit>& transmits) const;

 private:
  std::weak_ptr<ip_router::IpRouterInner> router_;
};

// One UDP datagram for the bus, as the router received it.
struct IncomingDatagram {
  link2::quic::Instant now;
  link2::quic::SocketAddress remote;
  link2::quic::SocketAddress local;
  std::uint8_t ecn = 0;  // 0: none
  link2::quic::Bytes contents;
};

class BusSink : public ip_router::UdpSink {
 public:
  using Handle = std::function<void(IncomingDatagram)>;
  explicit BusSink(Handle handle) : handle_(std::move(handle)) {}
  void sink(const ip_router::Ipv6Header& header, const ip_router::UdpHeader& udp, ip_router::Bytes payload) override;

 private:
  Handle handle_;
};

}  // namespace zelto::peer::network::service
