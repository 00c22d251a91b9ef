#include "multiplexer/virt/links.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"

namespace zelto::multiplexer {

namespace {
constexpr std::string_view kTarget = "zelto_multiplexer::virt::links";
}  // namespace

VirtLinks::VirtLinks(std::string peer_text, PeerEventSink active_changed, VirtualConn& conn,
                     runtime::mpsc::Receiver<VirtEvent> commands)
    : peer_text_(std::move(peer_text)),
      mux_(peer_text_, active_changed ? std::move(active_changed) : PeerEventSink([](const auto&) { return true; })),
      conn_(conn),
      commands_(std::move(commands)),
      deadline_(time::Instant::now() + kIdleWake) {}

void VirtLinks::notify_on(runtime::Notify& n) { commands_.notify_on(n); }

void VirtLinks::add(ActivePhyHandle h, CommandTaken& taken) {
  ZLOG_TRACE(kTarget, fmt::format("Virt AddPhy {}, {}", h.id.display(), transports::legacy_transport_name(h.transport)));
  const bool ble = h.transport == LegacyTransport::Bluetooth;
  if (ble && !ble_legs_.empty()) {
    const PhyId old = *ble_legs_.begin();
    if (h.duplicate_keeper) {
      ZLOG_INFO(kTarget, "Evicting duplicate BLE leg for the deterministic winner", logging::field("peer_id", peer_text_),
                logging::field("evicted", old.display()), logging::field("kept", h.id.display()));
      (void)remove(old);
    } else {
      ZLOG_INFO(kTarget, "Dropping duplicate BLE leg; deterministic winner already present",
                logging::field("peer_id", peer_text_), logging::field("dropped", h.id.display()),
                logging::field("kept", old.display()));
      return;  // the handle goes, and with it this leg's action sender
    }
  }
  if (!seen_phy_) {
    seen_phy_ = true;
    taken.first_link_prefers_ovl = h.prefer_ovl;
  }
  actions_.insert_or_assign(h.id, std::move(h.actions));
  mux_.phy_added(h.id, h.info, h.transport);
  if (ble) ble_legs_.insert(h.id);
  conn_.set_idle_since(std::nullopt);
}

bool VirtLinks::remove(PhyId id) {
  auto node = actions_.extract(id);
  // A leg dropped as a duplicate, or one taken out when its queue was found closed, says goodbye
  // later as well: that is not news.
  if (node.empty()) return false;
  mux_.remove_phy(id);
  ble_legs_.erase(id);
  // `node` goes last, closing the connection's action queue when it held the last sender.
  return true;
}

std::optional<CommandTaken> VirtLinks::take_command() {
  if (commands_closed_) return std::nullopt;
  auto v = commands_.try_recv();
  if (!v) {
    // The connection holds the queue's sender for as long as its task runs; should it go anyway,
    // this source is simply never ready again.
    if (v.error() == runtime::Errc::closed) commands_closed_ = true;
    return std::nullopt;
  }
  CommandTaken taken;
  VirtEvent& event = *v;
  if (auto* added = std::get_if<PhyAdded>(&event)) {
    add(std::move(added->handle), taken);
  } else if (auto* removed = std::get_if<PhyRemoved>(&event)) {
    ZLOG_TRACE(kTarget, fmt::format("Virt RemovePhy {}", removed->id.display()));
    if (remove(removed->id)) {
      mux_.debug();
      if (actions_.empty()) conn_.set_idle_since(time::Instant::now());
    }
  } else if (auto* chunk = std::get_if<ChunkReceived>(&event)) {
    const bool accepted = mux_.phy_received_chunk(chunk->id, chunk->chunk);
    { auto release = std::move(chunk->permit); }
    if (!accepted) {
      ZLOG_WARN(kTarget, "Virt ended after an incoming chunk exceeded reassembly limits",
                logging::field("peer_id", peer_text_));
      taken.end = LinksEnd::ReassemblyLimit;
    }
  } else if (auto* status = std::get_if<StatusReceived>(&event)) {
    mux_.phy_received_status(status->id, status->status);
    { auto release = std::move(status->permit); }
  } else if (auto* flushed = std::get_if<Flushed>(&event)) {
    mux_.phy_wrote(flushed->id, flushed->written.value_or(1));
  } else {
    const auto kind = std::get<CredentialChanged>(event).kind;
    if (mux_.has_transport_for_credential(kind == CredentialKind::X509)) {
      ZLOG_DEBUG(kTarget, "Credential changed for active transport, shutting down",
                 logging::field("peer_id", peer_text_), logging::field("kind", static_cast<unsigned>(kind)));
      taken.end = LinksEnd::CredentialChanged;
    }
  }
  return taken;
}

runtime::Task<void> VirtLinks::send_to(PhyId phy, PhyAction action) {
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
  ZLOG_DEBUG(kTarget, "Dropping data for a physical connection that has ended", logging::field("peer_id", peer_text_),
             logging::field("phy_id", phy.display()));
  if (remove(phy) && actions_.empty()) conn_.set_idle_since(time::Instant::now());
}

runtime::Task<std::optional<ToChannels>> VirtLinks::next() {
  for (;;) {
    auto action = mux_.run();
    if (auto* idle = std::get_if<MultiplexerAction::Idle>(&action.v)) {
      deadline_ = idle->deadline.value_or(time::Instant::now() + kIdleWake);
      co_return std::nullopt;
    }
    if (auto* sent = std::get_if<MultiplexerAction::MessageSent>(&action.v)) co_return ToChannels{*sent};
    if (auto* acked = std::get_if<MultiplexerAction::MessageAcked>(&action.v)) co_return ToChannels{*acked};
    if (auto* size = std::get_if<MultiplexerAction::RecommendedSendSize>(&action.v)) co_return ToChannels{*size};
    if (auto* deliver = std::get_if<MultiplexerAction::DeliverMessage>(&action.v)) {
      co_return ToChannels{std::move(*deliver)};
    }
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

void VirtLinks::release() {
  actions_.clear();
  ble_legs_.clear();
}

}  // namespace zelto::multiplexer
