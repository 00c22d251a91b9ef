// The three requests that find one peer, each a call of its own with its own handle, callback and
// socket: a browse reports instances of the service type coming and going, a resolve turns one
// instance into a host, port and interface, an address lookup turns the host into addresses and
// goes on reporting their changes. A reconfirmation asks the daemon to check an instance that
// could not be reached.
//
// Callbacks only send on unbounded channels (a closed one drops the value), so a callback never
// blocks the daemon connection. Failures reported by a callback travel as values; the failure of
// a request itself ends its `run`.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "discovery_mdns/platform/platform.h"
#include "discovery_mdns/system/sys.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::discovery_mdns::system {

inline constexpr std::string_view kBrowserTarget = "zelto_discovery_mdns::system::browser";

// One browsed instance, its texts as the callback reported them.
struct Service {
  std::uint32_t browse_interface_index = 0;
  // The instance name (first label, unescaped).
  std::string service_name;
  // With its final dot: "_http-alt._tcp.".
  std::string reg_type;
  // With its final dot: "local.".
  std::string reply_domain;

  // Instance name, ".", type and domain, each decoded as UTF-8 with invalid bytes replaced.
  std::string full_name() const;
  std::string debug() const;
  friend bool operator==(const Service&, const Service&) = default;
};

// `text` decoded as UTF-8, invalid bytes replaced.
std::string lossy_text(std::string_view text);

// The failure of a request, or one its callback reported.
struct RequestError {
  enum class Kind : std::uint8_t { Nul, DnsSd, Io, UnexpectedSocketFamily, BadSocketAddr };
  Kind kind = Kind::DnsSd;
  DnsSdError dns_sd;
  std::error_code io;
  // Nul: where the NUL byte is. UnexpectedSocketFamily: the family.
  int value = 0;

  static RequestError from_dns_sd(DnsSdError e) { return {Kind::DnsSd, e, {}, 0}; }
  static RequestError from_io(std::error_code ec) { return {Kind::Io, {}, ec, 0}; }
  const DnsSdError* dns_sd_error() const noexcept { return kind == Kind::DnsSd ? &dns_sd : nullptr; }
  std::string text() const;
  std::string debug() const;
};

// The name of a socket family this host knows, for the text of an unexpected one.
std::optional<std::string_view> socket_family_name(int family) noexcept;

struct BrowseResult {
  bool added = false;
  Service service;
};
using BrowseItem = std::expected<BrowseResult, RequestError>;

struct ResolveResponse {
  Service service;
  std::uint64_t presence_revision = 0;
  std::uint32_t resolve_interface_index = 0;
  std::string hostname;
  // In host byte order.
  std::uint16_t port = 0;
  std::string debug() const;
};

// A failed answer, with what tells whether it still matters.
struct PresenceFailure {
  Service service;
  std::uint64_t presence_revision = 0;
  RequestError error;
  std::string debug() const;
};
using ResolveItem = std::variant<ResolveResponse, PresenceFailure>;

struct IpChange {
  bool added = false;
  boost::asio::ip::address ip;
  friend bool operator==(const IpChange&, const IpChange&) = default;
};

// One batch of address changes: those the daemon reported while it said more were coming, and
// the one after.
struct AddrInfoResponse {
  std::shared_ptr<const ResolveResponse> resolve_response;
  std::uint64_t presence_revision = 0;
  // Of the batch's last change.
  std::uint32_t addr_info_interface_index = 0;
  std::vector<IpChange> ip_changes;
  std::string debug() const;
};
using AddrInfoItem = std::variant<AddrInfoResponse, PresenceFailure>;

// The browse of one service type. Its callback context lives as long as it does.
class BrowseOp {
 public:
  static std::expected<BrowseOp, RequestError> start(ApiPtr api, std::uint32_t interface_index,
                                                     const runtime::mpsc::Sender<BrowseItem>& results,
                                                     const platform::BrowseRequest& request, ApiFlags flags);
  BrowseOp(BrowseOp&&) noexcept;
  BrowseOp& operator=(BrowseOp&&) noexcept;
  ~BrowseOp();
  // Runs until processing fails or the owner drops it.
  static runtime::Task<RequestError> run(BrowseOp op);

 private:
  BrowseOp() = default;
  std::unique_ptr<runtime::mpsc::Sender<BrowseItem>> context_;
  std::optional<ReactorRef> ref_;
};

class ResolveOp {
 public:
  static std::expected<ResolveOp, RequestError> start(ApiPtr api, Service service, std::uint64_t presence_revision,
                                                      const runtime::mpsc::Sender<ResolveItem>& results);
  ResolveOp(ResolveOp&&) noexcept;
  ResolveOp& operator=(ResolveOp&&) noexcept;
  ~ResolveOp();
  // Ends with success after the first answer: only that one is ever used.
  static runtime::Task<std::expected<void, RequestError>> run(ResolveOp op);

  // What the callback is given; lives as long as the request.
  struct Context;

 private:
  ResolveOp() = default;
  std::unique_ptr<Context> context_;
  std::optional<ReactorRef> ref_;
};

class AddrInfoOp {
 public:
  static std::expected<AddrInfoOp, RequestError> start(ApiPtr api, ResolveResponse response,
                                                       const runtime::mpsc::Sender<AddrInfoItem>& results);
  AddrInfoOp(AddrInfoOp&&) noexcept;
  AddrInfoOp& operator=(AddrInfoOp&&) noexcept;
  ~AddrInfoOp();
  // Runs for the whole presence: until processing fails or the owner drops it.
  static runtime::Task<RequestError> run(AddrInfoOp op);

  struct Context;

 private:
  AddrInfoOp() = default;
  std::unique_ptr<Context> context_;
  std::optional<ReactorRef> ref_;
};

struct ReconfirmError {
  enum class Kind : std::uint8_t { Nul, DnsSd, Proto };
  Kind kind = Kind::DnsSd;
  DnsSdError dns_sd;
  std::string detail;
  std::string debug() const;
};

// Asks the daemon to verify the PTR record from `service_type` to `full_name`; if the instance no
// longer answers the daemon flushes it and the browse reports it removed.
std::expected<void, ReconfirmError> reconfirm(const DnsSdApi& api, std::string_view service_type,
                                              std::uint32_t interface_index, std::string_view full_name);

}  // namespace zelto::discovery_mdns::system
