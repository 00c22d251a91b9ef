#include "peer/subsystems/auth.h"

namespace zelto::peer::subsystems {

runtime::Task<void> AuthSubsystem::set_auth_server(std::optional<AuthServerHandle> server) const {
  AuthServerSlot slot = auth_server_;
  std::optional<AuthServerHandle> previous;
  {
    auto guard = co_await slot->lock();
    previous = std::exchange(*guard, std::move(server));
  }
  // Released outside the slot, so that a server's last release never runs under the mutex.
  previous = std::nullopt;
}

runtime::Task<std::optional<AuthSubsystem::AuthServerHandle>> AuthSubsystem::auth_server() const {
  AuthServerSlot slot = auth_server_;
  auto guard = co_await slot->lock();
  co_return *guard;
}

runtime::Task<shutdown::Residue> AuthSubsystem::shutdown() const {
  std::vector<shutdown::Residue> parts;
  shutdown::Residue registry = co_await registry_.shutdown();
  parts.push_back(std::move(registry));
  AuthServerSlot slot = auth_server_;
  auto guard = co_await slot->lock();
  if (guard->has_value() && **guard) {
    shutdown::Residue residue = co_await (**guard)->shutdown();
    parts.push_back(std::move(residue));
  } else {
    parts.emplace_back();
  }
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::peer::subsystems
