/*
 * Builds the shared state of the authentication client and holds its small publishing, reading and
 * shutdown operations. Creation takes the services from the registry, settles the peer key and
 * site id (drawn at once or left to the cache load) and reads the additional CA list before the
 * state is handed out. From then on credentials sit in watch channels that are replaced whole, and
 * the readers here borrow the current value. Cache work goes to free functions that receive this
 * object; a flag tells them whether the pair is still undrawn. Shutdown awaits the parts one after
 * another and joins their residues.
 */
#include "auth/client/inner.h"

#include <openssl/rand.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "shutdown/runtime.h"

namespace zelto::auth::client {

namespace {

constexpr std::string_view kTarget = "zelto_auth::client";

// The cell is built around a null pointer and emptied at once, so it starts in the same state as a
// cell whose value was taken out, not as one holding null.
template <class T>
shutdown::UntilShutdown<std::shared_ptr<T>> empty_cell() {
  shutdown::UntilShutdown<std::shared_ptr<T>> cell(nullptr);
  cell.remove();
  return cell;
}

// No handle gives an emptied cell; a handle that was passed, even one holding null, stays in the
// cell until shutdown.
std::shared_ptr<shutdown::UntilShutdown<SharedHandle>> handle_cell(std::optional<SharedHandle> handle) {
  auto cell = std::make_shared<shutdown::UntilShutdown<SharedHandle>>(handle.value_or(nullptr));
  if (!handle) cell->remove();
  return cell;
}

// Keeps just the sending half; the code here reads the current value by borrowing from the sender.
template <class T>
runtime::watch::Sender<T> watch_of(T value) {
  return runtime::watch::channel<T>(std::move(value)).first;
}

}  // namespace

std::string_view name(RejectionReason reason) noexcept {
  switch (reason) {
    case RejectionReason::CredentialsExpired: return "CredentialsExpired";
    case RejectionReason::CredentialsPremature: return "CredentialsPremature";
    case RejectionReason::AuthenticationRevoked: return "AuthenticationRevoked";
    case RejectionReason::UnspecifiedRejection: return "UnspecifiedRejection";
  }
  // Reached for a value outside the four enumerators, which a cast can produce; the switch has no
  // default.
  return "UnspecifiedRejection";
}

// These three stop nothing and answer with an empty residue, so a caller can await them like the
// parts that do have work.
runtime::Task<shutdown::Residue> SystemInfoNamespace::shutdown() const { co_return shutdown::Residue{}; }
runtime::Task<shutdown::Residue> AuthSystemInfo::shutdown() const { co_return shutdown::Residue{}; }
runtime::Task<shutdown::Residue> WebEndpoint::shutdown() const { co_return shutdown::Residue{}; }

std::uint64_t random_site_id() {
  // 2^64 - 3 values from 2 up to 2^64 - 2: a draw below that count is taken as it is, the three
  // above it are drawn again, which keeps the result uniform.
  constexpr std::uint64_t kCount = ~std::uint64_t{0} - 2;
  for (int i = 0; i < 1024; ++i) {
    std::uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) zelto::panic("the entropy source failed");
    // A draw of 0 becomes 2 and the largest accepted draw, 2^64 - 4, becomes 2^64 - 2, so 0, 1 and
    // 2^64 - 1 are never returned.
    if (v < kCount) return 2 + v;
  }
  zelto::panic("the entropy source to give a site id within 1024 draws");
}

