// A bulk sync from A to an empty B, with the control traffic of the link watched while B works
// through it: no physical connection may time out waiting for its peer, and a close in the middle
// of the bulk ends within a few seconds and leaves both stores to finish the sync once reopened.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/session/session_test_support.h"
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
void write_bulk(Instances& two) {
  two.stop_sync(true);
  const std::string body(kBodyBytes, 'x');
  for (int start = 0; start < kDocuments; start += kPerStatement) {
    std::string text = "INSERT INTO " + std::string(kCollection) + " DOCUMENTS ";
    for (int i = start; i < start + kPerStatement; ++i) {
      if (i != start) text += ", ";
      text += "({'_id': 'd-" + std::to_string(i) + "', 'body': '" + body + "'})";
    }
    auto written = two.execute(false, text);
    ASSERT_TRUE(written.has_value()) << written.error();
  }
}

bool b_has_everything(Instances& two, std::chrono::milliseconds limit) {
  return two.wait_until([&] { return two.document_count(true) == static_cast<std::uint64_t>(kDocuments); }, limit);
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

}  // namespace bulk_test
}  // namespace zelto::two_peers
