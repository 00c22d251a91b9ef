#pragma once
// The runtime of one instance: a multi-thread runtime and a copy of its
// handle. Components keep copies of the handle, never the runtime.
#include <cstddef>
#include <expected>
#include <optional>
#include <system_error>

#include "runtime/runtime.h"

namespace zelto::runtime {

class TaskRuntime {
 public:
  // Worker count from ZELTO_KRON_WORKER_THREADS when it holds a number above
  // zero, else one per processor core. Fails with the error that building the
  // runtime reported.
  static std::expected<TaskRuntime, std::error_code> create();

  TaskRuntime(TaskRuntime&& o) noexcept : handle_(o.handle_), runtime_(std::move(o.runtime_)) {
    o.runtime_.reset();
  }
  TaskRuntime& operator=(TaskRuntime&&) = delete;
  // Returns only when every thread of the runtime has ended. On a thread
  // outside every runtime the runtime is dropped in place; elsewhere it is
  // dropped on a thread "zelto-runtime-drop" that this waits for, except on
  // one of the runtime's own threads, where the drop thread is not waited
  // for (it would be waiting for this very thread).
  ~TaskRuntime();

  const Handle& handle() const { return handle_; }
  // The owned runtime; empty once taken.
  std::optional<Runtime>& runtime() { return runtime_; }

 private:
  TaskRuntime(Handle handle, Runtime runtime) : handle_(std::move(handle)), runtime_(std::move(runtime)) {}
  Handle handle_;
  std::optional<Runtime> runtime_;
};

// ZELTO_KRON_WORKER_THREADS as a worker count: white space trimmed at both
// ends, then one optional "+" and only decimal digits, within 64 bits, above
// zero and valid UTF-8; anything else gives nothing.
std::optional<std::size_t> parse_worker_threads(const char* value);

}  // namespace zelto::runtime
