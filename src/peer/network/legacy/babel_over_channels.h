// Babel between peers joined by a virtual connection: one session per such neighbour over a data
// stream of the topic "__babel_channel", which travels over the overlay that the neighbour's
// channel interface made reachable. The peer with the lower overlay address dials.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "auth/link/peer_address.h"
#include "base/peer_pubkey.h"
#include "configuration/store.h"
#include "ip_router/address.h"
#include "peer/network/babel/config.h"
#include "peer/network/service/datastreams.h"
#include "runtime/task.h"
#include "time/instant.h"
#include "transports/mesh_event/mesh_state.h"
#include "utils/task_executor.h"

namespace zelto::peer::network::legacy {

inline constexpr std::string_view kBabelChannelTopic = "__babel_channel";
inline constexpr std::string_view kBabelTarget = "zelto_peer::network::legacy::babel_over_channels";
inline constexpr std::size_t kBabelPacketSize = 1280;
inline constexpr time::Duration kInitialBackoff = std::chrono::milliseconds(50);
inline constexpr time::Duration kMaxBackoff = std::chrono::seconds(30);

using LockedNode = babel::config::LockedBabelNode;

// What every session needs, copied into each.
struct SessionContext {
  std::shared_ptr<service::DataStreamEndpoint> endpoint;
  std::weak_ptr<LockedNode> node;
  std::shared_ptr<const configuration::ParameterStore> params;
  auth::link::PeerAddress local;
  utils::TaskExecutor executor;
};

// The running session task of each remote peer; removing an entry ends its task.
class SessionTable {
 public:
  // Inserts a task made by `start` unless the peer has one; whether it inserted. The check and
  // the insertion are one step, so two starters for one peer never both store a task.
  template <class F>
  bool insert_if_absent(const base::PeerPubkey& peer, F&& start) {
    std::lock_guard lk(mu_);
    if (sessions_.contains(peer)) return false;
    const std::uint64_t id = ++next_id_;
    sessions_.emplace(peer, Entry{id, start(id)});
    return true;
  }
  bool contains(const base::PeerPubkey& peer) const;
  // Ends the peer's task, if any.
  void remove(const base::PeerPubkey& peer);
  // Removes the entry only if it is still the one with `id`; its task is the caller, so its
  // handle is let go without ending it.
  void remove_own(const base::PeerPubkey& peer, std::uint64_t id);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint64_t id;
    utils::KronTaskHandle<void> task;
  };
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::unordered_map<base::PeerPubkey, Entry> sessions_;
};

// The back-off after a session: reset after one that lasted at least 5 s, doubled otherwise (and
// after a failed connect), never above kMaxBackoff.
time::Duration next_backoff(time::Duration current, std::optional<time::Duration> session_length);

// Whether the local peer dials: its overlay address is not above the remote's.
bool dials(const auth::link::PeerAddress& local, const auth::link::PeerAddress& remote) noexcept;

// Runs Babel with one neighbour until the stream ends or the node is gone.
class BabelChannelTask {
 public:
  BabelChannelTask(const SessionContext& context, base::PeerPubkey remote, std::unique_ptr<service::StreamSender> sender,
                   runtime::mpsc::Receiver<service::StreamBytes> inbox);
  runtime::Task<void> run();

 private:
  runtime::Task<void> transmit_burst(const std::shared_ptr<LockedNode>& node);
  std::weak_ptr<LockedNode> node_;
  std::shared_ptr<const configuration::ParameterStore> params_;
  ip_router::Ipv6Addr local_;
  ip_router::Ipv6Addr remote_;
  std::unique_ptr<service::StreamSender> sender_;
  runtime::mpsc::Receiver<service::StreamBytes> inbox_;
};

// The outgoing session task "babel_conn_channel_task": dials, runs, and dials again after the
// back-off while the node exists.
runtime::Task<void> outgoing_session(SessionContext context, base::PeerPubkey remote);

// The acceptor of "__babel_channel": one incoming session per peer that has none.
void accept_incoming(const SessionContext& context, const std::shared_ptr<SessionTable>& table,
                     std::unique_ptr<service::StreamCandidate> candidate);

void handle_mesh_event(const transports::MeshEvent& event, const SessionContext& context,
                       const std::shared_ptr<SessionTable>& table);

// The task "babel_connector": binds "__babel_channel" and follows the mesh events until the
// subscription ends.
runtime::Task<void> babel_connector(SessionContext context, transports::MeshEventStream events);

}  // namespace zelto::peer::network::legacy
