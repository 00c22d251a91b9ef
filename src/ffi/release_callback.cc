#include "ffi/release_callback.h"

#include <system_error>
#include <thread>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "ffi/thread_name.h"

namespace zelto::ffi {
namespace {
constexpr std::string_view kTarget = "zeltoffi::zelto";
}  // namespace

ReleaseSender start_release_worker() {
  auto [sender, receiver] = runtime::mpsc::unbounded_channel<ReleaseRequest>();
  try {
    std::thread worker([rx = std::move(receiver)]() mutable {
      for (;;) {
        auto request = rx.blocking_recv();
        if (!request) break;  // every sender is gone
        if (request->context == nullptr) {
          ZLOG_WARN(kTarget, "Skipping release callback for null context pointer");
          continue;
        }
        request->release(request->context);
      }
    });
    name_thread(worker, "release callback");
    worker.detach();
  } catch (const std::system_error&) {
    zelto::panic("failed to start the release worker thread");
  }
  return std::move(sender);
}

RetainedContext::RetainedContext(std::optional<ReleaseSender> sender, void* context, ContextFn retain,
                                 ContextFn release)
    : sender_(std::move(sender)), context_(context), release_(release) {
  if (retain != nullptr) retain(context);
}

RetainedContext::~RetainedContext() {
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
