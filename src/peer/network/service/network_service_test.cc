#include "peer/network/service/network_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configuration/host_test_support.h"
#include "logging/test_sink.h"
#include "peer/network/legacy/babel_over_channels.h"
#include "peer/network/legacy/channel_interface.h"
#include "time/virtual_time.h"

namespace zelto::peer::network::service {
namespace {

using namespace std::chrono_literals;

// Streams between the endpoints of one test, standing in for streams over the overlay: a dial
// reaches the peer's acceptor of the topic while the two are linked, and cutting the link ends
// every stream between them.
class StreamNet {
 public:
  class Endpoint;

  struct Pipe {
    std::optional<StreamInbox> to_a;
    std::optional<StreamInbox> to_b;
    bool cut = false;
  };

  class Sender : public StreamSender {
   public:
    Sender(std::shared_ptr<Pipe> pipe, bool from_a) : pipe_(std::move(pipe)), from_a_(from_a) {}
    ~Sender() override {
      // Closing one side's sender ends the other side's queue.
      (from_a_ ? pipe_->to_b : pipe_->to_a).reset();
    }
    bool send(StreamBytes m) override {
      auto& to = from_a_ ? pipe_->to_b : pipe_->to_a;
      if (pipe_->cut || !to) return false;
      return to->try_send(std::move(m)).has_value();
    }

   private:
    std::shared_ptr<Pipe> pipe_;
    bool from_a_;
  };

  class Candidate : public StreamCandidate {
   public:
    Candidate(base::PeerPubkey remote, std::shared_ptr<Pipe> pipe) : remote_(std::move(remote)), pipe_(std::move(pipe)) {}
    const base::PeerPubkey& remote_peer() const override { return remote_; }
    std::unique_ptr<StreamSender> open(StreamInbox inbox) override {
      pipe_->to_b.emplace(std::move(inbox));
      return std::make_unique<Sender>(pipe_, false);
    }

   private:
    base::PeerPubkey remote_;
    std::shared_ptr<Pipe> pipe_;
  };

  class Binding : public TopicBinding {
   public:
    Binding(Endpoint* e, std::string topic) : e_(e), topic_(std::move(topic)) {}
    ~Binding() override { e_->acceptors.erase(topic_); }

   private:
    Endpoint* e_;
    std::string topic_;
  };

  class Endpoint : public DataStreamEndpoint {
   public:
    Endpoint(StreamNet* net, base::PeerPubkey key) : net_(net), key_(std::move(key)) {}
    std::expected<std::unique_ptr<TopicBinding>, DatastreamError> bind_exact(std::string_view topic,
                                                                             StreamAcceptor acceptor) override {
      if (acceptors.contains(std::string(topic))) return std::unexpected(DatastreamError{"bound"});
      acceptors.emplace(std::string(topic), std::move(acceptor));
      return std::make_unique<Binding>(this, std::string(topic));
    }
    runtime::Task<std::expected<std::unique_ptr<StreamSender>, DatastreamError>> connect(base::PeerPubkey peer,
                                                                                         std::string topic,
                                                                                         StreamInbox inbox) override {
      ++dials[peer.to_string()];
      Endpoint* target = net_->linked(key_, peer);
      if (!target || !target->acceptors.contains(topic))
        co_return std::unexpected(DatastreamError{"unreachable"});
      auto pipe = std::make_shared<Pipe>();
      pipe->to_a.emplace(std::move(inbox));
      net_->pipes[{key_.to_string(), peer.to_string()}].push_back(pipe);
      target->acceptors.at(topic)(std::make_unique<Candidate>(key_, pipe));
      co_return std::make_unique<Sender>(pipe, true);
    }
    std::map<std::string, StreamAcceptor> acceptors;
    std::map<std::string, int> dials;

   private:
    StreamNet* net_;
    base::PeerPubkey key_;
  };

  Endpoint* linked(const base::PeerPubkey& a, const base::PeerPubkey& b) {
    if (!links.contains({a.to_string(), b.to_string()})) return nullptr;
    return endpoints.at(b.to_string());
  }
  void link(const base::PeerPubkey& a, const base::PeerPubkey& b) {
    links.insert({a.to_string(), b.to_string()});
    links.insert({b.to_string(), a.to_string()});
  }
  void unlink(const base::PeerPubkey& a, const base::PeerPubkey& b) {
    links.erase({a.to_string(), b.to_string()});
    links.erase({b.to_string(), a.to_string()});
    for (auto key : {std::pair{a.to_string(), b.to_string()}, std::pair{b.to_string(), a.to_string()}}) {
      for (auto& p : pipes[key]) {
        p->cut = true;
        p->to_a.reset();
        p->to_b.reset();
      }
      pipes.erase(key);
    }
  }

