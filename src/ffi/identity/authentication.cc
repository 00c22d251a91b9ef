// The identity and authentication functions: identity configurations for the older constructors,
// the running identity's answers, logins and logouts, the host's login providers (the older
// callback with a context, the newer observer closure) and the host's login-status handler. The
// work is the core's (core/authentication.h); these functions check and copy the host's
// arguments and turn the answers into their C forms.
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "auth/host/host.h"
#include "auth/identity_config.h"
#include "auth/text/base64.h"
#include "core/authentication.h"
#include "core/transport_sync/transport_sync.h"
#include "ffi/errors/error.h"
#include "ffi/errors/last_error.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/identity/auth_handles.h"
#include "ffi/identity/identity_config.h"
#include "ffi/instance/release_callback.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/closure.h"
#include "zelto.h"

// Named after the file: the helpers share a compiler run with other files of the folder.
namespace zelto::ffi::authentication_functions {

namespace ic = auth::identity_config;
namespace is = auth::identity_source;
namespace mf = movel_ffi;
namespace ca = core::authentication;

// Turns C calls into core authentication calls. A function checks its arguments, copies the host's
// text into owned values, runs the core's asynchronous work to its end on the calling thread and
// reports through a status number, a null pointer or an owned handle. Refused configurations and
// failed logouts leave their message in the thread's last-error slot, whereas failed logins are
// written to the log. Login providers and observers are installed on an instance through one
// shared slot, so installing one or cancelling an observer displaces whatever was there.
constexpr std::string_view kTarget = "zeltoffi::auth";

IdentityConfigResult_t made(ic::IdentityConfig config) { return {0, new ::IdentityConfig{std::move(config)}}; }

// The message is escaped because it must live as a C string, and it is stored per thread: the host
// has to read it on the thread that made the failing call.
IdentityConfigResult_t refused(std::string_view message) {
  set_thread_local_error_message(escape_inner_nul(std::string(message)));
  return {1, nullptr};
}

// T is one concrete configuration kind; passing it to made converts it to the general
// IdentityConfig.
template <class T>
IdentityConfigResult_t made_or_refused(std::expected<T, auth::AuthClientError> config) {
  if (!config) return refused(config.error().message());
  return made(std::move(*config));
}

// What a refused argument check makes of an identity function: no configuration, and nothing left
// in the last-error slot beyond the report on standard error.
IdentityConfigResult_t unchecked() { return {1, nullptr}; }

bool check_text(const char* p, std::string_view field) { return mf::check_non_null(p, field, "char_p_ref"); }

// User ids come from the authentication server: an inner NUL there becomes "\0" rather than
// stopping the process.
char_p_boxed_t owned_text(const std::string& text) { return mf::CharPBoxed::from_text(escape_inner_nul(text)).release(); }

// Runs a login to its end on the calling thread; its failure is logged, never left as the last
// error.
is::LoginResult run_login(const ::Zelto& zelto, is::Credentials credentials, std::string provider,
                          std::string_view failure_text) {
  const Zelto& instance = *zelto.instance;
  auto result = block_on_outside_kron_(instance.runtime_handle(),
                                       ca::login(instance.core(), std::move(credentials), std::move(provider)));
  // The result still goes back to the caller, since a refusal may carry client information for the
  // host.
  if (!result) ZLOG_ERROR(kTarget, std::string(failure_text) + result.error().message());
  return result;
}

constexpr std::string_view kTokenFailure = "Error attempting authentication with token: ";
constexpr std::string_view kCredentialsFailure = "Error attempting authentication with credentials: ";

}  // namespace zelto::ffi::authentication_functions

