#include "transports/network/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <algorithm>

namespace zelto::transports {

namespace {
bool starts_with_lower(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The family decides the address's layout: Linux socket addresses carry no length of their own,
// and getifaddrs gives each family its full structure.
std::optional<boost::asio::ip::address> address_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<unsigned char, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return boost::asio::ip::address(boost::asio::ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<unsigned char, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return boost::asio::ip::address(boost::asio::ip::address_v6(b, in6.sin6_scope_id));
  }
  return std::nullopt;
}
}  // namespace

bool Interface::is_loopback() const { return starts_with_lower(name, "lo"); }

bool Interface::is_awdl() const { return starts_with_lower(name, "awdl") || starts_with_lower(name, "llw"); }

std::vector<Interface> interfaces_from(const ifaddrs* list) {
  std::vector<Interface> out;
  for (const ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    if ((e->ifa_flags & IFF_POINTOPOINT) != 0) continue;
    auto addr = address_of(e->ifa_addr);
    if (!addr) continue;
    std::string name = e->ifa_name != nullptr ? e->ifa_name : "";
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == name; });
    if (it == out.end()) {
      const unsigned index = name.empty() ? 0 : ::if_nametoindex(name.c_str());
      out.push_back(Interface{std::move(name), static_cast<std::uint32_t>(index), {}});
      it = std::prev(out.end());
    }
    it->addresses.push_back(*addr);
  }
  return out;
}

std::expected<std::vector<Interface>, std::error_code> get_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(list, ::freeifaddrs);
  return interfaces_from(list);
}

}  // namespace zelto::transports
