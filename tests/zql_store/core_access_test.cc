// The adapter against the real store: what the engine's scans, reads and writes get from it.
#include "zql_store/store_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "zql/plan/scan_descriptor.h"
#include "zql_store/store_fixture.h"

namespace zelto::zql_store {
namespace {

using testing::json;
using testing::normalised;
using types::Value;
namespace engine = zql::engine;

using AdapterTest = testing::StoreFixture;

// Every item of a scan as the object it reads as, then the text of an error if one ends it.
runtime::Task<std::vector<std::string>> scan_texts(engine::ScanReceiver& receiver) {
  std::vector<std::string> out;
  while (true) {
    auto received = co_await receiver.receive();
    if (!received) break;
    if (!received->has_value()) {
      out.push_back("error: " + received->error().message());
      continue;
    }
    out.push_back(types::to_json_string(Value::object(*(*received)->to_value_object())));
  }
  co_return out;
}

// Every entry of an index scan as "id:[keys]".
runtime::Task<std::vector<std::string>> entry_texts(engine::IndexEntryReceiver& receiver) {
  std::vector<std::string> out;
  while (true) {
    auto received = co_await receiver.receive();
    if (!received) break;
    if (!received->has_value()) {
      out.push_back("error: " + received->error().message());
      continue;
    }
    out.push_back(types::to_json_string((*received)->id) + ":" +
                  types::to_json_string(Value::array((*received)->keys)));
  }
  co_return out;
}

zql::plan::ScanDescriptor full_scan() {
  return zql::plan::ScanDescriptor{std::nullopt, std::nullopt,
                                   zql::plan::ScanOperation::collection(zql_shared::ScalarExpr::literal(Value(true)),
                                                                        zql_shared::OnUnknownType::Register)};
}

bool producers_end() {
  for (int i = 0; i < 500 && live_producers() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return live_producers() == 0;
}

TEST_F(AdapterTest, ScansGiveTheLiveDocumentsInIdOrder) {
  put("people", {R"({"_id":"c","x":3})", R"({"_id":"a","x":1,"tags":["t"]})", R"({"_id":"b","x":2})"});
  auto people = access("people");
  auto removed = run(people->remove({*types::DocumentId::try_from_value(Value("b"))}, zql_shared::ast::RemoveMode::Delete));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();

  auto receiver = run(people->collection_scan(full_scan()));
  ASSERT_TRUE(receiver.has_value());
  EXPECT_EQ(run(scan_texts(**receiver)), (std::vector<std::string>{R"({"_id":"a","tags":["t"],"x":1})",
                                                                   R"({"_id":"c","x":3})"}));
  EXPECT_TRUE(producers_end());
  // A collection that was never written is empty, not an error.
  auto none = run(access("never_written")->collection_scan(full_scan()));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(run(scan_texts(**none)).empty());
  EXPECT_EQ(run(people->collection_count(std::nullopt)), Value::u64(2));
}

// A reader that stops mid-stream ends the producer even while the exchange is full.
TEST_F(AdapterTest, AStoppedScanLeavesNoProducerBehind) {
  std::vector<std::string> docs;
  for (int i = 0; i < 1000; ++i) docs.push_back(R"({"_id":)" + std::to_string(i) + R"(,"x":)" + std::to_string(i) + "}");
  put("many", docs);
  auto receiver = run(access("many")->collection_scan(full_scan()));
  ASSERT_TRUE(receiver.has_value());
  auto first = run((*receiver)->receive());
  ASSERT_TRUE(first && first->has_value());
  (*receiver)->stop();
  EXPECT_TRUE(producers_end());
  receiver->reset();
}

TEST_F(AdapterTest, GetByIdAnswersEachIdAskedInTheOrderAsked) {
  put("people", {R"({"_id":"a","x":1})", R"({"_id":"b","x":2})", R"({"_id":7,"x":7})"});
  struct Case {
    std::string ids;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {R"(["b","a","b"])", {R"("b")", R"("a")", R"("b")"}},
      {R"(["absent","a"])", {R"("a")"}},
      {R"([7,"7"])", {"7"}},
      {R"([])", {}},
  };
  for (const auto& c : cases) {
    auto got = run(access("people")->get_by_id(json(c.ids).array_ref()));
    ASSERT_TRUE(got.has_value()) << c.ids;
    std::vector<std::string> ids;
    for (const auto& item : *got) ids.push_back(types::to_json_string(item.id_as_value()));
    EXPECT_EQ(ids, c.found) << c.ids;
  }
}

zql_shared::SpanBound included(std::uint64_t n) { return zql_shared::SpanBound::included(zql_shared::SpanValue(types::ValueOrd(Value::u64(n)))); }
zql_shared::SpanBound excluded(std::uint64_t n) { return zql_shared::SpanBound::excluded(zql_shared::SpanValue(types::ValueOrd(Value::u64(n)))); }

TEST_F(AdapterTest, IndexesAreCreatedListedScannedAndDropped) {
  put("people", {R"({"_id":"a","x":3})", R"({"_id":"b","x":1})", R"({"_id":"c","x":2})", R"({"_id":"d","y":0})",
                 R"({"_id":"e","x":2})"});
  auto indexer = access("people")->indexer();
  ASSERT_TRUE(indexer);
  auto created = run(indexer->create_index("by_x", {zql_shared::IndexKey{zql_shared::IndexPath::top_level("x")}}));
  ASSERT_TRUE(created.has_value()) << created.error().message();

  auto all = run(indexer->list_indexes({}));
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().index_name, "by_x");
  EXPECT_TRUE(run(indexer->list_indexes({zql_shared::IndexPath::top_level("y")}))->empty());
  EXPECT_FALSE(run(indexer->index_by_name("by_y")).has_value());

  auto index = run(indexer->index_by_name("by_x"));
  ASSERT_TRUE(index.has_value());
  using B = zql_shared::SpanBound;
  struct Case {
    std::string name;
    zql_shared::Span span;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"[2, 3)", {included(2), excluded(3)}, {R"("c":[2])", R"("e":[2])"}},
      {"(1, 3]", {excluded(1), included(3)}, {R"("c":[2])", R"("e":[2])", R"("a":[3])"}},
      {"(-, 1]", {B::unbounded(), included(1)}, {R"("b":[1])"}},
      {"[4, -)", {included(4), B::unbounded()}, {R"("d":[null])"}},
      {"everything", {B::unbounded(), B::unbounded()},
       {R"("b":[1])", R"("c":[2])", R"("e":[2])", R"("a":[3])", R"("d":[null])"}},
  };
  for (const auto& c : cases) {
    std::vector<zql_shared::Span> spans{c.span};
    auto receiver = run((*index)->index_scan(spans));
    ASSERT_TRUE(receiver.has_value()) << c.name;
    EXPECT_EQ(run(entry_texts(**receiver)), c.entries) << c.name;
  }
  EXPECT_TRUE(producers_end());

