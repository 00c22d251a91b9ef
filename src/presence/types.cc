/*
 * Gives the presence enums and errors their text and folds the transport layer's kinds into the
 * smaller sets that presence shows. The name and mapping functions are plain switches with a
 * fallback after them, so they return a usable value for whatever they are given. The two time
 * helpers work in milliseconds since the Unix epoch.
 */
#include "presence/types.h"

#include "time/instant.h"

namespace zelto::presence {

std::string ChangeCategories::debug() const {
  return std::string("ChangeCategories { link_state: ") + (link_state ? "true" : "false") +
         ", rich_peer: " + (rich_peer ? "true" : "false") + " }";
}

std::string_view transport_name(Transport t) noexcept {
  switch (t) {
    case Transport::Bluetooth:
      return "Bluetooth";
    case Transport::AccessPoint:
      return "AccessPoint";
    case Transport::P2PWiFi:
      return "P2PWiFi";
    case Transport::WebSocket:
      return "WebSocket";
    case Transport::Multicast:
      return "Multicast";
  }
  // Reached only when `t` holds a value outside the enumerators, such as one cast from an integer;
  // running off the end here would be undefined behaviour.
  return "AccessPoint";
}

Transport transport_from_legacy(transports::LegacyTransport t) noexcept {
  using L = transports::LegacyTransport;
  switch (t) {
    case L::Websocket:
      return Transport::WebSocket;
    case L::Awdl:
    case L::WifiAware:
      return Transport::P2PWiFi;
    case L::Bluetooth:
      return Transport::Bluetooth;
    case L::Multicast:
      return Transport::Multicast;
    // Three kinds share one result, so the original transport cannot be recovered from it.
    case L::Tcp:
    case L::Udp:
    case L::UnitTest:
      return Transport::AccessPoint;
  }
  return Transport::AccessPoint;
}

std::string_view presence_os_name(PresenceOs os) noexcept {
  switch (os) {
    case PresenceOs::Generic:
      return "Generic";
    case PresenceOs::Ios:
      return "iOS";
    case PresenceOs::Tvos:
      return "tvOS";
    case PresenceOs::Android:
      return "Android";
    case PresenceOs::Linux:
      return "Linux";
    case PresenceOs::Windows:
      return "Windows";
    case PresenceOs::MacOs:
      return "macOS";
  }
  return "Generic";
}

PresenceOs presence_os_from_announce(transports::AnnounceOs os) noexcept {
  using A = transports::AnnounceOs;
  switch (os) {
    case A::Android:
      return PresenceOs::Android;
    case A::Ios:
      return PresenceOs::Ios;
    case A::Linux:
      return PresenceOs::Linux;
    case A::MacOS:
      return PresenceOs::MacOs;
    case A::Tvos:
      return PresenceOs::Tvos;
    case A::Windows:
      return PresenceOs::Windows;
    case A::Generic:
    // An Apple system without an enumerator of its own is shown as Generic.
    case A::OtherApple:
      return PresenceOs::Generic;
  }
  return PresenceOs::Generic;
}

std::string Error::message() const {
  switch (kind) {
    case Kind::DeserializationError:
      return "Deserialization error: " + detail;
    case Kind::ChannelClosed:
      return "Channel closed";
    case Kind::UnsupportedTransport:
      return "Non-presence transport type";
    // The remaining kinds pass the wrapped message on without a prefix, so an empty `detail` gives
    // an empty message.
    default:
      return detail;
  }
}

std::uint64_t now_unix_millis() { return time::wall_clock(); }

std::uint64_t beginning_of_day_from_unix_millis(std::uint64_t ms) noexcept {
  constexpr std::uint64_t kDay = 86'400'000;
  // The remainder is never larger than `ms`, so this cannot wrap. For 200,000,000 the remainder is
  // 27,200,000 and the result 172,800,000, the start of day 2 counted from 0.
  return ms - ms % kDay;
}

}  // namespace zelto::presence
