// Two network services with real link identities, their routers joined by one link: the QUIC bus
// of each runs through its router (RouterSendTransmits out, the overlay port's sink in), so an
// overlay connect to the other's peer key opens a stream that carries messages both ways.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/client/client_test_env.h"
#include "auth/link/peer_address.h"
#include "logging/test_sink.h"
#include "peer/network/legacy/channel_interface.h"
#include "peer/network/service/bus_datastreams.h"
#include "peer/network/service/linked_services_test_support.h"
#include "peer/network/service/network_service.h"
#include "test_support/temp_dir.h"
#include "transports/mesh_event/mesh_state.h"

namespace zelto::peer::network::service {
namespace {

namespace ic = auth::identity_config;
using Bytes = std::vector<std::uint8_t>;

using testing::WireEnd;
using Side = testing::LinkedService;

// Both services run inside one ClientEnv, so they share a virtual clock and nothing moves until a
// test drives env.vt. SetUp leaves join() to the tests, because some need the state before there
// is a route and one builds its links by hand.
class TwoServices : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::open_linked(env, dirs[0].path(), dirs[1].path(), a, b);
    // A fatal assertion inside open_linked only returns from that helper, so without this check
    // SetUp would go on with sides that may not be open.
    if (HasFatalFailure()) return;
    env.vt.run_until_idle();
  }
  void TearDown() override { testing::close_linked(env, a, b); }

  // Registers both link ends and routes each side's overlay address over the link.
  void join(std::uint32_t metric = 100) { testing::join_linked(env, a, b, metric); }

  // Runs the virtual clock until `done` holds, for at most a bounded number of steps.
  template <class F>
  bool drive(F done) {
    // Each round drains the work that is ready, tests the condition, and only then moves the clock
    // to its next timer. When no timer is left nothing more can happen, so the loop ends early and
    // the last check decides. The cap keeps timers that re-arm themselves from holding a failing
    // test here for ever.
    for (int i = 0; i < 6000; ++i) {
      env.vt.run_until_idle();
      if (done()) return true;
      if (!env.vt.advance_to_next()) break;
    }
    return done();
  }
  // Runs every timer in turn until `done` or `limit` of virtual time has passed.
  template <class F>
  bool advance_until(F done, std::chrono::seconds limit) {
    // The limit counts virtual time, so 120 seconds here need no real waiting. The step cap is a
    // second bound, for timers that fire often while the clock hardly advances.
    const auto end = env.vt.now() + limit;
    for (int i = 0; i < 400'000 && env.vt.now() < end; ++i) {
      env.vt.run_until_idle();
      if (done()) return true;
      if (!env.vt.advance_to_next()) break;
    }
    return done();
  }

  // Members are destroyed in reverse order: the two sides go first, then their directories, and
  // the environment with the clock last.
  auth::client::testing::ClientEnv env;
  test_support::TempDir dirs[2];
  Side a, b;
};

// Copies the bytes, so the string stays valid after the Inbound is gone. The payload must be
// present, since it is dereferenced unchecked.
std::string text(const link2::host::Inbound& in) { return std::string(in.payload->begin(), in.payload->end()); }

