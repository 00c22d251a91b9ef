/*
 * Assembles a working instance around a single service registry and one virtual connection
 * repository, which a dialling and a listening TCP manager share. Peers to dial enter through a
 * request queue, connect_all starts the attempts, and a background task polls both managers
 * whenever they signal a change or a short wait runs out. Managers are reached under their
 * transport's lock. A peer has to be shut down before it is destroyed. The stream functions make
 * and check reproducible data, so two ends can compare digests without keeping the bytes.
 */
#include "network/peers.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "auth/identity_config.h"
#include "auth/identity_source.h"
#include "auth/x509/issuing.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "logging/panic.h"
#include "mesh_topology/manager/phy_builder.h"
#include "multiplexer/test_support.h"
#include "time/generic.h"
#include "transport_tcp/services.h"
#include "transports/connect/protocol_chooser.h"
#include "transports/connect/test_support.h"
#include "utils/task_executor.h"
#include "utils/transport_id_counter.h"

namespace zelto::network_testing {

namespace {

namespace ic = auth::identity_config;
using mesh_topology::manager::TransportConnectionManager;

[[noreturn]] void cannot(const std::string& what) { zelto::panic("a network test peer: " + what); }

ic::IdentityConfig identity_of(const PeerConfig& c) {
  if (c.kind == IdentityKind::OfflinePlayground) return ic::OfflinePlaygroundIdentityConfig{c.app_id, std::nullopt};
  auto shared = ic::SharedKeyIdentityConfig::create(c.app_id, c.shared_key, std::nullopt);
  if (!shared) cannot("shared key: " + shared.error().message());
  return std::move(*shared);
}

ManagedTransport make_manager(const service_registry::ServiceRegistry& registry,
                              const transports::LocalAnnounceData& announce,
                              std::shared_ptr<multiplexer::VirtualConnRepo> repo,
                              std::shared_ptr<runtime::watch::Sender<std::uint64_t>> changed) {
  // The counter's value means nothing by itself: raising it is what wakes the poll task. The
  // callback holds its own share of the sender, so it stays valid for as long as the manager keeps
  // it.
  auto owned = std::make_unique<TransportConnectionManager>(
      transports::TransportId{transport_tcp::next_transport_id(registry)}, transports::LegacyTransport::Tcp, announce,
      registry, [changed] { changed->send_modify([](std::uint64_t& v) { ++v; }); });
  mesh_topology::manager::PhyBuilderDeps deps{
      .registry = registry,
      .repo = std::move(repo),
      .transport = transports::LegacyTransport::Tcp,
      .peer_events = std::nullopt,
      .on_connecting = nullptr,
      .duplicate_keeper = nullptr,
      .make_setup = nullptr,
  };
  owned->set_phy_conn_builder(
      std::make_shared<const mesh_topology::manager::PhyConnBuilder>(mesh_topology::manager::make_phy_conn_builder(deps)));
  ManagedTransport t;
  // The plain pointer is taken before ownership moves into the lock; after the move `owned` is
  // null. It stays valid as long as `locked` keeps the manager alive.
  t.manager = owned.get();
  t.locked = std::make_shared<transport_tcp::LockedTransportManager>(std::move(owned));
  return t;
}

// Has no end of its own and holds a plain pointer, so shutdown must abort and join it before the
// peer goes away.
runtime::Task<void> poll_forever(Peer* peer, runtime::watch::Receiver<std::uint64_t> changed) {
  for (;;) {
    co_await peer->poll();
    // A change wakes the poll at once; the connect and finalizing tasks end on their own, so
    // look again now and then as the network service does.
    (void)co_await time::timeout(std::chrono::milliseconds(20), changed.changed());
  }
}

}  // namespace

std::vector<std::uint8_t> new_shared_key() {
  auto key = auth::issuing::generate_key();
  if (!key) cannot("a shared key");
  return *key;
}

CollectingService::CollectingService() {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<channels::Channel>();
  tx_.emplace(std::move(tx));
  rx_.emplace(std::move(rx));
}

void CollectingService::channel_opened(channels::Channel channel) {
  // Counted before it is queued, so opened() can already include a channel that next() has not yet
  // returned. The queue is unbounded, so the caller is not held up by a slow reader.
  opened_.fetch_add(1);
  (void)tx_->try_send(std::move(channel));
}

runtime::Task<std::optional<channels::Channel>> CollectingService::next() {
  auto got = co_await rx_->recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

namespace {

// splitmix64: fast, and the same bytes at every offset whoever asks.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// Bytes [offset, offset + n) of the stream of `seed`; offset a multiple of 8.
void fill_stream(std::uint64_t seed, std::uint64_t offset, std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); i += 8) {
    // A word depends on the seed and its position in the whole stream, not on how the stream is
    // cut. At offset 65536 the first word has index 8192, the same one a 1 MiB block reaches at i
    // = 65536.
    const std::uint64_t word = mix(seed ^ ((offset + i) / 8));
    // The last word is cut to fit: for 20 bytes the third step, at i = 16, copies 4.
    const std::size_t n = std::min<std::size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &word, n);
  }
}

}  // namespace

