/*
 * Turns a request into a started registration or browse by calling the matching `create` function,
 * then wraps the result in its stream. A failure to start comes back as a value in one common
 * error type. Neither coroutine suspends before it returns.
 */
#include "discovery_mdns/system/system_dns_sd.h"

namespace zelto::discovery_mdns::system {

// Stops the build here if the class no longer meets what the platform concept asks for.
static_assert(platform::DnsSdPlatform<SystemDnsSd>);

std::string SystemDnsSdError::text() const {
  return std::visit([](const auto& e) { return e.text(); }, error);
}

std::string SystemDnsSdError::debug() const {
  return std::visit([](const auto& e) { return e.debug(); }, error);
}

runtime::Task<std::expected<SystemDnsSd::RegistrationStream, SystemDnsSdError>> SystemDnsSd::register_service(
    std::optional<transports::Interface> interface, platform::ServiceInfo service) {
  const std::uint32_t index = interface ? interface->index : kInterfaceIndexAny;
  // Copied before `service` is moved into the stream, since the order in which call arguments are
  // evaluated is not fixed.
  const bool is_awdl = service.is_awdl;
  auto registration = ServiceRegistration::create(api_, index, service, is_awdl);
  if (!registration) co_return std::unexpected(SystemDnsSdError{registration.error()});
  co_return RegistrationStream(std::move(service), std::move(*registration), is_awdl);
}

runtime::Task<std::expected<SystemDnsSd::BrowseStream, SystemDnsSdError>> SystemDnsSd::browse(
    std::optional<transports::Interface> interface, platform::BrowseRequest request,
    platform::VerifyReceiver verify) {
  const std::uint32_t index = interface ? interface->index : kInterfaceIndexAny;
  auto browser = Browser::create(api_, index, request, std::move(verify));
  if (!browser) {
    // Tagged as coming from the browse call itself.
    co_return std::unexpected(SystemDnsSdError{BrowserError{BrowserError::Source::Browse, std::move(browser.error())}});
  }
  co_return BrowseStream(std::move(*browser), request.is_awdl);
}

}  // namespace zelto::discovery_mdns::system
