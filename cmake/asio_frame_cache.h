// Read before every C++ compile (cmake/Zelto.cmake): the thread's recycling cache of coroutine
// frames keeps a freed frame's block for frames of its own size (src/frame_cache/frame_cache.cc).
// Asio's own policy hands out the first cached block that is big enough, so a small frame takes a
// block a larger frame of the same call needed, which then goes to the heap, and it keeps no block
// above about a kilobyte. These are explicit specialisations of Asio's allocator for its frame tag:
// every file that makes a coroutine frame must see them before its first frame, or the two
// policies would meet in one cache, so the build names this header for all of them.
#pragma once
#if defined(__cplusplus) && __has_include(<boost/asio/detail/thread_info_base.hpp>)
#include <cstddef>

#include <boost/asio/detail/thread_info_base.hpp>

namespace boost::asio::detail {
template <>
void* thread_info_base::allocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base* this_thread, std::size_t size, std::size_t align);
template <>
void thread_info_base::deallocate<thread_info_base::awaitable_frame_tag>(
    thread_info_base::awaitable_frame_tag, thread_info_base* this_thread, void* pointer, std::size_t size);
}  // namespace boost::asio::detail
#endif
