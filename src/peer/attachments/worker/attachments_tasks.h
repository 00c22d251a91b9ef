#pragma once
// The attachment tasks of one application, started by the single-application builder:
// "attachments_tasks" supervises the garbage-collection janitor (or, without a document store,
// the queue-cleanup waker) and the queue cleanup, and runs the document links maintainer in
// itself. When the links maintainer returns, the supervisor ends and its children with it.
//
// The janitor and the links maintainer belong to link recording and garbage collection; they
// come in as bodies, so this holder stays the same whatever they are built from.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "runtime/channel.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "shutdown/residue.h"
#include "shutdown/until_shutdown.h"
#include "utils/kron.h"

namespace zelto::peer::attachments {

class Attachments;

// The fetch-queue clean-up signal: a watch without payload. The janitor (or the waker) sends,
// the queue cleanup receives.
using QueueCleanupSender = runtime::watch::Sender<std::monostate>;
using QueueCleanupReceiver = runtime::watch::Receiver<std::monostate>;
std::pair<QueueCleanupSender, QueueCleanupReceiver> queue_cleanup_channel();

class AttachmentsTasks {
 public:
  struct Bodies {
    // "attachments_janitor", given the sender of the clean-up signal; none when no document
    // store is given, and the waker runs in its place.
    std::optional<std::function<runtime::Task<void>(QueueCleanupSender)>> janitor;
    // "attachments_queue_cleanup", given the receiver of the clean-up signal. Left empty, the
    // fetch queue's own cleanup over `attachments` runs.
    std::function<runtime::Task<void>(QueueCleanupReceiver)> queue_cleanup;
    // The links maintainer, run inside "attachments_tasks".
    std::function<runtime::Task<void>()> links_maintainer;
    // What the bodies share with the holder and must outlive the tasks (the receiving ends of
    // the linked and collected commit-id watches).
    std::shared_ptr<void> keep;
    // Completes once the links of every document change committed at or below the given commit
    // id are recorded: true, or false when the links maintainer has stopped. Empty: nothing to
    // wait for.
    std::function<runtime::Task<bool>(std::uint64_t)> wait_linked;
    // Run once by the shutdown after the tasks have stopped, while the component is still open.
    // Empty: nothing to do then.
    std::function<runtime::Task<void>()> after_stop;
  };

  // Starts "attachments_tasks" on the registry's task executor.
  static AttachmentsTasks start(Bodies bodies, std::weak_ptr<Attachments> attachments,
                                service_registry::ServiceRegistry registry);

  AttachmentsTasks(AttachmentsTasks&&) noexcept = default;

  // Stops "attachments_tasks" (and so its children), runs the bodies' `after_stop` the first time,
  // then lets the kept parts go.
  runtime::Task<shutdown::Residue> shutdown() const;

  // Whether "attachments_tasks" has ended (false once shut down and dropped).
  bool is_finished() const;

  // Completes once the document links of every change committed at or below `commit` are
  // recorded: false when the links maintainer stopped first. A host that sees a document before
  // its links are recorded waits here before it is told that an attachment is unknown.
  runtime::Task<bool> wait_linked(std::uint64_t commit) const;

 private:
  // The `after_stop` a shutdown has not taken yet.
  struct AfterStop {
    std::mutex mu;
    std::function<runtime::Task<void>()> run;
  };
  AttachmentsTasks(utils::KronTaskHandle<void> task, std::shared_ptr<void> keep,
                   std::function<runtime::Task<bool>(std::uint64_t)> wait_linked,
                   std::function<runtime::Task<void>()> after_stop)
      : task_(std::move(task)),
        keep_(std::move(keep)),
        wait_linked_(std::move(wait_linked)),
        after_stop_(std::make_shared<AfterStop>()) {
    after_stop_->run = std::move(after_stop);
  }
  shutdown::UntilShutdown<utils::KronTaskHandle<void>> task_;
  shutdown::UntilShutdown<std::shared_ptr<void>> keep_;
  std::function<runtime::Task<bool>(std::uint64_t)> wait_linked_;
  std::shared_ptr<AfterStop> after_stop_;
};

// The body of "attachments_queue_cleanup_waker": forever, waits
// `attachments_queue_cleanup_interval_secs` (read afresh each time, at least one second) and
// signals the queue cleanup.
runtime::Task<void> queue_cleanup_waker_loop(service_registry::ServiceRegistry registry, QueueCleanupSender signal);

}  // namespace zelto::peer::attachments
