#include "babel_proto/packet/serializer.h"

namespace zelto::babel_proto::tlv::serializer {

std::optional<Packet> next_packet(std::deque<Tlv>& queue, std::size_t mtu, const IpAddress& local_address) {
  (void)queue;
  (void)mtu;
  (void)local_address;
  return std::nullopt;
}

OmittedAndFlag get_omitted_and_prefix_flag(std::uint8_t ae, const IpAddress& prefix, std::uint8_t plen,
                                           PacketState& state) {
  (void)ae;
  (void)prefix;
  (void)plen;
  (void)state;
  return {};
}

}  // namespace zelto::babel_proto::tlv::serializer
