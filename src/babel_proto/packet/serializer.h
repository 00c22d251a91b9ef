// Packs queued Babel records into packets no larger than an interface's MTU, writing the Next Hop
// and Router-Id TLVs and the prefix compression that the receiver's packet state calls for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "babel_proto/packet/tlv.h"

namespace zelto::babel_proto::tlv::serializer {

// Below this no packet is built.
inline constexpr std::size_t kMinMtu = 512;

struct Packet {
  std::vector<std::uint8_t> bytes;
  // The records the packet carries, in the order written; they have left the queue.
  std::vector<Tlv> records;
};

// The next packet of `queue` (oldest at the front), at most `mtu` bytes, as seen from
// `local_address`. Nothing when `mtu` is below kMinMtu, the queue is empty or its front record does
// not fit an empty packet; a record that does not fit stays at the front.
std::optional<Packet> next_packet(std::deque<Tlv>& queue, std::size_t mtu, const IpAddress& local_address);

struct OmittedAndFlag {
  std::uint8_t omitted = 0;
  bool prefix_flag = false;
  bool operator==(const OmittedAndFlag&) const = default;
};

// How many leading bytes of `prefix` (length `plen`, address encoding `ae`) the receiver can take
// from its default prefix, and whether this prefix becomes the new default (which `state` then
// records).
OmittedAndFlag get_omitted_and_prefix_flag(std::uint8_t ae, const IpAddress& prefix, std::uint8_t plen,
                                           PacketState& state);

}  // namespace zelto::babel_proto::tlv::serializer
