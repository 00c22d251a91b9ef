#include "channels/virt_protocol.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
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
#include "runtime/notify.h"
#include "time/alarm.h"
#include "time/backend.h"

namespace zelto::channels {

using multiplexer::ActivePhyHandle;
using multiplexer::ChunkReceived;
using multiplexer::CredentialChanged;
using multiplexer::CredentialKind;
using multiplexer::Flushed;
using multiplexer::LegacyTransport;
using multiplexer::Multiplexer;
using multiplexer::MultiplexerAction;
using multiplexer::PhyAction;
using multiplexer::PhyAdded;
using multiplexer::PhyId;
using multiplexer::PhyRemoved;
using multiplexer::StatusReceived;
using multiplexer::VirtEvent;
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

// A one-shot signal counts once its value came or its sender went.
bool signalled(runtime::oneshot::Receiver<multiplexer::Unit>& rx) {
  auto v = rx.try_recv();
  return v || v.error() != runtime::Errc::empty;
}

// The state of one run: everything here belongs to the connection's task alone.
class Run {
 public:
  Run(const ChannelVirtShared& shared, time::Duration watchdog, std::uint32_t version,
      const multiplexer::RawProtocolFlags& flags, VirtTaskParts& parts, runtime::mpsc::Receiver<RepoRequest> requests)
      : shared_(shared),
        parts_(parts),
        peer_text_(parts.peer.key.to_string()),
        mux_(peer_text_, shared.mesh.active_changed ? shared.mesh.active_changed
                                                    : multiplexer::PeerEventSink([](const auto&) { return true; })),
        channels_(flags, shared.repo, *parts.remote_identity, version, std::move(requests)),
        watchdog_(watchdog) {
    const auto now = time::Instant::now();
    if (watchdog > time::Duration::zero()) watchdog_at_ = now + watchdog;
    mux_deadline_ = now + kIdleMultiplexerWake;
  }

  runtime::Task<VirtEnd> loop();
  runtime::Task<void> finish();

 private:
  using Outcome = std::optional<VirtEnd>;

  Outcome on_command(VirtEvent event);
  void add_phy(ActivePhyHandle handle);
  // False when the connection was not (or no longer) attached.
  bool remove_phy(PhyId id);
  runtime::Task<Outcome> on_channels(PeerChannelsEvent event);
  runtime::Task<void> drain();
  runtime::Task<void> send_to(PhyId phy, PhyAction action);
  void receive(const MultiplexerAction::DeliverMessage& delivered);
  std::optional<VirtEnd> shutdown_requested();