TEST_F(TwoServices, AnOverlayConnectThroughTheRoutersCarriesMessagesBothWays) {
  join();
  // Guards at_a and at_b, which the receive callbacks append to and the polling condition below
  // reads.
  std::mutex mu;
  std::vector<std::string> at_a, at_b;
  std::shared_ptr<link2::host::IStream> stream_b;
  int offered = 0;
  // The topic has to be bound before a dials it. The handle is kept for the whole test and
  // released at the end, because the callback refers to this function's locals.
  auto acceptor = b.service->quic_bus()->bind_topic(
      "chat", link2::host::Reliability::Reliable,
      link2::host::CandidateCallback([&](std::shared_ptr<link2::host::IStreamCandidate> c) {
        ++offered;
        EXPECT_EQ(c->peer_pubkey(), a.key()) << "the stream comes from the verified dialler";
        // b accepts by opening the candidate inside the offer callback. Its receive callback is in
        // place from that moment, so a message from a has somewhere to go as soon as the stream
        // exists.
        stream_b = c->open(link2::host::ReceiveCallback([&](link2::host::Inbound in) {
                             std::lock_guard lk(mu);
                             at_b.push_back(text(in));
                           }),
                           std::nullopt);
      }));
  ASSERT_TRUE(acceptor);

  int answered = 0;
  std::shared_ptr<link2::host::IStreamCandidate> candidate_a;
  std::optional<link2::host::ConnectionError> refused;
  a.service->quic_bus()->connect(b.key(), "chat", link2::host::Reliability::Reliable, false, 0,
                                 link2::host::ResultCallback([&](link2::host::ConnectionResult r) {
                                   // A counter and not a flag, so that a second call of the result
                                   // callback would fail the check for exactly one answer below.
                                   ++answered;
                                   // One result fills either candidate_a or refused. Checking
                                   // refused first makes a failed connect report its error instead
                                   // of a missing candidate.
                                   if (r) candidate_a = *r;
                                   else refused = r.error();
                                 }),
                                 std::nullopt);
  ASSERT_TRUE(drive([&] { return answered > 0; }));
  ASSERT_EQ(refused, std::nullopt);
  EXPECT_EQ(offered, 1);
  EXPECT_EQ(answered, 1);
  ASSERT_TRUE(candidate_a && stream_b);
  // The dialler gets a candidate too, not a finished stream: a can neither send nor receive
  // messages until it opens this one.
  auto stream_a = candidate_a->open(link2::host::ReceiveCallback([&](link2::host::Inbound in) {
                                      std::lock_guard lk(mu);
                                      at_a.push_back(text(in));
                                    }),
                                    std::nullopt);
  ASSERT_TRUE(stream_a);
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  const Bytes back{'b', 'a', 'c', 'k'};
  (void)stream_a->send(hello);
  (void)stream_b->send(back);
  // The two directions finish independently, so the wait ends only when both lists hold something.
  ASSERT_TRUE(drive([&] {
    std::lock_guard lk(mu);
    return !at_a.empty() && !at_b.empty();
  }));
  // Comparing the whole lists also catches a message that came twice or in pieces.
  EXPECT_EQ(at_b, std::vector<std::string>{"hello"});
  EXPECT_EQ(at_a, std::vector<std::string>{"back"});
  EXPECT_GT(a.link->delivered, 0u) << "b's datagrams crossed the link";
  EXPECT_GT(b.link->delivered, 0u) << "a's datagrams crossed the link";
  // Streams, candidate and binding are released while the locals their callbacks refer to still
  // exist, and before TearDown closes the services.
  stream_a.reset();
  stream_b.reset();
  candidate_a.reset();
  acceptor->reset();
}

