// Host contexts that the library keeps (with the host's retain and release functions) are given
// back on one thread per instance, "release callback": one at a time, in the order queued, and
// never on a thread that is inside a C call of the host. The thread starts with the first
// release queued (most instances never queue one) and ends once every sending end (the
// instance's and each retained context's) is gone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "runtime/channel.h"

namespace zelto::ffi {

using ContextFn = void (*)(void*);

struct ReleaseRequest {
  ContextFn release;
  void* context;
};

// A sending end of the release worker's queue. Copies share the one worker.
class ReleaseSender {
 public:
  // Queues the request, starting the worker thread with the first one (a thread that cannot be
  // started ends the process). Fails, handing the request back, once the worker is gone.
  std::expected<void, std::pair<std::error_code, ReleaseRequest>> try_send(ReleaseRequest request) const;

  // Whether the worker thread has been started (tests).
  bool worker_started() const;

 private:
  friend ReleaseSender start_release_worker();
  struct Worker;
  ReleaseSender(runtime::mpsc::Sender<ReleaseRequest> tx, std::shared_ptr<Worker> worker)
      : tx_(std::move(tx)), worker_(std::move(worker)) {}
  runtime::mpsc::Sender<ReleaseRequest> tx_;
  std::shared_ptr<Worker> worker_;
};

// The release worker's queue; its detached thread "release callback" starts with the first
// request.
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
