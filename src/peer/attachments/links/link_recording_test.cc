#include "peer/attachments/links/link_recording.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_in_memory/flaky_backend_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/attachments/links/links_test_support.h"

namespace zelto::peer::attachments::links {
namespace link_recording_test {

using namespace testing;

// Link recording over a real document store and a metadata store whose commits fail on demand.
class LinkRecordingTest : public ::testing::Test {
 protected:
  LinkRecordingTest() {
    auto opened = fx.inst.run(AttachmentMetadata::over(flaky));
    EXPECT_TRUE(opened.has_value());
    target.metadata = *opened;
    target.entries = &entries;
    target.params = fx.inst.registry().get<configuration::ParameterStore>();
    target.on_queue_changed = [this] { ++woken; };
  }

  Link link(const char* coll, const char* id, std::uint8_t a, std::uint64_t len) {
    return Link{std::make_shared<const std::string>(coll), doc(id), att(a), len};
  }
  MetaResult<void> add(std::vector<Link> batch) { return fx.inst.run(add_doc_links(target, batch)); }

  std::optional<Attachment> record(std::uint8_t a) {
    return fx.inst.run([](LinkTarget t, types::AttachmentId id) -> runtime::Task<std::optional<Attachment>> {
      auto txn = co_await t.metadata->read_transaction();
      auto r = co_await t.metadata->get_attachment(**txn, id);
      co_return *r;
    }(target, att(a)));
  }
  // The queue as "class:last id byte" entries.
  std::vector<std::string> queue() {
    return fx.inst.run([](LinkTarget t) -> runtime::Task<std::vector<std::string>> {
      std::vector<std::string> out;
      auto txn = co_await t.metadata->read_transaction();
      auto stream = co_await t.metadata->queue_stream(**txn, std::nullopt, true);
      while (auto e = co_await stream.next()) {
        out.push_back(std::to_string((*e)->key.priority_class()) + ":" + std::to_string((*e)->id.bytes().back()));
      }
      co_return out;
    }(target));
  }
  std::size_t links_of(std::uint8_t a) {
    return fx.inst.run([](LinkTarget t, types::AttachmentId id) -> runtime::Task<std::size_t> {
      auto txn = co_await t.metadata->read_transaction();
      auto r = co_await t.metadata->get_attachment_links(**txn, id);
      co_return r->size();
    }(target, att(a)));
  }
  void save(std::uint8_t a, Attachment record) {
    fx.inst.run([](LinkTarget t, types::AttachmentId id, Attachment r) -> runtime::Task<void> {
      auto txn = co_await t.metadata->write_transaction();
      EXPECT_TRUE(co_await t.metadata->save_attachment(**txn, id, r));
      EXPECT_TRUE(co_await (*txn)->commit());
    }(target, att(a), std::move(record)));
  }
  std::optional<std::uint64_t> stored_commit() {
    auto r = fx.inst.run(get_last_doc_link_commit_id(target));
    EXPECT_TRUE(r.has_value());
    return *r;
  }

