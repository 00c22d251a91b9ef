// Two endpoints with real identities (offline-playground link certificates issued for each peer
// key) and the link's own stages: the overlay field sync, then the authenticated stage carrying a
// reliable stream that the other side's acceptor is offered. Overlay connects run the field sync
// first; link-local ones the link handshake, where the control stream stays silent until needed.
#include <gtest/gtest.h>

#include "auth/client/client_test_env.h"
#include "auth/link/peer_address.h"
#include "link2/endpoint/davu_ruv.h"
#include "link2/endpoint/test_loopback.h"
#include "runtime/runtime.h"
#include "test_support/temp_dir.h"

#include <thread>

namespace endpoint_link_stages_test {

using namespace zelto;
using namespace zelto::link2;
namespace ic = auth::identity_config;

struct Peer {
  std::shared_ptr<auth::client::AuthClient> identity;
  std::shared_ptr<endpoint::DavuRuv> bus;
  base::PeerPubkey key() const { return *identity->peer_public_key().borrow(); }
};

boost::asio::ip::address_v6 link_local(int n) {
  auto b = boost::asio::ip::make_address_v6("fe80::").to_bytes();
  b[15] = static_cast<std::uint8_t>(n);
  return boost::asio::ip::address_v6(b);
}

struct Case {
  const char* name;
  bool link_local;
};

class EndpointWithLinkStages : public ::testing::TestWithParam<Case> {};

TEST_P(EndpointWithLinkStages, AReliableConnectReachesTheOtherSidesAcceptor) {
  auth::client::testing::ClientEnv env;
  test_support::TempDir dirs[2];
  auto wire = std::make_shared<endpoint::testing::Loopback>();
  Peer a{env.open(ic::OfflinePlaygroundIdentityConfig{"app", 5}, dirs[0].path()), nullptr};
  Peer b{env.open(ic::OfflinePlaygroundIdentityConfig{"app", 6}, dirs[1].path()), nullptr};
  ASSERT_TRUE(a.identity && b.identity);
  int n = 0;
  for (Peer* p : {&a, &b}) {
    endpoint::DavuRuv::Options o{env.executor, p->identity, nullptr, nullptr, wire, nullptr,
                                 std::nullopt, std::nullopt, {}, 16};
    p->bus = endpoint::DavuRuv::create(std::move(o));
    wire->endpoints[auth::link::PeerAddress::from(p->key()).to_v6()] = p->bus;
    wire->endpoints[link_local(++n)] = p->bus;
  }
  env.vt.run_until_idle();

  int offered = 0;
  std::shared_ptr<host::IStreamCandidate> candidate;
  auto acceptor = b.bus->bind_topic("chat", host::Reliability::Reliable,
                                    host::CandidateCallback([&](std::shared_ptr<host::IStreamCandidate> c) {
                                      ++offered;
                                      candidate = c;
                                      EXPECT_EQ(c->peer_pubkey(), a.key());
                                      EXPECT_EQ(c->topic().str(), "chat");
                                    }));
  ASSERT_TRUE(acceptor);
  int answered = 0;
  std::optional<host::ConnectionError> rejected;
  host::ConnectTarget target = b.key();
  if (GetParam().link_local) {
    target = transports::InterfaceAddressPair{transports::InterfaceAddress{link_local(1).to_bytes()},
                                              transports::InterfaceAddress{link_local(2).to_bytes()}};
  }
  a.bus->connect(target, "chat", host::Reliability::Reliable, false, 0,
                 host::ResultCallback([&](host::ConnectionResult r) {
                   ++answered;
                   if (!r) rejected = r.error();
                 }),
                 std::nullopt);
  // Acceptors are offered on the blocking pool: time moves on only once that work is done, so no
  // expiry overtakes an offer still on its way.
  auto step = [&] {
    env.vt.run_until_idle();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (runtime::outstanding_blocking_work() > 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::yield();
    env.vt.run_until_idle();
  };
  for (int i = 0; i < 4000 && offered == 0 && answered == 0; ++i) {
    step();
    if (offered == 0 && answered == 0 && !env.vt.advance_to_next()) break;
  }
  ASSERT_EQ(offered, 1) << "b's acceptor was offered a's stream (answered " << answered << ")";
  auto stream = candidate->open(std::nullopt, std::nullopt);
  ASSERT_TRUE(stream);
  for (int i = 0; i < 4000 && answered == 0; ++i) {
    step();
    if (answered == 0 && !env.vt.advance_to_next()) break;
  }
  EXPECT_EQ(answered, 1) << "a's connect is answered once b opened the stream";
  EXPECT_EQ(rejected, std::nullopt);
  stream.reset();
  candidate.reset();

  for (Peer* p : {&a, &b}) env.run(p->bus->shutdown());
  acceptor->reset();
  for (Peer* p : {&a, &b}) env.run(p->identity->shutdown());
}

INSTANTIATE_TEST_SUITE_P(Kinds, EndpointWithLinkStages,
                         ::testing::Values(Case{"Overlay", false}, Case{"LinkLocal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace endpoint_link_stages_test
