// The values that cross the presence interface: change categories, the transport kinds shown to
// the host, the presence errors and the two time helpers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transports/announce/announce.h"
#include "transports/model/ids.h"

namespace zelto::presence {

inline constexpr std::string_view kPresenceTarget = "zelto_presence";

// What kind of presence news a change carries.
struct ChangeCategories {
  // Connections, or whether a peer is alive, changed.
  bool link_state = false;
  // A peer's descriptive information (metadata, versions, names) changed.
  bool rich_peer = false;

  bool any() const noexcept { return link_state || rich_peer; }
  void mark_all() noexcept { link_state = rich_peer = true; }
  static ChangeCategories all() noexcept { return {true, true}; }
  ChangeCategories& operator|=(const ChangeCategories& o) noexcept {
    link_state = link_state || o.link_state;
    rich_peer = rich_peer || o.rich_peer;
    return *this;
  }
  std::string debug() const;
  friend bool operator==(const ChangeCategories&, const ChangeCategories&) = default;
};

// The transport kinds shown to the host, in their order.
enum class Transport : std::uint8_t { Bluetooth = 0, AccessPoint = 1, P2PWiFi = 2, WebSocket = 3, Multicast = 4 };
inline constexpr std::size_t kTransportCount = 5;

// "Bluetooth", "AccessPoint", "P2PWiFi", "WebSocket", "Multicast"
std::string_view transport_name(Transport t) noexcept;
// Under which kind presence files a connection of a transport.
Transport transport_from_legacy(transports::LegacyTransport t) noexcept;

// The operating systems shown to the host.
enum class PresenceOs : std::uint8_t { Generic, Ios, Tvos, Android, Linux, Windows, MacOs };
// "Generic", "iOS", "tvOS", "Android", "Linux", "Windows", "macOS"
std::string_view presence_os_name(PresenceOs os) noexcept;
PresenceOs presence_os_from_announce(transports::AnnounceOs os) noexcept;

// The presence errors, with their messages.
struct Error {
  enum class Kind : std::uint8_t {
    DeserializationError,
    CRDTError,
    StoreError,
    QueryError,
    ZqlError,
    PrepareError,
    ChannelClosed,
    UnsupportedTransport,
    UntilShutdownError,
  };
  Kind kind;
  // The wrapped error's message (for DeserializationError the decoder's message).
  std::string detail;

  static Error channel_closed() { return {Kind::ChannelClosed, {}}; }
  static Error deserialization(std::string decoder_message) {
    return {Kind::DeserializationError, std::move(decoder_message)};
  }
  std::string message() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// The clock abstraction's wall-clock time in milliseconds since the Unix epoch.
std::uint64_t now_unix_millis();
// Midnight UTC of the day that holds the instant `ms`.
std::uint64_t beginning_of_day_from_unix_millis(std::uint64_t ms) noexcept;

}  // namespace zelto::presence