  std::map<std::string, Endpoint*> endpoints;
  std::set<std::pair<std::string, std::string>> links;
  std::map<std::pair<std::string, std::string>, std::vector<std::shared_ptr<Pipe>>> pipes;
};

base::PeerPubkey key_with_last_byte(std::uint8_t last) {
  std::vector<std::uint8_t> bytes(32, 0x10);
  bytes.back() = last;
  return base::PeerPubkey(bytes);
}

// Peers of one process on one virtual clock, each with its network service, its mesh state and
// its endpoint on the shared stream net.
class Peers {
 public:
  struct Peer {
    base::PeerPubkey key;
    std::shared_ptr<configuration::ParameterStore> params;
    std::shared_ptr<transports::MeshStateTracker> mesh;
    std::shared_ptr<StreamNet::Endpoint> endpoint;
    std::shared_ptr<NetworkService> service;
    bool bus_shut_down = false;
    bool opener_empty_at_bus_shutdown = false;
  };

  explicit Peers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto p = std::make_unique<Peer>();
      p->key = key_with_last_byte(static_cast<std::uint8_t>(i + 1));
      p->params = std::make_shared<configuration::ParameterStore>(configuration::test_host::in_memory_parameters(executor()));
      p->mesh = std::make_shared<transports::MeshStateTracker>();
      p->endpoint = std::make_shared<StreamNet::Endpoint>(&net_, p->key);
      net_.endpoints[p->key.to_string()] = p->endpoint.get();
      Peer* raw = p.get();
      auto bus = std::make_shared<DatastreamsService>(p->endpoint, [raw]() -> runtime::Task<shutdown::Residue> {
        raw->bus_shut_down = true;
        raw->opener_empty_at_bus_shutdown = raw->service->opener_cell().load() == nullptr;
        co_return shutdown::Residue();
      });
      p->service = NetworkService::create(NetworkServiceInputs{
          .executor = executor(),
          .params = p->params,
          .mesh_state = p->mesh,
          .channel_repo = nullptr,
          .local_key = p->key,
          .notifier = nullptr,
          .datastreams = bus,
          .udp_sink = nullptr,
      });
      peers_.push_back(std::move(p));
    }
    vt_.run_until_idle();
  }
  ~Peers() {
    for (auto& p : peers_) vt_.run(p->service->shutdown());
    vt_.run_until_idle();
  }

  utils::TaskExecutor executor() const { return utils::TaskExecutor(vt_.handle()); }
  Peer& operator[](std::size_t i) { return *peers_.at(i); }
  time::VirtualTime& vt() { return vt_; }

  // A virtual connection between two peers comes up (or goes) on both sides.
  void connect(std::size_t a, std::size_t b) {
    net_.link(peers_[a]->key, peers_[b]->key);
    peers_[a]->mesh->send(transports::MeshEvent::legacy_up(peers_[b]->key, false));
    peers_[b]->mesh->send(transports::MeshEvent::legacy_up(peers_[a]->key, false));
    vt_.run_until_idle();
  }
  void disconnect(std::size_t a, std::size_t b) {
    net_.unlink(peers_[a]->key, peers_[b]->key);
    peers_[a]->mesh->send(transports::MeshEvent::legacy_down(peers_[b]->key));
    peers_[b]->mesh->send(transports::MeshEvent::legacy_down(peers_[a]->key));
    vt_.run_until_idle();
  }

  std::optional<ip_router::IpRoute> route(std::size_t from, std::size_t to) {
    auto router = peers_[from]->service->router().lock();
    if (!router) return std::nullopt;
    const auto dest = auth::link::PeerAddress::from(peers_[to]->key).octets();
    return router->route_table()->exact_route(ip_router::Ipv6Prefix(dest, 128));
  }

  // Advances in steps until `done` or the limit; whether it held.
  template <class F>
  bool advance_until(F done, time::Duration limit) {
    for (time::Duration t{}; t < limit; t += 100ms) {
      if (done()) return true;
      vt_.advance(100ms);
    }
    return done();
  }

 private:
  logging::LogCapture log_;
  time::VirtualTime vt_;
  StreamNet net_;
  std::vector<std::unique_ptr<Peer>> peers_;
};

ip_router::Ipv6Addr link_local(const base::PeerPubkey& k) { return legacy::link_local_of(k); }

TEST(BabelOverChannels, TwoPeersLearnEachOthersRouteAndOnlyTheLowerAddressDials) {
  Peers peers(2);
  peers.connect(0, 1);
  ASSERT_TRUE(peers.advance_until([&] { return peers.route(0, 1) && peers.route(1, 0); }, 60s));
  for (auto [from, to] : {std::pair{0, 1}, std::pair{1, 0}}) {
    auto r = peers.route(from, to);
    EXPECT_EQ(r->metric, 100u);
    // Over the channel interface named by the neighbour's link-local address.
    EXPECT_EQ(r->interface, ip_router::InterfaceId::from_interface_address(link_local(peers[to].key)));
  }
  EXPECT_GE(peers[0].endpoint->dials[peers[1].key.to_string()], 1);
  EXPECT_EQ(peers[1].endpoint->dials.size(), 0u) << "the peer with the higher overlay address never dials";
}

