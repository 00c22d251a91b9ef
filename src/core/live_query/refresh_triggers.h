// When a started live query may have to run again. Each started observer gets one stream of
// refresh triggers; every item it yields means a re-run may be due.
//
// - Commits and collection changes wake an observer only when they touched one of the
//   collections it reads (each collection's watermark is compared with the last commit or
//   revision this stream has seen, so commits the watch merged are still judged correctly);
//   commits whose changed collections cannot be told always wake it.
// - Items are at least the coalescing delay apart; changes in between fold into the one item at
//   the end of the delay.
// - Observers of system collections whose rows change without any notification also get a
//   periodic tick.
//
// The observers of one live-query store share a `TriggerIndex`: it reads the commits and the
// collection changes for all of them, on the senders' threads as they send, and wakes only the
// streams of the observers whose collections changed, so a commit costs the same however many
// observers of other collections there are, and wakes no task when it concerns none of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "metrics/handles.h"
#include "metrics/histogram.h"
#include "metrics/metadata.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "store/event.h"
#include "time/instant.h"
#include "utils/task_executor.h"
#include "zql_shared/collection_change_notifier.h"

namespace zelto::configuration {
class ParameterStore;
}

namespace zelto::core::live_query {

inline constexpr std::string_view kRefreshTarget = "zelto_core::live_query";

inline constinit zelto::metrics::MetricInfo REQUERY_DECISION_COUNTER_INFO{
    zelto::metrics::kStatic, "zelto.store.observer.requery_decision",
    "Whether a store observer re-queried or skipped due to collection filtering", kRefreshTarget,
    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline constinit zelto::metrics::MetricsCounter REQUERY_DECISION_COUNTER{REQUERY_DECISION_COUNTER_INFO};

inline constexpr zelto::metrics::HistogramConfig kMissedCommitsConfig{
    zelto::metrics::ExponentialBuckets{0.99, 2.0, 18}, 1024};
inline constinit zelto::metrics::MetricInfo MISSED_COMMITS_HIST_INFO{
    zelto::metrics::kStatic, "zelto.store.observer.missed_commits_gap_size",
    "Number of commits coalesced in the watch channel between observer wake-ups", kRefreshTarget,
    zelto::metrics::Level::Info, zelto::metrics::MetricUnit::Count};
inline constinit zelto::metrics::MetricsHistogram MISSED_COMMITS_HIST{MISSED_COMMITS_HIST_INFO, kMissedCommitsConfig};

// The observer's collections: bare names on the default datasource, otherwise the datasource
// name, a colon and the collection name.
using CollectionSet = std::set<std::string, std::less<>>;
using CommitReceiver = runtime::watch::Receiver<store::event::CommitInfo>;
using NotifierReceiver = zql_shared::CollectionChangeNotifier::Receiver;

// A stream of unit items, polled by one task. Waiting for the next item may be cancelled at any
// point without losing what the stream has seen.
class RefreshTriggerStream {
 public:
  virtual ~RefreshTriggerStream() = default;
  // True: a re-run may be due. False: the stream has ended, and stays ended.
  virtual runtime::Task<bool> next() = 0;
};
using BoxedTriggerStream = std::unique_ptr<RefreshTriggerStream>;

// Reads live_query_coalesce_delay_ms and live_query_system_collection_refresh_interval once.
// Collections given: the commit trigger stream, merged with the timer trigger stream when the
// timer is required. No collections: the timer trigger stream alone, or a stream that ends at once.
BoxedTriggerStream make_refresh_trigger_stream(CommitReceiver commits, NotifierReceiver notifier,
                                               CollectionSet collections, bool requires_timer,
                                               const configuration::ParameterStore& params);

// From each observed collection to the observers that read it, and the reader that turns the
// commits and collection changes into wake-ups of those observers' streams. A stream judges what
// woke it exactly as a `commit_trigger_stream` over the same sources would, and reads nothing
// that concerns other observers.
class TriggerIndex {
 public:
  struct Table;
  TriggerIndex();
  ~TriggerIndex();
  TriggerIndex(const TriggerIndex&) = delete;
  TriggerIndex& operator=(const TriggerIndex&) = delete;

  // Starts reading these sources unless it reads them (or did and was stopped).
  void start(CommitReceiver commits, NotifierReceiver notifier);
  // Ends the reading, which is over once this returns; every stream of the index ends with it,
  // and a stream made later ends at once.
  void stop();

  // The commit stream of one observer, seeing only what changes after `commits` and `notifier`
  // (which it only reads here) stand now. It leaves the index when dropped.
  BoxedTriggerStream stream(const CommitReceiver& commits, const NotifierReceiver& notifier, CollectionSet collections,
                            time::Duration delay);
  // How many streams are in the index now.
  std::size_t size() const;

 private:
  class Reader;
  std::shared_ptr<Table> table_;
  std::mutex mu_;
  std::shared_ptr<Reader> reader_;
  bool started_ = false;
};

// As `make_refresh_trigger_stream`, with the commit stream taken from `index`.
BoxedTriggerStream make_indexed_refresh_trigger_stream(TriggerIndex& index, const CommitReceiver& commits,
                                                       const NotifierReceiver& notifier, CollectionSet collections,
                                                       bool requires_timer, const configuration::ParameterStore& params);

BoxedTriggerStream commit_trigger_stream(CommitReceiver commits, NotifierReceiver notifier, CollectionSet collections,
                                         time::Duration delay);
// Ticks one interval after it starts, then one interval after each tick.
BoxedTriggerStream timer_trigger_stream(time::Duration interval);

}  // namespace zelto::core::live_query
