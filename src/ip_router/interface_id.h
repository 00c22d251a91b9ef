// The id of a router interface, fixed by the interface's address so that it is the same in every
// process and across restarts.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "ip_router/address.h"

namespace zelto::ip_router {

struct InterfaceId {
  std::uint64_t value = 0;

  // SipHash-1-3 with zero keys over the 16 address bytes alone.
  static InterfaceId from_interface_address(const Ipv6Addr& address) noexcept;

  std::string to_string() const { return std::to_string(value); }
  friend bool operator==(const InterfaceId&, const InterfaceId&) = default;
  friend auto operator<=>(const InterfaceId&, const InterfaceId&) = default;
};

}  // namespace zelto::ip_router

template <>
struct std::hash<zelto::ip_router::InterfaceId> {
  std::size_t operator()(const zelto::ip_router::InterfaceId& id) const noexcept { return id.value; }
};
