#include "peer/network/legacy/datagrams.h"

#include <string>

#include "logging/log.h"

namespace zelto::peer::network::legacy {
namespace {

constexpr std::size_t kIpv6HeaderLen = 40;
constexpr std::size_t kIpv4MinHeaderLen = 20;

std::size_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::size_t{b[at]} << 8) | b[at + 1];
}

std::string too_short(std::size_t required, std::size_t available) {
  return "too short: " + std::to_string(required) + " bytes required, " + std::to_string(available) + " left";
}

}  // namespace

void Datagrams::drop_rest() {
  dropped_ += rest_.size();
  rest_ = {};
}

std::optional<std::span<const std::uint8_t>> Datagrams::take(std::size_t length) {
  if (length > rest_.size()) {
    ZLOG_DEBUG(kChannelTarget, "Packet length beyond the end of legacy channel data, dropping packets in channel message",
               logging::field("error", too_short(length, rest_.size())));
    drop_rest();
    return std::nullopt;
  }
  auto packet = rest_.first(length);
  rest_ = rest_.subspan(length);
  return packet;
}

std::optional<std::span<const std::uint8_t>> Datagrams::next() {
  if (rest_.empty()) return std::nullopt;
  const unsigned version = rest_[0] >> 4;
  if (rest_.size() >= kIpv6HeaderLen && version == 6) return take(kIpv6HeaderLen + be16(rest_, 4));

  ZLOG_DEBUG(kChannelTarget, "Failed to parse IPv6 header from legacy channel data, falling back to IPv4 parsing",
             logging::field("error", rest_.size() < kIpv6HeaderLen
                                         ? too_short(kIpv6HeaderLen, rest_.size())
                                         : "unexpected version " + std::to_string(version)));
  std::string error;
  if (rest_.size() < kIpv4MinHeaderLen) {
    error = too_short(kIpv4MinHeaderLen, rest_.size());
  } else if (version != 4) {
    error = "unexpected version " + std::to_string(version);
  } else {
    const std::size_t header_len = std::size_t{rest_[0] & 0x0fu} * 4;
    const std::size_t total_len = be16(rest_, 2);
    if (header_len < kIpv4MinHeaderLen) {
      error = "header length " + std::to_string(header_len / 4) + " below 5";
    } else if (rest_.size() < header_len) {
      error = too_short(header_len, rest_.size());
    } else if (total_len < header_len) {
      // A total length shorter than the header (0 included) would never move past this packet.
      error = "total length " + std::to_string(total_len) + " below the header length " + std::to_string(header_len);
    } else {
      return take(total_len);
    }
  }
  ZLOG_DEBUG(kChannelTarget, "Failed to parse IPv4 header from legacy channel data, dropping packets in channel message",
             logging::field("error", error));
  drop_rest();
  return std::nullopt;
}

}  // namespace zelto::peer::network::legacy
