#include "peer/network/legacy/babel_over_channels.h"

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "peer/network/legacy/channel_interface.h"
#include "runtime/select.h"
#include "time/backend.h"

namespace zelto::peer::network::legacy {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v6;

address ip(const ip_router::Ipv6Addr& a) { return address(address_v6(a)); }

const address& all_nodes() {
  static const address a = boost::asio::ip::make_address("ff02::1");
  return a;
}

runtime::Task<void> sleep_for(time::Duration d) {
  auto delay = time::delay_for(d);
  (void)co_await delay.wait();
}

time::Duration poll_interval(const std::shared_ptr<const configuration::ParameterStore>& params) {
  const auto ms = configuration::to_duration(params->get<configuration::Milliseconds>("babel_sm_poll_interval_msec"));
  // A zero interval would spin the session without ever sleeping.
  return std::max<time::Duration>(ms, std::chrono::milliseconds(1));
}

}  // namespace

bool SessionTable::contains(const base::PeerPubkey& peer) const {
  std::lock_guard lk(mu_);
  return sessions_.contains(peer);
}

void SessionTable::remove(const base::PeerPubkey& peer) {
  std::optional<Entry> gone;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end()) return;
    gone.emplace(std::move(it->second));
    sessions_.erase(it);
  }
  // Dropped outside the lock: ending the task must not wait on the table.
  gone.reset();
}

void SessionTable::remove_own(const base::PeerPubkey& peer, std::uint64_t id) {
  std::optional<Entry> gone;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end() || it->second.id != id) return;
    gone.emplace(std::move(it->second));
    sessions_.erase(it);
  }
  gone->task.set_scoped(false);
}

std::size_t SessionTable::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

time::Duration next_backoff(time::Duration current, std::optional<time::Duration> session_length) {
  if (session_length && *session_length >= std::chrono::seconds(5)) return kInitialBackoff;
  return std::min<time::Duration>(current * 2, kMaxBackoff);
}

bool dials(const auth::link::PeerAddress& local, const auth::link::PeerAddress& remote) noexcept {
  // Big-endian bytes compare as the eight groups do.
  return local.octets() <= remote.octets();
}

BabelChannelTask::BabelChannelTask(const SessionContext& context, base::PeerPubkey remote,
                                   std::unique_ptr<service::StreamSender> sender,
                                   runtime::mpsc::Receiver<service::StreamBytes> inbox)
    : node_(context.node),
      params_(context.params),
      local_(link_local_of_address(context.local)),
      remote_(link_local_of(remote)),
      sender_(std::move(sender)),
      inbox_(std::move(inbox)) {}

runtime::Task<void> BabelChannelTask::transmit_burst(const std::shared_ptr<LockedNode>& node) {
  std::vector<std::vector<std::uint8_t>> packets;
  {
    std::lock_guard lk(node->mutex);
    for (;;) {
      auto t = node->node.poll_transmit_by_interface(time::Instant::now(), ip(remote_), kBabelPacketSize);
      if (!t || !*t) break;  // an error ends this burst only
      packets.push_back(std::move((*t)->packet));
    }
  }
  for (auto& p : packets) {
    ZLOG_TRACE(kBabelTarget, "outgoing packet", logging::field("local", ip_router::to_string(local_)),
               logging::field("remote", ip_router::to_string(remote_)), logging::field("size", p.size()));
    (void)sender_->send(std::move(p));
  }
  co_return;
}

