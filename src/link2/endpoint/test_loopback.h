// Tests only: a transmitter that hands every datagram an endpoint sends to the endpoint that owns
// its destination address, as if both sat on one link.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "link2/endpoint/davu_ruv.h"
#include "time/instant.h"

namespace zelto::link2::endpoint::testing {

// Delivers each datagram to the endpoint that owns its destination address.
class Loopback final : public connection::SendTransmits {
 public:
  std::map<boost::asio::ip::address_v6, std::weak_ptr<endpoint::DavuRuv>> endpoints;
  std::size_t sent = 0;
  bool drop_all = false;
  runtime::Task<void> send_transmits(std::vector<quic::Transmit>& transmits, const boost::asio::ip::address_v6& source) override {
    for (auto& t : transmits) {
      ++sent;
      if (drop_all) continue;
      auto it = endpoints.find(t.destination.address().to_v6());
      if (it == endpoints.end()) continue;
      if (auto bus = it->second.lock()) {
        bus->handle(endpoint::InboundDatagram{time::Instant::now(),
                                              quic::SocketAddress(source, t.destination.port()), t.destination,
                                              t.contents, t.ecn});
      }
    }
    co_return;
  }
};

}  // namespace zelto::link2::endpoint::testing
