#pragma once
// The calling thread's recycling cache named for the life of a scope.
//
// Asio takes a freed coroutine frame, task state or cancellation slot back for the next
// allocation only on a thread that names its thread information, and the runtime names it while
// a thread runs handlers (a worker, or a host's thread inside block_on). A host's synchronous call
// makes the frames of its work and the block_on's task before block_on runs anything: inside
// this scope those come from the thread's cache too, instead of being fresh heap blocks on every
// call. Blocks move freely between threads' caches, each is plain heap memory.
#include <optional>

#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/detail/thread_info_base.hpp>

namespace zelto::runtime {

class ThreadCacheScope {
 public:
  // Does nothing where a cache is already named (a runtime's thread, an enclosing scope) or
  // the thread's cache has ended with the thread.
  ThreadCacheScope() noexcept;
  ThreadCacheScope(const ThreadCacheScope&) = delete;
  ThreadCacheScope& operator=(const ThreadCacheScope&) = delete;

 private:
  std::optional<boost::asio::detail::call_stack<boost::asio::detail::thread_context,
                                                boost::asio::detail::thread_info_base>::context>
      named_;
};

}  // namespace zelto::runtime
