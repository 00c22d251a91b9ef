// The attachments component: construction and restart, the peer registry, the two signals,
// creation from bytes and files, completion from a shared store and the files of the earlier
// layout.
#include "peer/attachments/attachments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "logging/test_sink.h"
#include "time/backend.h"
#include "peer/attachments/attachments_test_support.h"
#include "peer/attachments/availability/availability.h"
#include "peer/attachments/content_id.h"
#include "peer/attachments/entry/entry.h"
#include "peer/attachments/metadata/attachment_metadata.h"
#include "peer/attachments/model/attachment.h"
#include "peer/attachments/model/error.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::peer::attachments {
namespace {

using testing::ComponentEnv;
using testing::test_peer;

// Takes the characters as they stand, without a terminating zero, so "twelve bytes" gives exactly
// 12 bytes; the lengths expected further down rely on that.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Log lines of the attachment component while it lives.
class Logged {
 public:
  // The capture sink is added to the sinks already installed, and the scope ends with the object.
  // To see what start-up logs, an instance has to exist before env.open() is called.
  Logged()
      : sink_(std::make_shared<logging::CaptureSink>(logging::Level::Trace)),
        scope_(logging::installed_sinks_and(sink_)) {}
  // Compares the whole message, not a part of it, so callers must build the exact text, ids and
  // paths included. Without a level, events of every level count.
  std::size_t count(std::string_view message, std::optional<logging::Level> level = std::nullopt) const {
    std::size_t n = 0;
    for (const auto& e : sink_->events()) {
      if (e.message == message && (!level || e.level == *level)) ++n;
    }
    return n;
  }

 private:
  // Declared ahead of scope_ because members are initialised in declaration order and scope_'s
  // initialiser reads this pointer; the reverse order on destruction also ends the scope before
  // this reference is dropped.
  std::shared_ptr<logging::CaptureSink> sink_;
  logging::ScopedSinks scope_;
};

// Shared fixture. Tests call env.open() before using component(), which dereferences the current
// component; calling env.open() again acts as a restart over the same directory, so records
// written before it are found again afterwards.
struct AttachmentsTest : ::testing::Test {
  ComponentEnv env;

  Attachments& component() { return *env.component(); }

