// Collection operations run inside their spans for the whole operation: an event emitted after the
// operation has awaited storage still carries the span, and the span never stays on the thread
// once the operation is over.
#include <gtest/gtest.h>

#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/collection/eviction.h"

namespace zelto::lume_peer_store::testing::operation_span_test {
namespace {

class OperationSpanTest : public StoreTest {
 protected:
  // The spans of the latest event whose message contains `text`, outermost first.
  std::optional<std::vector<std::string>> spans_of(std::string_view text) const {
    std::optional<std::vector<std::string>> found;
    for (const auto& e : sink_->events()) {
      if (e.message.find(text) != std::string::npos) found = e.spans;
    }
    return found;
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
};

TEST_P(OperationSpanTest, EventsAfterAwaitsCarryTheOperationSpans) {
  commit_rows("cars", {live_row("a", 1), {id_key("bad"), test_support::unhex("0102030405deadbeef"), false}});

  {
    auto txn = read_txn();
    auto bad = run(collection("cars").get(txn, string_id("bad")));
    EXPECT_FALSE(bad.has_value());
  }
  auto undecodable = spans_of("skipping undecodable document during cache retrieval");
  ASSERT_TRUE(undecodable.has_value());
  EXPECT_EQ(*undecodable, std::vector<std::string>{"get"});

  {
    auto txn = write_txn();
    auto any = [](const store::document::Document&) { return true; };
    auto failed = run(collection("cars").evict(txn, string_id("bad"), any));
    EXPECT_FALSE(failed.has_value());
    EXPECT_TRUE(run(std::move(txn).rollback()).has_value());
  }
  // The predicate's decode runs after the table and the row were read.
  auto decode = spans_of("Deserialization of document from raw data failed");
  ASSERT_TRUE(decode.has_value());
  ASSERT_GE(decode->size(), 2u);
  EXPECT_EQ((std::vector<std::string>(decode->begin(), decode->begin() + 2)),
            (std::vector<std::string>{"evict", "evict_inner"}));

  // Nothing stays entered on the test's thread.
  ZLOG_INFO("test", "after the operations");
  auto after = spans_of("after the operations");
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, OperationSpanTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName{});

}  // namespace
}  // namespace zelto::lume_peer_store::testing::operation_span_test
