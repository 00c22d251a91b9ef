/*
 * Joins the worker's loop to the real attachments component. worker_loop waits once for a weak
 * reference to the component, wraps it in a function that builds a ComponentTarget on demand, and
 * hands that function to run_worker along with the registry and the message receiver. A target
 * owns a strong reference, so the component cannot go away while a piece of work holds one. Errors
 * of the component are flattened to their message text on the way out.
 */
#include <utility>

#include "logging/log.h"
#include "peer/attachments/attachments.h"
#include "peer/attachments/entry/entry_cache.h"
#include "peer/attachments/worker/worker.h"

namespace zelto::peer::attachments::worker {

namespace {

// The component for one piece of work of the worker.
class ComponentTarget final : public WorkerTarget {
 public:
  explicit ComponentTarget(std::shared_ptr<Attachments> a) : a_(std::move(a)) {}

  runtime::Task<std::expected<bool, std::string>> return_to_queue_if_incomplete(
      const types::AttachmentId& id) override {
    // The coroutine frame holds only a plain this pointer; the copy keeps the component alive
    // across the await even if this target is destroyed first.
    auto a = a_;
    auto returned = co_await a->return_to_queue_if_incomplete(id);
    if (!returned) co_return std::unexpected(returned.error().message());
    co_return *returned;
  }

  runtime::Task<std::expected<void, std::string>> fill_from_shared(const types::AttachmentId& id,
                                                                  std::uint32_t attempt) override {
    auto a = a_;
    std::optional<MaybeCompleteHandle> got;
    {
      // The transaction ends with this block, before the blob store lookup starts, so that lookup
      // does not run with it open.
      auto opened = co_await a->metadata().read_transaction();
      if (!opened) co_return std::unexpected(opened.error().message());
      std::unique_ptr<store_backend::ReadTransaction> txn = std::move(*opened);
      auto handle = co_await a->entries().get_incomplete_attachment_handle(a->metadata(), *txn, id);
      if (!handle) co_return std::unexpected(handle.error().message());
      got.emplace(std::move(*handle));
    }
    if (got->is_complete()) co_return std::expected<void, std::string>{};
    AttachmentHandleMut incomplete = std::move(*got->incomplete());
    // Drops the emptied holder now rather than keeping it in the frame through the await below.
    got.reset();
    auto filled = co_await a->try_complete_handle_from_shared_with_retry(std::move(incomplete), attempt);
    if (!filled) co_return std::unexpected(filled.error().message());
    co_return std::expected<void, std::string>{};
  }

  void gc_handles(time::Instant) override { a_->entries().gc_handles(); }

 private:
  std::shared_ptr<Attachments> a_;
};

}  // namespace

runtime::Task<void> worker_loop(runtime::oneshot::Receiver<std::weak_ptr<Attachments>> start,
                                service_registry::ServiceRegistry registry,
                                runtime::mpsc::Receiver<WorkerMsg> messages) {
  auto started = co_await start.recv();
  if (!started) {
    ZLOG_DEBUG(kWorkerLogTarget, "Atatchments worker failed to start");
    messages.close();
    co_return;
  }
  std::weak_ptr<Attachments> weak = std::move(*started);
  // Capturing only the weak reference lets the component be destroyed while the loop waits for
  // work.
  Upgrade upgrade = [weak]() -> std::shared_ptr<WorkerTarget> {
    auto a = weak.lock();
    if (!a) return nullptr;
    return std::make_shared<ComponentTarget>(std::move(a));
  };
  co_await run_worker(std::move(upgrade), std::move(registry), std::move(messages));
}

}  // namespace zelto::peer::attachments::worker