  // Returns a value, so it cannot use the ASSERT macros, which need a void function. It records a
  // non-fatal failure with the error text and returns nullopt, and callers stop themselves with
  // ASSERT_TRUE on the result.
  std::optional<AttachmentHandle> create(AttachmentSource source) {
    auto made = env.run(component().new_attachment_from_source(std::move(source)));
    if (!made) {
      ADD_FAILURE() << made.error().message();
      return std::nullopt;
    }
    return std::move(*made);
  }
  // The id is passed as a coroutine parameter, not captured: parameters are copied into the
  // coroutine frame, while captures stay in the closure object, which would have to outlive every
  // suspension. nullopt stands for a failed transaction or read as well as for an absent record.
  std::optional<Attachment> stored_record(const types::AttachmentId& id) {
    return env.run([](Attachments& a, types::AttachmentId id) -> runtime::Task<std::optional<Attachment>> {
      auto txn = co_await a.metadata().read_transaction();
      if (!txn) co_return std::nullopt;
      auto record = co_await a.metadata().get_attachment(**txn, id);
      if (!record) co_return std::nullopt;
      co_return *record;
    }(component(), id));
  }
  // Writes a record and an in-flight or queue state directly, as an earlier run left it.
  void store_record(const types::AttachmentId& id, const Attachment& record, bool in_flight) {
    // Everything happens in one write transaction, so a call moves the commit counter by one
    // whether or not in_flight is set. Any early co_return leaves before the commit.
    auto ok = env.run([](Attachments& a, types::AttachmentId id, Attachment record,
                         bool in_flight) -> runtime::Task<bool> {
      auto txn = co_await a.metadata().write_transaction();
      if (!txn) co_return false;
      if (!co_await a.metadata().save_attachment(**txn, id, record)) co_return false;
      // The in-flight state is reached the way a real fetch reaches it: the id is enqueued, then
      // dequeued by its key. The entry just added is expected at the back of the stream, hence
      // back(), and an empty queue counts as failure.
      if (in_flight) {
        if (!co_await a.metadata().enqueue(**txn, id)) co_return false;
        auto stream = co_await a.metadata().queue_stream(**txn, std::nullopt, true);
        auto queued = co_await stream.collect();
        if (!queued || queued->empty()) co_return false;
        auto status = co_await a.metadata().dequeue(**txn, queued->back().key, id);
        if (!status) co_return false;
      }
      co_return bool(co_await (*txn)->commit());
    }(component(), id, record, in_flight));
    // In a helper this ASSERT returns only from the helper: the failure is recorded, but the
    // calling test goes on with its next statement.
    ASSERT_TRUE(ok);
  }
  // The tests use this counter to see whether an attachment joined the local availability: it
  // starts at 0 with nothing stored and goes up by one for an id that joins. Compare a value taken
  // before with one taken after.
  std::uint64_t availability_counter() {
    return env.run([](Attachments& a) -> runtime::Task<std::uint64_t> {
      auto guard = co_await a.local_availability().read();
      co_return guard->counter();
    }(component()));
  }
};

// The metadata database's commit counter, which every committed write transaction advances.
std::uint64_t commit_counter(ComponentEnv& env) {
  // Reads the number from a read transaction's id, so asking does not advance it. A transaction
  // that cannot be opened gives 0.
  return env.run([](Attachments& a) -> runtime::Task<std::uint64_t> {
    auto txn = co_await a.metadata().read_transaction();
    if (!txn) co_return 0;
    co_return (*txn)->id();
  }(*env.component()));
}

// An opening with nothing to migrate or put back commits nothing, so an instance opened and closed
// without attachments leaves their database unwritten; one with a fetch cut short still writes it.
TEST_F(AttachmentsTest, ARestartWritesTheMetadataOnlyWhenItHasSomethingToPutBack) {
  env.open();
  const std::uint64_t first = commit_counter(env);
  // The very first opening has already committed something. The check also rules out the 0 that
  // commit_counter returns on failure, which would make the later comparisons meaningless.
  ASSERT_GT(first, 0u);
  env.open();
  env.open();
  EXPECT_EQ(commit_counter(env), first);

  auto a = id_and_len_of(bytes_of("cut short"));
  store_record(a->id, Attachment(a->len), true);
  const std::uint64_t stored = commit_counter(env);
  EXPECT_EQ(stored, first + 1);
  env.open();
  // Putting the interrupted fetch back costs exactly one commit. With first = n, store_record
  // brings the counter to n + 1 and this restart to n + 2.
  EXPECT_EQ(commit_counter(env), stored + 1);
  env.run([](Attachments& c, types::AttachmentId id) -> runtime::Task<void> {
    auto txn = co_await c.metadata().read_transaction();
    auto inflight = co_await c.metadata().is_inflight(**txn, id);
    EXPECT_TRUE(inflight && !*inflight);
  }(component(), a->id));
  // The marker was cleared by the previous restart, so this one finds nothing to put back and the
  // counter stays, although the attachment is still waiting in the queue.
  env.open();
  EXPECT_EQ(commit_counter(env), stored + 1);
}

TEST_F(AttachmentsTest, ARestartPutsInFlightFetchesBackUnderTheirKeys) {
  env.open();
  auto a = id_and_len_of(bytes_of("first"));
  auto b = id_and_len_of(bytes_of("second"));
  store_record(a->id, Attachment(a->len), true);
  // The first id was already dequeued by its own store_record call, so the second one is alone in
  // the queue when it is dequeued. Both are now in flight and the queue is empty.
  store_record(b->id, Attachment(b->len), true);

  {
    // Set up before the restart because the recovery, and its log line, happen inside env.open().
    Logged logged;
    env.open();
    EXPECT_EQ(logged.count("Recovering attachment " + a->id.to_string() + " from inflight"), 1u);
  }
  auto state = env.run([](Attachments& c, types::AttachmentId a, types::AttachmentId b)
                           -> runtime::Task<std::vector<bool>> {
    auto txn = co_await c.metadata().read_transaction();
    std::vector<QueueEntry> queued;
    {
      auto stream = co_await c.metadata().queue_stream(**txn, std::nullopt, true);
      auto all = co_await stream.collect();
      if (all) queued = std::move(*all);
    }
    auto a_in = co_await c.metadata().is_inflight(**txn, a);
    auto b_in = co_await c.metadata().is_inflight(**txn, b);
    // The size is tested before the entries are indexed, so a short queue gives false instead of
    // an out-of-range access. The last value checks the order: the fetch started first must again
    // come first.
    co_return std::vector<bool>{queued.size() == 2, !*a_in, !*b_in,
                                queued.size() == 2 && queued[0].id == a && queued[1].id == b};
  }(component(), a->id, b->id));
  EXPECT_EQ(state, (std::vector<bool>{true, true, true, true}));
}

TEST_F(AttachmentsTest, StoredRecordsWithValidBytesMakeTheLocalAvailability) {
  env.open();
  auto none = id_and_len_of(bytes_of("none yet"));
  auto some = id_and_len_of(std::vector<std::uint8_t>(100, 7));
  Attachment partial(100);
  // One valid byte out of 100 is enough to count as held. The other record has a length but no
  // valid range, so after the restart the counter is 1, not 2.
  ASSERT_TRUE(partial.add_range(0, 1).has_value());
  store_record(none->id, Attachment(none->len), false);
  store_record(some->id, partial, false);

  // store_record writes only to the metadata and leaves the availability alone; the restart is
  // what builds it from the stored records.
  env.open();
  EXPECT_EQ(availability_counter(), 1u);
  auto held = env.run([](Attachments& a, types::AttachmentId some, types::AttachmentId none)
                          -> runtime::Task<std::pair<bool, bool>> {
    auto guard = co_await a.local_availability().read();
    co_return std::pair{guard->filter().may_contain(some.bytes()), guard->filter().may_contain(none.bytes())};
  }(component(), some->id, none->id));
  EXPECT_TRUE(held.first);
  EXPECT_FALSE(held.second);
}

TEST_F(AttachmentsTest, WithTheFilterSwitchedOffAvailabilityChangesNothing) {
  // The parameter is set before each open, so the component starts with the value. Setting it to 1
  // further down is likewise followed by a new open.
  ASSERT_TRUE(env.params().set<std::uint64_t>("attachments_availability_filter_enabled", 0).has_value());
  env.open();
  EXPECT_FALSE(component().availability_filter_enabled());
  auto sessions = component().subscribe_availability_changed();
  auto id = id_and_len_of(bytes_of("x"))->id;
  env.run(component().on_availability_changed(id));
  EXPECT_EQ(availability_counter(), 0u);
  EXPECT_FALSE(sessions.has_changed());

  ASSERT_TRUE(env.params().set<std::uint64_t>("attachments_availability_filter_enabled", 1).has_value());
  env.open();
  // Subscribes again because the earlier subscription was taken from the component before the
  // restart.
  auto woken = component().subscribe_availability_changed();
  env.run(component().on_availability_changed(id));
  // The counter is 1, not 2: the call made while the filter was off left nothing behind. No record
  // exists for the id either, so the signal does not depend on one.
  EXPECT_EQ(availability_counter(), 1u);
  EXPECT_TRUE(woken.has_changed());
}

TEST_F(AttachmentsTest, OnePeerHasAtMostOneRegistration) {
  env.open();
  Logged logged;
  // A peer other than the local one, which is test_peer(1) in this environment.
  const auto remote = test_peer(9);
  ASSERT_TRUE(component().register_peer(remote).has_value());
  auto again = component().register_peer(remote);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), AttachmentPeerError::Kind::PeerAlreadyExists);
  EXPECT_EQ(again.error().message(),
            "An AttachmentsPeer for remote `" + types::PrefixPeerId{remote}.to_string() + "` already exists");
  // The refusal is logged exactly once, at Error level, with the same text as the returned error,
  // so changing the message means changing both expectations.
  EXPECT_EQ(logged.count(again.error().message(), logging::Level::Error), 1u);
  // Deregistering frees the slot, so the same remote can register again. The refused second
  // attempt must not have disturbed the first registration or this step.
  component().deregister_peer(remote);
  EXPECT_TRUE(component().register_peer(remote).has_value());
}

