// The host's backend of the local authentication server: the host decides each login and each
// refresh from a callback and answers later, from any thread, through a one-use handle.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "core/host_auth_backend.h"
#include "core/transport_sync/transport_sync.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/release_callback.h"
#include "ffi/instance/zelto_instance.h"
#include "movel_ffi/checks.h"
#include "zelto.h"

// Connects the host's login and refresh callbacks to the core's authentication server.
// Registration wraps the two callbacks in a backend and hands it to the core; when a request
// arrives, the backend gives the host its bytes together with a newly allocated handle around the
// core's answer object. The host later passes that handle to one of the submit functions, which
// takes it over, forwards the success or the refusal to the core and frees it. A handle must
// therefore be submitted once and not touched afterwards.
struct AuthServerLoginAnswer {
  std::unique_ptr<zelto::core::HostLoginAnswer> answer;
};
// The refresh counterpart of the login handle, a type of its own so that a refresh cannot be
// answered through the login functions.
struct AuthServerRefreshAnswer {
  std::unique_ptr<zelto::core::HostRefreshAnswer> answer;
};

namespace {

namespace zf = zelto::ffi;
namespace mf = zelto::movel_ffi;
namespace as = zelto::auth::server;

using LoginFn = void (*)(void*, AuthServerLoginAnswer_t*, uint8_t const*, size_t);
using RefreshFn = void (*)(void*, AuthServerRefreshAnswer_t*, uint8_t const*, size_t);

}  // namespace

extern "C" {

ZELTO_EXPORT void zeltoffi_authentication_register_local_server_backend(Zelto_t const* zelto, void* context,
                                                                        void (*retain)(void*), void (*release)(void*),
                                                                        LoginFn on_authenticate, RefreshFn on_refresh) {
  // The three checks run before the return, so that one call reports each null among them.
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool login_ok = mf::check_non_null(reinterpret_cast<const void*>(on_authenticate), "authenticate",
                                           "void (*)(void *, AuthServerLoginAnswer_t *, uint8_t const *, size_t)");
  const bool refresh_ok = mf::check_non_null(reinterpret_cast<const void*>(on_refresh), "refresh",
                                             "void (*)(void *, AuthServerRefreshAnswer_t *, uint8_t const *, size_t)");
  // Nothing has been retained at this point, so a refused call leaves the host's context
  // untouched.
  if (!zelto_ok || !login_ok || !refresh_ok) return;
  const zf::Zelto& instance = *zelto->instance;
  // Both callbacks share the host's context; it is given back once the backend and every request
  // that uses it are gone.
  auto host = std::make_shared<const zf::RetainedContext>(instance.release_sender(), context, retain, release);
  auto backend = std::make_shared<const zelto::core::HostAuthBackend>(
      [host, on_authenticate](std::unique_ptr<zelto::core::HostLoginAnswer> answer, std::span<const std::uint8_t> bytes) {
        // The handle now belongs to the host. The bytes are a view that nothing here keeps alive
        // after the callback returns, so a host that decides later copies them first.
        on_authenticate(host->context(), new AuthServerLoginAnswer{std::move(answer)}, bytes.data(), bytes.size());
      },
      [host, on_refresh](std::unique_ptr<zelto::core::HostRefreshAnswer> answer, std::span<const std::uint8_t> bytes) {
        on_refresh(host->context(), new AuthServerRefreshAnswer{std::move(answer)}, bytes.data(), bytes.size());
      });
  // Waits until the core has taken the backend, so that a host which starts sync next has it in
  // place.
  zf::block_on_outside_kron_(instance.runtime_handle(),
                             instance.core().transport_sync()->set_auth_server_backend(std::move(backend)));
}

ZELTO_EXPORT void auth_server_auth_submit_with_success(AuthServerLoginAnswer_t* handle, uint8_t const* cbor,
                                                       size_t len) {
  if (!mf::check_non_null(handle, "handle", "AuthServerLoginAnswer_t *")) return;
  // Owned before the bytes are checked: a null cbor still uses up the handle, and the host must
  // not submit it again.
  std::unique_ptr<AuthServerLoginAnswer> owned(handle);
  if (!mf::check_non_null(cbor, "cbor", "uint8_t const *")) return;
  owned->answer->succeed(std::span<const std::uint8_t>(cbor, len),
                         "AuthServer: Unable to parse CBOR success response from SDK: ");
}

ZELTO_EXPORT void auth_server_auth_submit_with_error(AuthServerLoginAnswer_t* handle, int32_t code) {
  (void)code;  // every refusal is a refusal of the credentials
  if (!mf::check_non_null(handle, "handle", "AuthServerLoginAnswer_t *")) return;
  std::unique_ptr<AuthServerLoginAnswer> owned(handle);
  owned->answer->fail(as::BackendError{as::BackendErrorKind::InvalidCredentials, {}, {}});
}

ZELTO_EXPORT void auth_server_refresh_submit_with_success(AuthServerRefreshAnswer_t* handle, uint8_t const* cbor,
                                                          size_t len) {
  if (!mf::check_non_null(handle, "handle", "AuthServerRefreshAnswer_t *")) return;
  // Taken over first, as for a login, so the early return below frees the handle too.
  std::unique_ptr<AuthServerRefreshAnswer> owned(handle);
  if (!mf::check_non_null(cbor, "cbor", "uint8_t const *")) return;
  // The refresh's warning stands alone, where the login's ends in the decoder's message.
  owned->answer->succeed(std::span<const std::uint8_t>(cbor, len),
                         "AuthServer: Unable to parse CBOR success response from SDK", /*with_reason=*/false);
}

ZELTO_EXPORT void auth_server_refresh_submit_with_error(AuthServerRefreshAnswer_t* handle, int32_t code) {
  (void)code;
  if (!mf::check_non_null(handle, "handle", "AuthServerRefreshAnswer_t *")) return;
  std::unique_ptr<AuthServerRefreshAnswer> owned(handle);
  // Whatever code the host passes, the refresh ends as Rejected.
  owned->answer->fail(as::RefreshError::Rejected);
}

}  // extern "C"
