#pragma once
// Closing an instance waits for the work it started on the host's behalf.
//
// The core keeps a ShutdownCompletionHandle from construction until close and
// hands out weak keep-alives to such work (an observer's change handler, say).
// Work upgrades its keep-alive each time it is about to run and does not start
// when the upgrade fails. The close shuts the core down, releases the handle's
// own keep-alive and waits until no upgraded keep-alive is held: completion is
// the closing of a broadcast channel whose only sender lives inside the
// keep-alive guard, so it closes exactly when the last strong reference goes.
#include <memory>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "shutdown/residue.h"
#include "shutdown/shutdown.h"

namespace zelto::shutdown {

struct Never {};  // nothing is ever sent on the completion channel

class KeepAliveGuard {
 public:
  explicit KeepAliveGuard(runtime::broadcast::Sender<Never> sender) : sender_(std::move(sender)) {}

 private:
  runtime::broadcast::Sender<Never> sender_;
};

using WeakKeepAlive = std::weak_ptr<KeepAliveGuard>;
using KeepAlive = std::shared_ptr<KeepAliveGuard>;

class ShutdownCompletionHandle {
 public:
  ShutdownCompletionHandle();
  ShutdownCompletionHandle(ShutdownCompletionHandle&&) noexcept = default;
  ShutdownCompletionHandle(const ShutdownCompletionHandle&) = delete;
  ShutdownCompletionHandle& operator=(const ShutdownCompletionHandle&) = delete;

  // A keep-alive that does not keep the guard alive by itself; upgrade it
  // (lock()) for the duration of each piece of work.
  WeakKeepAlive new_weak_keepalive() const { return keep_alive_; }

  // Releases the handle's own keep-alive, then waits until every upgraded
  // keep-alive is released.
  static runtime::Task<void> wait_for_shutdown_completion(ShutdownCompletionHandle handle);

 private:
  ShutdownCompletionHandle(runtime::broadcast::Receiver<Never> receiver, KeepAlive keep_alive)
      : receiver_(std::move(receiver)), keep_alive_(std::move(keep_alive)) {}
  static ShutdownCompletionHandle make();

  runtime::broadcast::Receiver<Never> receiver_;
  KeepAlive keep_alive_;
};

// Shuts `target` down, waits for completion through `handle`, and only then
// drops the residue of the shutdown (which holds, among others, the directory
// lock, so the directory stays locked while the close waits).
runtime::Task<void> coordinated_shutdown(const Shutdown& target, ShutdownCompletionHandle handle);

}  // namespace zelto::shutdown
