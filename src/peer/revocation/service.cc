/*
 * Turns commands, mesh events and incoming channels into tasks whose handles are held in one
 * shared ServiceState. The mesh listener queues a ConnectToPeer, the service task spawns an open
 * for it, and the opened channel reaches ServiceState::accept, where channels opened by remote
 * peers arrive too; accept decides which channel gets a peer task. The service task and the opens
 * hold the state weakly, because the state owns their handles. start fills in the command sender
 * before a channel can be handed over, and shutdown sets closed and takes the handles under the
 * lock that accept holds.
 */
#include "peer/revocation/service.h"

#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "peer/peers_virtual_collection/peers.h"
#include "peer/revocation/live_connections.h"
#include "utils/kron.h"

namespace zelto::peer::revocation {

namespace ar = auth::revocation;
using logging::field;

std::string_view role_name(RevocationRole role) noexcept {
  return role == RevocationRole::GromPeer ? "GromPeer" : "LumePeer";
}

// Copies the current key list, so the caller keeps no borrow of the watched value and sees no
// later change to it. Without a key source the list is empty.
std::vector<auth::keys::RemotePeerKey> RevocationServiceConfig::trusted_keys_now() const {
  if (!trusted_keys) return {};
  return *trusted_keys->borrow();
}

namespace detail {

// The running task of one remote peer. opened_by_local records which side opened its channel,
// which keep_new needs when a second channel to the same peer arrives.
struct PeerSlot {
  bool opened_by_local = false;
  utils::KronTaskHandle<void> task;
};

struct ServiceState {
  RevocationServiceConfig config;
  std::shared_ptr<const ar::RevocationStorage> storage;
  Watermarks watermarks;
  // Starts at 0 and goes up by one per propagation, so a new notification differs from the one
  // before it. Each peer task gets its own subscription in accept.
  runtime::watch::Sender<std::uint64_t> ping;
  // Declared above the mutex, but once start has set it, it is copied and reset under mu like the
  // members below. Empty after shutdown, which makes accept and send refuse.
  std::optional<CommandSender> commands;

  mutable std::mutex mu;  // guards what follows; never held across a wait
  bool closed = false;
  std::unordered_map<base::PeerPubkey, PeerSlot> peers;
  // Tasks of channels whose remote side showed no peer key. With no key to compare, they are not
  // deduplicated.
  std::vector<utils::KronTaskHandle<void>> keyless;
  // The latest channel open per peer. A finished handle stays here until the next open for that
  // peer overwrites it.
  std::unordered_map<base::PeerPubkey, utils::KronTaskHandle<void>> opening;
  std::optional<utils::KronTaskHandle<void>> service_task;
  std::optional<utils::KronTaskHandle<void>> mesh_listener;

  ServiceState(RevocationServiceConfig c, std::shared_ptr<const ar::RevocationStorage> s)
      : config(std::move(c)), storage(std::move(s)), ping(runtime::watch::channel<std::uint64_t>(0).first) {}

