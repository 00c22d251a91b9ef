#pragma once
// Propagation traces of the store: which document changes get a trace, and the store-wide set of
// active traces that the sync layer attaches to the diffs it sends.
//
// A write transaction collects its traces (its own, admitted by a token bucket, and those that
// arrived with diffs from peers) in an UncommittedTraceTracker. At commit, before the backend
// commit, it stages them into the tracker as one tentative promotion; after the backend commit
// the store confirms or reverts it. When neither ran (the task died between the two), the next
// write transaction settles it in reconcile: a higher id means the staging transaction committed.
//
// Active traces are bounded in number and age (oldest out first) and expire lazily: at the start
// of a write transaction, at staging, and in the maintenance check of readers.
//
// Lock order: the state lock, then the bucket's mutex; never the other way round. Log lines about
// traces are gathered while a lock is held and written after it is released.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/peer_pubkey.h"
#include "configuration/types.h"
#include "crdt/causal/dot.h"
#include "runtime/channel.h"
#include "store/propagation.h"
#include "time/instant.h"
#include "types/ids/document_id.h"

namespace zelto::configuration {
class ParameterStore;
}
namespace zelto::crdt {
class Summary;
}

namespace zelto::lume_peer_store::propagation {

using store::propagation::DocChangeKey;
using store::propagation::PropagationTrace;
// A trace and its copies share one span, which closes when the last of them goes.
using SharedTrace = std::shared_ptr<const PropagationTrace>;

// A request for traces of changes in one collection (from the ZQL function that asks for them).
struct TraceRequest {
  std::string collection;
  // None: every document of the collection. Sorted, without duplicates.
  std::optional<std::vector<types::DocumentId>> document_ids;
  // None: no limit.
  std::optional<std::uint64_t> max_traces;

  // A request that may establish no further trace.
  bool exhausted() const noexcept { return max_traces && *max_traces == 0; }
  bool covers(const types::DocumentId& id) const;
};

// The collections whose user changes are traced without a request.
class AutoTraceCollections {
 public:
  // None for an empty list: nothing is traced automatically.
  static std::shared_ptr<const AutoTraceCollections> from_configured(const configuration::StringList& names);
  bool contains(std::string_view collection) const { return names_.contains(std::string(collection)); }

 private:
  std::unordered_set<std::string> names_;
};

// One parameter's watch, or its default where the tracker runs without a parameter store.
template <class T>
class ParamWatch {
 public:
  ParamWatch(const configuration::ParameterStore* params, std::string_view name, T fallback);
  ParamWatch(const ParamWatch&) = default;
  T get() const { return rx_ ? *rx_->borrow() : fallback_; }
  // A value newer than the last one taken, marked taken.
  std::optional<T> take_if_changed() {
    if (!rx_ || !rx_->has_changed()) return std::nullopt;
    return *rx_->borrow_and_update();
  }

 private:
  std::optional<runtime::watch::Receiver<T>> rx_;
  T fallback_;
};

// ---------------------------------------------------------------- nested trace maps

struct DocumentIdHash {
  std::size_t operator()(const types::DocumentId& id) const noexcept;
};
template <class V>
using DotMap = std::unordered_map<crdt::Dot, V>;
template <class V>
using DocumentMap = std::unordered_map<types::DocumentId, DotMap<V>, DocumentIdHash>;
template <class V>
using TraceMap = std::unordered_map<std::string, DocumentMap<V>>;

template <class V>
V* trace_for_key(TraceMap<V>& map, const DocChangeKey& key);
template <class V>
const V* trace_for_key(const TraceMap<V>& map, const DocChangeKey& key);
// Removes the key's entry and the inner maps it leaves empty.
template <class V>
std::optional<V> remove_trace(TraceMap<V>& map, const DocChangeKey& key);

// ---------------------------------------------------------------- admission

// The token bucket that limits how many traces are established per minute. Its capacity is the
// rate raised to the next whole number.
class TraceAdmissionBucket {
 public:
  explicit TraceAdmissionBucket(ParamWatch<double> rate);

  // Brings the tokens up to now and takes in a changed rate; the caller holds mu().
  void refresh();
  std::mutex& mu() noexcept { return mu_; }
  // Under mu(), after refresh().
  double tokens() const noexcept { return tokens_; }
  bool try_take() noexcept;
  void give_back() noexcept;

  static double capacity_for(double rate) noexcept;

 private:
  std::mutex mu_;
  ParamWatch<double> rate_watch_;
  double tokens_;
  double rate_;
  time::Instant last_refill_;
};

// A token taken for a trace that is not confirmed yet: dropping it armed gives the token back,
// confirmation disarms it so that the token stays spent. A trace received from a peer has none.
class TraceAdmissionPermit {
 public:
  // A token of `bucket`, or none when fewer than one is left. Locks the bucket.
  static std::optional<TraceAdmissionPermit> try_take(const std::shared_ptr<TraceAdmissionBucket>& bucket);
  TraceAdmissionPermit(TraceAdmissionPermit&& o) noexcept : bucket_(std::move(o.bucket_)), armed_(std::exchange(o.armed_, false)) {}
  TraceAdmissionPermit& operator=(TraceAdmissionPermit&& o) noexcept;
  ~TraceAdmissionPermit();
  void disarm() noexcept { armed_ = false; }

