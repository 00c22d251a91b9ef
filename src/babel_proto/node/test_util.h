/*
 * Turns short literals into the addresses, instants and TLV records that the node's code takes, so
 * that a test spells out only the values it turns on. Intervals default to 4 s, or 12 s for an
 * IHU.
 */
#pragma once
// Small builders shared by the routing node's tests and benchmark.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <string>

#include "babel_proto/node/types.h"

namespace zelto::babel_proto::testing {

using namespace std::chrono_literals;

inline Address addr(const std::string& text) { return boost::asio::ip::make_address(text); }
inline Prefix host(const std::string& text) { return Prefix{addr(text), 128}; }
// Counts from a base of 100 s, which leaves room to move back from at(0): at(1.5) is Instant(101,
// 500'000'000).
inline Instant at(double seconds) {
  const auto ns = static_cast<std::int64_t>(seconds * 1e9);
  return Instant(100 + ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

inline tlv::Hello hello(std::uint16_t seqno, Duration interval = 4s, bool unicast = false) {
  return tlv::Hello{interval, seqno, unicast};
}
inline tlv::Ihu ihu(std::uint16_t rxcost, std::optional<Address> address, Duration interval = 12s) {
  return tlv::Ihu{interval, rxcost, address};
}
// Leaves the last field, the next hop, unset.
inline tlv::Update update(RouterId router_id, const Prefix& p, std::uint16_t seqno, std::uint16_t metric,
                          Duration interval = 4s) {
  return tlv::Update{interval, router_id, p, seqno, metric, std::nullopt};
}

}  // namespace zelto::babel_proto::testing