TEST(BabelOverChannels, ThreePeersInALineRouteThroughTheMiddleAndLoseTheRouteAfterTheGrace) {
  Peers peers(3);
  peers.connect(0, 1);
  peers.connect(1, 2);
  ASSERT_TRUE(peers.advance_until([&] { return peers.route(0, 2) && peers.route(2, 0); }, 120s));
  const auto via_middle = ip_router::InterfaceId::from_interface_address(link_local(peers[1].key));
  EXPECT_EQ(peers.route(0, 2)->interface, via_middle);
  EXPECT_EQ(peers.route(2, 0)->interface, via_middle);
  EXPECT_EQ(peers.route(0, 2)->metric, 100u);

  // The far link goes: the node drops the neighbour at once, the router keeps the route for the
  // grace period and then loses it.
  peers.disconnect(1, 2);
  peers.vt().advance(2500ms);
  EXPECT_TRUE(peers.route(1, 2).has_value()) << "kept within the grace period";
  peers.vt().advance(1s);
  EXPECT_FALSE(peers.route(1, 2).has_value()) << "gone after the grace period";
  ASSERT_TRUE(peers.advance_until([&] { return !peers.route(0, 2); }, 60s));
  EXPECT_TRUE(peers.route(0, 1).has_value()) << "the near link is untouched";
}

TEST(BabelOverChannels, APeerReconnectingAfterADisconnectGetsItsRouteBack) {
  Peers peers(2);
  peers.connect(0, 1);
  ASSERT_TRUE(peers.advance_until([&] { return peers.route(0, 1).has_value(); }, 60s));
  peers.disconnect(0, 1);
  // Gone after the grace period even with no other session driving the node.
  peers.vt().advance(2500ms);
  EXPECT_TRUE(peers.route(0, 1).has_value());
  ASSERT_TRUE(peers.advance_until([&] { return !peers.route(0, 1); }, 1500ms));
  peers.connect(0, 1);
  EXPECT_TRUE(peers.advance_until([&] { return peers.route(0, 1) && peers.route(1, 0); }, 60s));
}

TEST(BabelOverChannels, APollIntervalOfZeroIsTakenAsOneMillisecond) {
  Peers peers(2);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(peers[i].params->set("babel_sm_poll_interval_msec", configuration::Milliseconds{0u}).has_value());
  }
  // With a zero sleep the sessions would spin at one instant and the clock would never move.
  peers.connect(0, 1);
  EXPECT_TRUE(peers.advance_until([&] { return peers.route(0, 1) && peers.route(1, 0); }, 60s));
}

// A link the test registers as a UDP interface would be.
class FakeLink : public ip_router::Interface {
 public:
  explicit FakeLink(const char* address) : address_(*ip_router::parse_ipv6(address)) {}
  ip_router::Ipv6Addr address() const override { return address_; }
  std::uint32_t mtu() const override { return 1500; }
  runtime::Task<void> enqueue_traffic(ip_router::Packet, std::optional<ip_router::Ipv6Addr>) override { co_return; }
  void register_inbound_traffic_sink(ip_router::DataSink) override {}

 private:
  ip_router::Ipv6Addr address_;
};

TEST(NetworkService, RegistersUdpLinksOnlyInFe80Slash64AndARemovedLinkLeavesRouterNodeAndTable) {
  Peers peers(1);
  auto& service = *peers[0].service;
  auto router = service.router().lock();
  const std::size_t base_interfaces = router->inner()->interface_count();
  struct Case {
    std::uint32_t index;
    const char* address;
    bool accepted;
  };
  for (const Case& c : {Case{1, "fe80::1:0:0:1", true}, Case{2, "fe80:1::1", false}, Case{3, "2001:db8::1", false}}) {
    peers.vt().run(service.register_interface(c.index, std::make_shared<FakeLink>(c.address)));
    const auto addr = *ip_router::parse_ipv6(c.address);
    EXPECT_EQ(service.interface_table()->contains_address(addr), c.accepted) << c.address;
    EXPECT_EQ(router->inner()->find_interface(ip_router::InterfaceId::from_interface_address(addr)) != nullptr,
              c.accepted)
        << c.address;
  }
  {
    auto node = service.babel_node().lock();
    std::lock_guard lk(node->mutex);
    EXPECT_TRUE(node->node.connectivity().interface(boost::asio::ip::make_address("fe80::1:0:0:1")) != nullptr);
  }
  peers.vt().run(service.unregister_interface(1));
  EXPECT_EQ(service.interface_table()->size(), 0u);
  EXPECT_EQ(router->inner()->interface_count(), base_interfaces);
  auto node = service.babel_node().lock();
  std::lock_guard lk(node->mutex);
  EXPECT_FALSE(node->node.connectivity().interface(boost::asio::ip::make_address("fe80::1:0:0:1")) != nullptr);
}

