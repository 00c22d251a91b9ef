// The one datagram peers exchange over multicast: which application and sync group the sender
// belongs to, its announce text and the TCP port it accepts connections on, and how often it
// advertises. The byte layout is fixed (every peer must read what every other writes): a TLV
// envelope tagged CBOR around an externally tagged enumeration with one variant, "Active".
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zelto::discovery_multicast::protocol {

struct ActiveMessage {
  std::string app_id;
  std::uint32_t sync_group = 0;
  std::string announce;
  std::uint16_t port = 0;
  // The sender's advertisement interval in milliseconds.
  std::uint32_t adv_ms = 0;

  // ActiveMessage { app_id: "a", sync_group: 0, announce: "b", port: 5000, adv_ms: 3000 }
  std::string debug() const;
  friend bool operator==(const ActiveMessage&, const ActiveMessage&) = default;
};

// Why a datagram is not a message; only ever logged.
struct DecodeError {
  std::string message;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

struct MulticastMessage {
  ActiveMessage active;

  // The envelope's bytes: header (type tag 9, the CBOR length) then the CBOR body.
  std::vector<std::uint8_t> serialize() const;
  // Reads one envelope from the front of `bytes` (bytes after it are ignored): type tag 9 or 35
  // with the CBOR reader, 8 with the JSON reader, any other refused.
  static std::expected<MulticastMessage, DecodeError> decode(std::span<const std::uint8_t> bytes);
  // Active(ActiveMessage { ... })
  std::string debug() const;
  friend bool operator==(const MulticastMessage&, const MulticastMessage&) = default;
};

// The CBOR body alone, with the reader's tolerance (positional keys, unknown keys skipped,
// `sync_group` optional). Exposed for tests and the benchmark.
std::expected<MulticastMessage, DecodeError> decode_cbor_body(std::span<const std::uint8_t> body);
std::expected<MulticastMessage, DecodeError> decode_json_body(std::span<const std::uint8_t> body);

// A received message and who sent it.
struct IncomingMessage {
  boost::asio::ip::udp::endpoint socket;
  MulticastMessage message;
  // IncomingMessage { socket: 127.0.0.2:5000, message: Active(...) }
  std::string debug() const;
};

}  // namespace zelto::discovery_multicast::protocol
