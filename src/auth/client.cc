/*
 * Builds a peer's authentication client from an identity configuration and turns its signing key
 * into a certified TLS key. AuthClient::create derives the app id, peer key and site id from the
 * configured kind, and the constructor puts key, public key, site id and signed metadata into
 * watch channels that later calls borrow from or replace. Permission questions go to a registry
 * behind an async read/write lock. get_cert_resolver extracts the current key's raw scalar and
 * hands it to CertificateResolver::create, which pairs it with a chain only if the leaf certifies
 * that same key. Key changes pass through install_peer_key, which updates both key channels under
 * one mutex.
 */
#include "auth/client.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <variant>
#include <vector>

#include "auth/identity_data/in_band.h"
#include "auth/x509/ossl.h"
#include "cbor/codec.h"
#include "configuration/lowercase.h"
#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::auth {

namespace client {

// The inverse is identity_type_from_name, which finds a type by comparing against these strings,
// so changing one changes what that lookup accepts.
std::string_view name(IdentityType t) noexcept {
  switch (t) {
    case IdentityType::OnlineWithAuthentication: return "OnlineWithAuthentication";
    case IdentityType::OnlinePlayground: return "OnlinePlayground";
    case IdentityType::OfflinePlayground: return "OfflinePlayground";
    case IdentityType::SharedKey: return "SharedKey";
    case IdentityType::Manual: return "Manual";
    case IdentityType::ManualV1: return "ManualV1";
    case IdentityType::ServerOnly: return "ServerOnly";
    case IdentityType::UnitTest: return "UnitTest";
  }
  // Reached only for a value that matches no enumerator, such as an integer cast to the enum.
  return "Unknown";
}

std::optional<IdentityType> identity_type_from_name(std::string_view text) noexcept {
  // Tries each value from 0 up to UnitTest and compares exactly, so case matters. UnitTest is the
  // upper bound: an enumerator numbered above it would not be found until this limit is moved.
  for (std::uint8_t v = 0; v <= static_cast<std::uint8_t>(IdentityType::UnitTest); ++v) {
    if (name(static_cast<IdentityType>(v)) == text) return static_cast<IdentityType>(v);
  }
  return std::nullopt;
}

// Answers from the cache under the shared lock and takes the exclusive one only on a miss, so
// peers already cached do not hold each other up.
runtime::Task<std::optional<PeerPermissions>> AuthClient::get_peer_permissions(base::PeerPubkey peer) const {
  // Taken once, so the cache test and the full evaluation judge expiry at the same moment, even if
  // the wait for the write lock is long.
  const UtcTime now = utc_now();
  {
    auto registry = co_await permissions_.read();
    if (auto cached = registry->try_get_cached_permissions(peer, now)) co_return std::move(*cached);
  }
  // The read guard ended with the block above; asking for the write lock while still holding it
  // would make this task wait for itself. Another task may fill the entry between the two locks,
  // so nothing learned under the first is relied on here.
  auto registry = co_await permissions_.write();
  co_return registry->get_permissions(peer, now);
}

runtime::Task<PermissionsChangeReceiver> AuthClient::subscribe_to_permission_changes() const {
  auto registry = co_await permissions_.read();
  co_return registry->subscribe_to_permissions_changes();
}

runtime::Task<std::expected<void, PermissionRegistryError>> AuthClient::add_permission_certificate(
    std::vector<std::uint8_t> der) const {
  auto registry = co_await permissions_.write();
  co_return registry->add_certificate(std::move(der));
}

runtime::Task<bool> AuthClient::is_grom_peer(base::PeerPubkey peer) const {
  auto registry = co_await permissions_.read();
  // The clock is read after the lock is obtained, so time spent waiting for it counts towards the
  // peer's validity.
  co_return registry->is_grom_peer(peer, utc_now());
}

}  // namespace client

