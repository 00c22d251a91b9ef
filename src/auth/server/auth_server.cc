/*
 * Signs identity tokens and in-band certificates for a local login server, checks sync tokens, and
 * passes permission questions on to the backend. Signing and token checks read fields set at
 * construction, so they need no backend. The two backend queries first borrow it from a cell that
 * shutdown() empties, and report a failed borrow apart from an error the backend itself returned.
 * The free functions at the end turn token keys into in-band keys, and make_dev_key_server joins
 * them to the constructor.
 */
#include "auth/server/auth_server.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "auth/identity_data/in_band.h"
#include "auth/text/base64.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::auth::server {

namespace {

// Order and duplicates of the input are kept. A compressed P-256 point has 33 bytes, so its base64
// text has 44 characters and no padding.
std::vector<std::string> ca_key_texts(const std::vector<keys::RemotePeerKey>& keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    const auto point = k.to_compressed_bytes();
    out.push_back(text::base64_encode(point));
  }
  return out;
}

std::vector<jwt::Audience> token_audiences(const std::vector<dto::Audience>& aud) {
  // A token carries only the audiences every token reader knows. The readers take "sync", "http"
  // and "challenge" and refuse the claims for anything else (another audience's written form is
  // an object, which no reader takes either), so a token naming one would let the login succeed
  // with a token that every peer then refuses. What is left out grants nothing: no reader asks
  // for another audience.
  std::vector<jwt::Audience> out;
  // Order and repeats survive the filter: {Sync, Other, Http} gives {Sync, Http}, and a list of
  // nothing but Other gives an empty list, not an error.
  for (const auto& a : aud) {
    switch (a.kind()) {
      case dto::Audience::Kind::Sync: out.push_back(jwt::Audience::Sync); break;
      case dto::Audience::Kind::Http: out.push_back(jwt::Audience::Http); break;
      case dto::Audience::Kind::Challenge: out.push_back(jwt::Audience::Challenge); break;
      case dto::Audience::Kind::Other: break;
    }
  }
  return out;
}

}  // namespace

// Fields are initialized in the order the class declares them, not in the order written here.
// in_band_ca_keys_ is declared before in_band_verifying_keys_, so the texts are computed while the
// parameter still holds its keys; swapping the two declarations would compute them from a
// moved-from vector. The channel's first half, the sender, is kept, and readers get their
// receivers later through subscribe().
AuthServer::AuthServer(std::shared_ptr<const Backend> backend, keys::LocalPeerKey in_band_key,
                       std::vector<keys::RemotePeerKey> in_band_verifying_keys, jwt::EncodingKey jwt_signing_key,
                       std::vector<jwt::DecodingKey> jwt_verifying_keys)
    : backend_(std::move(backend)),
      jwt_signing_key_(std::move(jwt_signing_key)),
      jwt_verifying_keys_(std::move(jwt_verifying_keys)),
      in_band_key_(std::move(in_band_key)),
      in_band_ca_keys_(ca_key_texts(in_band_verifying_keys)),
      in_band_verifying_keys_(runtime::watch::channel(std::move(in_band_verifying_keys)).first) {}

// The shared pointer made here is what enable_shared_from_this relies on; a server built directly
// as a local object has no owner for shared_from_this() to return.
std::shared_ptr<AuthServer> AuthServer::create(std::shared_ptr<const Backend> backend, keys::LocalPeerKey in_band_key,
                                               std::vector<keys::RemotePeerKey> in_band_verifying_keys,
                                               jwt::EncodingKey jwt_signing_key,
                                               std::vector<jwt::DecodingKey> jwt_verifying_keys) {
  return std::make_shared<AuthServer>(std::move(backend), std::move(in_band_key), std::move(in_band_verifying_keys),
                                      std::move(jwt_signing_key), std::move(jwt_verifying_keys));
}

// The write takes no lock and signing_private_key() returns a reference to this same field, so the
// call has to come before other threads can reach the server.
void AuthServer::set_signing_private_key(std::string pem) { signing_private_key_ = std::move(pem); }

