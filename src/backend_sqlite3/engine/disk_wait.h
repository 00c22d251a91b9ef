// SQLite work that waits for the disk (a sync of the WAL or the database file), run on the
// calling thread without holding up the tasks queued behind it there.
#pragma once

#include <utility>

#include "runtime/runtime.h"

namespace zelto::backend_sqlite3 {

namespace detail {
// Whether the calling thread hands its tasks to a stand-in for a wait: only a worker of a
// multi-thread runtime that is not inside such a wait already. A thread that may block (its
// tasks are its own caller's), a blocking-pool thread, a thread outside every runtime and a
// current-thread runtime (which has no other thread to give them to) simply wait.
bool disk_wait_hands_tasks() noexcept;

// Marks the calling thread as waiting in place while it lives.
class DiskWaitMark {
 public:
  DiskWaitMark() noexcept;
  ~DiskWaitMark();
  DiskWaitMark(const DiskWaitMark&) = delete;
  DiskWaitMark& operator=(const DiskWaitMark&) = delete;

 private:
  bool outer_;
};
}  // namespace detail

// Runs `work` on the calling thread; on a runtime's worker, that worker's other tasks go to a
// stand-in meanwhile (runtime::block_in_place), so none of them waits for this disk.
template <class F>
auto wait_for_disk_in_place(F&& work) -> std::invoke_result_t<F&> {
  if (!detail::disk_wait_hands_tasks()) return work();
  return runtime::block_in_place([&]() -> std::invoke_result_t<F&> {
    detail::DiskWaitMark mark;
    return work();
  });
}

}  // namespace zelto::backend_sqlite3