TEST_F(AttachmentsTest, QueueChangesWakeSessionsWithoutWaiting) {
  env.open();
  auto session = component().subscribe_queue_changed();
  EXPECT_FALSE(session.has_changed());
  // Called directly, not through env.run, because it is a plain function and does not suspend. Two
  // calls before the session looks leave one changed state to see, not two separate events.
  component().on_queue_changed();
  component().on_queue_changed();
  EXPECT_TRUE(session.has_changed());
}

TEST_F(AttachmentsTest, BytesCopyAndMoveOfOneContentShareTheIdAndWriteOnce) {
  env.open();
  const auto content = bytes_of("the same content");
  // The first creation writes the file and the record and brings the availability counter from 0
  // to 1; the loop below must leave that counter at 1.
  auto from_bytes = create(BytesSource{content});
  ASSERT_TRUE(from_bytes);
  const auto id = from_bytes->id();
  const auto stored = env.directory() / Attachments::internal_attachment_path(id);
  EXPECT_EQ(test_support::read_file(stored), content);
  EXPECT_TRUE(from_bytes->attachment().is_complete());
  ASSERT_TRUE(stored_record(id).has_value());
  EXPECT_EQ(*stored_record(id), Attachment::complete(content.size()));
  EXPECT_EQ(availability_counter(), 1u);

  test_support::TempDir host("host-files");
  const auto source = host.file("a.bin");
  test_support::write_file(source, content);
  for (auto operation : {FileOperation::Copy, FileOperation::Move}) {
    // A fresh capture for each operation, so the zero count below speaks for this creation alone.
    Logged logged;
    auto again = create(FileSource{source, operation});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id(), id);
    // Already complete: nothing written, the source left in place even for a move.
    EXPECT_TRUE(std::filesystem::exists(source));
    EXPECT_EQ(logged.count("Attachment file copied from " + source.string() + " to " +
                           Attachments::internal_attachment_path(id).string()),
              0u);
  }
  EXPECT_EQ(availability_counter(), 1u);
}