std::expected<jwt::SyncTokenClaims, jwt::VerificationError> AuthServer::verify_token_for_ws_sync(
    std::string_view token) const {
  // Built once, on the first call; the language makes that initialization thread-safe, so
  // concurrent checks can share it.
  static const std::string sync[] = {"sync"};
  return jwt::verify_sync_token(token, sync, jwt_verifying_keys_);
}

runtime::Task<std::expected<auth::Permission, AuthServerError>> AuthServer::query_permissions_for_roles(
    std::string app_id, std::vector<std::string> roles) const {
  // The borrow is a local of the coroutine, so it lives across the co_await until the backend has
  // answered. The first star opens the expected, the second reaches the shared pointer inside the
  // borrow.
  auto backend = backend_.try_borrow_to("query permissions for roles");
  if (!backend) co_return std::unexpected(AuthServerError::until_shutdown(backend.error()));
  auto permission = co_await (**backend)->query_permissions_for_roles(std::move(app_id), std::move(roles));
  if (!permission) co_return std::unexpected(AuthServerError::backend(std::move(permission.error())));
  co_return std::move(*permission);
}

runtime::Task<std::expected<bool, AuthServerError>> AuthServer::is_auth_enforced() const {
  // A failed borrow or a backend error is returned as an error and never turned into false, so the
  // caller can't mistake "unknown" for "not enforced".
  auto backend = backend_.try_borrow_to("determine if auth is enforced");
  if (!backend) co_return std::unexpected(AuthServerError::until_shutdown(backend.error()));
  auto enforced = co_await (**backend)->is_auth_enforced();
  if (!enforced) co_return std::unexpected(AuthServerError::backend(std::move(enforced.error())));
  co_return *enforced;
}

auth::Permission AuthServer::apply_zelto_permissions(auth::Permission permission, const base::PeerPubkey* peer) {
  return auth::Permission::mixin_zelto_permissions(std::move(permission), peer);
}

std::expected<std::string, AuthServerError> AuthServer::sign_new_identity_token(
    std::optional<std::string> zelto_identity, std::string zelto_id_hash, std::optional<std::string> app_id,
    dto::Timestamp iat, dto::Timestamp exp, std::vector<dto::Audience> aud,
    std::optional<std::vector<std::string>> roles) const {
  auto span = logging::Span(logging::Level::Info, "sign_new_identity_token");
  auto entered = span.enter();
  auto token = jwt::sign_new_identity_token(jwt_signing_key_, "1", std::move(app_id), std::move(zelto_identity),
                                            std::move(zelto_id_hash), token_audiences(aud), iat, exp, std::move(roles));
  // Whatever made the signing fail, callers get the single kind FailedToCreateJwt.
  if (!token) {
    auto e = AuthServerError::jwt(AuthServerError::JwtKind::FailedToCreateJwt);
    ZLOG_ERROR("zelto::auth::server", "sign_new_identity_token failed", logging::field("error", e.message()));
    return std::unexpected(std::move(e));
  }
  return std::move(*token);
}

std::expected<std::string, AuthServerError> AuthServer::sign_identity_token_for(
    const identity_data::IssuedIdentityData& issued, dto::Timestamp issued_at, dto::Timestamp expiry) const {
  // The hash is already base64 text and goes in as it is, while the serialized data is encoded
  // here. issued.identity_data is dereferenced without a check, so it must be set. The nullopt
  // roles show up in the token as a null claim.
  return sign_new_identity_token(text::base64_encode(issued.serialized), issued.serialized_hash_b64,
                                 issued.identity_data->app_name, issued_at, expiry,
                                 {dto::Audience::sync(), dto::Audience::http()}, std::nullopt);
}

