// How a session pair recovers from stored state it cannot use, and how it stops for good:
//  - a stored stream record that no longer decodes makes its session start over (the stored
//    state reset), the remote then finds the session forgotten and resets too, and the stores
//    converge again with everything written meanwhile;
//  - a local subscription that cannot be compiled disables replication: the peer that finds it
//    sends one Disable, its remote echoes none, and both erase what they stored for each other
//    (the metadata table read back with the sqlite3 tool).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer_stack.h"
#include "sync_docs/metadata/records/record_keys.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "test_support/run.h"

namespace zelto::sync_sessions_test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kCollsRecovery{"cars"};
constexpr std::string_view kStartedOver = "resetting local session metadata to avoid unintended behavior";

std::size_t count_lines(const logging::CaptureSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) n += e.message == message ? 1 : 0;
  return n;
}

TEST(SyncSessionsRecovery, AStoredRecordThatNoLongerDecodesResetsAndBothConverge) {
  // The stream records of either direction (inbound "N", outbound "o").
  for (const char* record : {"N", "o"}) {
    SCOPED_TRACE(record);
    VirtualPump pump;
    Pair p(pump);
    p.a.subscribe("cars");
    p.b.subscribe("cars");
    p.a.side.put("cars", "a1", R"({"v":1})");
    p.b.side.put("cars", "b1", R"({"v":1})");
    ASSERT_TRUE(p.connect()) << p.connect_error;
    ASSERT_TRUE(p.settle());
    ASSERT_TRUE(p.converged(kCollsRecovery));
    p.disconnect();

    // A well-formed CBOR item of the wrong shape: the text "garbage".
    const std::vector<std::uint8_t> garbage = {0x67, 'g', 'a', 'r', 'b', 'a', 'g', 'e'};
    ASSERT_TRUE(p.a.with_metadata([&](sync_docs::metadata::Transaction& txn) -> runtime::Task<bool> {
      auto put = co_await txn.documents_meta_mut().put_raw(txn.write_backend(), sync_docs::metadata::path_of(record),
                                                           garbage);
      co_return put.has_value();
    }));
    p.a.side.put("cars", "a2", R"({"v":2})");
    p.b.side.put("cars", "b2", R"({"v":2})");

    auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
    logging::ScopedSinks sinks({sink});
    ScopedCounters counters;
    Trace t;
    ASSERT_TRUE(p.connect()) << p.connect_error;
    t.attach(p);
    ASSERT_TRUE(p.settle()) << describe(t.steps);
    EXPECT_TRUE(p.converged(kCollsRecovery)) << describe(t.steps);
    EXPECT_EQ(p.b.side.dump(kCollsRecovery)["cars"].size(), 4u);
    EXPECT_EQ(count_lines(*sink, kStartedOver), 1u);
    EXPECT_GE(counters->total(kResets), 1u) << describe(t.steps);
    EXPECT_EQ(counters->total(kErrorsSend) + counters->total(kErrorsRecv), 0u);
    EXPECT_FALSE(p.carrier->end(0).has_value());
  }
}

// Rows of the metadata table of the pair's session storage, as the sqlite3 tool counts them.
std::string stored_rows(Peer& peer) {
  std::filesystem::path dir;
  EXPECT_TRUE(peer.with_storage([&](sync_docs::storage::ClaimedSessionStorage& s) -> runtime::Task<bool> {
    dir = s.config().metadata_dir();
    co_return true;
  }));
  std::string out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    char head[16] = {};
    in.read(head, sizeof head);
    if (std::string_view(head, 15) != "SQLite format 3") continue;
    out += test_support::run_checked("sqlite3 -readonly " + test_support::shell_quote(entry.path().string()) +
                                     " 'SELECT count(*) FROM documents_meta'");
  }
  return out;
}
// Regular files left in the pair's update-file directory.
std::size_t update_files(Peer& peer) {
  std::filesystem::path dir;
  EXPECT_TRUE(peer.with_storage([&](sync_docs::storage::ClaimedSessionStorage& s) -> runtime::Task<bool> {
    dir = s.config().blob_dir();
    co_return true;
  }));
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    n += it->is_regular_file() ? 1 : 0;
  }
  return n;
}

TEST(SyncSessionsRecovery, AnUncompilableSubscriptionDisablesOnceAndErasesBothSides) {
  VirtualPump pump;
  ScopedCounters counters;
  Pair p(pump);
  p.a.subscribe("cars");
  // Not an expression of the older query language.
  p.b.subscribe("cars", "make == == (");
  for (int i = 0; i < 5; ++i) p.a.side.put("cars", "a" + std::to_string(i), R"({"make":"x"})");
  ASSERT_TRUE(p.connect()) << p.connect_error;
  Trace t;
  t.attach(p);
  ASSERT_TRUE(p.settle()) << describe(t.steps);

  const auto disables = t.of(1, true, "Disable");
  ASSERT_EQ(disables.size(), 1u) << describe(t.steps);
  EXPECT_TRUE(t.of(0, true, "Disable").empty()) << describe(t.steps);
  EXPECT_EQ(t.of(0, false, "Disable").size(), 1u);
  EXPECT_EQ(counters->keyed("zelto.replication.session_disables{cause=\"uncompilable_subscription\"}"), 1u);
  EXPECT_EQ(counters->keyed("zelto.replication.session_disables{cause=\"remote_disable\"}"), 1u);
  EXPECT_EQ(counters->total(kErrorsSend) + counters->total(kErrorsRecv), 0u);
  // Whatever arrives now is dropped, and neither side has anything more to say.
  p.a.side.put("cars", "late", R"({"make":"y"})");
  ASSERT_TRUE(p.settle());
  EXPECT_EQ(t.of(1, true, "Disable").size(), 1u);
  EXPECT_FALSE(p.carrier->end(0).has_value());
  EXPECT_FALSE(p.carrier->end(1).has_value());
  p.disconnect();

  for (Peer* peer : {&p.a, &p.b}) {
    SCOPED_TRACE(peer->side.name());
    EXPECT_EQ(stored_rows(*peer), "0\n");
    EXPECT_EQ(update_files(*peer), 0u);
  }
}

}  // namespace
}  // namespace zelto::sync_sessions_test
