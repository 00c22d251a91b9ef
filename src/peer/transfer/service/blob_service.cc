#include "peer/transfer/service/blob_service.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "auth/permissions/remote_permission.h"
#include "cbor/codec.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "channels/channel_pump.h"
#include "peer/metrics/peer_metrics.h"
#include "peer/transfer/message/codec.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "sync_docs/protocol/version.h"
#include "time/alarm.h"
#include "transports/mesh_event/mesh_state.h"
#include "utils/task_executor.h"

namespace zelto::peer::transfer {

namespace detail {

struct BlobServiceState {
  std::shared_ptr<BlobApps> apps;
  service_registry::ServiceRegistry registry;
  shutdown::WeakKeepAlive keep_alive;
  std::weak_ptr<channels::ChannelRepo> repo;
  utils::TaskExecutor executor;
  configuration::ParameterStore params;
};

}  // namespace detail

// Named rather than anonymous: a unity batch may hold other files of this namespace.
namespace blob_service_impl {

using base::PeerPubkey;
using channels::Channel;
using detail::BlobServiceState;
using logging::field;

constexpr std::string_view kSyncType = "blob";

// ---------------------------------------------------------------- opening

runtime::Task<void> open_task(std::shared_ptr<BlobServiceState> s, PeerPubkey peer, time::Duration timeout,
                              std::uint32_t attempts) {
  // The outcome is the channel layer's to report: an opened channel reaches channel_opened.
  co_await channels::open_channel_with_retry(timeout, attempts, s->repo, peer, kBlobServiceName,
                                             channels::kBlobServiceId);
}

runtime::Task<void> run_opener(std::shared_ptr<BlobServiceState> s, transports::MeshEventStream events) {
  for (;;) {
    auto next = co_await events.next();
    if (!next) co_return;
    const transports::MeshEvent& event = *next;
    // A new virtual connection that does not prefer the overlay, not the active-connection mark.
    if (event.kind != transports::MeshEventKind::LegacyUp || event.prefers_overlay() || event.active_only()) continue;
    // Read now, so that a change applies to the next event.
    const time::Duration timeout =
        configuration::to_duration(s->params.get<configuration::Seconds>("channel_open_timeout_secs"));
    const auto attempts = s->params.get<std::uint32_t>("channel_open_max_retries");
    logging::Span span(logging::Level::Debug, "blob_channel_open", field("service", kBlobServiceName),
                       field("remote.peer_id", event.peer.to_string()));
    (void)s->executor.spawn_unscoped(utils::TaskSpan{std::move(span), "blob_channel_open"},
                                     open_task(s, event.peer, timeout, attempts));
  }
}

// ---------------------------------------------------------------- the worker's loop

// The send size the session sizes its chunks from. A link that takes large payloads (the
// multiplexer recommends 32 KiB on a fast one) moves attachment data in messages of 1 MiB: every
// message costs a round through the session, the store, the channel and the multiplexer, and at
// 32 KiB that round, not the link, limited a transfer to a twentieth of the link's speed. Slow
// links keep messages at their recommended size, since the multiplexer sends one message whole
// before the next and a long one would hold back the other channels of the connection.
constexpr std::uint32_t kFastLinkSendSize = 32 * 1024;
constexpr std::uint32_t kFastLinkMessageSize = 1024 * 1024;

std::uint32_t message_send_size(std::uint32_t recommended) {
  return recommended >= kFastLinkSendSize ? std::max(recommended, kFastLinkMessageSize) : recommended;
}

// What ended a pass of the loop. Its debug form names the variant.
enum class SelectStatus : std::uint8_t {
  SendFailed,
  RecommendedSendSizeUnknown,
  Received,
  RecommendedSendSizeChanged,
  ReceiveStopped,
  SessionReady,
  TimerExpired,
  Idle,
};

// Moves messages between the session and the channel until one of them ends. Every source - the
// channel's (the in-flight send, the recommended send size, the next received payload), the
// session's changes and, through an alarm, its earliest timer - tells the pump's one flag; a round
// clears the flag, takes whatever is at hand in a fixed order (the ending ones first), and waits
// on the flag alone only when nothing was. Nothing is raced and cancelled per message.
class WorkerLoop {
 public:
  WorkerLoop(Channel& channel, BlobSession& session, runtime::watch::Receiver<std::uint32_t> size_rx)
      : session_(session), out_(channel, std::move(size_rx)), alarm_(out_.wake()) {}