namespace zelto::ffi {

// Truncates toward zero and then clamps: 4294967294.999 seconds gives 4294967294, 5000000000 gives
// 4294967295, and minus 5 seconds gives 0.
std::uint32_t seconds_for_host(std::chrono::nanoseconds time_left) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time_left).count();
  // Checked before the conversion to unsigned, where a negative count would wrap to a huge number
  // of seconds.
  if (seconds <= 0) return 0;
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // The comparison is made in 64 bits, before narrowing; otherwise 5000000000 would wrap to
  // 705032704.
  return seconds >= static_cast<std::int64_t>(kMax) ? kMax : static_cast<std::uint32_t>(seconds);
}

// Runs the host's callback on the calling thread and returns when it does. The shared context_
// keeps the host's context retained while this provider exists, so a late call still has something
// to point at.
void HostLoginProvider::authentication_expiring_blocking(std::chrono::nanoseconds time_left) const {
  expiring_(context_->context(), seconds_for_host(time_left));
}

void ObserverLoginProvider::authentication_expiring_blocking(std::chrono::nanoseconds time_left) const {
  // Held across the callback as well: calls to one observer are serialised, and a cancel on
  // another thread waits for a running call before it takes the closure away.
  std::lock_guard lock(record_->mu);
  // The core may still hold this provider after a cancel emptied the record, so a call that finds
  // no closure is logged and dropped.
  if (!record_->closure) {
    ZLOG_DEBUG(authentication_functions::kTarget, "`zeltoffi_auth_login_provider_observer` invoked after cancellation");
    return;
  }
  (*record_->closure)(seconds_for_host(time_left));
}

}  // namespace zelto::ffi

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace authfn = zelto::ffi::authentication_functions;
namespace auth_ic = zelto::auth::identity_config;
namespace auth_is = zelto::auth::identity_source;
namespace core_auth = zelto::core::authentication;

