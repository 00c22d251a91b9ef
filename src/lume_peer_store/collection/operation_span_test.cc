// Collection operations run inside their spans for the whole operation: an event emitted after the
// operation has awaited storage still carries the span, and the span never stays on the thread
// once the operation is over.
#include <gtest/gtest.h>

#include "lume_peer_store/collection/collection_test_support.h"
#include "lume_peer_store/collection/eviction.h"
#include "zql/resolver/records/modification.h"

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

// An INSERT reads the stored versions, tombstones included, in the span of that read; a DELETE
// reads only the live documents, a read without a span of its own.
TEST_P(OperationSpanTest, TheMultiReadsOfInsertAndDeleteTellTheirKinds) {
  commit_rows("cars", {live_row("a", 1), tombstone_row("t"),
                       {id_key("bad"), test_support::unhex("0102030405deadbeef"), false}});
  const std::vector<types::DocumentId> ids{string_id("a"), string_id("t"), string_id("bad")};

  {
    auto txn = write_txn();
    auto removed = run(collection("cars").remove_docs_batch(txn, ids));
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    // The stored tombstone is not read again, the row that does not decode is skipped.
    ASSERT_EQ(removed->size(), 1u);
    EXPECT_EQ((*removed)[0], string_id("a"));
    EXPECT_TRUE(run(std::move(txn).rollback()).has_value());
  }
  auto by_ids = spans_of("skipping undecodable document during read by ids");
  ASSERT_TRUE(by_ids.has_value());
  EXPECT_EQ(*by_ids, std::vector<std::string>{"remove_docs_batch"});
  EXPECT_FALSE(spans_of("skipping undecodable document during cache retrieval").has_value());

  {
    auto txn = write_txn();
    std::map<types::DocumentId, zql_shared::MapMutators> mutations;
    for (const auto& id : ids) mutations.emplace(id, zql_shared::MapMutators{});
    auto written = run(collection("cars").exec_mutations(
        txn, std::move(mutations), zql::resolver::modification::ConflictStrategy::InsertIfAbsent,
        crdt::CRDTVersion::V6));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_TRUE(run(std::move(txn).rollback()).has_value());
  }
  auto with_tombstones = spans_of("skipping undecodable document during cache retrieval");
  ASSERT_TRUE(with_tombstones.has_value());
  EXPECT_EQ(*with_tombstones, (std::vector<std::string>{"exec_mutations", "get_multiple_with_tombstone"}));
}

// The live change scan is the tombstone-inclusive one with its tombstones dropped: what it reports
// carries that scan's span.
TEST_P(OperationSpanTest, TheLiveChangeScanRunsInTheChangeScanSpan) {
  commit_rows("cars", {live_row("a", 1), {id_key("bad"), test_support::unhex("0102030405deadbeef"), false}});
  {
    auto txn = read_txn();
    auto stream = run(collection("cars").changed(txn, 0, false));
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    EXPECT_EQ(run(stream->collect_items()).size(), 1u);
  }
  auto skipped = spans_of("skipping undecodable document during cache retrieval");
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(*skipped, std::vector<std::string>{"changed_with_tombstones"});
}

INSTANTIATE_TEST_SUITE_P(Backends, OperationSpanTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName{});

}  // namespace
}  // namespace zelto::lume_peer_store::testing::operation_span_test
