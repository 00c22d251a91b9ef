/*
 * Translates the mesh's news into the local presence manager's events, keeps that manager's
 * own-peer state up to date, and turns stored mesh records into the link table the chooser reads.
 * News enters through handle_event, passes the pure translation in to_presence_event, and reaches
 * the manager if it yields an event. Changes to the local peer take another path: background
 * observers and graph reads both pull the identity's metadata across. Graph and neighbour reads
 * prefer the multihop manager when one is set. The mutex guards the announce, the last metadata
 * handed over and the task handles, while the event counter is atomic.
 */
#include "peer/subsystems/mesh/presence.h"

#include "configuration/service_names.h"
#include "logging/panic.h"
#include "presence/local/info_worker.h"
#include "sync_docs/protocol/version.h"
#include "system_info/system_info.h"

namespace zelto::peer::subsystems::mesh {

namespace {

namespace local = presence::local;
using transports::ConnectionId;

// Merges the call operators of several lambdas into one visitor, so std::visit picks the lambda by
// the alternative's type. A new alternative that no lambda accepts fails to compile instead of
// being dropped silently.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

ConnectionId connection_of(multiplexer::PhyId id) { return ConnectionId{static_cast<std::int64_t>(id.value)}; }

std::optional<local::PresenceEvent> from_peer_event(const multiplexer::physical::PeerEvent& event) {
  using namespace multiplexer::physical;
  return std::visit(
      Overloaded{
          [](const PeerVersionAnnounced& e) -> std::optional<local::PresenceEvent> {
            auto lo = sync_docs::protocol::protocol_version_from_number(e.min_version);
            auto hi = sync_docs::protocol::protocol_version_from_number(e.max_version);
            // A range outside the known versions tells presence nothing it could compare.
            if (!lo || !hi) return std::nullopt;
            // The id -1 fills the connection field, since this event is about the peer and not
            // about one link.
            return local::PeerVersionMetadata{{}, ConnectionId{-1}, {*lo, *hi, false}, e.transport, e.peer};
          },
          [](const PeerAuthenticated&) -> std::optional<local::PresenceEvent> { return std::nullopt; },
          [](const PeerMetadataVerified& e) -> std::optional<local::PresenceEvent> {
            // Tcp is a constant here, not read from the event, so it says nothing about the link
            // the metadata came over.
            return local::PeerInfoMetadata{{}, ConnectionId{-1}, transports::LegacyTransport::Tcp, e.metadata, e.peer};
          },
          [](const IdentityServiceMetadataVerified& e) -> std::optional<local::PresenceEvent> {
            return local::IdentityServiceInfoMetadata{{}, ConnectionId{-1}, transports::LegacyTransport::Tcp,
                                                      e.metadata, e.peer};
          },
          [](const multiplexer::ActiveConnChanged& e) -> std::optional<local::PresenceEvent> {
            auto target = base::PeerPubkey::parse(e.remote);
            if (!target) return std::nullopt;
            // Either side may stay empty. A change from no active link to link 7 gives new_conn 7
            // and no old_conn; losing link 7 with no successor gives the reverse.
            local::VirtConnElectedNewConn out{*target, std::nullopt, std::nullopt};
            if (e.new_active) out.new_conn = connection_of(*e.new_active);
            if (e.old_active) out.old_conn = connection_of(*e.old_active);
            return out;
          },
      },
      event);
}

}  // namespace

std::optional<local::PresenceEvent> to_presence_event(const PresenceEvent& event) {
  using mesh_topology::manager::ConnectionAddedEvent;
  using mesh_topology::manager::ConnectionRemovedEvent;
  // Two of the alternatives are variants themselves: the first is resolved by a second visit in
  // from_peer_event, the second by the get_if below.
  return std::visit(
      Overloaded{
          [](const multiplexer::physical::PeerEvent& e) { return from_peer_event(e); },
          [](const mesh_topology::manager::PresenceEvent& e) -> std::optional<local::PresenceEvent> {
            if (const auto* added = std::get_if<ConnectionAddedEvent>(&e)) {
              return local::PhyConnected{added->transport_id, added->connection_id, added->transport_type,
                                         added->remote_announce.value_or(transports::RemoteHelloAnnounce{}),
                                         added->remote_peer, std::nullopt};
            }
            // Whatever is not an addition is taken as a removal; std::get throws if the variant
            // ever holds a third kind.
            const auto& removed = std::get<ConnectionRemovedEvent>(e);
            // The role is the local side's: an inbound connection was accepted here, so this peer
            // is the server.
            return local::Disconnected{removed.transport_id,
                                       removed.connection_id,
                                       removed.is_inbound ? transports::ConnectionRole::Server
                                                          : transports::ConnectionRole::Client,
                                       removed.transport_type,
                                       std::nullopt,
                                       removed.is_permanent_failure};
          },
          [](const TransportGone& e) -> std::optional<local::PresenceEvent> {
            return local::TransportOffline{e.transport_id};
          },
          [](const VirtualConnJoined& e) -> std::optional<local::PresenceEvent> {
            return local::VirtConnJoined{e.transport_id, e.id, e.transport_type, e.is_tarvo};
          },
          [](const VirtualConnDestroyed& e) -> std::optional<local::PresenceEvent> {
            return local::VirtConnDestroyed{e.peer};
          },
      },
      event);
}

PeerPresence::PeerPresence(transports::LocalAnnounceData announce,
                           std::shared_ptr<const auth::identity_source::IdentitySource> identity,
                           std::string sdk_version)
    : identity_(std::move(identity)) {
  local::LocalPeer lp;
  lp.announce = std::move(announce);
  lp.sdk_version = std::move(sdk_version);
  if (identity_) {
    lp.peer_info = *(*identity_)->signed_peer_metadata().borrow();
    lp.identity_service_info = *(*identity_)->signed_identity_service_metadata().borrow();
    // Remembering the starting values keeps the first take_local_metadata from handing the manager
    // what it was just built with.
    seen_peer_info_ = lp.peer_info;
    seen_identity_service_info_ = lp.identity_service_info;
    // The closure keeps the watch and copies its current value on each call, so a changed key is
    // seen without any observer.
    lp.peer_key_watch = [watch = (*identity_)->peer_public_key()] { return *watch.borrow(); };
  }
  manager_ = std::make_shared<local::Manager>(
      std::move(lp), local::VersionRange{sync_docs::protocol::kOldestProtocolVersion,
                                         sync_docs::protocol::kNewestProtocolVersion, false});
  if (identity_) {
    manager_->set_in_band_keys_source([watch = (*identity_)->in_band_verifying_keys()] { return *watch.borrow(); });
  }
}

void PeerPresence::handle_event(PresenceEvent event) {
  // Counted before translation, so events_seen includes news that yields no presence event.
  // Relaxed order is enough because no other data is published through the counter.
  events_.fetch_add(1, std::memory_order_relaxed);
  if (auto e = to_presence_event(event)) manager_->handle_event(std::move(*e));
}

void PeerPresence::update_announce(const transports::LocalAnnounceData& announce) {
  {
    std::lock_guard lock(mu_);
    announce_ = announce;
  }
  manager_->update_announce(announce);
}

std::optional<transports::LocalAnnounceData> PeerPresence::announce() const {
  std::lock_guard lock(mu_);
  return announce_;
}

void PeerPresence::take_local_metadata() const {
  if (!identity_) return;
  auto peer_info = *(*identity_)->signed_peer_metadata().borrow();
  auto identity_info = *(*identity_)->signed_identity_service_metadata().borrow();
  // The lock is held across the manager calls below, and std::mutex is not recursive, so nothing
  // they run may come back into a method here that takes it. Values equal to the last ones handed
  // over are skipped, which makes repeated calls from graph reads and observers harmless.
  std::lock_guard lock(mu_);
  if (peer_info != seen_peer_info_) {
    seen_peer_info_ = peer_info;
    manager_->set_local_peer_info(std::move(peer_info));
  }
  if (identity_info != seen_identity_service_info_) {
    seen_identity_service_info_ = identity_info;
    manager_->set_local_identity_service_info(std::move(identity_info));
  }
}

presence::PresenceGraph PeerPresence::presence_graph() const {
  // Pulls the metadata first, so a reader need not wait for the observers to have run.
  take_local_metadata();
  return multihop_ ? multihop_->presence_graph() : manager_->presence_graph();
}

mesh_topology::PresencePeers PeerPresence::multihop_peers() const {
  if (!multihop_) return {};
  return to_presence_peers(multihop_->multihop_peers());
}

namespace {

runtime::Task<void> observe_protocol_version(runtime::watch::Receiver<presence::local::VersionRange> watch,
                                             std::weak_ptr<presence::local::Manager> weak) {
  for (;;) {
    if (!co_await watch.changed()) break;
    // Only a weak pointer is held while waiting, so the task does not keep the manager alive; the
    // strong one lasts a single turn.
    auto manager = weak.lock();
    if (!manager) break;
    const presence::local::VersionRange range = *watch.borrow_and_update();
    manager->set_local_protocol_version(range);
  }
  ZLOG_TRACE(presence::kPresenceTarget, "presence local peer protocol version observer shutting down");
}

// The identity's signed metadata: each change is taken over the way a graph read takes it.
template <class Watch>
runtime::Task<void> observe_metadata(Watch watch, std::weak_ptr<const PeerPresence> weak, std::string_view farewell) {
  // `farewell` is a view kept across suspensions, so callers must pass text that outlives the
  // task, such as a literal.
  for (;;) {
    if (!co_await watch.changed()) break;
    (void)watch.borrow_and_update();
    auto presence = weak.lock();
    if (!presence) break;
    presence->take_local_metadata();
  }
  ZLOG_TRACE(presence::kPresenceTarget, farewell);
}

}  // namespace

void PeerPresence::start(const service_registry::ServiceRegistry& registry,
                         std::optional<runtime::watch::Receiver<presence::local::VersionRange>> protocol_version_range) {
  auto executor = registry.get<utils::TaskExecutor>();
  std::vector<utils::KronTaskHandle<void>> started;
  // One span name for the three observers; the field tells them apart in the logs.
  auto observer = [&](std::string_view target, runtime::Task<void> task) {
    started.push_back(executor->spawn_scoped(
        utils::TaskSpan::named("presence_local_observer", logging::Level::Debug,
                               logging::field("observation_target", target)),
        std::move(task)));
  };
  if (protocol_version_range) {
    // Applies the current range at once and marks it seen; the observer then carries over later
    // changes.
    manager_->set_local_protocol_version(*protocol_version_range->borrow_and_update());
    observer("peer protocol version", observe_protocol_version(std::move(*protocol_version_range), manager_));
  }
  if (identity_) {
    // Throws std::bad_weak_ptr unless a shared_ptr owns this object, so with an identity start
    // cannot be called from the constructor or on a stack instance.
    std::weak_ptr<const PeerPresence> self = shared_from_this();
    observer("signed peer info", observe_metadata((*identity_)->signed_peer_metadata(), self,
                                                  "presence local signed peer observer shutting down"));
    observer("signed identity service info",
             observe_metadata((*identity_)->signed_identity_service_metadata(), self,
                              "presence local signed identity service observer shutting down"));
  }
  if (auto info = registry.try_get<system_info::SystemInfo>()) {
    auto sender = info->register_namespace(presence::local::kPresenceSystemInfoNamespace);
    if (!sender) zelto::panic("system info namespace registration");
    started.push_back(executor->spawn_scoped(
        utils::TaskSpan::named("presence_info"),
        presence::local::presence_info_worker(manager_->subscribe(), std::move(*sender), manager_)));
  }
  // Handles are stored only after all the spawning, so the lock is not held while tasks start, and
  // an observer may need it itself.
  std::lock_guard lock(mu_);
  for (auto& task : started) tasks_.push_back(std::move(task));
}

runtime::Task<shutdown::Residue> PeerPresence::shutdown() const {
  {
    // Declared outside the lock's scope so the handles are dropped, ending their tasks, after the
    // mutex is released and before the co_await. A second call finds an empty list.
    std::vector<utils::KronTaskHandle<void>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
  }
  if (multihop_) co_await multihop_->shutdown();
  co_return shutdown::Residue();
}

mesh_topology::PresencePeers to_presence_peers(std::span<const presence::MultihopPeerV3> records) {
  // The chooser's link order, by wire key.
  static constexpr std::string_view kLinkKeys = "lgwtahm";
  mesh_topology::PresencePeers out;
  for (const auto& record : records) {
    // Creates the network's entry even when the record lists no peers, so such a network appears
    // with no neighbours. Records sharing a network id add to one entry.
    auto& neighbours = out[transports::NetworkId{record.n}];
    for (const auto& [network_id, pc] : record.c.peers) {
      mesh_topology::PeerConnections conn;
      conn.peer = pc.p;
      for (std::size_t s = 0; s < presence::kSlotCount; ++s) {
        if (!pc.slots[s]) continue;
        // The key's position in the string is the link's index: "w" sets links[2]. Reordering the
        // string would change what the chooser reads, and a key not in it is ignored.
        const auto at = kLinkKeys.find(presence::slot_key(static_cast<presence::Slot>(s)));
        if (at != std::string_view::npos) conn.links[at] = true;
      }
      // Assignment replaces, so if two records name the same pair of networks, the later one's
      // links win and are not merged.
      neighbours[transports::NetworkId{network_id}] = conn;
    }
  }
  return out;
}

}  // namespace zelto::peer::subsystems::mesh
