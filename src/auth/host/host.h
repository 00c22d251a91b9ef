// What the authentication client meets outside itself: the host's login provider and validity
// listener, the reason a remote peer gave for refusing a connection, the handle the instance lends
// the client, and the system-information store it publishes to.
//
// The host interfaces may block; the client only calls them on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "auth/keys/signed_info.h"
#include "runtime/task.h"
#include "shutdown/residue.h"

namespace zelto::auth::client {

// Asked for a login whenever the web token needs renewing; `time_left` is zero when there is no
// token or it was refused.
class SdkLoginProvider {
 public:
  virtual ~SdkLoginProvider() = default;
  virtual void authentication_expiring_blocking(std::chrono::nanoseconds time_left) const = 0;
};

// Told which of the two expiring credentials (web token, X.509 identity) are present.
class SdkValidityListener {
 public:
  virtual ~SdkValidityListener() = default;
  virtual void authentication_validity_update_blocking(bool web_valid, bool x509_valid) const = 0;
};

// Receives one code per finished login: 0 success, 1 authentication failed, 2 any other failure,
// 4 no certificate issued.
class StateChangeSink {
 public:
  virtual ~StateChangeSink() = default;
  virtual void send(std::uint8_t code) const = 0;
};

// Why a remote peer refused a physical connection (one byte on the wire).
enum class RejectionReason : std::uint8_t {
  CredentialsExpired = 0,
  CredentialsPremature = 1,
  AuthenticationRevoked = 2,
  UnspecifiedRejection = 3,
};
std::string_view name(RejectionReason reason) noexcept;

// Whatever the instance lends the client to show it is still open; the client only holds it.
using SharedHandle = std::shared_ptr<const void>;

// One system-information namespace: the client sends its signed metadata maps under a key.
class SystemInfoNamespace {
 public:
  virtual ~SystemInfoNamespace() = default;
  virtual void send(std::string_view key, const keys::MetadataMap& map) = 0;
  [[nodiscard]] virtual runtime::Task<shutdown::Residue> shutdown() const;
};

// The instance's system-information service as the client uses it. Registered in the service
// registry by the instance; without it the client publishes nothing there.
class SystemInfoService {
 public:
  virtual ~SystemInfoService() = default;
  // The sender of the namespace; none when the service keeps no store; the error's text when the
  // namespace cannot be registered.
  virtual std::expected<std::shared_ptr<SystemInfoNamespace>, std::string> register_namespace(
      std::string_view name) const = 0;
};

// The registry entry holding the service.
struct AuthSystemInfo {
  static constexpr std::string_view kServiceName = "zelto_auth::client::AuthSystemInfo";
  std::shared_ptr<const SystemInfoService> service;
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;
};

}  // namespace zelto::auth::client
