#include "core/live_query/refresh_triggers.h"

#include <optional>
#include <utility>
#include <vector>

#include "configuration/store.h"
#include "logging/log.h"
#include "runtime/select.h"
#include "time/backend.h"

namespace zelto::core::live_query {

ZELTO_HISTOGRAM_META(kMissedCommitsMeta, kMissedCommitsConfig, "zelto.store.observer.missed_commits_gap_size");

namespace {

using store::event::CommitInfo;
using store::event::SharedName;
using time::Duration;
using time::Instant;

class EmptyStream final : public RefreshTriggerStream {
 public:
  runtime::Task<bool> next() override { co_return false; }
};

class TimerStream final : public RefreshTriggerStream {
 public:
  explicit TimerStream(Duration interval) : interval_(interval), deadline_(Instant::now() + interval) {}

  runtime::Task<bool> next() override {
    auto delay = time::delay_until(deadline_);
    (void)co_await delay.wait();
    // The next deadline counts from this tick, not from the previous deadline.
    deadline_ = Instant::now() + interval_;
    co_return true;
  }

 private:
  Duration interval_;
  Instant deadline_;
};

class CommitStream final : public RefreshTriggerStream {
 public:
  CommitStream(CommitReceiver commits, NotifierReceiver notifier, CollectionSet collections, Duration delay)
      : commits_(std::move(commits)), notifier_(std::move(notifier)), delay_(delay) {
    last_commit_ = commits_.borrow()->last_commit_id;
    last_revision_ = notifier_.borrow()->revision();
    watches_all_collections_ = collections.contains(zql_shared::system_collections::kAllCollections);
    for (const auto& name : collections) shared_names_.push_back(std::make_shared<const std::string>(name));
    collections_ = std::move(collections);
  }

  runtime::Task<bool> next() override {
    for (;;) {
      if (ended_) co_return false;
      co_await wait_for_wake();
      // Every source is looked at on each wake-up, whichever woke the stream: a wake-up whose
      // report was lost to a cancellation is then still acted on.
      bool changed = false;
      if (!commits_closed_) changed |= take_commit();
      if (!notifier_closed_) changed |= take_notifier();
      if (commits_closed_ || notifier_closed_) {
        ended_ = true;
        co_return false;
      }
      if (armed_) {
        if (!timer_fired_ && Instant::now() < *armed_) continue;  // further changes accumulate
        armed_.reset();
        timer_fired_ = false;
        if (decide()) co_return true;
        continue;
      }
      if (!changed) continue;
      if (last_emit_) {
        const Instant due = *last_emit_ + delay_;
        if (Instant::now() < due) {
          armed_ = due;
          continue;
        }
      }
      if (decide()) co_return true;
    }
  }

 private:
  runtime::Task<void> wait_commit() {
    const std::uint64_t seen = last_commit_;
    auto pred = [seen](const CommitInfo& info) { return info.last_commit_id != seen; };
    auto r = co_await commits_.wait_for(pred);
    if (!r) commits_closed_ = true;
  }
  runtime::Task<void> wait_notifier() {
    const std::uint64_t seen = last_revision_;
    auto pred = [seen](const zql_shared::CollectionChangeInfo& info) { return info.revision() != seen; };
    auto r = co_await notifier_.wait_for(pred);
    if (!r) notifier_closed_ = true;
  }
  runtime::Task<void> wait_sources() {
    auto commit = wait_commit();
    auto notifier = wait_notifier();
    (void)co_await runtime::select(std::move(commit), std::move(notifier));
  }
  runtime::Task<void> wait_timer() {
    auto delay = time::delay_until(*armed_);
    (void)co_await delay.wait();
    timer_fired_ = true;
  }
  runtime::Task<void> wait_for_wake() {
    if (!armed_) {
      co_await wait_sources();
      co_return;
    }
    auto sources = wait_sources();
    auto timer = wait_timer();
    (void)co_await runtime::select(std::move(sources), std::move(timer));
  }

  // Step of a new commit value; true when there was one.
  bool take_commit() {
    std::uint64_t commit_id = 0;
    std::shared_ptr<const CommitInfo::CollectionCommits> map;
    {
      auto ref = commits_.borrow_and_update();
      commit_id = ref->last_commit_id;
      map = ref->collection_commits;
    }
    if (commit_id == last_commit_) return false;
    if (commit_id > last_commit_ + 1) {
      const std::uint64_t coalesced = commit_id - last_commit_ - 1;
      ZLOG_DEBUG(kLogTarget,
                 fmt::format("store observer: {} commit(s) coalesced in the watch channel; per-collection watermarks "
                             "preserve correctness",
                             coalesced),
                 logging::field("coalesced_commits", coalesced));
      MISSED_COMMITS_HIST.record(static_cast<double>(coalesced));
    }
    if (!map) {
      forced_ = true;
    } else if (!matched_) {
      for (const auto& name : shared_names_) {
        auto it = map->find(name);
        if (it != map->end() && it->second > last_commit_) {
          matched_ = true;
          break;
        }
      }
    }
    last_commit_ = commit_id;
    return true;
  }

