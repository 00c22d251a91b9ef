// The packets of one message of a legacy link channel: whole IP packets back to back, with no
// framing of their own, so each packet's length comes from its own header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelto::peer::network::legacy {

inline constexpr std::string_view kChannelTarget = "zelto_peer::network::legacy::channel_interface";

// Splits a received message. A header that cannot be read, or that states a length the message
// does not hold or one shorter than the header itself, drops the rest of the message: the peer's
// framing is lost from there on, and nothing is ever read past the message's end.
class Datagrams {
 public:
  explicit Datagrams(std::span<const std::uint8_t> message) : rest_(message) {}

  // The next packet, a view into the message; nothing once the message is used up or dropped.
  std::optional<std::span<const std::uint8_t>> next();

  // Bytes dropped because the framing was lost.
  std::size_t dropped() const noexcept { return dropped_; }

 private:
  std::optional<std::span<const std::uint8_t>> take(std::size_t length);
  void drop_rest();

  std::span<const std::uint8_t> rest_;
  std::size_t dropped_ = 0;
};

}  // namespace zelto::peer::network::legacy