  // Takes over a channel from either side and gives it a peer task, or drops it. The self argument
  // keeps the state alive for the length of the call.
  void accept(std::shared_ptr<ServiceState> self, channels::Channel channel, bool opened_by_local);
};

namespace {

using peers_virtual_collection::log_peer_key;

// Which of two live channels to one peer both sides keep: the one opened by the smaller key.
bool keep_new(const PeerSlot& existing, bool new_opened_by_local, const base::PeerPubkey& local,
              const base::PeerPubkey& remote) {
  // Same opener on both: the newer channel wins. With different openers both ends must reach the
  // same answer on their own. Say A < B: for the channel A opened, A computes true == true and B
  // computes false == false, so both keep it; for the one B opened, both compare unequal values
  // and refuse it.
  if (existing.opened_by_local == new_opened_by_local) return true;
  const bool local_side_wins = local < remote;
  return new_opened_by_local == local_side_wins;
}

runtime::Task<void> open_channel_task(std::weak_ptr<ServiceState> weak, base::PeerPubkey peer) {
  std::weak_ptr<channels::ChannelRepo> weak_repo;
  {
    // The strong reference ends with this block. Held across the wait below, it would let a
    // pending open keep alive the very state that owns its handle.
    auto state = weak.lock();
    if (!state) co_return;
    weak_repo = state->config.channel_repo;
  }
  auto repo = weak_repo.lock();
  if (!repo) co_return;
  auto opened = co_await repo->open_channel(channels::kRevocationServiceId, peer);
  repo.reset();
  if (!opened) {
    ZLOG_ERROR(kRevocationTarget, "Failed to open channel to peer", field("target_peer", peer.to_string()),
               field("error", opened.error().debug()));
    co_return;
  }
  // The state may have gone during the wait, so it is locked afresh. If it has, the opened channel
  // is dropped with this coroutine.
  auto state = weak.lock();
  if (!state) co_return;
  state->accept(state, std::move(*opened), true);
}

void handle_propagate(ServiceState& s) {
  s.ping.send_modify([](std::uint64_t& v) { ++v; });
  ZLOG_INFO(kRevocationTarget, "Broadcasted version notification ping to peer tasks");
}

// Handles commands strictly in turn, so a slow connection check holds back those queued behind it.
// It works from its own copy of the config and locks the state only after each wait. Leaving the
// loop destroys the receiver, and later sends then fail.
runtime::Task<void> service_task(std::weak_ptr<ServiceState> weak, runtime::mpsc::Receiver<RevocationCommand> commands,
                                 RevocationServiceConfig config) {
  ZLOG_INFO(kRevocationTarget, "RevocationService started", field("role", role_name(config.role)),
            field("app_id", config.app_id));
  for (;;) {
    auto command = co_await commands.recv();
    if (!command) break;
    if (auto* connect = std::get_if<ConnectToPeer>(&*command)) {
      log_peer_key(connect->peer, "revocation: connecting to peer");
      ZLOG_INFO(kRevocationTarget, "Connecting to peer for revocation sync",
                field("target_peer", connect->peer.to_string()));
      // Declared before the lock guard so that it is destroyed after it: the mutex must still
      // exist when it is unlocked, even if this is the last reference.
      auto state = weak.lock();
      if (!state) break;
      std::lock_guard lock(state->mu);
      if (state->closed) break;
      // Only opens in progress are looked up, not running peer tasks. A peer that already has a
      // task still gets a new channel, and accept settles which one stays. After a failed open the
      // handle is finished, so the next ConnectToPeer tries again.
      auto it = state->opening.find(connect->peer);
      // An open still waiting for this peer is sent again to its new connection: one suffices.
      if (it != state->opening.end() && !it->second.is_finished()) continue;
      logging::Span span(logging::Level::Debug, "revocation_channel_open",
                         field("remote.peer_id", connect->peer.to_string()));
      auto task = config.executor.spawn_scoped(utils::TaskSpan{std::move(span), "revocation_channel_open"},
                                               open_channel_task(weak, connect->peer));
      state->opening.insert_or_assign(connect->peer, std::move(task));
    } else if (std::holds_alternative<Propagate>(*command)) {
      auto state = weak.lock();
      if (!state) break;
      handle_propagate(*state);
    } else if (auto* check = std::get_if<CheckAndPropagate>(&*command)) {
      // Named: g++ 12 mishandles a braced temporary inside a co_await expression.
      std::vector<ar::RevocationEntry> one;
      one.push_back(check->entry);
      (void)co_await check_revocations_against_connections(config, std::move(one));
      // The result of the check is ignored: peer tasks are notified whatever it returned, provided
      // the state still exists.
      auto state = weak.lock();
      if (!state) break;
      handle_propagate(*state);
    }
  }
  ZLOG_INFO(kRevocationTarget, "RevocationService stopped", field("role", role_name(config.role)),
            field("app_id", config.app_id));
}

// Waits for room in the command queue before it reads the next event, so a full queue delays the
// mesh stream instead of losing connects. A failed send is logged and the loop goes on until the
// stream ends.
runtime::Task<void> mesh_listener(transports::MeshEventStream events, CommandSender commands) {
  for (;;) {
    auto next = co_await events.next();
    if (!next) break;
    const transports::MeshEvent& event = *next;
    // A new virtual connection that does not prefer the overlay; not a move of the active mark.
    if (event.kind != transports::MeshEventKind::LegacyUp || event.prefers_overlay() || event.active_only()) continue;
    log_peer_key(event.peer, "revocation: mesh peer connected");
    ZLOG_INFO(kRevocationTarget, "Mesh peer connected, initiating revocation sync", field("peer", event.peer.to_string()));
    // Named: g++ 12 destroys a braced temporary inside a co_await expression too early.
    RevocationCommand connect = ConnectToPeer{event.peer};
    if (auto sent = co_await commands.send(std::move(connect)); !sent) {
      ZLOG_WARN(kRevocationTarget, "Failed to send ConnectToPeer command", field("peer", event.peer.to_string()),
                field("error", std::string_view("channel closed")));
    }
  }
  ZLOG_INFO(kRevocationTarget, "RevocationService mesh event listener task stopped");
}

// Holds the state strongly, so whoever keeps the adapter keeps the state alive even after the
// RevocationService object is gone. After shutdown, accept drops what arrives through it.
class ChannelServiceAdapter final : public channels::Service {
 public:
  explicit ChannelServiceAdapter(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}
  void channel_opened(channels::Channel channel) override {
    ZLOG_INFO(kRevocationTarget, "Accepting incoming revocation channel", field("app_id", state_->config.app_id));
    state_->accept(state_, std::move(channel), false);
  }

