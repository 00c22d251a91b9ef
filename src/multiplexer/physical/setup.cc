#include "multiplexer/physical/setup.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/identity_data/identity_data.h"
#include "auth/x509/revocation_checker.h"
#include "auth/x509/x509_utils.h"
#include "logging/log.h"
#include "multiplexer/physical/metrics.h"
#include "multiplexer/virt/duplicate_keeper.h"
#include "runtime/runtime.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "time/generic.h"

namespace zelto::multiplexer::physical {

namespace {

using K = PhyError::Kind;
using logging::field;
using transports::LegacyTransport;

constexpr std::string_view kTarget = "zelto_multiplexer::physical::setup";
constexpr std::uint8_t kFlagPreferOvl = 4;

double seconds(time::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string describe(const Error& e) {
  auto text = e.message();
  if (!e.source().empty()) text += ": " + e.source();
  return text;
}

std::string transport_text(LegacyTransport t) { return std::string(transports::legacy_transport_name(t)); }

// ---- Tasks owned by set-up ------------------------------------------------------------------

// A task that set-up started for one of its steps: aborted when set-up ends without handing it on,
// so a cancelled set-up leaves nothing behind that still uses the connection.
template <class T>
class OwnedTask {
 public:
  OwnedTask() = default;
  explicit OwnedTask(runtime::JoinHandle<T> h) : h_(std::move(h)) {}
  OwnedTask(OwnedTask&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  OwnedTask& operator=(OwnedTask&&) = delete;
  ~OwnedTask() {
    if (h_.valid() && !h_.is_finished()) h_.abort();
  }
  const runtime::JoinHandle<T>& get() const { return h_; }
  bool valid() const { return h_.valid(); }
  runtime::JoinHandle<T> release() { return std::exchange(h_, {}); }

 private:
  runtime::JoinHandle<T> h_;
};

using ReadResult = std::expected<std::optional<PhysicalConnMessage>, Error>;
using FlushResult = std::expected<void, Error>;

// Reads and flushes run in tasks of their own: a read or a write abandoned half-way would lose
// bytes of the stream, so neither is ever raced directly against something else.
runtime::Task<ReadResult> read_one(std::shared_ptr<FramedIO> io) { co_return co_await io->next(); }
runtime::Task<FlushResult> flush_all(std::shared_ptr<FramedIO> io) { co_return co_await io->flush(); }

runtime::Task<void> sleep_for(time::Duration d) {
  auto delay = time::delay_for_with_suspension(d);
  if (delay) {
    (void)co_await delay->wait();
  } else {
    (void)co_await time::delay_for(d).wait();
  }
}

// The keep-alive that runs while set-up waits for verification, the host and the virtual
// connection. It writes only between steps' own writes (set-up stops it before it sends a
// rejection), and a write it has begun is always finished: stopping waits for it.
class SetupKeepalive {
 public:
  SetupKeepalive(std::shared_ptr<FramedIO> io, time::Duration interval, PhyId id,
                 std::optional<runtime::JoinHandle<FlushResult>> pending_flush) {
    auto [stop_tx, stop_rx] = runtime::oneshot::channel<Unit>();
    auto [fail_tx, fail_rx] = runtime::mpsc::unbounded_channel<PhyError>();
    stop_.emplace(std::move(stop_tx));
    failed_.emplace(std::move(fail_rx));
    task_.emplace(runtime::Handle::current().spawn(
        "physical_connection_setup_keepalive",
        run(std::move(io), interval, id, std::move(stop_rx), std::move(fail_tx), std::move(pending_flush))));
  }

  // The step, unless the keep-alive's sink fails first.
  template <class T>
  runtime::Task<std::expected<T, PhyError>> guard(runtime::Task<T> step) {
    if (failure_) co_return std::unexpected(*failure_);
    auto s = co_await runtime::select(std::move(step), failed_->recv());
    if (s.second) {
      if (*s.second) {
        failure_ = std::move(**s.second);
      } else {
        failure_ = PhyError(K::BrokenSink, "setup-phase keep-alive ended");
      }
    }
    if (s.first) co_return std::move(*s.first);
    co_return std::unexpected(*failure_);
  }

  // Ends the keep-alive once a write it has begun is done; its failure, if it failed.
  runtime::Task<std::optional<PhyError>> stop() {
    if (stopped_) co_return failure_;
    stopped_ = true;
    stop_.reset();
    if (task_) (void)co_await task_->get().join();
    if (!failure_) {
      auto f = failed_->try_recv();
      if (f) failure_ = std::move(*f);
    }
    co_return failure_;
  }

 private:
  static runtime::Task<void> run(std::shared_ptr<FramedIO> io, time::Duration interval, PhyId id,
                                 runtime::oneshot::Receiver<Unit> stop, runtime::mpsc::Sender<PhyError> failed,
                                 std::optional<runtime::JoinHandle<FlushResult>> pending_flush) {
    // The handshake's flush may still be under way: nothing else writes before it is done.
    if (pending_flush) {
      auto flushed = co_await pending_flush->join();
      if (flushed && !*flushed) {
        ZLOG_TRACE(kTarget, "Sink failed (setup phase keep-alive)", field("id", id.display()),
                   field("error", describe(flushed->error())));
        (void)failed.try_send(PhyError(K::BrokenSink, describe(flushed->error())));
        co_return;
      }
    }
    // A connection without an interval sends no keep-alives rather than a stream of them.
    if (interval <= time::Duration::zero()) {
      (void)co_await stop.recv();
      co_return;
    }
    for (;;) {
      auto woke = co_await runtime::select(sleep_for(interval), stop.recv());
      if (woke.second) co_return;
      ZLOG_TRACE(kTarget, "Sending keep-alive (setup phase)", field("id", id.display()));
      const PhysicalConnMessage k = KeepAlive{};
      auto sent = co_await io->send(k);
      if (sent) sent = co_await io->flush();
      if (!sent) {
        ZLOG_TRACE(kTarget, "Sink failed (setup phase keep-alive)", field("id", id.display()),
                   field("error", describe(sent.error())));
        (void)failed.try_send(PhyError(K::BrokenSink, describe(sent.error())));
        co_return;
      }
    }
  }

  std::optional<runtime::oneshot::Sender<Unit>> stop_;
  std::optional<runtime::mpsc::Receiver<PhyError>> failed_;
  std::optional<OwnedTask<void>> task_;
  std::optional<PhyError> failure_;
  bool stopped_ = false;
};

// ---- The handshake exchange ------------------------------------------------------------------

struct HandshakeExchanged {
  HandshakePayload remote;
  time::Duration rtt{};
  // Whether our handshake was flushed before the peer's arrived; if not, the flush goes on, and
  // is stopped should set-up end before the keep-alive takes it over.
  bool flushed = false;
  std::optional<OwnedTask<FlushResult>> pending_flush;
};

runtime::Task<std::expected<HandshakeExchanged, PhyError>> perform_handshake(std::shared_ptr<FramedIO> io, PhyId id,
                                                                             HandshakePayload local,
                                                                             time::Instant started) {
  const PhysicalConnMessage hello = std::move(local);
  auto fed = co_await io->send(hello);
  if (!fed) {
    ZLOG_TRACE(kTarget, "Sink failed (handshake feed)", field("id", id.display()), field("error", describe(fed.error())));
    co_return std::unexpected(PhyError(K::BrokenSink, describe(fed.error())));
  }
  const auto deadline = time::Instant::now() + time::Duration(kHandshakeLimit);
  auto rt = runtime::Handle::current();
  OwnedTask<ReadResult> reader(rt.spawn("physical_connection_handshake_read", read_one(io)));
  OwnedTask<FlushResult> flusher(rt.spawn("physical_connection_handshake_flush", flush_all(io)));
  auto timed_out = [&] {
    ZLOG_DEBUG(kTarget, "Timed out waiting for handshake", field("id", id.display()),
               field("timeout", fmt::format("{}s", kHandshakeLimit.count())));
    return PhyError(K::HandshakeTimeout);
  };
  bool flushed = false;
  std::optional<ReadResult> got;
  // Each pass ends with the read or the flush done, or the time up: at most two.
  while (!got) {
    const auto left = std::max(deadline - time::Instant::now(), time::Duration::zero());
    if (flushed) {
      auto r = co_await time::timeout(left, reader.get().join());
      if (!r) co_return std::unexpected(timed_out());
      if (!*r) co_return std::unexpected(PhyError(K::BrokenStream, "Stream ended"));
      got = std::move(**r);
      break;
    }
    auto s = co_await time::timeout(left, runtime::select(reader.get().join(), flusher.get().join()));
    if (!s) co_return std::unexpected(timed_out());
    if (s->second) {
      // A flush task that did not finish (stopped with the runtime) leaves the sink unusable too.
      if (!*s->second) co_return std::unexpected(PhyError(K::BrokenSink, "flush did not finish"));
      if (!**s->second) {
        const auto& e = (*s->second)->error();
        ZLOG_TRACE(kTarget, "Sink failed (handshake flush)", field("id", id.display()), field("error", describe(e)));
        co_return std::unexpected(PhyError(K::BrokenSink, describe(e)));
      }
      flushed = true;
    }
    if (s->first) {
      if (!*s->first) co_return std::unexpected(PhyError(K::BrokenStream, "Stream ended"));
      got = std::move(**s->first);
    }
  }
  const auto rtt = time::Instant::now() - started;
  if (!*got) {
    ZLOG_DEBUG(kTarget, "Stream failed during handshake", field("id", id.display()),
               field("error", describe(got->error())));
    co_return std::unexpected(PhyError(K::BrokenStream, describe(got->error())));
  }
  if (!**got) {
    ZLOG_DEBUG(kTarget, "Stream exited unexpectedly during handshake", field("id", id.display()));
    co_return std::unexpected(PhyError(K::BrokenStream, "Stream ended"));
  }
  auto* remote = std::get_if<HandshakePayload>(&***got);
  if (remote == nullptr) co_return std::unexpected(PhyError(K::FirstMessageNotHandshake));
  ZLOG_DEBUG(kTarget, "Receive handshake", field("min_protocol_version", remote->min_version),
             field("max_protocol_version", remote->max_version));
  HandshakeExchanged out{std::move(*remote), rtt, flushed, std::nullopt};
  if (!flushed) out.pending_flush.emplace(flusher.release());
  co_return out;
}

// The epoch of the credential a transport kind relies on: the token for WebSocket, none for the
// test transport, the certificate for every other.
std::optional<CredentialKind> epoch_kind(LegacyTransport t) {
  switch (t) {
    case LegacyTransport::Websocket: return CredentialKind::Jwt;
    case LegacyTransport::UnitTest: return std::nullopt;
    default: return CredentialKind::X509;
  }
}

std::uint64_t epoch_of(const CredentialEpochs& e, CredentialKind k) { return k == CredentialKind::Jwt ? e.jwt : e.x509; }

std::uint32_t whole_millis(time::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
}

void post(const std::optional<runtime::mpsc::Sender<PeerEvent>>& events, PeerEvent e) {
  if (events) (void)events->try_send(std::move(e));
}

// The host's decision on a verified peer; nothing when it admits it.
runtime::Task<std::expected<void, PhyError>> ask_host(const SetupContext& ctx, SetupKeepalive& keepalive,
                                                      ConnectingPeer peer) {
  std::shared_ptr<const OnConnectingCallback> callback = ctx.on_connecting ? ctx.on_connecting->load() : nullptr;
  const auto transport = transport_text(ctx.transport);
  if (!callback) {
    ZLOG_DEBUG(kTarget, "No onConnecting callback has been registered. Continuing.", field("transport", transport));
    co_return std::expected<void, PhyError>{};
  }
  auto [tx, rx] = runtime::oneshot::channel<bool>();
  // The host's handler is held for the call alone, not for the wait on its answer: a handler the
  // host replaces or removes meanwhile is released as soon as its calls have returned, while the
  // requests it handed out stay answerable on their own.
  auto job = runtime::Handle::current().spawn_blocking(
      "on connecting", [callback = std::move(callback), peer = std::move(peer), tx = std::move(tx)]() mutable {
        auto borrowed = std::move(callback);
        (*borrowed)(std::move(peer), std::move(tx));
      });
  if (!job) {
    ZLOG_WARN(kTarget, "onConnecting callback channel failed, defaulting to reject",
              field("recv_error", job.error().message()), field("transport", transport));
    co_return std::unexpected(PhyError(K::OnConnectingFailed));
  }
  auto answer = co_await keepalive.guard(time::timeout(time::Duration(kOnConnectingLimit), rx.recv()));
  if (!answer) co_return std::unexpected(answer.error());
  if (!*answer) {
    // The blocking task cannot be stopped; whether it is still running tells a stuck host apart.
    if (!job->is_finished()) {
      ZLOG_ERROR(kTarget,
                 "DANGER: onConnecting callback task blocked for longer than timeout and can't be cancelled. This "
                 "will likely cause stability/resource exhaustion issues, please fix immediately.",
                 field("transport", transport), field("timeout_s", kOnConnectingLimit.count()));
    } else {
      ZLOG_ERROR(kTarget, "onConnecting callback timed out, defaulting to reject", field("transport", transport),
                 field("timeout_s", kOnConnectingLimit.count()));
    }
    co_return std::unexpected(PhyError(K::OnConnectingFailed));
  }
  if (!**answer) {
    ZLOG_WARN(kTarget, "onConnecting callback channel failed, defaulting to reject",
              field("recv_error", (**answer).error().message()), field("transport", transport));
    co_return std::unexpected(PhyError(K::OnConnectingFailed));
  }
  if (!***answer) {
    ZLOG_DEBUG(kTarget, "Peer rejected via onConnecting callback. Disconnecting.", field("transport", transport));
    co_return std::unexpected(PhyError(K::RejectedByUser));
  }
  ZLOG_DEBUG(kTarget, "Peer accepted via onConnecting callback. Continuing.", field("transport", transport));
  co_return std::expected<void, PhyError>{};
}

// Stops the keep-alive, tells the peer why it is refused, and gives the error to fail with.
runtime::Task<PhyError> refuse(FramedIO& io, SetupKeepalive& keepalive, RejectionReason reason, PhyError error) {
  if (auto failed = co_await keepalive.stop()) co_return *failed;
  co_await peer_auth::reject_remote_peer(io, reason);
  co_return error;
}

struct Targets {
  std::uint64_t local = 0;
  std::uint64_t remote = 0;
  ProtocolVersion version = 0;
};

struct Admitted {
  peer_auth::VerifiedPeer peer;
  std::shared_ptr<VirtualConn> conn;
};

// Verification, the role check, the host's decision and the acquisition of the virtual
// connection: the waits that the keep-alive guards.
runtime::Task<std::expected<Admitted, PhyError>> admit(const SetupContext& ctx, SetupKeepalive& keepalive,
                                                       peer_auth::PeerHandshakeInput input,
                                                       VirtualConnReservation reservation, Targets targets) {
  // 13. Who the peer is.
  input.auth_server = co_await ctx.repo->auth_server();
  const auto local_identity = input.local_identity;
  const auto remote_key = input.hello_peer_key;
  auto verified = co_await keepalive.guard(peer_auth::verify_peer_handshake(std::move(input)));
  if (!verified) co_return std::unexpected(verified.error());
  if (!*verified) {
    const auto& e = verified->error();
    ZLOG_TRACE(kTarget, "Verification error", field("verification_error", e.message()));
    PhyError error = PhyError::peer_authentication_failure(e);
    auto refused = co_await refuse(*ctx.io, keepalive, peer_auth::to_rejection_reason(e), std::move(error));
    co_return std::unexpected(std::move(refused));
  }
  auto peer = std::move(**verified);

  // 14. Whether its roles still give it what its identity says.
  std::shared_ptr<const auth::server::AuthServer> role_server = co_await ctx.repo->auth_server();
  auto roles = co_await keepalive.guard(
      peer_auth::check_roles_if_provided(std::move(role_server), ctx.security.peer_authentication, peer.identity_data));
  if (!roles) co_return std::unexpected(roles.error());
  if (!*roles) {
    const auto& e = roles->error();
    PhyError error = PhyError::peer_authentication_failure(e);
    if (e.kind() == peer_auth::PeerVerificationError::Kind::RolePermissionsChanged) {
      auto refused = co_await refuse(*ctx.io, keepalive, RejectionReason::CredentialsExpired, std::move(error));
      co_return std::unexpected(std::move(refused));
    }
    co_return std::unexpected(std::move(error));
  }

  // 15.
  if (!peer.remote_peer_key) co_return std::unexpected(PhyError(K::RemoteKeyMissing));

  // 16. The host's word.
  ConnectingPeer connecting{remote_key, ctx.transport, peer.signed_peer_metadata, peer.identity_service_metadata};
  auto admitted = co_await ask_host(ctx, keepalive, std::move(connecting));
  if (!admitted) co_return std::unexpected(admitted.error());

  // 17. The application the connection serves.
  ZLOG_DEBUG(kTarget, "Receive handshake",
             field("remote_identity_data", fmt::format("app {} site {}", peer.identity_data->app_name,
                                                       peer.identity_data->site_id)));
  if (auto app = peer_auth::decide_app_id(local_identity, peer.identity_data, ctx.security.app_id); !app) {
    co_return std::unexpected(PhyError::peer_authentication_failure(app.error()));
  }

  // 18. The virtual connection. A wait ends when an upgrade or an outdated connection has ended,
  // so the rounds are few; the bound only keeps a broken repository from holding set-up.
  const PeerId remote_peer{remote_key};
  std::shared_ptr<VirtualConn> conn;
  std::optional<VirtualConnReservation> held(std::move(reservation));
  for (int round = 0; !conn; ++round) {
    if (round == 64) co_return std::unexpected(PhyError(K::NoSuitableVirtualConn));
    auto acquired = co_await keepalive.guard(ctx.repo->acquire_virtual_conn(std::move(*held), ctx.security.app_id,
                                                                            remote_peer, ctx.security.remote_protocol_flags,
                                                                            targets.local, targets.remote,
                                                                            targets.version, peer.identity_data));
    held.reset();
    if (!acquired) co_return std::unexpected(acquired.error());
    if (auto* a = std::get_if<Acquired>(&*acquired)) {
      conn = std::move(a->conn);
    } else if (auto* w = std::get_if<WaitAndRetry>(&*acquired)) {
      held.emplace(std::move(w->reservation));
      auto wake = std::move(w->wake);
      auto woke = co_await keepalive.guard(wake.recv());
      if (!woke) co_return std::unexpected(woke.error());
    } else {
      ZLOG_TRACE(kTarget, "No virtual connection available", field("id", ctx.id.display()));
      co_return std::unexpected(PhyError(K::NoSuitableVirtualConn));
    }
  }
  co_return Admitted{std::move(peer), std::move(conn)};
}

}  // namespace

std::optional<ProtocolVersion> max_mutually_compatible_version(ProtocolVersion remote_min, ProtocolVersion remote_max,
                                                               ProtocolVersion local_min, ProtocolVersion local_max) {
  const auto candidate = std::min(local_max, remote_max);
  if (candidate < std::max(local_min, remote_min)) return std::nullopt;
  if (candidate < kLowestProtocolVersion || candidate > kHighestProtocolVersion) return std::nullopt;
  return candidate;
}

runtime::Task<std::expected<EstablishedPhysicalConn, PhyError>> EstablishedPhysicalConn::setup(SetupContext ctx) {
  using Fail = std::unexpected<PhyError>;
  const auto& remote_key = ctx.security.remote_peer_key;

  // 1. The epoch of the credential this connection relies on, checked again when it attaches.
  const auto credential = epoch_kind(ctx.transport);
  std::uint64_t epoch = 0;
  if (credential) epoch = epoch_of(co_await ctx.repo->credential_epochs(), *credential);

  // 2. Who we are.
  const auto identity_service = ctx.registry.get<auth::identity_source::IdentitySource>();
  const std::shared_ptr<const auth::identity_source::IdentitySourceIfc> identity(identity_service,
                                                                                 &**identity_service);
  auto local_identity = identity->default_identity_data();
  auto local_encoded = identity->default_identity_data_encoded();
  if (!local_identity || !local_encoded) co_return Fail(PhyError(K::NoSuitableLocalIdentity));
  // A server-side peer names the wildcard app for the connection (the "app_id" of its WebSocket
  // request); a device serves it its own application, the one their identities agree on, and
  // holds no application of the wildcard's.
  if (ctx.security.app_id == auth::identity_data::kWildcardAppName && !local_identity->is_wildcard()) {
    ctx.security.app_id = identity->app_id();
  }
  auto local_key = local_identity->peer_id();
  if (!local_key) co_return Fail(PhyError(K::NoSuitableLocalIdentity));
  const bool duplicate_keeper = ctx.duplicate_keeper ? ctx.duplicate_keeper(*local_key, remote_key, ctx.role)
                                                     : is_duplicate_keeper(*local_key, remote_key, ctx.role);
  auto identity_hash = auth::identity_data::IdentityData::hash_canonical_serialized_bytes(*local_encoded);

  // 3. The generations we propose; the reservation pins a virtual connection we would rejoin.
  // Arguments are built before each await: g++ 12 mishandles temporaries with destructors inside a
  // co_await expression.
  const PeerId remote_peer{remote_key};
  auto reservation = co_await ctx.repo->reserve_virtual_conn(ctx.security.app_id, remote_peer, identity_hash);

  // 4. What we speak.
  const auto chooser = ctx.registry.get<transports::ProtocolVersionChooser>();
  auto info = co_await (*chooser)->protocol_info(ctx.security.app_id);
  if (!info) co_return Fail(PhyError(K::ProtocolChooserError, info.error().message()));

  // 5. Our peer key's word for the transport key, when the transport attests one.
  std::optional<TransportKeyAttestation> attestation;
  if (ctx.attestation_type != kNoAttestation) {
    std::optional<Bytes> key = ctx.security.transport_public_key;
    if (!key) {
      if (auto x509 = identity->x509_public_key()) key = std::move(*x509);
    }
    if (key) {
      const auto signature = identity->peer_key_sign(static_cast<auth::keys::SignaturePurpose>(ctx.attestation_type), *key);
      attestation = TransportKeyAttestation{std::move(*key), Bytes(signature.begin(), signature.end())};
    }
  }

  // 6. Our signed metadata, when we have any.
  std::optional<Bytes> signed_info;
  {
    auto metadata = identity->signed_peer_metadata();
    auto current = metadata.borrow();
    if (*current) signed_info = (*current)->to_encoded_vec();
  }

  // 7. Both sides send at once; neither waits for the other.
  const auto started = time::Instant::now();
  auto local_payload = HandshakePayload::new_from_parts(*local_encoded, std::move(signed_info), info->min_version,
                                                        info->max_version, reservation.existing(),
                                                        reservation.next_gen(), whole_millis(ctx.keepalive),
                                                        std::move(attestation), std::nullopt);
  auto exchanged = co_await perform_handshake(ctx.io, ctx.id, std::move(local_payload), started);
  if (!exchanged) co_return Fail(exchanged.error());
  const auto& remote = exchanged->remote;

  // 8., 9.
  record_handshake_rtt(ctx.transport, seconds(exchanged->rtt));
  post(ctx.peer_events, PeerVersionAnnounced{remote_key, ctx.transport, remote.min_version, remote.max_version});

  // 10. The version both speak.
  const auto& remote_flags = ctx.security.remote_protocol_flags;
  ZLOG_DEBUG(kTarget, "Remote flags", field("flags", protocol_flags_text(remote_flags)));
  const auto version =
      max_mutually_compatible_version(remote.min_version, remote.max_version, info->min_version, info->max_version);
  if (!version) {
    ZLOG_WARN(kTarget, "unsupported protocol version; rejecting physical connection",
              field("remote_min", remote.min_version), field("local_min", info->min_version),
              field("remote_max", remote.max_version), field("local_max", info->max_version));
    if (remote.min_version >= kFirstUnsupportedVersion) {
      ZLOG_WARN(kTarget,
                "A peer you are trying to connect to no longer supports the version of the Zelto SDK used in your app.");
    }
    co_return Fail(PhyError(K::ProtocolVersionMismatch));
  }

  // 11. Flags: a peer whose protocol flags do not agree with ours is refused here, before any of
  // the connection is set up; a document-format flag one side can pass on to the other is no
  // disagreement.
  if (auto mismatch = verify_compatibility_allowing_infection(info->flags, remote_flags)) {
    ZLOG_WARN(kTarget, "incompatible protocol flags; rejecting physical connection",
              field("mismatch", protocol_flag_name(*mismatch)), field("remote_flags", protocol_flags_text(remote_flags)),
              field("local_flags", protocol_flags_text(info->flags)));
    co_return Fail(PhyError(K::IncompatibleProtocolFlags, protocol_flag_name(*mismatch)));
  }
  ZLOG_DEBUG(kTarget, "Setting Zelto protocol version", field("protocol_version", *version));

  // 12. The peer's data and the generations both sides will settle on.
  auto data = remote.decode_data();
  if (!data) co_return Fail(PhyError(K::InvalidHandshakeData));
  const ProposedGenerations proposed{reservation.existing(), data->local_vc_gen, data->remote_vc_gen,
                                     reservation.next_gen(), data->new_vc_gen};
  const auto [local_target, remote_target] = proposed.calculate_targets();
  std::optional<runtime::JoinHandle<FlushResult>> pending_flush;
  if (exchanged->pending_flush) pending_flush = exchanged->pending_flush->release();
  SetupKeepalive keepalive(ctx.io, ctx.keepalive, ctx.id, std::move(pending_flush));
  std::shared_ptr<const peer_auth::RevocationChecker> revocation;
  if (auto service = ctx.registry.try_get<auth::revocation_checker::RevocationCheckerService>()) {
    revocation = service->get();
  }

  // 13. to 18., with the keep-alive running; it is stopped before anything else is written, a
  // keep-alive it began included.
  auto verified_input = peer_auth::PeerHandshakeInput{*data,
                                                      ctx.security.app_id,
                                                      remote_key,
                                                      *local_identity,
                                                      identity,
                                                      nullptr,
                                                      ctx.security.peer_authentication,
                                                      std::move(revocation),
                                                      ctx.transport,
                                                      ctx.attestation_type,
                                                      local_target != remote_target};
  const Targets targets{local_target, remote_target, *version};
  auto admitted = co_await admit(ctx, keepalive, std::move(verified_input), std::move(reservation), targets);
  const auto keepalive_failed = co_await keepalive.stop();
  if (!admitted) co_return Fail(admitted.error());
  if (keepalive_failed) co_return Fail(*keepalive_failed);
  auto peer = std::move(admitted->peer);
  auto conn = std::move(admitted->conn);

  // 19. What the mesh learns of the peer.
  post(ctx.peer_events, PeerAuthenticated{remote_key, ctx.transport, peer.identity_data.is_wildcard()});
  if (peer.signed_peer_metadata) post(ctx.peer_events, PeerMetadataVerified{remote_key, *peer.signed_peer_metadata});
  if (peer.identity_service_metadata) {
    post(ctx.peer_events, IdentityServiceMetadataVerified{remote_key, *peer.identity_service_metadata});
  }
  const bool prefer_ovl = flags_satisfy(info->flags, kFlagPreferOvl) && flags_satisfy(remote_flags, kFlagPreferOvl);

  // 20. Attach, unless the credential the connection was made with has been replaced meanwhile.
  // The check and the post happen under the repository lock, so a change the credential watchers
  // record falls either before the check or after the attachment (and then reaches this link).
  auto [actions_tx, actions_rx] = runtime::mpsc::unbounded_channel<PhyAction>();
  const bool flushed = exchanged->flushed;
  bool expired = false;
  bool closed = false;
  const auto& snapshot = ctx.security.local_credential;
  ActivePhyHandle handle{std::move(actions_tx), ctx.id, ctx.transport, ctx.conn_info, duplicate_keeper, prefer_ovl};
  std::function<bool(const CredentialEpochs&)> attach = [&](const CredentialEpochs& epochs) {
    if ((snapshot && !snapshot->is_current(*identity)) || (credential && epoch_of(epochs, *credential) != epoch)) {
      expired = true;
      return false;
    }
    if (!conn->commands.try_send(VirtEvent{PhyAdded{std::move(handle)}})) {
      closed = true;
      return false;
    }
    if (flushed) (void)conn->commands.try_send(VirtEvent{Flushed{ctx.id}});
    return true;
  };
  (void)co_await ctx.repo->with_credential_epochs_locked(std::move(attach));
  if (expired) co_return Fail(PhyError(K::AuthenticationExpired));
  if (closed) co_return Fail(PhyError(K::VirtualConnFailed));

  // 21. How long the peer may stay silent.
  const auto rtt_ms = std::chrono::duration_cast<std::chrono::milliseconds>(exchanged->rtt);
  const auto timeout = session_timeout(data->keepalive_ms, exchanged->rtt);
  record_session_timeout(ctx.transport, seconds(timeout));
  ZLOG_DEBUG(kTarget, "Session timeout computed", field("remote_keepalive_ms", data->keepalive_ms),
             field("handshake_rtt_ms", rtt_ms.count()), field("session_timeout_ms", timeout.count()));

  // 22.
  // A credential may outlast what nanoseconds hold (shared-key certificates run to the year
  // 4096, some 2000 years on; the count overflows past 292): the time left is capped first.
  const std::chrono::seconds left = std::max<std::chrono::seconds>(
      peer.credential.expires_at - auth::utc_now(), std::chrono::seconds::zero());
  constexpr std::chrono::seconds kLongestAuthExpiry = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::years(100));
  const time::Duration auth_expiry = std::min(left, kLongestAuthExpiry);
  EstablishedPhysicalConn out{
      LoopConn{ctx.id, ctx.keepalive, timeout, auth_expiry, ctx.io, conn->commands, conn->ingress_limiter,
               std::move(actions_rx), flushed, flushed, PhysicalPayloadMetrics::for_connection(ctx.registry, ctx.transport),
               ctx.transport, ctx.role},
      ctx.role,
      ctx.transport,
      remote_key,
      *version,
      std::move(conn)};
  co_return out;
}

}  // namespace zelto::multiplexer::physical