std::expected<dto::InBand, AuthServerError> AuthServer::sign_in_band_certificate(
    std::string app_id, dto::Timestamp not_before, dto::Timestamp not_after,
    std::span<const std::uint8_t> identity_hash) const {
  auto span = logging::Span(logging::Level::Info, "sign_in_band_certificate");
  auto entered = span.enter();
  using std::chrono::floor;
  using std::chrono::seconds;
  identity_data::InBandPayload payload;
  payload.app_id = std::move(app_id);
  // floor rounds toward the past on both sides of the epoch: 1000.4 s becomes 1000 and -0.5 s
  // becomes -1, where a plain cast would give 0. With the end floored too, the signed window never
  // runs past not_after.
  payload.not_before = floor<seconds>(not_before).time_since_epoch().count();
  payload.expires = floor<seconds>(not_after).time_since_epoch().count();
  payload.holder.assign(identity_hash.begin(), identity_hash.end());
  // The purpose is part of what is signed for, so a verifier has to name InBandCertificate as
  // well.
  auto certificate = identity_data::sign_certificate(payload, in_band_key_, keys::SignaturePurpose::InBandCertificate);
  if (!certificate) {
    auto e = AuthServerError::other(certificate.error().message());
    ZLOG_ERROR("zelto::auth::server", "sign_in_band_certificate failed", logging::field("error", e.message()));
    return std::unexpected(std::move(e));
  }
  // The expiry handed back is not_after as passed in, fractions included; the signed payload holds
  // the whole seconds.
  return dto::InBand{certificate->to_text(), not_after, in_band_ca_keys_};
}

runtime::Task<shutdown::Residue> AuthServer::shutdown() const {
  // The keys and texts hold nothing to release; only the backend cell is emptied.
  co_return co_await backend_.shutdown();
}

std::expected<keys::LocalPeerKey, keys::Error> in_band_key_from_pkcs8(std::span<const std::uint8_t> der) {
  // d2i_AutoPrivateKey moves the pointer it is given past the bytes it read, so it gets this copy.
  const unsigned char* p = der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())), &EVP_PKEY_free);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return std::unexpected(keys::Error::invalid_key("not an EC private key"));
  // Starting from null makes OpenSSL allocate the number, which this function then owns and has to
  // free.
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1 || d == nullptr) {
    return std::unexpected(keys::Error::invalid_key("no private scalar"));
  }
  std::array<std::uint8_t, 32> scalar{};
  // The padded form fills from the left: a scalar that needs 31 bytes gets one leading zero byte.
  // An unpadded write would shift it and yield another key. A number too long for the array
  // returns -1.
  const int written = BN_bn2binpad(d, scalar.data(), static_cast<int>(scalar.size()));
  // Freed before the length check, so the early return below doesn't leak the private number.
  BN_clear_free(d);
  if (written != 32) return std::unexpected(keys::Error::invalid_key("scalar longer than 32 bytes"));
  auto local = keys::LocalPeerKey::from_priv_key_raw_bytes(scalar);
  // OPENSSL_cleanse is used because a compiler may drop an ordinary memset on an array that is not
  // read again.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  return local;
}

// The result is held in a local so that the DER bytes of the private key are wiped on success and
// failure alike.
std::expected<keys::LocalPeerKey, keys::Error> in_band_key_from(const jwt::EncodingKey& key) {
  auto der = key.pkcs8_der();
  auto local = in_band_key_from_pkcs8(der);
  OPENSSL_cleanse(der.data(), der.size());
  return local;
}

std::expected<keys::RemotePeerKey, keys::Error> in_band_verifying_key_from(const jwt::DecodingKey& key) {
  return keys::RemotePeerKey::from_pub_key_bytes_raw(key.public_point());
}

// The keys are built in, so a key that fails to load panics instead of becoming an error for the
// caller. The verifying keys keep their order, which becomes the order of in_band_ca_keys().
std::shared_ptr<AuthServer> make_dev_key_server(std::shared_ptr<const Backend> backend) {
  auto in_band_key = in_band_key_from(jwt::dev_in_band_signing_key());
  if (!in_band_key) zelto::panic("the built-in development in-band key loads");
  std::vector<keys::RemotePeerKey> verifying;
  for (const auto& k : jwt::dev_in_band_verifying_keys()) {
    auto v = in_band_verifying_key_from(k);
    if (!v) zelto::panic("the built-in development in-band verifying keys load");
    verifying.push_back(std::move(*v));
  }
  return AuthServer::create(std::move(backend), std::move(*in_band_key), std::move(verifying),
                            jwt::dev_jwt_signing_key(), jwt::dev_jwt_verifying_keys());
}

}  // namespace zelto::auth::server