runtime::Task<void> BabelChannelTask::run() {
  const std::string local_text = ip_router::to_string(local_);
  const std::string remote_text = ip_router::to_string(remote_);
  ZLOG_TRACE(kBabelTarget, "babel legacy connection started", logging::field("local", local_text),
             logging::field("remote", remote_text));
  babel::config::IfaceParamWatcher iface(*params_);
  if (auto node = node_.lock()) {
    auto config = iface.get_iface_config(all_nodes());
    std::lock_guard lk(node->mutex);
    node->node.upsert_interface(ip(remote_), config, time::Instant::now());
  }
  enum class Woke { slept, message, closed, params };
  for (;;) {
    auto inner = runtime::select(inbox_.recv(), iface.changed());
    auto outer = co_await runtime::select(sleep_for(poll_interval(params_)), std::move(inner));
    std::vector<Woke> woke;
    std::optional<service::StreamBytes> message;
    if (outer.first) woke.push_back(Woke::slept);
    if (outer.second) {
      auto& s = *outer.second;
      if (s.first) {
        if (*s.first) {
          message = std::move(**s.first);
          woke.push_back(Woke::message);
        } else {
          woke.push_back(Woke::closed);
        }
      }
      if (s.second) woke.push_back(Woke::params);
    }
    bool leave = false;
    for (Woke w : woke) {
      if (leave) break;
      switch (w) {
        case Woke::slept: {
          auto node = node_.lock();
          if (!node) {
            ZLOG_TRACE(kBabelTarget, "babel node dropped");
            leave = true;
            break;
          }
          co_await transmit_burst(node);
          break;
        }
        case Woke::message: {
          ZLOG_TRACE(kBabelTarget, "incoming packet", logging::field("local", local_text),
                     logging::field("remote", remote_text), logging::field("size", message->size()));
          auto node = node_.lock();
          if (!node) {
            ZLOG_TRACE(kBabelTarget, "babel node dropped");
            leave = true;
            break;
          }
          // The session's interface is named by the remote's link-local address on both sides, so
          // each side must hear the other under its own local address: the neighbour's IHU names
          // the address it heard us under, and the node matches that against the interface.
          std::lock_guard lk(node->mutex);
          node->node.handle_inbound(time::Instant::now(), ip(remote_), *message, ip(local_));
          break;
        }
        case Woke::closed:
          ZLOG_TRACE(kBabelTarget, "babel channel stream closed", logging::field("local", local_text),
                     logging::field("remote", remote_text));
          leave = true;
          break;
        case Woke::params: {
          auto config = iface.get_iface_config(all_nodes());
          auto node = node_.lock();
          if (!node) {
            ZLOG_TRACE(kBabelTarget, "babel node dropped");
            leave = true;
            break;
          }
          std::lock_guard lk(node->mutex);
          node->node.upsert_interface(ip(remote_), config, time::Instant::now());
          break;
        }
      }
    }
    if (leave) break;
  }
  ZLOG_TRACE(kBabelTarget, "babel legacy connection ended", logging::field("local", local_text),
             logging::field("remote", remote_text));
}

runtime::Task<void> outgoing_session(SessionContext context, base::PeerPubkey remote) {
  time::Duration backoff = kInitialBackoff;
  for (;;) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<service::StreamBytes>();
    auto sender = co_await context.endpoint->connect(remote, std::string(kBabelChannelTopic), std::move(tx));
    if (sender) {
      const auto started = time::Instant::now();
      BabelChannelTask task(context, remote, std::move(*sender), std::move(rx));
      co_await task.run();
      backoff = next_backoff(backoff, time::Instant::now() - started);
    } else {
      backoff = next_backoff(backoff, std::nullopt);
    }
    if (context.node.expired()) co_return;
    co_await sleep_for(backoff);
  }
}

namespace {

utils::TaskSpan session_span(const SessionContext& context, const base::PeerPubkey& remote) {
  return utils::TaskSpan::named("babel_conn_channel_task", logging::Level::Debug,
                                logging::field("local", context.local.to_string()),
                                logging::field("remote", auth::link::PeerAddress::from(remote).to_string()));
}

void log_existing(const SessionContext& context, const base::PeerPubkey& remote) {
  ZLOG_TRACE(kBabelTarget, "ignoring babel channel already existing session",
             logging::field("local", context.local.to_string()),
             logging::field("remote", auth::link::PeerAddress::from(remote).to_string()));
}

}  // namespace

