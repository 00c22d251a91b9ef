#include "peer/service/replication/replication_service.h"

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "auth/permissions/remote_permission.h"
#include "auth/permissions/compiled_permission.h"
#include "cbor/codec.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "channels/channel_pump.h"
#include "peer/metrics/peer_metrics.h"
#include "peer/service/message/encoder.h"
#include "peer/service/replication/frame.h"
#include "peer/service/session/unified_session.h"
#include "runtime/notify.h"
#include "runtime/select.h"
#include "sync_docs/index_generator/index_generator.h"
#include "sync_docs/session/doc_session.h"
#include "time/generic.h"
#include "transports/mesh_event/mesh_state.h"
#include "utils/task_executor.h"

namespace zelto::peer::service::replication {

namespace {

using base::PeerPubkey;
using channels::Channel;
using logging::field;
using message::UnifiedMessage;
using session::UnifiedSyncSession;

// The channels and open requests of each peer, so that the opener asks for one channel per peer
// at a time (see the header).
class ChannelBook {
 public:
  // Whether an open request for `peer` may go out now; if not, it is remembered.
  bool try_begin_open(const PeerPubkey& peer) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[peer];
    if (e.opening || e.channels > 0) {
      e.wanted = true;
      return false;
    }
    e.opening = true;
    return true;
  }
  // The open request for `peer` has been handed on (or given up); true when a request
  // remembered meanwhile must go out now, which counts as under way again.
  bool end_open(const PeerPubkey& peer) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) return false;
    it->second.opening = false;
    return settle(it);
  }
  void channel_started(const PeerPubkey& peer) {
    std::lock_guard lock(mu_);
    Entry& e = entries_[peer];
    ++e.channels;
    e.wanted = false;  // what a remembered request asked for has come
  }
  // The same as end_open, for a channel that ended.
  bool channel_ended(const PeerPubkey& peer) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) return false;
    if (it->second.channels > 0) --it->second.channels;
    return settle(it);
  }

 private:
  struct Entry {
    bool opening = false;
    std::uint32_t channels = 0;
    bool wanted = false;
    bool idle() const { return !opening && channels == 0 && !wanted; }
  };
  using Map = std::unordered_map<PeerPubkey, Entry>;

  bool settle(Map::iterator it) {
    Entry& e = it->second;
    if (!e.opening && e.channels == 0 && e.wanted) {
      e.wanted = false;
      e.opening = true;
      return true;
    }
    if (e.idle()) entries_.erase(it);
    return false;
  }

  std::mutex mu_;
  Map entries_;
};

}  // namespace

namespace detail {

struct ServiceState {
  ServiceState(std::shared_ptr<ReplicationApps> apps, service_registry::ServiceRegistry registry,
               shutdown::WeakKeepAlive keep_alive, std::weak_ptr<channels::ChannelRepo> repo,
               utils::TaskExecutor executor, configuration::ParameterStore params)
      : apps(std::move(apps)),
        registry(std::move(registry)),
        keep_alive(std::move(keep_alive)),
        repo(std::move(repo)),
        executor(std::move(executor)),
        params(std::move(params)) {}

  std::shared_ptr<ReplicationApps> apps;
  service_registry::ServiceRegistry registry;
  shutdown::WeakKeepAlive keep_alive;
  std::weak_ptr<channels::ChannelRepo> repo;
  utils::TaskExecutor executor;
  configuration::ParameterStore params;
  ChannelBook book;
};

}  // namespace detail