namespace identity_source {

namespace {

// BN_clear_free zeroes the number before releasing it, which matters because the one BIGNUM held
// this way is the private scalar.
struct BnFree {
  void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const noexcept { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const noexcept { OSSL_PARAM_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const noexcept { PKCS8_PRIV_KEY_INFO_free(p); }
};

// The scalar as an OpenSSL P-256 key with its public point; nothing when it is not a valid key.
ossl::Pkey p256_key(std::span<const std::uint8_t> scalar) {
  // Exact length is required; scalar_of returns an empty vector when it cannot extract a scalar,
  // and that case ends here.
  if (scalar.size() != 32) return nullptr;
  auto peer = keys::LocalPeerKey::from_priv_key_raw_bytes(scalar);  // non-zero and below the order
  if (!peer) return nullptr;
  const auto point = peer->pub_key().to_compressed_bytes();
  std::unique_ptr<BIGNUM, BnFree> d(BN_secure_new());
  if (!d || !BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), d.get())) return nullptr;
  // The builder keeps references to the number and the point rather than copies, so d and point
  // must stay alive until OSSL_PARAM_BLD_to_param has run.
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  // Ownership of the raw pointer passes to the smart pointer here; the failure return above leaves
  // nothing for the caller to free.
  return ossl::Pkey(out);
}

// Encodes in two passes: the first call, with a null output, only reports the length, and the
// second writes into a buffer of that size. An empty vector means failure.
std::vector<std::uint8_t> pkcs8_der(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key));
  if (!info) return {};
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  // The encoder advances the pointer it is given past what it wrote, so it gets a copy and der
  // itself is left alone.
  unsigned char* p = der.data();
  if (i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p) != n) {
    // The buffer may already hold part of the private key, so it is wiped before being dropped.
    OPENSSL_cleanse(der.data(), der.size());
    return {};
  }
  return der;
}

// Returns null on any failure. The private key is placed in the CertifiedKey early on, so an early
// return also wipes it through that type's destructor.
std::shared_ptr<const CertifiedKey> certified_key_of(std::vector<std::vector<std::uint8_t>> chain,
                                                     std::span<const std::uint8_t> scalar) {
  auto key = p256_key(scalar);
  if (!key) return nullptr;
  auto certified = std::make_shared<CertifiedKey>();
  certified->key_pkcs8 = pkcs8_der(key.get());
  if (certified->key_pkcs8.empty()) return nullptr;
  // Load it back the way a TLS stack loads any ECDSA key, so that what is held is what will load.
  const unsigned char* p = certified->key_pkcs8.data();
  // d2i_AutoPrivateKey moves p forward, which is why p is separate from the stored buffer.
  ossl::Pkey loaded(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(certified->key_pkcs8.size())));
  if (!loaded || EVP_PKEY_get_base_id(loaded.get()) != EVP_PKEY_EC) return nullptr;
  if (chain.empty()) return nullptr;
  // The first entry must be the leaf, in DER; it is the one compared with the key.
  auto leaf = ossl::from_der(chain.front());
  if (!leaf) return nullptr;
  // A borrowed pointer owned by leaf, so it must not be freed or used after leaf is gone.
  EVP_PKEY* leaf_key = X509_get0_pubkey(leaf.get());
  // EVP_PKEY_eq gives 1 for equal, 0 for different and negative values for keys it cannot compare,
  // so testing for anything but 1 rejects all the other outcomes.
  if (!leaf_key || EVP_PKEY_eq(leaf_key, loaded.get()) != 1) return nullptr;
  certified->chain = std::move(chain);
  return certified;
}

}  // namespace

// Resolvers hold the key through a shared pointer, so the wipe happens when the last holder lets
// go.
CertifiedKey::~CertifiedKey() { OPENSSL_cleanse(key_pkcs8.data(), key_pkcs8.size()); }

// Consumes the scalar: the caller's buffer is zeroed whether or not a resolver results, so a
// second attempt needs a fresh copy.
std::optional<CertificateResolver> CertificateResolver::create(std::vector<std::vector<std::uint8_t>> chain,
                                                               std::span<std::uint8_t> scalar) {
  auto certified = certified_key_of(std::move(chain), scalar);
  // Must follow certified_key_of, which reads these bytes, and precede the null test, so that
  // failure wipes them too.
  OPENSSL_cleanse(scalar.data(), scalar.size());
  ossl::clear_errors();
  if (!certified) return std::nullopt;
  return CertificateResolver(std::move(certified));
}

runtime::Task<shutdown::Residue> IdentitySource::shutdown() const { co_return co_await source_->shutdown(); }

}  // namespace identity_source

