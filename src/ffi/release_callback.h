// Host contexts that the library keeps (with the host's retain and release functions) are given
// back on one thread per instance, "release callback": one at a time, in the order queued, and
// never on a thread that is inside a C call of the host. The thread ends once every sending
// end (the instance's and each retained context's) is gone.
#pragma once

#include <cstdint>
#include <optional>

#include "runtime/channel.h"

namespace zelto::ffi {

using ContextFn = void (*)(void*);

struct ReleaseRequest {
  ContextFn release;
  void* context;
};

using ReleaseSender = runtime::mpsc::Sender<ReleaseRequest>;

// Starts the detached thread "release callback" and returns its sending end. A thread that
// cannot be started ends the process.
ReleaseSender start_release_worker();

// A host context the library holds. Dropping it gives the context back: the release function
// (when given) goes to the release worker, or is called at once when no sender is held.
class RetainedContext {
 public:
  // Calls `retain` (when given) once with the context.
  RetainedContext(std::optional<ReleaseSender> sender, void* context, ContextFn retain, ContextFn release);
  RetainedContext(RetainedContext&& o) noexcept
      : sender_(std::move(o.sender_)), context_(o.context_), release_(o.release_) {
    o.release_ = nullptr;
    o.sender_.reset();
  }
  RetainedContext(const RetainedContext&) = delete;
  RetainedContext& operator=(const RetainedContext&) = delete;
  RetainedContext& operator=(RetainedContext&&) = delete;
  ~RetainedContext();

  void* context() const noexcept { return context_; }

 private:
  std::optional<ReleaseSender> sender_;
  void* context_;
  ContextFn release_;
};

}  // namespace zelto::ffi