namespace {

using detail::ServiceState;

std::string peer_text(const PeerPubkey& peer) { return peer.to_string(); }

// ---------------------------------------------------------------- opening

runtime::Task<void> open_task(std::shared_ptr<ServiceState> s, PeerPubkey peer, time::Duration timeout,
                              std::uint32_t attempts);

// Reads the open parameters now, so that a change applies to the next request.
void spawn_open(const std::shared_ptr<ServiceState>& s, const PeerPubkey& peer) {
  const time::Duration timeout = configuration::to_duration(s->params.get<configuration::Seconds>("channel_open_timeout_secs"));
  const auto attempts = s->params.get<std::uint32_t>("channel_open_max_retries");
  logging::Span span(logging::Level::Debug, "replication_channel_open", field("service", kServiceName),
                     field("remote.peer_id", peer_text(peer)));
  // Detached: nothing waits for the request.
  (void)s->executor.spawn_unscoped(utils::TaskSpan{std::move(span), "replication_channel_open"},
                                   open_task(s, peer, timeout, attempts));
}

runtime::Task<void> open_task(std::shared_ptr<ServiceState> s, PeerPubkey peer, time::Duration timeout,
                              std::uint32_t attempts) {
  co_await channels::open_channel_with_retry(timeout, attempts, s->repo, peer, kServiceName,
                                             channels::kReplicationServiceId);
  if (s->book.end_open(peer)) spawn_open(s, peer);
}

runtime::Task<void> run_opener(std::shared_ptr<ServiceState> s, transports::MeshEventStream events) {
  for (;;) {
    auto next = co_await events.next();
    if (!next) co_return;
    const transports::MeshEvent& event = *next;
    // A new virtual connection that does not prefer the overlay, not the active-connection mark.
    if (event.kind != transports::MeshEventKind::LegacyUp || event.prefers_overlay() || event.active_only()) continue;
    if (!s->book.try_begin_open(event.peer)) {
      ZLOG_DEBUG(kServiceTarget, "replication channel already open or being opened; asking again once it ends",
                 field("remote.peer_id", peer_text(event.peer)));
      continue;
    }
    spawn_open(s, event.peer);
  }
}

// ---------------------------------------------------------------- the channel task's loop

// Moves frames between the session and the channel until one of them ends; the completion
// reason. Each pass waits for the channel (the pending frame's hand-out, a change of the
// recommended send size, the next received payload: all on the pump's one flag) and, while no
// frame waits, beside it for the session's readiness; the pump records what it saw where the
// pass reads it, so that a channel event that came while the session won loses nothing.
class ChannelLoop {
 public:
  ChannelLoop(Channel& channel, UnifiedSyncSession& session, message::Encoder encoder,
              runtime::watch::Receiver<std::uint32_t> size_rx)
      : channel_(channel), session_(session), encoder_(encoder), out_(channel, std::move(size_rx)) {}

  runtime::Task<std::string_view> run() {
    for (;;) {
      // A payload read ahead while the session took the previous one goes to it first.
      // While a frame waits for the channel the session has no say: only the channel is served.
      if (!out_.holds_received() && !out_.stream_ended()) {
        if (out_.idle()) {
          auto ready = ready_branch();
          co_await out_.pass(std::move(ready));
        } else {
          co_await out_.serve();
        }
      }

      if (auto sent = out_.take_sent(); sent && !*sent) {
        ZLOG_DEBUG(kServiceTarget, "Session sink failed");
        co_return kSinkFailed;
      }
      if (out_.size_gone()) {
        ZLOG_DEBUG(kServiceTarget, "Send size sender gone");
        co_return kSinkFailed;
      }
      if (auto in = out_.take_received()) {
        channels::Inbound frame = std::move(*in);
        auto end = co_await take_frame(std::move(frame));
        if (end) co_return *end;
      }
      if (out_.stream_ended()) co_return kStreamFailed;
      if (ready_) {
        ready_ = false;
        auto end = co_await next_message();
        if (end) co_return *end;
      }
    }
  }

 private:
  // Run only while no frame waits: no message is made before the previous one was handed out. A
  // session that has nothing to send until a message arrives leaves the branch idle for the pass.
  runtime::Task<void> ready_branch() {
    const bool ready = co_await session_.becomes_ready();
    if (ready) {
      ready_ = true;
      co_return;
    }
    co_await runtime::park();
  }