namespace client {

namespace {

constexpr std::string_view kTarget = "zelto_auth::client";

// Each kind keeps its app id in a different place. Manual identities are lowercased, so "AB-1"
// becomes "ab-1", server-only ones use the app name from the issued data, and a unit-test identity
// without an id gives an empty string.
std::string app_id_of(const identity_config::IdentityConfig& identity) {
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::remove_cvref_t<decltype(c)>;
        namespace ic = identity_config;
        if constexpr (std::is_same_v<T, ic::OfflinePlaygroundIdentityConfig>) {
          return c.resolved_app_id();
        } else if constexpr (std::is_same_v<T, ic::ManualIdentityConfig>) {
          return configuration::unicode_lowercase(c.identity.v1.app_id);
        } else if constexpr (std::is_same_v<T, ic::SharedKeyIdentityConfig>) {
          return c.app_id;
        } else if constexpr (std::is_same_v<T, ic::ServerOnlyIdentityConfig>) {
          return c.issued.identity_data->app_name;
        } else if constexpr (std::is_same_v<T, ic::UnitTestIdentityConfig>) {
          return c.app_id.value_or(std::string());
        } else {
          // Kinds not named above land here and must have an app_id with a str() method, or the
          // build fails.
          return c.app_id.str();
        }
      },
      identity);
}

std::uint64_t random_site_id() {
  std::uint64_t v = 0;
  // Panics rather than returning, as v would otherwise be no random number and could be shared by
  // several peers.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) zelto::panic("the entropy source failed");
  return v;
}

// The configured site id when the kind names one, else a fresh one.
std::uint64_t site_id_of(const identity_config::IdentityConfig& identity) {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        using T = std::remove_cvref_t<decltype(c)>;
        namespace ic = identity_config;
        if constexpr (std::is_same_v<T, ic::ServerOnlyIdentityConfig>) {
          return c.issued.identity_data->site_id;
        } else if constexpr (requires { c.site_id; }) {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c.site_id)>, std::optional<std::uint64_t>>) {
            // An optional holding 7 gives 7; an empty one falls through to a random id.
            if (c.site_id) return *c.site_id;
          }
          return random_site_id();
        } else {
          return random_site_id();
        }
      },
      identity);
}

// Only the unit-test kind brings its own key. The others start with a random one, which
// set_peer_key can replace later.
keys::LocalPeerKey peer_key_of(const identity_config::IdentityConfig& identity) {
  if (const auto* t = std::get_if<identity_config::UnitTestIdentityConfig>(&identity)) return t->peer_key;
  return keys::LocalPeerKey::random();
}

// The stored private-key TLV carries the 32-byte scalar as its payload, at its end.
std::vector<std::uint8_t> scalar_of(const keys::LocalPeerKey& key) {
  std::vector<std::uint8_t> tlv = key.private_key();
  std::vector<std::uint8_t> scalar;
  // For a 40-byte TLV this copies bytes 8 to 39. Anything under 32 bytes leaves the result empty.
  if (tlv.size() >= 32) scalar.assign(tlv.end() - 32, tlv.end());
  // Wipes only the TLV copy; the returned scalar is the caller's to wipe, which
  // CertificateResolver::create does for get_cert_resolver.
  OPENSSL_cleanse(tlv.data(), tlv.size());
  return scalar;
}

}  // namespace

std::string_view auth_kind(const identity_config::IdentityConfig& identity) noexcept {
  namespace ic = identity_config;
  // A kind added to the variant needs its own line here and in identity_type_of, since neither
  // lambda has a return after its last test.
  return std::visit(
      [](const auto& c) -> std::string_view {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ic::OnlineWithAuthenticationIdentityConfig>) return "online_with_authentication";
        if constexpr (std::is_same_v<T, ic::OnlinePlaygroundIdentityConfig>) return "online_playground";
        if constexpr (std::is_same_v<T, ic::OfflinePlaygroundIdentityConfig>) return "offline_playground";
        if constexpr (std::is_same_v<T, ic::SharedKeyIdentityConfig>) return "shared_key";
        if constexpr (std::is_same_v<T, ic::ManualIdentityConfig>) return "manual";
        if constexpr (std::is_same_v<T, ic::ServerOnlyIdentityConfig>) return "server_only";
        if constexpr (std::is_same_v<T, ic::UnitTestIdentityConfig>) return "unit_test";
      },
      identity);
}

IdentityType identity_type_of(const identity_config::IdentityConfig& identity) noexcept {
  namespace ic = identity_config;
  return std::visit(
      [](const auto& c) -> IdentityType {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ic::OnlineWithAuthenticationIdentityConfig>)
          return IdentityType::OnlineWithAuthentication;
        if constexpr (std::is_same_v<T, ic::OnlinePlaygroundIdentityConfig>) return IdentityType::OnlinePlayground;
        if constexpr (std::is_same_v<T, ic::OfflinePlaygroundIdentityConfig>) return IdentityType::OfflinePlayground;
        if constexpr (std::is_same_v<T, ic::SharedKeyIdentityConfig>) return IdentityType::SharedKey;
        // The manual kind is reported as ManualV1, not Manual, matching app_id_of, which reads its
        // v1 record.
        if constexpr (std::is_same_v<T, ic::ManualIdentityConfig>) return IdentityType::ManualV1;
        if constexpr (std::is_same_v<T, ic::ServerOnlyIdentityConfig>) return IdentityType::ServerOnly;
        if constexpr (std::is_same_v<T, ic::UnitTestIdentityConfig>) return IdentityType::UnitTest;
      },
      identity);
}

