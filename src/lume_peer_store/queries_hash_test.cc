// The queries hash is compared by people across devices, so its input bytes are checked here
// against the hash tool everyone has (`xxhsum -H3`) over a feed laid out by hand.
#include "lume_peer_store/queries_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "lume_peer_store/collection/collection_test_support.h"

namespace zelto::lume_peer_store::testing::queries_hash_test {
namespace {

using queries_hash::OrderedQuery;

std::string hex64(std::uint64_t v) { return fmt::format("{:016x}", v); }

// The bytes the hash of one collection's documents is defined over, built from the documents as
// the collection reads them.
class Feed {
 public:
  void collection(std::string_view name) {
    bytes_.insert(bytes_.end(), name.begin(), name.end());
    bytes_.push_back(0xFF);
  }
  void document(const store::document::Document& doc) {
    auto id = doc.id().bytes();
    bytes_.insert(bytes_.end(), id.begin(), id.end());
    u64(id.size());
    auto summary = doc.crdt().summary();
    ASSERT_TRUE(summary.has_value());
    for (const auto& [actor, counter] : *summary) {
      auto actor_bytes = actor.as_ref();
      std::vector<std::uint8_t> inline_buffer(31, 0);
      std::copy(actor_bytes.begin(), actor_bytes.end(), inline_buffer.begin());
      bytes_.insert(bytes_.end(), inline_buffer.begin(), inline_buffer.end());
      u64(31);
      bytes_.push_back(static_cast<std::uint8_t>(actor_bytes.size()));
      u64(counter);
    }
    u64(summary->size());
    u64(summary->clock_mode() == crdt::ClockMode::Logical ? 1 : 0);
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes bytes_;
};

class QueriesHashTest : public StoreTest {
 protected:
  std::expected<std::uint64_t, store::error::Error> hash(std::vector<OrderedQuery> queries) {
    return run(queries_hash::hash_ordered_queries(store(), queries));
  }
  std::vector<store::document::Document> documents(std::string name) {
    auto txn = read_txn();
    auto coll = collection(std::move(name));
    auto stream = run(coll.documents(txn));
    EXPECT_TRUE(stream.has_value());
    auto docs = run(stream->collect());
    EXPECT_TRUE(docs.has_value());
    return docs.has_value() ? std::move(*docs) : std::vector<store::document::Document>{};
  }
};

TEST_P(QueriesHashTest, EmptyListIsTheHashOfNoBytes) {
  auto h = hash({});
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(hex64(*h), xxhsum_h3({}));
}

// Live documents of each queried collection in key order, filtered where the query has a test;
// tombstones and documents of other collections leave no trace.
TEST_P(QueriesHashTest, HashesIdsAndSummariesOfTheSelectedLiveDocuments) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 2), tombstone_row("c"), live_row("d", 4)});
  commit_rows("people", {live_row("p", 1), live_row("q", 2)});
  commit_rows("other", {live_row("o", 1)});

  auto cars = documents("cars");
  auto people = documents("people");
  ASSERT_EQ(cars.size(), 3u);
  ASSERT_EQ(people.size(), 2u);

  Feed feed;
  feed.collection("cars");
  for (const auto& doc : cars) feed.document(doc);
  feed.collection("people");
  feed.document(people[1]);  // "q"
  feed.collection("empty");

  auto h = hash({{"cars", nullptr}, {"people", std::make_shared<IdIs>("q")}, {"empty", nullptr}});
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(hex64(*h), xxhsum_h3(feed.bytes()));

  // A changed document changes the hash.
  commit_rows("cars", {live_row("b", 3)});
  auto changed = hash({{"cars", nullptr}, {"people", std::make_shared<IdIs>("q")}, {"empty", nullptr}});
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(*changed, *h);
}

// A hash that silently left a document out would tell two devices they agree when they do not,
// so every failure fails the hash.
TEST_P(QueriesHashTest, FailuresFailTheHash) {
  commit_rows("cars", {live_row("a", 1), {id_key("b"), test_support::unhex("0102030405deadbeef"), false}});
  auto undecodable = hash({{"cars", nullptr}});
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().kind(), store::error::Error::Kind::DocumentError) << undecodable.error().message();

  auto bad_name = hash({{"fine", nullptr}, {"", nullptr}});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().kind(), store::error::Error::Kind::InvalidCollectionName);
}

// Pairs of collection and store expression are hashed in their sorted order, whatever order the
// caller lists them in; a predicate selects its documents as the equivalent row test does.
TEST_P(QueriesHashTest, StoreExpressionsHashInSortedOrder) {
  commit_rows("cars", {live_row("a", 1), live_row("b", 2)});
  commit_rows("people", {live_row("p", 1), live_row("q", 2)});
  auto expr = [](std::string_view text) { return *store::query::Expression::compile_old_builder_query(text); };
  using queries_hash::CollectionQuery;
  const std::vector<CollectionQuery> listed = {{"people", expr("_id == 'q'")},
                                               {"cars", expr("true")},
                                               {"people", expr("_id == 'p'")}};
  auto reversed = listed;
  std::reverse(reversed.begin(), reversed.end());
  auto h1 = run(queries_hash::queries_hash(store(), listed));
  auto h2 = run(queries_hash::queries_hash(store(), reversed));
  ASSERT_TRUE(h1.has_value()) << h1.error().message();
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(*h1, *h2);

  // "_id == 'p'" sorts before "_id == 'q'" by text.
  auto expected = hash({{"cars", nullptr}, {"people", std::make_shared<IdIs>("p")}, {"people", std::make_shared<IdIs>("q")}});
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(*h1, *expected);

  // A predicate selects a subset: the hash differs from the whole collection's.
  auto whole = run(queries_hash::queries_hash(store(), {{"people", expr("true")}}));
  auto subset = run(queries_hash::queries_hash(store(), {{"people", expr("_id == 'q'")}}));
  ASSERT_TRUE(whole.has_value() && subset.has_value());
  EXPECT_NE(*whole, *subset);
  EXPECT_EQ(*subset, *hash({{"people", std::make_shared<IdIs>("q")}}));

  auto words = run(queries_hash::queries_hash_mnemonic(store(), listed));
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(*words, queries_hash::mnemonic_of(*h1));
}

INSTANTIATE_TEST_SUITE_P(Backends, QueriesHashTest, ::testing::Values(BackendKind::InMemory, BackendKind::Sqlite),
                         BackendKindName{});

TEST(QueriesHashMnemonic, SixWordsInTwoGroups) {
  const std::regex shape("[a-z]+-[a-z]+-[a-z]+--[a-z]+-[a-z]+-[a-z]+");
  for (std::uint64_t h : {std::uint64_t{0}, std::uint64_t{1}, ~std::uint64_t{0}, std::uint64_t{0x2d06800538d394c2}}) {
    auto words = queries_hash::mnemonic_of(h);
    EXPECT_TRUE(std::regex_match(words, shape)) << words;
  }
  // Little-endian: the low byte decides the first word; zero is the list's first word throughout.
  EXPECT_EQ(queries_hash::mnemonic_of(0), "acrobat-acrobat-acrobat--acrobat-acrobat-acrobat");
  EXPECT_TRUE(queries_hash::mnemonic_of(1).starts_with("africa-"));
}

}  // namespace
}  // namespace zelto::lume_peer_store::testing::queries_hash_test
