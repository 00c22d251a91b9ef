// TransportConfig: which transports an instance runs and with which settings. The host hands
// it over as CBOR, and CBOR is the only form it is ever read from; the JSON form is written
// only (device information, system information, diagnostic bundles), with every object's keys
// sorted and the two secret key texts redacted, since that JSON replicates to other peers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/value.hpp>

#include "cbor/error.h"

namespace zelto::types {

enum class ZeltoAdvertisementPower : std::uint8_t { VeryLow = 0, Low = 1, Medium = 2, High = 3 };
enum class ZeltoAdvertisementFrequency : std::uint8_t { Low = 0, Medium = 1, High = 2 };

std::string_view advertisement_power_name(ZeltoAdvertisementPower p) noexcept;
std::string_view advertisement_frequency_name(ZeltoAdvertisementFrequency f) noexcept;

// A non-negative time span with nanosecond resolution, wide enough for every whole number
// of milliseconds the wire can carry.
struct TransportDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1e9

  static TransportDuration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000u};
  }
  // Milliseconds rounded half up; nothing when they do not fit 64 bits.
  std::optional<std::uint64_t> to_millis_rounded() const;
  friend bool operator==(const TransportDuration&, const TransportDuration&) = default;
};

struct BluetoothLEConfig {
  bool enabled = false;
  std::optional<ZeltoAdvertisementPower> advertisement_power;
  std::optional<ZeltoAdvertisementFrequency> advertisement_interval;
  std::optional<std::uint32_t> max_outgoing;
  friend bool operator==(const BluetoothLEConfig&, const BluetoothLEConfig&) = default;
};

struct LanConfig {
  bool enabled = false;
  bool mdns_enabled = true;
  bool multicast_enabled = true;
  friend bool operator==(const LanConfig&, const LanConfig&) = default;
};

struct WifiAwareConfig {
  bool enabled = false;
  friend bool operator==(const WifiAwareConfig&, const WifiAwareConfig&) = default;
};

struct AwdlConfig {
  bool enabled = false;
  friend bool operator==(const AwdlConfig&, const AwdlConfig&) = default;
};

struct PeerToPeer {
  BluetoothLEConfig bluetooth_le;
  LanConfig lan;
  WifiAwareConfig wifi_aware;
  AwdlConfig awdl;
  friend bool operator==(const PeerToPeer&, const PeerToPeer&) = default;
};

struct Cloud {
  bool enabled = false;
  std::string sync_url;
  friend bool operator==(const Cloud&, const Cloud&) = default;
};

struct Connect {
  std::unordered_set<std::string> tcp_servers;
  std::unordered_set<std::string> websocket_urls;
  TransportDuration retry_interval{5, 0};
  // Sets compare by membership.
  friend bool operator==(const Connect&, const Connect&) = default;
};

struct TcpListenConfig {
  bool enabled = false;
  std::string interface_ip = default_interface_ip();
  std::uint16_t port = 4040;

  static std::string default_interface_ip() { return "[::]"; }
  friend bool operator==(const TcpListenConfig&, const TcpListenConfig&) = default;
};

struct UdpListenConfig {
  bool enabled = false;
  friend bool operator==(const UdpListenConfig&, const UdpListenConfig&) = default;
};

struct HttpListenConfig {
  bool enabled = false;
  std::string interface_ip = TcpListenConfig::default_interface_ip();
  std::uint16_t port = 80;
  bool websocket_sync = false;
  // TLS is used only when both paths are present. The record never opens the files.
  std::optional<std::filesystem::path> tls_key_path;
  std::optional<std::filesystem::path> tls_certificate_path;
  std::optional<bool> is_identity_provider;
  std::optional<std::string> identity_provider_signing_key;
  std::optional<std::vector<std::string>> identity_provider_verifying_keys;
  std::optional<std::string> ca_key;

  // Paths compare by their components (a doubled or trailing separator makes no difference).
  friend bool operator==(const HttpListenConfig& a, const HttpListenConfig& b);
};

struct Listen {
  TcpListenConfig tcp;
  UdpListenConfig udp;
  HttpListenConfig http;
  friend bool operator==(const Listen&, const Listen&) = default;
};

struct Global {
  std::uint32_t sync_group = 0;
  std::uint32_t routing_hint = 0;
  friend bool operator==(const Global&, const Global&) = default;
};

// Error of TransportConfig::validate; shows as "Invalid config: " followed by the message.
struct ValidationError {
  std::string message;
  std::string to_string() const { return "Invalid config: " + message; }
  friend bool operator==(const ValidationError&, const ValidationError&) = default;
};

// Text placed in the JSON form instead of secret key material.
inline constexpr std::string_view kRedacted = "[REDACTED]";

struct TransportConfig {
  PeerToPeer peer_to_peer;
  Cloud cloud;
  Connect connect;
  Listen listen;
  Global global;

  // Every field at its default: nothing enabled except the two LAN discovery switches.
  static TransportConfig new_default() { return {}; }

  // This platform offers every transport except Wi-Fi Aware.
  std::expected<void, ValidationError> validate() const;

  // The CBOR form: keys in declaration order, shortest heads. Fails only on a path that is
  // not UTF-8 or a retry interval beyond 2^64-1 milliseconds.
  std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor() const;
  // The JSON form (keys sorted in every object; secret keys redacted).
  std::expected<boost::json::value, cbor::Error> to_json() const;
  std::expected<std::string, cbor::Error> to_json_string() const;
  // A copy whose two secret key texts (the identity provider's signing key and the CA key) read
  // kRedacted, as the JSON form shows them: the form for records that other peers may read.
  TransportConfig redacted() const;

  // Exactly one CBOR item; alternative key spellings and field indexes are accepted,
  // unknown keys skipped, a field named twice refused.
  static std::expected<TransportConfig, cbor::Error> from_cbor(std::span<const std::uint8_t> bytes);

  friend bool operator==(const TransportConfig&, const TransportConfig&) = default;
};

}  // namespace zelto::types