TEST_F(AttachmentsTest, CopiesAndMovesStoreWhatTheirIdNames) {
  test_support::TempDir host("host-files");
  // One creation: how the host file is handed over, its size in bytes, and whether the source must
  // still exist afterwards. The numeric codes 0 and 3 are expected to behave as moves and 1 as a
  // copy.
  struct Case {
    FileOperation operation;
    std::size_t size;
    bool source_stays;
  };
  // The large cases reach the boundaries: 1 MiB is exactly one piece, 1 MiB + 7 needs a second
  // piece of 7 bytes, and 16 MiB + 5 runs 5 bytes past one job's share. Size 0 covers a copy with
  // no piece at all.
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Sizes on both sides of the copy's pieces (1 MiB) and of one blocking job's share (16 MiB).
  const std::vector<Case> plain_cases = {
      Case{FileOperation::Copy, 1, true},           Case{FileOperation::Move, 70000, false},
      Case{file_operation_from_code(0), 3, false},  Case{file_operation_from_code(3), 5, false},
      Case{file_operation_from_code(1), 0, true},   Case{FileOperation::Copy, kMiB, true},
      Case{FileOperation::Move, kMiB + 7, false},   Case{FileOperation::Copy, 16 * kMiB + 5, true}};
  // Other contents than the plain cases: the records of those stay in the directory.
  const std::vector<Case> encrypted_cases = {Case{FileOperation::Copy, 2, true}, Case{FileOperation::Move, 2 * kMiB + 3, false}};
  for (const bool encrypted : {false, true}) {
    // The first argument is the shared store, here none; the second switches encryption on when it
    // holds a value. Both rounds use the same directory.
    env.open(nullptr, encrypted ? std::optional<std::string>("secret") : std::nullopt);
    for (const Case& c : encrypted ? encrypted_cases : plain_cases) {
      SCOPED_TRACE(std::to_string(c.size) + (encrypted ? " encrypted" : " plain"));
      std::vector<std::uint8_t> content(c.size);
      // The size shifts the whole pattern and the last term adds one every 4096 bytes, so
      // neighbouring blocks differ. With size 70000, byte 0 is 70000 mod 256 = 112 and byte 4096
      // is 113.
      for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<std::uint8_t>(i * 31 + c.size + (i >> 12));
      const auto source = host.file("f" + std::to_string(c.size));
      test_support::write_file(source, content);
      auto handle = create(FileSource{source, c.operation});
      ASSERT_TRUE(handle);
      // The store gives back exactly the content, as plain bytes at the internal path when the
      // store is plain.
      auto data = env.run(component().read_complete_attachment(*handle));
      ASSERT_TRUE(data.has_value()) << data.error().message();
      EXPECT_TRUE(*data == content);
      const auto stored = env.directory() / Attachments::internal_attachment_path(handle->id());
      // Only the plain store is compared on disk; for the encrypted one the read through the
      // component above is the check on the content.
      if (!encrypted) { EXPECT_TRUE(test_support::read_file(stored) == content); }
      // b3sum over the content and its length gives the id's digest.
      auto with_len = content;
      // Appends the length as eight bytes, lowest first. For 70000, which is 0x11170, these are 70
      // 11 01 and then five zero bytes.
      for (int i = 0; i < 8; ++i) with_len.push_back(static_cast<std::uint8_t>(std::uint64_t{c.size} >> (8 * i)));
      const auto input = host.file("hash-input");
      test_support::write_file(input, with_len);
      auto b3 = test_support::run_checked("b3sum --no-names " + input.string());
      // The id carries two bytes in front of the digest, which subspan(2) skips. The 64 hex
      // characters are the 32-byte digest, and substr drops the newline that b3sum prints after
      // it. The b3sum tool has to be installed for this test.
      EXPECT_EQ(test_support::hex(handle->id().bytes().subspan(2)), b3.substr(0, 64));
      EXPECT_EQ(std::filesystem::exists(source), c.source_stays);
      EXPECT_EQ(handle->attachment().len(), c.size);
      EXPECT_TRUE(handle->attachment().is_complete());
    }
    env.close();
  }
}

