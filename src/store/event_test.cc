#include "store/event.h"

#include <gtest/gtest.h>

namespace zelto::store::event {
namespace {

SharedName name(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

TEST(CommitInfo, RecordCommitCopiesOnWrite) {
  auto info = CommitInfo::empty();
  EXPECT_EQ(info.last_commit_id, 0u);
  ASSERT_TRUE(info.collection_commits);
  EXPECT_TRUE(info.collection_commits->empty());

  info.record_commit(7, NameSet{name("a"), name("b")});
  auto snapshot = info;
  info.record_commit(9, NameSet{name("b")});

  EXPECT_EQ(info.last_commit_id, 9u);
  EXPECT_EQ(info.collection_commits->at(name("a")), 7u);
  EXPECT_EQ(info.collection_commits->at(name("b")), 9u);
  // The snapshot taken before the second commit still reads the first state.
  EXPECT_EQ(snapshot.last_commit_id, 7u);
  EXPECT_EQ(snapshot.collection_commits->at(name("b")), 7u);
}

TEST(CommitInfo, WithoutMapOnlyTheIdMoves) {
  CommitInfo info;
  info.record_commit(4, NameSet{name("a")});
  EXPECT_EQ(info.last_commit_id, 4u);
  EXPECT_FALSE(info.collection_commits);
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