  runtime::Task<void> run() {
    session_.notify_on(out_.wake());
    for (;;) {
      (void)out_.wake().try_take();
      bool moved = out_.advance();
      if (auto sent = out_.take_sent(); sent && !*sent) {
        ZLOG_DEBUG(kBlobServiceTarget, "blob session send failed");
        co_return end(SelectStatus::SendFailed);
      }
      if (out_.size_gone()) {
        ZLOG_DEBUG(kBlobServiceTarget, "Recommended send size sender gone");
        co_return end(SelectStatus::RecommendedSendSizeUnknown);
      }
      if (auto in = out_.take_received()) {
        moved = true;
        channels::Inbound taken = std::move(*in);
        const bool go_on = co_await take_payload(std::move(taken));
        if (!go_on) co_return;
      }
      if (out_.stream_ended()) co_return end(SelectStatus::ReceiveStopped);
      // With a send in flight, only the session's due timers run: no message is taken before the
      // previous one has been handed to the channel.
      if (!out_.idle() && timer_due()) {
        moved = true;
        auto polled = co_await session_.poll_timers();
        if (!polled) {
          ZLOG_WARN(kBlobServiceTarget, "Session reported error while polling timers",
                    field("error", polled.error().message()));
          co_return;
        }
      }
      if (out_.idle() && session_.check_ready()) {
        moved = true;
        const bool go_on = co_await next_message();
        if (!go_on) co_return;
        // A session that says it has work but gave no message is asked again, after the other
        // tasks of this thread had their turn.
        if (out_.idle()) co_await runtime::yield();
      }
      if (moved) continue;
      if (auto at = session_.next_deadline()) alarm_.arm(*at);
      co_await out_.wake().wait();
    }
  }

 private:
  static std::string_view debug(SelectStatus s) {
    switch (s) {
      case SelectStatus::SendFailed: return "SendFailed";
      case SelectStatus::RecommendedSendSizeUnknown: return "RecommendedSendSizeUnknown";
      case SelectStatus::Received: return "Received";
      case SelectStatus::RecommendedSendSizeChanged: return "RecommendedSendSizeChanged";
      case SelectStatus::ReceiveStopped: return "ReceiveStopped";
      case SelectStatus::SessionReady: return "SessionReady";
      case SelectStatus::TimerExpired: return "TimerExpired";
      case SelectStatus::Idle: return "Idle";
    }
    return "Idle";
  }
  static void end(SelectStatus s) { ZLOG_DEBUG(kBlobServiceTarget, "Ending session: " + std::string(debug(s))); }

  bool timer_due() const {
    auto at = session_.next_deadline();
    return at && *at <= time::Instant::now();
  }

  // One received payload; false when the session refused it. A payload that does not decode is
  // dropped and the channel stays up. The message may borrow from `in`, which lives until the
  // session has taken it.
  runtime::Task<bool> take_payload(channels::Inbound in) {
    ::zelto::peer::peer_metrics::record_bytes_received(in.data.size(), kSyncType);
    auto decoded = message::Decoder::decode_shared(in.data);
    if (!decoded) {
      ZLOG_WARN(kBlobServiceTarget, "BlobService: failed to decode bytes as a blob message",
                field("error", decoded.error().message()));
      co_return true;
    }
    if (!*decoded) co_return true;  // a message this build does not know
    BlobMessage m = std::move(**decoded);
    auto received = co_await session_.receive_message(std::move(m));
    if (!received) {
      ZLOG_WARN(kBlobServiceTarget, "Session reported error while receiving message",
                field("error", received.error().message()));
      co_return false;
    }
    co_return true;
  }

  // The session's next message, encoded as the in-flight send; false when that ends the worker.
  runtime::Task<bool> next_message() {
    const std::uint32_t size = message_send_size(out_.take_size());
    auto next = co_await session_.get_next_message(size);
    if (!next) {
      ZLOG_WARN(kBlobServiceTarget, "Session reported error while getting message",
                field("error", next.error().message()));
      co_return false;
    }
    if (!*next) co_return true;
    // A chunk's head is written in front of its bytes where they were read: the frame is their block.
    channels::SharedBytes frame = message::Encoder::encode_shared(std::move(**next));
    ::zelto::peer::peer_metrics::record_bytes_sent(frame.size(), kSyncType);
    out_.put(std::move(frame));
    co_return true;
  }