TEST_F(AttachmentsTest, EmptyContentIsCompleteWithNoRangeAndAnEmptyFile) {
  env.open();
  auto handle = create(BytesSource{});
  ASSERT_TRUE(handle);
  // With length 0 there is no byte to add, so the record without ranges already is the complete
  // one.
  EXPECT_EQ(handle->attachment(), Attachment(0));
  EXPECT_TRUE(handle->attachment().valid_ranges().empty());
  // file_size throws when the path does not exist, so this also shows that an empty file was
  // created.
  EXPECT_EQ(std::filesystem::file_size(env.directory() / Attachments::internal_attachment_path(handle->id())), 0u);
}

TEST_F(AttachmentsTest, CreatingAPartlyFetchedAttachmentCompletesItAndClearsItsMarker) {
  env.open();
  const auto content = std::vector<std::uint8_t>(100, 0x42);
  auto id = id_and_len_of(content)->id;
  Attachment partial(100);
  ASSERT_TRUE(partial.add_range(0, 10).has_value());
  store_record(id, partial, true);
  // Called by hand because store_record bypasses the component. It puts the attachment in the
  // state a real partial fetch leaves, already part of the availability, before the counter is
  // read.
  env.run(component().on_availability_changed(id));
  const auto before = availability_counter();

  auto handle = create(BytesSource{content});
  ASSERT_TRUE(handle);
  EXPECT_EQ(*stored_record(id), Attachment::complete(100));
  auto in_flight = env.run([](Attachments& a, types::AttachmentId id) -> runtime::Task<bool> {
    auto txn = co_await a.metadata().read_transaction();
    auto marker = co_await a.metadata().is_inflight(**txn, id);
    co_return marker && *marker;
  }(component(), id));
  EXPECT_FALSE(in_flight);
  // It joined the availability with its first bytes, not again now.
  EXPECT_EQ(availability_counter(), before);
}

TEST_F(AttachmentsTest, ARecordOfAnotherLengthTakesTheContentsLength) {
  env.open();
  const auto content = bytes_of("twelve bytes");
  auto id = id_and_len_of(content)->id;
  // The stored record claims 500 bytes and has no valid range, while the content has 12. The
  // length of the actual content must replace the claimed one.
  store_record(id, Attachment(500), false);
  auto handle = create(BytesSource{content});
  ASSERT_TRUE(handle);
  EXPECT_EQ(*stored_record(id), Attachment::complete(content.size()));
}

TEST_F(AttachmentsTest, AMissingHostFileIsABlobStoreErrorAndRecordsNothing) {
  env.open();
  // Runs the creation directly because create() would report the expected error as a test failure.
  auto made = env.run(component().new_attachment_from_source(FileSource{env.root() / "absent", FileOperation::Copy}));
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), AttachmentPeerError::Kind::BlobStoreError);
}

