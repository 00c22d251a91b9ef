#include "transport_websocket/client/websocket_client.h"

#include <algorithm>
#include <variant>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/notify.h"
#include "runtime/select.h"
#include "time/generic.h"
#include "transport_websocket/client/message_stream.h"
#include "transport_websocket/client/metrics.h"
#include "transports/network/external_peers.h"
#include "utils/task_executor.h"
#include "transports/transport/services.h"
#include "utils/transport_id_counter.h"

namespace zelto::transport_websocket::client {

namespace {

using transports::ConnectionId;

transports::ConnectionId fresh_id(const service_registry::ServiceRegistry& registry) {
  auto counter = registry.try_get<utils::TransportIdCounter>();
  if (!counter) zelto::panic("no zelto_types::TransportIdCounter service has been registered");
  return ConnectionId{counter->next()};
}

std::string optional_debug(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

std::unique_ptr<WebsocketClientRemotePeer> make_peer(const TransportContext& ctx, const boost::urls::url& url,
                                                     std::optional<std::uint32_t> routing_hint,
                                                     types::DiscoveredPeerType type, ConnectionId id) {
  return std::make_unique<WebsocketClientRemotePeer>(WebsocketClientRemotePeer::Fields{
      id, ctx.transport_id, ctx.local_announce, url, routing_hint,
      transports::DiscoveryInfo::from_details("user", DiscoveryDetails{std::string(url.buffer())}), type,
      ctx.conditions, ctx.registry});
}

runtime::Task<void> report_appeared(const TransportContext& ctx, transports::BoxedRemotePeer peer) {
  auto guard = co_await ctx.manager->write();
  (*guard)->peer_appeared(std::move(peer));
}

runtime::Task<void> report_disappeared(const TransportContext& ctx, ConnectionId id) {
  auto guard = co_await ctx.manager->write();
  (*guard)->peer_disappeared(id);
}

struct Configured {
  boost::urls::url url;
  ConnectionId id;
  std::optional<std::uint32_t> routing_hint;
};

struct LoopState {
  TransportContext ctx;
  // Keyed by the URL's full text: URLs that differ in any character are different servers.
  std::unordered_map<std::string, Configured> configured;
  ExternalPeers external;
};

struct CommandEvent {
  // Nothing: the command channel closed.
  std::optional<WebsocketClientPlatformEvent> command;
};
struct TrackerEvent {
  transports::PeerChanges changes;
};
struct WatchdogTick {};
using LoopEvent = std::variant<CommandEvent, TrackerEvent, WatchdogTick>;
using EventSender = runtime::mpsc::Sender<LoopEvent>;

runtime::Task<void> add_url(LoopState& s, boost::urls::url url, std::optional<std::uint32_t> routing_hint) {
  std::string key(url.buffer());
  if (auto it = s.configured.find(key); it != s.configured.end()) {
    if (it->second.routing_hint == routing_hint) co_return;
    co_await report_disappeared(s.ctx, it->second.id);
  }
  const ConnectionId id = fresh_id(s.ctx.registry);
  auto peer = make_peer(s.ctx, url, routing_hint, types::DiscoveredPeerType::Force, id);
  s.configured.insert_or_assign(std::move(key), Configured{std::move(url), id, routing_hint});
  co_await report_appeared(s.ctx, std::move(peer));
}

runtime::Task<void> remove_url(LoopState& s, const boost::urls::url& url) {
  auto it = s.configured.find(std::string(url.buffer()));
  if (it == s.configured.end()) co_return;
  const ConnectionId id = it->second.id;
  s.configured.erase(it);
  co_await report_disappeared(s.ctx, id);
}

runtime::Task<void> apply_changes(LoopState& s, transports::PeerChanges changes) {
  for (const auto& removed : changes.removed) {
    auto it = std::find_if(s.external.begin(), s.external.end(), [&](const auto& e) { return e.first == removed; });
    if (it == s.external.end()) continue;
    const ConnectionId id = it->second;
    s.external.erase(it);
    co_await report_disappeared(s.ctx, id);
  }
  for (auto& added : changes.added) co_await add_peer(std::move(added), s.external, s.ctx);
}

runtime::Task<void> run_watchdog_check(LoopState& s) {
  std::vector<Configured> lost;
  {
    auto guard = co_await s.ctx.manager->read();
    for (const auto& [url, entry] : s.configured) {
      if (!(*guard)->is_connection_tracked(entry.id)) lost.push_back(entry);
    }
  }
  for (auto& entry : lost) {
    const ConnectionId id = fresh_id(s.ctx.registry);
    const std::string url(entry.url.buffer());
    ZLOG_WARN(kClientLogTarget, "WebSocket watchdog: connection lost from all state maps, re-injecting",
              logging::field("old_id", entry.id.debug()), logging::field("new_id", id.debug()),
              logging::field("url", url));
    ws_metrics::WATCHDOG_REINJECTIONS.increment(1);
    s.configured.insert_or_assign(url, Configured{entry.url, id, entry.routing_hint});
    co_await report_appeared(s.ctx, make_peer(s.ctx, entry.url, entry.routing_hint,
                                              types::DiscoveredPeerType::Force, id));
  }
}

// The one consumer of the loop's events: commands, parameter changes and watchdog ticks are
// applied one at a time in the order they came.
runtime::Task<void> handle_events(LoopState& s, runtime::mpsc::Receiver<LoopEvent>& events) {
  for (;;) {
    auto next = co_await events.recv();
    if (!next) co_return;
    if (auto* c = std::get_if<CommandEvent>(&*next)) {
      if (!c->command) {
        ZLOG_DEBUG(kClientLogTarget, "WebSocket client transport event loop ending");
        co_return;
      }
      if (c->command->kind == WebsocketClientPlatformEvent::Kind::AddUrl) {
        co_await add_url(s, std::move(c->command->url), c->command->routing_hint);
      } else {
        co_await remove_url(s, c->command->url);
      }
    } else if (auto* t = std::get_if<TrackerEvent>(&*next)) {
      co_await apply_changes(s, std::move(t->changes));
    } else {
      co_await run_watchdog_check(s);
    }
  }
}

runtime::Task<void> forward_commands(CommandSource& commands, EventSender events) {
  for (;;) {
    auto next = co_await commands();
    if (!next) {
      (void)events.try_send(CommandEvent{std::nullopt});
      co_await runtime::park();
    }
    (void)events.try_send(CommandEvent{std::move(*next)});
  }
}

runtime::Task<void> forward_tracker(transports::ExternalDiscoveredPeers& tracker, EventSender events) {
  for (;;) {
    auto changes = co_await tracker.poll();
    // The parameter store went: no change can come any more.
    if (!changes) co_await runtime::park();
    if (changes->added.empty() && changes->removed.empty()) continue;
    (void)events.try_send(TrackerEvent{std::move(*changes)});
  }
}

runtime::Task<void> forward_watchdog(time::Duration interval, EventSender events) {
  if (interval == time::Duration::zero()) co_await runtime::park();
  for (;;) {
    (void)co_await time::delay_for(interval).wait();
    (void)events.try_send(WatchdogTick{});
  }
}

runtime::Task<void> event_loop(TransportContext ctx, CommandSource commands) {
  {
    auto guard = co_await ctx.manager->read();
    ctx.transport_id = (*guard)->transport_id();
  }
  transports::ExternalDiscoveredPeers ws_tracker("ws", ctx.registry);
  transports::ExternalDiscoveredPeers wss_tracker("wss", ctx.registry);
  const auto interval = configuration::to_duration(
      ctx.registry.get<configuration::ParameterStore>()->get<configuration::Seconds>(
          "transports_websocket_watchdog_interval_secs"));
  LoopState state{std::move(ctx), {}, {}};
  auto [tx, rx] = runtime::mpsc::unbounded_channel<LoopEvent>();
  (void)co_await runtime::select(
      handle_events(state, rx),
      runtime::select(forward_commands(commands, tx),
                      runtime::select(forward_tracker(ws_tracker, tx),
                                      runtime::select(forward_tracker(wss_tracker, tx),
                                                      forward_watchdog(time::Duration(interval), tx)))));
}

}  // namespace

types::Value DiscoveryDetails::to_value() const {
  return types::Value(types::ValueObject{{"url", types::Value(url)}});
}

bool WebsocketClientRemotePeerRef::is_same_peer(const transports::RemotePeerRef& other) const {
  const auto* o = as<WebsocketClientRemotePeerRef>(other);
  if (o == nullptr) zelto::panic("is_same_peer is only ever called on the same transport implementation");
  return url_ == o->url_;
}

runtime::Task<shutdown::Residue> WebsocketClientRemotePeerRef::shutdown() const { co_return shutdown::Residue(); }

std::string WebsocketClientRemotePeer::debug() const {
  return "WebsocketClientRemotePeer { id: " + f_.id.debug() + ", transport_id: " + f_.transport_id.debug() +
         ", local_announce: " + f_.local_announce.debug() + ", connect_address: " +
         std::string(f_.connect_address.buffer()) + ", routing_hint: " + optional_debug(f_.routing_hint) +
         ", connection_type: " + std::string(types::discovered_peer_type_debug(f_.connection_type)) + " }";
}

transports::BoxedRemotePeerRef WebsocketClientRemotePeer::make_reference() const {
  return std::make_unique<WebsocketClientRemotePeerRef>(std::string(f_.connect_address.buffer()), f_.discovery_info);
}

runtime::Task<std::expected<transports::PeerConnection, transports::ConnectError>> WebsocketClientRemotePeer::connect() {
  // The task owns copies: the record may go while it runs.
  return connect_websocket(
      ConnectParams{f_.connect_address, f_.local_announce, f_.routing_hint, f_.registry, f_.conditions, f_.id, {}});
}

runtime::Task<void> add_peer(types::DiscoveredPeer peer, ExternalPeers& known, const TransportContext& context) {
  if (std::any_of(known.begin(), known.end(), [&](const auto& e) { return e.first == peer; })) co_return;
  const ConnectionId id = fresh_id(context.registry);
  auto type = peer.type.value_or(types::DiscoveredPeerType::Candidate);
  auto record = make_peer(context, peer.address, std::nullopt, type, id);
  known.emplace_back(std::move(peer), id);
  co_await report_appeared(context, std::move(record));
}

namespace {

// The commands of a channel, one at a time.
struct ChannelCommands {
  runtime::mpsc::Receiver<WebsocketClientPlatformEvent> receiver;
  runtime::Task<std::optional<WebsocketClientPlatformEvent>> operator()() {
    auto next = co_await receiver.recv();
    if (!next) co_return std::nullopt;
    co_return std::move(*next);
  }
};

}  // namespace

utils::KronTaskHandle<void> create_websocket_client_transport(
    transports::LocalAnnounceData local_announce, SharedTransportManager manager, ConditionSender conditions,
    runtime::mpsc::Receiver<WebsocketClientPlatformEvent> commands, service_registry::ServiceRegistry registry) {
  return create_websocket_client_transport(std::move(local_announce), std::move(manager), std::move(conditions),
                                           CommandSource(ChannelCommands{std::move(commands)}), std::move(registry));
}

utils::KronTaskHandle<void> create_websocket_client_transport(transports::LocalAnnounceData local_announce,
                                                              SharedTransportManager manager,
                                                              ConditionSender conditions, CommandSource commands,
                                                              service_registry::ServiceRegistry registry) {
  auto executor = registry.try_get<utils::TaskExecutor>();
  if (!executor) zelto::panic("no zelto_utils::executor::TaskExecutor service has been registered");
  TransportContext ctx{std::move(local_announce), std::move(manager), transports::TransportId{}, std::move(conditions),
                       registry};
  return executor->spawn_scoped(utils::TaskSpan::named("transport_websocket_client"),
                                event_loop(std::move(ctx), std::move(commands)));
}

}  // namespace zelto::transport_websocket::client
