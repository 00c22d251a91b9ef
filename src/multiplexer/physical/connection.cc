#include "multiplexer/physical/connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "multiplexer/physical/auth/peer_verification_error.h"
#include "runtime/select.h"
#include "time/generic.h"

namespace zelto::multiplexer::physical {

namespace {

constexpr std::string_view kTarget = "zelto_multiplexer::physical::connection";

using K = PhyError::Kind;

std::string duration_text(time::Duration d) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(d).count();
  if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
  if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
  return fmt::format("{}ns", ns);
}

logging::Field remote_field(std::string_view name, const base::PeerPubkey& key) {
  return logging::field(name, key.to_string());
}
logging::Field role_field(transports::ConnectionRole role) {
  return logging::field("role", transports::connection_role_name(role));
}
logging::Field transport_field(transports::LegacyTransport t) {
  return logging::field("transport_type", transports::legacy_transport_name(t));
}
logging::Field id_field(std::string_view name, transports::ConnectionId id) { return logging::field(name, id.value); }

time::Duration setup_timeout(const service_registry::ServiceRegistry& registry) {
  const auto params = registry.get<configuration::ParameterStore>();
  return configuration::to_duration(
      params->get<configuration::Seconds>("established_physical_connection_setup_timeout"));
}

// An attached connection: once set-up has attached it, the virtual connection is told when it has
// gone, however that happens (its loop ended, the shutdown signal or the set-up limit dropped it
// as it finished, or the task itself was dropped).
class Attached {
 public:
  explicit Attached(EstablishedPhysicalConn conn) : conn_(std::move(conn)) {}
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;
  ~Attached() { (void)conn_.loop.commands.try_send(PhyRemoved{conn_.loop.id}); }
  EstablishedPhysicalConn& conn() { return conn_; }

 private:
  EstablishedPhysicalConn conn_;
};

// Wrapped with no suspension between set-up's return and the wrapper: nothing can drop an attached
// connection without its notice.
runtime::Task<std::expected<std::unique_ptr<Attached>, PhyError>> attach(SetupFn setup, std::shared_ptr<FramedIO> io) {
  auto set_up = co_await setup(std::move(io));
  if (!set_up) co_return std::unexpected(std::move(set_up.error()));
  co_return std::make_unique<Attached>(std::move(*set_up));
}

runtime::Task<PhyError> run_body(SetupFn setup, std::shared_ptr<FramedIO> io, time::Duration limit) {
  auto set_up = co_await time::timeout(limit, attach(std::move(setup), std::move(io)));
  if (!set_up) co_return PhyError(K::SetupTimeout);
  if (!*set_up) co_return std::move(set_up->error());
  // Held for the whole loop: the established connection keeps its virtual connection.
  std::unique_ptr<Attached> attached = std::move(**set_up);
  co_return co_await run_connection_loop(attached->conn().loop);
}

runtime::Task<bool> signalled(runtime::oneshot::Receiver<std::monostate> shutdown) {
  // A sent value and a dropped sender both mean: shut down.
  (void)co_await shutdown.recv();
  co_return true;
}

runtime::Task<PhysicalConnOutcome> run_task(PhysicalConnInputs in, runtime::oneshot::Receiver<std::monostate> shutdown) {
  const time::Duration limit = setup_timeout(in.registry);
  auto identity = in.registry.get<auth::identity_source::IdentitySource>();
  std::shared_ptr<FramedIO> io = into_framed(std::move(in.io));
  const transports::ConnectionId id = in.connection_id;

  auto raced = co_await runtime::select(run_body(std::move(in.setup), io, limit), signalled(std::move(shutdown)));
  PhyError error(K::ShutDownViaHandle);
  if (raced.index == 0 && raced.first) {
    error = std::move(*raced.first);
  } else {
    ZLOG_TRACE(kTarget, "Physical connection received shutdown signal", id_field("id", id));
  }

  // Aliases the registered handle, which only forwards to the source it holds.
  std::shared_ptr<const auth::identity_source::IdentitySourceIfc> source(identity, &**identity);
  ClosingStage stage{std::move(error),      std::move(io),          std::move(source),
                     in.remote_peer,        in.role,                in.transport_type,
                     id,                    in.settings,            std::move(in.close_transport),
                     in.closed_locally,     in.disconnect_reason};
  co_return co_await run_closing_stage(std::move(stage));
}

}  // namespace

time::Duration close_allowance(time::Duration keepalive) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(keepalive).count();
  if (ns <= 0) return time::Duration::zero();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t scaled = ns > kMax / 15 ? kMax : ns * 15 / 10;
  return std::chrono::duration_cast<time::Duration>(std::chrono::nanoseconds(scaled));
}

std::optional<RejectionReason> remote_rejection(const PhyError& error) {
  if (error.kind() != K::RejectedByRemote) return std::nullopt;
  return error.rejection().value_or(RejectionReason::Unspecified);
}

bool is_equal_peer_keys(const PhyError& error) {
  return error.kind() == K::PeerAuthenticationFailure &&
         error.verification() == peer_auth::PeerVerificationError::Kind::EqualPeerKeys;
}