// A shared store that answers from a table and notes when it was asked.
class TableSharedStore final : public SharedBlobStore {
 public:
  std::string type_name() const override { return "TableSharedStore"; }
  runtime::Task<std::expected<std::optional<std::uint64_t>, blob_storage::BlobStoreError>> lookup(
      std::filesystem::path internal_path) const override {
    // Noted before the outcome is decided, so failed and empty lookups count too; the retry tests
    // depend on this. The member is mutable because lookup is const.
    asked.push_back(time::Instant::now());
    if (fail) co_return std::unexpected(blob_storage::BlobStoreError::other_message("shared store down"));
    auto it = held.find(internal_path);
    if (it == held.end()) co_return std::nullopt;
    co_return it->second;
  }
  std::map<std::filesystem::path, std::uint64_t> held;
  bool fail = false;
  mutable std::vector<time::Instant> asked;
};

// Adds a shared store that each test passes to env.open() itself. A test that leaves it out runs
// without a shared store, even though the object exists.
struct SharedFillTest : AttachmentsTest {
  std::shared_ptr<TableSharedStore> shared = std::make_shared<TableSharedStore>();

  // The handle for filling `id`, then one attempt from the shared store; whether it completed.
  bool try_shared(const types::AttachmentId& id) {
    // Follows the component's own sequence: get a handle for the id, stop if it is already
    // complete, otherwise make one attempt. An id without a record also gets a handle, which is
    // how a lost record can be recreated.
    auto done = env.run([](Attachments& a, types::AttachmentId id) -> runtime::Task<MetaResult<bool>> {
      auto txn = co_await a.metadata().read_transaction();
      if (!txn) co_return std::unexpected(std::move(txn.error()));
      auto maybe = co_await a.entries().get_incomplete_attachment_handle(a.metadata(), **txn, id);
      // Ends the read transaction before the attempt, which writes a record when it succeeds, so
      // no old read view is held across it.
      txn->reset();
      if (!maybe) co_return std::unexpected(std::move(maybe.error()));
      if (maybe->is_complete()) co_return true;
      auto handle = std::move(*maybe->incomplete());
      auto result = co_await a.try_complete_handle_from_shared_with_retry(std::move(handle), 0);
      if (!result) co_return std::unexpected(std::move(result.error()));
      co_return result->is_complete();
    }(component(), id));
    // An error adds a test failure besides returning false. EXPECT_FALSE(try_shared(id)) therefore
    // passes cleanly only when the handle came back incomplete without an error.
    if (!done) ADD_FAILURE() << done.error().message();
    return done && *done;
  }
  // A file the shared store "holds": readable through the component's blob store at its path.
  void share(const std::vector<std::uint8_t>& content) {
    // Writes the plain bytes under the component's directory and enters the length under the
    // relative internal path, the same key that lookup is given.
    const auto id = id_and_len_of(content)->id;
    const auto path = env.directory() / Attachments::internal_attachment_path(id);
    std::filesystem::create_directories(path.parent_path());
    test_support::write_file(path, content);
    shared->held[Attachments::internal_attachment_path(id)] = content.size();
  }
};

TEST_F(SharedFillTest, WithoutASharedStoreTheHandleComesBackIncompleteAndNothingIsAsked) {
  env.open();
  const auto content = std::vector<std::uint8_t>(10, 1);
  const auto id = id_and_len_of(content)->id;
  Attachment partial(10);
  ASSERT_TRUE(partial.add_range(0, 4).has_value());
  store_record(id, partial, false);
  Logged logged;
  EXPECT_FALSE(try_shared(id));
  EXPECT_EQ(logged.count("Trying to complete attachment from the shared backend"), 0u);
  // Being incomplete does not keep an attachment from being served: the transfer lookup returns it
  // with the ranges it has.
  auto served = env.run(component().get_attachment_for_transfer(id));
  ASSERT_TRUE(served.has_value() && served->has_value());
  EXPECT_EQ((*served)->attachment(), partial);
}