blake3::Digest stream_digest(std::uint64_t seed, std::uint64_t total) {
  blake3::Hasher h;
  // 1 MiB is a multiple of 8, as fill_stream needs of its offsets. The block size need not match
  // the sender's payloads, because the hash runs over the joined bytes. A total of 2.5 MiB takes
  // two full blocks and one of 512 KiB.
  std::vector<std::uint8_t> buf(1 << 20);
  for (std::uint64_t at = 0; at < total; at += buf.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), total - at));
    fill_stream(seed, at, std::span(buf.data(), n));
    h.update(std::span<const std::uint8_t>(buf.data(), n));
  }
  return h.finalize();
}

// The channel is held by reference across suspensions, so the caller keeps it alive, and in place,
// until the task ends.
runtime::Task<std::optional<StreamSummary>> send_stream(channels::Channel& channel, std::uint64_t seed,
                                                        std::uint64_t total, std::size_t payload) {
  // Payloads start at multiples of this size. With 12, the second would start at offset 12, whose
  // word index is 1, and so repeat the bytes from offset 8 on. The last payload may be shorter,
  // since nothing follows it.
  if (payload % 8 != 0) cannot("a payload size that is not a multiple of 8");
  StreamSummary s;
  blake3::Hasher h;
  while (s.bytes < total) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(payload, total - s.bytes));
    std::vector<std::uint8_t> bytes(n);
    fill_stream(seed, s.bytes, bytes);
    // Hashed before the send, which moves the buffer away.
    h.update(std::span<const std::uint8_t>(bytes));
    if (!co_await channel.ready()) co_return std::nullopt;
    if (!channel.start_send(channels::SharedBytes(std::move(bytes)))) co_return std::nullopt;
    s.bytes += n;
    ++s.payloads;
  }
  // start_send merely hands a payload over; the summary is returned once the flush has succeeded
  // too.
  if (!co_await channel.flush()) co_return std::nullopt;
  s.digest = h.finalize();
  co_return s;
}

runtime::Task<StreamSummary> receive_stream(channels::Channel& channel, std::uint64_t total,
                                            std::function<void(std::uint64_t)> progress) {
  StreamSummary s;
  blake3::Hasher h;
  std::optional<std::uint64_t> last;
  while (s.bytes < total) {
    auto in = co_await channel.next();
    // An early end is not reported separately: the summary then has fewer bytes than `total`,
    // which the caller has to compare.
    if (!in) break;
    // The first payload sets the starting point, whatever its number. After that 4, 5, 7, 8 counts
    // one break, at 7, while 4, 6, 5 counts two.
    if (last && in->sequence != *last + 1) ++s.out_of_order;
    last = in->sequence;
    h.update(in->data.span());
    s.bytes += in->data.span().size();
    ++s.payloads;
    // Runs inside the receiving task before the next payload is asked for, so a link cut from here
    // breaks at a known point of the stream.
    if (progress) progress(s.bytes);
  }
  s.digest = h.finalize();
  co_return s;
}