extern "C" {

// ------------------------------------------------------------------------- identity configurations

ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_online_with_authentication(
    char_p_ref_t app_id, char_p_ref_t custom_authentication_url) {
  // Both checks run before the return, so a call with two null arguments gets both reported.
  const bool app_ok = authfn::check_text(app_id, "app_id");
  const bool url_ok = authfn::check_text(custom_authentication_url, "custom_authentication_url");
  if (!app_ok || !url_ok) return authfn::unchecked();
  return authfn::made_or_refused(auth_ic::OnlineWithAuthenticationIdentityConfig::create(app_id, custom_authentication_url));
}

ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_online_playground(char_p_ref_t app_id,
                                                                                  char_p_ref_t token,
                                                                                  char_p_ref_t authentication_url) {
  const bool app_ok = authfn::check_text(app_id, "app_id");
  const bool token_ok = authfn::check_text(token, "token");
  const bool url_ok = authfn::check_text(authentication_url, "authentication_url");
  if (!app_ok || !token_ok || !url_ok) return authfn::unchecked();
  // create takes the URL second and the token last, unlike the C parameters above. The provider
  // name is fixed here and is not the host's to choose.
  return authfn::made_or_refused(auth_ic::OnlinePlaygroundIdentityConfig::create(
      app_id, authentication_url, std::string(auth_ic::kPlaygroundProvider), std::string(token)));
}

ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_offline_playground(char_p_ref_t app_id,
                                                                                   uint64_t site_id) {
  if (!authfn::check_text(app_id, "app_id")) return authfn::unchecked();
  // No validation step exists for this kind: once app_id is non-null, a configuration is made. An
  // empty id and a zero site leave the defaults in place, so ("", 0) equals a default-constructed
  // configuration.
  auth_ic::OfflinePlaygroundIdentityConfig config;
  if (*app_id != '\0') config.app_id = std::string(app_id);
  if (site_id != 0) config.site_id = site_id;
  return authfn::made(std::move(config));
}

ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_shared_key(char_p_ref_t app_id,
                                                                           char_p_ref_t shared_key,
                                                                           uint64_t site_id) {
  const bool app_ok = authfn::check_text(app_id, "app_id");
  const bool key_ok = authfn::check_text(shared_key, "shared_key");
  if (!app_ok || !key_ok) return authfn::unchecked();
  // Decoding comes before the key itself is examined, so there are two ways to be refused: "YWI"
  // fails here for its missing padding, while "YWI=" decodes to two bytes that create rejects as a
  // private key.
  auto key = zelto::auth::text::base64_decode(shared_key);
  if (!key) return authfn::refused(key.error().message());
  std::optional<std::uint64_t> site;
  // Zero means that no site was given, so it stays an empty optional instead of becoming site 0.
  if (site_id != 0) site = site_id;
  return authfn::made_or_refused(auth_ic::SharedKeyIdentityConfig::create(std::string(app_id), std::move(*key), site));
}

ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_manual(char_p_ref_t certificate_config) {
  if (!authfn::check_text(certificate_config, "certificate_config")) return authfn::unchecked();
  return authfn::made_or_refused(auth_ic::ManualIdentityConfig::create(certificate_config));
}

ZELTO_EXPORT IdentityConfigResult_t zelto_identity_config_make_manual_v0(void) {
  ZLOG_ERROR(authfn::kTarget,
             "Call to `zelto_identity_config_make_manual_v0` detected. This function has been removed from the SDK and "
             "will always return an error at runtime.");
  // Status -1 sets this apart from the 1 of a refused configuration. The last-error slot is not
  // written, so the explanation is found in the log alone.
  return {-1, nullptr};
}

// ------------------------------------------------------------------------------ reading the identity

ZELTO_EXPORT char_p_boxed_t zelto_auth_client_get_app_id(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return nullptr;
  return authfn::owned_text(core_auth::app_id(zelto->instance->core()));
}

ZELTO_EXPORT uint64_t zelto_auth_client_get_site_id(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return 0;
  return core_auth::site_id(zelto->instance->core());
}

ZELTO_EXPORT char_p_boxed_t zelto_auth_client_user_id(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return nullptr;
  auto user = core_auth::user_id(zelto->instance->core());
  // Null has two meanings here: a null instance, or an identity that has no user at the moment, as
  // before the first login.
  return user ? authfn::owned_text(*user) : nullptr;
}

ZELTO_EXPORT bool zelto_auth_client_is_web_valid(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return false;
  return core_auth::is_web_valid(zelto->instance->core());
}

// ------------------------------------------------------------------------------- login and logout

ZELTO_EXPORT int32_t zelto_auth_client_login_with_token(Zelto_t const* zelto, char_p_ref_t token,
                                                        char_p_ref_t provider) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool token_ok = authfn::check_text(token, "token");
  const bool provider_ok = authfn::check_text(provider, "provider");
  if (!zelto_ok || !token_ok || !provider_ok) return 1;
  // A failed login and a null argument both return 1; the cause of the former is in the log.
  auto result = authfn::run_login(*zelto, auth_is::ProviderToken{token}, provider, authfn::kTokenFailure);
  return result ? 0 : 1;
}

ZELTO_EXPORT LoginFeedback_t zelto_auth_client_login_with_token_and_feedback(Zelto_t const* zelto,
                                                                              char_p_ref_t token,
                                                                              char_p_ref_t provider) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool token_ok = authfn::check_text(token, "token");
  const bool provider_ok = authfn::check_text(provider, "provider");
  if (!zelto_ok || !token_ok || !provider_ok) return {1, nullptr};
  auto result = authfn::run_login(*zelto, auth_is::ProviderToken{token}, provider, authfn::kTokenFailure);
  // A refusal can carry client information just as a success can, so it is read from whichever
  // side the result holds. info may refer into result, which therefore has to live until the text
  // has been copied below.
  const std::optional<std::string>& info = result ? result->client_info : result.error().client_info();
  return {result ? 0 : 1, info ? authfn::owned_text(*info) : nullptr};
}

