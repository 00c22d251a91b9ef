#include "channels/virt_protocol.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "channels/codec.h"
#include "channels/peer_channels.h"
#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "multiplexer/virt/links.h"
#include "runtime/notify.h"
#include "time/alarm.h"
#include "time/backend.h"

namespace zelto::channels {

using multiplexer::LinksEnd;
using multiplexer::MultiplexerAction;
using multiplexer::VirtLinks;
using multiplexer::VirtTaskParts;

std::string_view virt_end_name(VirtEnd end) noexcept {
  switch (end) {
    case VirtEnd::LocalShutdown: return "LocalShutdown";
    case VirtEnd::RepoShutdown: return "RepoShutdown";
    case VirtEnd::ChannelOpenWatchdog: return "ChannelOpenWatchdog";
    case VirtEnd::ReassemblyLimit: return "ReassemblyLimit";
    case VirtEnd::CredentialChanged: return "CredentialChanged";
    case VirtEnd::ChannelsEnded: return "ChannelsEnded";
  }
  return "Unknown";
}

namespace {

// The most commands one round of the connection's task takes before the channel layer's turn.
constexpr std::size_t kCommandsPerRound = 64;

// A one-shot signal counts once its value came or its sender went.
bool signalled(runtime::oneshot::Receiver<multiplexer::Unit>& rx) {
  auto v = rx.try_recv();
  return v || v.error() != runtime::Errc::empty;
}

// The state of one run: everything here belongs to the connection's task alone. The channel
// layer is this folder's; the links and the multiplexer below it are handed over as one piece
// (`VirtLinks`), which takes the connection's command queue with it.
class Run {
 public:
  Run(const ChannelVirtShared& shared, time::Duration watchdog, std::uint32_t version,
      const multiplexer::RawProtocolFlags& flags, VirtTaskParts& parts, runtime::mpsc::Receiver<RepoRequest> requests)
      : shared_(shared),
        parts_(parts),
        peer_text_(parts.peer.key.to_string()),
        links_(peer_text_, shared.mesh.active_changed, *parts.conn, std::move(parts.commands)),
        channels_(flags, shared.repo, *parts.remote_identity, version, std::move(requests)),
        watchdog_(watchdog) {
    if (watchdog > time::Duration::zero()) watchdog_at_ = time::Instant::now() + watchdog;
  }

  runtime::Task<VirtEnd> loop();
  runtime::Task<void> finish();

 private:
  using Outcome = std::optional<VirtEnd>;

  Outcome on_command(const multiplexer::CommandTaken& taken);
  runtime::Task<Outcome> on_channels(PeerChannelsEvent event);
  runtime::Task<void> drain();
  void receive(const MultiplexerAction::DeliverMessage& delivered);
  std::optional<VirtEnd> shutdown_requested();

