// The thread's recycling cache of coroutine frames, by size class (declared for every file in
// cmake/asio_frame_cache.h).
//
// Asio's own policy keeps freed frames in one table of slots, hands out the first cached block that
// is big enough and, when none is, frees the first one it meets; it keeps nothing above about a
// kilobyte. A call's small frames then take the large blocks its large frames gave back, and those
// come from the heap again. Here a freed frame's block is kept for frames of its own size class
// only: a short list a class, taken and filled in a few instructions, whose blocks no frame of
// another class spends. Classes are quarter steps of a power of two (a frame gets at most a
// quarter more than it asks for), up to kLargest bytes; larger frames are plain heap blocks.
//
// As with Asio's table, a block is kept only by a thread that names its thread information (the
// runtime's threads, a host's call inside a cache scope): elsewhere a frame is a plain heap block.
// A block freed on another thread joins that thread's lists, its class following from the frame's
// size, which its allocation and its release both know. A thread keeps at most kClassBlocks blocks
// a class and kThreadBytes in all, frees what it keeps when it ends, and frees at once a frame
// released after that.
#include <bit>
#include <cstddef>
#include <cstdint>

#include <boost/asio/detail/memory.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

namespace boost::asio::detail {
namespace {

constexpr std::size_t kSmallest = 64;
constexpr std::size_t kLargest = 16384;
constexpr std::size_t kThreadBytes = 64 * 1024;
constexpr unsigned kClassBlocks = 32;

// 0 for frames up to kSmallest bytes, then four classes a power of two.
constexpr unsigned size_class(std::size_t size) noexcept {
  if (size <= kSmallest) return 0;
  const unsigned width = static_cast<unsigned>(std::bit_width(size - 1));  // 2^(width-1) < size <= 2^width
  const unsigned quarter = static_cast<unsigned>((size - 1) >> (width - 3)) & 3u;
  return 1 + 4 * (width - 7) + quarter;
}

constexpr std::size_t class_bytes(unsigned cls) noexcept {
  if (cls == 0) return kSmallest;
  const unsigned width = 7 + (cls - 1) / 4;
  const unsigned quarter = (cls - 1) % 4;
  return static_cast<std::size_t>(5 + quarter) << (width - 3);
}

constexpr unsigned kClasses = size_class(kLargest) + 1;

constexpr bool classes_hold_their_sizes() {
  for (std::size_t size = 1; size <= kLargest; ++size) {
    const unsigned cls = size_class(size);
    if (class_bytes(cls) < size) return false;
    if (cls > 0 && class_bytes(cls - 1) >= size) return false;
  }
  return class_bytes(kClasses - 1) == kLargest;
}
static_assert(classes_hold_their_sizes());

struct FreeBlock {
  FreeBlock* next;
};
static_assert(kSmallest >= sizeof(FreeBlock));

// Trivially destructible, so that it can be reached at any time of the thread's life: what it
// holds is freed by the thread's FrameDrain, which it registers once it keeps a block.
struct ThreadFrames {
  FreeBlock* head[kClasses];
  std::uint8_t count[kClasses];
  std::size_t bytes;
  bool drain_registered;
  bool gone;
};
thread_local ThreadFrames t_frames{};

struct FrameDrain {
  ~FrameDrain() {
    ThreadFrames& frames = t_frames;
    frames.gone = true;
    for (unsigned cls = 0; cls < kClasses; ++cls) {
      while (FreeBlock* block = frames.head[cls]) {
        frames.head[cls] = block->next;
        aligned_delete(block);
      }
      frames.count[cls] = 0;
    }
    frames.bytes = 0;
  }
};
thread_local FrameDrain t_frame_drain;

}  // namespace

template <>
void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base* this_thread, std::size_t size, std::size_t align) {
  if (size > kLargest) return aligned_new(align, size);
  const unsigned cls = size_class(size);
  if (this_thread) {
    ThreadFrames& frames = t_frames;
    FreeBlock* const block = frames.head[cls];
    // An alignment is a power of two: a mask, not a division, on every frame.
    if (block && (reinterpret_cast<std::uintptr_t>(block) & (align - 1)) == 0) {
      frames.head[cls] = block->next;
      --frames.count[cls];
      frames.bytes -= class_bytes(cls);
      return block;
    }
  }
  // The class's full size, even without a cache: the block may be kept where it is released.
  return aligned_new(align, class_bytes(cls));
}

template <>
void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base* this_thread, void* pointer, std::size_t size) {
  if (this_thread && size <= kLargest) {
    ThreadFrames& frames = t_frames;
    const unsigned cls = size_class(size);
    const std::size_t bytes = class_bytes(cls);
    if (!frames.gone && frames.count[cls] < kClassBlocks && frames.bytes + bytes <= kThreadBytes) {
      if (!frames.drain_registered) {
        frames.drain_registered = true;
        // The odr-use makes the drain, and with it the destructor's registration, on this thread.
        static_cast<void>(&t_frame_drain);
      }
      FreeBlock* const block = static_cast<FreeBlock*>(pointer);
      block->next = frames.head[cls];
      frames.head[cls] = block;
      ++frames.count[cls];
      frames.bytes += bytes;
      return;
    }
  }
  aligned_delete(pointer);
}

}  // namespace boost::asio::detail