ZELTO_EXPORT int32_t zelto_auth_client_login_with_credentials(Zelto_t const* zelto, char_p_ref_t username,
                                                              char_p_ref_t password, char_p_ref_t provider) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool user_ok = authfn::check_text(username, "username");
  const bool password_ok = authfn::check_text(password, "password");
  const bool provider_ok = authfn::check_text(provider, "provider");
  if (!zelto_ok || !user_ok || !password_ok || !provider_ok) return 1;
  auto result = authfn::run_login(*zelto, auth_is::UsernamePassword{username, password}, provider, authfn::kCredentialsFailure);
  return result ? 0 : 1;
}

ZELTO_EXPORT int32_t zelto_auth_client_logout(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return 1;
  const zf::Zelto& instance = *zelto->instance;
  auto done = zf::block_on_outside_kron_(instance.runtime_handle(), core_auth::logout(instance.core()));
  if (done) return 0;
  // Unlike a login, a failed logout leaves its message for the host to read on this thread.
  zf::set_thread_local_error_message(zf::escape_inner_nul(done.error().message()));
  return 1;
}

// ------------------------------------------------------------------------- the older login provider

ZELTO_EXPORT CLoginProvider_t* zelto_auth_client_make_login_provider(void* context, void (*retain)(void*),
                                                                     void (*release)(void*),
                                                                     void (*expiring)(void*, uint32_t)) {
  if (!mf::check_fn(expiring, "expiring", "void (*)(void *, uint32_t)")) return nullptr;
  // The nullopt stands where the authentication server's backend passes an instance's release
  // sender: this provider is made before it belongs to an instance, so the host's release runs on
  // the thread that drops the last holder.
  auto held = std::make_shared<const zf::RetainedContext>(std::nullopt, context, retain, release);
  return new CLoginProvider{std::make_shared<const zf::HostLoginProvider>(std::move(held), expiring)};
}

ZELTO_EXPORT void zelto_auth_set_login_provider(Zelto_t const* zelto, CLoginProvider_t* provider) {
  // Ownership is taken before the instance is checked, so the handle is freed even when zelto is
  // null; the host must not use or free it after this call.
  std::unique_ptr<CLoginProvider> owned(provider);
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return;
  std::shared_ptr<const zelto::auth::client::SdkLoginProvider> installed;
  // A null provider is a valid request: installed stays empty and the current provider is removed.
  if (owned) installed = std::move(owned->provider);
  owned.reset();
  const zf::Zelto& instance = *zelto->instance;
  zf::block_on_outside_kron_(instance.runtime_handle(), core_auth::set_login_provider(instance.core(), std::move(installed)));
}

// For a provider that was not passed to zelto_auth_set_login_provider, since that function
// consumes the handle and a second delete would follow.
ZELTO_EXPORT void zelto_auth_login_provider_free(CLoginProvider_t* provider) {
  if (!mf::check_non_null(provider, "provider", "CLoginProvider_t *")) return;
  delete provider;
}

// ---------------------------------------------------------------------- the login provider observer

ZELTO_EXPORT FfiResult_LoginProviderObserver_ptr_t zeltoffi_auth_login_provider_register_observer_throws(
    Zelto_t const* zelto, BoxDynFnMut1_void_uint32_t closure) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool closure_ok = mf::check_box_dyn_fn(closure, "closure");
  auto record = std::make_shared<zf::ObserverRecord>();
  // The record owns the closure from here and frees it once, on cancel or when the last holder of
  // the record goes.
  if (closure_ok) record->closure.emplace(closure);
  if (zelto_ok && closure_ok) {
    const zf::Zelto& instance = *zelto->instance;
    // Provider and handle share one record, which is how a cancel through the handle silences a
    // provider the core may still be using.
    auto provider = std::make_shared<const zf::ObserverLoginProvider>(record);
    zf::block_on_outside_kron_(instance.runtime_handle(), core_auth::set_login_provider(instance.core(), std::move(provider)));
  }
  // A handle comes back even when an argument was refused, with the error member null. Without a
  // closure the observer reports itself as cancelled; without an instance it keeps the closure
  // until cancelled or freed.
  return {nullptr, new LoginProviderObserver{std::move(record)}};
}