  ASSERT_TRUE(run(indexer->drop_index("by_x")).has_value());
  EXPECT_FALSE(run(indexer->index_by_name("by_x")).has_value());
  EXPECT_FALSE(run(indexer->drop_index("by_x")).has_value());
}

zql_shared::MapMutators set_x(std::uint64_t x) {
  zql_shared::MapMutators m;
  m.emplace("x", zql_shared::Mutator{zql_shared::mutators::SetValue{Value::u64(x)}});
  return m;
}

TEST_F(AdapterTest, WritesReachTheStore) {
  put("people", {R"({"_id":"a","x":1})", R"({"_id":"b","x":2})"});
  auto people = access("people");
  auto id = [](const char* s) { return *types::DocumentId::try_from_value(Value(s)); };
  using zql::resolver::modification::ConflictStrategy;

  auto inserted = run(people->insert({{id("n"), set_x(9)}}, ConflictStrategy::Fail));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message();
  ASSERT_EQ(inserted->rows.size(), 1u);
  EXPECT_EQ(inserted->rows.front().id(), id("n"));
  EXPECT_EQ(normalised(stored("people", Value("n"))), json(R"({"_id":"n","x":9})"));
  // The same id again fails under Fail and changes nothing.
  EXPECT_FALSE(run(people->insert({{id("n"), set_x(10)}}, ConflictStrategy::Fail)).has_value());
  EXPECT_EQ(normalised(stored("people", Value("n"))), json(R"({"_id":"n","x":9})"));

  auto rows = run(people->get_by_id({Value("a"), Value("gone")}));
  ASSERT_TRUE(rows.has_value());
  std::vector<std::pair<zql::value::Item, zql_shared::MapMutators>> updates;
  updates.emplace_back(*zql::value::Item::new_from_scan_item("people", rows->front()), set_x(5));
  auto updated = run(people->update(std::move(updates)));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->size(), 1u);
  EXPECT_EQ(normalised(stored("people", Value("a"))), json(R"({"_id":"a","x":5})"));

  struct Case {
    zql_shared::ast::RemoveMode mode;
    std::vector<types::DocumentId> ids;
    std::vector<types::DocumentId> removed;
  };
  const Case cases[] = {
      {zql_shared::ast::RemoveMode::Delete, {id("a"), id("absent")}, {id("a")}},
      {zql_shared::ast::RemoveMode::Evict, {id("b")}, {id("b")}},
  };
  for (const auto& c : cases) {
    auto removed = run(people->remove(c.ids, c.mode));
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(removed->ids, c.removed);
    for (const auto& gone : c.removed) EXPECT_TRUE(stored("people", gone.to_value()).is_null());
  }
  auto refused = run(people->remove({id("n")}, zql_shared::ast::RemoveMode::Tombstone));
  ASSERT_FALSE(refused.has_value());
  EXPECT_FALSE(stored("people", Value("n")).is_null());
}

}  // namespace
}  // namespace zelto::zql_store
