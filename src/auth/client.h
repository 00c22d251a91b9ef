// The authentication client, as far as the instance runs without a network: it knows the app id
// and the local peer's key for the identity the instance opened with.
//
// Every identity kind gets a peer key pair of its own when the client is made; the key is not
// kept on disk, so the local peer id changes with every opening.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "auth/identity_config.h"
#include "auth/identity_source.h"

namespace zelto::auth::client {

class AuthClient final : public identity_source::IdentitySourceIfc {
 public:
  // Logs "initializing auth client" with the identity, then builds the client of its kind.
  static std::expected<std::shared_ptr<AuthClient>, AuthClientError> create(identity_config::IdentityConfig identity);

  const types::PeerId& peer_id() const override { return peer_id_; }
  const std::string& app_id() const override { return app_id_; }
  const identity_config::IdentityConfig& identity() const noexcept { return identity_; }

  AuthClient(identity_config::IdentityConfig identity, std::string app_id, types::PeerId peer_id)
      : identity_(std::move(identity)), app_id_(std::move(app_id)), peer_id_(std::move(peer_id)) {}

 private:
  identity_config::IdentityConfig identity_;
  std::string app_id_;
  types::PeerId peer_id_;
};

// "online_with_authentication", "online_playground", "offline_playground", "shared_key", "manual",
// "server_only", "unit_test".
std::string_view auth_kind(const identity_config::IdentityConfig& identity) noexcept;

}  // namespace zelto::auth::client
