// Building the client for each identity kind, and the start-up routines that a peer-key reset
// runs again.

#include <variant>

#include "auth/client/builders.h"
#include "auth/client/cache.h"
#include "auth/client/client.h"
#include "auth/client/local_issue.h"
#include "auth/server/auth_server.h"
#include "auth/server/backend.h"
#include "auth/jwt/jwt.h"
#include "auth/link/config_issue.h"
#include "auth/permissions_certificate/parse.h"
#include "cbor/codec.h"
#include "configuration/lowercase.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "time/instant.h"
#include "types/value/value_json.h"
#include "utils/kron.h"

namespace zelto::auth::client {

namespace {

namespace ic = identity_config;

// Turns an identity configuration into a ready AuthClient, and issues the credentials that two of
// the kinds sign for themselves. AuthClient::create picks a builder by the kind held in the
// variant. Online and local kinds open the cache store first and let its load settle the site id
// and peer key; online ones then start refreshing, while local ones sign their own certificates at
// once or on first need. Manual, server-only and unit-test identities bring or generate their pair
// and open no store. All builders fill one shared AuthClientInner, and the client takes it over as
// the last step.
constexpr std::string_view kTarget = "zelto_auth::client";

// The web token of the offline playground lasts 3650 days, its in-band certificate 520 weeks,
// like those of the shared-key kind.
constexpr std::chrono::seconds kOfflineWebValidity{315'360'000};
constexpr std::chrono::seconds kLocalInBandValidity{314'496'000};
// A unit-test identity's credentials last 12 weeks unless it names a validity.
constexpr std::chrono::seconds kUnitTestValidity{7'257'600};

// Sets the query flag and both the read and write rules to everything, then encodes the whole as
// CBOR, because identity data carries its permission as encoded bytes. Both locally issued kinds
// embed this value, so narrowing it here narrows what their certificates grant.
identity_data::Permission allow_everything_identity() {
  Permission all;
  all.remote_query = true;
  all.read.everything = true;
  all.write.everything = true;
  return identity_data::Permission{cbor::to_bytes(all)};
}

AuthClientError certificate_config_error(const certificate_config::CertificateConfigError& e) {
  return AuthClientError::certificate_config(e.message(), e.debug());
}

// The link configuration's failures keep their own texts.
AuthClientError zsoq_error(const link::ZsoqConfigError& e) {
  // A bad private key keeps its own error kind, so callers can test for it without reading text.
  // Every other link failure becomes a general error that carries only the message.
  if (e.kind() == link::ZsoqConfigError::Kind::InvalidPrivateKey) {
    return AuthClientError(AuthClientError::Kind::InvalidPrivateKey);
  }
  return AuthClientError::ombra(e.message());
}

// The kind is a view held across suspensions, so a caller must pass text that outlives the task;
// the callers here pass string literals. The span's field gets its own std::string copy.
runtime::Task<AuthClient::Result> in_new_auth_client_span(std::string_view kind, runtime::Task<AuthClient::Result> build) {
  co_return co_await utils::detail::in_span(
      logging::Span(logging::Level::Info, "new_auth_client", logging::field("auth.kind", std::string(kind))),
      std::move(build));
}

// Issues for exactly the site and peer given, so the caller has to settle both beforehand. One
// encoded identity, made with the X.509 certificate, is reused for the web record and the in-band
// certificate, which keeps the credentials in agreement about app, site, peer and permission. The
// first failing step returns its error and nothing is installed.
std::expected<LocalCredentials, AuthClientError> issue_offline_playground(const ic::OfflinePlaygroundIdentityConfig& config,
                                                                          std::uint64_t site,
                                                                          const base::PeerPubkey& peer) {
  const std::string app = config.resolved_app_id();
  auto cert = certificate_config::CertificateConfig::make_dev_certificate_config(
      site, peer, app, allow_everything_identity(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  if (!cert) return std::unexpected(certificate_config_error(cert.error()));
  // These names refer into cert rather than copy from it, so cert has to stay alive and unmoved
  // until the result is built.
  auto& [cert_config, data] = *cert;
  auto zsoq = link::make_zsoq_certificate_config(data, link::builtin_dev_link_issuer_key(), peer);
  if (!zsoq) return std::unexpected(zsoq_error(zsoq.error()));
  const manual_identity::UtcDateTime now = current_utc_date_time();
  WebConfig web;
  web.identity_data_encoded = cert_config.identity_data_encoded();
  web.user_id = std::string();
  web.access_token = std::string(kOfflinePlaygroundToken);
  web.access_issued = now;
  // The expiry is plain addition on the seconds, with the nanoseconds carried over. For an issue
  // time of 1,780,000,000 it is 1,780,000,000 + 315,360,000 = 2,095,360,000. The token itself is a
  // fixed text, so this record is where its dates are set.
  web.access_expires = manual_identity::UtcDateTime{now.seconds + kOfflineWebValidity.count(), now.nanos};
  // The server lives only while it signs this instance's in-band certificate, so it admits no
  // login: the backend that admits everybody is for a server the playground exposes to peers.
  const auto server = server::make_dev_key_server(std::make_shared<server::AllowEverybodyBackend>());
  auto in_band = make_unauthenticated_in_band_identity(*server, app, cert_config.identity_data_encoded(), data,
                                                       kLocalInBandValidity);
  return LocalCredentials{x509_config_from_certificate_config(cert_config), data,
                          Identity<link::ZsoqCertificateConfig>{std::move(*zsoq), data}, std::move(web),
                          std::move(in_band)};
}

// Follows the same steps as the offline playground, but the X.509, link and in-band certificates
// are all made with the configured private key instead of built-in development keys. Peers given
// the same key can therefore verify each other without a server. No web credentials are produced:
// that member is nullopt, and installing then leaves the client's web slot alone.
std::expected<LocalCredentials, AuthClientError> issue_shared_key(const ic::SharedKeyIdentityConfig& config,
                                                                  std::uint64_t site, const base::PeerPubkey& peer) {
  auto cert = certificate_config::CertificateConfig::make_certificate_config(
      site, peer, config.app_id, config.private_key.bytes(), {}, allow_everything_identity(), std::nullopt, std::nullopt,
      std::nullopt, std::nullopt);
  if (!cert) return std::unexpected(certificate_config_error(cert.error()));
  auto& [cert_config, data] = *cert;
  auto zsoq = link::make_zsoq_certificate_config(data, config.private_key.to_vec(), peer);
  if (!zsoq) return std::unexpected(zsoq_error(zsoq.error()));
  // The shared key signs the in-band certificates and is the only authority every peer of the
  // app trusts for them.
  auto in_band_key = server::in_band_key_from_pkcs8(config.private_key.bytes());
  if (!in_band_key) return std::unexpected(AuthClientError::peer_key(in_band_key.error()));
  // The public half has to be copied out before the next statement moves the key into the server.
  // Being the sole entry, it makes the server verify in-band certificates against this key alone.
  std::vector<keys::RemotePeerKey> verifying{in_band_key->pub_key()};
  const auto server = server::AuthServer::create(std::make_shared<server::AllowEverybodyBackend>(),
                                                 std::move(*in_band_key), std::move(verifying),
                                                 jwt::dev_jwt_signing_key(), jwt::dev_jwt_verifying_keys());
  auto in_band = make_unauthenticated_in_band_identity(*server, config.app_id, cert_config.identity_data_encoded(),
                                                       data, kLocalInBandValidity);
  return LocalCredentials{x509_config_from_certificate_config(cert_config), data,
                          Identity<link::ZsoqCertificateConfig>{std::move(*zsoq), data}, std::nullopt,
                          std::move(in_band)};
}

}  // namespace

// The result has three outcomes. An empty optional means that this identity kind does not issue
// locally, an engaged one holding an error means that issuing was tried and failed, and otherwise
// it holds the credentials. A caller must test the optional before the expected inside it, unless
// it already knows the kind.
std::optional<std::expected<LocalCredentials, AuthClientError>> issue_local_credentials(
    const ic::IdentityConfig& identity, std::uint64_t site, const base::PeerPubkey& peer) {
  if (const auto* c = std::get_if<ic::OfflinePlaygroundIdentityConfig>(&identity)) {
    return issue_offline_playground(*c, site, peer);
  }
  if (const auto* c = std::get_if<ic::SharedKeyIdentityConfig>(&identity)) return issue_shared_key(*c, site, peer);
  return std::nullopt;
}

// Publishes one credential after another and stops at the first error, so on failure the slots
// before it already hold the new values. The inner state is taken by reference across several
// suspensions, so the caller must keep it alive until the task ends; init_local does this through
// the shared pointer in its own frame.
runtime::Task<std::expected<void, AuthClientError>> install_local_credentials(AuthClientInner& inner,
                                                                              LocalCredentials credentials) {
  if (auto r = co_await inner.update_x509(std::move(credentials.x509), std::move(credentials.x509_identity_data)); !r) {
    co_return r;
  }
  co_await inner.update_zsoq(std::move(credentials.zsoq));
  if (credentials.web) {
    if (auto r = co_await inner.update_web(std::move(*credentials.web)); !r) co_return r;
  }
  co_return co_await inner.update_in_band(std::move(credentials.in_band.config));
}

// ------------------------------------------------------------------------------ start-up routines

runtime::Task<void> AuthClient::init_online(std::shared_ptr<AuthClientInner> inner) {
  // The load comes first because the refresh work acts for the site id and peer key that it
  // settles. Only afterwards is the refresh task reset, with no login result to hand over.
  co_await inner->load_from_cache_and_ensure_valid_site_info();
  co_await inner->reset_refresh_task(std::nullopt, RejectionReason::UnspecifiedRejection);
  // The watcher is spawned only when no X.509 refresh task is registered yet. Since this routine
  // can run more than once for one client, the test leaves a task that is already there in place.
  if (!inner->x509_refresh_task.load()) {
    ZLOG_DEBUG(kTarget, "spawning the X.509 watcher task from initialization");
    inner->reset_x509_watcher();
  }
}

namespace {

// The site id and peer key the local credentials are issued for: the cached pair, the
// configured site id over it.
template <class Config>
runtime::Task<void> settle_local_site(AuthClientInner& inner, const Config& config) {
  // The configured site id must be written after the load, or the load's value could replace it.
  // With a cached site of 7 and a configured site of 42, certificates are issued for 42 while the
  // peer key stays the cached one. Without a configured site id the cached pair stands as loaded.
  co_await inner.load_from_cache_and_ensure_valid_site_info();
  if (config.site_id) inner.site_id.send_replace(*config.site_id);
}

// Settles the pair, issues for it, then installs, in that order, since the certificates name both
// the site and the peer key. The configuration is a reference held across suspensions, so it must
// outlive the task. Site and peer are copied out of their slots, so neither borrow is still held
// while the installation waits.
template <class Config>
runtime::Task<std::expected<void, AuthClientError>> init_local(std::shared_ptr<AuthClientInner> inner,
                                                               const Config& config) {
  co_await settle_local_site(*inner, config);
  const std::uint64_t site = *inner->site_id.borrow();
  const base::PeerPubkey peer = *inner->peer_public_key.borrow();
  auto issued = issue_local_credentials(ic::IdentityConfig(config), site, peer);
  // This tests the inner expected, not the optional. The optional is engaged here because the
  // template is used only with the two kinds that issue_local_credentials handles; using it with
  // another configuration type would dereference an empty optional.
  if (!*issued) co_return std::unexpected(std::move(issued->error()));
  co_return co_await install_local_credentials(*inner, std::move(**issued));
}

}  // namespace

runtime::Task<std::expected<void, AuthClientError>> AuthClient::init_offline_playground(
    std::shared_ptr<AuthClientInner> inner, const ic::OfflinePlaygroundIdentityConfig& config) {
  co_return co_await init_local(std::move(inner), config);
}

runtime::Task<std::expected<void, AuthClientError>> AuthClient::init_shared_key(
    std::shared_ptr<AuthClientInner> inner, const ic::SharedKeyIdentityConfig& config) {
  co_return co_await init_local(std::move(inner), config);
}

// ---------------------------------------------------------------------------------- constructors

namespace {

// A client leaves its construction with the pair the cache's load settled, never the stand-in.
void require_pair_settled(const AuthClientInner& inner) {
  // Inner states made with PairDraw::AtCacheLoad start without a drawn pair, so a builder that
  // skipped the load would hand out a client with no real identity. That would be a programming
  // error rather than a condition a caller can handle, hence the panic in place of an error
  // result.
  if (inner.pair_undrawn()) zelto::panic("the peer key and site id to be settled by the identity cache's load");
}

// The cache store opened ahead when there is one, or opened now.
runtime::Task<std::expected<blob_storage::DynamicBlobStore, AuthClientError>> storage_of(
    std::shared_ptr<CacheAhead> ahead, service_registry::ServiceRegistry services, std::filesystem::path dir,
    std::optional<text_utils::Passphrase> passphrase) {
  // When a store was opened ahead, its result is taken, failure included, and the directory and
  // passphrase given here are not used.
  if (ahead) co_return co_await ahead->take();
  co_return co_await obtain_storage(std::move(services), std::move(dir), std::move(passphrase));
}

// Fills the inner state completely before starting anything: endpoint, HTTP client, store and, for
// the playground, the login provider. Only then does init_online run, because the tasks it starts
// may use any of these. An error before that point returns with no refresh task started.
template <class Config>
runtime::Task<AuthClient::Result> build_online(IdentityType type, Config config,
                                               service_registry::ServiceRegistry services,
                                               std::optional<SharedHandle> handle, std::filesystem::path dir,
                                               std::optional<text_utils::Passphrase> passphrase,
                                               std::shared_ptr<CacheAhead> ahead) {
  // The services are passed without a move because opening the store needs them again further
  // down.
  auto inner = AuthClientInner::create(type, config.app_id.str(), services, std::move(handle),
                                       AuthClientInner::PairDraw::AtCacheLoad);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  (*inner)->web_endpoint = WebEndpoint{config.base_url};
  auto http = build_fetla_client();
  if (!http) co_return std::unexpected(std::move(http.error()));
  (*inner)->http_client.store(std::move(*http));
  auto storage = co_await storage_of(ahead, services, std::move(dir), std::move(passphrase));
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  (*inner)->storage.emplace(std::move(*storage));
  // The playground logs itself in: its provider is there before the first refresh task starts,
  // so the first login comes as soon as that task runs.
  if constexpr (std::is_same_v<Config, ic::OnlinePlaygroundIdentityConfig>) {
    (*inner)->login_provider.store(
        std::make_shared<const AnonymousLoginProvider>(config.provider, config.token, std::weak_ptr(*inner)));
  }
  // Passes a copy of the shared pointer, so the one held here is still valid for the check below
  // and for the move into the client.
  co_await AuthClient::init_online(*inner);
  require_pair_settled(**inner);

  co_return std::make_shared<AuthClient>(std::move(*inner), ic::IdentityConfig(std::move(config)));
}

// The app id arrives separately from the configuration because the two local kinds find it
// differently: one resolves it through a method, the other holds it as a plain field. No
// background refresh is started here, since these credentials are signed on the spot rather than
// fetched.
template <class Config>
runtime::Task<AuthClient::Result> build_local(IdentityType type, std::string app, Config config,
                                              service_registry::ServiceRegistry services,
                                              std::optional<SharedHandle> handle, std::filesystem::path dir,
                                              std::optional<text_utils::Passphrase> passphrase,
                                              AuthClient::Issue issue, std::shared_ptr<CacheAhead> ahead) {
  auto inner = AuthClientInner::create(type, std::move(app), services, std::move(handle),
                                       AuthClientInner::PairDraw::AtCacheLoad);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  auto storage = co_await storage_of(ahead, services, std::move(dir), std::move(passphrase));
  if (!storage) co_return std::unexpected(std::move(storage.error()));
  (*inner)->storage.emplace(std::move(*storage));
  // The configuration is only lent to this step and is moved into the client later, so the move
  // has to stay below it.
  co_await settle_local_site(**inner, config);
  require_pair_settled(**inner);
  // What issuing would refuse of the configuration is refused now, when issuing itself may wait:
  // the app id names the certificates.
  if (auto named = check_dns_name((*inner)->app_id); !named) {
    co_return std::unexpected(
        certificate_config_error(certificate_config::CertificateConfigError::signing(IssuingError::generator(named.error()))));
  }
  // Issuing signs a certificate, a link certificate and an in-band certificate, which an opening
  // that never reaches another peer need not wait for: with WhenFirstNeeded the first caller that
  // needs a credential issues them (ensure_credentials), and until then they are pending.
  (*inner)->credentials_pending.store(true, std::memory_order_release);
  auto client = std::make_shared<AuthClient>(std::move(*inner), ic::IdentityConfig(std::move(config)));
  // Immediate issuing takes the same route as deferred issuing, through the pending flag and
  // ensure_credentials, so there is one path to maintain. If it fails, the error is returned and
  // the client just made is dropped.
  if (issue == AuthClient::Issue::AtConstruction) {
    if (auto r = co_await client->ensure_credentials(); !r) co_return std::unexpected(std::move(r.error()));
  }
  co_return client;
}

}  // namespace

runtime::Task<AuthClient::Result> AuthClient::new_online_with_authentication(
    ic::OnlineWithAuthenticationIdentityConfig config, service_registry::ServiceRegistry services,
    std::optional<SharedHandle> handle, std::filesystem::path dir, std::optional<text_utils::Passphrase> passphrase,
    std::shared_ptr<CacheAhead> cache_ahead) {
  // This function is not a coroutine: it moves its arguments into the builder's task and returns
  // at once. The builders therefore take their parameters by value, as references to these locals
  // would dangle by the time the task resumes.
  return in_new_auth_client_span("online_with_authentication",
                                 build_online(IdentityType::OnlineWithAuthentication, std::move(config),
                                              std::move(services), std::move(handle), std::move(dir),
                                              std::move(passphrase), std::move(cache_ahead)));
}

runtime::Task<AuthClient::Result> AuthClient::new_online_playground(ic::OnlinePlaygroundIdentityConfig config,
                                                                    service_registry::ServiceRegistry services,
                                                                    std::optional<SharedHandle> handle,
                                                                    std::filesystem::path dir,
                                                                    std::optional<text_utils::Passphrase> passphrase,
                                                                    std::shared_ptr<CacheAhead> cache_ahead) {
  return in_new_auth_client_span("online_playground",
                                 build_online(IdentityType::OnlinePlayground, std::move(config), std::move(services),
                                              std::move(handle), std::move(dir), std::move(passphrase),
                                              std::move(cache_ahead)));
}

runtime::Task<AuthClient::Result> AuthClient::new_offline_playground(ic::OfflinePlaygroundIdentityConfig config,
                                                                     service_registry::ServiceRegistry services,
                                                                     std::optional<SharedHandle> handle,
                                                                     std::filesystem::path dir,
                                                                     std::optional<text_utils::Passphrase> passphrase,
                                                                     Issue issue, std::shared_ptr<CacheAhead> cache_ahead) {
  // The app id is read into a local first because the configuration is moved in the call below,
  // and C++ does not fix the order in which a call's arguments are evaluated.
  std::string app = config.resolved_app_id();
  return in_new_auth_client_span(
      "offline_playground",
      build_local(IdentityType::OfflinePlayground, std::move(app), std::move(config), std::move(services),
                  std::move(handle), std::move(dir), std::move(passphrase), issue, std::move(cache_ahead)));
}

runtime::Task<AuthClient::Result> AuthClient::new_shared_key(ic::SharedKeyIdentityConfig config,
                                                             service_registry::ServiceRegistry services,
                                                             std::optional<SharedHandle> handle,
                                                             std::filesystem::path dir,
                                                             std::optional<text_utils::Passphrase> passphrase,
                                                             Issue issue, std::shared_ptr<CacheAhead> cache_ahead) {
  std::string app = config.app_id;
  return in_new_auth_client_span("shared_key",
                                 build_local(IdentityType::SharedKey, std::move(app), std::move(config),
                                             std::move(services), std::move(handle), std::move(dir),
                                             std::move(passphrase), issue, std::move(cache_ahead)));
}

namespace {

// Builds the client wholly from the supplied identity, with no cache store and no refresh task.
// Each credential section is optional and only the sections present are installed, so a manual
// client may lack some credentials. The first section that fails to convert or install ends the
// construction with its error.
runtime::Task<AuthClient::Result> build_manual(ic::ManualIdentityConfig config,
                                               service_registry::ServiceRegistry services) {
  const manual_identity::ManualIdentityV1 manual = config.identity.v1;
  auto data = manual.identity_data_record();
  if (!data) co_return std::unexpected(AuthClientError::tlv(data.error()));
  std::string app = configuration::unicode_lowercase((*data)->app_name);
  // The app name is lowercased first and then has to be non-empty, because it becomes the client's
  // app id.
  if (app.empty()) co_return std::unexpected(AuthClientError(AuthClientError::Kind::ValueNotFound));
  auto created = AuthClientInner::create(IdentityType::ManualV1, std::move(app), services, std::nullopt);
  if (!created) co_return std::unexpected(std::move(created.error()));
  std::shared_ptr<AuthClientInner> inner = std::move(*created);
  auto key = keys::LocalPeerKey::from_priv_key_tlv_bytes(manual.private_key.bytes);
  if (!key) co_return std::unexpected(AuthClientError::peer_key(key.error()));
  // Key and site id from the identity replace whatever the inner state began with. This is done
  // before any credential is installed, so that the credentials never sit beside a different pair.
  inner->publish_peer_key(std::move(*key));
  inner->site_id.send_replace((*data)->site_id);
  if (manual.inband_auth) {
    InBandConfig in_band;
    in_band.identity_data_encoded = manual.identity_data.bytes;
    in_band.certificate = manual.inband_auth->inband_certificate;
    for (const auto& k : manual.inband_auth->inband_ca_pubkey_keys) in_band.ca_keys.push_back(k.bytes);
    if (auto r = co_await inner->update_in_band(std::move(in_band)); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (manual.x509_auth) {
    auto x509 = x509_config_from_manual_identity(manual);
    if (!x509) co_return std::unexpected(std::move(x509.error()));
    if (auto r = co_await inner->update_x509(std::move(*x509)); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (manual.jwt_auth) {
    auto web = web_config_from_manual_identity(manual);
    if (!web) co_return std::unexpected(std::move(web.error()));
    if (auto r = co_await inner->update_web(std::move(*web)); !r) co_return std::unexpected(std::move(r.error()));
  }
  if (manual.zsoq_auth) {
    // Named first: a temporary built inside the awaited call does not outlive the suspension.
    Identity<link::ZsoqCertificateConfig> zsoq{manual.zsoq_auth->config,
                                               identity_data::IdentityData(manual.zsoq_auth->identity_data)};
    co_await inner->update_zsoq(std::move(zsoq));
  }
  co_return std::make_shared<AuthClient>(std::move(inner), ic::IdentityConfig(std::move(config)));
}

// Accepts just the wildcard app name, compared after lowercasing, and takes the site id from the
// issued identity. No credential slot is filled here. The data reference points into the
// configuration, so the configuration may be moved only in the final statement, after the last use
// of data.
runtime::Task<AuthClient::Result> build_server_only(ic::ServerOnlyIdentityConfig config,
                                                    service_registry::ServiceRegistry services) {
  const identity_data::IdentityData& data = config.issued.identity_data;
  std::string app = configuration::unicode_lowercase(data->app_name);
  if (app != identity_data::kWildcardAppName) {
    co_return std::unexpected(AuthClientError::ombra(
        "a server-only identity must be issued for the app name " + std::string(identity_data::kWildcardAppName)));
  }
  auto inner = AuthClientInner::create(IdentityType::ServerOnly, std::move(app), services, std::nullopt);
  if (!inner) co_return std::unexpected(std::move(inner.error()));
  (*inner)->site_id.send_replace(data->site_id);
  co_return std::make_shared<AuthClient>(std::move(*inner), ic::IdentityConfig(std::move(config)));
}

}  // namespace

runtime::Task<AuthClient::Result> AuthClient::new_manual(ic::ManualIdentityConfig config,
                                                         service_registry::ServiceRegistry services) {
  return in_new_auth_client_span("manual", build_manual(std::move(config), std::move(services)));
}

runtime::Task<AuthClient::Result> AuthClient::new_server_only(ic::ServerOnlyIdentityConfig config,
                                                              service_registry::ServiceRegistry services) {
  return in_new_auth_client_span("server_only", build_server_only(std::move(config), std::move(services)));
}

// Runs synchronously and needs neither registry nor directory: it signs everything with built-in
// development keys and writes the results straight into the slots. Called directly, it starts no
// additional CA watcher, as that step belongs to create.
AuthClient::Result AuthClient::new_unit_test(ic::UnitTestIdentityConfig config) {
  logging::Span span(logging::Level::Info, "new_auth_client", logging::field("auth.kind", std::string("unit_test")));
  auto entered = span.enter();
  // An empty app id counts as absent and gets the default; any other is lowercased, so a
  // configured "MyApp" becomes "myapp".
  std::string app = config.app_id && !config.app_id->empty() ? configuration::unicode_lowercase(*config.app_id)
                                                             : std::string(kUnitTestAppId);
  const std::uint64_t site = config.site_id.value_or(random_site_id());
  const base::PeerPubkey peer = config.peer_key.public_key();
  // The cast drops fractions of a second, so a validity of 500 ms becomes 0 and is refused by the
  // range check below. That check has to precede the expiry sum, as it is what bounds the
  // addition.
  const std::chrono::seconds validity =
      config.valid_for ? std::chrono::duration_cast<std::chrono::seconds>(*config.valid_for) : kUnitTestValidity;
  const manual_identity::UtcDateTime now = current_utc_date_time();
  // A validity that cannot be added to now is refused rather than wrapped around.
  if (validity.count() <= 0 || validity.count() > 100LL * 366 * 86400) {
    return std::unexpected(AuthClientError::ombra("the unit-test validity must be positive and at most 100 years"));
  }
  const manual_identity::UtcDateTime expiry{now.seconds + validity.count(), now.nanos};

  // Optional service info is converted to JSON values, signed, and encoded once. The same bytes
  // then go into both the issued identity and the X.509 certificate, so the two carry identical
  // claims; without service info both receive nullopt.
  std::optional<std::vector<std::uint8_t>> si;
  if (config.identity_service_info) {
    keys::MetadataMap map;
    for (const auto& [k, v] : *config.identity_service_info) map.emplace(k, types::to_json_value(v));
    auto signing = server::in_band_key_from(jwt::dev_in_band_signing_key());
    if (!signing) zelto::panic("the built-in in-band signing key to load");
    auto signed_info = keys::SignedInfo::from_unsigned_map(map, *signing, keys::SignaturePurpose::IdentityServiceInfo);
    if (!signed_info) return std::unexpected(AuthClientError::ombra(signed_info.error().message()));
    si = signed_info->to_encoded_vec();
  }
  const auto issued = identity_data::IdentityData::issue_new(app, site, peer, std::nullopt, config.permission, {}, si);
  auto zsoq = link::make_zsoq_certificate_config(issued.identity_data, link::builtin_dev_link_issuer_key(), peer);
  if (!zsoq) return std::unexpected(zsoq_error(zsoq.error()));
  auto cert = certificate_config::CertificateConfig::make_dev_certificate_config(
      site, peer, app, config.permission, si, std::nullopt,
      std::chrono::sys_seconds{std::chrono::seconds{now.seconds - 60}},
      std::chrono::sys_seconds{std::chrono::seconds{expiry.seconds}});
  if (!cert) return std::unexpected(certificate_config_error(cert.error()));
  const auto server = server::make_dev_key_server(std::make_shared<server::AllowEverybodyBackend>());
  const server::dto::Timestamp issued_at = time::datetime();
  auto token = server->sign_identity_token_for(issued, issued_at, issued_at + validity);
  if (!token) return std::unexpected(AuthClientError::ombra(token.error().message()));
  WebConfig web;
  web.identity_data_encoded = issued.serialized;
  web.access_token = std::move(*token);
  web.access_issued = now;
  web.access_expires = expiry;
  auto in_band = make_unauthenticated_in_band_identity(*server, app, issued.serialized, issued.identity_data, validity);

  AuthClientInner::Services services{utils::TaskExecutor::current(), nullptr, nullptr};
  auto inner = std::make_shared<AuthClientInner>(IdentityType::UnitTest, app, std::move(services), config.peer_key,
                                                 site, std::nullopt);
  {
    // Nobody else can hold the lock, as the inner state was created just above and has not been
    // shared, so one attempt without waiting must succeed. The enclosing block releases the lock
    // before the credentials are published.
    auto registry = inner->permissions_registry.try_write();
    if (!registry) zelto::panic("a new registry to be free");
    for (const auto& pem : zsoq->trust_anchors_pem) {
      auto anchor = PermissionsCertificate::from_pem(pem);
      if (!anchor) return std::unexpected(AuthClientError::ombra(anchor.error().message()));
      // The id is recorded before the anchor is moved into the registry on the next line.
      inner->link_registry_entries.ids.push_back(anchor->id);
      (*registry)->add_trust_anchor(std::move(*anchor));
    }
  }
  // Credentials are published after the trust anchors are registered. The link configuration in
  // particular can be moved only now, since the loop above reads its anchors.
  inner->web.send_replace(Identity<WebConfig>{std::move(web), issued.identity_data});
  inner->x509.send_replace(Identity<X509Config>{x509_config_from_certificate_config(cert->first), cert->second});
  inner->zsoq.send_replace(Identity<link::ZsoqCertificateConfig>{std::move(*zsoq), issued.identity_data});
  inner->in_band.send_replace(std::move(in_band));
  return std::make_shared<AuthClient>(std::move(inner), ic::IdentityConfig(std::move(config)));
}

// ---------------------------------------------------------------------------------- the entry

runtime::Task<AuthClient::Result> AuthClient::create(ic::IdentityConfig identity,
                                                     service_registry::ServiceRegistry services,
                                                     std::optional<SharedHandle> handle,
                                                     std::filesystem::path dir,
                                                     std::optional<text_utils::Passphrase> passphrase, Issue issue,
                                                     std::shared_ptr<CacheAhead> cache_ahead) {
  // The identity is logged before the next statement moves it away.
  ZLOG_INFO(kTarget, "initializing auth client", logging::field("identity", ic::display(identity)));
  auto client = co_await create_of_kind(std::move(identity), std::move(services), std::move(handle), std::move(dir),
                                        std::move(passphrase), issue, std::move(cache_ahead));
  // Runs for every kind, but only after a successful build; a failed one is returned unchanged
  // with no watcher started.
  if (client) (*client)->inner()->start_additional_ca_watcher();
  co_return client;
}

// Tries each alternative in turn and moves only the one that matches. The issue mode reaches just
// the two local kinds, because the others have nothing to defer. Manual and server-only identities
// also leave the handle, directory, passphrase and early-opened store unused.
runtime::Task<AuthClient::Result> AuthClient::create_of_kind(ic::IdentityConfig identity,
                                                             service_registry::ServiceRegistry services,
                                                             std::optional<SharedHandle> handle,
                                                             std::filesystem::path dir,
                                                             std::optional<text_utils::Passphrase> passphrase,
                                                             Issue issue, std::shared_ptr<CacheAhead> cache_ahead) {
  if (auto* c = std::get_if<ic::OnlineWithAuthenticationIdentityConfig>(&identity)) {
    co_return co_await new_online_with_authentication(std::move(*c), std::move(services), std::move(handle),
                                                      std::move(dir), std::move(passphrase), std::move(cache_ahead));
  }
  if (auto* c = std::get_if<ic::OnlinePlaygroundIdentityConfig>(&identity)) {
    co_return co_await new_online_playground(std::move(*c), std::move(services), std::move(handle), std::move(dir),
                                             std::move(passphrase), std::move(cache_ahead));
  }
  if (auto* c = std::get_if<ic::OfflinePlaygroundIdentityConfig>(&identity)) {
    co_return co_await new_offline_playground(std::move(*c), std::move(services), std::move(handle), std::move(dir),
                                              std::move(passphrase), issue, std::move(cache_ahead));
  }
  if (auto* c = std::get_if<ic::SharedKeyIdentityConfig>(&identity)) {
    co_return co_await new_shared_key(std::move(*c), std::move(services), std::move(handle), std::move(dir),
                                      std::move(passphrase), issue, std::move(cache_ahead));
  }
  if (auto* c = std::get_if<ic::ManualIdentityConfig>(&identity)) {
    co_return co_await new_manual(std::move(*c), std::move(services));
  }
  if (auto* c = std::get_if<ic::ServerOnlyIdentityConfig>(&identity)) {
    co_return co_await new_server_only(std::move(*c), std::move(services));
  }
  // Whatever was not matched above is taken to be a unit-test identity. A kind added to the
  // variant needs its own branch before this line, or std::get throws std::bad_variant_access.
  co_return new_unit_test(std::get<ic::UnitTestIdentityConfig>(std::move(identity)));
}

}  // namespace zelto::auth::client