ZELTO_EXPORT void zeltoffi_auth_login_provider_observer_cancel(Zelto_t const* zelto,
                                                               LoginProviderObserver_t const* observer) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool observer_ok = mf::check_non_null(observer, "observer", "LoginProviderObserver_t const *");
  if (!zelto_ok || !observer_ok) return;
  const zf::Zelto& instance = *zelto->instance;
  // Whichever provider is installed goes, so that no login request reaches a host that cancelled.
  zf::block_on_outside_kron_(instance.runtime_handle(), core_auth::set_login_provider(instance.core(), nullptr));
  // Declared outside the locked block so that the closure is destroyed after the mutex is
  // released: the host's free function may then query this observer without blocking on it.
  std::optional<zf::ObserverClosure> closure;
  {
    std::lock_guard lock(observer->record->mu);
    closure = std::move(observer->record->closure);
    // Moving from an optional leaves it engaged, so without the reset the observer would go on
    // reporting that it is not cancelled.
    observer->record->closure.reset();
  }
}

ZELTO_EXPORT bool zeltoffi_auth_login_provider_observer_is_cancelled(LoginProviderObserver_t const* observer) {
  if (!mf::check_non_null(observer, "observer", "LoginProviderObserver_t const *")) return true;
  std::lock_guard lock(observer->record->mu);
  return !observer->record->closure.has_value();
}

// Freeing is not cancelling: this drops the handle's share of the record, while an installed
// provider keeps its own and goes on calling the closure.
ZELTO_EXPORT void zeltoffi_auth_login_provider_observer_free(LoginProviderObserver_t* observer) {
  if (!mf::check_non_null(observer, "observer", "LoginProviderObserver_t *")) return;
  delete observer;
}

// ------------------------------------------------------------------------ the login-status handler

ZELTO_EXPORT void zeltoffi_zelto_set_authentication_status_handler(
    Zelto_t const* zelto, BoxDynFnMut1_void_FfiAuthenticationStatus_ptr_t handler) {
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  if (!mf::check_box_dyn_fn(handler, "handler")) return;
  // Owned from here: without an instance to keep it, it is freed at once.
  mf::BoxDynFnMut1<BoxDynFnMut1_void_FfiAuthenticationStatus_ptr_t> owned(handler);
  if (!zelto_ok) return;
  zelto::core::transport_sync::AuthenticationStatusHandler forward =
      [callback = std::move(owned)](zelto::core::transport_sync::AuthenticationStatus status) mutable {
        // Each status is allocated for the host, which must give it back through
        // zeltoffi_authentication_status_free.
        callback(new FfiAuthenticationStatus{std::move(status.user_id), status.is_authenticated});
      };
  const zf::Zelto& instance = *zelto->instance;
  // Waits for the exchange, so a replaced handler has been freed by the time this returns.
  zf::block_on_outside_kron_(instance.runtime_handle(),
                             instance.core().transport_sync()->set_authentication_status_handler(std::move(forward)));
}

ZELTO_EXPORT bool zeltoffi_authentication_status_is_authenticated(FfiAuthenticationStatus_t const* status) {
  if (!mf::check_non_null(status, "status", "FfiAuthenticationStatus_t const *")) return false;
  return status->is_authenticated;
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_authentication_status_user_id(FfiAuthenticationStatus_t const* status) {
  if (!mf::check_non_null(status, "status", "FfiAuthenticationStatus_t const *")) return nullptr;
  // Null means either a null status or a status without a user. The text is a copy, so it remains
  // readable after the status is freed.
  return status->user_id ? authfn::owned_text(*status->user_id) : nullptr;
}

ZELTO_EXPORT void zeltoffi_authentication_status_free(FfiAuthenticationStatus_t* status) {
  if (!mf::check_non_null(status, "status", "FfiAuthenticationStatus_t *")) return;
  delete status;
}

}  // extern "C"
