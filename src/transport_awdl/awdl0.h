// The awdl0 interface as the AWDL transport sees it: found by name among the interface
// addresses, with the IPv6 link-local address its listener binds to, and up only while the system
// reports it both up and running.
#pragma once

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "transport_tcp/listener.h"
#include "transports/network/interfaces.h"

struct ifaddrs;

namespace zelto::transport_awdl {

inline constexpr std::string_view kAwdlInterfaceName = "awdl0";

// No awdl0 with an IPv6 link-local address (`NotAvailable`), or the system's error while
// listing interfaces or looking up the index (`Io`).
class AwdlConfigError {
 public:
  struct NotAvailable {};
  static AwdlConfigError not_available() { return AwdlConfigError(NotAvailable{}); }
  static AwdlConfigError io(std::error_code ec) { return AwdlConfigError(ec); }

  bool is_not_available() const noexcept { return std::holds_alternative<NotAvailable>(v_); }
  // The system's error of an `Io`; none for `NotAvailable`.
  std::error_code io_error() const noexcept;
  // "NotAvailable", or "Io(<the error>)".
  std::string debug() const;

 private:
  explicit AwdlConfigError(std::variant<NotAvailable, std::error_code> v) : v_(std::move(v)) {}
  std::variant<NotAvailable, std::error_code> v_;
};

// The index of an interface by name, or the system's error.
using IndexLookup = std::function<std::expected<std::uint32_t, std::error_code>(const std::string&)>;
std::expected<std::uint32_t, std::error_code> system_index_of(const std::string& name);

class Awdl0Configuration {
 public:
  // A snapshot of awdl0 read from the system now.
  static std::expected<Awdl0Configuration, AwdlConfigError> create();
  // The same from an interface address list the caller read: the first entry named exactly
  // "awdl0" whose address is an IPv6 address in fe80::/10.
  static std::expected<Awdl0Configuration, AwdlConfigError> from_list(const ifaddrs* list,
                                                                      const IndexLookup& index_of);

  const std::string& name() const noexcept { return name_; }
  std::uint32_t index() const noexcept { return index_; }
  const boost::asio::ip::address_v6& link_local() const noexcept { return link_local_; }
  // The same address as a one-element list, as discovery wants an interface record.
  const std::vector<boost::asio::ip::address>& addresses() const noexcept { return addresses_; }
  unsigned int flags() const noexcept { return flags_; }
  // Both IFF_UP and IFF_RUNNING: an interface that is up but has no link does not count.
  bool is_up() const noexcept;
  // The record discovery restricts its browses and registrations to.
  transports::Interface interface_record() const { return {name_, index_, addresses_}; }

  // An IPv6 stream socket, non-blocking, bound to `address` and listening (backlog 128).
  static std::expected<transport_tcp::ListenSocket, std::error_code> bind_listener(
      const boost::asio::ip::tcp::endpoint& address);

 private:
  Awdl0Configuration(std::string name, std::uint32_t index, boost::asio::ip::address_v6 address, unsigned int flags)
      : name_(std::move(name)), index_(index), link_local_(address), addresses_{address}, flags_(flags) {}

  std::string name_;
  std::uint32_t index_ = 0;
  boost::asio::ip::address_v6 link_local_;
  std::vector<boost::asio::ip::address> addresses_;
  unsigned int flags_ = 0;
};

// Whether awdl0 exists now with a link-local address and reports both flags; false when the
// lookup fails.
bool awdl0_is_up();

}  // namespace zelto::transport_awdl