// The key is copied into its watch, not moved, because the next initializer still reads its public
// half. The endpoint and the storage are not set here and start as empty optionals. The refresh
// and watcher cells start empty as well, since no task runs yet.
AuthClientInner::AuthClientInner(IdentityType type, std::string app, Services services, keys::LocalPeerKey key,
                                 std::uint64_t site, std::optional<SharedHandle> handle)
    : identity_type(type),
      executor(std::move(services.executor)),
      parameters(std::move(services.parameters)),
      http_client(empty_cell<const HttpClient>()),
      system_info(std::move(services.system_info)),
      app_id(std::move(app)),
      peer_key(watch_of(key)),
      peer_public_key(watch_of(key.public_key())),
      site_id(watch_of(site)),
      web(watch_of(std::optional<Identity<WebConfig>>())),
      x509(watch_of(std::optional<Identity<X509Config>>())),
      zsoq(watch_of(std::optional<Identity<link::ZsoqCertificateConfig>>())),
      in_band(watch_of(std::optional<Identity<InBandConfig>>())),
      in_band_verifying_keys(watch_of(std::vector<keys::RemotePeerKey>())),
      signed_peer_metadata(watch_of(std::optional<keys::SignedInfo>())),
      signed_identity_service_metadata(watch_of(std::optional<keys::SignedInfo>())),
      login_provider(empty_cell<const SdkLoginProvider>()),
      state_change_sink(empty_cell<const StateChangeSink>()),
      shared_handle(handle_cell(std::move(handle))),
      login_session(std::uint64_t{0}),
      web_refresh_task(empty_cell<TaskHandle>()),
      x509_refresh_task(empty_cell<TaskHandle>()),
      additional_ca_watcher_task(empty_cell<TaskHandle>()),
      last_x509_refresh(std::make_shared<runtime::RwLock<std::optional<std::chrono::sys_seconds>>>(std::nullopt)) {}

std::expected<std::shared_ptr<AuthClientInner>, AuthClientError> AuthClientInner::create(
    IdentityType type, std::string app, const service_registry::ServiceRegistry& registry,
    std::optional<SharedHandle> handle, PairDraw draw) {
  // The system info slot stays null unless the registry offers a service below; later uses test it
  // for null.
  Services services{*registry.get<utils::TaskExecutor>(), registry.get<configuration::ParameterStore>(), nullptr};
  if (auto info = registry.try_get<AuthSystemInfo>(); info && info->service) {
    // Registration comes before the state is built, so a refusal returns an error with nothing to
    // undo.
    auto sender = info->service->register_namespace("auth");
    if (!sender) {
      ZLOG_ERROR(kTarget, "failed to register the auth system info namespace", logging::field("error", sender.error()));
      return std::unexpected(
          AuthClientError::ombra("failed to register the auth system info namespace: " + sender.error()));
    }
    services.system_info = std::move(*sender);
  }
  std::shared_ptr<AuthClientInner> inner;
  if (draw == PairDraw::AtCacheLoad) {
    // Site id 0 is never drawn; the key is one per process, drawn once, so that even a stand-in
    // read by mistake is no key anybody could know.
    static const keys::LocalPeerKey stand_in = keys::LocalPeerKey::random();
    inner = std::make_shared<AuthClientInner>(type, std::move(app), std::move(services), stand_in, 0,
                                              std::move(handle));
    inner->pair_undrawn_.store(true, std::memory_order_release);
  } else {
    inner = std::make_shared<AuthClientInner>(type, std::move(app), std::move(services), keys::LocalPeerKey::random(),
                                              random_site_id(), std::move(handle));
  }
  // The additional CAs apply from the first install on, the one from the cache included: a list
  // the application set before the client existed is one it wants trusted now, not from some
  // later change on.
  if (inner->parameters) {
    // Written without taking the list's mutex: the state is still local to this function and no
    // other thread can reach it.
    inner->additional_cas.certificates =
        inner->parameters->get<configuration::ValueList>("additional_p2p_trusted_ca_certs");
  }
  return inner;
}


void AuthClientInner::publish_peer_key(keys::LocalPeerKey key) {
  // The public half is read before the key is moved away. Whoever reacts to a change of the key
  // watch therefore finds the matching public half already published.
  peer_public_key.send_replace(key.public_key());
  peer_key.send_replace(std::move(key));
}

void AuthClientInner::update_peer_metadata(keys::SignedInfo signed_info) {
  // The map is made while the signed info is still intact, as the next step moves it. Info that
  // yields no map is still published, but not sent to the system info.
  if (auto map = signed_info.to_map(); map && system_info) system_info->send("peer_metadata", *map);
  signed_peer_metadata.send_replace(std::move(signed_info));
}

void AuthClientInner::set_validity_listener(std::shared_ptr<const SdkValidityListener> listener) {
  validity_listener.store(std::move(listener));
}

