/*
 * Checks the name set, the per-collection commit map, and the ids and debug text of events. The
 * CommitInfo tests record commits with rising ids, keep copies taken in between as snapshots, and
 * then check that the latest state has moved on while the copies still read what they held.
 */
#include "store/event.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zelto::store::event {
namespace {

// Makes a new string on each call, so a lookup that succeeds below has compared text, not
// pointers.
SharedName name(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(CommitInfo, RecordCommitCopiesOnWrite) {
  auto info = CommitInfo::empty();
  EXPECT_EQ(info.last_commit_id, 0u);
  ASSERT_TRUE(info.collection_commits);
  EXPECT_TRUE(info.collection_commits->empty());

  info.record_commit(7, NameSet{name("a"), name("b")});
  // Copies the pointer to the map, not the map, so it would show commit 9 if record_commit wrote
  // in place.
  auto snapshot = info;
  info.record_commit(9, NameSet{name("b")});

  EXPECT_EQ(info.last_commit_id, 9u);
  EXPECT_EQ(info.collection_commits->at(name("a")), 7u);
  EXPECT_EQ(info.collection_commits->at(name("b")), 9u);
  // The snapshot taken before the second commit still reads the first state.
  EXPECT_EQ(snapshot.last_commit_id, 7u);
  EXPECT_EQ(snapshot.collection_commits->at(name("b")), 7u);
}

// A default CommitInfo has no map, unlike empty(), which has an empty one. Recording must not
// create a map here.
TEST(CommitInfo, WithoutMapOnlyTheIdMoves) {
  CommitInfo info;
  info.record_commit(4, NameSet{name("a")});
  EXPECT_EQ(info.last_commit_id, 4u);
  EXPECT_FALSE(info.collection_commits);
}

TEST(CommitInfo, NamesCompareByTextAndNullIsItsOwnName) {
  NameSet names{name("b"), name("a"), name("b"), nullptr};
  EXPECT_FALSE(names.insert(name("a")));
  EXPECT_TRUE(names.insert(name("c")));
  EXPECT_FALSE(names.insert(nullptr));
  // These are null, a, b and c; the repeated b and the refused inserts add nothing.
  EXPECT_EQ(names.size(), 4u);
  EXPECT_TRUE(names.contains(nullptr));
  EXPECT_TRUE(names.contains(name("b")));
  EXPECT_FALSE(names.contains(name("")));
  EXPECT_TRUE(names.contains_text("b"));
  EXPECT_FALSE(names.contains_text(""));
  EXPECT_FALSE(names.contains_text("d"));
  names.clear();
  EXPECT_TRUE(names.empty());
}

// More collections than the map holds inline: each still reads its own last commit, in later
// commits and in the snapshots taken between them.
TEST(CommitInfo, ManyCollectionsKeepTheirLastCommits) {
  // Gives 3 * 8 = 24 collections besides coll0. Names sort as text, so coll10 goes in before coll2
  // and inserts also land in the middle.
  constexpr std::uint64_t kCollections = 3 * CollectionCommits::kInline;
  auto info = CommitInfo::empty();
  std::vector<CommitInfo> snapshots;
  for (std::uint64_t c = 1; c <= kCollections; ++c) {
    // Each commit changes collection c and, every third, collection 0 again.
    NameSet changed{name("coll" + std::to_string(c))};
    if (c % 3 == 0) changed.insert(name("coll0"));
    info.record_commit(c, std::move(changed));
    snapshots.push_back(info);
  }
  ASSERT_EQ(info.collection_commits->size(), kCollections + 1);
  for (std::uint64_t c = 1; c <= kCollections; ++c) {
    EXPECT_EQ(info.collection_commits->at(name("coll" + std::to_string(c))), c);
    const auto& then = *snapshots[c - 1].collection_commits;
    // coll0 joins at commit 3, so the map has 2 entries after commit 2 and 4 after commit 3.
    EXPECT_EQ(then.size(), c + (c >= 3 ? 1 : 0));
    EXPECT_EQ(then.find(name("coll" + std::to_string(c + 1))), then.end());
    // Integer division finds the last multiple of 3: after commit 8, coll0 reads 8 / 3 * 3 = 6.
    if (c >= 3) EXPECT_EQ(then.at(name("coll0")), c / 3 * 3);
  }
  EXPECT_THROW((void)info.collection_commits->at(name("other")), std::out_of_range);
}

TEST(DatabaseEvent, KindsAndIds) {
  using store_write_transaction_context::TxnOriginator;
  auto s = DatabaseEvent::started(TxnOriginator::internal(), 3);
  ASSERT_NE(s.as_started(), nullptr);
  EXPECT_EQ(s.txn_id(), 3u);
  EXPECT_EQ(s.debug(), "Started(Internal, 3)");
  EXPECT_EQ(DatabaseEvent::rolled_back(5).debug(), "RolledBack(5)");
  ModificationEvent m{ModificationEvent::Kind::Remove, 8, name("c"), types::DocumentId::from_trusted_str("x"), nullptr};
  DatabaseEvent e(m);
  EXPECT_EQ(e.txn_id(), 8u);
  EXPECT_EQ(e.debug(), "Modification(Remove, 8, c)");
}

}  // namespace
}  // namespace zelto::store::event
