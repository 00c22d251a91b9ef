#include "peer/attachments/links/links_maintainer.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "configuration/types.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/children.h"
#include "time/backend.h"
#include "utils/task_executor.h"

namespace zelto::peer::attachments::links {

namespace links_maintainer_cc {

constexpr std::string_view kLogTarget = "zelto::peer::attachments::links";

using store::event::DatabaseEvent;

// What the loop's own child tasks report: a run's result, or the end of the retry delay.
struct RunDone {
  RunResult result;
};
struct DelayDone {};
using Signal = std::variant<RunDone, DelayDone>;

runtime::Task<void> run_and_report(runtime::Task<RunResult> run, runtime::mpsc::Sender<Signal> done) {
  auto result = co_await std::move(run);
  (void)done.try_send(Signal{RunDone{std::move(result)}});
}

runtime::Task<void> delay_and_report(time::Duration d, runtime::mpsc::Sender<Signal> done) {
  auto delay = time::delay_for(d);
  (void)co_await delay.wait();
  (void)done.try_send(Signal{DelayDone{}});
}

class Maintainer {
 public:
  Maintainer(backpress::Receiver<DatabaseEvent> events, bool has_store, std::shared_ptr<LinkRuns> runs,
             const service_registry::ServiceRegistry& registry, LinkedCommitSender linked, StoredLinkedCommit stored)
      : events_(std::move(events)),
        has_store_(has_store),
        runs_(std::move(runs)),
        linked_(std::move(linked)),
        stored_out_(std::move(stored)),
        executor_(registry.get<utils::TaskExecutor>()),
        max_buffered_(registry.get<configuration::ParameterStore>()->cached<std::uint64_t>(
            "attachments_links_maintainer_max_buffered_links")),
        max_attempts_(registry.get<configuration::ParameterStore>()->cached<std::uint64_t>(
            "attachments_links_maintainer_max_link_attempts")),
        failed_delay_(registry.get<configuration::ParameterStore>()->cached<configuration::Milliseconds>(
            "attachments_links_maintainer_link_attempt_failed_delay")),
        fallback_(registry.get<configuration::ParameterStore>()->cached<bool>(
            "attachments_links_maintainer_enable_changes_fallback")),
        lagging_(has_store) {
    auto [tx, rx] = runtime::mpsc::unbounded_channel<Signal>();
    signals_tx_.emplace(std::move(tx));
    signals_rx_.emplace(std::move(rx));
  }

  runtime::Task<void> run();

 private:
  enum class Turn { Continue, Stop };

  // Step 1 of a turn: starts a run when none runs and no retry is pending.
  Turn maybe_start_run();
  std::uint64_t watched() const {
    auto v = linked_.borrow();
    return v->value_or(0);
  }
  std::size_t buffered() const {
    return (current_ ? current_->num_links : 0) + (generator_.pending() ? generator_.pending()->num_links : 0);
  }
  Turn on_event(std::expected<DatabaseEvent, backpress::error::RecvError> event, bool buffer_full);
  Turn on_signal(Signal signal);
  // A run, or a job done without one, reached commit id `n`: publishes it; `docs` are the
  // documents of commits linked beyond the stored id when the id is not stored.
  enum class Stores { Yes, No };
  void reached(std::uint64_t n, Stores stores, std::uint64_t docs = 0);
  // Every run stores the id it reaches: a scan, a job with links and a save. A job without links
  // is done without a run, stores nothing and leaves its documents to a restart's scan.
  void start(runtime::Task<RunResult> run) {
    running_.emplace(executor_->spawn_scoped(utils::TaskSpan::named("attachments_links_run"),
                                       run_and_report(std::move(run), *signals_tx_)));
    run_active_ = true;
  }
  // Step 1's last resort once nothing is left to run: a save of the id that runs storing nothing
  // reached, once their documents are worth it. Only a store's maintainer saves, since only its
  // next start scans from the id.
  Turn maybe_save();

  backpress::Receiver<DatabaseEvent> events_;
  bool has_store_;
  std::shared_ptr<LinkRuns> runs_;
  LinkedCommitSender linked_;
  StoredLinkedCommit stored_out_;
  std::shared_ptr<utils::TaskExecutor> executor_;
  configuration::CachedParameter<std::uint64_t> max_buffered_;
  configuration::CachedParameter<std::uint64_t> max_attempts_;
  configuration::CachedParameter<configuration::Milliseconds> failed_delay_;
  configuration::CachedParameter<bool> fallback_;