  const ChannelVirtShared& shared_;
  VirtTaskParts& parts_;
  std::string peer_text_;
  Multiplexer mux_;
  PeerChannels channels_;
  std::map<PhyId, runtime::mpsc::Sender<PhyAction>> actions_;
  std::set<PhyId> ble_legs_;
  bool seen_phy_ = false;
  time::Duration watchdog_;
  std::optional<time::Instant> watchdog_at_;
  time::Instant mux_deadline_;
  bool commands_closed_ = false;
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

void Run::add_phy(ActivePhyHandle h) {
  ZLOG_TRACE(kVirtProtocolTarget,
             fmt::format("Virt AddPhy {}, {}", h.id.display(), transports::legacy_transport_name(h.transport)));
  const bool ble = h.transport == LegacyTransport::Bluetooth;
  if (ble && !ble_legs_.empty()) {
    const PhyId old = *ble_legs_.begin();
    if (h.duplicate_keeper) {
      ZLOG_INFO(kVirtProtocolTarget, "Evicting duplicate BLE leg for the deterministic winner",
                logging::field("peer_id", peer_text_), logging::field("evicted", old.display()),
                logging::field("kept", h.id.display()));
      (void)remove_phy(old);
    } else {
      ZLOG_INFO(kVirtProtocolTarget, "Dropping duplicate BLE leg; deterministic winner already present",
                logging::field("peer_id", peer_text_), logging::field("dropped", h.id.display()),
                logging::field("kept", old.display()));
      return;  // the handle goes, and with it this leg's action sender
    }
  }
  if (!seen_phy_) {
    seen_phy_ = true;
    if (shared_.mesh.conn_up) (void)shared_.mesh.conn_up(VirtualConnUp{parts_.peer, h.prefer_ovl});
  }
  actions_.insert_or_assign(h.id, std::move(h.actions));
  mux_.phy_added(h.id, h.info, h.transport);
  if (ble) ble_legs_.insert(h.id);
  parts_.conn->set_idle_since(std::nullopt);
}

bool Run::remove_phy(PhyId id) {
  auto node = actions_.extract(id);
  // A leg dropped as a duplicate, or one taken out when its queue was found closed, says goodbye
  // later as well: that is not news.
  if (node.empty()) return false;
  mux_.remove_phy(id);
  ble_legs_.erase(id);
  // `node` goes last, closing the connection's action queue when it held the last sender.
  return true;
}

Run::Outcome Run::on_command(VirtEvent event) {
  if (auto* added = std::get_if<PhyAdded>(&event)) {
    add_phy(std::move(added->handle));
  } else if (auto* removed = std::get_if<PhyRemoved>(&event)) {
    ZLOG_TRACE(kVirtProtocolTarget, fmt::format("Virt RemovePhy {}", removed->id.display()));
    if (remove_phy(removed->id)) {
      mux_.debug();
      if (actions_.empty()) parts_.conn->set_idle_since(time::Instant::now());
    }
  } else if (auto* chunk = std::get_if<ChunkReceived>(&event)) {
    const bool taken = mux_.phy_received_chunk(chunk->id, chunk->chunk);
    { auto release = std::move(chunk->permit); }
    if (!taken) {
      ZLOG_WARN(kVirtProtocolTarget, "Virt ended after an incoming chunk exceeded reassembly limits",
                logging::field("peer_id", peer_text_));
      return VirtEnd::ReassemblyLimit;
    }
  } else if (auto* status = std::get_if<StatusReceived>(&event)) {
    mux_.phy_received_status(status->id, status->status);
    { auto release = std::move(status->permit); }
  } else if (auto* flushed = std::get_if<Flushed>(&event)) {
    mux_.phy_wrote(flushed->id, flushed->written.value_or(1));
  } else {
    const auto kind = std::get<CredentialChanged>(event).kind;
    if (mux_.has_transport_for_credential(kind == CredentialKind::X509)) {
      ZLOG_DEBUG(kVirtProtocolTarget, "Credential changed for active transport, shutting down",
                 logging::field("peer_id", peer_text_), logging::field("kind", static_cast<unsigned>(kind)));
      return VirtEnd::CredentialChanged;
    }
  }
  return std::nullopt;
}

runtime::Task<Run::Outcome> Run::on_channels(PeerChannelsEvent event) {
  if (auto* opened = std::get_if<PeerChannelsEvent::Opened>(&event.event)) {
    mux_.add_flow(opened->flow);
    // Flow 0 carries the control messages; the first channel's flow switches the watchdog off.
    if (opened->flow != kControlFlowId) watchdog_at_.reset();
  } else if (auto* closed = std::get_if<PeerChannelsEvent::Closed>(&event.event)) {
    mux_.remove_flow(closed->local_conn_id);
  } else if (auto* send = std::get_if<PeerChannelsEvent::Send>(&event.event)) {
    mux_.send_on_flow(send->flow, send->priority, send->token, std::move(send->message));
  } else {
    ZLOG_DEBUG(kVirtProtocolTarget, "Virt ended due to PeerChannels ending", logging::field("peer_id", peer_text_));
    co_return VirtEnd::ChannelsEnded;
  }
  co_return std::nullopt;
}

runtime::Task<void> Run::send_to(PhyId phy, PhyAction action) {
  auto it = actions_.find(phy);
  if (it == actions_.end()) zelto::panic("phy should exist");
  auto sent = it->second.try_send(std::move(action));
  if (sent) co_return;
  if (sent.error().first == runtime::Errc::full) {
    // The multiplexer hands a connection at most a window of messages before it writes them, so
    // room comes soon.
    PhyAction again = std::move(sent.error().second);
    auto later = co_await it->second.send(std::move(again));
    if (later) co_return;
  }
  // The connection has ended; its removal may not have arrived yet. Taking it out now lets the
  // multiplexer move what it carried to another link instead of waiting for it.
  ZLOG_DEBUG(kVirtProtocolTarget, "Dropping data for a physical connection that has ended",
             logging::field("peer_id", peer_text_), logging::field("phy_id", phy.display()));
  if (remove_phy(phy) && actions_.empty()) parts_.conn->set_idle_since(time::Instant::now());
}

void Run::receive(const MultiplexerAction::DeliverMessage& delivered) {
  const std::size_t size = delivered.size();
  auto got = receive_channel_message(delivered.chunks);
  if (auto* msg = std::get_if<ChannelMessage>(&got.outcome)) {
    channels_.handle_msg(std::move(*msg), size);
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
  for (;;) {
    auto action = mux_.run();
    if (auto* idle = std::get_if<MultiplexerAction::Idle>(&action.v)) {
      mux_deadline_ = idle->deadline.value_or(time::Instant::now() + kIdleMultiplexerWake);
      co_return;
    }
    if (auto* sent = std::get_if<MultiplexerAction::MessageSent>(&action.v)) {
      channels_.notify_message_was_sent(sent->flow);
    } else if (auto* acked = std::get_if<MultiplexerAction::MessageAcked>(&action.v)) {
      channels_.notify_message_was_acked(acked->flow, acked->token);
    } else if (auto* size = std::get_if<MultiplexerAction::RecommendedSendSize>(&action.v)) {
      channels_.set_recc_send_size(size->size);
    } else if (auto* deliver = std::get_if<MultiplexerAction::DeliverMessage>(&action.v)) {
      receive(*deliver);
    } else {
      // Named before the await: some compilers mishandle a temporary with a destructor inside a
      // co_await expression.
      PhyId phy;
      PhyAction out;
      if (auto* chunk = std::get_if<MultiplexerAction::SendChunk>(&action.v)) {
        phy = chunk->phy;
        out.message = std::move(chunk->chunk);
      } else {
        auto& status = std::get<MultiplexerAction::SendStatus>(action.v);
        phy = status.phy;
        out.message = std::move(status.status);
      }
      co_await send_to(phy, std::move(out));
    }
  }
}

runtime::Task<VirtEnd> Run::loop() {
  // Every source tells `wake_` when it may have something, so a round clears the flag, takes
  // what is at hand, and waits on the flag alone only when nothing was: no race between the
  // sources, whose cancelled losers would cost more than the round's work.
  parts_.local_shutdown.notify_on(wake_);
  parts_.repo_shutdown.notify_on(wake_);
  parts_.commands.notify_on(wake_);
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
    if (now >= mux_deadline_) {
      co_await drain();
      if (mux_deadline_ <= now) mux_deadline_ = now + kIdleMultiplexerWake;
      continue;
    }

    // One command and one event of the channel layer per round, so that neither starves the
    // other; the multiplexer runs after each round.
    bool took = false;
    std::optional<VirtEvent> command;
    if (!commands_closed_) {
      if (auto v = parts_.commands.try_recv()) {
        command.emplace(std::move(*v));
      } else if (v.error() == runtime::Errc::closed) {
        // The connection holds the queue's sender for as long as this task runs; should it go
        // anyway, this source is simply never ready again.
        commands_closed_ = true;
      }
    }
    if (command) {
      took = true;
      if (auto end = on_command(std::move(*command))) co_return *end;
    }
    if (auto event = channels_.try_poll()) {
      took = true;
      if (auto end = co_await on_channels(std::move(*event))) co_return *end;
    }
    if (!took) {
      auto wake = mux_deadline_;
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
  // The physical connections' action queues close with their senders here: their loops end.
  actions_.clear();
  ble_legs_.clear();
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
