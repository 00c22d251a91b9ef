// The thread's cache of coroutine frames (frame_cache.cc), driven through Asio's allocator for the
// frame tag as a coroutine's operator new and delete call it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

#include <boost/asio/detail/thread_info_base.hpp>

namespace zelto::frame_cache {
namespace {

using boost::asio::detail::thread_info_base;

void* frame(thread_info_base* info, std::size_t size) {
  void* block = thread_info_base::allocate(thread_info_base::awaitable_frame_tag(), info, size);
  std::memset(block, 0xa5, size);  // the whole frame is the caller's: a short block is an overflow
  return block;
}

void release(thread_info_base* info, void* block, std::size_t size) {
  thread_info_base::deallocate(thread_info_base::awaitable_frame_tag(), info, block, size);
}

TEST(FrameCacheTest, AFrameTakesBackOnlyABlockOfItsOwnSize) {
  struct Case {
    const char* what;
    std::size_t freed;
    std::size_t next;
    bool reused;
  };
  const Case cases[] = {
      {"the same size", 400, 400, true},
      {"a size of the same class", 400, 390, true},
      {"the smallest frames", 1, 64, true},
      {"a smaller frame", 2000, 200, false},
      {"a larger frame", 200, 2000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    thread_info_base info;
    void* const freed = frame(&info, c.freed);
    release(&info, freed, c.freed);
    void* const next = frame(&info, c.next);
    EXPECT_EQ(next == freed, c.reused);
    release(&info, next, c.next);
  }
}

// A call's small frames used to take the block its large frame gave back, and the large frame then
// came from the heap again.
TEST(FrameCacheTest, SmallFramesLeaveTheLargeFramesBlock) {
  thread_info_base info;
  void* const large = frame(&info, 800);
  release(&info, large, 800);
  void* const small = frame(&info, 120);
  EXPECT_NE(small, large);
  void* const again = frame(&info, 800);
  EXPECT_EQ(again, large);
  release(&info, again, 800);
  release(&info, small, 120);
}

// Every size up to past the largest class, on a fresh block and on one a frame of the same class
// gave back: the sanitizer reports any block shorter than its frame.
TEST(FrameCacheTest, EveryBlockHoldsItsFrame) {
  thread_info_base info;
  for (std::size_t size = 1; size <= 9000; ++size) {
    void* const block = frame(&info, size);
    release(&info, block, size);
  }
  for (std::size_t size = 9000; size >= 1; --size) {
    void* const block = frame(&info, size);
    release(&info, block, size);
  }
}

// A class keeps a few blocks; more frames of it given back at once are freed, and a thread's end
// frees what it kept. Blocks move between threads' caches: released on another thread, a block is
// that thread's to reuse and to free. The sanitizer reports a leak or a double free.
TEST(FrameCacheTest, BlocksMoveBetweenThreadsAndEndWithThem) {
  std::vector<void*> made;
  {
    thread_info_base maker;
    for (int i = 0; i < 40; ++i) made.push_back(frame(&maker, 300 + 100 * (i % 8)));
  }
  std::thread([&] {
    thread_info_base taker;
    for (int i = 0; i < 40; ++i) release(&taker, made[i], 300 + 100 * (i % 8));
    void* const reused = frame(&taker, 300);
    bool found = false;
    for (void* block : made) found = found || block == reused;
    EXPECT_TRUE(found);
    release(&taker, reused, 300);
  }).join();
  // Without a thread's cache a frame is a plain heap block both ways.
  void* const plain = frame(nullptr, 500);
  release(nullptr, plain, 500);
}

}  // namespace
}  // namespace zelto::frame_cache