runtime::Task<void> AuthClientInner::validity_update() {
  // One load gives a local reference that the job below captures too, so the listener outlives the
  // call even if it is replaced or shutdown clears the slot meanwhile.
  std::shared_ptr<const SdkValidityListener> listener = validity_listener.load();
  if (!listener) co_return;
  // Both borrows end with their statements, so none is held across the await below, and the job
  // gets plain flags.
  const bool web_valid = web.borrow()->has_value();
  const bool x509_valid = x509.borrow()->has_value();
  auto handle = executor.spawn_blocking("AuthClient auth validity update", [listener, web_valid, x509_valid] {
    listener->authentication_validity_update_blocking(web_valid, x509_valid);
  });
  // Waits for the listener to finish, so callers go on only after it was told. A failed job is
  // just logged and does not fail the install.
  auto done = co_await handle.join();
  if (!done) ZLOG_WARN(kTarget, "task failed while doing validity update", logging::field("error", done.error().message()));
}


std::optional<identity_data::IdentityData> AuthClientInner::web_or_x509_identity_data() const {
  // The web identity wins when both are present; X.509 is the fallback. The borrow lives for the
  // whole if statement, which covers the copy being returned.
  if (auto w = web.borrow(); w->has_value()) return (*w)->identity_data;
  if (auto x = x509.borrow(); x->has_value()) return (*x)->identity_data;
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> AuthClientInner::web_or_x509_identity_data_encoded() const {
  if (auto w = web.borrow(); w->has_value()) return (*w)->config.identity_data_encoded;
  if (auto x = x509.borrow(); x->has_value()) return (*x)->config.identity_data_encoded;
  return std::nullopt;
}

std::optional<std::string> AuthClientInner::cache_auth_url() const {
  if (!web_endpoint) return std::nullopt;
  return web_endpoint->url;
}

runtime::Task<void> AuthClientInner::load_from_cache_and_ensure_valid_site_info() {
  co_await client::load_from_cache_and_ensure_valid_site_info(*this);
  // The load settles on a pair in every case: the cached one or the fallback's.
  pair_undrawn_.store(false, std::memory_order_release);
}

// While the pair is undrawn the watch holds the placeholder 0, so a fresh id is returned instead.
// Each such call draws again, so a caller that needs one id must keep the result.
std::uint64_t AuthClientInner::cache_fallback_site_id() const {
  return pair_undrawn() ? random_site_id() : *site_id.borrow();
}

keys::LocalPeerKey AuthClientInner::cache_fallback_peer_key() const {
  return pair_undrawn() ? keys::LocalPeerKey::random() : *peer_key.borrow();
}

runtime::Task<void> AuthClientInner::store_to_file(StoreRequest request) { co_await client::store_to_file(*this, request); }

runtime::Task<void> AuthClientInner::remove_cache_files(std::vector<std::string> names) {
  co_await client::remove_cache_files(*this, std::move(names));
}

// The order follows the fields of the class, and each part is finished before the next begins.
// Parameters and system info may be null and are then skipped.
runtime::Task<shutdown::Residue> AuthClientInner::shutdown() const {
  std::vector<shutdown::Residue> parts;
  parts.push_back(co_await executor.shutdown());
  if (parameters) parts.push_back(co_await parameters->shutdown());
  parts.push_back(co_await shutdown::shutdown_of(web_endpoint));
  parts.push_back(co_await shutdown::shutdown_of(storage));
  parts.push_back(co_await http_client.shutdown());
  if (system_info) parts.push_back(co_await system_info->shutdown());
  // The key, the site id and the credentials hold nothing that stops: their watches stay as they
  // are, so late readers still see the last values.
  parts.push_back(co_await login_provider.shutdown());
  parts.push_back(co_await state_change_sink.shutdown());
  // Drops this state's reference to the listener; a validity update already running keeps its own.
  validity_listener.store(nullptr);
  parts.push_back(co_await shared_handle->shutdown());
  {
    // Taking the lock and letting it go waits for a current holder to finish. The same is done
    // below for the CA list, the registry and the metadata; none of them adds a residue.
    auto session = co_await login_session.lock();
  }
  parts.push_back(co_await web_refresh_task.shutdown());
  parts.push_back(co_await x509_refresh_task.shutdown());
  parts.push_back(co_await additional_ca_watcher_task.shutdown());
  { std::unique_lock lk(additional_cas_mu); }
  {
    auto registry = co_await permissions_registry.write();
  }
  { std::lock_guard lk(zelto_metadata_mu); }
  parts.push_back(co_await last_x509_refresh.shutdown());
  co_return shutdown::make_composite(std::move(parts));
}

}  // namespace zelto::auth::client
