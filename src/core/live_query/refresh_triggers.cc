#include "core/live_query/refresh_triggers.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <optional>
#include <thread>
#include <unordered_map>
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

// The coalescing and the decision of a commit stream, over the sources that tell it what changed:
// `Sources::wait()` returns once something may have changed (or a source closed),
// `Sources::take(matched, forced)` sets the flags from what changed since the last look and says
// whether anything did, `Sources::closed()` whether a source has ended.
template <class Sources>
class CoalescingStream final : public RefreshTriggerStream {
 public:
  CoalescingStream(Sources sources, Duration delay) : sources_(std::move(sources)), delay_(delay) {}

  runtime::Task<bool> next() override {
    for (;;) {
      if (ended_) co_return false;
      co_await wait_for_wake();
      // Every source is looked at on each wake-up, whichever woke the stream: a wake-up whose
      // report was lost to a cancellation is then still acted on.
      const bool changed = sources_.take(matched_, forced_);
      if (sources_.closed()) {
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
  runtime::Task<void> wait_timer() {
    auto delay = time::delay_until(*armed_);
    (void)co_await delay.wait();
    timer_fired_ = true;
  }
  runtime::Task<void> wait_for_wake() {
    if (!armed_) {
      co_await sources_.wait();
      co_return;
    }
    auto sources = sources_.wait();
    auto timer = wait_timer();
    (void)co_await runtime::select(std::move(sources), std::move(timer));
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

  Sources sources_;
  Duration delay_;
  bool matched_ = false;
  bool forced_ = false;
  std::optional<Instant> last_emit_;
  std::optional<Instant> armed_;
  bool timer_fired_ = false;
  bool ended_ = false;
};

void record_coalesced(std::uint64_t commit_id, std::uint64_t last_commit) {
  if (commit_id <= last_commit + 1) return;
  const std::uint64_t coalesced = commit_id - last_commit - 1;
  ZLOG_DEBUG(kRefreshTarget,
             fmt::format("store observer: {} commit(s) coalesced in the watch channel; per-collection watermarks "
                         "preserve correctness",
                         coalesced),
             logging::field("coalesced_commits", coalesced));
  MISSED_COMMITS_HIST.record(static_cast<double>(coalesced));
}

// One observer's own view of the commits and the notifier, each collection's watermark compared
// with the last commit or revision this view has seen.
class CommitSources {
 public:
  CommitSources(CommitReceiver commits, NotifierReceiver notifier, CollectionSet collections)
      : commits_(std::move(commits)), notifier_(std::move(notifier)) {
    last_commit_ = commits_.borrow()->last_commit_id;
    last_revision_ = notifier_.borrow()->revision();
    watches_all_collections_ = collections.contains(zql_shared::system_collections::kAllCollections);
    for (const auto& name : collections) shared_names_.push_back(std::make_shared<const std::string>(name));
    collections_ = std::move(collections);
  }
  CommitSources(CommitSources&&) noexcept = default;

  runtime::Task<void> wait() {
    auto commit = wait_commit();
    auto notifier = wait_notifier();
    (void)co_await runtime::select(std::move(commit), std::move(notifier));
  }
  bool take(bool& matched, bool& forced) {
    bool changed = false;
    if (!commits_closed_) changed |= take_commit(matched, forced);
    if (!notifier_closed_) changed |= take_notifier(matched);
    return changed;
  }
  bool closed() const noexcept { return commits_closed_ || notifier_closed_; }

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

  // Step of a new commit value; true when there was one.
  bool take_commit(bool& matched, bool& forced) {
    std::uint64_t commit_id = 0;
    std::shared_ptr<const CommitInfo::CollectionCommits> map;
    {
      auto ref = commits_.borrow_and_update();
      commit_id = ref->last_commit_id;
      map = ref->collection_commits;
    }
    if (commit_id == last_commit_) return false;
    record_coalesced(commit_id, last_commit_);
    if (!map) {
      forced = true;
    } else if (!matched) {
      for (const auto& name : shared_names_) {
        auto it = map->find(name);
        if (it != map->end() && it->second > last_commit_) {
          matched = true;
          break;
        }
      }
    }
    last_commit_ = commit_id;
    return true;
  }

  // Step of a new notifier value; true when there was one.
  bool take_notifier(bool& matched_out) {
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
    if (matched) matched_out = true;
    last_revision_ = revision;
    return true;
  }

  CommitReceiver commits_;
  NotifierReceiver notifier_;
  CollectionSet collections_;
  std::vector<SharedName> shared_names_;
  bool watches_all_collections_ = false;
  std::uint64_t last_commit_ = 0;
  std::uint64_t last_revision_ = 0;
  bool commits_closed_ = false;
  bool notifier_closed_ = false;
};

using CommitStream = CoalescingStream<CommitSources>;

// What the index's task has told one observer: how often its collections changed, how often a
// commit came whose changed collections cannot be told, and whether the sources ended.
struct SlotState {
  std::uint64_t matched = 0;
  std::uint64_t forced = 0;
  bool closed = false;
};

}  // namespace

// One observer in the index. `start_commit` and `start_revision` are what the sources stood at
// when it joined: only later changes concern it.
struct TriggerSlot {
  explicit TriggerSlot(runtime::watch::Sender<SlotState> tx) : tx(std::move(tx)) {}
  runtime::watch::Sender<SlotState> tx;
  std::uint64_t start_commit = 0;
  std::uint64_t start_revision = 0;
  std::vector<std::string> commit_names;
  std::vector<std::string> notifier_names;
};

struct TriggerIndex::Table {
  using Slots = std::vector<std::shared_ptr<TriggerSlot>>;
  struct Bucket {
    SharedName name;
    Slots slots;
  };
  using Buckets = std::unordered_map<std::string, Bucket>;

  std::mutex mu;
  Buckets by_commit;    // by collection name
  Buckets by_notifier;  // also the collection list under the name of the list of every collection
  Slots all;
  bool closed = false;

  void add(const std::shared_ptr<TriggerSlot>& slot) {
    auto put = [&](Buckets& buckets, const std::string& name) {
      auto [it, inserted] = buckets.try_emplace(name);
      if (inserted) it->second.name = std::make_shared<const std::string>(name);
      it->second.slots.push_back(slot);
    };
    for (const auto& name : slot->commit_names) put(by_commit, name);
    for (const auto& name : slot->notifier_names) put(by_notifier, name);
    all.push_back(slot);
  }
  void remove(const TriggerSlot* slot) {
    auto drop = [slot](Slots& slots) { std::erase_if(slots, [slot](const auto& s) { return s.get() == slot; }); };
    auto take = [&](Buckets& buckets, const std::string& name) {
      auto it = buckets.find(name);
      if (it == buckets.end()) return;
      drop(it->second.slots);
      if (it->second.slots.empty()) buckets.erase(it);
    };
    for (const auto& name : slot->commit_names) take(by_commit, name);
    for (const auto& name : slot->notifier_names) take(by_notifier, name);
    drop(all);
  }
};

namespace {

// A stream's view through the index: only its own slot, which the index's task writes.
class IndexedSources {
 public:
  IndexedSources(std::shared_ptr<TriggerIndex::Table> table, std::shared_ptr<TriggerSlot> slot,
                 runtime::watch::Receiver<SlotState> rx)
      : table_(std::move(table)), slot_(std::move(slot)), rx_(std::move(rx)) {}
  IndexedSources(IndexedSources&&) noexcept = default;
  ~IndexedSources() {
    if (!table_) return;
    std::lock_guard lock(table_->mu);
    table_->remove(slot_.get());
  }

  runtime::Task<void> wait() {
    auto r = co_await rx_.changed();
    if (!r) closed_ = true;
  }
  bool take(bool& matched, bool& forced) {
    auto ref = rx_.borrow_and_update();
    const bool changed = ref->matched != seen_matched_ || ref->forced != seen_forced_;
    if (ref->matched != seen_matched_) matched = true;
    if (ref->forced != seen_forced_) forced = true;
    seen_matched_ = ref->matched;
    seen_forced_ = ref->forced;
    if (ref->closed) closed_ = true;
    return changed;
  }
  bool closed() const noexcept { return closed_; }

 private:
  std::shared_ptr<TriggerIndex::Table> table_;
  std::shared_ptr<TriggerSlot> slot_;
  runtime::watch::Receiver<SlotState> rx_;
  std::uint64_t seen_matched_ = 0;
  std::uint64_t seen_forced_ = 0;
  bool closed_ = false;
};

using IndexedStream = CoalescingStream<IndexedSources>;

void close_all(TriggerIndex::Table& table) {
  TriggerIndex::Table::Slots slots;
  {
    std::lock_guard lock(table.mu);
    table.closed = true;
    slots = table.all;
  }
  for (const auto& slot : slots) slot->tx.send_modify([](SlotState& s) { s.closed = true; });
}

// Marks each slot once, outside the table's lock (waking a stream may run it at once).
void mark(TriggerIndex::Table::Slots& slots, bool forced) {
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  for (const auto& slot : slots) {
    slot->tx.send_modify([forced](SlotState& s) { ++(forced ? s.forced : s.matched); });
  }
}

void count_skipped(std::size_t all, std::size_t woken) {
  if (all <= woken) return;
  REQUERY_DECISION_COUNTER.with_labels({zelto::metrics::Label("outcome", "skipped")}).increment(all - woken);
}

}  // namespace

// The index's reader, run by the senders of the commits and of the notifier on their own
// threads: each value is read once, in order, and only the slots it concerns are marked, so a
// commit that concerns no observer wakes nobody. Whichever sender finds it idle reads for all;
// one that finds it reading leaves its value to that reader, so no sender waits for another.
class TriggerIndex::Reader final : public runtime::watch::SendHook {
 public:
  Reader(std::shared_ptr<TriggerIndex::Table> table, CommitReceiver commits, NotifierReceiver notifier)
      : table_(std::move(table)), commits_(std::move(commits)), notifier_(std::move(notifier)) {
    last_commit_ = commits_.borrow_and_update()->last_commit_id;
    last_revision_ = notifier_.borrow_and_update()->revision();
  }

  // Joins both sources, then reads what they sent since this was made (or that one has ended).
  static void attach(const std::shared_ptr<Reader>& self) {
    self->commits_.run_on_send(self);
    self->notifier_.run_on_send(self);
    self->sent();
  }

  // Once this returns, nothing is read or marked any more: a reader on another thread is waited
  // for (it never waits itself), and later sends find the reader stopped.
  void stop() {
    std::unique_lock lock(mu_);
    stopped_ = true;
    if (running_ && runner_ != std::this_thread::get_id()) idle_.wait(lock, [this] { return !running_; });
  }

  void sent() noexcept override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      pending_ = true;
      if (running_) return;
      running_ = true;
      runner_ = std::this_thread::get_id();
    }
    // Each turn answers the sends that came before it; a send during a turn asks for one more.
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!pending_ || stopped_) {
          finish();
          return;
        }
        pending_ = false;
      }
      take_commit();
      take_notifier();
      // Each has just been read: closed means its sender is gone with nothing left unseen.
      if (commits_.is_closed() || notifier_.is_closed()) {
        close_all(*table_);
        std::lock_guard lock(mu_);
        stopped_ = true;
        finish();
        return;
      }
    }
  }

 private:
  // Under `mu_`.
  void finish() {
    running_ = false;
    runner_ = {};
    idle_.notify_all();
  }

  void take_commit() {
    std::uint64_t commit_id = 0;
    std::shared_ptr<const CommitInfo::CollectionCommits> map;
    {
      auto ref = commits_.borrow_and_update();
      commit_id = ref->last_commit_id;
      map = ref->collection_commits;
    }
    if (commit_id == last_commit_) return;
    record_coalesced(commit_id, last_commit_);
    const std::uint64_t since = last_commit_;
    last_commit_ = commit_id;
    TriggerIndex::Table::Slots woken;
    std::size_t all = 0;
    {
      std::lock_guard lock(table_->mu);
      all = table_->all.size();
      auto concerns = [&](const TriggerIndex::Table::Bucket& bucket, std::uint64_t watermark) {
        for (const auto& slot : bucket.slots) {
          if (watermark > slot->start_commit) woken.push_back(slot);
        }
      };
      // Through the observed names, each a search of the map, or through the map, each entry one
      // comparison of its watermark, whichever costs less: this runs on the committing thread.
      if (!map) {
        for (const auto& slot : table_->all) {
          if (commit_id > slot->start_commit) woken.push_back(slot);
        }
      } else if (table_->by_commit.size() * static_cast<std::size_t>(std::bit_width(map->size())) <= map->size()) {
        for (const auto& [name, bucket] : table_->by_commit) {
          auto it = map->find(bucket.name);
          if (it != map->end() && it->second > since) concerns(bucket, it->second);
        }
      } else {
        for (const auto& [name, watermark] : *map) {
          if (watermark <= since || !name) continue;
          auto it = table_->by_commit.find(*name);
          if (it != table_->by_commit.end()) concerns(it->second, watermark);
        }
      }
    }
    mark(woken, /*forced=*/!map);
    count_skipped(all, woken.size());
  }

  void take_notifier() {
    std::shared_ptr<const zql_shared::CollectionChangeInfo::Revisions> revisions;
    std::uint64_t revision = 0;
    {
      auto ref = notifier_.borrow_and_update();
      revision = ref->revision();
      revisions = ref->collection_revisions();
    }
    if (revision == last_revision_) return;
    const std::uint64_t since = last_revision_;
    last_revision_ = revision;
    TriggerIndex::Table::Slots woken;
    std::size_t all = 0;
    {
      std::lock_guard lock(table_->mu);
      all = table_->all.size();
      for (const auto& [name, bucket] : table_->by_notifier) {
        auto it = revisions->find(name);
        if (it == revisions->end() || it->second <= since) continue;
        for (const auto& slot : bucket.slots) {
          if (it->second > slot->start_revision) woken.push_back(slot);
        }
      }
    }
    mark(woken, /*forced=*/false);
    count_skipped(all, woken.size());
  }

  std::shared_ptr<TriggerIndex::Table> table_;
  // Read only by the one reader of the turn.
  CommitReceiver commits_;
  NotifierReceiver notifier_;
  std::uint64_t last_commit_ = 0;
  std::uint64_t last_revision_ = 0;

  std::mutex mu_;
  std::condition_variable idle_;
  bool pending_ = false;
  bool running_ = false;
  bool stopped_ = false;
  std::thread::id runner_;
};

