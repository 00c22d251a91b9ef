// Revocations between two instances over loopback TCP: an entry stored on one reaches the other
// through their revocation channels, and a revocation that matches the connected peer drops its
// connection and keeps it out at the handshake.
// The entries are signed with the openssl tool under the application's shared key, which both
// instances trust as their in-band authority.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "auth/revocation/revocation_test_support.h"
#include "peer/composition/peer.h"
#include "sync_docs/session/session_test_support.h"
#include "core/two_instances_test_support.h"

namespace zelto::two_peers {

// The two instances and their wiring, shared with the benchmarks.
using namespace core::two_instances;
namespace revocation_test {

using namespace std::chrono_literals;
namespace ar = auth::revocation;
namespace rv = peer::revocation;
using sync_docs::machine::testing::ScopedCounters;

std::string now_text() {
  const std::time_t t = std::time(nullptr) + 1;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

class TwoPeersRevocation : public ::testing::Test {
 protected:
  std::shared_ptr<const peer::Peer> peer_of(bool b) { return two.run(b, two.core(b).peer()); }

  std::vector<std::string> stored_ids(bool b) {
    auto service = peer_of(b)->revocation();
    auto found = two.run(b, service->storage()->query_signed({}));
    std::vector<std::string> out;
    if (!found) return out;
    for (const auto& e : found->entries) out.push_back(ar::decode_entry_payload(e.payload)->revocation_id);
    return out;
  }

  std::size_t connected_peers(bool b) {
    auto p = peer_of(b);
    return two.run(b, [](std::shared_ptr<const peer::Peer> p) -> runtime::Task<std::size_t> {
      std::shared_ptr<channels::ChannelRepo> repo;
      {
        auto guard = co_await p->mesh()->read();
        repo = guard->channel_repo();
      }
      co_return (co_await repo->peer_identities()).size();
    }(p));
  }

  // Stores a signed entry on one side, then hands the service a command about it.
  void issue_on(bool b, const std::string& id, const std::string& filter, std::uint64_t commit, bool check) {
    auto signed_entry = authority.sign(ar::testing::payload(id, filter, "test revocation", now_text(), commit));
    auto entry = ar::decode_entry_payload(signed_entry.payload);
    ASSERT_TRUE(entry.has_value());
    auto service = peer_of(b)->revocation();
    std::vector<std::pair<ar::RevocationEntry, ar::SignedRevocationEntry>> pairs{{*entry, signed_entry}};
    auto stored = two.run(b, service->storage()->process_input(std::move(pairs)));
    ASSERT_TRUE(stored.has_value() && stored->size() == 1u);
    ASSERT_TRUE(two.run(b, service->storage()->advance_max_gp_commit_id(commit)).has_value());
    rv::RevocationCommand command = check ? rv::RevocationCommand(rv::CheckAndPropagate{*entry})
                                          : rv::RevocationCommand(rv::Propagate{});
    ASSERT_TRUE(two.run(b, service->send(std::move(command))));
  }

  bool sync_one(const std::string& id) {
    if (!two.execute(false, "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ({'_id': '" + id + "'})")) {
      return false;
    }
    return two.wait_until(
        [&] {
          for (const auto& d : two.documents(true)) {
            if (d.find(id) != std::string::npos) return true;
          }
          return false;
        },
        30s);
  }

  ScopedCounters counters;
  Instances two;
  // The application's key, the in-band authority both instances trust.
  ar::testing::Authority authority{[] {
    auto config = wiring::config_in("/nonexistent");
    const auto& mode = std::get<core::ZeltoConfigConnect::LumePeersOnly>(config.connect.mode);
    return mode.private_key->to_vec();
  }()};
};

TEST_F(TwoPeersRevocation, AnEntryPropagatesAndARevokedPeerIsDroppedAndRefused) {
  ASSERT_TRUE(sync_one("before"));
  EXPECT_EQ(peer_of(false)->revocation()->peer_task_count(), 1u);
  EXPECT_EQ(peer_of(true)->revocation()->peer_task_count(), 1u);

  // An entry that matches nobody travels from A to B and is kept there.
  issue_on(false, "nobody", "userID = 'nobody'", 1, false);
  ASSERT_TRUE(two.wait_until([&] { return stored_ids(true) == std::vector<std::string>{"nobody"}; }, 30s));
  EXPECT_EQ(connected_peers(false), 1u);

  // One that matches every peer drops B's connection on A, and A refuses it when it comes back.
  const std::uint64_t rejects_before = counters->total("zelto.peer.revocation_connection_rejects");
  issue_on(false, "everyone", "true", 2, true);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (connected_peers(false) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(connected_peers(false), 0u);
  const auto refused = std::chrono::steady_clock::now() + 30s;
  while (counters->total("zelto.peer.revocation_connection_rejects") == rejects_before &&
         std::chrono::steady_clock::now() < refused) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(counters->total("zelto.peer.revocation_connection_rejects"), rejects_before);
  EXPECT_EQ(connected_peers(false), 0u);
}

}  // namespace revocation_test
}  // namespace zelto::two_peers
