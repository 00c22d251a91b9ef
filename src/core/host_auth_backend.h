// The local authentication server's backend whose decisions the host makes: each login and each
// refresh is handed to a host callback with a one-use answer, and the request waits (without
// holding a thread) for the answer or for 30 seconds, whichever comes first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "auth/server/backend.h"
#include "runtime/channel.h"

namespace zelto::core {

inline constexpr std::chrono::seconds kHostAuthAnswerTimeout{30};

// The answer to one request, to be given once from any thread; dropping it unanswered fails the
// request. An answer that comes after its request ended is discarded.
template <class Error>
class HostAuthAnswer {
 public:
  using Result = std::expected<auth::server::AuthenticateSuccess, Error>;
  explicit HostAuthAnswer(runtime::oneshot::Sender<Result> tx) : tx_(std::move(tx)) {}

  // The success record as CBOR; bytes that do not decode are logged as `warning` (followed by the
  // decoder's message when `with_reason`) and leave the request unanswered.
  void succeed(std::span<const std::uint8_t> cbor, std::string_view warning, bool with_reason = true);
  void fail(Error error) {
    if (tx_) (void)std::move(*tx_).send(Result(std::unexpect, std::move(error)));
    tx_.reset();
  }

 private:
  std::optional<runtime::oneshot::Sender<Result>> tx_;
};

using HostLoginAnswer = HostAuthAnswer<auth::server::BackendError>;
using HostRefreshAnswer = HostAuthAnswer<auth::server::RefreshError>;

class HostAuthBackend final : public auth::server::Backend {
 public:
  // Each callback gets the answer and the request's CBOR bytes, valid only during the call; it
  // returns at once and answers later. What the callbacks hold is released with the backend.
  using LoginCallback = std::function<void(std::unique_ptr<HostLoginAnswer>, std::span<const std::uint8_t>)>;
  using RefreshCallback = std::function<void(std::unique_ptr<HostRefreshAnswer>, std::span<const std::uint8_t>)>;

  HostAuthBackend(LoginCallback login, RefreshCallback refresh)
      : login_(std::move(login)), refresh_(std::move(refresh)) {}

  runtime::Task<std::expected<auth::server::AuthenticateSuccess, auth::server::BackendError>> authenticate(
      auth::server::BackendAuthenticateRequest request, std::optional<base::PeerPubkey> peer_key) const override;
  runtime::Task<std::expected<auth::server::AuthenticateSuccess, auth::server::RefreshError>> validate_refresh(
      auth::server::RefreshRequest request) const override;
  runtime::Task<std::expected<bool, auth::server::BackendError>> is_auth_enforced() const override;
  runtime::Task<bool> are_light_jwts_allowed() const override;
  runtime::Task<std::expected<auth::Permission, auth::server::BackendError>> query_permissions_for_roles(
      std::string app_id, std::vector<std::string> roles) const override;
  runtime::Task<std::expected<void, auth::server::BackendError>> persist_user_login_record(
      auth::server::UserLoginRecord record) const override;

  // The CBOR the refresh callback gets: a map with the single entry "refreshToken".
  static std::vector<std::uint8_t> refresh_request_cbor(const auth::server::RefreshRequest& request);

 private:
  LoginCallback login_;
  RefreshCallback refresh_;
};

}  // namespace zelto::core