  const ChannelVirtShared& shared_;
  VirtTaskParts& parts_;
  std::string peer_text_;
  VirtLinks links_;
  PeerChannels channels_;
  time::Duration watchdog_;
  std::optional<time::Instant> watchdog_at_;
  runtime::Notify wake_;
  // Notifies `wake_` at the round's deadline (the multiplexer's, or the watchdog's).
  time::Alarm alarm_{wake_};
};

std::optional<VirtEnd> Run::shutdown_requested() {
  std::optional<VirtEnd> end;
  if (signalled(parts_.local_shutdown)) {
    end = VirtEnd::LocalShutdown;
  } else if (signalled(parts_.repo_shutdown)) {
    end = VirtEnd::RepoShutdown;
  }
  if (end) ZLOG_DEBUG(kVirtProtocolTarget, "Virt shutdown requested", logging::field("peer_id", peer_text_));
  return end;
}

Run::Outcome Run::on_command(const multiplexer::CommandTaken& taken) {
  if (taken.first_link_prefers_ovl && shared_.mesh.conn_up) {
    (void)shared_.mesh.conn_up(VirtualConnUp{parts_.peer, *taken.first_link_prefers_ovl});
  }
  if (!taken.end) return std::nullopt;
  switch (*taken.end) {
    case LinksEnd::ReassemblyLimit: return VirtEnd::ReassemblyLimit;
    case LinksEnd::CredentialChanged: return VirtEnd::CredentialChanged;
  }
  zelto::panic("unknown end of the links");
}

runtime::Task<Run::Outcome> Run::on_channels(PeerChannelsEvent event) {
  if (auto* opened = std::get_if<PeerChannelsEvent::Opened>(&event.event)) {
    links_.add_flow(opened->flow);
    // Flow 0 carries the control messages; the first channel's flow switches the watchdog off.
    if (opened->flow != kControlFlowId) watchdog_at_.reset();
  } else if (auto* closed = std::get_if<PeerChannelsEvent::Closed>(&event.event)) {
    links_.remove_flow(closed->local_conn_id);
  } else if (auto* send = std::get_if<PeerChannelsEvent::Send>(&event.event)) {
    links_.send_on_flow(send->flow, send->priority, send->token, std::move(send->message));
  } else {
    ZLOG_DEBUG(kVirtProtocolTarget, "Virt ended due to PeerChannels ending", logging::field("peer_id", peer_text_));
    co_return VirtEnd::ChannelsEnded;
  }
  co_return std::nullopt;
}

void Run::receive(const MultiplexerAction::DeliverMessage& delivered) {
  const std::size_t size = delivered.size();
  auto got = receive_channel_message(delivered.chunks);
  if (auto* msg = std::get_if<ChannelMessage>(&got.outcome)) {
    // g++ 12 at -O3 takes the moved message's shared payload for uninitialised inside std::variant's move.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    channels_.handle_msg(std::move(*msg), size);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    ZLOG_TRACE(kVirtProtocolTarget, "PeerChannels finished handling message", logging::field("peer_id", peer_text_));
  } else if (auto* split = std::get_if<Received::SplitPayload>(&got.outcome)) {
    channels_.handle_split_payload(split->receiver_conn_id, split->sequence, std::move(split->data), size);
    ZLOG_TRACE(kVirtProtocolTarget, "PeerChannels finished handling message", logging::field("peer_id", peer_text_));
  } else if (auto* lossy = std::get_if<Received::LossyOpen>(&got.outcome)) {
    ZLOG_DEBUG(kVirtProtocolTarget, "Rejecting lossy channel request", logging::field("peer_id", peer_text_),
               logging::field("error", "LossyOpenRefusal"),
               logging::field("is_concurrent_open", lossy->is_concurrent_open));
    if (!lossy->is_concurrent_open) channels_.reject_open_lossy_request(lossy->sender_conn_id);
  } else {
    const auto& failure = std::get<Received::Failure>(got.outcome);
    ZLOG_WARN(kVirtProtocolTarget, failure.log_message(), logging::field("peer_id", peer_text_),
              logging::field("error", failure.error));
  }
}

runtime::Task<void> Run::drain() {
  while (auto up = co_await links_.next()) {
    if (auto* sent = std::get_if<MultiplexerAction::MessageSent>(&*up)) {
      channels_.notify_message_was_sent(sent->flow);
    } else if (auto* acked = std::get_if<MultiplexerAction::MessageAcked>(&*up)) {
      channels_.notify_message_was_acked(acked->flow, acked->token);
    } else if (auto* size = std::get_if<MultiplexerAction::RecommendedSendSize>(&*up)) {
      channels_.set_recc_send_size(size->size);
    } else {
      receive(std::get<MultiplexerAction::DeliverMessage>(*up));
    }
  }
}

runtime::Task<VirtEnd> Run::loop() {
  // Every source tells `wake_` when it may have something, so a round clears the flag, takes
  // what is at hand, and waits on the flag alone only when nothing was: no race between the
  // sources, whose cancelled losers would cost more than the round's work.
  parts_.local_shutdown.notify_on(wake_);
  parts_.repo_shutdown.notify_on(wake_);
  links_.notify_on(wake_);
  channels_.notify_on(wake_);
  co_await drain();
  for (;;) {
    (void)wake_.try_take();
    if (auto end = shutdown_requested()) co_return *end;
    const auto now = time::Instant::now();
    if (watchdog_at_ && now >= *watchdog_at_) {
      ZLOG_WARN(
          kVirtProtocolTarget, "Channel open watchdog expired, tearing down VirtualConn",
          logging::field("peer_id", peer_text_),
          logging::field("timeout_ms", static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_).count())));
      kChannelOpenWatchdogCount.increment(1);
      co_return VirtEnd::ChannelOpenWatchdog;
    }
    if (now >= links_.deadline()) {
      co_await drain();
      links_.rearm_after(now);
      continue;
    }