  StoreFixture fx;
  std::shared_ptr<backend_in_memory::testing::FlakyBackend> flaky = std::make_shared<backend_in_memory::testing::FlakyBackend>();
  EntryCache entries{[] { return std::uint64_t{6000}; }};
  LinkTarget target;
  int woken = 0;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks capture{logging::SinkList{sink}};
};

TEST_F(LinkRecordingTest, LinksToUnknownAttachmentsCreateOneIncompleteRecordAndOneBackgroundQueueEntry) {
  save(1, Attachment::complete(5));
  ASSERT_TRUE(add({link("c", "d1", 1, 5), link("c", "d1", 2, 20), link("c", "d2", 2, 20), link("k", "d3", 2, 20)}));
  // Known: only the link.
  EXPECT_EQ(record(1), Attachment::complete(5));
  EXPECT_EQ(links_of(1), 1u);
  // Unknown, referenced three times: one record of the stated length, no bytes, queued once.
  ASSERT_TRUE(record(2).has_value());
  EXPECT_EQ(record(2)->len(), 20u);
  EXPECT_TRUE(record(2)->valid_ranges().empty());
  EXPECT_EQ(links_of(2), 3u);
  EXPECT_EQ(queue(), (std::vector<std::string>{"255:2"}));
  EXPECT_EQ(woken, 1);
  // The entry is clean again and holds the record.
  auto handle = AttachmentHandleMut::try_new_non_blocking(att(2), entries.get_attachment_entry(att(2)));
  ASSERT_TRUE(handle.has_value());
  EXPECT_FALSE(handle->is_dirty());
  EXPECT_EQ(handle->attachment(), record(2));
}

TEST_F(LinkRecordingTest, ALengthBeyondTheLimitRecordsTheLinkOnly) {
  ASSERT_TRUE(fx.inst.registry().get<configuration::ParameterStore>()->set<std::uint64_t>(
      "attachments_doc_link_max_len_bytes", 100));
  ASSERT_TRUE(add({link("c", "d1", 1, 101), link("c", "d1", 2, 100), link("c", "d2", 3, UINT64_MAX)}));
  EXPECT_EQ(links_of(1), 1u);
  EXPECT_EQ(record(1), std::nullopt);
  EXPECT_EQ(record(3), std::nullopt);
  EXPECT_EQ(queue(), (std::vector<std::string>{"255:2"}));
}

TEST_F(LinkRecordingTest, AFailedCommitLeavesNoLinkNoRecordAndWakesNobody) {
  flaky->fail_commits = true;
  auto r = add({link("c", "d1", 1, 5)});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), AttachmentPeerError::Kind::Database);
  flaky->fail_commits = false;
  EXPECT_EQ(links_of(1), 0u);
  EXPECT_EQ(record(1), std::nullopt);
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(woken, 0);
  // The entry was left marked changed, so the next holder reloads it.
  auto handle = AttachmentHandleMut::try_new_non_blocking(att(1), entries.get_attachment_entry(att(1)));
  ASSERT_TRUE(handle.has_value());
  EXPECT_TRUE(handle->is_dirty());
}

// An entry held by someone else is waited for with no metadata transaction open: other writers
// of the metadata go on meanwhile, and the batch completes once the holder lets go.
TEST_F(LinkRecordingTest, AHeldEntryIsWaitedForOutsideTheWriteTransaction) {
  auto held = AttachmentHandleMut::try_new_non_blocking(att(1), entries.get_attachment_entry(att(1)));
  ASSERT_TRUE(held.has_value());
  std::vector<Link> batch{link("c", "d1", 2, 5), link("c", "d1", 1, 5)};
  auto task = fx.inst.handle().spawn("add_doc_links", add_doc_links(target, batch));
  // Another metadata writer gets through while the batch waits.
  save(3, Attachment::complete(1));
  EXPECT_EQ(links_of(2), 0u);  // the batch dropped its transaction: nothing of it is there
  held.reset();
  auto joined = task.blocking_join();
  ASSERT_TRUE(joined.has_value());
  ASSERT_TRUE(joined->has_value());
  EXPECT_EQ(links_of(1), 1u);
  EXPECT_EQ(links_of(2), 1u);
  EXPECT_EQ(queue().size(), 2u);
}

TEST_F(LinkRecordingTest, ARecordGivenUpAfterCorruptCompletionsIsQueuedAgainByANewLink) {
  save(1, Attachment(10));
  fx.inst.run([](LinkTarget t) -> runtime::Task<void> {
    auto txn = co_await t.metadata->write_transaction();
    EXPECT_TRUE(co_await t.metadata->set_corrupt_count(**txn, att(1), kCorruptCompletionsBeforeGivingUp));
    EXPECT_TRUE(co_await t.metadata->set_corrupt_count(**txn, att(2), kCorruptCompletionsBeforeGivingUp - 1));
    EXPECT_TRUE(co_await (*txn)->commit());
  }(target));
  save(2, Attachment(10));
  ASSERT_TRUE(add({link("c", "d1", 1, 10), link("c", "d1", 2, 10)}));
  // Only the one the fetch side gave up on is queued again; its count starts afresh.
  EXPECT_EQ(queue(), (std::vector<std::string>{"255:1"}));
  EXPECT_EQ(woken, 1);
}

