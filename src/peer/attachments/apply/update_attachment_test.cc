/*
 * Drives `update_attachment` against an opened component and checks the outcome it returns, the
 * stored record, the file, the fetch queue and the logged warnings. The fixture leaves a 100-byte
 * attachment claimed and without valid bytes; `apply` feeds runs in, and the small readers below
 * it fetch the state back. A refused or corrupt run ends the claim, so a test calls `claim` again
 * before it goes on fetching. A returned handle must be dropped before the next run that has to
 * write, because that run waits for the exclusive handle.
 */
#include "peer/attachments/apply/update_attachment.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "peer/attachments/attachments_test_support.h"
#include "peer/attachments/content_id.h"
#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/model/model_test_support.h"

namespace zelto::peer::attachments::apply {
namespace {

// The factor 7 is odd, so the values repeat only after 256 bytes: within the 100 used here no two
// bytes are equal, and a piece written at the wrong offset shows. Byte 36 is 255 and byte 37 wraps
// to 6.
std::vector<std::uint8_t> content(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return out;
}

// A component holding one attachment known by its id and length only, claimed by a peer (in
// flight), as a fetch leaves it.
class UpdateAttachmentTest : public ::testing::Test {
 public:
  // The record is saved with its length and no ranges, then queued and claimed. The id is the true
  // hash of `bytes`, so a file filled with exactly these bytes passes verification.
  UpdateAttachmentTest() {
    a = env.open();
    auto made = id_and_len_of(bytes);
    id = made->id;
    // The lambda is a temporary that lives to the end of this full expression, so its captures
    // stay valid while `env.run` drives the coroutine.
    env.run([&]() -> runtime::Task<void> {
      auto txn = std::move(*co_await a->metadata().write_transaction());
      EXPECT_TRUE((co_await a->metadata().save_attachment(*txn, id, Attachment(bytes.size()))).has_value());
      EXPECT_TRUE((co_await a->metadata().prioritize(*txn, id)).has_value());
      EXPECT_TRUE((co_await txn->commit()).has_value());
    }());
    claim();
  }

  // Takes the first queued item, which is the fixture's attachment as it is the only one queued.
  // Needs a non-empty queue.
  void claim() {
    env.run([&]() -> runtime::Task<void> {
      auto txn = std::move(*co_await a->metadata().write_transaction());
      auto stream = co_await a->metadata().queue_stream(*txn, std::nullopt, true);
      auto first = co_await stream.next();
      // The stream was opened on the same transaction that `dequeue` is about to change, so it is
      // let go first.
      stream = {};
      EXPECT_TRUE(first && *first);
      auto status = co_await a->metadata().dequeue(*txn, (*first)->key, (*first)->id);
      // An error is mapped to a status other than Success, so it fails the expectation too.
      EXPECT_EQ(status.value_or(DequeueStatus::AlreadyInflightRaced), DequeueStatus::Success);
      EXPECT_TRUE((co_await txn->commit()).has_value());
    }());
  }

  // The run goes in as received runs do: in uneven pieces, which are hashed and written in order.
  UpdateOutcome apply(std::uint64_t offset, std::span<const std::uint8_t> run) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(run.begin(), run.end());
    std::span<const std::uint8_t> all(*owned);
    // A run of 50 bytes is cut at 16 and 40, giving pieces of 16, 24 and 10; a run of 1 byte gives
    // 0, 1 and 0, so empty pieces occur as well.
    const std::size_t cut = all.size() / 3, cut2 = all.size() - all.size() / 5;
    // `owned` travels with the spans, since the hashing and writing jobs read the bytes through
    // them.
    RunBytes pieces({all.first(cut), all.subspan(cut, cut2 - cut), all.subspan(cut2)}, owned);
    auto r = env.run(update_attachment(*a, id, offset, std::move(pieces)));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? std::move(*r) : UpdateOutcome{};
  }
  // Applies the true content of [from, to); the end is exclusive.
  UpdateOutcome apply_slice(std::uint64_t from, std::uint64_t to) {
    return apply(from, std::span<const std::uint8_t>(bytes).subspan(from, to - from));
  }