void accept_incoming(const SessionContext& context, const std::shared_ptr<SessionTable>& table,
                     std::unique_ptr<service::StreamCandidate> candidate) {
  const base::PeerPubkey remote = candidate->remote_peer();
  std::weak_ptr<SessionTable> weak_table = table;
  const bool started = table->insert_if_absent(remote, [&](std::uint64_t id) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<service::StreamBytes>();
    auto sender = candidate->open(std::move(tx));
    return context.executor.spawn_scoped(
        session_span(context, remote),
        [](SessionContext ctx, base::PeerPubkey peer, std::unique_ptr<service::StreamSender> s,
           runtime::mpsc::Receiver<service::StreamBytes> inbox, std::weak_ptr<SessionTable> t,
           std::uint64_t own) -> runtime::Task<void> {
          {
            BabelChannelTask task(ctx, peer, std::move(s), std::move(inbox));
            co_await task.run();
          }
          if (auto live = t.lock()) live->remove_own(peer, own);
        }(context, remote, std::move(sender), std::move(rx), weak_table, id));
  });
  if (!started) log_existing(context, remote);  // the candidate is refused by dropping it
}

void handle_mesh_event(const transports::MeshEvent& event, const SessionContext& context,
                       const std::shared_ptr<SessionTable>& table) {
  // An event that moves only the active mark neither connects nor disconnects the peer.
  if (event.active_only()) return;
  const auto remote = auth::link::PeerAddress::from(event.peer);
  switch (event.kind) {
    case transports::MeshEventKind::LegacyUp: {
      if (!dials(context.local, remote)) return;
      const bool started = table->insert_if_absent(event.peer, [&](std::uint64_t) {
        return context.executor.spawn_scoped(session_span(context, event.peer), outgoing_session(context, event.peer));
      });
      if (!started) log_existing(context, event.peer);
      return;
    }
    case transports::MeshEventKind::LegacyDown: {
      ZLOG_TRACE(kBabelTarget, "babel neighbor disconnected (channel)", logging::field("local", context.local.to_string()),
                 logging::field("remote", remote.to_string()));
      if (auto node = context.node.lock()) {
        // The interface was made under the neighbour's link-local address, so that is its key.
        const auto gone = ip(link_local_of(event.peer));
        std::lock_guard lk(node->mutex);
        node->node.delete_interface(gone);
        // The node drops the routes learnt through the interface at its next update; a poll (of
        // the interface just deleted, so nothing is sent) runs that update now, even when no other
        // session drives the node.
        (void)node->node.poll_transmit_by_interface(time::Instant::now(), gone, kBabelPacketSize);
      }
      table->remove(event.peer);
      return;
    }
    default:
      return;
  }
}

runtime::Task<void> babel_connector(SessionContext context, transports::MeshEventStream events) {
  ZLOG_TRACE(kBabelTarget, "babel legacy connector task started", logging::field("local", context.local.to_string()));
  auto table = std::make_shared<SessionTable>();
  std::unique_ptr<service::TopicBinding> binding;
  if (context.endpoint) {
    auto bound = context.endpoint->bind_exact(
        kBabelChannelTopic, [context, weak = std::weak_ptr<SessionTable>(table)](std::unique_ptr<service::StreamCandidate> c) {
          if (auto t = weak.lock()) accept_incoming(context, t, std::move(c));
        });
    if (bound) {
      binding = std::move(*bound);
    } else {
      // Without the topic this peer can still dial; it only cannot be dialled.
      ZLOG_ERROR(kBabelTarget, "failed to bind topic", logging::field("topic", std::string(kBabelChannelTopic)),
                 logging::field("error", bound.error().message));
    }
  }
  while (auto event = co_await events.next()) handle_mesh_event(*event, context, table);
  ZLOG_TRACE(kBabelTarget, "babel legacy connector task finished", logging::field("local", context.local.to_string()));
}

}  // namespace zelto::peer::network::legacy
