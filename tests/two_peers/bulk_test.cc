// A bulk sync from A to an empty B, with the control traffic of the link watched while B works
// through it: no physical connection may time out waiting for its peer, and a close in the middle
// of the bulk ends within a few seconds and leaves both stores to finish the sync once reopened.
// B holds no more of the bulk's diffs at once than the batches in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/session/session_test_support.h"
#include "sync_docs/update/integrate/store_sender.h"
#include "test_support/threads.h"
#include "core/two_instances_test_support.h"

namespace zelto::two_peers {

// The two instances and their wiring, shared with the benchmarks.
using namespace core::two_instances;
namespace bulk_test {

using namespace std::chrono_literals;
using sync_docs::machine::testing::ScopedCounters;

constexpr std::string_view kTimeouts = "zelto.multiplexer.phy.recv.timeout_count";

// Enough documents that B's integration of the bulk holds its workers for longer than the
// session time-out of the link (seven and a half seconds) under the sanitizers.
constexpr int kDocuments = 20000;
constexpr std::size_t kBodyBytes = 1000;
constexpr int kPerStatement = 500;

// Writes the bulk on A while B does not sync.
void write_bulk(Instances& two, int documents = kDocuments) {
  two.stop_sync(true);
  const std::string body(kBodyBytes, 'x');
  for (int start = 0; start < documents; start += kPerStatement) {
    std::string text = "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ";
    for (int i = start; i < start + kPerStatement; ++i) {
      if (i != start) text += ", ";
      text += "({'_id': 'd-" + std::to_string(i) + "', 'body': '" + body + "'})";
    }
    auto written = two.execute(false, text);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
}

bool b_has_everything(Instances& two, std::chrono::milliseconds limit, int documents = kDocuments) {
  return two.wait_until([&] { return two.document_count(true) == static_cast<std::uint64_t>(documents); }, limit);
}

// B is closed while the bulk is under way; both sides close within a few seconds, and once
// reopened they finish the sync to equal stores. No link times out on either side meanwhile,
// however long B's integration holds its workers.
TEST(BulkSync, KeepAlivesFlowAndACloseDoesNotWaitForTheIntegration) {
  ScopedCounters counters;
  Instances two;
  write_bulk(two);
  if (HasFatalFailure()) return;

  // B closes once it has begun to take in the received update file.
  auto seen = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::add_sink(seen);
  two.start_sync(true);
  const bool integrating = test_support::eventually(
      [&] {
        for (const auto& e : seen->events())
          if (e.message == "processing received update file") return true;
        return false;
      },
      600s);
  logging::remove_sink(seen.get());
  ASSERT_TRUE(integrating);
  EXPECT_LT(two.reopen(true), 5s);
  EXPECT_LT(two.reopen(false), 5s);

  ASSERT_TRUE(b_has_everything(two, 600s));
  EXPECT_EQ(two.documents(true), two.documents(false));
  EXPECT_EQ(counters->total(kTimeouts), 0u);
}

// The batches of B's integration cut at 64 KiB: the bulk's 5 MB reach B's store through at most
// the four batches in flight (the one the file's reader gathers, the one waiting for the store
// task, the one the task works through and its merge batch), each up to the limit and one more
// diff, and none of them is left counted once B holds everything.
TEST(BulkSync, TheReceiverHoldsNoMoreThanTheBatchesInFlight) {
  constexpr int kBulk = 5000;
  constexpr std::uint64_t kLimit = 64 * 1024;
  // A diff of one document of the bulk, its CRDT framing included, is well under this.
  constexpr std::uint64_t kLargestDiff = 4096;
  struct Limit {
    Limit() { ::setenv("ZELTO_DIFF_BATCH_MEMORY_LIMIT_BYTES", std::to_string(kLimit).c_str(), 1); }
    ~Limit() { ::unsetenv("ZELTO_DIFF_BATCH_MEMORY_LIMIT_BYTES"); }
  } limit;
  Instances two;
  write_bulk(two, kBulk);
  if (HasFatalFailure()) return;

  namespace update = sync_docs::update;
  update::reset_most_held_diffs();
  two.start_sync(true);
  ASSERT_TRUE(b_has_everything(two, 600s, kBulk));
  const auto most = update::most_held_diffs();
  EXPECT_GT(most.diffs, 0u);
  EXPECT_LT(most.diffs, static_cast<std::uint64_t>(kBulk) / 4);
  EXPECT_LE(most.bytes, 4 * (kLimit + kLargestDiff)) << most.diffs << " diffs held at most";
  RecordProperty("most_held_diffs", std::to_string(most.diffs));
  RecordProperty("most_held_bytes", std::to_string(most.bytes));
  EXPECT_TRUE(test_support::eventually([] { return update::held_diffs_now().diffs == 0; }, 10s));
  EXPECT_EQ(update::held_diffs_now().bytes, 0u);
}

}  // namespace bulk_test
}  // namespace zelto::two_peers
