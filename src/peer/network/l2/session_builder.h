// Building L2 sessions: the QUIC link's stream candidate of a link-local connection as an L2
// candidate, and the builder that obtains one for an address pair (dialling it as the client,
// taking the accepted one as the server) when a connection manager's overlay link is ready.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/peer_pubkey.h"
#include "configuration/store.h"
#include "ip_router/router.h"
#include "link2/endpoint/davu_ruv.h"
#include "link2/host/datastreams.h"
#include "mesh_topology/manager/l2_session_builder.h"
#include "peer/network/l2/candidate.h"
#include "peer/network/l2/session.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "transports/mesh_event/mesh_state.h"
#include "transports/model/ids.h"
#include "transports/transport/interfaces.h"

namespace zelto::peer::network::l2 {

// The link layer's candidate of a stream on a link-local connection, with the connection's
// addresses and the peer's sync negotiation. Nothing (logged) for a candidate of another kind or
// one of an overlay connection.
std::unique_ptr<L2StreamCandidate> quic_l2_stream_candidate(std::shared_ptr<link2::host::IStreamCandidate> candidate);

// The candidate of an incoming or dialled "__babel_l2" stream, or nothing (logged).
std::optional<std::shared_ptr<L2Candidate>> l2_candidate_from(std::shared_ptr<link2::host::IStreamCandidate> candidate);

// The neighbours with a session running, each by its local interface address and remote peer:
// one session per neighbour. Two links between the same two interfaces (each side dialled the
// other) share one session; both ends keep the link whose client has the lower overlay address,
// so both run Babel over the same stream. The other link joins: it carries nothing and ends with
// the session.
class NeighbourSessions {
 public:
  struct Key {
    ip_router::Ipv6Addr local{};
    base::PeerPubkey remote;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  // This link runs the session; `superseded` fires when a link both ends keep takes over. The
  // session starts once the one it took over from has ended (`predecessor`): both hold the same
  // route, which the one ending removes. It sends on `done` when it has ended.
  struct Running {
    std::uint64_t id = 0;
    runtime::oneshot::Receiver<std::monostate> superseded;
    std::optional<runtime::oneshot::Receiver<std::monostate>> predecessor;
    runtime::oneshot::Sender<std::monostate> done;
  };
  // Another link runs it; `ended` completes when that session ends.
  struct Joined {
    runtime::oneshot::Receiver<std::monostate> ended;
  };
  using Claim = std::variant<Running, Joined>;

  Claim claim(const Key& key, bool local_is_client, const base::PeerPubkey& local);
  // The session `id` ended; a later one of the neighbour is left alone.
  void release(const Key& key, std::uint64_t id);
  std::size_t running() const;

  // Whether the link's client end is the peer with the lower overlay address.
  static bool client_is_lower(bool local_is_client, const base::PeerPubkey& local, const base::PeerPubkey& remote);

 private:
  struct Entry {
    std::uint64_t id = 0;
    bool preferred = false;
    runtime::oneshot::Sender<std::monostate> supersede;
    runtime::oneshot::Receiver<std::monostate> done;
    std::vector<runtime::oneshot::Sender<std::monostate>> joined;
  };
  mutable std::mutex mu_;
  std::uint64_t next_id_ = 0;
  std::map<Key, Entry> entries_;
};

// The overlay's builder of the sessions of the connection managers' overlay links: the client
// end dials the link's address pair, the server end takes the stream the "__babel_l2" acceptor
// parked under it.
class L2SessionBuilder final : public mesh_topology::manager::L2SessionBuilder {
 public:
  struct Deps {
    base::PeerPubkey local;
    std::weak_ptr<link2::endpoint::DavuRuv> bus;
    std::weak_ptr<LockedNode> node;
    std::shared_ptr<CandidateExchange> exchange;
    std::weak_ptr<ip_router::IpRouter> router;
    // How long a client's open of the stream may take, and a server's wait for it.
    std::uint32_t open_timeout_ms = 10'000;
  };
  explicit L2SessionBuilder(Deps deps) : deps_(std::move(deps)) {}

  using Session = mesh_topology::manager::L2Session;
  runtime::Task<std::optional<Session>> build(runtime::oneshot::Receiver<std::monostate> shutdown,
                                              transports::ConnectionRole role,
                                              std::function<runtime::Task<void>()> completion,
                                              transports::InterfaceAddressPair pair,
                                              std::weak_ptr<transports::MeshStateTracker> tracker,
                                              std::shared_ptr<const configuration::ParameterStore> params) const override;

  const std::shared_ptr<CandidateExchange>& exchange() const noexcept { return deps_.exchange; }

 private:
  runtime::Task<std::optional<std::shared_ptr<L2Candidate>>> dial(transports::InterfaceAddressPair pair) const;
  runtime::Task<std::optional<std::shared_ptr<L2Candidate>>> take_accepted(transports::InterfaceAddressPair pair) const;
  Deps deps_;
  std::shared_ptr<NeighbourSessions> sessions_ = std::make_shared<NeighbourSessions>();
};

}  // namespace zelto::peer::network::l2
