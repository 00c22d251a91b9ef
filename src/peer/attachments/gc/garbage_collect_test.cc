#include "peer/attachments/gc/garbage_collect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "blob_storage/config.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/attachments/links/links_test_support.h"
#include "test_support/temp_dir.h"

namespace zelto::peer::attachments::gc {
namespace garbage_collect_test {

using namespace std::chrono_literals;
using links::testing::att;
using links::testing::doc;
using links::testing::document;
using links::testing::handle_value;

// A collection over a real document store, a metadata store, an entry cache and a plain blob
// store in a temporary directory, whose files the test writes and looks at directly.
class GarbageCollectTest : public ::testing::Test {
 protected:
  GarbageCollectTest() {
    auto meta = fx.inst.run(AttachmentMetadata::over(backend_in_memory::Backend::create()));
    EXPECT_TRUE(meta.has_value());
    blob_storage::BlobStoreConfig config;
    config.working_dir = dir.path();
    config.storage_choice = blob_storage::DynStorageChoice::fs();
    config.registry = fx.inst.registry();
    auto blobs = fx.inst.run(blob_storage::DynamicBlobStore::create(std::move(config)));
    EXPECT_TRUE(blobs.has_value());
    store.emplace(std::move(*blobs));
    target.metadata = *meta;
    target.entries = &entries;
    target.params = fx.inst.registry().get<configuration::ParameterStore>();
    target.blobs = &*store;
    target.path_of = [](const types::AttachmentId& id) {
      auto text = id.to_string();
      return std::filesystem::path(text.substr(0, 6)) / text;
    };
    target.notify_deleted = [this](types::AttachmentId id) -> runtime::Task<void> {
      notified.push_back(id.bytes().back());
      co_return;
    };
    set("attachments_garbage_collect_unlinked_grace_secs", 0);
  }

  void set(std::string_view name, std::uint64_t v) {
    ASSERT_TRUE(fx.inst.registry().get<configuration::ParameterStore>()->set<std::uint64_t>(name, v));
  }
  std::filesystem::path file_of(std::uint8_t a) { return dir.path() / target.path_of(att(a)); }
  void write_file(std::uint8_t a) {
    std::filesystem::create_directories(file_of(a).parent_path());
    std::ofstream(file_of(a)) << "content";
  }
  // A record (complete, or with no bytes yet) and its file.
  void stored(std::uint8_t a, bool complete = true) {
    write_file(a);
    fx.inst.run([](GcTarget t, types::AttachmentId id, bool complete) -> runtime::Task<void> {
      auto txn = co_await t.metadata->write_transaction();
      auto record = complete ? Attachment::complete(7) : Attachment(7);
      EXPECT_TRUE(co_await t.metadata->save_attachment(**txn, id, record));
      EXPECT_TRUE(co_await t.metadata->enqueue(**txn, id));
      EXPECT_TRUE(co_await (*txn)->commit());
    }(target, att(a), complete));
  }
  void link(std::uint8_t a, const char* coll, const char* id) {
    fx.inst.run([](GcTarget t, types::AttachmentId aid, std::string c, types::DocumentId d) -> runtime::Task<void> {
      auto txn = co_await t.metadata->write_transaction();
      EXPECT_TRUE(co_await t.metadata->add_link(**txn, aid, c, d));
      EXPECT_TRUE(co_await (*txn)->commit());
    }(target, att(a), coll, doc(id)));
  }
  std::size_t links_of(std::uint8_t a) {
    return fx.inst.run([](GcTarget t, types::AttachmentId id) -> runtime::Task<std::size_t> {
      auto txn = co_await t.metadata->read_transaction();
      auto r = co_await t.metadata->get_attachment_links(**txn, id);
      co_return r->size();
    }(target, att(a)));
  }
  bool has_record(std::uint8_t a) {
    return fx.inst.run([](GcTarget t, types::AttachmentId id) -> runtime::Task<bool> {
      auto txn = co_await t.metadata->read_transaction();
      auto r = co_await t.metadata->get_attachment(**txn, id);
      co_return r->has_value();
    }(target, att(a)));
  }
  MetaResult<GcCounts> try_collect(const links::CheckDocHasAttachment& checker) {
    return fx.inst.run(garbage_collect(target, checker, state));
  }
  GcCounts collect() {
    links::StoreDocChecker checker(*fx.store);
    auto r = try_collect(checker);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().debug());
    return r ? *r : GcCounts{};
  }
  bool logged(const std::string& message) const {
    for (const auto& e : sink->events())
      if (e.message == message) return true;
    return false;
  }