  // The session's next message, encoded as the pending frame; the reason when that ends the task.
  runtime::Task<std::optional<std::string_view>> next_message() {
    const std::uint32_t size = out_.take_size();
    auto next = co_await session_.get_next_message(size);
    if (!next) {
      ZLOG_WARN(kServiceTarget, "Replication session reported error", field("error", next.error().message()));
      co_return kSessionError;
    }
    if (!*next) co_return std::nullopt;
    UnifiedMessage m = std::move(**next);
    const std::optional<std::string_view> kind = sync_type(m);
    auto frame = encoder_.encode(std::move(m));
    if (!frame) {
      ZLOG_WARN(kServiceTarget, "error encoding message from Session", field("error", frame.error().message()));
      co_return kEncodeError;
    }
    peer_metrics::record_bytes_sent(frame->size(), kind);
    out_.put(channels::SharedBytes(std::move(*frame)));
    co_return std::nullopt;
  }

  // The session takes a received payload in a task of its own while this one goes on serving the
  // channel: the frame the session made before goes out, the next payload is read ahead (one
  // only, so a session slow to take them still holds its peer back through the channel's
  // credit), and the channel's end or a failed send abandons the session's work at its next
  // suspension, uncommitted. A close then waits for no integration whose link is gone; the peer
  // sends again what it did not see acknowledged. The session is touched by the child alone until
  // it has ended, and the channel by this task alone.
  runtime::Task<std::optional<std::string_view>> take_frame(channels::Inbound frame) {
    auto work = utils::TaskExecutor::current().spawn_scoped(utils::TaskSpan::named("replication_receive"),
                                                            handle_frame(std::move(frame)));
    std::optional<std::string_view> end;
    for (;;) {
      auto joined = work.join();
      auto serving = out_.serve();
      auto pass = co_await runtime::select(std::move(joined), std::move(serving));
      if (pass.first) {
        auto& done = *pass.first;
        if (!done) {
          ZLOG_WARN(kServiceTarget, "replication session failed taking a message", field("error", done.error().message()));
          end = kReceiveError;
        } else {
          end = *done;
        }
        if (auto sent = out_.take_sent(); sent && !*sent) end = end.value_or(kSinkFailed);
        co_return end;
      }
      if (auto sent = out_.take_sent(); sent && !*sent) {
        ZLOG_DEBUG(kServiceTarget, "Session sink failed");
        end = kSinkFailed;
        break;
      }
      if (out_.stream_ended()) {
        end = kStreamFailed;
        break;
      }
    }
    work.abort();
    (void)co_await work.join();
    co_return end;
  }

  // One received payload. A frame that cannot be read is dropped and the session goes on; one
  // that the session refuses ends it. The message borrows from `frame`, which lives until the
  // session has taken it.
  runtime::Task<std::optional<std::string_view>> handle_frame(channels::Inbound frame) {
    std::vector<std::uint8_t> scratch;
    auto m = read_frame(frame.data.span(), scratch);
    if (!m) {
      const FrameError& e = m.error();
      switch (e.step) {
        case FrameStep::Tlv: ZLOG_WARN(kServiceTarget, "session message not a valid TLV", field("error", e.text)); break;
        case FrameStep::Envelope: ZLOG_WARN(kServiceTarget, "undeserializable session message", field("error", e.text)); break;
        case FrameStep::Conversion: ZLOG_WARN(kServiceTarget, "could not convert message to latest", field("error", e.text)); break;
      }
      co_return std::nullopt;
    }
    peer_metrics::record_bytes_received(frame.data.span().size(), sync_type(*m));
    auto handled = co_await session_.receive_message(std::move(*m));
    if (!handled) {
      ZLOG_WARN(kServiceTarget, "replication session reported error", field("error", handled.error().message()));
      co_return kReceiveError;
    }
    co_return std::nullopt;
  }

