/*
 * Turns each login and refresh into one call of a host callback and a wait on a one-shot channel,
 * raced against a timer. ask_host keeps the receiving end, while the answer object handed to the
 * host owns the sender: sending completes the request, and destroying the sender unused fails it.
 * The remaining backend operations return fixed results without calling the host.
 */
#include "core/host_auth_backend.h"

#include "cbor/writer.h"
#include "logging/log.h"
#include "runtime/select.h"
#include "time/backend.h"

namespace zelto::core {

namespace {

constexpr std::string_view kTarget = "zelto_core::auth_server_backend";

// Hands the request to the host and waits for its answer or the time-out.
template <class Error, class Callback>
runtime::Task<std::expected<auth::server::AuthenticateSuccess, Error>> ask_host(const Callback& callback,
                                                                               std::vector<std::uint8_t> bytes,
                                                                               Error unanswered, Error timed_out) {
  using Result = typename HostAuthAnswer<Error>::Result;
  auto [tx, rx] = runtime::oneshot::channel<Result>();
  // The bytes live in this frame until the request completes.
  callback(std::make_unique<HostAuthAnswer<Error>>(std::move(tx)), std::span<const std::uint8_t>(bytes));
  // The limit is set up after the callback has returned, so time spent inside the callback does
  // not count towards it.
  auto limit = time::delay_for(kHostAuthAnswerTimeout);
  // The delay is a parameter and not a capture, so it is moved into the coroutine's frame and
  // lives as long as the wait; a capture would die with the lambda object.
  auto waited = [](time::Delay d) -> runtime::Task<void> { (void)co_await d.wait(); };
  auto picked = co_await runtime::select(rx.recv(), waited(std::move(limit)));
  // There are two levels to open: an empty first means the timer won, and an empty value inside it
  // means the sender went away without sending. Otherwise the host's own result, success or
  // refusal, is passed on.
  if (!picked.first) co_return std::unexpected(std::move(timed_out));
  if (!*picked.first) co_return std::unexpected(std::move(unanswered));
  co_return std::move(**picked.first);
}

}  // namespace

template <class Error>
void HostAuthAnswer<Error>::succeed(std::span<const std::uint8_t> cbor, std::string_view warning, bool with_reason) {
  // Decoding comes before the look at tx_, so bad bytes are logged even on a spent answer, while a
  // second good record is silently ignored.
  auto success = auth::server::AuthenticateSuccess::from_cbor(cbor);
  if (!success) {
    ZLOG_WARN(kTarget, with_reason ? std::string(warning) + success.error() : std::string(warning));
  } else if (tx_) {
    (void)std::move(*tx_).send(Result(std::move(*success)));
  }
  // Answered or not, this answer is spent; unanswered, the request fails.
  tx_.reset();
}

// succeed is defined here and not in the header, so each error type in use needs its
// instantiation; another one would fail to link.
template class HostAuthAnswer<auth::server::BackendError>;
template class HostAuthAnswer<auth::server::RefreshError>;

std::vector<std::uint8_t> HostAuthBackend::refresh_request_cbor(const auth::server::RefreshRequest& request) {
  std::vector<std::uint8_t> out;
  cbor::Writer w(out);
  // The entry count is written ahead of the entries, so adding a pair means raising it too.
  w.map(1);
  w.text("refreshToken");
  w.text(request.refresh_token);
  return out;
}

runtime::Task<std::expected<auth::server::AuthenticateSuccess, auth::server::BackendError>>
HostAuthBackend::authenticate(auth::server::BackendAuthenticateRequest request,
                              std::optional<base::PeerPubkey>) const {
  using auth::server::BackendError;
  using auth::server::BackendErrorKind;
  // This is a plain function returning ask_host's task: the request is encoded before it returns,
  // but login_ is passed by reference, so the backend must still exist when the task calls it.
  return ask_host<BackendError>(login_, request.to_cbor(), BackendError{BackendErrorKind::Internal, {}, {}},
                                BackendError{BackendErrorKind::Timeout, {}, {}});
}

runtime::Task<std::expected<auth::server::AuthenticateSuccess, auth::server::RefreshError>>
HostAuthBackend::validate_refresh(auth::server::RefreshRequest request) const {
  using auth::server::RefreshError;
  return ask_host<RefreshError>(refresh_, refresh_request_cbor(request), RefreshError::Internal, RefreshError::Timeout);
}

runtime::Task<std::expected<bool, auth::server::BackendError>> HostAuthBackend::is_auth_enforced() const {
  co_return true;
}

runtime::Task<bool> HostAuthBackend::are_light_jwts_allowed() const { co_return false; }

runtime::Task<std::expected<auth::Permission, auth::server::BackendError>> HostAuthBackend::query_permissions_for_roles(
    std::string, std::vector<std::string>) const {
  // An error, unlike an empty permission, cannot be taken for roles that grant nothing.
  co_return std::unexpected(auth::server::BackendError{auth::server::BackendErrorKind::Internal,
                                                       "roles are not implemented for Lume Peer authentication service",
                                                       {}});
}

runtime::Task<std::expected<void, auth::server::BackendError>> HostAuthBackend::persist_user_login_record(
    auth::server::UserLoginRecord) const {
  // The record is dropped and success reported; nothing is stored.
  co_return std::expected<void, auth::server::BackendError>{};
}

}  // namespace zelto::core