TEST_F(TwoServices, ARoutingSessionStreamOverTheBusDeliversBothWaysAndEndsTheInboxAtClose) {
  join();
  BusDatastreams at_a(a.service->quic_bus()), at_b(b.service->quic_bus());
  // b's inbox is a channel whose sender is handed to open() without a move, so the test keeps a
  // sender of its own. That matters at the end, when the queue is expected to close.
  auto [b_tx, b_rx] = runtime::mpsc::unbounded_channel<StreamBytes>();
  std::unique_ptr<StreamSender> b_sender;
  // The services' own routing sessions hold "__babel_channel"; this stream takes a topic of its own.
  EXPECT_FALSE(at_b.bind_exact("__babel_channel", [](std::unique_ptr<StreamCandidate>) {}))
      << "the service's own session bound the topic";
  auto bound = at_b.bind_exact("routing_test", [&](std::unique_ptr<StreamCandidate> c) {
    EXPECT_EQ(c->remote_peer(), a.key());
    b_sender = c->open(b_tx);
  });
  ASSERT_TRUE(bound);
  EXPECT_FALSE(at_b.bind_exact("routing_test", [](std::unique_ptr<StreamCandidate>) {})) << "a topic binds once";

  auto [a_tx, a_rx] = runtime::mpsc::unbounded_channel<StreamBytes>();
  // Two layers: the outer optional is empty while the connect is still running, and the inner
  // expected then tells success from failure. The waits and assertions below check them in that
  // order.
  std::optional<std::expected<std::unique_ptr<StreamSender>, DatastreamError>> connected;
  // The sender is the coroutine's parameter, not a lambda capture: the lambda is gone before the
  // coroutine ends.
  auto dial = [](BusDatastreams& from, base::PeerPubkey to, StreamInbox inbox,
                 std::optional<std::expected<std::unique_ptr<StreamSender>, DatastreamError>>& out) -> runtime::Task<void> {
    out = co_await from.connect(to, "routing_test", std::move(inbox));
  };
  (void)env.executor.spawn_unscoped(utils::TaskSpan::named("test_connect"), dial(at_a, b.key(), std::move(a_tx), connected));
  ASSERT_TRUE(drive([&] { return connected.has_value(); }));
  ASSERT_TRUE(*connected) << (*connected).error().message;
  // Set by b's accept callback, so this shows that b had opened its end by the time a's connect
  // finished.
  ASSERT_TRUE(b_sender);
  EXPECT_TRUE((**connected)->send(StreamBytes{1, 2, 3}));
  EXPECT_TRUE(b_sender->send(StreamBytes{4, 5}));
  std::optional<StreamBytes> got_a, got_b;
  // The messages may arrive in different rounds. try_recv takes a message off its queue, so each
  // one is kept when first seen and that queue is not read again.
  ASSERT_TRUE(drive([&] {
    if (!got_a)
      if (auto m = a_rx.try_recv()) got_a = *m;
    if (!got_b)
      if (auto m = b_rx.try_recv()) got_b = *m;
    return got_a && got_b;
  }));
  EXPECT_EQ(*got_b, (StreamBytes{1, 2, 3}));
  EXPECT_EQ(*got_a, (StreamBytes{4, 5}));

  // The dialler's link goes: the accepting side's queue ends, not only its stream object.
  connected.reset();
  {
    // Moving the test's own sender into this scope destroys it. A queue reports closed only after
    // its last sender is gone, so with this one alive the check below could never succeed.
    auto drop = std::move(b_tx);
  }
  (void)env.run(a.service->shutdown());
  EXPECT_TRUE(drive([&] {
    // An empty queue that still has a sender is an error as well, so the error has to be compared
    // with closed.
    auto m = b_rx.try_recv();
    return !m && m.error() == runtime::Errc::closed;
  }));
  // Held until after the check, so the inbox is shown to end without b giving up its own sending
  // half.
  b_sender.reset();
}

// Asks for the /128 prefix of the other side's overlay address, so a wider prefix that merely
// covers it does not count. The result is empty when the router is gone or has no such route.
std::optional<ip_router::IpRoute> route_to(const Side& from, const Side& to) {
  auto router = from.service->router().lock();
  if (!router) return std::nullopt;
  return router->route_table()->exact_route(ip_router::Ipv6Prefix(to.address().octets(), 128));
}

