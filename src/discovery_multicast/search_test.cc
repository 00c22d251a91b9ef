/*
 * Runs the real search task on a virtual clock with a fake manager that records what it is told.
 * Each test pushes advertisements through the channel, lets the runtime go idle, moves the clock,
 * and then reads the recorded events, reported peers and metric calls. Nothing happens between
 * these steps, so times such as 6900 ms and 200 ms can bracket a deadline exactly.
 */
#include "discovery_multicast/search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "transport_tcp/tcp_client.h"
#include "discovery_multicast/multicast_test_support.h"
#include "transport_tcp/test_fixture.h"

namespace zelto::discovery_multicast::search {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using namespace std::chrono_literals;

// Network id of the searching peer itself; an announce made from it must be taken for our own.
constexpr std::uint32_t kLocalNet = 111;
using testing::announce_of;

// The defaults pass every filter set up by `start`. The sender's UDP port is 5000 and the
// advertised one 4040, so a mix-up of the two would show in the reported address.
protocol::IncomingMessage advert(std::string_view from, std::string announce, std::uint16_t port = 4040,
                                 std::uint32_t adv_ms = 3000, std::string app = "app", std::uint32_t group = 0) {
  return protocol::IncomingMessage{udp::endpoint(make_address(from), 5000),
                                   protocol::MulticastMessage{protocol::ActiveMessage{std::move(app), group,
                                                                                      std::move(announce), port, adv_ms}}};
}

class SearchTest : public ::testing::Test {
 protected:
  // The session is null, which leaves the peer gauge out of these tests. Running until idle brings
  // the task to its first receive.
  void start(SearchLimits limits = {}) {
    transports::LocalDiscoveryAnnounce local;
    local.network_id = transports::NetworkId{kLocalNet};
    auto [tx, rx] = runtime::mpsc::unbounded_channel<protocol::IncomingMessage>();
    sender.emplace(std::move(tx));
    SearchConfig c{"app", 0, local, bed.manager, transports::TransportId{9}, nullptr, bed.registry, limits};
    task.emplace(bed.vt.spawn("search", run_multicast_search(std::move(c), std::move(rx))));
    bed.vt.run_until_idle();
  }
  // On return the message has been fully handled, so its events can be read at once.
  void send(protocol::IncomingMessage m) {
    ASSERT_TRUE(sender->try_send(std::move(m)).has_value());
    bed.vt.run_until_idle();
  }
  // Returns a copy made under the lock, so tests can index it freely.
  std::vector<std::string> events() {
    std::lock_guard lk(bed.fake->mu);
    return bed.fake->events;
  }
  const transport_tcp::TcpClientRemotePeer& reported(std::size_t i) {
    std::lock_guard lk(bed.fake->mu);
    return static_cast<const transport_tcp::TcpClientRemotePeer&>(*bed.fake->peers.at(i));
  }
  std::vector<std::string> addresses(std::size_t i) {
    std::vector<std::string> out;
    for (const auto& a : std::get<transport_tcp::Sockets>(reported(i).connect_method().variant()).addresses) {
      out.push_back(a.address().to_string() + ":" + std::to_string(a.port()));
    }
    // Sorted as text, so expectations do not depend on the order of endpoints in the peer's table.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::size_t counted(std::string_view name) {
    return bed.count_calls("counter_increment zelto.discovery.multicast." + std::string(name) + " 1");
  }

  // Declared first and therefore destroyed last, after the task handle and the sender that were
  // made with it.
  transport_tcp::testing::TcpBed bed;
  std::optional<runtime::mpsc::Sender<protocol::IncomingMessage>> sender;
  std::optional<runtime::JoinHandle<void>> task;
};

TEST_F(SearchTest, APeerIsReportedOnEveryAdvertisementAndGoesSevenSecondsAfterTheLast) {
  start();
  send(advert("127.0.0.2", announce_of(5)));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(addresses(0), std::vector<std::string>{"127.0.0.2:4040"});  // the advertised port
  EXPECT_EQ(reported(0).discovery_info().source, "unknown");
  EXPECT_EQ(reported(0).connection_type(), types::DiscoveredPeerType::Candidate);
  // An interval of 3000 ms keeps an address for 7 seconds. The second advertisement at 3 s moves
  // the deadline from 7 s to 10 s: the peer is still there at 9.9 s and gone at 10.1 s.
  bed.vt.advance(3s);
  send(advert("127.0.0.2", announce_of(5)));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0], events()[1]);  // the same id, reported again
  bed.vt.advance(6900ms);
  EXPECT_EQ(events().size(), 2u);
  bed.vt.advance(200ms);
  ASSERT_EQ(events().size(), 3u);
  EXPECT_TRUE(events()[2].starts_with("disappeared "));
  EXPECT_EQ(counted("advertisements_received"), 2u);
}

TEST_F(SearchTest, ALongIntervalKeepsThePeerSixtySecondsAtMost) {
  start();
  // Twice 40 seconds would be 80, but the cap makes it 60, so the checks stand at 59.9 s and 60.1
  // s.
  send(advert("127.0.0.2", announce_of(5), 4040, 40000));
  bed.vt.advance(59900ms);
  EXPECT_EQ(events().size(), 1u);
  bed.vt.advance(200ms);
  EXPECT_EQ(events().size(), 2u);
}