  Channel& channel_;
  UnifiedSyncSession& session_;
  message::Encoder encoder_;
  channels::ChannelPump out_;
  // What the other branches of the current pass saw.
  bool ready_ = false;
};

// ---------------------------------------------------------------- the channel task

// Set-up, then the loop. A failed set-up ends the task without a completion reason.
runtime::Task<void> run_channel(std::shared_ptr<ServiceState> s, Channel& channel, const PeerPubkey& remote_peer) {
  auto identity = s->registry.get<auth::identity_source::IdentitySource>();
  auto local = (**identity).default_identity_data();
  if (!local) {
    ZLOG_WARN(kServiceTarget, "Could not obtain local identity to create Session");
    co_return;
  }
  std::shared_ptr<const auth::identity_data::IdentityData> remote = channel.remote_identity();
  auto app = local->decide_app(*remote);
  if (!app) {
    ZLOG_WARN(kServiceTarget, "Unable to agree on app name: " + std::string(app.error().debug_name()));
    co_return;
  }
  // A server-side peer (the wildcard app identity) agrees with every remote on the remote's app
  // but holds only its own application, so it replicates with no device. Releasing the channel
  // would end the virtual connection and the peer's other services on it (its remote queries):
  // the channel is kept, its payloads read and dropped, until the remote ends it.
  if (local->is_wildcard() && *app != (**identity).app_id()) {
    ZLOG_WARN(kServiceTarget, "No replication of another app on a server-side peer", field("app", *app));
    channel.stop_virtual_conn_on_drop = false;
    while (co_await channel.next()) {
    }
    co_return;
  }
  // The attachment half checks against it; a permission that does not compile refuses the peer
  // whether or not the channel carries attachments.
  auto permission = auth::compile_remote_permission(*remote);
  if (!permission) {
    ZLOG_WARN(kServiceTarget, "Could not compile remote peer's permissions: " + permission.error());
    co_return;
  }
  auto version = sync_docs::protocol::protocol_version_from_number(channel.protocol_version());
  if (!version) {
    ZLOG_WARN(kServiceTarget, "replication channel at a protocol version this build does not run",
              field("protocol_version", std::uint64_t{channel.protocol_version()}));
    co_return;
  }

  auto application = co_await s->apps->get_or_create(*app);
  if (!application) {
    ZLOG_WARN(kServiceTarget, "failed to acquire Application", field("error", application.error()));
    co_return;
  }
  const auto activation_limit =
      std::chrono::seconds(s->params.get<configuration::Seconds>("doc_sync_session_activation_timeout_secs").count);
  DocSessionActivation activation{channel.protocol_flags(), remote_peer, remote, channel.remote_identity_changes_rx(),
                                  *version};
  auto activating = (*application)->activate_doc_session(std::move(activation));
  auto limited = time::timeout(activation_limit, std::move(activating));
  auto activated = co_await std::move(limited);
  if (!activated) {
    ZLOG_WARN(kServiceTarget, "timed out while acquiring DocSessionContext", field("error", "deadline has elapsed"));
    co_return;
  }
  if (!*activated) {
    ZLOG_WARN(kServiceTarget, "failed to acquire DocSessionContext", field("error", activated->error()));
    co_return;
  }
  std::unique_ptr<sync_docs::index_generator::IndexGenerator> indices =
      std::make_unique<sync_docs::index_generator::RngIndexGenerator>();
  auto creating = sync_docs::session::DocSession::create(std::move(**activated), std::move(indices), "channel");
  auto made = co_await std::move(creating);
  if (!made) {
    ZLOG_WARN(kServiceTarget, "failed to start document sync session", field("error", made.error().message()));
    co_return;
  }
  // Protocols 13 to 18 carry attachments on this channel too; later ones have a channel of their
  // own for them, and an attachment message that still arrives here is dropped by the session.
  std::unique_ptr<transfer::BlobSession> atts;
  if (channel.protocol_version() >= 13 && channel.protocol_version() <= 18) {
    auto identity_now = s->registry.get<auth::identity_source::IdentitySource>();
    transfer::SessionPeers peers{(**identity_now).peer_id().key.to_string(), peer_text(remote_peer)};
    auto creating_atts = (*application)->create_blob_session(types::PeerId{remote_peer}, *permission, std::move(peers));
    auto made_atts = co_await std::move(creating_atts);
    if (!made_atts) {
      ZLOG_WARN(kServiceTarget, "failed to acquire AttachmentsPeer", field("error", made_atts.error().message()));
      co_return;
    }
    atts = std::move(*made_atts);
  }
  UnifiedSyncSession unified(std::move(*made), std::move(atts));
  ChannelLoop loop(channel, unified, message::Encoder(message::message_version_for(*version)),
                   channel.recommended_send_size_rx());
  const std::string_view reason = co_await loop.run();
  sync_docs::session::DocSession::record_completion(reason);
  ZLOG_DEBUG(kServiceTarget, "notifying shutdown over to the zelto core");
}

// Counts the channel in the book for as long as the task holds it.
class BookedChannel {
 public:
  BookedChannel(std::shared_ptr<ServiceState> s, PeerPubkey peer) : s_(std::move(s)), peer_(std::move(peer)) {
    s_->book.channel_started(peer_);
  }
  BookedChannel(const BookedChannel&) = delete;
  BookedChannel& operator=(const BookedChannel&) = delete;
  // A task torn down with its runtime asks for nothing more.
  ~BookedChannel() {
    if (s_) (void)s_->book.channel_ended(peer_);
  }
  // The channel has ended; opens the one asked for meanwhile.
  void release() {
    auto s = std::move(s_);
    if (s->book.channel_ended(peer_)) spawn_open(s, peer_);
  }

