#include "transport_udp/udp_transport_interface.h"

namespace zelto::transport_udp {

struct UdpTransportInterface::Impl {
  UdpTransportInterfaceParts parts;
  WeakDiscoveryManager discovery_manager;
};

Ipv6Address udp_interface_address(std::uint32_t network_id, std::uint32_t interface_index) {
  Ipv6Address::bytes_type b{};
  b[0] = 0xfe;
  b[1] = 0x80;
  for (int i = 0; i < 4; ++i) {
    b[8 + i] = static_cast<std::uint8_t>(network_id >> (24 - 8 * i));
    b[12 + i] = static_cast<std::uint8_t>(interface_index >> (24 - 8 * i));
  }
  return Ipv6Address(b);
}

std::shared_ptr<UdpTransportInterface> UdpTransportInterface::create(UdpTransportInterfaceParts parts,
                                                                     WeakDiscoveryManager discovery_manager,
                                                                     const utils::TaskExecutor&) {
  auto impl = std::make_unique<Impl>(Impl{std::move(parts), std::move(discovery_manager)});
  return std::shared_ptr<UdpTransportInterface>(new UdpTransportInterface(std::move(impl)));
}

UdpTransportInterface::UdpTransportInterface(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UdpTransportInterface::~UdpTransportInterface() = default;

Ipv6Address UdpTransportInterface::address() const noexcept { return impl_->parts.address; }
std::uint32_t UdpTransportInterface::interface_index() const noexcept { return impl_->parts.interface_index; }
std::uint32_t UdpTransportInterface::network_id() const noexcept { return impl_->parts.network_id; }
bool UdpTransportInterface::is_finished() const { return false; }

}  // namespace zelto::transport_udp
