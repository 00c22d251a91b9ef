// The login flow of the local authentication server: challenges, logins with a signed challenge,
// HTTP logins, and the identity data issued for the backend's answer.
#include <openssl/rand.h>

#include "auth/keys/signed_info.h"
#include "auth/server/auth_server.h"
#include "auth/text/base64.h"
#include "cbor/codec.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "time/instant.h"

namespace zelto::auth::server {

namespace {

constexpr std::string_view kTarget = "zelto::auth::server";

dto::Timestamp utc_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(time::datetime()); }

// Rounds down to the second, the unit in which the challenge's time claims are compared.
std::int64_t whole_seconds(dto::Timestamp t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// A failing source ends in a panic, so no caller can go on with a buffer that is still all zeros.
// The size is narrowed to int, which is harmless for the 32 and 8 bytes asked for in this code.
void secure_random(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) zelto::panic("the secure random source works");
}

// The error event of an operation, inside its span.
AuthServerError logged(const logging::Span& span, std::string_view operation, AuthServerError e) {
  // The event is written before the error is handed back, so a caller can log and return in a
  // single expression.
  span.in_scope([&] {
    ZLOG_ERROR(kTarget, std::string(operation) + " failed", logging::field("error", e.message()));
  });
  return e;
}

// Reinterprets the characters without copying them, so the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Nothing is stored when a challenge is issued: the nonce and the time range travel inside the
// signed token, and the server remembers a nonce only once accept_challenge spends it.
std::expected<std::string, AuthServerError> AuthServer::generate_key_challenge() const {
  auto span = logging::Span(logging::Level::Info, "generate_key_challenge");
  std::array<std::uint8_t, 32> nonce{};
  secure_random(nonce);
  // Starting 30 seconds in the past lets a clock that runs slightly behind still accept the token.
  // The expiry is counted from this earlier start, so the time left to the client is
  // kChallengeLifetime less 30 seconds.
  const auto nbf = utc_now() - std::chrono::seconds(30);
  auto token = jwt::sign_new_challenge_token(jwt_signing_key_, "1", text::base64_encode(nonce), nbf,
                                             nbf + kChallengeLifetime);
  if (!token) return std::unexpected(logged(span, "generate_key_challenge", AuthServerError::jwt(AuthServerError::JwtKind::FailedToCreateJwt)));
  return std::move(*token);
}

// Makes a challenge usable once. Clean-up, lookup and insertion happen under one lock, so of two
// simultaneous logins with the same challenge exactly one succeeds. The clean-up test mirrors the
// caller's time check: with an expiry of 100, a token is still accepted at second 100 and its
// nonce still kept; at 101 the token is refused and the nonce may go.
std::expected<void, AuthServerError> AuthServer::accept_challenge(const jwt::ChallengeTokenClaims& claims,
                                                                  std::int64_t now) const {
  std::lock_guard lock(used_nonces_mutex_);
  // A challenge past its expiry is refused by the time check, so its nonce need not be kept.
  std::erase_if(used_nonces_, [now](const auto& entry) { return entry.second < now; });
  // emplace inserts nothing when the nonce is already there, and its false result is what reveals
  // the repeat.
  if (!used_nonces_.emplace(claims.n_b64, claims.exp).second) {
    return std::unexpected(AuthServerError::invalid_challenge_token("Challenge token was already used",
                                                                    "\"Challenge token was already used\""));
  }
  return {};
}

// Checks the challenge token, its time range, the peer key and the signature, in that order,
// before spending the nonce and asking the backend. The challenge is therefore spent even if the
// backend then refuses, and a retry needs a new one. The request is taken by value so that it
// lives in the coroutine across its suspensions.
runtime::Task<std::expected<dto::AuthenticateResponse, AuthServerError>> AuthServer::handle_auth_request(
    dto::AuthenticateRequest request) const {
  auto span = logging::Span(logging::Level::Info, "handle_auth_request");
  const auto fail = [&span](AuthServerError e) {
    return std::unexpected(logged(span, "handle_auth_request", std::move(e)));
  };
  static const std::string challenge_audience[] = {"challenge"};
  auto claims = jwt::verify_challenge_token(request.challenge.ch_token, challenge_audience, jwt_verifying_keys_);
  if (!claims) co_return fail(AuthServerError::invalid_challenge_token(claims.error().message(), claims.error().debug()));
  // One reading of the clock serves both the range check and accept_challenge, so the two cannot
  // disagree about whether the token has expired.
  const std::int64_t now = whole_seconds(utc_now());
  if (now < claims->nbf || now > claims->exp) {
    co_return fail(AuthServerError::invalid_challenge_token("Outside valid time range", "\"Outside valid time range\""));
  }
  auto peer_key_bytes = text::base64_decode(request.challenge.peer_key_b64);
  if (!peer_key_bytes) {
    // The decoding error is logged separately because invalid_peer_key carries no payload that
    // could hold it. The signature's decoding below does the same.
    span.in_scope([&] {
      ZLOG_WARN(kTarget, "Failed to decode peer key", logging::field("error", peer_key_bytes.error().message()));
    });
    co_return fail(AuthServerError::invalid_peer_key());
  }
  auto peer_key = keys::RemotePeerKey::from_pub_key_bytes_tlv(*peer_key_bytes);
  if (!peer_key) co_return fail(AuthServerError::peer_key(std::move(peer_key.error())));
  auto signature = text::base64_decode(request.challenge.ch_sig_b64);
  if (!signature) {
    span.in_scope([&] {
      ZLOG_WARN(kTarget, "Failed to decode challenge signature", logging::field("error", signature.error().message()));
    });
    co_return fail(AuthServerError::invalid_challenge_signature());
  }
  // The signature covers the token's text exactly as received, not its decoded claims, so the
  // string must reach this point unaltered.
  if (auto v = peer_key->verify(keys::SignaturePurpose::LoginKeyVerification, *signature,
                                as_bytes(request.challenge.ch_token));
      !v) {
    co_return fail(AuthServerError::peer_key(std::move(v.error())));
  }
  // Only a challenge signed by the peer that asked for it spends it: a token seen in passing
  // cannot be used to lock its owner out.
  if (auto once = accept_challenge(*claims, now); !once) co_return fail(std::move(once.error()));
  const base::PeerPubkey peer_pubkey(*peer_key_bytes);

  bool light = false;
  {
    // The block ends this borrow before auth_against_backend takes its own. If the backend can no
    // longer be borrowed, the login ends with the shutdown error.
    auto backend = backend_.try_borrow_to("handle auth request");
    if (!backend) co_return fail(AuthServerError::until_shutdown(backend.error()));
    const bool allowed = co_await (**backend)->are_light_jwts_allowed();
    // A light token needs both the backend's consent and a version other than zero from the
    // client. With consent, version 1 gives a light token, while version 0 or no version gives a
    // full one.
    light = allowed && request.jwt_version && *request.jwt_version != 0;
  }

  BackendAuthenticateRequest backend_request{request.app_id, request.credentials, request.provider, request.site_id};
  auto answer = co_await auth_against_backend(std::move(backend_request), peer_pubkey);
  if (!answer) co_return fail(std::move(answer.error()));

  const std::string identity_b64 = text::base64_encode(answer->issued.serialized);
  const dto::Timestamp iat = utc_now();
  std::optional<std::vector<std::string>> roles;
  // An empty role list is passed on as no list at all.
  if (!answer->roles.empty()) roles = answer->roles;
  auto token = span.in_scope([&] {
    // A light token is signed without the identity data and gets only its hash. The client still
    // receives the data itself, since identity_b64 goes into the response in either case.
    return sign_new_identity_token(light ? std::nullopt : std::optional<std::string>(identity_b64),
                                   answer->issued.serialized_hash_b64, request.app_id, iat, answer->access_expires,
                                   answer->audiences, roles);
  });
  if (!token) co_return fail(std::move(token.error()));
  // The expiry the token carries: whole seconds.
  const dto::Timestamp expiry = std::chrono::floor<std::chrono::seconds>(answer->access_expires);

  std::optional<dto::IssueCertificateResponseSuccess> x509;
  // The certificate is an extra: if issuing it fails, the login still succeeds with `x509` left
  // empty, and the warning is the trace of it. The token is only read here, because it is moved
  // into the response later.
  if (request.include_x509) {
    auto issued = co_await issue_certificate_request(*token, answer->issued.serialized);
    if (issued) {
      x509 = std::move(*issued);
    } else {
      span.in_scope([&] {
        ZLOG_WARN(kTarget, "Failed to issue X.509 certificate", logging::field("error", issued.error().message()));
      });
    }
  }

  std::optional<dto::InBand> in_band;
  // This certificate is optional too. Without a result the response simply has no in-band part.
  if (auto signed_in_band = span.in_scope([&] {
        return sign_in_band_certificate(request.app_id, iat, expiry, answer->issued.serialized_hash);
      })) {
    in_band = std::move(*signed_in_band);
  }

  {
    // The login is recorded before the response is built. If persisting fails, the client gets an
    // error and the token signed above is never sent. A missing user id is recorded as an empty
    // string, and missing metadata as an empty map.
    auto backend = backend_.try_borrow_to("handle auth request");
    if (!backend) co_return fail(AuthServerError::until_shutdown(backend.error()));
    UserLoginRecord record{request.app_id,
                           answer->user_id.value_or(""),
                           answer->roles,
                           peer_pubkey,
                           answer->identity_service_metadata.value_or(keys::MetadataMap{}),
                           expiry,
                           expiry};
    auto persisted = co_await (**backend)->persist_user_login_record(std::move(record));
    if (!persisted) co_return fail(AuthServerError::backend(std::move(persisted.error())));
  }

  dto::AuthenticateResponseSuccess success;
  success.user_id = answer->user_id;
  success.identity_b64 = identity_b64;
  success.access_token = std::move(*token);
  success.access_expiry = expiry;
  success.in_band = std::move(in_band);
  success.audiences = {dto::Audience::sync()};
  success.client_info = std::move(answer->client_info);
  success.x509 = std::move(x509);
  co_return dto::AuthenticateResponse(std::move(success));
}

// The login for plain HTTP use has no challenge and no peer key: it always presents a third-party
// token to the backend, and the resulting identity is bound to no peer.
runtime::Task<std::expected<dto::HttpAuthenticateResponseSuccess, AuthServerError>> AuthServer::handle_http_auth_request(
    dto::HttpAuthenticateRequest request) const {
  auto span = logging::Span(logging::Level::Info, "handle_http_auth_request");
  const auto fail = [&span](AuthServerError e) {
    return std::unexpected(logged(span, "handle_http_auth_request", std::move(e)));
  };
  std::array<std::uint8_t, 8> site{};
  secure_random(site);
  std::uint64_t site_id = 0;
  // Joins the eight random bytes with the first as the most significant, filling the 64 bits
  // exactly. Six zero bytes followed by 1 and 2 would give 1 << 8 | 2 = 258.
  for (std::uint8_t b : site) site_id = site_id << 8 | b;
  BackendAuthenticateRequest backend_request{request.app_id, dto::ThirdPartyTokenCredentials{request.token},
                                             request.provider, site_id};
  auto answer = co_await auth_against_backend(std::move(backend_request), std::nullopt);
  if (!answer) co_return fail(std::move(answer.error()));
  // The backend must have granted the HTTP audience explicitly. The token is then signed for that
  // audience alone, even if the answer lists others.
  const bool has_http = std::any_of(answer->audiences.begin(), answer->audiences.end(),
                                    [](const dto::Audience& a) { return a.kind() == dto::Audience::Kind::Http; });
  if (!has_http) co_return fail(AuthServerError::no_http_audience());
  std::optional<std::vector<std::string>> roles;
  if (!answer->roles.empty()) roles = answer->roles;
  auto token = span.in_scope([&] {
    return sign_new_identity_token(text::base64_encode(answer->issued.serialized), answer->issued.serialized_hash_b64,
                                   request.app_id, utc_now(), answer->access_expires, {dto::Audience::http()}, roles);
  });
  if (!token) co_return fail(std::move(token.error()));
  co_return dto::HttpAuthenticateResponseSuccess{std::move(*token), answer->access_expires};
}

// The part both logins share: asks the backend, settles the effective permission and issues the
// identity data. Errors are logged here under this operation and again by the caller's own `fail`,
// so one refusal appears twice in the log.
runtime::Task<std::expected<BackendAuthResult, AuthServerError>> AuthServer::auth_against_backend(
    BackendAuthenticateRequest request, std::optional<base::PeerPubkey> peer_key) const {
  auto span = logging::Span(logging::Level::Info, "auth_against_backend");
  const auto fail = [&span](AuthServerError e) {
    return std::unexpected(logged(span, "auth_against_backend", std::move(e)));
  };
  // Copied now because the request is moved into the backend call below, while both values are
  // needed afterwards.
  const std::string app_id = request.app_id;
  const std::uint64_t site_id = request.site_id;
  std::optional<AuthenticateSuccess> answer;
  {
    auto backend = backend_.try_borrow_to("authenticate");
    if (!backend) co_return fail(AuthServerError::until_shutdown(backend.error()));
    auto authenticated = co_await (**backend)->authenticate(std::move(request), peer_key);
    if (!authenticated) co_return fail(AuthServerError::backend(std::move(authenticated.error())));
    answer = std::move(*authenticated);
  }

  std::optional<std::vector<std::uint8_t>> si;
  // Metadata from the backend is signed with the server's in-band key before it enters the
  // identity data; without metadata the field stays unset.
  if (answer->identity_service_metadata) {
    auto signed_info = keys::SignedInfo::from_unsigned_map(*answer->identity_service_metadata, in_band_key_,
                                                           keys::SignaturePurpose::IdentityServiceInfo);
    if (!signed_info) co_return fail(AuthServerError::other(signed_info.error().message()));
    si = signed_info->to_encoded_vec();
  }

  // A language number above 1 names rules this side cannot read: the answer is well formed, the
  // permission in it is not one a login can grant.
  const auto unsupported = [](const std::optional<std::uint8_t>& version) { return version && *version > 1; };
  auth::Permission permission = answer->permission;
  // Roles take precedence: the permission looked up for them replaces the backend's own, whose
  // language version then does not matter. With version 2, an answer with roles goes on, while one
  // without roles is refused.
  if (!answer->roles.empty()) {
    auto for_roles = co_await query_permissions_for_roles(app_id, answer->roles);
    if (!for_roles) co_return fail(std::move(for_roles.error()));
    permission = std::move(*for_roles);
  } else if (unsupported(answer->permission_ql_version)) {
    co_return fail(AuthServerError::unsupported_auth_language(*answer->permission_ql_version));
  }
  // Runs after either source of the permission, so the mixed-in rules apply to both. The pointer
  // is null for an HTTP login and otherwise refers to this function's own copy of the key.
  permission = auth::Permission::mixin_zelto_permissions(std::move(permission), peer_key ? &*peer_key : nullptr);

  identity_data::IdentityDataFields fields;
  fields.app_name = app_id;
  fields.site_id = site_id;
  fields.user_id = answer->user_id;
  fields.permission = identity_data::Permission{cbor::to_bytes(permission)};
  fields.user_info = answer->user_info;
  fields.si = si;
  fields.pk = peer_key;
  // A subauthority permission gets its own version check, and it cannot be combined with the
  // wildcard app name.
  if (answer->subauthority_permissions) {
    if (unsupported(answer->subauthority_ql_version)) {
      co_return fail(AuthServerError::unsupported_auth_language(*answer->subauthority_ql_version));
    }
    if (fields.app_name == identity_data::kWildcardAppName) {
      co_return fail(AuthServerError::other(
          identity_data::IdentityDataError(identity_data::IdentityDataError::Kind::WildcardSubauthority).message()));
    }
    fields.subauthority = identity_data::Permission{cbor::to_bytes(*answer->subauthority_permissions)};
  }
  identity_data::IssuedIdentityData issued = identity_data::IdentityData(std::move(fields)).issue();

  // The answer is emptied only here, after the identity fields have taken their copies; moving any
  // of these earlier would issue an identity with blank parts. `permission` was likewise encoded
  // above before being moved. The values are matched by position, so their order must follow
  // BackendAuthResult.
  BackendAuthResult result{std::move(answer->roles),
                           std::move(answer->audiences),
                           std::move(answer->user_id),
                           std::move(answer->user_info),
                           std::move(answer->client_info),
                           answer->access_expires,
                           std::move(permission),
                           std::move(issued),
                           std::move(answer->identity_service_metadata)};
  co_return result;
}

}  // namespace zelto::auth::server
