#include "peer/attachments/worker/attachments_tasks.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "peer/attachments/queue/fetch_queue.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace zelto::peer::attachments {

namespace {

constexpr std::string_view kLogTarget = "zelto_peer::attachments::tasks";

runtime::Task<void> supervise(AttachmentsTasks::Bodies bodies, service_registry::ServiceRegistry registry) {
  auto executor = registry.get<utils::TaskExecutor>();
  auto [signal, wake] = queue_cleanup_channel();
  // Both children are scoped: their handles end them when this task ends or is aborted.
  std::optional<utils::KronTaskHandle<void>> first;
  if (bodies.janitor) {
    auto body = (*bodies.janitor)(std::move(signal));
    first.emplace(executor->spawn_scoped(utils::TaskSpan::named("attachments_janitor"), std::move(body)));
  } else {
    auto body = queue_cleanup_waker_loop(registry, std::move(signal));
    first.emplace(executor->spawn_scoped(utils::TaskSpan::named("attachments_queue_cleanup_waker"), std::move(body)));
  }
  auto cleanup_body = bodies.queue_cleanup(std::move(wake));
  auto cleanup = executor->spawn_scoped(utils::TaskSpan::named("attachments_queue_cleanup"), std::move(cleanup_body));

  auto maintainer = bodies.links_maintainer();
  co_await std::move(maintainer);

  ZLOG_DEBUG(kLogTarget, "Links maintainer stopped, shutting down attachment tasks");
  first.reset();
  { auto ended = std::move(cleanup); }
}

}  // namespace

std::pair<QueueCleanupSender, QueueCleanupReceiver> queue_cleanup_channel() {
  return runtime::watch::channel<std::monostate>(std::monostate{});
}

AttachmentsTasks AttachmentsTasks::start(Bodies bodies, std::weak_ptr<Attachments> attachments,
                                         service_registry::ServiceRegistry registry) {
  if (!bodies.queue_cleanup) {
    bodies.queue_cleanup = [attachments](QueueCleanupReceiver wake) {
      return queue::queue_cleanup(attachments, std::move(wake));
    };
  }
  auto keep = bodies.keep;
  auto wait_linked = bodies.wait_linked;
  auto after_stop = std::move(bodies.after_stop);
  auto executor = registry.get<utils::TaskExecutor>();
  auto body = supervise(std::move(bodies), registry);
  auto task = executor->spawn_scoped(utils::TaskSpan::named("attachments_tasks"), std::move(body));
  return AttachmentsTasks(std::move(task), std::move(keep), std::move(wait_linked), std::move(after_stop));
}

runtime::Task<bool> AttachmentsTasks::wait_linked(std::uint64_t commit) const {
  if (!wait_linked_) co_return true;
  auto waiting = wait_linked_(commit);
  co_return co_await std::move(waiting);
}

runtime::Task<shutdown::Residue> AttachmentsTasks::shutdown() const {
  std::vector<shutdown::Residue> parts;
  parts.push_back(co_await task_.shutdown());
  std::function<runtime::Task<void>()> after_stop;
  {
    std::lock_guard lock(after_stop_->mu);
    after_stop.swap(after_stop_->run);
  }
  if (after_stop) co_await after_stop();
  parts.push_back(co_await keep_.shutdown());
  co_return shutdown::make_composite(std::move(parts));
}

bool AttachmentsTasks::is_finished() const {
  auto task = task_.load();
  return task && task->is_finished();
}

runtime::Task<void> queue_cleanup_waker_loop(service_registry::ServiceRegistry registry, QueueCleanupSender signal) {
  auto params = registry.get<configuration::ParameterStore>();
  for (;;) {
    // An interval of 0 would wake the cleanup in a busy loop.
    const auto secs = std::max<std::uint64_t>(params->get<std::uint64_t>("attachments_queue_cleanup_interval_secs"), 1);
    const auto wait = configuration::to_duration(configuration::Seconds{secs});
    auto delay = time::delay_for(wait);
    (void)co_await delay.wait();
    (void)signal.send(std::monostate{});
  }
}

}  // namespace zelto::peer::attachments