  links::testing::StoreFixture fx;
  test_support::TempDir dir{"zelto-attachments-gc"};
  std::optional<blob_storage::DynamicBlobStore> store;
  EntryCache entries{[] { return std::uint64_t{6000}; }};
  GcTarget target;
  GcState state;
  std::vector<std::uint8_t> notified;
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks capture{logging::SinkList{sink}};
};

TEST_F(GarbageCollectTest, AnEmptyStoreCollectsNothing) {
  EXPECT_EQ(collect(), (GcCounts{0, 0}));
  EXPECT_TRUE(logged("Garbage collection complete"));
}

TEST_F(GarbageCollectTest, StaleLinksGoAndOnlyUnreferencedAttachmentsWithThem) {
  // 1: referenced by a live document. 2: its document dropped the handle. 3: its document was
  // removed. 4: an orphan file. 5: only partly received, unreferenced. 6: linked from a document
  // that exists in another collection only.
  fx.write("cars", {document("a", {handle_value(att(1), 7)}), document("b", {handle_value(att(2), 7)}),
                    document("c", {handle_value(att(3), 7)})});
  fx.write("cars", {document("b", {types::Value::u64(1)})});
  fx.remove("cars", "c");
  fx.write("vans", {document("f", {handle_value(att(6), 7)})});
  for (std::uint8_t a : {1, 2, 3, 6}) stored(a);
  stored(5, /*complete=*/false);
  write_file(4);
  link(1, "cars", "a");
  link(2, "cars", "b");
  link(3, "cars", "c");
  link(6, "cars", "f");
  // A shard directory that holds a file of something else stays.
  std::filesystem::create_directories(file_of(1).parent_path());
  std::ofstream(file_of(1).parent_path() / "not-an-id.tmp") << "x";

  auto counts = collect();
  EXPECT_EQ(counts.links_deleted, 3u);
  EXPECT_EQ(counts.atts_deleted, 5u);
  const std::set<std::uint8_t> kept{1};
  for (std::uint8_t a = 1; a <= 6; ++a) {
    EXPECT_EQ(std::filesystem::exists(file_of(a)), kept.contains(a)) << int(a);
    EXPECT_EQ(has_record(a), kept.contains(a)) << int(a);
    EXPECT_EQ(links_of(a), kept.contains(a) ? 1u : 0u) << int(a);
    // An emptied shard directory goes; the one with the stray file stays.
    if (a != 1) { EXPECT_FALSE(std::filesystem::exists(file_of(a).parent_path())) << int(a); }
  }
  EXPECT_TRUE(std::filesystem::exists(file_of(1).parent_path() / "not-an-id.tmp"));
  std::sort(notified.begin(), notified.end());
  EXPECT_EQ(notified, (std::vector<std::uint8_t>{2, 3, 4, 5, 6}));
  EXPECT_TRUE(logged("Attachment to delete is an orphan file"));
  EXPECT_TRUE(logged("Bad attachment id on disk"));
  // Nothing left to do.
  EXPECT_EQ(collect(), (GcCounts{0, 0}));
}

TEST_F(GarbageCollectTest, AnAttachmentInUseIsSkippedAndCollectedLater) {
  stored(1);
  {
    auto held = AttachmentHandleMut::try_new_non_blocking(att(1), entries.get_attachment_entry(att(1)));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(collect(), (GcCounts{0, 0}));
    EXPECT_TRUE(std::filesystem::exists(file_of(1)));
  }
  EXPECT_EQ(collect(), (GcCounts{1, 0}));
  EXPECT_FALSE(std::filesystem::exists(file_of(1)));
  // The entry holds no record and no changed mark afterwards.
  auto after = AttachmentHandleMut::try_new_non_blocking(att(1), entries.get_attachment_entry(att(1)));
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->attachment().has_value());
  EXPECT_FALSE(after->is_dirty());
}

// A host's new attachment is unreferenced until its document commits: it is spared until it has
// been seen so for the grace period.
TEST_F(GarbageCollectTest, AnUnreferencedAttachmentIsSparedForTheGracePeriod) {
  set("attachments_garbage_collect_unlinked_grace_secs", 300);
  stored(1);
  stored(2);
  EXPECT_EQ(collect(), (GcCounts{0, 0}));
  ASSERT_EQ(state.unlinked_since.size(), 2u);
  // 2 is linked meanwhile (its document committed): it leaves the watch.
  link(2, "cars", "b");
  fx.write("cars", {document("b", {handle_value(att(2), 7)})});
  EXPECT_EQ(collect(), (GcCounts{0, 0}));
  EXPECT_EQ(state.unlinked_since.size(), 1u);
  // Seen unreferenced for 299 s: still spared; for 300 s: collected.
  state.unlinked_since.at(att(1)) = time::Instant::now() - 299s;
  EXPECT_EQ(collect(), (GcCounts{0, 0}));
  state.unlinked_since.at(att(1)) = time::Instant::now() - 300s;
  EXPECT_EQ(collect(), (GcCounts{1, 0}));
  EXPECT_TRUE(has_record(2));
  EXPECT_TRUE(state.unlinked_since.empty());
}