 private:
  std::shared_ptr<ServiceState> state_;
};

}  // namespace

void ServiceState::accept(std::shared_ptr<ServiceState> self, channels::Channel channel, bool opened_by_local) {
  std::optional<base::PeerPubkey> remote;
  if (auto identity = channel.remote_identity(); identity && (*identity)->pk) remote = *(*identity)->pk;
  if (remote) log_peer_key(*remote, "revocation: peer task started");
  // Held from the closed check until the handle is stored. Shutdown therefore either finds the new
  // task in the maps and ends it, or has already set closed and no task starts. If the lock were
  // released in between, a task could slip past shutdown.
  std::lock_guard lock(mu);
  // Dropped here after shutdown: its remote side sees the channel close.
  if (closed || !commands) return;
  PeerTaskInputs inputs{config,  std::move(channel), remote, storage, ping.subscribe(), *commands,
                        watermarks};
  logging::Span span(logging::Level::Debug, "revocation_peer_handler");
  // Moves the span and the inputs away, so it may run at most once per call; each path below keeps
  // to that.
  auto spawn = [&] {
    return config.executor.spawn_scoped(utils::TaskSpan{std::move(span), "revocation_peer_handler"},
                                        run_peer_task(std::move(inputs)));
  };
  if (!remote) {
    // Nothing else removes finished entries before shutdown, so each new keyless channel first
    // clears them out.
    std::erase_if(keyless, [](const utils::KronTaskHandle<void>& h) { return h.is_finished(); });
    keyless.push_back(spawn());
    return;
  }
  auto it = peers.find(*remote);
  if (it != peers.end() && !it->second.task.is_finished() &&
      !keep_new(it->second, opened_by_local, config.local_peer, *remote)) {
    ZLOG_DEBUG(kRevocationTarget, "Keeping the existing revocation channel with peer",
               field("remote_peer", remote->to_string()), field("opened_by_local", opened_by_local));
    // The new channel was moved into inputs, so returning without a spawn destroys it here.
    return;
  }
  // Replacing the slot drops the older task's handle, which ends it and releases its channel.
  peers.insert_or_assign(*remote, PeerSlot{opened_by_local, spawn()});
  (void)self;
}

}  // namespace detail

RevocationService::RevocationService(std::shared_ptr<detail::ServiceState> state) : state_(std::move(state)) {}

// Gives up one reference to the state and does not run shutdown. The tasks go on for as long as an
// adapter from channel_service still holds the state.
RevocationService::~RevocationService() = default;

std::shared_ptr<RevocationService> RevocationService::start(RevocationServiceConfig config,
                                                            std::shared_ptr<const ar::RevocationStorage> storage,
                                                            std::optional<transports::MeshEventStream> mesh) {
  auto state = std::make_shared<detail::ServiceState>(config, std::move(storage));
  auto [tx, rx] = runtime::mpsc::channel<RevocationCommand>(kCommandCapacity);
  // Set before the service is handed out, since accept drops every channel while this is empty.
  state->commands.emplace(tx);
  std::weak_ptr<detail::ServiceState> weak = state;
  logging::Span span(logging::Level::Debug, "revocation_service");
  state->service_task.emplace(config.executor.spawn_scoped(utils::TaskSpan{std::move(span), "revocation_service"},
                                                           detail::service_task(weak, std::move(rx), config)));
  if (mesh) {
    logging::Span listener_span(logging::Level::Debug, "revocation_mesh_event_listener");
    state->mesh_listener.emplace(config.executor.spawn_scoped(
        utils::TaskSpan{std::move(listener_span), "revocation_mesh_event_listener"},
        detail::mesh_listener(std::move(*mesh), std::move(tx))));
  }
  return std::make_shared<RevocationService>(std::move(state));
}

std::shared_ptr<channels::Service> RevocationService::channel_service() const {
  return std::make_shared<detail::ChannelServiceAdapter>(state_);
}

void RevocationService::channel_opened(channels::Channel channel) const {
  state_->accept(state_, std::move(channel), false);
}

runtime::Task<bool> RevocationService::send(RevocationCommand command) const {
  std::optional<CommandSender> sender;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed || !state_->commands) co_return false;
    // Copied under the lock so that the wait for room happens outside it. A shutdown during that
    // wait can go ahead.
    sender.emplace(*state_->commands);
  }
  auto sent = co_await sender->send(std::move(command));
  co_return sent.has_value();
}