 private:
  explicit TraceAdmissionPermit(std::weak_ptr<TraceAdmissionBucket> bucket) : bucket_(std::move(bucket)), armed_(true) {}
  void release() noexcept;
  std::weak_ptr<TraceAdmissionBucket> bucket_;
  bool armed_;
};

// ---------------------------------------------------------------- events

// One log line about one trace, gathered under a lock and written after it is released.
struct TraceEvent {
  enum class Kind : std::uint8_t { Committed, Discarded, Duplicate, RolledBack, TtlExpired, CapacityExpired };
  Kind kind;
  SharedTrace trace;
  // Duplicate: the peer from which the already tracked trace came (none when established here).
  std::optional<base::PeerPubkey> previous_remote;
  // CapacityExpired: the limit in force.
  std::uint64_t max_count = 0;
};
using TraceEvents = std::vector<TraceEvent>;

void log_committed(const SharedTrace& trace);
void log_discarded(const SharedTrace& trace);
void log_duplicate(const SharedTrace& trace, const std::optional<base::PeerPubkey>& previous_remote);
void log_rolled_back(const SharedTrace& trace);
void log_ttl_expired(const DocChangeKey& key);
void log_capacity_expired(const SharedTrace& trace, std::uint64_t max_count);
// Writes each event in order, then drops it.
void log_events(TraceEvents events);

// ---------------------------------------------------------------- the store-wide tracker

// A reader-writer lock whose writer can become a reader without letting another writer in.
// Writers pass a gate before the lock itself and keep it until they are readers, so nothing but
// readers can come between the two halves of a downgrade. Both are standard locks, which the
// thread sanitizer follows (and checks the lock order of).
class DowngradableLock {
 public:
  void lock() {
    gate_.lock();
    rw_.lock();
  }
  void unlock() {
    rw_.unlock();
    gate_.unlock();
  }
  void lock_shared() { rw_.lock_shared(); }
  void unlock_shared() { rw_.unlock_shared(); }
  // Writer to reader, atomically with respect to other writers.
  void downgrade() {
    rw_.unlock();
    rw_.lock_shared();
    gate_.unlock();
  }

 private:
  std::mutex gate_;
  std::shared_mutex rw_;
};

struct PromotedTrace {
  SharedTrace trace;
  // The write transaction that promoted it.
  std::uint64_t commit_id = 0;
};

using KeyQueue = std::deque<std::pair<DocChangeKey, time::Instant>>;

// The traces one write transaction staged before its backend commit.
struct TentativePromotion {
  KeyQueue order;
  std::vector<TraceAdmissionPermit> permits;
  std::uint64_t commit_id = 0;
};

struct PropagationTrackerState {
  PropagationTrackerState(const configuration::ParameterStore* params);

  // Active traces, oldest first, with the instant each was established or received here.
  KeyQueue retention;
  std::optional<TentativePromotion> tentative;
  // Every active and every tentative trace.
  TraceMap<PromotedTrace> tracked;
  ParamWatch<configuration::Seconds> ttl;
  ParamWatch<std::uint64_t> max_count;
  std::shared_ptr<TraceAdmissionBucket> bucket;
  std::size_t removal_count = 0;

  // With the write lock held.
  std::optional<PromotedTrace> remove_tracked_trace(const DocChangeKey& key);
  void expire_ttl(time::Instant now, TraceEvents& events);
  void expire_tentative(TentativePromotion& tentative, time::Instant now, TraceEvents& events);
  void enforce_capacity_into(std::uint64_t limit, std::uint64_t max_count, TraceEvents& events);
  void confirm_tentative(TentativePromotion promotion, TraceEvents& events);
  void roll_back_tentative(TentativePromotion promotion, TraceEvents& events);
  void compact_tracked_storage();
  void maintain(time::Instant now, TraceEvents& events);

  // With the read lock held: whether maintain() has work.
  bool needs_maintenance(time::Instant now) const;
  bool is_expired(time::Instant since, time::Instant now) const;
};

class StagedTraceTracker;
class UncommittedTraceTracker;

class PropagationTracker {
 public:
  // Reads its settings through watches of `params`; none gives the defaults.
  explicit PropagationTracker(std::shared_ptr<const configuration::ParameterStore> params);

  // At the start of every write transaction, before any of its changes are traced.
  void reconcile(std::uint64_t txn_id);

  // Copies of the active and tentative traces that a diff of the document carries: promoted by a
  // transaction at most `txn_id` (the read transaction the diff was made in), with a dot that
  // `diff` contains and `reference` does not.
  std::vector<SharedTrace> traces_for_diff(std::uint64_t txn_id, std::string_view collection,
                                           const types::DocumentId& document, const crdt::Summary& diff,
                                           const crdt::Summary& reference);

