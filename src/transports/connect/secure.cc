/*
 * Takes a new connection to the point where both peers know each other, or to a ConnectError. A
 * raw stream goes through TLS, then the server's admission check, then the lookup of the active
 * flags and the simultaneous exchange of hello headers; what was learned ends up in the security
 * context returned with the stream. An already authenticated pipe skips all of this and only has
 * its fields moved over. The admission token lives in the coroutine until success, so a failure
 * after admission gives the place back.
 */
#include "transports/connect/secure.h"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <utility>

#include "auth/identity_source.h"
#include "logging/log.h"
#include "runtime/detail/race.h"
#include "time/generic.h"
#include "transports/hello/hello.h"
#include "transports/tls/session.h"

namespace zelto::transports {

namespace {

constexpr std::string_view kTarget = "zelto_transports::connect";

// Runs both tasks side by side within the calling task until both have ended; a cancellation
// reaches both, and both are awaited.
template <class A, class B>
struct BothState {
  runtime::detail::Child<A> a;
  runtime::detail::Child<B> b;
  runtime::detail::Parked parked;
  struct OnCancel {
    BothState* state;
    void operator()(boost::asio::cancellation_type_t type) {
      // A child that has already ended gets no signal; the other is still cancelled.
      if (!state->a.done) state->a.cancel.emit(type);
      if (!state->b.done) state->b.cancel.emit(type);
    }
  };
};

// Returns both results once both tasks have ended. An error returned as a value by one does not
// stop the other, so the caller sees a failed write only after the read has ended too.
template <class A, class B>
runtime::Task<std::pair<A, B>> both(runtime::Task<A> a, runtime::Task<B> b) {
  auto state = std::make_shared<BothState<A, B>>();
  auto ex = co_await boost::asio::this_coro::executor;
  runtime::detail::launch(ex, state->a, state->parked, std::move(a), state);
  runtime::detail::launch(ex, state->b, state->parked, std::move(b), state);
  // Both borrow from the caller's frame: it goes on only once both have ended, even when it was
  // cancelled before or while it waits.
  const bool throws = co_await boost::asio::this_coro::throw_if_cancelled();
  // With throwing left on, a cancelled task would throw at its next wait and unwind the caller's
  // frame while the children still use the stream in it. The earlier setting is put back after the
  // loop.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  bool passed_on = false;
  // Both flags are tested again after each wake-up, since one child ending is not enough to go on.
  while (!(state->a.done && state->b.done)) {
    co_await runtime::detail::park_for_children(state->parked, typename BothState<A, B>::OnCancel{state.get()},
                                                passed_on);
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throws);
  // If both threw, the first task's exception is passed on and the second's is dropped. The values
  // are read only after these two checks, because a child that threw has none.
  if (state->a.error) std::rethrow_exception(state->a.error);
  if (state->b.error) std::rethrow_exception(state->b.error);
  co_return std::pair<A, B>(std::move(*state->a.value), std::move(*state->b.value));
}

const char* side(bool is_server) { return is_server ? "server" : "client"; }

// The flush is part of the result: success means the header was handed on by the stream, not just
// buffered in it.
runtime::Task<std::expected<void, HelloError>> write_rejection(AsyncIO& io) {
  auto written = co_await HeaderBuilder().rejection_reason(HelloRejectionReason::AtCapacity).write(io);
  if (!written) co_return std::unexpected(HelloError::io(written.error()));
  if (auto f = co_await io.flush(); !f) co_return std::unexpected(HelloError::io(f.error()));
  co_return std::expected<void, HelloError>{};
}

// What the refused peer still sends, read until it closes: closing a socket with unread bytes
// resets the connection, and the reset can reach the peer before the rejection header does.
constexpr std::chrono::seconds kRejectionLinger{1};

runtime::Task<void> drain(AsyncIO& io) {
  std::vector<std::uint8_t> buf(4096);
  // Bounds the amount as the linger bounds the time: at most 64 reads of 4096 bytes, 256 KiB in
  // all. An error or the end of the stream stops it sooner.
  for (int i = 0; i < 64; ++i) {
    auto n = co_await io.read(buf);
    if (!n || *n == 0) co_return;
  }
}

// Takes no capacity token and leaves transport_public_key empty, as no TLS certificate is involved
// here. A missing peer credential becomes NoPeerAuthentication rather than an empty credential.
SecuredConnection pass_through(AuthenticatedModel model) {
  LegacySecurityContext context;
  if (model.peer_credential) {
    context.peer_authentication = PeerCredential{std::move(*model.peer_credential)};
  } else {
    context.peer_authentication = NoPeerAuthentication{};
  }
  context.app_id = std::move(model.app_id);
  context.remote_protocol_flags = std::move(model.remote_protocol_flags);
  context.remote_site_id = model.remote_site_id;
  context.remote_announce = std::move(model.remote_announce);
  context.remote_peer_key = std::move(model.remote_peer_key);
  context.local_credential = std::move(model.local_credential);
  return SecuredConnection{TransportIO(std::move(model.pipe)), std::move(context), std::nullopt};
}

}  // namespace

runtime::Task<std::expected<SecuredConnection, ConnectError>> secure_connection(
    LegacyTransportModel model, ConnectionRole role, LocalAnnounceData announce,
    service_registry::ServiceRegistry registry, std::optional<CapacityCheck> capacity) {
  // On this path the role, announce, registry and capacity arguments are not used.
  if (auto* authenticated = std::get_if<AuthenticatedModel>(&model)) {
    co_return pass_through(std::move(*authenticated));
  }
  BoxedAsyncIO stream = std::move(std::get<StreamModel>(model).stream);
  const bool is_server = role == ConnectionRole::Server;

  auto identity = registry.get<auth::identity_source::IdentitySource>();
  std::string app_id = (*identity)->app_id();
  const std::uint64_t site_id = (*identity)->current_site_id();
  tlv::TLV public_key = (*identity)->peer_public_key_tlv();
  // A copy of the current value: the watch's lock is never held across a wait.
  std::optional<auth::client::Identity<auth::X509Config>> credential = *(*identity)->x509().borrow();
  // Checked before any TLS traffic, so an identity without an X.509 credential fails without a
  // byte sent to the peer.
  if (!credential) co_return std::unexpected(ConnectError::of(ConnectError::Kind::NoX509IdentityAvailable));
  auto transport_key = credential->local_tls_public_key_tlv();
  if (!transport_key) co_return std::unexpected(ConnectError::auth_client(transport_key.error()));
  auto snapshot = LocalCredentialSnapshot::x509(credential->config);
  tls::SessionConfig key(credential->config.trust_certificates_pem, credential->config.key_der,
                         credential->config.user_certificate_pem, app_id);
  // The key TLV, the snapshot and the session configuration have been made from the copy by now,
  // so it need not stay in this frame during the handshake.
  credential.reset();

  auto secured = co_await tls::new_with_stream(std::move(stream), std::move(key), is_server, registry);
  if (!secured) co_return std::unexpected(ConnectError::tls(std::move(secured.error())));
  std::unique_ptr<tls::TlsStream> tls_stream = std::move(secured->stream);

  std::optional<CapacityToken> token;
  // A client never takes a place, even when a capacity is passed in. The server checks only after
  // TLS because the rejection header travels inside the encrypted stream.
  if (is_server && capacity) {
    token = capacity->try_acquire();
    if (!token) {
      ZLOG_DEBUG(kTarget, "server: at capacity post-TLS; sending AtCapacity rejection hello");
      // Refused whether or not the peer hears why.
      if (co_await write_rejection(*tls_stream)) {
        (void)co_await tls_stream->shutdown();
        (void)co_await time::timeout(time::Duration(kRejectionLinger), drain(*tls_stream));
      }
      co_return std::unexpected(ConnectError::of(ConnectError::Kind::LocalAtCapacity));
    }
  }
  ZLOG_TRACE(kTarget, is_server ? "server: got TLS stream, start transport handshaking"
                                : "client: got TLS stream, start transport handshaking");

  auto chooser = registry.get<ProtocolVersionChooser>();
  auto flags = co_await (*chooser)->active_flags();
  // Leaving here, or at any later error, destroys the token and frees the server's place.
  if (!flags) co_return std::unexpected(ConnectError::protocol_chooser(std::move(flags.error())));

  // The stream serves both directions at once; neither side waits for the other's header.
  auto [written, read] = co_await both(
      write_hello_message(*tls_stream, std::move(public_key), *flags, announce, site_id),
      read_hello_message(*tls_stream));
  // The write is looked at first, so when both directions failed its error is the one reported.
  if (!written) {
    ZLOG_DEBUG(kTarget, std::string(side(is_server)) + ": failed to write hello message",
               logging::field("error", written.error().message()));
    co_return std::unexpected(ConnectError::hello(std::move(written.error())));
  }
  if (!read) {
    ZLOG_DEBUG(kTarget, std::string(side(is_server)) + ": failed to read hello message",
               logging::field("error", read.error().message()));
    co_return std::unexpected(ConnectError::hello(std::move(read.error())));
  }
  ZLOG_TRACE(kTarget, is_server ? "server: done handshaking, passing over to replication"
                                : "client: done handshaking, passing over to replication");

  LegacySecurityContext context;
  context.peer_authentication = PeerCertificate{std::move(secured->peer_certificate)};
  context.app_id = std::move(app_id);
  context.remote_protocol_flags = std::move(read->protocol_flags);
  context.remote_site_id = read->site_id;
  context.remote_announce = std::move(read->announce);
  context.transport_public_key = std::move(*transport_key);
  context.remote_peer_key = std::move(read->peer_key);
  // This is the fingerprint of the credential used for this handshake, taken before it began; a
  // credential replaced meanwhile shows up later as no longer current.
  context.local_credential = snapshot;
  co_return SecuredConnection{TransportIO(BoxedAsyncIO(std::move(tls_stream))), std::move(context), std::move(token)};
}

runtime::Task<std::expected<SecuredConnection, ConnectError>> secure_connection_within_limit(
    LegacyTransportModel model, ConnectionRole role, LocalAnnounceData announce,
    service_registry::ServiceRegistry registry, std::optional<CapacityCheck> capacity) {
  // One limit covers the whole sequence, including the lingering after a refusal: 4 seconds of TLS
  // and 7 of hello exchange give Timeout, though neither step alone exceeds 10.
  auto result = co_await time::timeout(
      time::Duration(kSecureConnectionLimit),
      secure_connection(std::move(model), role, std::move(announce), std::move(registry), std::move(capacity)));
  // The outer result tells only whether the limit was kept; the inner one, returned below, carries
  // the outcome of securing, which may itself be an error.
  if (!result) co_return std::unexpected(ConnectError::of(ConnectError::Kind::Timeout));
  co_return std::move(*result);
}

}  // namespace zelto::transports
