/*
 * Moves host release calls off the threads that drop the contexts. RetainedContext's destructor
 * passes its release function and context to ReleaseSender::try_send, which queues them on an
 * unbounded channel. The first accepted send also moves the receiving end into a detached thread.
 * Copies of a sender share one Worker, whose mutex and flag let just one of them start that
 * thread.
 */
#include "ffi/instance/release_callback.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "ffi/instance/thread_name.h"

namespace zelto::ffi {
namespace {
constexpr std::string_view kTarget = "zeltoffi::zelto";
}  // namespace

// The receiving end waits here until the first request takes it to the thread.
struct ReleaseSender::Worker {
  std::mutex mu;
  std::optional<runtime::mpsc::Receiver<ReleaseRequest>> receiver;
  std::atomic<bool> started{false};
};

ReleaseSender start_release_worker() {
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<ReleaseRequest>();
  auto worker = std::make_shared<ReleaseSender::Worker>();
  worker->receiver.emplace(std::move(receiver));
  return ReleaseSender(std::move(sender), std::move(worker));
}

bool ReleaseSender::worker_started() const { return worker_->started.load(); }

std::expected<void, std::pair<std::error_code, ReleaseRequest>> ReleaseSender::try_send(ReleaseRequest request) const {
  auto sent = tx_.try_send(request);
  // The request is already queued here, so a thread started below finds it waiting. Once the flag
  // is set, later sends skip the mutex.
  if (!sent || worker_->started.load(std::memory_order_acquire)) return sent;
  std::lock_guard lock(worker_->mu);
  if (!worker_->receiver) return sent;
  try {
    std::thread thread([rx = std::move(*worker_->receiver)]() mutable {
      name_this_thread("release callback");
      for (;;) {
        auto next = rx.blocking_recv();
        if (!next) break;  // every sender is gone
        if (next->context == nullptr) {
          ZLOG_WARN(kTarget, "Skipping release callback for null context pointer");
          continue;
        }
        next->release(next->context);
      }
    });
    thread.detach();
  } catch (const std::system_error&) {
    zelto::panic("failed to start the release worker thread");
  }
  // A moved-from optional still holds a value: without this reset, a sender waiting for the mutex
  // would pass the check above and start a second thread on a moved-from receiver.
  worker_->receiver.reset();
  worker_->started.store(true, std::memory_order_release);
  return sent;
}

RetainedContext::RetainedContext(std::optional<ReleaseSender> sender, void* context, ContextFn retain,
                                 ContextFn release)
    : sender_(std::move(sender)), context_(context), release_(release) {
  if (retain != nullptr) retain(context);
}

RetainedContext::~RetainedContext() {
  // This also covers a moved-from object: the move constructor nulls release_, so the context is
  // given back once.
  if (release_ == nullptr) return;
  if (sender_) {
    // The worker holds the receiving end until every sender is gone, this one included, so
    // the request is always taken.
    if (auto sent = sender_->try_send(ReleaseRequest{release_, context_}); !sent) {
      ZLOG_WARN(kTarget, "the release worker is gone; releasing the host context here");
      release_(context_);
    }
    return;
  }
  release_(context_);
}

}  // namespace zelto::ffi