  // Read access to the state after any maintenance that was due; write the events once the
  // access is gone.
  class ReadAccess {
   public:
    ReadAccess(ReadAccess&& o) noexcept : tracker_(std::exchange(o.tracker_, nullptr)) {}
    ReadAccess& operator=(ReadAccess&&) = delete;
    ~ReadAccess();
    const PropagationTrackerState& operator*() const noexcept;
    const PropagationTrackerState* operator->() const noexcept { return &**this; }

   private:
    friend class PropagationTracker;
    explicit ReadAccess(PropagationTracker* t) : tracker_(t) {}
    PropagationTracker* tracker_;
  };
  std::pair<ReadAccess, TraceEvents> lock_and_maybe_maintain();

  // The auto-traced collections, re-parsed when the parameter changed.
  std::shared_ptr<const AutoTraceCollections> auto_trace_collections();

  // Keys of the active traces, oldest first (for inspection).
  std::vector<DocChangeKey> active() const;
  // Active plus tentative traces.
  std::size_t tracked_count() const;

 private:
  friend class StagedTraceTracker;
  friend class UncommittedTraceTracker;
  friend class DeferredTraceTracker;

  std::shared_ptr<const configuration::ParameterStore> params_;
  mutable DowngradableLock lock_;
  PropagationTrackerState state_;
  struct AutoTraceCell {
    std::mutex mu;
    ParamWatch<configuration::StringList> watch;
    std::shared_ptr<const AutoTraceCollections> parsed;
  };
  AutoTraceCell auto_trace_;
};

// The handle of a staged promotion: the store confirms it after a successful backend commit and
// reverts it after a failed one. It does not keep the tracker alive.
class StagedTraceTracker {
 public:
  explicit StagedTraceTracker(std::weak_ptr<PropagationTracker> tracker) : tracker_(std::move(tracker)) {}
  void confirm(std::uint64_t commit_id);
  void revert(std::uint64_t commit_id);

 private:
  std::weak_ptr<PropagationTracker> tracker_;
};

// ---------------------------------------------------------------- per transaction

struct PendingTrace {
  SharedTrace trace;
  // Armed for a trace established here, none for one received from a peer.
  std::optional<TraceAdmissionPermit> permit;
};

class PendingTraceState {
 public:
  explicit PendingTraceState(ParamWatch<configuration::Seconds> ttl) : ttl_(std::move(ttl)) {}

  bool insert(SharedTrace trace, time::Instant instant, std::optional<TraceAdmissionPermit> permit);
  void remove_expired();
  void maintain();
  bool has_document(const std::string& collection, const types::DocumentId& document) const;
  bool empty() const noexcept { return traces_.empty(); }

 private:
  friend class UncommittedTraceTracker;
  KeyQueue order_;
  TraceMap<PendingTrace> traces_;
  ParamWatch<configuration::Seconds> ttl_;
  std::size_t expired_count_ = 0;
};

// The traces of one write transaction until commit. Dropping it unstaged rolls its traces back.
class UncommittedTraceTracker {
 public:
  UncommittedTraceTracker(std::weak_ptr<PropagationTracker> tracker, ParamWatch<configuration::Seconds> ttl,
                          std::shared_ptr<const AutoTraceCollections> auto_trace);
  UncommittedTraceTracker(UncommittedTraceTracker&&) noexcept = default;
  UncommittedTraceTracker& operator=(UncommittedTraceTracker&&) noexcept = default;
  ~UncommittedTraceTracker();

  bool can_trace_collection(std::string_view collection) const;
  bool can_trace_document(std::string_view collection, const types::DocumentId& id) const;
  // A request with a limit of 0 or an empty set of ids is dropped.
  void request(TraceRequest request);
  // The requests in the order they were made.
  const std::vector<TraceRequest>& requests() const;
  // Establishes a trace of a locally written change when its collection is auto-traced or
  // requested and a token is left; one per document and transaction.
  bool try_trace(std::string_view collection, const types::DocumentId& document, const crdt::Dot& dot,
                 const base::PeerPubkey& local_peer);
  // A trace that arrived with a diff from a peer; not limited by tokens or requests.
  void add(PropagationTrace trace);
  // At commit, before the backend commit; none when nothing was staged.
  std::optional<StagedTraceTracker> stage(std::uint64_t commit_id) &&;

 private:
  struct Inner {
    std::optional<PendingTraceState> pending;
    std::vector<TraceRequest> requests;
    bool rate_limit_reported = false;
    std::weak_ptr<PropagationTracker> tracker;
    std::shared_ptr<const AutoTraceCollections> auto_trace;
  };
  void maintenance_check_after_insert() const;
  std::unique_ptr<Inner> inner_;
};

class DeferredTraceTracker {
 public:
  // A user transaction takes the auto-traced collections; others take none.
  DeferredTraceTracker(std::shared_ptr<PropagationTracker> tracker, bool user_transaction);
  const std::shared_ptr<const AutoTraceCollections>& auto_trace() const noexcept { return auto_trace_; }
  UncommittedTraceTracker activate() &&;

 private:
  std::shared_ptr<PropagationTracker> tracker_;
  std::shared_ptr<const AutoTraceCollections> auto_trace_;
};

}  // namespace zelto::lume_peer_store::propagation