    // Every command already queued, then one event of the channel layer, per round: a burst of
    // chunks and flush notices costs one run of the multiplexer, not one each. The bound keeps
    // the channel layer's turn near while a fast peer keeps the queue full; the ingress limiter
    // still holds back what the links read, as each chunk's permit goes back when it is taken.
    bool took = false;
    for (std::size_t n = 0; n < kCommandsPerRound; ++n) {
      auto taken = links_.take_command();
      if (!taken) break;
      took = true;
      if (auto end = on_command(*taken)) co_return *end;
    }
    if (auto event = channels_.try_poll()) {
      took = true;
      if (auto end = co_await on_channels(std::move(*event))) co_return *end;
    }
    if (!took) {
      auto wake = links_.deadline();
      if (watchdog_at_) wake = std::min(wake, *watchdog_at_);
      alarm_.arm(wake);
      co_await wake_.wait();
      continue;
    }
    co_await drain();
  }
}

runtime::Task<void> Run::finish() {
  alarm_.cancel();
  ZLOG_DEBUG(kVirtProtocolTarget, "Attempting to shut down all peer channels", logging::field("peer_id", peer_text_));
  co_await channels_.shutdown();
  co_await shared_.repo->remove_peer(parts_.peer.key);
  links_.release();
  ZLOG_DEBUG(kVirtProtocolTarget, "VirtualConn terminating", logging::field("peer_id", peer_text_));
}

}  // namespace

ChannelVirtProtocol::ChannelVirtProtocol(std::shared_ptr<const ChannelVirtShared> shared, time::Duration watchdog,
                                         multiplexer::ProtocolVersion version,
                                         multiplexer::RawProtocolFlags remote_flags)
    : shared_(std::move(shared)), watchdog_(watchdog), version_(version), remote_flags_(std::move(remote_flags)) {}

runtime::Task<void> ChannelVirtProtocol::run_phys(multiplexer::VirtTaskParts parts) {
  (void)co_await run(std::move(parts));
}

runtime::Task<VirtEnd> ChannelVirtProtocol::run(multiplexer::VirtTaskParts parts) {
  if (!parts.remote_identity) zelto::panic("handshake must have confirmed peer key by this point");
  auto [requests_tx, requests_rx] = runtime::mpsc::channel<RepoRequest>(1);
  auto shared = shared_;
  Run run(*shared, watchdog_, version_, remote_flags_, parts, std::move(requests_rx));
  co_await shared->repo->add_peer(parts.peer.key, std::move(requests_tx), *parts.remote_identity);
  const auto end = co_await run.loop();
  co_await run.finish();
  co_return end;
}

ChannelVirtAcceptor::ChannelVirtAcceptor(std::shared_ptr<ChannelRepo> repo,
                                         const service_registry::ServiceRegistry& registry, VirtMeshEvents mesh)
    : ChannelVirtAcceptor(
          std::move(repo),
          configuration::to_duration(registry.get<configuration::ParameterStore>()->get<configuration::Seconds>(
              "virt_conn_channel_open_watchdog_secs")),
          std::move(mesh)) {}

ChannelVirtAcceptor::ChannelVirtAcceptor(std::shared_ptr<ChannelRepo> repo, time::Duration watchdog,
                                         VirtMeshEvents mesh)
    : shared_(std::make_shared<const ChannelVirtShared>(ChannelVirtShared{std::move(repo), std::move(mesh)})),
      watchdog_(std::max(watchdog, time::Duration::zero())) {}

runtime::Task<std::unique_ptr<multiplexer::VirtProtocol>> ChannelVirtAcceptor::accept(
    std::string, multiplexer::ProtocolVersion version, multiplexer::RawProtocolFlags remote_flags) {
  co_return std::make_unique<ChannelVirtProtocol>(shared_, watchdog_, version, std::move(remote_flags));
}

runtime::Task<shutdown::Residue> ChannelVirtAcceptor::shutdown() { co_return shutdown::Residue(); }

}  // namespace zelto::channels