runtime::Task<std::unique_ptr<Peer>> Peer::open(runtime::Handle handle, PeerConfig config) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Peer> p(new Peer(handle));
  p->config_ = config;
  p->announce_.device_name = config.device_name;
  utils::TaskExecutor executor{handle};
  p->registry_.register_inner(executor);
  auto file = std::make_shared<configuration::PersistableFileLayer>(config.dir / "overrides.json",
                                                                    configuration::PersistableFileLayer::Map{}, 2);
  // The parameter store and the id counter go into the registry before the identity and the
  // managers, which are handed that registry.
  p->registry_.register_inner(configuration::ParameterStore::create(executor, {file}, file));
  p->registry_.register_inner(utils::TransportIdCounter());
  auto client = co_await auth::client::AuthClient::create(identity_of(config), p->registry_, std::nullopt, config.dir,
                                                          std::nullopt);
  if (!client) cannot("its identity: " + client.error().message());
  p->auth_ = *client;
  p->key_ = *p->auth_->peer_public_key().borrow();
  p->registry_.register_inner(auth::identity_source::IdentitySource(p->auth_));
  p->registry_.register_inner(transports::ProtocolVersionChooser(
      std::make_shared<transports::testing::FixedChooser>(std::vector<std::uint8_t>{2, 5})));

  p->channels_ = channels::ChannelRepo::create(executor);
  p->service_ = std::make_shared<CollectingService>();
  // Registered before either manager exists, so no link can bring in a channel for a service still
  // unknown.
  p->channels_->register_service(kTestServiceId, p->service_);

  // Credential changes reach every virtual connection, as in an instance.
  auto o = multiplexer::testing::test_repo_options(
      handle, *p->registry_.get<transports::ProtocolVersionChooser>(),
      std::make_unique<channels::ChannelVirtAcceptor>(p->channels_, p->registry_), p->auth_);
  // Both managers get this one repository, so a link that was dialled and one that was accepted
  // can serve the same virtual connection.
  p->repo_ = std::make_shared<multiplexer::VirtualConnRepo>(std::move(o));

  p->changed_ = std::make_shared<runtime::watch::Sender<std::uint64_t>>(runtime::watch::channel<std::uint64_t>(0).first);
  p->client_ = make_manager(p->registry_, p->announce_, p->repo_, p->changed_);
  p->server_ = make_manager(p->registry_, p->announce_, p->repo_, p->changed_);

  auto [tx, rx] = runtime::mpsc::unbounded_channel<transport_tcp::TcpClientRequest>();
  p->client_requests_.emplace(std::move(tx));
  p->tcp_client_.emplace(transport_tcp::create_tcp_client_transport(p->client_.locked, std::move(rx), p->registry_));
  // The pointer survives the return: moving the unique_ptr leaves the Peer where it is on the
  // heap.
  p->poller_.emplace(handle.spawn("network_test_peer_poll", poll_forever(p.get(), p->changed_->subscribe())));
  co_return p;
}

// A destructor cannot await, so it can do no more than check that the asynchronous shutdown was
// started.
Peer::~Peer() {
  if (!shut_down_) zelto::panic("a network test peer dropped without its shutdown");
}

runtime::Task<boost::asio::ip::tcp::endpoint> Peer::listen(boost::asio::ip::address address) {
  std::string text = address.is_v6() ? "[" + address.to_string() + "]:0" : address.to_string() + ":0";
  auto server = transport_tcp::TcpServer::create(text, false, server_.locked, registry_);
  if (!server) cannot("a listener: " + server.error().message());
  tcp_server_.emplace(std::move(*server));
  co_return tcp_server_->local_address();
}

std::string Peer::discovery_announce() const { return announce_.into_discovery_format().display(); }