 private:
  std::shared_ptr<ServiceState> s_;
  PeerPubkey peer_;
};

// The keep-alive goes last (coroutine parameters outlive the body's locals, and are released in
// reverse order): the instance's close waits until everything else of the task is released.
runtime::Task<void> channel_task(shutdown::KeepAlive keep_alive, std::shared_ptr<ServiceState> s, Channel channel,
                                 PeerPubkey remote_peer, std::unique_ptr<BookedChannel> booked) {
  {
    Channel owned = std::move(channel);
    co_await run_channel(s, owned, remote_peer);
  }
  booked->release();
}

}  // namespace

ReplicationService::ReplicationService(std::shared_ptr<ReplicationApps> apps, service_registry::ServiceRegistry registry,
                                       shutdown::WeakKeepAlive keep_alive,
                                       const std::shared_ptr<channels::ChannelRepo>& repo) {
  auto executor = registry.get<utils::TaskExecutor>();
  auto params = registry.get<configuration::ParameterStore>();
  auto tracker = registry.get<transports::MeshStateTracker>();
  state_ = std::make_shared<ServiceState>(std::move(apps), registry, std::move(keep_alive), repo, *executor, *params);
  auto events = tracker->subscribe();
  opener_.emplace(state_->executor.spawn_scoped(
      utils::TaskSpan::named("service_channel_opener", logging::Level::Debug, field("service", kServiceName)),
      run_opener(state_, std::move(events))));
}

ReplicationService::~ReplicationService() = default;

void ReplicationService::channel_opened(Channel channel) {
  // Whatever becomes of this channel from here on, its release ends the virtual connection.
  channel.stop_virtual_conn_on_drop = true;
  shutdown::KeepAlive keep_alive = state_->keep_alive.lock();
  if (!keep_alive) {
    ZLOG_WARN(kServiceTarget, "Can't handle a channel opening after shutdown");
    return;
  }
  auto identity = state_->registry.get<auth::identity_source::IdentitySource>();
  const std::string local_peer = (**identity).peer_id().key.to_string();
  auto remote_peer = channel.remote_identity()->peer_id();
  if (!remote_peer) {
    // A verified identity always names its key; one that does not cannot be told apart from others.
    ZLOG_WARN(kServiceTarget, "replication channel from a peer whose identity names no key",
              field("error", remote_peer.error().message()));
    return;
  }
  auto booked = std::make_unique<BookedChannel>(state_, *remote_peer);
  logging::Span span = logging::Span::root(logging::Level::Error, "channel", field("service", kServiceName),
                                           field("local.peer_id", local_peer),
                                           field("remote.peer_id", peer_text(*remote_peer)));
  span.follows_from(logging::Span::current());
  (void)state_->executor.spawn_unscoped(
      utils::TaskSpan{std::move(span), "channel"},
      channel_task(std::move(keep_alive), state_, std::move(channel), *remote_peer, std::move(booked)));
}

}  // namespace zelto::peer::service::replication
