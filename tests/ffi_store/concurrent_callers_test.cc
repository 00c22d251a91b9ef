// Host threads calling into one instance at once. Each thread drives its own calls and keeps its
// own cache of the calls' frames and task states, into which blocks let go on other threads
// (the runtime's workers, the other callers) may come back: every call must still answer as a
// call alone would, and every read see what was committed before it, its own writes included.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "test_support/host_statement.h"
#include "test_support/temp_dir.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 60;

// CBOR of {"id": id, "n": n}, both below 256.
std::vector<std::uint8_t> id_and_n(int id, int n) {
  return {0xa2, 0x62, 'i', 'd', 0x18, static_cast<std::uint8_t>(id), 0x61, 'n', 0x18, static_cast<std::uint8_t>(n)};
}
std::vector<std::uint8_t> id_only(int id) { return {0xa1, 0x62, 'i', 'd', 0x18, static_cast<std::uint8_t>(id)}; }

// The rows a statement returned, or the documents it changed; -1 for an error.
long run(Zelto_t* zelto, const char* text, const std::vector<std::uint8_t>& args) {
  auto r = test_support::run_as_host(zelto, text, args);
  if (!r) {
    zeltoffi_error_free(r.error());
    return -1;
  }
  return static_cast<long>(*r);
}

TEST(ConcurrentCallers, EachHostThreadReadsItsOwnAndTheOthersCommittedWrites) {
  test_support::TempDir root{"zelto-concurrent-callers"};
  slice_boxed_uint8_t config = zeltoffi_zelto_config_default();
  auto opened = zeltoffi_zelto_open_throws({config.ptr, config.len}, TRANSPORT_CONFIG_MODE_PLATFORM_DEPENDENT,
                                           root.path().c_str());
  zelto_c_bytes_free(config);
  ASSERT_EQ(opened.error, nullptr);
  Zelto_t* zelto = opened.value;
  ASSERT_EQ(run(zelto, "INSERT INTO items DOCUMENTS ({'_id': 0, 'n': 0}), ({'_id': 1, 'n': 0}), "
                       "({'_id': 2, 'n': 0}), ({'_id': 3, 'n': 0})",
                {}),
            kThreads);

  // Per thread: the calls that answered otherwise than expected, by kind.
  struct Misses {
    std::atomic<int> update{0}, own_read{0}, other_read{0};
  };
  std::array<Misses, kThreads> misses;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 1; round <= kRounds; ++round) {
        if (run(zelto, "UPDATE items SET n = :n WHERE _id = :id", id_and_n(t, round)) != 1) ++misses[t].update;
        // The write this thread committed a moment ago, read through the id road with a filter.
        if (run(zelto, "SELECT _id FROM items WHERE _id = :id AND n = :n", id_and_n(t, round)) != 1) {
          ++misses[t].own_read;
        }
        // Another thread's document, written meanwhile or not: one row either way.
        if (run(zelto, "SELECT * FROM items WHERE _id = :id", id_only((t + round) % kThreads)) != 1) {
          ++misses[t].other_read;
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(misses[t].update.load(), 0) << "thread " << t;
    EXPECT_EQ(misses[t].own_read.load(), 0) << "thread " << t;
    EXPECT_EQ(misses[t].other_read.load(), 0) << "thread " << t;
    // Each thread's last write is what a new reader sees.
    EXPECT_EQ(run(zelto, "SELECT _id FROM items WHERE _id = :id AND n = :n", id_and_n(t, kRounds)), 1) << t;
  }
  zelto_shutdown(zelto);
  zelto_free(zelto);
}

}  // namespace
}  // namespace zelto::ffi