TEST_F(GarbageCollectTest, BatchSizesOfOneStillCollectEverything) {
  set("attachments_garbage_collect_delete_attachments_max_batch_size", 1);
  set("attachments_garbage_collect_delete_links_max_batch_size", 1);
  set("attachments_garbage_collect_validate_links_max_batch_size", 1);
  for (std::uint8_t a = 1; a <= 4; ++a) {
    stored(a);
    link(a, "cars", "gone");
    link(a, "vans", "gone");
  }
  EXPECT_EQ(collect(), (GcCounts{4, 8}));
}

// More shard directories than one listing takes and more attachments than one batch deletes:
// every one goes once, with its directory, and is told once.
TEST_F(GarbageCollectTest, ManyAttachmentsGoAcrossListingsAndBatches) {
  constexpr std::uint8_t kCount = 150;
  for (std::uint8_t a = 1; a <= kCount; ++a) stored(a);
  link(7, "cars", "kept");
  fx.write("cars", {document("kept", {handle_value(att(7), 7)})});
  EXPECT_EQ(collect(), (GcCounts{kCount - 1, 0}));
  for (std::uint8_t a = 1; a <= kCount; ++a) {
    EXPECT_EQ(std::filesystem::exists(file_of(a)), a == 7) << int(a);
    // Only the kept file's shard directory stays (shards may be shared).
    EXPECT_EQ(std::filesystem::exists(file_of(a).parent_path()), file_of(a).parent_path() == file_of(7).parent_path())
        << int(a);
  }
  std::sort(notified.begin(), notified.end());
  std::vector<std::uint8_t> expected;
  for (std::uint8_t a = 1; a <= kCount; ++a) {
    if (a != 7) expected.push_back(a);
  }
  EXPECT_EQ(notified, expected);
}

// The document store's answers as they change between the collector's two looks: the first
// check (under the read transaction) says the documents dropped their attachments, every later
// one that they hold them again.
class ReferencedAgainAtTheSecondCheck final : public links::CheckDocHasAttachment {
 public:
  runtime::Task<std::expected<bool, store::error::Error>> has(std::shared_ptr<const std::string>, types::DocumentId,
                                                              types::AttachmentId) const override {
    co_return calls_++ > 0;
  }
  runtime::Task<std::expected<std::vector<links::DocLinkAnswer>, store::error::Error>> has_batched(
      std::vector<links::DocLink> links) const override {
    const bool has = calls_++ > 0;
    std::vector<links::DocLinkAnswer> out;
    for (auto& l : links) out.push_back(links::DocLinkAnswer{std::move(l), has});
    co_return out;
  }

 private:
  mutable int calls_ = 0;
};

TEST_F(GarbageCollectTest, ALinkReferencedAgainAtTheSecondCheckStaysAndKeepsItsAttachment) {
  stored(1);
  link(1, "cars", "c");
  ReferencedAgainAtTheSecondCheck checker;
  auto r = try_collect(checker);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(*r, (GcCounts{0, 0}));
  EXPECT_TRUE(logged("Attachment link became valid again (optimistic read incorrect)"));
  EXPECT_EQ(links_of(1), 1u);
  EXPECT_TRUE(has_record(1));
  EXPECT_TRUE(std::filesystem::exists(file_of(1)));
}

// A file that cannot be removed ends the collection with the blob store's error after its
// batch's metadata was committed: the file stays unannounced, and the next collection takes it
// as an orphan file.
TEST_F(GarbageCollectTest, AFailedFileRemovalEndsTheCollectionAndTheNextOneTakesTheOrphan) {
  stored(1);
  const auto file = file_of(1);
  const auto real_path = target.path_of;
  // The file's removal misses it (as when it was moved away after the listing).
  target.path_of = [real_path](const types::AttachmentId& id) { return real_path(id).parent_path() / "elsewhere"; };
  links::StoreDocChecker checker(*fx.store);
  auto failed = try_collect(checker);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), AttachmentPeerError::Kind::BlobStoreError);
  EXPECT_FALSE(has_record(1));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_TRUE(notified.empty());
  EXPECT_FALSE(logged("Garbage collection complete"));

  target.path_of = real_path;
  EXPECT_EQ(collect(), (GcCounts{1, 0}));
  EXPECT_TRUE(logged("Attachment to delete is an orphan file"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(notified, std::vector<std::uint8_t>{1});
}

}  // namespace garbage_collect_test
}  // namespace zelto::peer::attachments::gc
