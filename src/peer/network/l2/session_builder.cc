#include "peer/network/l2/session_builder.h"

#include <string>
#include <utility>

#include "link2/host/builders.h"
#include "link2/host/datastreams.h"
#include "auth/link/peer_address.h"
#include "logging/log.h"
#include "runtime/select.h"
#include "time/generic.h"
#include "peer/network/service/bus_datastreams.h"
#include "peer/network/service/network_service.h"
#include "types/ids/zelto_metadata.h"

namespace zelto::peer::network::l2 {
namespace {

class QuicL2StreamCandidate final : public L2StreamCandidate {
 public:
  // `link` carries the link-local address pair.
  QuicL2StreamCandidate(std::shared_ptr<link2::host::IStreamCandidate> inner,
                        std::shared_ptr<const link2::host::LinkPeer> link)
      : inner_(std::move(inner)), peer_(inner_->peer_pubkey()), link_(std::move(link)) {}

  const base::PeerPubkey& remote_peer() const override { return peer_; }
  std::unique_ptr<service::StreamSender> open(service::StreamInbox inbox) override {
    return service::open_stream_candidate(*inner_, std::move(inbox));
  }
  link2::quic::SocketAddress local_address() const override {
    return link2::quic::SocketAddress(boost::asio::ip::address_v6(link_->link_addresses->local_addr.bytes),
                                      service::kOverlayUdpPort);
  }
  link2::quic::SocketAddress remote_address() const override {
    return link2::quic::SocketAddress(boost::asio::ip::address_v6(link_->link_addresses->remote_addr.bytes),
                                      service::kOverlayUdpPort);
  }
  std::optional<sync_docs::protocol::SyncNegotiation> sync_negotiation() const override {
    types::ZeltoMetadata metadata(link_->zelto_metadata);
    auto entry = metadata.get<sync_docs::protocol::SyncNegotiation>();
    // A missing or garbled entry only means the peer offers nothing over the overlay.
    if (!entry || !*entry) return std::nullopt;
    return std::move(**entry);
  }