  BlobSession& session_;
  channels::ChannelPump out_;
  // Tells the pump's flag when the session's earliest timer is due.
  time::Alarm alarm_;
};

// ---------------------------------------------------------------- the worker

// Start-up, then the loop. A failed start-up ends the worker with the warning of its step.
runtime::Task<void> run_worker(std::shared_ptr<BlobServiceState> s, Channel& channel, SessionPeers peers,
                               types::PeerId remote_peer) {
  auto identity = s->registry.get<auth::identity_source::IdentitySource>();
  auto local = (**identity).default_identity_data();
  if (!local) {
    ZLOG_WARN(kBlobServiceTarget, "Could not obtain local identity to start blob session");
    co_return;
  }
  std::shared_ptr<const auth::identity_data::IdentityData> remote = channel.remote_identity();
  auto app = local->decide_app(*remote);
  if (!app) {
    ZLOG_WARN(kBlobServiceTarget, "Unable to agree on app name", field("error", std::string(app.error().debug_name())));
    co_return;
  }
  // The peer serves its own application only: a remote's identity (a wildcard local identity
  // agrees to any name) must not make it build another one.
  const std::string& own_app = (**identity).app_id();
  if (*app != own_app) {
    ZLOG_WARN(kBlobServiceTarget, "Unable to agree on app name",
              field("error", "the agreed app `" + *app + "` is not this peer's app `" + own_app + "`"));
    co_return;
  }
  auto permission = auth::compile_remote_permission(*remote);
  if (!permission) {
    ZLOG_WARN(kBlobServiceTarget, "Could not compile remote peer's permissions", field("error", permission.error()));
    co_return;
  }
  runtime::watch::Receiver<std::uint32_t> size_rx = channel.recommended_send_size_rx();

  auto application = co_await s->apps->get_or_create(*app);
  if (!application) {
    ZLOG_DEBUG(kBlobServiceTarget, "no application for the blob session", field("error", application.error()));
    co_return;
  }
  // Checked before the session is made: a peer without a blob message version gets none, and the
  // application's fetch queue is left as it is.
  auto version = sync_docs::protocol::protocol_version_from_number(channel.protocol_version());
  if (!version || !sync_docs::protocol::blob_message_version(*version).has_value()) {
    ZLOG_WARN(kBlobServiceTarget, "Unsupported protocol",
              field("protocol_version", std::uint64_t{channel.protocol_version()}));
    co_return;
  }
  auto creating = (*application)->create_session(std::move(remote_peer), std::move(*permission), std::move(peers));
  auto created = co_await std::move(creating);
  if (!created) {
    ZLOG_WARN(kBlobServiceTarget, "Failed to acquire AttachmentsPeer", field("error", created.error().message()));
    co_return;
  }
  std::unique_ptr<BlobSession> session = std::move(*created);
  {
    WorkerLoop loop(channel, *session, std::move(size_rx));
    co_await loop.run();
  }
  ZLOG_DEBUG(kBlobServiceTarget, "Notifying shutdown over to the zelto core");
}

// The keep-alive goes last (coroutine parameters outlive the body's locals, and are released in
// reverse order): the instance's close waits until the session and the channel are released.
runtime::Task<void> worker_task(shutdown::KeepAlive keep_alive, std::shared_ptr<BlobServiceState> s, Channel channel,
                                SessionPeers peers, types::PeerId remote_peer) {
  Channel owned = std::move(channel);
  co_await run_worker(s, owned, std::move(peers), std::move(remote_peer));
}

}  // namespace blob_service_impl

using detail::BlobServiceState;
using blob_service_impl::run_opener;
using channels::Channel;
using blob_service_impl::worker_task;
using logging::field;

BlobService::BlobService(std::shared_ptr<BlobApps> apps, service_registry::ServiceRegistry registry,
                         shutdown::WeakKeepAlive keep_alive, const std::shared_ptr<channels::ChannelRepo>& repo) {
  auto executor = registry.get<utils::TaskExecutor>();
  auto params = registry.get<configuration::ParameterStore>();
  auto tracker = registry.get<transports::MeshStateTracker>();
  state_ = std::make_shared<BlobServiceState>(
      BlobServiceState{std::move(apps), registry, std::move(keep_alive), repo, *executor, *params});
  auto events = tracker->subscribe();
  opener_.emplace(state_->executor.spawn_scoped(
      utils::TaskSpan::named("service_channel_opener", logging::Level::Debug, field("service", kBlobServiceName)),
      run_opener(state_, std::move(events))));
}

BlobService::~BlobService() = default;

void BlobService::channel_opened(Channel channel) {
  shutdown::KeepAlive keep_alive = state_->keep_alive.lock();
  if (!keep_alive) {
    ZLOG_WARN(kBlobServiceTarget, "Can't handle a channel opening after shutdown");
    return;
  }
  auto identity = state_->registry.get<auth::identity_source::IdentitySource>();
  const types::PeerId local_peer = (**identity).peer_id();
  auto remote_key = channel.remote_identity()->peer_id();
  if (!remote_key) {
    // A verified identity always names its key; one that does not cannot be told apart from others.
    ZLOG_WARN(kBlobServiceTarget, "blob channel from a peer whose identity names no key",
              field("error", remote_key.error().message()));
    return;
  }
  SessionPeers peers{local_peer.key.to_string(), remote_key->to_string()};
  if (!state_->params.get<bool>("data_sync_enabled")) {
    ZLOG_DEBUG(kBlobServiceTarget, "Refusing to create blob session while data sync has been disabled by system",
               field("service", kBlobServiceName), field("local.peer_id", peers.local),
               field("remote.peer_id", peers.remote));
    return;
  }
  logging::Span span = logging::Span::root(logging::Level::Debug, "channel", field("service", kBlobServiceName),
                                           field("local.peer_id", peers.local), field("remote.peer_id", peers.remote));
  span.follows_from(logging::Span::current());
  (void)state_->executor.spawn_unscoped(utils::TaskSpan{std::move(span), "channel"},
                                        worker_task(std::move(keep_alive), state_, std::move(channel),
                                                    std::move(peers), types::PeerId{std::move(*remote_key)}));
}

}  // namespace zelto::peer::transfer