// The type is computed from the identity_ member because the parameter has been moved from by
// then, so identity_ has to be declared before identity_type_. Each channel keeps its first half
// only; both metadata slots start empty, and so does the list of verifying keys.
AuthClient::AuthClient(identity_config::IdentityConfig identity, std::string app_id, keys::LocalPeerKey peer_key,
                       std::uint64_t site_id)
    : identity_(std::move(identity)),
      app_id_(std::move(app_id)),
      identity_type_(identity_type_of(identity_)),
      peer_key_(runtime::watch::channel(peer_key).first),
      peer_public_key_(runtime::watch::channel(peer_key.public_key()).first),
      site_id_(runtime::watch::channel(site_id).first),
      signed_peer_metadata_(runtime::watch::channel(std::optional<keys::SignedInfo>()).first),
      signed_identity_service_metadata_(runtime::watch::channel(std::optional<keys::SignedInfo>()).first),
      in_band_verifying_keys_(runtime::watch::channel(std::vector<keys::RemotePeerKey>()).first) {}

std::expected<std::shared_ptr<AuthClient>, AuthClientError> AuthClient::create(identity_config::IdentityConfig identity) {
  ZLOG_INFO(kTarget, "initializing auth client", logging::field("identity", identity_config::display(identity)));
  logging::Span span(logging::Level::Info, "new_auth_client", logging::field("auth.kind", auth_kind(identity)));
  auto entered = span.enter();
  // The app id, key and site id are all derived before identity is moved into the client.
  std::string app_id = app_id_of(identity);
  auto key = peer_key_of(identity);
  const std::uint64_t site = site_id_of(identity);
  return std::make_shared<AuthClient>(std::move(identity), std::move(app_id), std::move(key), site);
}

runtime::Task<shutdown::Residue> AuthClient::shutdown() const { co_return shutdown::Residue{}; }

std::uint64_t AuthClient::current_site_id() const { return *site_id_.borrow(); }

types::PeerId AuthClient::peer_id() const { return types::PeerId{*peer_public_key_.borrow()}; }

tlv::TLV AuthClient::peer_public_key_tlv() const { return peer_key_.borrow()->public_key_tlv(); }

std::optional<identity_source::CertificateResolver> AuthClient::get_cert_resolver(
    std::vector<std::vector<std::uint8_t>> chain) const {
  // The borrow ends with this statement, so the key channel is not held during the OpenSSL work
  // that follows.
  std::vector<std::uint8_t> scalar = scalar_of(*peer_key_.borrow());
  // Gives nothing when the leaf was issued for another key, for example a chain obtained before
  // set_peer_key installed the current one.
  return identity_source::CertificateResolver::create(std::move(chain), scalar);
}

std::expected<std::vector<std::uint8_t>, AuthClientError> AuthClient::x509_public_key() const {
  // No X.509 identity is ever issued or loaded here yet.
  return std::unexpected(AuthClientError(AuthClientError::Kind::NoX509Identity));
}

// Only the server-only kind has identity data, so the other kinds get the full permission built at
// the end.
Permission AuthClient::local_permission() const {
  if (auto data = default_identity_data()) {
    auto permission = cbor::from_bytes<Permission>((*data)->permission.cbor);
    if (permission) return std::move(*permission);
    // A record whose permission this peer cannot read grants nothing rather than everything.
    ZLOG_WARN(kTarget, "identity data carries an unreadable permission",
              logging::field("error", permission.error().message));
    return Permission{};
  }
  Permission all;
  all.remote_query = true;
  all.read.everything = true;
  all.write.everything = true;
  return all;
}

runtime::Task<void> AuthClient::set_and_sign_peer_info(std::vector<std::uint8_t> payload) const {
  // The lambda limits the borrow to the signing itself, so the key is released before the result
  // is published. The signature is made with whichever key is current at the call.
  keys::SignedInfo signed_info = [&] {
    auto key = peer_key_.borrow();
    return keys::SignedInfo::from_unsigned_payload(std::move(payload), *key, keys::SignaturePurpose::PeerInfo);
  }();
  signed_peer_metadata_.send_replace(std::move(signed_info));
  co_return;
}

