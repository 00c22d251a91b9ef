/*
 * Builds the settings for Bluetooth LE connections: a keepalive every 10 seconds, link preference
 * 1 and no large chunks, with all other fields left at their defaults.
 */
#include "transport_ble/roles.h"

#include <chrono>

namespace zelto::transport_ble {

namespace {
constexpr std::chrono::seconds kBleKeepaliveInterval{10};
constexpr std::uint64_t kBleLinkPreference = 1;
}  // namespace

transports::TransportSettings ble_connection_settings() {
  transports::TransportSettings s;
  s.keepalive_interval = kBleKeepaliveInterval;
  s.preference = kBleLinkPreference;
  s.large_chunks = false;
  return s;
}

}  // namespace zelto::transport_ble
