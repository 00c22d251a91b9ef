// What the server's tests share: a backend whose answers a test sets and whose calls it reads,
// a client's signed login, and a clock on virtual time well after the epoch.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "auth/server/auth_server.h"
#include "auth/text/base64.h"
#include "time/virtual_time.h"

namespace zelto::auth::server::testing {

class FakeBackend final : public Backend {
 public:
  // Set before the server is used.
  std::expected<AuthenticateSuccess, BackendError> answer = std::unexpected(BackendError{});
  bool light_allowed = false;
  std::expected<auth::Permission, BackendError> role_permission = allow_everything_permission();
  std::optional<BackendError> persist_error;

  // Read after the calls.
  std::vector<BackendAuthenticateRequest> requests() const { return locked(requests_); }
  std::vector<std::optional<base::PeerPubkey>> peer_keys() const { return locked(peer_keys_); }
  std::vector<std::pair<std::string, std::vector<std::string>>> role_queries() const { return locked(role_queries_); }
  std::vector<UserLoginRecord> persisted() const { return locked(persisted_); }
  int light_questions() const {
    std::lock_guard l(mu_);
    return light_questions_;
  }

  runtime::Task<std::expected<AuthenticateSuccess, BackendError>> authenticate(
      BackendAuthenticateRequest request, std::optional<base::PeerPubkey> peer_key) const override {
    {
      std::lock_guard l(mu_);
      requests_.push_back(std::move(request));
      peer_keys_.push_back(std::move(peer_key));
    }
    co_return answer;
  }
  runtime::Task<std::expected<AuthenticateSuccess, RefreshError>> validate_refresh(RefreshRequest) const override {
    co_return std::unexpected(RefreshError::Rejected);
  }
  runtime::Task<std::expected<bool, BackendError>> is_auth_enforced() const override { co_return true; }
  runtime::Task<bool> are_light_jwts_allowed() const override {
    {
      std::lock_guard l(mu_);
      ++light_questions_;
    }
    co_return light_allowed;
  }
  runtime::Task<std::expected<auth::Permission, BackendError>> query_permissions_for_roles(
      std::string app_id, std::vector<std::string> roles) const override {
    {
      std::lock_guard l(mu_);
      role_queries_.emplace_back(std::move(app_id), std::move(roles));
    }
    co_return role_permission;
  }
  runtime::Task<std::expected<void, BackendError>> persist_user_login_record(UserLoginRecord record) const override {
    {
      std::lock_guard l(mu_);
      persisted_.push_back(std::move(record));
    }
    if (persist_error) co_return std::unexpected(*persist_error);
    co_return std::expected<void, BackendError>{};
  }

 private:
  template <class T>
  T locked(const T& v) const {
    std::lock_guard l(mu_);
    return v;
  }
  mutable std::mutex mu_;
  mutable std::vector<BackendAuthenticateRequest> requests_;
  mutable std::vector<std::optional<base::PeerPubkey>> peer_keys_;
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> role_queries_;
  mutable std::vector<UserLoginRecord> persisted_;
  mutable int light_questions_ = 0;
};

// A backend's success: a permission to read one collection, audiences "sync" and "http".
inline AuthenticateSuccess success_answer(dto::Timestamp expires) {
  AuthenticateSuccess s;
  s.permission.ql_version = types::QlKind::Zql;
  s.permission.read.queries_by_collection["tasks"] = {"true"};
  s.user_id = "user-1";
  s.user_info = {{"name", "Ann"}};
  s.access_expires = expires;
  s.audiences = {dto::Audience::sync(), dto::Audience::http()};
  return s;
}

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The login request of a client that signed the challenge token with its peer key.
inline dto::AuthenticateRequest signed_login(const std::string& challenge, const keys::LocalPeerKey& peer,
                                             std::string app_id = "app.example") {
  dto::AuthenticateRequest r;
  r.app_id = std::move(app_id);
  r.credentials = dto::BasicCredentials{"ann", "secret"};
  r.provider = "password";
  r.site_id = 77;
  const auto signature = peer.sign(keys::SignaturePurpose::LoginKeyVerification, bytes_of(challenge));
  r.challenge = {challenge, text::base64_encode(signature), text::base64_encode(peer.public_key().bytes())};
  return r;
}

// Whole seconds since the epoch on the test's clock.
inline std::int64_t now_seconds() {
  return std::chrono::floor<std::chrono::seconds>(time::datetime()).time_since_epoch().count();
}

inline dto::Timestamp now_timestamp() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(time::datetime()); }

// Virtual time moved to the year 2030: far from the epoch, so no time a test reads is negative.
inline void to_2030(time::VirtualTime& vt) { vt.advance(std::chrono::seconds(1'893'456'000)); }

}  // namespace zelto::auth::server::testing