TEST_F(TwoServices, TheBabelSessionOverTheBusTeachesBothSidesTheOthersRouteOverTheLegacyLink) {
  // Each router's end of the link is named by the neighbour's link-local address, as a legacy
  // channel's interface is, and carries a first route at a worse metric (the channel's first
  // route); Babel then selects the route through that interface at the overlay's metric.
  a.link = std::make_shared<WireEnd>(legacy::link_local_of(b.key()));
  b.link = std::make_shared<WireEnd>(legacy::link_local_of(a.key()));
  a.link->peer = b.link;
  b.link->peer = a.link;
  // Takes the place of join() for the replaced links: each pass registers one side's interface
  // first and then adds the route that points at it.
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto router = from->service->router().lock();
    ASSERT_TRUE(router);
    env.run(router->insert_interface(router->prepare_interface(from->link)));
    // The metric tells the two routes apart: this one reads 1000, and `learned` holds only once
    // the table shows 100 for the same destination.
    const ip_router::IpRoute route{
        .next_hop = from->link->address(),
        .interface = ip_router::InterfaceId::from_interface_address(from->link->address()),
        .metric = 1000,
        .destination = ip_router::Ipv6Prefix(to->address().octets(), 128),
    };
    env.run(router->with_route_table_mut([route](ip_router::RouteTable& t) { t.add_route(route); }));
  }
  // Announced only after both sides have an interface and a first route, because the bus refuses a
  // connect to a peer it has no route to.
  a.mesh->send(transports::MeshEvent::legacy_up(b.key(), false));
  b.mesh->send(transports::MeshEvent::legacy_up(a.key(), false));
  auto learned = [&](const Side& from, const Side& to) {
    auto r = route_to(from, to);
    return r && r->metric == 100u;
  };
  // Waits by virtual time and not by a small number of steps, since the routes are learned through
  // an exchange that depends on timers.
  ASSERT_TRUE(advance_until([&] { return learned(a, b) && learned(b, a); }, std::chrono::seconds(120)));
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // The dereference relies on the wait above, which ended only when both routes existed.
    EXPECT_EQ(route_to(*from, *to)->interface,
              ip_router::InterfaceId::from_interface_address(legacy::link_local_of(to->key())));
  }
  EXPECT_GT(a.link->delivered + b.link->delivered, 0u);
}

// join() is left out on purpose, so neither router has a route to the other side.
TEST_F(TwoServices, AConnectToAPeerWithoutRouteIsRefusedAtOnceWithoutADatagram) {
  // No route yet: the bus refuses without dialling, and says why.
  logging::LogCapture logs;
  int answered = 0;
  std::optional<link2::host::ConnectionError> refused;
  a.service->quic_bus()->connect(b.key(), "chat", link2::host::Reliability::Reliable, false, 0,
                                 link2::host::ResultCallback([&](link2::host::ConnectionResult r) {
                                   ++answered;
                                   if (!r) refused = r.error();
                                 }),
                                 std::nullopt);
  // The clock is not driven between connect and this check, so the answer must have come from
  // within the connect call itself.
  EXPECT_EQ(answered, 1);
  EXPECT_EQ(refused, link2::host::ConnectionError::InvalidTarget);
  EXPECT_EQ(a.link->delivered + b.link->delivered, 0u);
  EXPECT_EQ(logs.count("Failed to find next hop while attempting to initiate a Data Stream connection with peer"), 1u);
}

}  // namespace
}  // namespace zelto::peer::network::service

namespace zelto::peer::network::service {
namespace {

TEST(NetworkServiceFromRegistry, RegistersItsQuicBusAsTheHostsDataStreamEndpoint) {
  auth::client::testing::ClientEnv env;
  auto identity = env.open(auth::identity_config::OfflinePlaygroundIdentityConfig{"app", 7});
  ASSERT_TRUE(identity);
  ASSERT_FALSE(env.registry.register_inner(auth::identity_source::IdentitySource(identity)));
  ASSERT_FALSE(env.registry.register_inner(transports::MeshStateTracker()));
  // Shows the slot empty beforehand, so the endpoint found below can only have been registered by
  // from_registry.
  EXPECT_EQ(env.registry.try_get<link2::host::DatastreamsService>(), nullptr);
  auto service = NetworkService::from_registry(env.registry, nullptr, nullptr);
  auto door = env.registry.try_get<link2::host::DatastreamsService>();
  ASSERT_TRUE(door);
  ASSERT_TRUE(service->quic_bus());
  // The cast turns the bus pointer into its IEndpoint base, so the comparison asks whether both
  // name the same object.
  EXPECT_EQ(door->endpoint.get(), static_cast<link2::host::IEndpoint*>(service->quic_bus().get()));
  (void)env.run(service->shutdown());
  EXPECT_EQ(service->quic_bus(), nullptr) << "shutdown empties the bus cell";
  // Work left over from the service's shutdown is run before the identity it was built on is shut
  // down.
  env.vt.run_until_idle();
  (void)env.run(identity->shutdown());
}

}  // namespace
}  // namespace zelto::peer::network::service