std::optional<identity_data::IdentityData> AuthClient::default_identity_data() const {
  if (const auto* s = std::get_if<identity_config::ServerOnlyIdentityConfig>(&identity_)) {
    return s->issued.identity_data;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> AuthClient::default_identity_data_encoded() const {
  // Returns the stored bytes as they are instead of encoding the decoded record again, which might
  // not reproduce them exactly.
  if (const auto* s = std::get_if<identity_config::ServerOnlyIdentityConfig>(&identity_)) return s->issued.serialized;
  return std::nullopt;
}

keys::Signature AuthClient::peer_key_sign(keys::SignaturePurpose purpose, std::span<const std::uint8_t> bytes) const {
  auto key = peer_key_.borrow();
  return key->sign(purpose, bytes);
}

std::expected<keys::SignedInfo, AuthClientError> AuthClient::verify_identity_service_metadata(
    std::span<const std::uint8_t> encoded) const {
  logging::Span span(logging::Level::Info, "verify_identity_service_metadata");
  auto entered = span.enter();
  // A copy, so the channel is not borrowed during verification and the keys logged on failure are
  // the ones that were tried.
  std::vector<keys::RemotePeerKey> trusted = *in_band_verifying_keys_.borrow();
  auto verified = identity_data::verify_identity_service_info(encoded, trusted);
  if (verified) return std::move(*verified);
  std::string ca_keys = "[";
  // Puts a separator before every key but the first: two keys a and b give "[a, b]".
  for (std::size_t i = 0; i < trusted.size(); ++i) ca_keys += (i ? ", " : "") + trusted[i].debug();
  ca_keys += "]";
  ZLOG_WARN(kTarget, "Failed to validate remote peer's in-band certificate",
            logging::field("error", verified.error().message()), logging::field("ca_keys", ca_keys));
  // The detailed cause goes to the log only; callers see one error kind for every failed
  // verification.
  return std::unexpected(AuthClientError(AuthClientError::Kind::InvalidCertificate));
}

runtime::Task<std::expected<void, AuthClientError>> AuthClient::login(identity_source::Credentials,
                                                                      std::string) const {
  // No kind here has an authentication server to log in to yet.
  logging::Span span(logging::Level::Info, "login");
  co_return std::unexpected(AuthClientError(AuthClientError::Kind::LoginUnavailable));
}

runtime::Task<std::expected<void, AuthClientError>> AuthClient::logout() const {
  // Nothing obtained by a login is held, so there is nothing to forget.
  co_return std::expected<void, AuthClientError>{};
}

void AuthClient::install_peer_key(keys::LocalPeerKey key) const {
  // Serializes writers across both sends. Without it, installs of A and B could interleave and
  // leave B's private key beside A's public key.
  std::lock_guard lk(key_change_mu_);
  // Read before the key is moved into its channel on the next line.
  base::PeerPubkey pub = key.public_key();
  peer_key_.send_replace(std::move(key));
  peer_public_key_.send_replace(std::move(pub));
}

// Parses before touching any state, so a malformed TLV leaves the current key in place. The site
// id is kept, unlike in reset_peer_key_identity.
std::expected<void, AuthClientError> AuthClient::set_peer_key(std::span<const std::uint8_t> private_key_tlv) const {
  auto key = keys::LocalPeerKey::from_priv_key_tlv_bytes(private_key_tlv);
  if (!key) return std::unexpected(AuthClientError::peer_key(key.error()));
  install_peer_key(std::move(*key));
  return {};
}

runtime::Task<std::expected<void, AuthClientError>> AuthClient::reset_peer_key_identity() const {
  // Refused before anything changes, so these two kinds keep both their key and their site id.
  if (std::holds_alternative<identity_config::ManualIdentityConfig>(identity_) ||
      std::holds_alternative<identity_config::UnitTestIdentityConfig>(identity_)) {
    co_return std::unexpected(AuthClientError(AuthClientError::Kind::UnableToResetPeerKey));
  }
  install_peer_key(keys::LocalPeerKey::random());
  // The site id is renewed along with the key, so the peer does not go on under its former site
  // id.
  site_id_.send_replace(random_site_id());
  co_return std::expected<void, AuthClientError>{};
}

}  // namespace client
}  // namespace zelto::auth
