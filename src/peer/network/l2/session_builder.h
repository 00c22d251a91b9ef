// Building L2 sessions: the QUIC link's stream candidate of a link-local connection as an L2
// candidate, the builder that obtains one for an address pair (dialling it as the client, taking
// the accepted one as the server) and the sessions of the UDP transport's neighbours, one per
// address pair, started when the transport reports a neighbour or the "__babel_l2" acceptor an
// incoming stream.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "configuration/store.h"
#include "ip_router/router.h"
#include "link2/endpoint/davu_ruv.h"
#include "link2/host/datastreams.h"
#include "peer/network/l2/candidate.h"
#include "peer/network/l2/session.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "transports/mesh_event/mesh_state.h"
#include "transports/model/ids.h"
#include "transports/transport/interfaces.h"
#include "utils/task_executor.h"

namespace zelto::peer::network::l2 {

// The link layer's candidate of a stream on a link-local connection, with the connection's
// addresses and the peer's sync negotiation. Nothing (logged) for a candidate of another kind or
// one of an overlay connection.
std::unique_ptr<L2StreamCandidate> quic_l2_stream_candidate(std::shared_ptr<link2::host::IStreamCandidate> candidate);

// The candidate of an incoming or dialled "__babel_l2" stream, or nothing (logged).
std::optional<std::shared_ptr<L2Candidate>> l2_candidate_from(std::shared_ptr<link2::host::IStreamCandidate> candidate);

class L2SessionBuilder {
 public:
  struct Deps {
    base::PeerPubkey local;
    std::weak_ptr<link2::endpoint::DavuRuv> bus;
    std::weak_ptr<LockedNode> node;
    std::shared_ptr<CandidateExchange> exchange;
    std::weak_ptr<ip_router::IpRouter> router;
    // How long a client's open of the stream may take.
    std::uint32_t open_timeout_ms = 10'000;
  };
  explicit L2SessionBuilder(Deps deps) : deps_(std::move(deps)) {}

  struct Session {
    base::PeerPubkey remote;
    runtime::Task<void> run;
  };
  // Nothing when no session comes of the connection (the reason is logged).
  runtime::Task<std::optional<Session>> build(runtime::oneshot::Receiver<std::monostate> shutdown,
                                              transports::ConnectionRole role,
                                              std::function<runtime::Task<void>()> completion,
                                              transports::InterfaceAddressPair pair,
                                              std::weak_ptr<transports::MeshStateTracker> tracker,
                                              std::shared_ptr<const configuration::ParameterStore> params) const;

  const std::shared_ptr<CandidateExchange>& exchange() const noexcept { return deps_.exchange; }

 private:
  runtime::Task<std::optional<std::shared_ptr<L2Candidate>>> dial(transports::InterfaceAddressPair pair) const;
  Deps deps_;
};

// The L2 sessions of one network service, one per address pair and role: a neighbour the UDP
// transport found is dialled, an incoming stream on a registered interface is served. A pair with
// a session of that role running starts no second one; a session that ends frees its place. Two
// neighbours that both report each other each dial and each serve: two sessions per side, which
// Babel and the route table take as one neighbour and one route.
class L2Links : public std::enable_shared_from_this<L2Links> {
 public:
  L2Links(std::shared_ptr<const L2SessionBuilder> builder, utils::TaskExecutor executor,
          std::weak_ptr<transports::MeshStateTracker> tracker,
          std::shared_ptr<const configuration::ParameterStore> params)
      : builder_(std::move(builder)),
        executor_(std::move(executor)),
        tracker_(std::move(tracker)),
        params_(std::move(params)) {}
  ~L2Links();
  L2Links(const L2Links&) = delete;
  L2Links& operator=(const L2Links&) = delete;

  // Starts the session of `pair` in `role` unless one of that role runs; whether one was started.
  bool start(transports::InterfaceAddressPair pair, transports::ConnectionRole role);
  // Fires every session's shutdown signal and lets their tasks go.
  void stop_all();
  std::size_t running() const;
  // The sessions past building: their address pairs, roles and remote peers.
  struct Running {
    transports::InterfaceAddressPair pair;
    transports::ConnectionRole role = transports::ConnectionRole::Client;
    base::PeerPubkey remote;
  };
  std::vector<Running> sessions() const;

 private:
  struct Entry {
    std::uint64_t generation = 0;
    std::optional<runtime::oneshot::Sender<std::monostate>> shutdown;
    std::optional<base::PeerPubkey> remote;
    std::optional<utils::KronTaskHandle<void>> task;
  };
  using Key = std::pair<transports::InterfaceAddressPair, transports::ConnectionRole>;
  void finished(const Key& key, std::uint64_t generation);

  std::shared_ptr<const L2SessionBuilder> builder_;
  utils::TaskExecutor executor_;
  std::weak_ptr<transports::MeshStateTracker> tracker_;
  std::shared_ptr<const configuration::ParameterStore> params_;
  mutable std::mutex mu_;
  std::uint64_t next_generation_ = 0;
  bool stopped_ = false;
  std::map<Key, Entry> entries_;
};

}  // namespace zelto::peer::network::l2
