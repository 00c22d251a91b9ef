// The document session as an overlay stream carries it, between two peers' real doc-sync sessions
// whose messages a test hands across one by one: a message that does not decode is dropped with a
// warning and the session goes on with the next, up to both stores holding the same documents.
#include "peer/overlay/doc_sync_stream.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "peer/service/session/session_test_support.h"
#include "peer/service/session/unified_session.h"
#include "sync_docs/session/session_test_support.h"

namespace zelto::peer::overlay {
namespace {

using namespace std::chrono_literals;
namespace mt = sync_docs::machine::testing;

constexpr std::string_view kGarbledWarning = "session failed to decode received message";

link2::host::SharedBytes stream_message(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TEST(DocSyncStreamSession, AGarbledMessageIsDroppedAndTheNextOnesAreProcessed) {
  const std::vector<std::string> collections{"cars"};
  mt::VirtualPump pump;
  mt::SessionPair<service::session::testing::UnifiedStack> pair(pump);
  pair.a.subscribe("cars");
  pair.b.subscribe("cars");
  pair.a.side.put("cars", "a1", R"({"make":"volvo"})");
  pair.b.side.put("cars", "b1", R"({"make":"fiat"})");

  const mt::ConnectOptions options{};
  std::optional<service::session::UnifiedSyncSession> unified[2];
  for (int side : {0, 1}) {
    auto made = pump.run(mt::make_doc_session(pair.peer(side), options, std::nullopt));
    ASSERT_TRUE(made.has_value()) << made.error();
    unified[side].emplace(std::move(*made));
  }
  std::optional<DocSyncStreamSession> streams[2];
  for (int side : {0, 1}) streams[side].emplace(*unified[side], options.version);

  logging::LogCapture capture;
  // Before anything else reaches B: bytes that are no replication message, then an empty message.
  for (auto garbled : {std::vector<std::uint8_t>{0xFF, 0x00, 0x13, 0x37}, std::vector<std::uint8_t>{}}) {
    auto taken = pump.run(streams[1]->receive(stream_message(std::move(garbled))));
    EXPECT_TRUE(taken.has_value()) << taken.error();
  }
  EXPECT_EQ(capture.count(kGarbledWarning), 2u);

  int delivered = 0;
  for (int round = 0; round < 2000 && !pair.converged(collections); ++round) {
    bool moved = false;
    for (int side : {0, 1}) {
      auto next = pump.run(streams[side]->next_message(kMaxMessageSize));
      ASSERT_TRUE(next.has_value()) << next.error();
      if (!*next) continue;
      ASSERT_FALSE((*next)->encode_error.has_value()) << *(*next)->encode_error;
      auto taken = pump.run(streams[1 - side]->receive(stream_message(std::move((*next)->bytes))));
      ASSERT_TRUE(taken.has_value()) << taken.error();
      ++delivered;
      moved = true;
    }
    if (!moved) pump.pass(1s);
  }
  EXPECT_TRUE(pair.converged(collections)) << pair.describe_sessions();
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(capture.count(kGarbledWarning), 2u);
  for (auto& s : streams) s.reset();
  for (auto& u : unified) u.reset();
}

}  // namespace
}  // namespace zelto::peer::overlay
