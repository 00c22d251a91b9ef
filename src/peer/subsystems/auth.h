// The peer's authentication side: the local authentication server that the HTTP listener serves,
// held in one slot that the peer operations replace before each start of the listener and clear
// before each stop.
#pragma once

#include <memory>

#include "auth/server/auth_server.h"
#include "peer/subsystems/transport/transport_subsystem.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"

namespace zelto::peer::subsystems {

class AuthSubsystem {
 public:
  // An asynchronous mutex, shared with the transport subsystem: the HTTP listener's start waits
  // for a replacement in progress instead of blocking the runtime thread it runs on.
  using AuthServerSlot = transport::AuthServerSlot;
  using AuthServerHandle = transport::AuthServerHandle;

  explicit AuthSubsystem(service_registry::ServiceRegistry registry)
      : registry_(std::move(registry)), auth_server_(transport::new_auth_server_slot()) {}

  const AuthServerSlot& auth_server_slot() const noexcept { return auth_server_; }

  // Replaces the stored server (none clears it); the previous handle is released here.
  runtime::Task<void> set_auth_server(std::optional<AuthServerHandle> server) const;
  // The stored server, if any.
  runtime::Task<std::optional<AuthServerHandle>> auth_server() const;

  // The registry first, then the stored server, if one is set.
  [[nodiscard]] runtime::Task<shutdown::Residue> shutdown() const;

 private:
  service_registry::ServiceRegistry registry_;
  AuthServerSlot auth_server_;
};

}  // namespace zelto::peer::subsystems