// Finished tasks keep their entries for a while, so the map sizes would count too many. Opens in
// progress are not counted.
std::size_t RevocationService::peer_task_count() const {
  std::lock_guard lock(state_->mu);
  std::size_t n = 0;
  for (const auto& [key, slot] : state_->peers) n += slot.task.is_finished() ? 0 : 1;
  for (const auto& h : state_->keyless) n += h.is_finished() ? 0 : 1;
  return n;
}

const std::shared_ptr<const ar::RevocationStorage>& RevocationService::storage() const { return state_->storage; }

const Watermarks& RevocationService::watermarks() const { return state_->watermarks; }

runtime::Task<shutdown::Residue> RevocationService::shutdown() const {
  // Moved out under the lock and dropped after it: each drop aborts its task.
  std::unordered_map<base::PeerPubkey, detail::PeerSlot> peers;
  std::vector<utils::KronTaskHandle<void>> keyless;
  std::unordered_map<base::PeerPubkey, utils::KronTaskHandle<void>> opening;
  std::optional<utils::KronTaskHandle<void>> service_task;
  std::optional<utils::KronTaskHandle<void>> mesh_listener;
  std::optional<CommandSender> commands;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    peers = std::move(state_->peers);
    keyless = std::move(state_->keyless);
    opening = std::move(state_->opening);
    service_task = std::move(state_->service_task);
    mesh_listener = std::move(state_->mesh_listener);
    commands = std::move(state_->commands);
    // A moved-from optional still counts as holding a value. Without the reset, the test for an
    // empty sender in accept and send would pass on a hollow one.
    state_->commands.reset();
  }
  co_return shutdown::Residue();
}

}  // namespace zelto::peer::revocation