  // None both when there is no record and when the read fails.
  std::optional<Attachment> stored() {
    return env.run([&]() -> runtime::Task<std::optional<Attachment>> {
      auto txn = std::move(*co_await a->metadata().read_transaction());
      auto r = co_await a->metadata().get_attachment(*txn, id);
      co_return r.value_or(std::nullopt);
    }());
  }
  bool inflight() {
    return env.run([&]() -> runtime::Task<bool> {
      auto txn = std::move(*co_await a->metadata().read_transaction());
      co_return (co_await a->metadata().is_inflight(*txn, id)).value_or(false);
    }());
  }
  // Counts readable items only; an item that carries an error is passed over.
  std::size_t queued() {
    return env.run([&]() -> runtime::Task<std::size_t> {
      auto txn = std::move(*co_await a->metadata().read_transaction());
      auto stream = co_await a->metadata().queue_stream(*txn, std::nullopt, true);
      std::size_t n = 0;
      while (auto item = co_await stream.next()) n += item->has_value() ? 1 : 0;
      co_return n;
    }());
  }
  // Empty when the file does not exist.
  std::vector<std::uint8_t> file() const {
    std::ifstream in(a->attachment_file_path(id), std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> warnings() const { return sink->messages(logging::Level::Warn, kApplyLogTarget); }

  // The sink and its capture come before `env`, so they are in place when the component opens and
  // are still there when it is torn down.
  std::shared_ptr<logging::CaptureSink> sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks capture{logging::SinkList{sink}};
  testing::ComponentEnv env;
  std::shared_ptr<Attachments> a;
  std::vector<std::uint8_t> bytes = content(100);
  // A placeholder until the constructor has hashed `bytes`.
  types::AttachmentId id = testing::attachment_id("unused");
};

TEST_F(UpdateAttachmentTest, RunsInsideTheAttachmentAreWrittenAndOnesPastItRefused) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t count;
    bool written;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // With a length of 100 and a count of 10, the last offset that fits is 100 - 10 = 90. For max -
  // 4 and 10 a plain sum would wrap to 5 and seem to fit.
  const Case cases[] = {
      {90, 10, true},        // ends exactly at the length
      {91, 10, false},       // one byte more
      {0, 101, false},       // longer than the attachment
      {max, 1, false},       // offset + count wraps around to 0
      {max - 4, 10, false},  // wraps around to a small number
  };
  std::vector<std::uint8_t> run(101, 0xAB);
  for (const auto& c : cases) {
    auto out = apply(c.offset, std::span<const std::uint8_t>(run).first(c.count));
    EXPECT_EQ(out.written, c.written) << c.offset << "+" << c.count;
    ASSERT_TRUE(out.handle.has_value());
    // Dropped before `claim` and the next run, which need the entry free.
    out.handle.reset();
    if (!c.written) {
      // Back on the queue, no longer claimed; claim it again for the next case.
      EXPECT_FALSE(inflight());
      EXPECT_EQ(queued(), 1u);
      claim();
    }
  }
  // The refused runs left no range behind. The offset in the warning is a plain number, while
  // count and length go through `human_size`.
  EXPECT_EQ(stored()->valid_ranges(), (std::vector<ByteRange>{{90, 10}}));
  EXPECT_EQ(warnings().at(0), "Attachment " + id.to_string() + " data overflow: 91 + 10 B > 100 B");
}

TEST_F(UpdateAttachmentTest, ADuplicateRunChangesNothingAndCountsAsWritten) {
  auto first = apply_slice(0, 40);
  EXPECT_TRUE(first.changed && first.written);
  first.handle.reset();
  // Bytes 10 to 29 are already valid, so `add_range` reports no change and neither the file nor
  // the record is touched; being in bounds is what makes it written.
  auto again = apply_slice(10, 30);
  EXPECT_FALSE(again.changed);
  EXPECT_TRUE(again.written);
  EXPECT_EQ(again.handle->attachment().valid_ranges(), (std::vector<ByteRange>{{0, 40}}));
  // The run neither completed nor requeued the attachment, so the claim stands.
  EXPECT_TRUE(inflight());
}

TEST_F(UpdateAttachmentTest, TheLastRunVerifiesTheFileAndCompletesTheAttachment) {
  auto watch = a->subscribe_availability_changed();
  // Starting with the tail means no running hash exists yet. The second run starts one at 0, but
  // it covers only 50 of 100 bytes, so the completed file is read again to verify it.
  auto first = apply_slice(50, 100);
  first.handle.reset();
  // The first bytes make the attachment available; later runs do not tell again.
  EXPECT_TRUE(watch.has_changed());
  (void)watch.borrow_and_update();
  auto last = apply_slice(0, 50);
  EXPECT_FALSE(watch.has_changed());
  EXPECT_TRUE(last.changed && last.written);
  ASSERT_TRUE(last.handle.has_value());
  EXPECT_TRUE(last.handle->attachment().is_complete());
  last.handle.reset();
  EXPECT_TRUE(stored()->is_complete());
  EXPECT_FALSE(inflight());
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(file(), bytes);
}

TEST_F(UpdateAttachmentTest, ACorruptFileIsRefetchedFromTheStartAndThenGivenUp) {
  std::vector<std::uint8_t> bad = bytes;
  // Byte 37 lies in the first half, yet that run counts as written: nothing is compared with the
  // id before the last byte is there.
  bad[37] ^= 0x01;
  for (std::uint64_t round = 1; round <= kMaxCorruptCompletions; ++round) {
    auto head = apply(0, std::span<const std::uint8_t>(bad).first(50));
    EXPECT_TRUE(head.written) << round;
    head.handle.reset();
    auto tail = apply(50, std::span<const std::uint8_t>(bad).subspan(50));
    // Changed although refused, because the record went from 50 valid bytes to none.
    EXPECT_TRUE(tail.changed) << round;
    EXPECT_FALSE(tail.written) << round;
    ASSERT_TRUE(tail.handle.has_value());
    EXPECT_TRUE(tail.handle->attachment().valid_ranges().empty());
    tail.handle.reset();
    EXPECT_TRUE(stored()->valid_ranges().empty());
    EXPECT_FALSE(inflight());
    // Rounds 1 and 2 raise the count to 1 and 2 and put the attachment back on the queue; round 3
    // reaches the limit, and only the claim is removed.
    if (round < kMaxCorruptCompletions) {
      EXPECT_EQ(queued(), 1u) << round;
      claim();
    } else {
      // Not fetched again until a document links it anew.
      EXPECT_EQ(queued(), 0u);
    }
  }
  const auto w = warnings();
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front(), "Corrupt attachment, expected id " + id.to_string() + " len 100, calculated id " +
                           id_and_len_of(bad)->id.to_string() + " len 100.");
  auto count = env.run([&]() -> runtime::Task<std::uint64_t> {
    auto txn = std::move(*co_await a->metadata().read_transaction());
    co_return (co_await a->metadata().get_corrupt_count(*txn, id)).value_or(0);
  }());
  // The count survives giving up; within an update, only a verified completion clears it.
  EXPECT_EQ(count, kMaxCorruptCompletions);
}

// The completing run is checked against the id whether the bytes came in order (hashed as they
// were written) or not (the file is read again), and whatever a later run wrote over bytes
// already hashed.
TEST(UpdateAttachmentVerification, EveryOrderOfRunsCatchesAWrongByte) {
  struct Run {
    std::uint64_t from, to;
    bool bad;  // one byte of the run differs from the content
  };
  struct Case {
    const char* name;
    std::vector<Run> runs;
    bool complete;
  };
  // A run that adds bytes and starts inside the hashed ones must drop the running hash. In the
  // case with the wrong byte at 32, a hash kept at 40 bytes would go on over 40 to 100 and match
  // the id while the file does not. The last case differs: its duplicate adds nothing, so its
  // wrong byte never reaches the file and the hash stays usable.
  const Case cases[] = {
      {"in order", {{0, 50, false}, {50, 100, false}}, true},
      {"in order, wrong byte last", {{0, 50, false}, {50, 100, true}}, false},
      {"in order, wrong byte first", {{0, 50, true}, {50, 100, false}}, false},
      {"one run", {{0, 100, false}}, true},
      {"tail first", {{50, 100, false}, {0, 50, false}}, true},
      {"tail first, wrong byte in the tail", {{50, 100, true}, {0, 50, false}}, false},
      {"a gap filled last", {{0, 30, false}, {60, 100, false}, {30, 60, false}}, true},
      {"a gap filled last, wrong byte after it", {{0, 30, false}, {60, 100, true}, {30, 60, false}}, false},
      {"a run over hashed bytes", {{0, 40, false}, {30, 100, false}}, true},
      {"a run over hashed bytes brings a wrong one", {{0, 40, false}, {30, 100, true}}, false},
      // The wrong byte lands at 32, among the hashed ones; the last run continues the hash.
      {"a wrong byte over hashed ones, then the rest in order", {{0, 40, false}, {20, 45, true}, {40, 100, false}}, false},
      {"a duplicate run inside the hashed bytes", {{0, 40, false}, {10, 20, true}, {40, 100, false}}, true},
  };
  for (const auto& c : cases) {
    // A new component for each case, so queue, file, corrupt count and warnings start fresh. The
    // empty TestBody is needed because the fixture is abstract without it.
    struct Fresh final : UpdateAttachmentTest {
      void TestBody() override {}
    } t;
    // Declared after `t`, so the handle it holds is destroyed before the component, also when an
    // assertion leaves the test early.
    UpdateOutcome last;
    for (const auto& r : c.runs) {
      std::vector<std::uint8_t> run(t.bytes.begin() + static_cast<std::ptrdiff_t>(r.from),
                                    t.bytes.begin() + static_cast<std::ptrdiff_t>(r.to));
      // Flips one bit of the middle byte: the run 50 to 100 goes wrong at 75, the run 60 to 100 at
      // 80.
      if (r.bad) run[run.size() / 2] ^= 0x40;
      last.handle.reset();  // a held handle would keep the next run waiting
      last = t.apply(r.from, run);
    }
    ASSERT_TRUE(last.handle.has_value()) << c.name;
    EXPECT_EQ(last.handle->attachment().is_complete(), c.complete) << c.name;
    EXPECT_EQ(last.written, c.complete) << c.name;
    last.handle.reset();
    EXPECT_EQ(t.stored()->is_complete(), c.complete) << c.name;
    if (c.complete) {
      EXPECT_EQ(t.file(), t.bytes) << c.name;
      EXPECT_TRUE(t.warnings().empty()) << c.name;
    } else {
      EXPECT_TRUE(t.stored()->valid_ranges().empty()) << c.name;
      // A first corrupt completion stays below the limit, so the attachment is queued again.
      EXPECT_EQ(t.queued(), 1u) << c.name;
      ASSERT_EQ(t.warnings().size(), 1u) << c.name;
      // Compares the start only, since the calculated id differs from case to case.
      EXPECT_EQ(t.warnings()[0].rfind("Corrupt attachment, expected id " + t.id.to_string(), 0), 0u) << c.name;
    }
  }
}

TEST_F(UpdateAttachmentTest, AnAttachmentCompletedMeanwhileIsReturnedUnchanged) {
  {
    // Creating an attachment from the same bytes yields the same id and completes the record. The
    // block ends the life of `made`, and of any handle in it, before the run is applied.
    AttachmentSource source = BytesSource{bytes};
    auto made = env.run(a->new_attachment_from_source(std::move(source)));
    ASSERT_TRUE(made.has_value()) << made.error().message();
  }
  auto out = apply_slice(0, 10);
  // The complete entry is noticed before anything is written, so the run is dropped and still
  // reported as written.
  EXPECT_FALSE(out.changed);
  EXPECT_TRUE(out.written);
  ASSERT_TRUE(out.handle.has_value());
  EXPECT_TRUE(out.handle->attachment().is_complete());
}

TEST_F(UpdateAttachmentTest, AnAttachmentWithoutRecordIsGone) {
  env.run([&]() -> runtime::Task<void> {
    auto txn = std::move(*co_await a->metadata().write_transaction());
    EXPECT_TRUE((co_await a->metadata().del_attachment(*txn, id)).has_value());
    EXPECT_TRUE((co_await txn->commit()).has_value());
  }());
  auto out = apply_slice(0, 10);
  // Without a record the default outcome comes back: no handle, both flags false, and no error.
  EXPECT_FALSE(out.handle.has_value());
  EXPECT_FALSE(out.changed);
  EXPECT_FALSE(out.written);
}

TEST(HumanSize, ReadsAsUnitsOf1024) {
  EXPECT_EQ(human_size(0), "0 B");
  // Below 1024 the number is printed whole; from there on it is divided until it is under 1024 and
  // gets two decimals, so 1536 / 1024 reads 1.50.
  EXPECT_EQ(human_size(1023), "1023 B");
  EXPECT_EQ(human_size(1536), "1.50 KiB");
  EXPECT_EQ(human_size(3u << 20), "3.00 MiB");
}

}  // namespace
}  // namespace zelto::peer::attachments::apply