bool is_permanent_failure(const PhyError& error) {
  switch (error.kind()) {
    case K::ProtocolVersionMismatch:
    case K::IncompatibleProtocolFlags: return true;
    case K::PeerAuthenticationFailure: return !is_equal_peer_keys(error);
    case K::RejectedByRemote: return remote_rejection(error) == RejectionReason::PeerAuthenticationRevoked;
    default: return false;
  }
}

namespace {

auth::client::RejectionReason for_identity(RejectionReason r) {
  using R = auth::client::RejectionReason;
  switch (r) {
    case RejectionReason::CredentialsExpired: return R::CredentialsExpired;
    case RejectionReason::CredentialsPremature: return R::CredentialsPremature;
    case RejectionReason::PeerAuthenticationRevoked: return R::AuthenticationRevoked;
    case RejectionReason::Unspecified: return R::UnspecifiedRejection;
  }
  return R::UnspecifiedRejection;
}

}  // namespace

runtime::Task<PhysicalConnOutcome> run_closing_stage(ClosingStage s) {
  const std::string reason = s.error.message();
  ZLOG_DEBUG(kTarget, "Physical connection shutting down", id_field("id", s.connection_id),
             logging::display("reason", reason));

  const time::Duration allowance = close_allowance(s.settings.keepalive_interval);
  // The framed sink is flushed and closed first, within an allowance of its own: what the loop
  // had queued (a last disconnect reason among it) reaches the peer before the transport under it
  // goes, and a peer that stopped reading cannot hold the close longer than that. Closing can so
  // take up to twice the allowance in all, which a connection that is ending can afford.
  if (s.io) {
    auto closed = co_await time::timeout(allowance, s.io->close());
    if (!closed) ZLOG_DEBUG(kTarget, "Physical connection close timed out", id_field("id", s.connection_id));
  }

  // Entered only around each event: a span guard must not be held across a suspension.
  const logging::Span span(logging::Level::Error, "physical_connection", remote_field("remote_peer", s.remote_peer),
                           id_field("connection_id", s.connection_id));

  if (auto rejected = remote_rejection(s.error);
      rejected && s.settings.refresh_login_on_rejection && s.role == transports::ConnectionRole::Client) {
    co_await s.identity->force_login_refresh(for_identity(*rejected));
  }

  const bool permanent = is_permanent_failure(s.error);
  span.in_scope([&] {
    if (permanent) {
      ZLOG_WARN(kTarget, "physical connection ended (permanent failure)", role_field(s.role),
                transport_field(s.transport_type), logging::display("error", reason));
    } else {
      ZLOG_DEBUG(kTarget, "physical connection ended (extended info)", logging::display("error", reason));
    }
  });

  if (is_equal_peer_keys(s.error)) {
    auto reset = co_await s.identity->reset_peer_key_identity();
    if (!reset) {
      span.in_scope([&] {
        ZLOG_ERROR(kTarget, "tried and failed to reset peer key", logging::display("error", reset.error().message()));
      });
    }
  }

  span.in_scope([&] {
    ZLOG_INFO(kTarget, "physical connection ended", remote_field("remote", s.remote_peer), role_field(s.role),
              transport_field(s.transport_type), id_field("connection_id", s.connection_id),
              logging::display("reason", reason));
  });

  if (s.error.kind() == K::ShutDownViaHandle) s.closed_locally.raise();
  auto transport_closed = co_await time::timeout(allowance, std::move(s.close_transport));
  if (!transport_closed) {
    span.in_scope([&] {
      ZLOG_WARN(kTarget, "Transport close timed out", id_field("connection_id", s.connection_id),
                transport_field(s.transport_type), logging::display("close_timeout", duration_text(allowance)));
    });
  }
  co_return PhysicalConnOutcome{permanent, s.disconnect_reason.get()};
}

SetupFn established_setup(SetupContext context) {
  return [context = std::move(context)](std::shared_ptr<FramedIO> io) {
    SetupContext ctx = context;
    ctx.io = std::move(io);
    return EstablishedPhysicalConn::setup(std::move(ctx));
  };
}

PhysicalConnHandle run_physical_connection(PhysicalConnInputs inputs) {
  ZLOG_INFO(kTarget, "physical connection started", remote_field("remote", inputs.remote_peer),
            role_field(inputs.role), transport_field(inputs.transport_type),
            id_field("connection_id", inputs.connection_id));
  auto [tx, rx] = runtime::oneshot::channel<std::monostate>();
  auto announce = inputs.remote_announce;
  auto remote = inputs.remote_peer;
  const auto id = inputs.connection_id;
  const auto role = inputs.role;
  const auto started = time::Instant::now();
  auto future = run_task(std::move(inputs), std::move(rx));
  PhysicalConnHandle handle{std::move(tx), std::move(announce), std::move(remote), started, id, role,
                            std::move(future)};
  return handle;
}

}  // namespace zelto::multiplexer::physical