void Peer::add_peer(const boost::asio::ip::tcp::endpoint& at, const std::optional<std::string>& announce) {
  types::DiscoveredPeer peer;
  peer.discovery_hint = announce;
  const std::string host = at.address().is_v6() ? "[" + at.address().to_string() + "]" : at.address().to_string();
  peer.address = boost::urls::url("tcp://" + host + ":" + std::to_string(at.port()));
  // This queues the request and returns. The client transport's task has to run before connect_all
  // can see the peer.
  if (!client_requests_->try_send(transport_tcp::TcpClientRequest{transport_tcp::TcpClientRequest::Kind::Add, peer})) {
    cannot("the client transport is gone");
  }
}

runtime::Task<std::size_t> Peer::connect_all() {
  auto guard = co_await client_.locked->write();
  std::size_t started = 0;
  for (auto id : client_.manager->iter_connectable_peers()) {
    // Counts attempts started, not links made; whether one succeeds shows later in established().
    if (client_.manager->connect_to_peer(id)) ++started;
  }
  co_return started;
}

runtime::Task<std::size_t> Peer::connectable() {
  auto guard = co_await client_.locked->read();
  co_return client_.manager->iter_connectable_peers().size();
}

runtime::Task<void> Peer::poll() {
  for (auto* t : {&client_, &server_}) {
    // The guard lasts for one turn of the loop, so the two managers' locks are not held together.
    auto guard = co_await t->locked->write();
    // Draining is the point here: the events themselves have no reader and are dropped.
    for (auto& event : t->manager->drain_presence_events()) (void)event;
  }
}

// Counts physical links, not peers: two links to the same peer give 2. When one peer dials
// another, the dialler's client manager and the listener's server manager each hold one, so both
// sides report 1.
runtime::Task<std::size_t> Peer::established() {
  std::size_t n = 0;
  for (auto* t : {&client_, &server_}) {
    auto guard = co_await t->locked->read();
    n += t->manager->iter_established_inbound_connections().size();
    n += t->manager->iter_established_outbound_connections().size();
  }
  co_return n;
}

runtime::Task<Peer::Failures> Peer::drain_failures() {
  Failures f;
  for (auto* t : {&client_, &server_}) {
    auto guard = co_await t->locked->write();
    // Taking the entries empties the queue, so a failure is counted in one call and not in the
    // next.
    for (auto& a : t->manager->drain_permanent_failure_announces()) {
      (void)a;
      ++f.permanent;
    }
    for (auto& id : t->manager->drain_failed_peer_ids()) {
      (void)id;
      ++f.failed_ids;
    }
  }
  co_return f;
}

runtime::Task<std::shared_ptr<multiplexer::VirtualConn>> Peer::virtual_conn(const base::PeerPubkey& peer) {
  // Named first: g++ 12 destroys a braced temporary in a co_await expression once too often.
  types::PeerId id{peer};
  co_return co_await repo_->find(config_.app_id, std::move(id));
}

runtime::Task<void> Peer::shutdown() {
  if (shut_down_) co_return;
  // Set before the first suspension, so a second call returns at once, even while the first is
  // still under way.
  shut_down_ = true;
  if (poller_) {
    // The poll task goes first because it uses this object and takes the managers' locks. Abort
    // only asks it to stop; the join waits until it has.
    poller_->abort();
    (void)co_await poller_->join();
    poller_.reset();
  }
  // Dialling and listening end before the managers do, so neither brings them new work while their
  // tasks are being stopped.
  tcp_client_.reset();
  client_requests_.reset();
  tcp_server_.reset();
  for (auto* t : {&client_, &server_}) {
    auto guard = co_await t->locked->write();
    // The builder was made with a share of the repository, so the manager lets go of it before the
    // repository shuts down below. What uses a part ends ahead of it: links, then virtual
    // connections, channels and finally the identity.
    t->manager->set_phy_conn_builder(nullptr);
    t->manager->shutdown_tasks();
  }
  (void)co_await repo_->shutdown();
  (void)co_await channels_->shutdown();
  (void)co_await auth_->shutdown();
}

}  // namespace zelto::network_testing