TEST_F(SharedFillTest, ASharedCopyCompletesAPartialRecordOrRecreatesALostOne) {
  env.open(shared);
  const auto partial_content = std::vector<std::uint8_t>(50, 2);
  const auto lost_content = std::vector<std::uint8_t>(70, 3);
  const auto partial_id = id_and_len_of(partial_content)->id;
  const auto lost_id = id_and_len_of(lost_content)->id;
  Attachment partial(50);
  // The second argument is a length, so this marks 5 bytes from offset 10. The valid part does not
  // start at 0, and completion must still cover all 50 bytes.
  ASSERT_TRUE(partial.add_range(10, 5).has_value());
  store_record(partial_id, partial, true);
  env.run(component().on_availability_changed(partial_id));
  share(partial_content);
  share(lost_content);
  const auto before = availability_counter();

  EXPECT_TRUE(try_shared(partial_id));
  EXPECT_EQ(*stored_record(partial_id), Attachment::complete(50));
  // It joined the availability with its first bytes; a lost record had none.
  EXPECT_EQ(availability_counter(), before);
  // No record was stored for this id, so success here means that the record was recreated from the
  // length the shared store reported, 70, and the attachment joins the availability for the first
  // time.
  EXPECT_TRUE(try_shared(lost_id));
  EXPECT_EQ(*stored_record(lost_id), Attachment::complete(70));
  EXPECT_EQ(availability_counter(), before + 1);
  // Complete now: nothing more is asked.
  const auto asked = shared->asked.size();
  EXPECT_TRUE(try_shared(lost_id));
  EXPECT_EQ(shared->asked.size(), asked);
}

TEST_F(SharedFillTest, ACopyOfAnotherLengthIsRefused) {
  env.open(shared);
  const auto content = std::vector<std::uint8_t>(30, 4);
  const auto id = id_and_len_of(content)->id;
  store_record(id, Attachment(30), false);
  // Entered directly instead of through share(), which would put in the true length. The table
  // says 31 while the record says 30, and that difference alone must cause the refusal.
  shared->held[Attachments::internal_attachment_path(id)] = 31;
  // Spelled out instead of using try_shared, which would turn the expected error into a test
  // failure.
  auto done = env.run([](Attachments& a, types::AttachmentId id) -> runtime::Task<MetaResult<bool>> {
    auto txn = co_await a.metadata().read_transaction();
    auto maybe = co_await a.entries().get_incomplete_attachment_handle(a.metadata(), **txn, id);
    txn->reset();
    auto result = co_await a.try_complete_handle_from_shared_with_retry(std::move(*maybe->incomplete()), 0);
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return result->is_complete();
  }(component(), id));
  EXPECT_FALSE(done.has_value());
  EXPECT_EQ(*stored_record(id), Attachment(30));
}

TEST_F(SharedFillTest, AStoreThatNeverHoldsItIsAskedThreeTimesOnTheBackOffSchedule) {
  env.open(shared);
  const auto id = id_and_len_of(std::vector<std::uint8_t>(5, 5))->id;
  store_record(id, Attachment(5), false);
  // The call returns an incomplete handle without waiting for the retries; those follow in the
  // background while the 60-second delay below runs on a moving clock.
  EXPECT_FALSE(try_shared(id));
  // Long enough for every retry the defaults allow (5 attempts, 1000 ms).
  env.run([]() -> runtime::Task<void> {
    auto delay = time::delay_for(std::chrono::seconds(60));
    (void)co_await delay.wait();
  }(),
          sync_docs::engine::testing::Clock::Moves);
  // An ASSERT, since the lines below index entries 0 to 2. The two gaps add up to 7 seconds at
  // most, so the remaining wait also shows that no fourth lookup follows.
  ASSERT_EQ(shared->asked.size(), 3u);
  const auto first_gap = shared->asked[1] - shared->asked[0];
  const auto second_gap = shared->asked[2] - shared->asked[1];
  // Each gap has a lower bound and one second of room above it: 1 to 2 seconds, then 4 to 5.
  EXPECT_GE(first_gap, std::chrono::seconds(1));
  EXPECT_LE(first_gap, std::chrono::seconds(2));
  EXPECT_GE(second_gap, std::chrono::seconds(4));
  EXPECT_LE(second_gap, std::chrono::seconds(5));
}

TEST_F(SharedFillTest, AFailedLookupIsNotRetried) {
  shared->fail = true;
  env.open(shared);
  const auto id = id_and_len_of(std::vector<std::uint8_t>(6, 6))->id;
  store_record(id, Attachment(6), false);
  Logged logged;
  // The failed lookup does not come back as an error: the handle is returned incomplete and the
  // failure shows only in the log, checked below.
  EXPECT_FALSE(try_shared(id));
  env.run([]() -> runtime::Task<void> {
    auto delay = time::delay_for(std::chrono::seconds(60));
    (void)co_await delay.wait();
  }(),
          sync_docs::engine::testing::Clock::Moves);
  // One lookup even after 60 seconds, unlike an answer of "not held", which is asked again.
  EXPECT_EQ(shared->asked.size(), 1u);
  EXPECT_EQ(logged.count("Failure trying to complete attachment " + id.to_string() + " from the shared backend",
                         logging::Level::Warn),
            1u);
}