 private:
  std::shared_ptr<link2::host::IStreamCandidate> inner_;
  base::PeerPubkey peer_;
  std::shared_ptr<const link2::host::LinkPeer> link_;
};

runtime::Task<void> wait_completion(std::function<runtime::Task<void>()> completion) {
  if (completion) co_await completion();
}

runtime::Task<void> until_fired(runtime::oneshot::Receiver<std::monostate> signal) { (void)co_await signal.recv(); }

runtime::Task<void> discard_until_closed(runtime::mpsc::Receiver<service::StreamBytes> inbox) {
  // The received value is held by name: g++ 12 built `while (co_await inbox.recv()) {}` into an
  // illegal instruction.
  for (;;) {
    auto got = co_await inbox.recv();
    if (!got) co_return;
  }
}

// A link that joined its neighbour's session: its stream is open (so the other end's open
// completes) and carries nothing; it lasts until the session ends, the stream closes or the
// link's own shutdown fires.
runtime::Task<void> follow_session(std::unique_ptr<service::StreamSender> stream,
                                   runtime::mpsc::Receiver<service::StreamBytes> inbox,
                                   runtime::oneshot::Receiver<std::monostate> shutdown,
                                   runtime::oneshot::Receiver<std::monostate> ended) {
  auto ending = runtime::select(until_fired(std::move(ended)), discard_until_closed(std::move(inbox)));
  (void)co_await runtime::select(until_fired(std::move(shutdown)), std::move(ending));
  stream.reset();
}

// Frees the neighbour's place however the session ends, aborted with its connection included:
// a place left behind would have later links join a session that no longer runs.
struct ReleaseOnEnd {
  ReleaseOnEnd(std::shared_ptr<NeighbourSessions> s, NeighbourSessions::Key k, std::uint64_t i)
      : sessions(std::move(s)), key(std::move(k)), id(i) {}
  std::shared_ptr<NeighbourSessions> sessions;
  NeighbourSessions::Key key;
  std::uint64_t id;
  ReleaseOnEnd(const ReleaseOnEnd&) = delete;
  ReleaseOnEnd& operator=(const ReleaseOnEnd&) = delete;
  ~ReleaseOnEnd() { sessions->release(key, id); }
};

runtime::Task<void> run_claimed(std::shared_ptr<NeighbourSessions> sessions, NeighbourSessions::Key key,
                                NeighbourSessions::Running claim, runtime::Task<void> session) {
  // Its `done` goes after the place is free, as the frame's parameters outlive its locals.
  ReleaseOnEnd release(std::move(sessions), std::move(key), claim.id);
  if (claim.predecessor) (void)co_await claim.predecessor->recv();
  co_await std::move(session);
}

}  // namespace

std::unique_ptr<L2StreamCandidate> quic_l2_stream_candidate(std::shared_ptr<link2::host::IStreamCandidate> candidate) {
  auto link = candidate->link_peer();
  if (!link || !link->link_addresses) {
    ZLOG_ERROR(kL2Target, "Failed to acquire concrete stream for candidate");
    return nullptr;
  }
  return std::make_unique<QuicL2StreamCandidate>(std::move(candidate), std::move(link));
}

std::optional<std::shared_ptr<L2Candidate>> l2_candidate_from(std::shared_ptr<link2::host::IStreamCandidate> candidate) {
  auto stream = quic_l2_stream_candidate(std::move(candidate));
  if (!stream) return std::nullopt;
  auto made = make_l2_candidate(std::move(stream));
  if (!made) return std::nullopt;
  return std::make_shared<L2Candidate>(std::move(*made));
}

runtime::Task<std::optional<std::shared_ptr<L2Candidate>>> L2SessionBuilder::dial(
    transports::InterfaceAddressPair pair) const {
  auto bus = deps_.bus.lock();
  if (!bus) {
    ZLOG_ERROR(kL2Target, "failed to upgrade DavuRuv");
    co_return std::nullopt;
  }
  auto channel = runtime::oneshot::channel<link2::host::ConnectionResult>();
  auto rx = std::move(channel.second);
  // The handle is let go at once: the link lives on past the open, and the session never
  // cancels it.
  (void)bus->connect(link2::host::ConnectTarget{pair}, kBabelL2Topic, link2::host::Reliability::Reliable, false,
                     deps_.open_timeout_ms, link2::host::reply_to(std::move(channel.first)), std::nullopt);
  bus.reset();
  auto result = co_await rx.recv();
  if (!result) {
    ZLOG_ERROR(kL2Target, "failed to receive L2 session candidate");
    co_return std::nullopt;
  }
  if (!*result || !**result) {
    const std::string why = *result ? std::string("no stream") : std::string(link2::host::message(result->error()));
    ZLOG_ERROR(kL2Target, "failed to accept L2 stream", logging::field("error", why));
    co_return std::nullopt;
  }
  auto candidate = l2_candidate_from(std::move(**result));
  if (!candidate) {
    ZLOG_ERROR(kL2Target, "failed to create L2 session candidate");
    co_return std::nullopt;
  }
  co_return candidate;
}

runtime::Task<std::optional<std::shared_ptr<L2Candidate>>> L2SessionBuilder::take_accepted(
    transports::InterfaceAddressPair pair) const {
  // The acceptor parks the stream before it tells the manager, so the wait is short; a stream a
  // newer one replaced never comes, and the server end must not wait for it for good.
  auto receiving = deps_.exchange->receive(pair);
  auto got = co_await time::timeout(std::chrono::milliseconds(deps_.open_timeout_ms), std::move(receiving));
  if (!got || !*got) {
    ZLOG_ERROR(kL2Target, "failed to receive L2 session candidate");
    co_return std::nullopt;
  }
  co_return std::move(**got);
}

runtime::Task<std::optional<L2SessionBuilder::Session>> L2SessionBuilder::build(
    runtime::oneshot::Receiver<std::monostate> shutdown, transports::ConnectionRole role,
    std::function<runtime::Task<void>()> completion, transports::InterfaceAddressPair pair,
    std::weak_ptr<transports::MeshStateTracker> tracker,
    std::shared_ptr<const configuration::ParameterStore> params) const {
  ZLOG_DEBUG(kL2Target, "Building L2 session for " + pair.debug() + " with role " +
                            std::string(transports::connection_role_name(role)));
  std::optional<std::shared_ptr<L2Candidate>> candidate;
  if (role == transports::ConnectionRole::Server) {
    candidate = co_await take_accepted(pair);
  } else {
    candidate = co_await dial(pair);
  }
  if (!candidate) co_return std::nullopt;
  const bool replication_over_ovl = params && params->get<bool>("replication_over_ovl");
  auto accepted = accept_candidate(deps_.local, std::move(*candidate), replication_over_ovl);
  if (!accepted) co_return std::nullopt;
  base::PeerPubkey remote = accepted->candidate->remote;
  const NeighbourSessions::Key key{accepted->candidate->local.address().to_v6().to_bytes(), remote};
  auto claim = sessions_->claim(key, role == transports::ConnectionRole::Client, deps_.local);
  if (auto* joined = std::get_if<NeighbourSessions::Joined>(&claim)) {
    // The neighbour's session runs over the other link.
    ZLOG_DEBUG(kL2Target, "L2 session to this neighbour runs over another link, joining it",
               logging::field("addresses", pair.debug()));
    auto channel = runtime::mpsc::unbounded_channel<service::StreamBytes>();
    auto inbox = std::move(channel.second);
    auto stream = accepted->candidate->stream->open(std::move(channel.first));
    co_return Session{std::move(remote), follow_session(std::move(stream), std::move(inbox), std::move(shutdown),
                                                        std::move(joined->ended))};
  }
  auto& running = std::get<NeighbourSessions::Running>(claim);
  L2SessionParts parts{
      .accepted = std::move(*accepted),
      .router = deps_.router,
      .tracker = std::move(tracker),
      .node = deps_.node,
      .shutdown = std::move(shutdown),
      .completion = [completion = std::move(completion)]() { return wait_completion(completion); },
      .superseded = std::move(running.superseded),
  };
  auto session = run_l2_session(std::move(parts));
  co_return Session{std::move(remote), run_claimed(sessions_, key, std::move(running), std::move(session))};
}

// ------------------------------------------------------------------ one session per neighbour

bool NeighbourSessions::client_is_lower(bool local_is_client, const base::PeerPubkey& local,
                                        const base::PeerPubkey& remote) {
  const auto local_address = auth::link::PeerAddress::from(local).octets();
  const auto remote_address = auth::link::PeerAddress::from(remote).octets();
  return local_is_client ? local_address < remote_address : remote_address < local_address;
}

NeighbourSessions::Claim NeighbourSessions::claim(const Key& key, bool local_is_client, const base::PeerPubkey& local) {
  const bool preferred = client_is_lower(local_is_client, local, key.remote);
  std::optional<runtime::oneshot::Sender<std::monostate>> supersede;
  std::optional<Claim> out;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it != entries_.end() && (it->second.preferred || !preferred)) {
      auto ended = runtime::oneshot::channel<std::monostate>();
      it->second.joined.push_back(std::move(ended.first));
      return Joined{std::move(ended.second)};
    }
    std::optional<runtime::oneshot::Receiver<std::monostate>> predecessor;
    if (it != entries_.end()) {
      // The link both ends keep takes over: the other one's session ends, and its joiners with it.
      supersede = std::move(it->second.supersede);
      predecessor.emplace(std::move(it->second.done));
      entries_.erase(it);
    }
    auto stop = runtime::oneshot::channel<std::monostate>();
    auto done = runtime::oneshot::channel<std::monostate>();
    const std::uint64_t id = ++next_id_;
    entries_.emplace(key, Entry{id, preferred, std::move(stop.first), std::move(done.second), {}});
    out.emplace(Running{id, std::move(stop.second), std::move(predecessor), std::move(done.first)});
  }
  if (supersede) (void)std::move(*supersede).send(std::monostate{});
  return std::move(*out);
}

void NeighbourSessions::release(const Key& key, std::uint64_t id) {
  std::optional<Entry> gone;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.id != id) return;
    gone.emplace(std::move(it->second));
    entries_.erase(it);
  }
  // Dropping the entry's senders ends the links that joined it.
}

std::size_t NeighbourSessions::running() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace zelto::peer::network::l2