TEST_F(SearchTest, TwoSourceAddressesAreOnePeerAndTheLastOneLeftIsReportedAgain) {
  start();
  send(advert("127.0.0.2", announce_of(5)));
  bed.vt.advance(1s);
  // Same announce from another source: it joins the existing peer as a second address. The first
  // is due at 7 s, this one at 8 s.
  send(advert("fe80::2", announce_of(5)));
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(addresses(1), (std::vector<std::string>{"127.0.0.2:4040", "fe80::2:4040"}));
  EXPECT_EQ(bed.count_calls("histogram_record zelto.discovery.multicast.addresses_per_peer_count 2"), 1u);
  // The IPv4 address expires first: the peer is reported with the other.
  bed.vt.advance(6500ms);
  ASSERT_EQ(events().size(), 3u);
  // Equal event text means the id did not change when an address was lost.
  EXPECT_EQ(events()[2], events()[0]);
  EXPECT_EQ(addresses(2), std::vector<std::string>{"fe80::2:4040"});
  // Now 8.5 s: the second address has expired too, and only then is the peer reported as gone.
  bed.vt.advance(1s);
  EXPECT_TRUE(events().back().starts_with("disappeared "));
}

TEST_F(SearchTest, ForeignInvalidAndOwnAdvertisementsAreCountedAndNeverReported) {
  start();
  // Makes sure "Q" really is unparsable; otherwise the third message below would not exercise the
  // parse filter.
  ASSERT_FALSE(transports::RemoteDiscoveryAnnounce::from_str("Q").has_value());
  send(advert("127.0.0.2", announce_of(5), 4040, 3000, "other"));
  send(advert("127.0.0.3", announce_of(5), 4040, 3000, "app", 7));
  send(advert("127.0.0.4", "Q"));
  send(advert("127.0.0.5", announce_of(kLocalNet)));
  EXPECT_TRUE(events().empty());
  // One count each shows that a message stops at the first filter it fails; the received counter
  // rises only for those that pass all of them.
  EXPECT_EQ(counted("app_id_mismatches"), 1u);
  EXPECT_EQ(counted("sync_group_mismatches"), 1u);
  EXPECT_EQ(counted("invalid_announces"), 1u);
  EXPECT_EQ(counted("self_discovery_detected"), 1u);
  EXPECT_EQ(counted("advertisements_received"), 0u);
}

TEST_F(SearchTest, ClosingTheChannelEndsTheSearchOnceTheLastAddressExpired) {
  start();
  send(advert("127.0.0.2", announce_of(5)));
  // Dropping the sole sender closes the channel, but one address is still waiting for its expiry,
  // so the task must not end yet.
  sender.reset();
  bed.vt.run_until_idle();
  EXPECT_FALSE(task->is_finished());
  // Past the 7 second lifetime, so the last expiry has been served.
  bed.vt.advance(8s);
  EXPECT_TRUE(task->is_finished());
  EXPECT_TRUE(events().back().starts_with("disappeared "));
}

// Strangers on the link choose what they send: the table must not grow with them.
TEST_F(SearchTest, TheTableIsCappedAndEachSourceIsRateLimited) {
  // Small limits, so each can be reached with a few messages while the clock stands still.
  SearchLimits limits;
  limits.max_peers = 4;
  limits.max_addresses = 2;
  limits.source_burst = 3;
  limits.source_rate_per_sec = 1;
  start(limits);
  // Ten announces from ten sources: four peers kept.
  for (std::uint32_t i = 0; i < 10; ++i) send(advert("10.0.1." + std::to_string(i + 1), announce_of(100 + i)));
  // Announces 100 to 103 fill the table and the other six are refused. Their sources still paid a
  // token, since the rate check comes before the table check.
  EXPECT_EQ(events().size(), 4u);
  // One source flooding one known announce: three get through, then one a second.
  for (int i = 0; i < 10; ++i) send(advert("10.0.1.1", announce_of(100)));
  // Two of this source's three tokens were left, and no time has passed to refill them.
  EXPECT_EQ(events().size(), 4u + 2u);  // its first token was spent above
  bed.vt.advance(1s);
  send(advert("10.0.1.1", announce_of(100)));
  // One second at a rate of 1 gives back one token, hence exactly one more report.
  EXPECT_EQ(events().size(), 7u);
  // One announce from many addresses keeps two of them.
  for (int i = 0; i < 5; ++i) send(advert("10.0.2." + std::to_string(i + 1), announce_of(101)));
  // Announce 101 already had the address it first came from, so one of the five new ones fits and
  // four are refused.
  EXPECT_EQ(addresses(events().size() - 1).size(), 2u);
  // The same counter covers rate-limited sources, a full peer table and a full address list.
  EXPECT_GT(counted("rejected_advertisements"), 0u);
}

}  // namespace
}  // namespace zelto::discovery_multicast::search