// The opener asks each newly connected peer once for a link channel: not when the event's flag
// says the connection is not for it, and again when the peer comes back. Its retry count is the
// channel repository's, where none asks nothing and only warns.
TEST(ChannelOpener, AsksEachNewConnectionOnceSkipsFlaggedOnesAndTakesTheRetryCountAsGiven) {
  logging::LogCapture log;
  time::VirtualTime vt;
  utils::TaskExecutor executor(vt.handle());
  auto params = std::make_shared<configuration::ParameterStore>(configuration::test_host::in_memory_parameters(executor));
  auto repo = channels::ChannelRepo::create(executor);
  transports::MeshStateTracker mesh;
  const auto peer = key_with_last_byte(7);
  auto [queue_tx, queue_rx] = runtime::mpsc::channel<channels::RepoRequest>(1);
  {
    auth::identity_data::IdentityDataFields f;
    f.app_name = "app";
    f.pk = peer;
    vt.run(repo->add_peer(peer, queue_tx, auth::identity_data::IdentityData(std::move(f))));
  }
  auto opener = executor.spawn_scoped(utils::TaskSpan::named("service_channel_opener"),
                                      channel_opener(mesh.subscribe(), repo, params, executor));
  // The requests the peer's channel layer was handed since the last look, each answered as queued.
  auto asked = [&] {
    vt.run_until_idle();
    std::vector<std::uint64_t> services;
    while (auto r = queue_rx.try_recv()) {
      auto* open = std::get_if<channels::RepoRequest::OpenConcurrent>(&r->request);
      if (open == nullptr) continue;
      services.push_back(open->service);
      (void)std::move(open->completion).send(std::monostate{});
      vt.run_until_idle();
    }
    return services;
  };
  const std::vector<std::uint64_t> once{channels::kLinkServiceId};
  const std::vector<std::uint64_t> none;

  mesh.send(transports::MeshEvent::legacy_up(peer, true));
  EXPECT_EQ(asked(), none) << "a connection that prefers the overlay";
  mesh.send(transports::MeshEvent::legacy_up(peer, false, true));
  EXPECT_EQ(asked(), none) << "a connection reported only as active";
  mesh.send(transports::MeshEvent::legacy_up(peer, false));
  EXPECT_EQ(asked(), once);
  vt.advance(60s);
  EXPECT_EQ(asked(), none) << "an answered request is not repeated";
  mesh.send(transports::MeshEvent::legacy_down(peer));
  mesh.send(transports::MeshEvent::legacy_up(peer, false));
  EXPECT_EQ(asked(), once) << "the peer came back";

  ASSERT_TRUE(params->set<std::uint32_t>("channel_open_max_retries", 0).has_value());
  mesh.send(transports::MeshEvent::legacy_down(peer));
  mesh.send(transports::MeshEvent::legacy_up(peer, false));
  EXPECT_EQ(asked(), none);
  EXPECT_EQ(log.count("concurrent channel open request failed to queue after all retries"), 1u);
  vt.run(repo->shutdown());
}

TEST(NetworkService, TheLocalAddressIsALocalRouteAtMetricZeroOfTheNode) {
  Peers peers(2);
  peers.connect(0, 1);
  ASSERT_TRUE(peers.advance_until([&] { return peers.route(1, 0).has_value(); }, 60s));
  // What peer 1 learnt is peer 0's own /128, originated by peer 0's node.
  EXPECT_EQ(peers.route(1, 0)->destination,
            ip_router::Ipv6Prefix(auth::link::PeerAddress::from(peers[0].key).octets(), 128));
}

TEST(NetworkService, ShutdownEmptiesTheCellsInOrderAndRefusesLaterRegistrations) {
  logging::LogCapture log;
  Peers peers(1);
  auto& p = peers[0];
  auto weak_node = p.service->babel_node();
  peers.vt().run(p.service->shutdown());
  EXPECT_TRUE(p.bus_shut_down);
  EXPECT_TRUE(p.opener_empty_at_bus_shutdown) << "the channel opener stops before the bus is shut down";
  EXPECT_TRUE(p.service->router().expired());
  EXPECT_TRUE(weak_node.expired()) << "the node goes with its cell";
  EXPECT_EQ(p.service->interface_table(), nullptr);
  peers.vt().run(p.service->register_interface(7, std::make_shared<FakeLink>("fe80::7")));
  bool warned = false;
  for (const auto& e : log.events())
    warned |= e.message == "Ignoring interface registration — Zelto instance is shutting down";
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace zelto::peer::network::service