  // Step of a new notifier value; true when there was one.
  bool take_notifier() {
    std::uint64_t revision = 0;
    bool matched = false;
    {
      auto ref = notifier_.borrow_and_update();
      revision = ref->revision();
      if (revision == last_revision_) return false;
      const auto& info = *ref;
      const auto revisions = info.collection_revisions();
      for (const auto& name : collections_) {
        auto it = revisions->find(name);
        if (it != revisions->end() && it->second > last_revision_) {
          matched = true;
          break;
        }
      }
      if (!matched && watches_all_collections_) {
        auto r = info.revision_of(zql_shared::system_collections::kCollections);
        matched = r && *r > last_revision_;
      }
    }
    if (matched) matched_ = true;
    last_revision_ = revision;
    return true;
  }

  // True when an item is due.
  bool decide() {
    const char* outcome = forced_ ? "forced" : (matched_ ? "matched" : "skipped");
    REQUERY_DECISION_COUNTER.with_labels({zelto::metrics::Label("outcome", outcome)}).increment(1);
    const bool emit = forced_ || matched_;
    forced_ = false;
    if (!emit) return false;
    last_emit_ = Instant::now();
    matched_ = false;
    return true;
  }

  CommitReceiver commits_;
  NotifierReceiver notifier_;
  CollectionSet collections_;
  std::vector<SharedName> shared_names_;
  bool watches_all_collections_ = false;
  Duration delay_;
  std::uint64_t last_commit_ = 0;
  std::uint64_t last_revision_ = 0;
  bool matched_ = false;
  bool forced_ = false;
  std::optional<Instant> last_emit_;
  std::optional<Instant> armed_;
  bool timer_fired_ = false;
  bool commits_closed_ = false;
  bool notifier_closed_ = false;
  bool ended_ = false;
};

// Items of both streams, alternating when both have one; goes on with the timer alone once the
// commit stream ends.
class MergedStream final : public RefreshTriggerStream {
 public:
  MergedStream(BoxedTriggerStream commits, BoxedTriggerStream timer)
      : commits_(std::move(commits)), timer_(std::move(timer)) {}

  runtime::Task<bool> next() override {
    for (;;) {
      if (commit_ready_ && timer_ready_) {
        timer_turn_ = !timer_turn_;
        if (timer_turn_) {
          timer_ready_ = false;
        } else {
          commit_ready_ = false;
        }
        co_return true;
      }
      if (commit_ready_ || timer_ready_) {
        timer_turn_ = timer_ready_;
        commit_ready_ = timer_ready_ = false;
        co_return true;
      }
      if (commits_ended_) {
        auto tick = timer_->next();
        co_return co_await std::move(tick);
      }
      auto commit = commits_->next();
      auto tick = timer_->next();
      auto selected = co_await runtime::select(std::move(commit), std::move(tick));
      // A loser that had already finished keeps its item.
      if (selected.first) {
        if (*selected.first) {
          commit_ready_ = true;
        } else {
          commits_ended_ = true;
        }
      }
      if (selected.second && *selected.second) timer_ready_ = true;
    }
  }

 private:
  BoxedTriggerStream commits_;
  BoxedTriggerStream timer_;
  bool commit_ready_ = false;
  bool timer_ready_ = false;
  bool timer_turn_ = false;
  bool commits_ended_ = false;
};

}  // namespace

BoxedTriggerStream commit_trigger_stream(CommitReceiver commits, NotifierReceiver notifier, CollectionSet collections,
                                         time::Duration delay) {
  return std::make_unique<CommitStream>(std::move(commits), std::move(notifier), std::move(collections), delay);
}

BoxedTriggerStream timer_trigger_stream(time::Duration interval) { return std::make_unique<TimerStream>(interval); }

BoxedTriggerStream make_refresh_trigger_stream(CommitReceiver commits, NotifierReceiver notifier,
                                               CollectionSet collections, bool requires_timer,
                                               const configuration::ParameterStore& params) {
  const auto delay = configuration::to_duration(params.get<configuration::Milliseconds>("live_query_coalesce_delay_ms"));
  const auto interval = configuration::to_duration(
      params.get<configuration::Milliseconds>("live_query_system_collection_refresh_interval"));
  if (collections.empty()) {
    if (requires_timer) return timer_trigger_stream(interval);
    return std::make_unique<EmptyStream>();
  }
  auto commit = commit_trigger_stream(std::move(commits), std::move(notifier), std::move(collections), delay);
  if (!requires_timer) return commit;
  return std::make_unique<MergedStream>(std::move(commit), timer_trigger_stream(interval));
}

}  // namespace zelto::core::live_query
