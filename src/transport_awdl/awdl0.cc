#include "transport_awdl/awdl0.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace zelto::transport_awdl {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code AwdlConfigError::io_error() const noexcept {
  if (const auto* ec = std::get_if<std::error_code>(&v_)) return *ec;
  return {};
}

std::string AwdlConfigError::debug() const {
  if (is_not_available()) return "NotAvailable";
  return "Io(" + io_error().message() + ")";
}

std::expected<std::uint32_t, std::error_code> system_index_of(const std::string& name) {
  const unsigned int index = ::if_nametoindex(name.c_str());
  if (index == 0) return std::unexpected(last_error());
  return index;
}

std::expected<Awdl0Configuration, AwdlConfigError> Awdl0Configuration::create() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(AwdlConfigError::io(last_error()));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(list, ::freeifaddrs);
  return from_list(list, system_index_of);
}

std::expected<Awdl0Configuration, AwdlConfigError> Awdl0Configuration::from_list(const ifaddrs* list,
                                                                                  const IndexLookup& index_of) {
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || kAwdlInterfaceName != entry->ifa_name) continue;
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
    sockaddr_in6 in6{};
    std::memcpy(&in6, entry->ifa_addr, sizeof in6);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    const boost::asio::ip::address_v6 address(bytes);
    if (!address.is_link_local()) continue;
    auto index = index_of(std::string(kAwdlInterfaceName));
    if (!index) return std::unexpected(AwdlConfigError::io(index.error()));
    return Awdl0Configuration(std::string(kAwdlInterfaceName), *index, address, entry->ifa_flags);
  }
  return std::unexpected(AwdlConfigError::not_available());
}

bool Awdl0Configuration::is_up() const noexcept {
  constexpr unsigned int kBoth = IFF_UP | IFF_RUNNING;
  return (flags_ & kBoth) == kBoth;
}

std::expected<transport_tcp::ListenSocket, std::error_code> Awdl0Configuration::bind_listener(
    const boost::asio::ip::tcp::endpoint& address) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return std::unexpected(last_error());
  transport_tcp::ListenSocket socket(fd, address);  // closes the descriptor on every early return
#ifdef SO_NOSIGPIPE
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return std::unexpected(last_error());
#endif
  // Where the option does not exist, the connection's stream sends with MSG_NOSIGNAL instead.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(last_error());
  boost::asio::ip::tcp::endpoint copy = address;
  if (::bind(fd, copy.data(), static_cast<socklen_t>(copy.size())) != 0) return std::unexpected(last_error());
  if (::listen(fd, 128) != 0) return std::unexpected(last_error());
  return socket;
}

bool awdl0_is_up() {
  auto configuration = Awdl0Configuration::create();
  return configuration && configuration->is_up();
}

}  // namespace zelto::transport_awdl