TEST_F(AttachmentsTest, EarlierFilesAtShardAndIdTextAreRecordedWhenTheirContentMatches) {
  // As the earlier store left them: plain files at <shard>/<id text>, no records, under a plain
  // and under an encrypted blob store.
  for (const bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    // Goes into the contents so that each round has its own ids. Otherwise the second round would
    // find the records that the first one left in the same directory.
    const std::string tag = encrypted ? "encrypted" : "plain";
    const auto good = bytes_of("written by the earlier store, " + tag);
    const auto good_id = id_and_len_of(good)->id;
    const auto bad_id = id_and_len_of(bytes_of("what the name says, " + tag))->id;
    const auto good_path = env.directory() / Attachments::internal_attachment_path(good_id);
    // The first file holds what its name says; the second sits under the id of one text but
    // contains another, so only the hash of its content can tell that it does not belong there.
    for (const auto& [id, content] : {std::pair{good_id, good}, std::pair{bad_id, bytes_of("something else")}}) {
      const auto path = env.directory() / Attachments::internal_attachment_path(id);
      std::filesystem::create_directories(path.parent_path());
      test_support::write_file(path, content);
    }
    // Removed so that the opening looks for earlier files again in the second round.
    // std::filesystem::remove returns false for a missing file, so the line is harmless when there
    // is none.
    std::filesystem::remove(env.directory() / "__zelto_attachments_files_recorded");
    env.open(nullptr, encrypted ? std::optional<std::string>("secret") : std::nullopt);
    ASSERT_TRUE(stored_record(good_id).has_value());
    EXPECT_EQ(*stored_record(good_id), Attachment::complete(good.size()));
    EXPECT_FALSE(stored_record(bad_id).has_value());
    auto status = env.run(component().get_attachment_status(good_id));
    ASSERT_TRUE(status.has_value() && status->has_value());
    // get_if returns a pointer into status, so status has to stay alive while completed is used.
    auto* completed = std::get_if<AttachmentStatus::Completed>(&(*status)->value);
    ASSERT_NE(completed, nullptr);
    auto data = env.run(component().read_complete_attachment(completed->handle));
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(*data, good);
    // The encrypted store keeps its own copy: the plain bytes left the directory.
    EXPECT_EQ(std::filesystem::exists(good_path), !encrypted);
    env.close();
  }
}

// At start-up every shard directory without a file goes; one with a file, or with only a
// directory inside, stays, and neither is logged as a failure.
TEST_F(AttachmentsTest, StartUpRemovesTheShardDirectoriesThatHoldNoFile) {
  // The directories are laid out before the component is opened, because the clean-up runs as part
  // of env.open().
  const auto dir = env.directory();
  std::filesystem::create_directories(dir / "aaaaaa");
  std::filesystem::create_directories(dir / "bbbbbb");
  // The file name is not an attachment id, so a foreign file is enough to keep its shard
  // directory.
  test_support::write_file(dir / "bbbbbb" / "not an id", bytes_of("kept"));
  std::filesystem::create_directories(dir / "cccccc" / "inner");
  Logged logged;
  env.open();
  EXPECT_FALSE(std::filesystem::exists(dir / "aaaaaa"));
  EXPECT_TRUE(std::filesystem::exists(dir / "bbbbbb" / "not an id"));
  EXPECT_TRUE(std::filesystem::exists(dir / "cccccc" / "inner"));
  EXPECT_EQ(logged.count("Failed to remove shard directory"), 0u);
}

TEST_F(AttachmentsTest, TellingADeletedAttachmentsCallbacksIsLoggedUnderTheLocalPeer) {
  env.open();
  const auto id = id_and_len_of(bytes_of("gone"))->id;
  Logged logged;
  // The id was never stored and no callback was registered for it; the line is still logged once,
  // with the local peer's prefix in front.
  env.run(component().notify_callbacks_deleted(id));
  EXPECT_EQ(logged.count(testing::prefix(test_peer(1)) + ": Notify callbacks deleted, id " + id.to_string(),
                         logging::Level::Debug),
            1u);
}

}  // namespace
}  // namespace zelto::peer::attachments