  JobGenerator generator_;
  std::shared_ptr<const LinkJob> current_;
  bool lagging_;
  std::uint64_t attempts_ = 0;
  bool run_active_ = false;
  bool delay_active_ = false;
  // The highest linked commit id known to be stored, and the documents of the commits linked
  // beyond it.
  std::uint64_t stored_ = 0;
  std::uint64_t unstored_docs_ = 0;
  // Declared after what the children report into, so that they are aborted first.
  std::optional<runtime::mpsc::Sender<Signal>> signals_tx_;
  std::optional<runtime::mpsc::Receiver<Signal>> signals_rx_;
  std::optional<utils::KronTaskHandle<void>> running_;
  std::optional<utils::KronTaskHandle<void>> delay_;
};

Maintainer::Turn Maintainer::maybe_start_run() {
  if (run_active_ || delay_active_) return Turn::Continue;
  if (lagging_) {
    if (!has_store_) zelto::panic("lagging only happens if store available");
    lagging_ = false;
    current_.reset();
    (void)generator_.take_pending();
    auto scan = runs_->changes_scan();
    if (!scan) {
      ZLOG_DEBUG(kLogTarget, "Attachments is gone, shutting down");
      return Turn::Stop;
    }
    start(std::move(*scan));
    return Turn::Continue;
  }
  std::shared_ptr<const LinkJob> job;
  // A job already covered by the linked commit id is dropped and the next one looked at, so a
  // full buffer never waits on a job that will not run.
  for (;;) {
    job = std::exchange(current_, nullptr);
    if (!job) {
      auto pending = generator_.take_pending();
      if (!pending) return maybe_save();
      job = std::make_shared<const LinkJob>(std::move(*pending));
    }
    if (job->commit_id > watched()) break;
  }
  // Most commits link nothing: their job would record no batch and store nothing, so it is done
  // here, as if a run had reached its id at once, instead of costing every commit a task.
  if (job->num_links == 0) {
    if (!runs_->can_run()) {
      ZLOG_DEBUG(kLogTarget, "Attachments is gone, shutting down");
      return Turn::Stop;
    }
    reached(job->commit_id, Stores::No, job->num_docs);
    return maybe_save();
  }
  current_ = job;
  auto run = runs_->link_job(std::move(job));
  if (!run) {
    ZLOG_DEBUG(kLogTarget, "Attachments is gone, shutting down");
    return Turn::Stop;
  }
  start(std::move(*run));
  return Turn::Continue;
}

void Maintainer::reached(std::uint64_t n, Stores stores, std::uint64_t docs) {
  const std::uint64_t v = watched();
  if (n < v) zelto::panic("`linked_commit_id` isn't monotonic (" + std::to_string(n) + " < " + std::to_string(v) + ")");
  if (stores == Stores::Yes) {
    stored_ = std::max(stored_, n);
    unstored_docs_ = 0;
    if (stored_out_) stored_out_->store(stored_, std::memory_order_relaxed);
  } else {
    unstored_docs_ += docs;
  }
  (void)linked_.send(LinkedCommitId{n});
  attempts_ = 0;
  current_.reset();
}

Maintainer::Turn Maintainer::maybe_save() {
  // The cheap tests first: this runs on every event, and reading the watch takes its lock.
  if (!has_store_ || unstored_docs_ < kSaveLinkedAfterDocuments) return Turn::Continue;
  const std::uint64_t reached = watched();
  if (reached <= stored_) return Turn::Continue;
  auto run = runs_->save_linked(reached);
  if (!run) {
    stored_ = reached;
    unstored_docs_ = 0;
    return Turn::Continue;
  }
  start(std::move(*run));
  return Turn::Continue;
}

Maintainer::Turn Maintainer::on_event(std::expected<DatabaseEvent, backpress::error::RecvError> event,
                                      bool buffer_full) {
  if (!event) {
    if (event.error().kind == backpress::error::RecvError::Kind::Lagged) {
      // The store dropped this receiver for holding its writers back: what it sent meanwhile is
      // lost, so follow it again from now on and let a changes scan find the links missed.
      ZLOG_WARN(kLogTarget, "Links maintainer fell behind the database events, rescanning changes");
      events_ = events_.resubscribe();
      generator_ = JobGenerator{};
      current_.reset();
      if (has_store_) lagging_ = true;
      return Turn::Continue;
    }
    ZLOG_DEBUG(kLogTarget, "Event receiver disconnected, links maintainer shutting down");
    return Turn::Stop;
  }
  if (has_store_ && fallback_.get() && buffer_full) {
    lagging_ = true;
    current_.reset();
    generator_.handle_event(*event);
    (void)generator_.take_pending();
    return Turn::Continue;
  }
  generator_.handle_event(*event);
  return Turn::Continue;
}

Maintainer::Turn Maintainer::on_signal(Signal signal) {
  if (std::holds_alternative<DelayDone>(signal)) {
    delay_active_ = false;
    delay_.reset();
    return Turn::Continue;
  }
  run_active_ = false;
  running_.reset();
  auto& result = std::get<RunDone>(signal).result;
  if (result) {
    reached(*result, Stores::Yes);
    return Turn::Continue;
  }
  if (!current_) lagging_ = has_store_;
  ++attempts_;
  if (attempts_ >= max_attempts_.get()) {
    ZLOG_ERROR(kLogTarget, "Failed to update attachment links, bailing out", logging::field("error", result.error()));
    return Turn::Stop;
  }
  ZLOG_WARN(kLogTarget, "Failed to update attachment links", logging::field("error", result.error()),
            logging::field("attempts", attempts_));
  // Capped where nanoseconds would overflow; that far away is never in practice.
  constexpr std::chrono::milliseconds kMaxDelay = std::chrono::hours(24 * 365 * 100);
  const auto delay =
      std::chrono::duration_cast<time::Duration>(std::min(configuration::to_duration(failed_delay_.get()), kMaxDelay));
  delay_.emplace(executor_->spawn_scoped(utils::TaskSpan::named("attachments_links_retry_delay"),
                                   delay_and_report(delay, *signals_tx_)));
  delay_active_ = true;
  return Turn::Continue;
}

runtime::Task<void> Maintainer::run() {
  ZLOG_DEBUG(kLogTarget, "Links maintainer started");
  using Received = std::expected<DatabaseEvent, backpress::error::RecvError>;
  const auto ex = co_await boost::asio::this_coro::executor;
  // One flag for both sources: a signal queued and the wait for the next database event ended.
  // That wait runs as a child of this task and stays while signals are handled (and while the
  // buffer pauses the events), instead of racing the two receivers, whose cancelled loser would
  // unwind by exception on nearly every event.
  runtime::Notify wake;
  signals_rx_->notify_on(wake);
  runtime::ChildSet<Received> receiving(wake);
  bool waiting = false;  // a child awaits the next event
  for (;;) {
    if (maybe_start_run() == Turn::Stop) break;
    const bool buffer_full = buffered() >= max_buffered_.get();
    const bool paused = buffer_full && (!has_store_ || !fallback_.get());
    (void)wake.try_take();
    Turn turn = Turn::Continue;
    bool took = false;
    // The loop holds a sender itself, so the channel never closes under it.
    if (auto signal = signals_rx_->try_recv()) {
      took = true;
      turn = on_signal(std::move(*signal));
    }
    if (turn == Turn::Continue && !paused) {
      std::optional<Received> event;
      if (auto ended = receiving.take_ended()) {
        waiting = false;
        if (!*ended) std::rethrow_exception(ended->error());
        event.emplace(std::move(**ended));
      } else if (auto e = events_.try_recv()) {
        event.emplace(std::move(*e));
      }
      if (event) {
        took = true;
        turn = on_event(std::move(*event), buffer_full);
      }
    }
    if (turn == Turn::Stop) break;
    if (took) continue;
    if (!paused && !waiting) {
      // Also how a lag or the senders' end is learnt: the wait reports them at once.
      waiting = true;
      receiving.start(ex, events_.recv());
      continue;
    }
    co_await wake.wait();
  }
  ZLOG_DEBUG(kLogTarget, "Links maintainer stopped");
  running_.reset();
  delay_.reset();
}

}  // namespace links_maintainer_cc

using namespace links_maintainer_cc;

runtime::Task<void> run_links_maintainer(backpress::Receiver<DatabaseEvent> events, bool has_store,
                                         std::shared_ptr<LinkRuns> runs, service_registry::ServiceRegistry registry,
                                         LinkedCommitSender linked, StoredLinkedCommit stored) {
  Maintainer maintainer(std::move(events), has_store, std::move(runs), registry, std::move(linked), std::move(stored));
  co_await maintainer.run();
}

}  // namespace zelto::peer::attachments::links