namespace {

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
  return std::make_unique<CommitStream>(CommitSources(std::move(commits), std::move(notifier), std::move(collections)),
                                        delay);
}

TriggerIndex::TriggerIndex() : table_(std::make_shared<Table>()) {}

TriggerIndex::~TriggerIndex() { stop(); }

void TriggerIndex::start(CommitReceiver commits, NotifierReceiver notifier) {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    reader = std::make_shared<Reader>(table_, std::move(commits), std::move(notifier));
    reader_ = reader;
  }
  // Outside the lock: joining may read at once, and a stop meanwhile leaves it inert.
  Reader::attach(reader);
}

void TriggerIndex::stop() {
  std::shared_ptr<Reader> reader;
  {
    std::lock_guard lock(mu_);
    started_ = true;
    reader = std::move(reader_);
    reader_.reset();
  }
  if (reader) reader->stop();
  close_all(*table_);
}

std::size_t TriggerIndex::size() const {
  std::lock_guard lock(table_->mu);
  return table_->all.size();
}

BoxedTriggerStream TriggerIndex::stream(const CommitReceiver& commits, const NotifierReceiver& notifier,
                                        CollectionSet collections, time::Duration delay) {
  auto [tx, rx] = runtime::watch::channel<SlotState>(SlotState{});
  auto slot = std::make_shared<TriggerSlot>(std::move(tx));
  slot->start_commit = commits.borrow()->last_commit_id;
  slot->start_revision = notifier.borrow()->revision();
  const bool watches_all = collections.contains(zql_shared::system_collections::kAllCollections);
  for (const auto& name : collections) {
    slot->commit_names.push_back(name);
    slot->notifier_names.push_back(name);
  }
  if (watches_all && !collections.contains(zql_shared::system_collections::kCollections)) {
    slot->notifier_names.emplace_back(zql_shared::system_collections::kCollections);
  }
  bool closed = false;
  {
    std::lock_guard lock(table_->mu);
    closed = table_->closed;
    if (!closed) table_->add(slot);
  }
  if (closed) slot->tx.send_modify([](SlotState& s) { s.closed = true; });
  auto sources = IndexedSources(closed ? nullptr : table_, slot, std::move(rx));
  return std::make_unique<IndexedStream>(std::move(sources), delay);
}

BoxedTriggerStream make_indexed_refresh_trigger_stream(TriggerIndex& index, const CommitReceiver& commits,
                                                       const NotifierReceiver& notifier, CollectionSet collections,
                                                       bool requires_timer,
                                                       const configuration::ParameterStore& params) {
  const auto delay = configuration::to_duration(params.get<configuration::Milliseconds>("live_query_coalesce_delay_ms"));
  const auto interval = configuration::to_duration(
      params.get<configuration::Milliseconds>("live_query_system_collection_refresh_interval"));
  if (collections.empty()) {
    if (requires_timer) return timer_trigger_stream(interval);
    return std::make_unique<EmptyStream>();
  }
  auto commit = index.stream(commits, notifier, std::move(collections), delay);
  if (!requires_timer) return commit;
  return std::make_unique<MergedStream>(std::move(commit), timer_trigger_stream(interval));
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
