// What every user of the platform's DNS-SD service in this back-end shares: the mapping of its
// error codes, the owning wrapper of a request handle whose socket the runtime's reactor drives
// (no thread of its own), and the classification of the errors that call for a reaction of their
// own (missing permission, a dead daemon connection) with the messages shown to app developers.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "discovery_mdns/system/api.h"
#include "runtime/task.h"

namespace zelto::discovery_mdns::system {

inline constexpr std::string_view kSystemTarget = "zelto_discovery_mdns::system";
inline constexpr std::string_view kSysTarget = "zelto_discovery_mdns::system::sys";

// One variant per known code of the platform, from -65537 down to -65572 (-65546 is not one of
// them); any other non-zero code is `Other` with the code.
enum class DnsSdErrorKind : std::uint8_t {
  Other,
  Unknown,
  NoSuchName,
  NoMemory,
  BadParam,
  BadReference,
  BadState,
  BadFlags,
  Unsupported,
  NotInitialized,
  AlreadyRegistered,
  NameConflict,
  Invalid,
  Firewall,
  Incompatible,
  BadInterfaceIndex,
  Refused,
  NoSuchRecord,
  NoAuth,
  NoSuchKey,
  NATTraversal,
  DoubleNAT,
  BadTime,
  BadSig,
  BadKey,
  Transient,
  ServiceNotRunning,
  NATPortMappingUnsupported,
  NATPortMappingDisabled,
  NoRouter,
  PollingMode,
  Timeout,
  DefunctConnection,
  PolicyDenied,
  NotPermitted,
  StaleData,
};

struct DnsSdError {
  DnsSdErrorKind kind = DnsSdErrorKind::Other;
  // The raw code; the one `Other` carries.
  ApiErrorCode code = 0;

  // "NameConflict", or "Other(-65546)"; the debug form is the same.
  std::string text() const;
  friend bool operator==(const DnsSdError&, const DnsSdError&) = default;
};

using DnsSdResult = std::expected<void, DnsSdError>;

// The one mapping of every code the API returns or hands to a callback: 0 is success.
DnsSdResult map_code(ApiErrorCode code) noexcept;

// "Encountered a DNS-SD error: `NoAuth`".
std::string dns_sd_error_text(const DnsSdError& error);

// Owns one request handle; always boxed, so its address stays put while the reactor holds it.
class DnsSdRef {
 public:
  // Takes a valid handle over and puts its socket into non-blocking mode; a failure to change the
  // mode is only logged (the socket then keeps blocking).
  static std::unique_ptr<DnsSdRef> wrap(ApiPtr api, ApiRef raw);
  DnsSdRef(const DnsSdRef&) = delete;
  DnsSdRef& operator=(const DnsSdRef&) = delete;
  // Deallocates the handle, exactly once.
  ~DnsSdRef();

  // Reads and dispatches the waiting replies; the callbacks run inside, on this thread.
  DnsSdResult process() const;
  // Asked anew every time.
  int raw_fd() const;
  ApiRef raw() const noexcept { return raw_; }
  const DnsSdApi& api() const noexcept { return *api_; }

 private:
  DnsSdRef(ApiPtr api, ApiRef raw) : api_(std::move(api)), raw_(raw) {}
  ApiPtr api_;
  ApiRef raw_;
};

// A `DnsSdRef` whose socket is registered with the runtime's reactor. Dropping it deregisters the
// socket first and only then deallocates the handle, which closes the socket.
class ReactorRef {
 public:
  // On the calling task's runtime. A refused registration drops (deallocates) the handle.
  static std::expected<ReactorRef, std::error_code> register_ref(std::unique_ptr<DnsSdRef> ref);
  ReactorRef(ReactorRef&&) noexcept = default;
  ReactorRef& operator=(ReactorRef&&) noexcept;
  ~ReactorRef();

  // Waits until the socket is readable. Readiness is looked at after the wait is armed, so
  // replies that arrived before it (which an edge-triggered reactor reports only once) are not
  // missed; each readiness is consumed by the wait that reports it, and a reported one is looked
  // at again, since the reactor may report an edge whose reply was already processed.
  runtime::Task<std::error_code> readable();
  // Whether a reply is waiting now, without waiting.
  bool readable_now() const;
  DnsSdResult process() const { return ref_->process(); }
  const DnsSdRef& ref() const noexcept { return *ref_; }

 private:
  ReactorRef() = default;
  void release() noexcept;
  std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor_;
  std::unique_ptr<DnsSdRef> ref_;
};

// Developers see these when the platform refuses DNS-SD for lack of permission. The service
// type in them is the default one whatever service name is configured, and the two texts about a
// missing declaration name the list by what it holds, the app's declared DNS-SD services, rather
// than by the platform's own key for it.
inline constexpr std::string_view MISSING_SERVICE_DECLARATION_MESSAGE =
    "Zelto does not have permission to use DNS-SD. Please verify that '_http-alt._tcp.' is listed under the "
    "app's declared DNS-SD services in your app's Info.plist.";
inline constexpr std::string_view USER_DENIED_PERMISSION_MESSAGE =
    "Zelto does not have permission to use DNS-SD. Please verify that local network permissions are turned on for "
    "this app.";
inline constexpr std::string_view AWDL_MISSING_SERVICE_DECLARATION_MESSAGE =
    "Zelto does not have permission to use AWDL. Please verify that '_http-alt._tcp.' is listed under the app's "
    "declared DNS-SD services in your app's Info.plist.";
inline constexpr std::string_view AWDL_USER_DENIED_PERMISSION_MESSAGE =
    "Zelto does not have permission to use AWDL. Please verify that the local network permissions are turned on for "
    "this app.";

inline constexpr std::string_view kDefunctMessage = "DNS-SD connection is defunct, subsystem restart required";

// A permission failure's message: its constant's name (the event's field) and text.
struct PermissionMessage {
  std::string_view name;
  std::string_view text;
};

// The message of a permission failure (NoAuth, PolicyDenied) in the LAN or the AWDL wording;
// nothing for any other error.
std::optional<PermissionMessage> permission_message(const DnsSdError& error, bool is_awdl) noexcept;

// Logs a permission failure at warn level (the error and the message's field) and counts it.
void report_permission_failure(const PermissionMessage& message, std::string error_debug);

}  // namespace zelto::discovery_mdns::system
