/*
 * Decides whether a disk wait hands the thread's tasks away, using a per-thread flag so that a
 * nested wait does not hand them away again.
 */
#include "backend_sqlite3/engine/disk_wait.h"

#include "runtime/may_block.h"
#include "utils/coop.h"

namespace zelto::backend_sqlite3::detail {
namespace {
thread_local bool waiting_in_place = false;
}  // namespace

bool disk_wait_hands_tasks() noexcept {
  return !waiting_in_place && !runtime::this_thread_may_block() &&
         utils::current_blocking_strategy() == utils::BlockingStrategy::kron_in_place;
}

DiskWaitMark::DiskWaitMark() noexcept : outer_(waiting_in_place) { waiting_in_place = true; }
// Restores the earlier value, so an inner mark leaves an outer one in force.
DiskWaitMark::~DiskWaitMark() { waiting_in_place = outer_; }

}  // namespace zelto::backend_sqlite3::detail
