// The back-end over the platform's DNS-SD service. It keeps no connection of its own: each
// registration and each browse opens what it needs through the function table, so a restart
// after a defunct connection simply makes a new value.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "discovery_mdns/platform/platform.h"
#include "discovery_mdns/system/api.h"
#include "discovery_mdns/system/browser.h"
#include "discovery_mdns/system/registrar.h"

namespace zelto::discovery_mdns::system {

// Why `register_service` or `browse` could not start; its text is the held error's.
struct SystemDnsSdError {
  std::variant<RegistrarError, BrowserError> error;

  std::string text() const;
  std::string debug() const;
};

class SystemDnsSd {
 public:
  using Error = SystemDnsSdError;
  using RegistrationStream = system::RegistrationStream;
  using BrowseStream = system::BrowseStream;

  // Over this host's DNS-SD service: none here, so every operation fails to start.
  SystemDnsSd() : api_(unavailable_api()) {}
  explicit SystemDnsSd(ApiPtr api) : api_(std::move(api)) {}

  // Starts the browse of `request`, restricted to `interface` when one is given; the stream's
  // found services are reconfirmed on the requests that come through `verify`.
  runtime::Task<std::expected<BrowseStream, Error>> browse(std::optional<transports::Interface> interface,
                                                           platform::BrowseRequest request,
                                                           platform::VerifyReceiver verify);

  // Sends the records at once, without waiting for the daemon; the stream reports their fate.
  runtime::Task<std::expected<RegistrationStream, Error>> register_service(
      std::optional<transports::Interface> interface, platform::ServiceInfo service);

 private:
  ApiPtr api_;
};

}  // namespace zelto::discovery_mdns::system