TEST_F(LinkRecordingTest, TheLinkedCommitIdOnlyMovesForward) {
  EXPECT_EQ(stored_commit(), std::nullopt);
  ASSERT_TRUE(fx.inst.run(update_last_doc_link_commit_id(target, 41)));
  EXPECT_EQ(stored_commit(), 41u);
  // Equal: nothing written, not even a commit.
  flaky->fail_commits = true;
  EXPECT_TRUE(fx.inst.run(update_last_doc_link_commit_id(target, 41)));
  flaky->fail_commits = false;
  auto lower = fx.inst.run(update_last_doc_link_commit_id(target, 40));
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().message(), "New doc link commit id 40 is less than current 41");
  EXPECT_EQ(stored_commit(), 41u);
}

TEST_F(LinkRecordingTest, ALinkJobRecordsInBatchesAndStillSucceedsWhenItsCommitIdIsBehind) {
  ASSERT_TRUE(fx.inst.registry().get<configuration::ParameterStore>()->set<std::uint64_t>(
      "attachments_doc_link_max_batch_size", 2));
  ASSERT_TRUE(fx.inst.run(update_last_doc_link_commit_id(target, 50)));
  auto job = std::make_shared<LinkJob>();
  for (std::uint8_t a = 1; a <= 5; ++a) job->links["c"][doc("d" + std::to_string(a))][att(a)] = 10;
  job->num_links = 5;
  job->commit_id = 7;
  auto r = fx.inst.run(process_link_job(target, job));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7u);
  EXPECT_EQ(queue().size(), 5u);
  EXPECT_EQ(woken, 3);  // one wake per committed batch that queued something
  EXPECT_EQ(stored_commit(), 50u);
  bool logged = false;
  for (const auto& e : sink->events()) logged |= e.message == "Failed to update latest linked commit ID";
  EXPECT_TRUE(logged);
}

TEST_F(LinkRecordingTest, AJobThatLinksNothingWritesNothing) {
  ASSERT_TRUE(fx.inst.run(update_last_doc_link_commit_id(target, 50)));
  auto job = std::make_shared<LinkJob>();
  job->commit_id = 60;
  // Any write would fail its commit and be logged.
  flaky->fail_commits = true;
  auto r = fx.inst.run(process_link_job(target, job));
  flaky->fail_commits = false;
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 60u);
  EXPECT_EQ(stored_commit(), 50u);
  for (const auto& e : sink->events()) EXPECT_NE(e.message, "Failed to update latest linked commit ID");
}

TEST_F(LinkRecordingTest, AChangesScanReadsWhatChangedAfterTheStoredCommitId) {
  const auto first = fx.write("cars", {document("a", {handle_value(att(1), 10)})});
  // Nothing stored: the scan starts at 0 and ends at the store's commit id.
  auto r = fx.inst.run(process_changes(*fx.store, target));
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(*r, first);
  EXPECT_EQ(stored_commit(), *r);
  EXPECT_EQ(links_of(1), 1u);

  // Later writes, one of them with a handle that is no attachment id; an older document changed
  // before the stored id is not read again (its link would be recorded twice, harmlessly).
  fx.write("vans", {document("b", {handle_value(not_an_id(), 3), handle_value(att(2), 20)})});
  fx.write("cars", {document("c", {handle_value(att(3), 30)})});
  auto again = fx.inst.run(process_changes(*fx.store, target));
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(*again, *r);
  EXPECT_EQ(links_of(2), 1u);
  EXPECT_EQ(links_of(3), 1u);
  EXPECT_EQ(record(3)->len(), 30u);
  EXPECT_EQ(stored_commit(), *again);
  bool warned = false;
  for (const auto& e : sink->events()) warned |= e.message == "Failed to parse Attachment ID";
  EXPECT_TRUE(warned);
}

}  // namespace link_recording_test
}  // namespace zelto::peer::attachments::links
