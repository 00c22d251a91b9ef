#include "peer/network/l2/session_builder.h"

#include <string>
#include <utility>

#include "link2/host/builders.h"
#include "link2/host/datastreams.h"
#include "logging/log.h"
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

runtime::Task<std::optional<L2SessionBuilder::Session>> L2SessionBuilder::build(
    runtime::oneshot::Receiver<std::monostate> shutdown, transports::ConnectionRole role,
    std::function<runtime::Task<void>()> completion, transports::InterfaceAddressPair pair,
    std::weak_ptr<transports::MeshStateTracker> tracker,
    std::shared_ptr<const configuration::ParameterStore> params) const {
  ZLOG_DEBUG(kL2Target, "Building L2 session for " + pair.debug() + " with role " +
                            std::string(transports::connection_role_name(role)));
  std::optional<std::shared_ptr<L2Candidate>> candidate;
  if (role == transports::ConnectionRole::Server) {
    auto got = co_await deps_.exchange->receive(pair);
    if (!got) {
      ZLOG_ERROR(kL2Target, "failed to receive L2 session candidate");
      co_return std::nullopt;
    }
    candidate.emplace(std::move(*got));
  } else {
    candidate = co_await dial(pair);
    if (!candidate) co_return std::nullopt;
  }
  const bool replication_over_ovl = params && params->get<bool>("replication_over_ovl");
  auto accepted = accept_candidate(deps_.local, std::move(*candidate), replication_over_ovl);
  if (!accepted) co_return std::nullopt;
  base::PeerPubkey remote = accepted->candidate->remote;
  L2SessionParts parts{
      .accepted = std::move(*accepted),
      .router = deps_.router,
      .tracker = std::move(tracker),
      .node = deps_.node,
      .shutdown = std::move(shutdown),
      .completion = [completion = std::move(completion)]() { return wait_completion(completion); },
  };
  co_return Session{std::move(remote), run_l2_session(std::move(parts))};
}

// ------------------------------------------------------------------ the sessions of one service

namespace {

runtime::Task<void> run_link(std::weak_ptr<L2Links> links, std::shared_ptr<const L2SessionBuilder> builder,
                             transports::InterfaceAddressPair pair, transports::ConnectionRole role,
                             runtime::oneshot::Receiver<std::monostate> shutdown,
                             std::weak_ptr<transports::MeshStateTracker> tracker,
                             std::shared_ptr<const configuration::ParameterStore> params,
                             std::function<void(const base::PeerPubkey&)> built,
                             std::function<void()> finished) {
  auto session = co_await builder->build(std::move(shutdown), role, {}, pair, std::move(tracker), std::move(params));
  if (session) {
    if (links.lock()) built(session->remote);
    auto run = std::move(session->run);
    session.reset();
    co_await std::move(run);
    ZLOG_DEBUG(kL2Target, "L2 session ended", logging::field("addresses", pair.debug()));
  }
  if (links.lock()) finished();
}

}  // namespace

L2Links::~L2Links() { stop_all(); }

bool L2Links::start(transports::InterfaceAddressPair pair, transports::ConnectionRole role) {
  const Key key{pair, role};
  std::lock_guard lk(mu_);
  if (stopped_ || entries_.contains(key)) return false;
  const std::uint64_t generation = ++next_generation_;
  auto channel = runtime::oneshot::channel<std::monostate>();
  Entry& entry = entries_[key];
  entry.generation = generation;
  entry.shutdown.emplace(std::move(channel.first));
  std::weak_ptr<L2Links> self = weak_from_this();
  auto built = [self, key, generation](const base::PeerPubkey& remote) {
    auto links = self.lock();
    if (!links) return;
    std::lock_guard lk(links->mu_);
    auto it = links->entries_.find(key);
    if (it != links->entries_.end() && it->second.generation == generation) it->second.remote = remote;
  };
  auto finished = [self, key, generation] {
    if (auto links = self.lock()) links->finished(key, generation);
  };
  // The task runs with the lock held by its starter only until it first needs the lock itself.
  entry.task.emplace(executor_.spawn_scoped(
      utils::TaskSpan::named("l2_session", logging::Level::Debug, logging::field("service", "l2_session")),
      run_link(self, builder_, pair, role, std::move(channel.second), tracker_, params_, std::move(built),
               std::move(finished))));
  return true;
}

void L2Links::finished(const Key& key, std::uint64_t generation) {
  std::optional<utils::KronTaskHandle<void>> own;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || it->second.generation != generation) return;
    own = std::move(it->second.task);
    entries_.erase(it);
  }
  // The calling task is this one: letting its handle go must not abort it.
  if (own) own->set_scoped(false);
}

void L2Links::stop_all() {
  std::map<Key, Entry> gone;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    gone.swap(entries_);
  }
  for (auto& [key, entry] : gone) {
    if (entry.shutdown) (void)std::move(*entry.shutdown).send(std::monostate{});
  }
  // Dropping the handles aborts the sessions still building.
}

std::size_t L2Links::running() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::vector<L2Links::Running> L2Links::sessions() const {
  std::lock_guard lk(mu_);
  std::vector<Running> out;
  for (const auto& [key, entry] : entries_)
    if (entry.remote) out.push_back(Running{key.first, key.second, *entry.remote});
  return out;
}

}  // namespace zelto::peer::network::l2
