#pragma once
// Whether the calling code may block its thread.

namespace zelto::runtime {

// True in a handler that a thread blocked in block_on drives itself (see detail::LocalDriver):
// a wait there holds up only that caller's own work. False on a runtime's workers and
// everywhere else.
bool this_thread_may_block() noexcept;

}  // namespace zelto::runtime
