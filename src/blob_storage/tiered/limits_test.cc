/*
 * Exercises the byte accounting of the in-memory tier, from single trackers up to shared handles
 * used by eight threads. Each test makes its own aggregate, so the totals it reads come from its
 * own blobs alone, and passes limits as {per blob, total}. Content and total are checked side by
 * side, because a blob can hold the right bytes while the count is off. Scope matters: a tracker
 * or handle that goes away must give its bytes back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "blob_storage/tiered/limits.h"
#include "blob_storage/tiered/mem_data.h"

namespace zelto::blob_storage::tiered {
namespace {

// The result borrows from `v`. A call such as bytes({7, 8}) builds a temporary vector that lives
// until the end of the full expression, so the span may be passed on but not kept.
std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) { return v; }

TEST(BlobMemoryTrackerTest, AdmitsUpToThePerBlobLimitInclusive) {
  auto aggregate = std::make_shared<AggregateMemoryTracker>();
  const BlobMemoryLimits limits{10, 100};
  BlobMemoryTracker t(aggregate);
  EXPECT_TRUE(t.add_byte_count(10, limits).has_value());
  // 10 + 1 passes the per-blob limit while a total of 11 is far under 100, so the reason must be
  // `PerBlob`.
  EXPECT_EQ(t.add_byte_count(1, limits).error(), MemoryLimitExceeded::PerBlob);
  EXPECT_EQ(t.estimate_remaining(limits), 0u);
  EXPECT_EQ(aggregate->total_bytes(), 10u);
  // An overflowing count is refused and changes nothing.
  EXPECT_EQ(t.add_byte_count(std::numeric_limits<std::uint64_t>::max(), limits).error(), MemoryLimitExceeded::PerBlob);
  EXPECT_EQ(t.bytes(), 10u);
}

TEST(BlobMemoryTrackerTest, AtTheAggregateLimitOnlyNothingIsAdmitted) {
  auto aggregate = std::make_shared<AggregateMemoryTracker>();
  const BlobMemoryLimits limits{100, 20};
  BlobMemoryTracker first(aggregate);
  ASSERT_TRUE(first.add_byte_count(20, limits).has_value());
  BlobMemoryTracker second(aggregate);
  EXPECT_EQ(second.add_byte_count(1, limits).error(), MemoryLimitExceeded::Aggregate);
  // Zero bytes still fit a total of exactly 20, but `create` refuses there, as it wants a total
  // strictly below the limit.
  EXPECT_TRUE(second.add_byte_count(0, limits).has_value());
  EXPECT_EQ(TrackedMemoryData::create(aggregate, limits).error(), MemoryLimitExceeded::Aggregate);
  EXPECT_EQ(second.estimate_remaining(limits), 0u);
}

TEST(BlobMemoryTrackerTest, DroppingReleasesAndNeverWrapsBelowZero) {
  auto aggregate = std::make_shared<AggregateMemoryTracker>();
  const BlobMemoryLimits limits{100, 100};
  {
    BlobMemoryTracker t(aggregate);
    ASSERT_TRUE(t.add_byte_count(30, limits).has_value());
    EXPECT_EQ(aggregate->total_bytes(), 30u);
    // This leaves 5 in the total while `t` still holds 30; its destructor then takes 30 off 5 and
    // must stop at 0.
    aggregate->release(25);  // the total lowered elsewhere
  }
  EXPECT_EQ(aggregate->total_bytes(), 0u);
  // With the aggregate gone a tracker is refused and releases nothing.
  BlobMemoryTracker orphan(aggregate);
  // Trackers hold the aggregate weakly, so this destroys it.
  aggregate.reset();
  EXPECT_EQ(orphan.add_byte_count(1, limits).error(), MemoryLimitExceeded::Aggregate);
  EXPECT_EQ(orphan.estimate_remaining(limits), 0u);
}

TEST(TrackedMemoryDataTest, WritesAtAnOffsetFillTheGapAndAdmitOnlyGrowth) {
  auto aggregate = std::make_shared<AggregateMemoryTracker>();
  const BlobMemoryLimits limits{100, 100};
  auto data = TrackedMemoryData::create(aggregate, limits).value();
  ASSERT_TRUE(data.try_write_at(bytes({7, 8}), 10, limits).has_value());
  std::vector<std::uint8_t> want(10, 0);
  want.insert(want.end(), {7, 8});
  EXPECT_EQ(data.data(), want);
  EXPECT_EQ(aggregate->total_bytes(), 12u);
  // Bytes 0 to 2 lie inside the existing 12, so nothing more is admitted.
  ASSERT_TRUE(data.try_write_at(bytes({1, 2, 3}), 0, limits).has_value());
  EXPECT_EQ(aggregate->total_bytes(), 12u);
  ASSERT_TRUE(data.try_write_at({}, 1000, limits).has_value());
  EXPECT_EQ(data.size(), 12u);
  // Offset plus one byte would wrap to 0 and pass for a tiny write, so it must be refused before
  // the sum is used.
  EXPECT_EQ(data.try_write_at(bytes({1}), std::numeric_limits<std::uint64_t>::max(), limits).error(),
            MemoryLimitExceeded::PerBlob);
  // A refused write leaves the data as it was.
  EXPECT_EQ(data.try_write_at(bytes({1}), 100, limits).error(), MemoryLimitExceeded::PerBlob);
  // That write would have ended at 101, which is 89 bytes of growth on top of 12 and one past the
  // limit.
  EXPECT_EQ(data.size(), 12u);

  auto taken = data.take_bytes();
  EXPECT_EQ(taken.size(), 12u);
  EXPECT_EQ(aggregate->total_bytes(), 0u);
  // The first take already released the 12 bytes; a second must not release them again.
  EXPECT_TRUE(data.take_bytes().empty());
  EXPECT_EQ(aggregate->total_bytes(), 0u);
}

// Grown in pieces up to the per-blob limit, by appends or by writes at the end (as a received
// file arrives), a blob never holds room past the limit, and the next piece, refused, leaves it as
// it was.
TEST(TrackedMemoryDataTest, GrowingInPiecesNeverReservesBeyondThePerBlobLimit) {
  struct Case {
    const char* name;
    bool at_offset;
  };
  for (const Case c : {Case{"append", false}, Case{"write at the end", true}}) {
    SCOPED_TRACE(c.name);
    auto aggregate = std::make_shared<AggregateMemoryTracker>();
    const BlobMemoryLimits limits{1'000'000, 10'000'000};
    auto data = TrackedMemoryData::create(aggregate, limits).value();
    const std::vector<std::uint8_t> piece(4096, 0x5a);
    auto grow = [&] { return c.at_offset ? data.try_write_at(piece, data.size(), limits) : data.try_append(piece, limits); };
    std::size_t written = 0;
    // 244 pieces fit (999,424 bytes); one more would end at 1,003,520.
    while (written + piece.size() <= limits.max_blob_size) {
      ASSERT_TRUE(grow().has_value());
      written += piece.size();
      // The tracker counts content, not spare room, so capacity needs its own check. Plain
      // doubling from 524,288 would ask for 1,048,576.
      ASSERT_LE(data.data().capacity(), limits.max_blob_size) << "after " << written << " bytes";
    }
    EXPECT_EQ(data.size(), written);
    EXPECT_EQ(grow().error(), MemoryLimitExceeded::PerBlob);
    EXPECT_EQ(data.size(), written);
    EXPECT_EQ(aggregate->total_bytes(), written);
  }
}

TEST(SharedMemoryDataTest, ASharedWriterGetsACopyCountedTwiceAndTheReaderKeepsItsBytes) {
  auto aggregate = std::make_shared<AggregateMemoryTracker>();
  // Room for the five bytes twice (10) but not three times (15).
  const BlobMemoryLimits limits{100, 14};
  auto d = TrackedMemoryData::create(aggregate, limits).value();
  ASSERT_TRUE(d.try_append(bytes({1, 2, 3, 4, 5}), limits).has_value());
  auto registry = SharedMemoryData::make(std::move(d));
  TrackedMemoryData* alone = SharedMemoryData::try_make_mut(registry, limits).value();
  EXPECT_EQ(alone, &*registry);  // the only handle: no copy
  EXPECT_EQ(aggregate->total_bytes(), 5u);

  SharedMemoryData reader = registry;
  TrackedMemoryData* copy = SharedMemoryData::try_make_mut(registry, limits).value();
  EXPECT_NE(copy, &*reader);
  EXPECT_EQ(aggregate->total_bytes(), 10u);
  ASSERT_TRUE(copy->try_write_at(bytes({9}), 0, limits).has_value());
  EXPECT_EQ(reader->data(), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));

  // A third holder would need 5 more bytes than the limit leaves: refused, nothing changes.
  SharedMemoryData second_reader = registry;
  auto refused = SharedMemoryData::try_make_mut(registry, limits);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), MemoryLimitExceeded::Aggregate);
  // A handle is switched only after its copy was admitted, so both still share one box.
  EXPECT_EQ(&*registry, &*second_reader);
  EXPECT_EQ(aggregate->total_bytes(), 10u);

  // Resetting a shared handle switches it to new empty data; the reader's bytes stay counted.
  TrackedMemoryData* fresh = SharedMemoryData::reset_and_try_make_mut(registry, limits).value();
  EXPECT_EQ(fresh->size(), 0u);
  EXPECT_EQ(second_reader->data()[0], 9);
  // Each of these assignments drops the last handle to a box and so releases five bytes;
  // `registry` is left with empty data that counts for nothing.
  reader = SharedMemoryData();
  second_reader = SharedMemoryData();
  EXPECT_EQ(aggregate->total_bytes(), 0u);
}

// Eight writers admitting and releasing against one aggregate never push it past the limit, and
// everything comes back at the end (run under TSan in CI).
TEST(AggregateMemoryTrackerTest, EightThreadsNeverPassTheTotalLimit) {
  auto aggregate = std::make_shared<AggregateMemoryTracker>();
  const BlobMemoryLimits limits{1000, 4096};
  std::atomic<std::uint64_t> over{0};
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto data = TrackedMemoryData::create(aggregate, limits);
        if (!data) {
          refused.fetch_add(1);
          continue;
        }
        // 100 to 499 bytes, so three appends ask for 300 to 1497 and the larger chunks meet the
        // per-blob limit as well.
        std::vector<std::uint8_t> chunk(static_cast<std::size_t>(100 + (t * 37 + i) % 400), 1);
        for (int k = 0; k < 3; ++k) {
          if (!data->try_append(chunk, limits)) refused.fetch_add(1);
          // Read while other threads are admitting, so even a brief overshoot can be caught.
          if (aggregate->total_bytes() > limits.max_total_size) over.fetch_add(1);
        }
        auto shared = SharedMemoryData::make(std::move(*data));
        // The second handle makes `shared` non-unique, which forces `try_make_mut` to clone and
        // admit the content again. A refused clone is skipped and not counted.
        SharedMemoryData reader = shared;
        if (auto copy = SharedMemoryData::try_make_mut(shared, limits)) (void)(*copy)->try_write_at(chunk, 0, limits);
      }
    });
  }
  // After the join no worker holds a handle, so the total must be exactly 0.
  for (auto& th : threads) th.join();
  EXPECT_EQ(over.load(), 0u);
  EXPECT_GT(refused.load(), 0u);  // the limit was reached
  EXPECT_EQ(aggregate->total_bytes(), 0u);
}

}  // namespace
}  // namespace zelto::blob_storage::tiered
