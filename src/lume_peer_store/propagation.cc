/*
 * Follows traces of document changes from the write transaction that makes them until they expire.
 * A transaction gathers its traces in a pending list of its own; staging moves them into the
 * shared state as one tentative promotion, marked with the commit id. Confirming, reverting or a
 * later reconcile settles that promotion, and confirmed traces then stay, oldest first, until
 * their age or the count limit removes them. Readers ask which traces a given diff carries.
 * Locally started traces pay with a token from a rate-limited bucket, returned if the transaction
 * comes to nothing. Events are collected under the state lock and logged after it is released.
 */
#include "lume_peer_store/propagation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <string_view>

#include "configuration/store.h"
#include "crdt/causal/summary.h"
#include "logging/log.h"

namespace zelto::lume_peer_store::propagation {

namespace {
constexpr std::string_view kTarget = "zelto_lume_peer_store::propagation";

// A key without a collection name is filed under the empty string. Insertion, lookup and removal
// in the shared maps go through this function, so they agree on the place.
std::string coll_text(const DocChangeKey& key) { return key.coll_name ? *key.coll_name : std::string(); }

// Whole seconds from `since` to `now` (zero when the clock went backwards).
std::uint64_t whole_secs(time::Instant since, time::Instant now) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

// Hash maps keep their buckets after erasing; a rehash to twice the entries returns them.
template <class M>
void shrink(M& map) {
  map.rehash(0);
  map.reserve(map.size() * 2);
}

void shrink_queue(KeyQueue& q) {
  // A deque has no capacity of its own to ask; shrink_to_fit frees its unused blocks.
  q.shrink_to_fit();
}

template <class V>
void shrink_all(TraceMap<V>& map) {
  // A rehash invalidates the iterators of its own map, so each level is shrunk from a loop over
  // the level above it, and the outermost map after both loops.
  for (auto& [c, docs] : map) {
    for (auto& [d, dots] : docs) shrink(dots);
  }
  for (auto& [c, docs] : map) shrink(docs);
  shrink(map);
}
}  // namespace

// ---------------------------------------------------------------- small pieces

bool TraceRequest::covers(const types::DocumentId& id) const {
  // The binary search needs document_ids in sorted order. Without a list the request covers every
  // document of its collection.
  return !document_ids || std::ranges::binary_search(*document_ids, id);
}

std::shared_ptr<const AutoTraceCollections> AutoTraceCollections::from_configured(
    const configuration::StringList& names) {
  // An empty list becomes a null pointer, so users test the pointer before asking whether a
  // collection is in the set.
  if (names.empty()) return nullptr;
  auto set = std::make_shared<AutoTraceCollections>();
  set->names_.insert(names.begin(), names.end());
  return set;
}

template <class T>
ParamWatch<T>::ParamWatch(const configuration::ParameterStore* params, std::string_view name, T fallback)
    : fallback_(std::move(fallback)) {
  // Without a parameter store nothing is watched, and only the fallback is there to answer with.
  if (params) rx_.emplace(params->watch<T>(name));
}
// The constructor template is defined in this source file, so each parameter type used elsewhere
// needs a line here, or linking fails.
template class ParamWatch<double>;
template class ParamWatch<std::uint64_t>;
template class ParamWatch<configuration::Seconds>;
template class ParamWatch<configuration::StringList>;

std::size_t DocumentIdHash::operator()(const types::DocumentId& id) const noexcept {
  auto b = id.bytes();
  return std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Walks collection, document and dot with find, not with operator[], so that asking for an unknown
// key adds no empty levels to the map.
template <class V>
V* trace_for_key(TraceMap<V>& map, const DocChangeKey& key) {
  auto c = map.find(coll_text(key));
  if (c == map.end()) return nullptr;
  auto d = c->second.find(key.doc_id);
  if (d == c->second.end()) return nullptr;
  auto t = d->second.find(key.dot);
  return t == d->second.end() ? nullptr : &t->second;
}

template <class V>
const V* trace_for_key(const TraceMap<V>& map, const DocChangeKey& key) {
  // The cast only lets the two overloads share one body: the lookup changes nothing, and the
  // result is const again.
  return trace_for_key(const_cast<TraceMap<V>&>(map), key);
}

template <class V>
std::optional<V> remove_trace(TraceMap<V>& map, const DocChangeKey& key) {
  auto c = map.find(coll_text(key));
  if (c == map.end()) return std::nullopt;
  auto d = c->second.find(key.doc_id);
  if (d == c->second.end()) return std::nullopt;
  auto t = d->second.find(key.dot);
  if (t == d->second.end()) return std::nullopt;
  // The trace is moved out before its entry is erased. Then the emptied levels go from the inside
  // out, so a document found in the map has at least one trace, on which has_document relies.
  std::optional<V> out(std::move(t->second));
  d->second.erase(t);
  if (d->second.empty()) c->second.erase(d);
  if (c->second.empty()) map.erase(c);
  return out;
}

// The instantiations for both kinds of trace; a further combination used in another source file
// needs its own line.
template PromotedTrace* trace_for_key(TraceMap<PromotedTrace>&, const DocChangeKey&);
template const PromotedTrace* trace_for_key(const TraceMap<PromotedTrace>&, const DocChangeKey&);
template std::optional<PromotedTrace> remove_trace(TraceMap<PromotedTrace>&, const DocChangeKey&);
template PendingTrace* trace_for_key(TraceMap<PendingTrace>&, const DocChangeKey&);
template std::optional<PendingTrace> remove_trace(TraceMap<PendingTrace>&, const DocChangeKey&);

// ---------------------------------------------------------------- admission

double TraceAdmissionBucket::capacity_for(double rate) noexcept {
  if (!(rate > 0)) return 0;  // NaN too
  // Rounding up lets slow rates work at all: 0.5 per minute gives room for one token, whereas a
  // capacity of 0.5 could never pay for a trace.
  return std::ceil(rate);
}

TraceAdmissionBucket::TraceAdmissionBucket(ParamWatch<double> rate)
    : rate_watch_(std::move(rate)), last_refill_(time::Instant::now()) {
  rate_ = rate_watch_.get();
  (void)rate_watch_.take_if_changed();
  // The bucket starts full, so at a rate of 12 twelve traces can be admitted at once.
  tokens_ = capacity_for(rate_);
}

// Called with the bucket's mutex held, before tokens are taken or returned. Time passed is
// credited at the old rate and only then is a new rate adopted, so a change does not apply to time
// already gone by.
void TraceAdmissionBucket::refresh() {
  const auto now = time::Instant::now();
  const double elapsed = std::chrono::duration<double>(now - last_refill_).count();
  const double rate = rate_ > 0 ? rate_ : 0;
  // The rate is per minute: at 12, five seconds add 12 * 5 / 60 = 1 token. The cap keeps a long
  // idle time from piling up more than one full bucket.
  if (elapsed > 0 && rate > 0) tokens_ = std::min(tokens_ + rate * elapsed / 60.0, capacity_for(rate_));
  last_refill_ = now;
  const double current = rate_watch_.get();
  if (current != rate_) {
    // A lower rate cuts the tokens to the new capacity at once; a higher one hands out nothing,
    // and the extra room fills with time.
    tokens_ = std::min(tokens_, capacity_for(current));
    rate_ = current;
  }
}

bool TraceAdmissionBucket::try_take() noexcept {
  // Tokens are fractional while refilling, and 0.9 of one does not pay for a trace.
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// Capped, so a token returned to a bucket that has filled up in the meantime is simply lost.
void TraceAdmissionBucket::give_back() noexcept { tokens_ = std::min(tokens_ + 1, capacity_for(rate_)); }

// The refill and the taking happen under one lock, so two threads cannot both take the last token.
std::optional<TraceAdmissionPermit> TraceAdmissionPermit::try_take(const std::shared_ptr<TraceAdmissionBucket>& bucket) {
  std::lock_guard lk(bucket->mu());
  bucket->refresh();
  if (!bucket->try_take()) return std::nullopt;
  return TraceAdmissionPermit(bucket);
}

TraceAdmissionPermit& TraceAdmissionPermit::operator=(TraceAdmissionPermit&& o) noexcept {
  if (this != &o) {
    // The token held so far is returned before the other permit is taken over. The source is
    // disarmed, so one token cannot be returned twice.
    release();
    bucket_ = std::move(o.bucket_);
    armed_ = std::exchange(o.armed_, false);
  }
  return *this;
}

TraceAdmissionPermit::~TraceAdmissionPermit() { release(); }

void TraceAdmissionPermit::release() noexcept {
  // The exchange makes returning a one-time act: a second call, or one on a disarmed permit, does
  // nothing. If the bucket is already gone, so is the token.
  if (!std::exchange(armed_, false)) return;
  auto bucket = bucket_.lock();
  if (!bucket) return;
  std::lock_guard lk(bucket->mu());
  bucket->refresh();
  bucket->give_back();
}

// ---------------------------------------------------------------- log lines

void log_committed(const SharedTrace& trace) {
  // Runs the log call inside the trace's span, which is what ties the line to the trace; the
  // message itself names no document.
  trace->span().in_scope([&] { ZLOG_INFO(kTarget, "committed a traced document change"); });
}
void log_discarded(const SharedTrace& trace) {
  trace->span().in_scope([&] { ZLOG_WARN(kTarget, "recovered inconsistent propagation trace retention state"); });
}
void log_duplicate(const SharedTrace& trace, const std::optional<base::PeerPubkey>& previous_remote) {
  trace->span().in_scope([&] {
    if (previous_remote) {
      ZLOG_INFO(kTarget, "propagation trace not extended; change already traced",
                logging::field("previous.remote.peer_id", logging::Display{previous_remote->to_string()}));
    } else {
      ZLOG_INFO(kTarget, "propagation trace not extended; change already traced");
    }
  });
}
void log_rolled_back(const SharedTrace& trace) {
  trace->span().in_scope([&] { ZLOG_INFO(kTarget, "rolled back a traced document change"); });
}
// Takes the key and not the trace, because it names the change in its own fields and does not
// enter the span.
void log_ttl_expired(const DocChangeKey& key) {
  ZLOG_TRACE(kTarget, "propagation trace reached its TTL and is no longer active",
             logging::schema_name("collection", logging::Display{coll_text(key)}),
             logging::redacted("document_id", key.doc_id),
             logging::field("dot", logging::Display{key.dot.debug()}));
}
void log_capacity_expired(const SharedTrace& trace, std::uint64_t max_count) {
  trace->span().in_scope([&] {
    ZLOG_INFO(kTarget, "expiring the oldest propagation trace because the active trace limit was exceeded",
              logging::field("max_count", max_count));
  });
}

// Meant to be called after the state lock is released. Each trace is let go right after its line,
// so dropping a last reference also happens outside the lock.
void log_events(TraceEvents events) {
  for (auto& e : events) {
    switch (e.kind) {
      case TraceEvent::Kind::Committed: log_committed(e.trace); break;
      case TraceEvent::Kind::Discarded: log_discarded(e.trace); break;
      case TraceEvent::Kind::Duplicate: log_duplicate(e.trace, e.previous_remote); break;
      case TraceEvent::Kind::RolledBack: log_rolled_back(e.trace); break;
      case TraceEvent::Kind::TtlExpired: log_ttl_expired(e.trace->key()); break;
      case TraceEvent::Kind::CapacityExpired: log_capacity_expired(e.trace, e.max_count); break;
    }
    e.trace.reset();
  }
}

// ---------------------------------------------------------------- tracker state

PropagationTrackerState::PropagationTrackerState(const configuration::ParameterStore* params)
    : ttl(params, "propagation_trace_ttl_secs", configuration::Seconds{60}),
      max_count(params, "propagation_trace_max_count", std::uint64_t{100}),
      bucket(std::make_shared<TraceAdmissionBucket>(
          ParamWatch<double>(params, "propagation_trace_max_established_per_minute", 12.0))) {}

bool PropagationTrackerState::is_expired(time::Instant since, time::Instant now) const {
  // Compares whole seconds, cut off and not rounded: with the default of 60, a trace aged 59.9
  // seconds counts as 59 and stays. A TTL of 0 expires a trace at once.
  return whole_secs(since, now) >= ttl.get().count;
}

std::optional<PromotedTrace> PropagationTrackerState::remove_tracked_trace(const DocChangeKey& key) {
  auto removed = remove_trace(tracked, key);
  // The removals are counted because they decide when compact_tracked_storage rebuilds the maps.
  if (removed) ++removal_count;
  return removed;
}

void PropagationTrackerState::expire_ttl(time::Instant now, TraceEvents& events) {
  // Stops at the first trace that is still young enough, which is right only because retention is
  // ordered by instant.
  while (!retention.empty() && is_expired(retention.front().second, now)) {
    auto key = std::move(retention.front().first);
    retention.pop_front();
    if (auto removed = remove_tracked_trace(key)) {
      events.push_back({TraceEvent::Kind::TtlExpired, std::move(removed->trace), std::nullopt, 0});
    }
  }
}

void PropagationTrackerState::expire_tentative(TentativePromotion& t, time::Instant now, TraceEvents& events) {
  while (!t.order.empty() && is_expired(t.order.front().second, now)) {
    auto key = std::move(t.order.front().first);
    t.order.pop_front();
    auto* entry = trace_for_key(tracked, key);
    // An entry under this key that carries another commit id belongs to a different promotion, so
    // it is left alone.
    if (entry == nullptr || entry->commit_id != t.commit_id) continue;
    if (auto removed = remove_tracked_trace(key)) {
      events.push_back({TraceEvent::Kind::TtlExpired, std::move(removed->trace), std::nullopt, 0});
    }
  }
}

// `limit` is the size to come down to, while `max` only goes into the log line. The two differ
// when room is made for a trace about to be added.
void PropagationTrackerState::enforce_capacity_into(std::uint64_t limit, std::uint64_t max, TraceEvents& events) {
  while (retention.size() > limit) {
    auto key = std::move(retention.front().first);
    retention.pop_front();
    if (auto removed = remove_tracked_trace(key)) {
      events.push_back({TraceEvent::Kind::CapacityExpired, std::move(removed->trace), std::nullopt, max});
    }
  }
}

void PropagationTrackerState::confirm_tentative(TentativePromotion promotion, TraceEvents& events) {
  // The tokens stay spent.
  for (auto& p : promotion.permits) p.disarm();
  // Cleared after disarming; clearing armed permits would give their tokens back.
  promotion.permits.clear();
  const std::uint64_t max = max_count.get();
  for (auto& [key, instant] : promotion.order) {
    auto* entry = trace_for_key(tracked, key);
    if (entry == nullptr || entry->commit_id != promotion.commit_id) continue;
    // If the newest retained trace has instant 10 and this one 8, it is dropped: behind a later
    // instant it would stay past its TTL until that one expired too.
    if (!retention.empty() && instant < retention.back().second) {
      // Appending it would break the order by instant on which expiry relies.
      auto removed = remove_tracked_trace(key);
      events.push_back({TraceEvent::Kind::Discarded, std::move(removed->trace), std::nullopt, 0});
      continue;
    }
    events.push_back({TraceEvent::Kind::Committed, entry->trace, std::nullopt, 0});
    // Handled apart because max - 1 would wrap round to the largest 64-bit number and switch the
    // limit off. The trace is reported as committed and then as expired.
    if (max == 0) {
      auto removed = remove_tracked_trace(key);
      events.push_back({TraceEvent::Kind::CapacityExpired, std::move(removed->trace), std::nullopt, 0});
      continue;
    }
    // Makes room first: with a limit of 100 and 100 traces retained, the oldest goes, 99 remain,
    // and the new one makes 100.
    enforce_capacity_into(max - 1, max, events);
    retention.emplace_back(std::move(key), instant);
  }
}

// Removes just the entries that this promotion added, recognised by commit id; traces confirmed
// earlier stay.
void PropagationTrackerState::roll_back_tentative(TentativePromotion promotion, TraceEvents& events) {
  for (auto& [key, instant] : promotion.order) {
    auto* entry = trace_for_key(tracked, key);
    if (entry == nullptr || entry->commit_id != promotion.commit_id) continue;
    auto removed = remove_tracked_trace(key);
    events.push_back({TraceEvent::Kind::RolledBack, std::move(removed->trace), std::nullopt, 0});
  }
  // Dropped armed: every token comes back (the bucket's mutex nests inside the state lock).
  promotion.permits.clear();
  // The limit is a watched parameter and may have been lowered since the last check.
  const auto max = max_count.get();
  enforce_capacity_into(max, max, events);
  compact_tracked_storage();
}

void PropagationTrackerState::compact_tracked_storage() {
  shrink_queue(retention);
  if (tentative) shrink_queue(tentative->order);
  // Rebuilding the maps touches every entry, so it waits until at least as many traces were
  // removed as are still listed. That spreads the cost over the removals.
  const std::size_t live = retention.size() + (tentative ? tentative->order.size() : 0);
  if (removal_count != 0 && removal_count >= live) {
    shrink_all(tracked);
    removal_count = 0;
  }
}

void PropagationTrackerState::maintain(time::Instant now, TraceEvents& events) {
  expire_ttl(now, events);
  if (tentative) {
    auto t = std::move(*tentative);
    tentative.reset();
    expire_tentative(t, now, events);
    // Permits alone are reason enough to keep the promotion: its traces may all have expired while
    // the commit is still open, and the tokens must wait for its outcome.
    if (!t.order.empty() || !t.permits.empty()) tentative = std::move(t);
  }
  const auto max = max_count.get();
  enforce_capacity_into(max, max, events);
  compact_tracked_storage();
}

// Changes nothing, so a shared lock is enough. It asks the questions that maintain acts on, and
// looking at the front of each queue suffices because the oldest trace is there.
bool PropagationTrackerState::needs_maintenance(time::Instant now) const {
  if (max_count.get() < retention.size()) return true;
  if (!retention.empty() && is_expired(retention.front().second, now)) return true;
  return tentative && !tentative->order.empty() && is_expired(tentative->order.front().second, now);
}

// ---------------------------------------------------------------- tracker

PropagationTracker::PropagationTracker(std::shared_ptr<const configuration::ParameterStore> params)
    : params_(std::move(params)),
      state_(params_.get()),
      auto_trace_{{}, ParamWatch<configuration::StringList>(params_.get(), "propagation_trace_auto_trace_collections", {}), nullptr} {
  // The configured names are parsed here, so later calls parse again only after a change.
  auto_trace_.parsed = AutoTraceCollections::from_configured(auto_trace_.watch.get());
  (void)auto_trace_.watch.take_if_changed();
}

// The set is replaced and not modified, so a transaction that still holds the former one keeps
// using it undisturbed. It has a mutex of its own, apart from the state lock.
std::shared_ptr<const AutoTraceCollections> PropagationTracker::auto_trace_collections() {
  std::lock_guard lk(auto_trace_.mu);
  if (auto changed = auto_trace_.watch.take_if_changed()) {
    auto_trace_.parsed = AutoTraceCollections::from_configured(*changed);
  }
  return auto_trace_.parsed;
}

void PropagationTracker::reconcile(std::uint64_t txn_id) {
  TraceEvents events;
  {
    std::lock_guard lk(lock_);
    const auto now = time::Instant::now();
    if (!state_.tentative) {
      state_.maintain(now, events);
    } else {
      state_.expire_ttl(now, events);
      // Moving out of an optional leaves it engaged, so the reset is needed for the state to hold
      // no promotion while this one is settled.
      auto t = std::move(*state_.tentative);
      state_.tentative.reset();
      state_.expire_tentative(t, now, events);
      // A later write transaction got a higher id only if the staging one committed.
      if (t.commit_id < txn_id) {
        state_.confirm_tentative(std::move(t), events);
        // Confirming does not compact the storage by itself, whereas rolling back does, so only
        // this branch has to ask for it.
        state_.compact_tracked_storage();
      } else {
        state_.roll_back_tentative(std::move(t), events);
      }
    }
  }
  log_events(std::move(events));
}

PropagationTracker::ReadAccess::~ReadAccess() {
  // An access object without a tracker holds no lock and releases none.
  if (tracker_) tracker_->lock_.unlock_shared();
}

const PropagationTrackerState& PropagationTracker::ReadAccess::operator*() const noexcept { return tracker_->state_; }

std::pair<PropagationTracker::ReadAccess, TraceEvents> PropagationTracker::lock_and_maybe_maintain() {
  const auto now = time::Instant::now();
  lock_.lock_shared();
  TraceEvents events;
  // The usual case needs only the shared lock. Otherwise it is given up before the exclusive one
  // is taken, and another thread may get in between, so maintain checks everything afresh.
  if (state_.needs_maintenance(now)) {
    lock_.unlock_shared();
    lock_.lock();
    // Whatever the state is by now.
    state_.maintain(now, events);
    // Turns the exclusive lock into a shared one without letting go, so the caller reads the state
    // that was just maintained. The events are handed back for logging after the caller has
    // released it.
    lock_.downgrade();
  }
  return {ReadAccess(this), std::move(events)};
}

std::vector<SharedTrace> PropagationTracker::traces_for_diff(std::uint64_t txn_id, std::string_view collection,
                                                             const types::DocumentId& document,
                                                             const crdt::Summary& diff,
                                                             const crdt::Summary& reference) {
  std::vector<SharedTrace> out;
  TraceEvents events;
  {
    auto [access, maintained] = lock_and_maybe_maintain();
    events = std::move(maintained);
    const auto& tracked = access->tracked;
    auto c = tracked.find(std::string(collection));
    if (c != tracked.end()) {
      auto d = c->second.find(document);
      if (d != c->second.end()) {
        for (const auto& [dot, promoted] : d->second) {
          // A trace is reported if its commit is within the reader's transaction id, the diff
          // brings its change, and the reference does not have that change yet. Tentative traces
          // are in the map too, so the commit id is what keeps later ones out.
          if (promoted.commit_id <= txn_id && diff.contains(dot) && !reference.contains(dot)) {
            out.push_back(promoted.trace);
          }
        }
      }
    }
  }
  // The inner block has ended by now, and with it the shared lock.
  log_events(std::move(events));
  return out;
}

std::vector<DocChangeKey> PropagationTracker::active() const {
  lock_.lock_shared();
  std::vector<DocChangeKey> out;
  // Lists confirmed traces only, oldest first. A tentative promotion is not in retention, so
  // tracked_count may give a larger number.
  for (const auto& [key, instant] : state_.retention) out.push_back(key);
  lock_.unlock_shared();
  return out;
}

std::size_t PropagationTracker::tracked_count() const {
  lock_.lock_shared();
  std::size_t n = 0;
  for (const auto& [c, docs] : state_.tracked) {
    for (const auto& [d, dots] : docs) n += dots.size();
  }
  lock_.unlock_shared();
  return n;
}

// ---------------------------------------------------------------- staged

void StagedTraceTracker::confirm(std::uint64_t commit_id) {
  auto tracker = tracker_.lock();
  if (!tracker) return;
  TraceEvents events;
  {
    std::lock_guard lk(tracker->lock_);
    auto& s = tracker->state_;
    // Another call may have settled this promotion already, and a new one may stand in its place.
    // Comparing the commit id makes a late confirm do nothing.
    if (s.tentative && s.tentative->commit_id == commit_id) {
      auto t = std::move(*s.tentative);
      s.tentative.reset();
      s.confirm_tentative(std::move(t), events);
      s.compact_tracked_storage();
    }
  }
  log_events(std::move(events));
}

void StagedTraceTracker::revert(std::uint64_t commit_id) {
  auto tracker = tracker_.lock();
  if (!tracker) return;
  TraceEvents events;
  {
    std::lock_guard lk(tracker->lock_);
    auto& s = tracker->state_;
    // Same guard as in confirm. No compaction is asked for here because the rollback does it.
    if (s.tentative && s.tentative->commit_id == commit_id) {
      auto t = std::move(*s.tentative);
      s.tentative.reset();
      s.roll_back_tentative(std::move(t), events);
    }
  }
  log_events(std::move(events));
}

// ---------------------------------------------------------------- pending traces

bool PendingTraceState::insert(SharedTrace trace, time::Instant instant, std::optional<TraceAdmissionPermit> permit) {
  const auto& key = trace->key();
  // Creates the collection and document levels if needed. The early return leaves no empty ones
  // behind, because a dot that is already present means both levels existed.
  auto& dots = traces_[coll_text(key)][key.doc_id];
  if (dots.contains(key.dot)) {
    trace->span().in_scope([&] { ZLOG_INFO(kTarget, "propagation trace already active in transaction"); });
    return false;  // the permit goes with it and gives its token back
  }
  auto k = key;
  dots.emplace(k.dot, PendingTrace{std::move(trace), std::move(permit)});
  // Appended without sorting, so callers have to insert with instants that do not go backwards;
  // remove_expired stops at the first young entry.
  order_.emplace_back(std::move(k), instant);
  return true;
}

void PendingTraceState::remove_expired() {
  const auto now = time::Instant::now();
  const auto ttl = ttl_.get().count;
  while (!order_.empty() && whole_secs(order_.front().second, now) >= ttl) {
    auto key = std::move(order_.front().first);
    order_.pop_front();
    if (auto removed = remove_trace(traces_, key)) {
      ++expired_count_;
      // Logs at once and not through events, because this list belongs to one transaction and is
      // used here without the state lock.
      log_ttl_expired(key);
    }
  }
}

void PendingTraceState::maintain() {
  remove_expired();
  // The same bargain as for the shared maps: rebuild once as many traces have expired as remain.
  if (expired_count_ != 0 && expired_count_ >= order_.size()) {
    shrink_all(traces_);
    expired_count_ = 0;
  }
  shrink_queue(order_);
}

bool PendingTraceState::has_document(const std::string& collection, const types::DocumentId& document) const {
  auto c = traces_.find(collection);
  // Asks for the document level only, which is enough because remove_trace erases a document with
  // its last trace.
  return c != traces_.end() && c->second.contains(document);
}

// ---------------------------------------------------------------- uncommitted

UncommittedTraceTracker::UncommittedTraceTracker(std::weak_ptr<PropagationTracker> tracker,
                                                 ParamWatch<configuration::Seconds> ttl,
                                                 std::shared_ptr<const AutoTraceCollections> auto_trace)
    : inner_(std::make_unique<Inner>()) {
  inner_->pending.emplace(std::move(ttl));
  inner_->tracker = std::move(tracker);
  inner_->auto_trace = std::move(auto_trace);
}

UncommittedTraceTracker::~UncommittedTraceTracker() {
  // inner_ is null once stage() has taken the contents, and then nothing is reported. Otherwise
  // the transaction ended without staging: old traces are logged as expired, the others as rolled
  // back, and their tokens return as they drop.
  if (!inner_) return;
  auto& pending = *inner_->pending;
  pending.remove_expired();
  for (auto& [key, instant] : pending.order_) {
    if (auto removed = remove_trace(pending.traces_, key)) log_rolled_back(removed->trace);
  }
  // Whatever is left (nothing normally) goes with its tokens.
}

// A coarse question for a whole collection; the one for a document also checks the ids of the
// request.
bool UncommittedTraceTracker::can_trace_collection(std::string_view collection) const {
  if (inner_->auto_trace && inner_->auto_trace->contains(collection)) return true;
  return std::ranges::any_of(inner_->requests,
                             [&](const TraceRequest& r) { return r.collection == collection && !r.exhausted(); });
}

bool UncommittedTraceTracker::can_trace_document(std::string_view collection, const types::DocumentId& id) const {
  if (inner_->auto_trace && inner_->auto_trace->contains(collection)) return true;
  return std::ranges::any_of(inner_->requests, [&](const TraceRequest& r) {
    return r.collection == collection && !r.exhausted() && r.covers(id);
  });
}

void UncommittedTraceTracker::request(TraceRequest request) {
  // Requests that could never match are not stored: those used up from the start and those with an
  // empty list of documents.
  if (request.exhausted() || (request.document_ids && request.document_ids->empty())) return;
  inner_->requests.push_back(std::move(request));
}

const std::vector<TraceRequest>& UncommittedTraceTracker::requests() const { return inner_->requests; }

void UncommittedTraceTracker::maintenance_check_after_insert() const {
  auto tracker = inner_->tracker.lock();
  if (!tracker) return;
  TraceEvents events;
  {
    auto [access, maintained] = tracker->lock_and_maybe_maintain();
    events = std::move(maintained);
  }
  log_events(std::move(events));
}

// Starts a trace for a local change if the collection is traced automatically or a request covers
// the document. False means that no trace was added, whatever the reason, and the change itself is
// not affected.
bool UncommittedTraceTracker::try_trace(std::string_view collection, const types::DocumentId& document,
                                        const crdt::Dot& dot, const base::PeerPubkey& local_peer) {
  auto& in = *inner_;
  const bool automatic = in.auto_trace && in.auto_trace->contains(collection);
  TraceRequest* requested = nullptr;
  for (auto& r : in.requests) {
    if (r.collection == collection && !r.exhausted() && r.covers(document)) {
      // The first matching request is the one charged, even if a later one would fit as well.
      requested = &r;
      break;
    }
  }
  if (!automatic && requested == nullptr) return false;
  auto& pending = *in.pending;
  // Runs before the check for the document, so an expired trace does not block a new one.
  pending.maintain();
  const std::string coll(collection);
  // One pending trace per document is enough here: further changes of it in the same transaction
  // start none and cost no token.
  if (pending.has_document(coll, document)) return false;
  auto tracker = in.tracker.lock();
  if (!tracker) return false;

  // The bucket's mutex is never taken under the state lock from here: copy the reference first.
  std::shared_ptr<TraceAdmissionBucket> bucket;
  tracker->lock_.lock_shared();
  bucket = tracker->state_.bucket;
  tracker->lock_.unlock_shared();
  auto permit = TraceAdmissionPermit::try_take(bucket);
  if (!permit) {
    // Reported once per transaction tracker and only if a request is turned down; automatic
    // tracing is refused silently.
    if (requested != nullptr && !in.rate_limit_reported) {
      in.rate_limit_reported = true;
      ZLOG_INFO(kTarget, "Not establishing a requested propagation trace because the admission rate limit was reached",
                logging::schema_name("collection", coll), logging::redacted("document_id", document));
    }
    return false;
  }

  auto trace = std::make_shared<const PropagationTrace>(PropagationTrace::create(
      DocChangeKey{std::make_shared<const std::string>(coll), document, dot}, local_peer));
  trace->span().in_scope([] { ZLOG_INFO(kTarget, "Established a propagation trace for a document change"); });
  // If the insertion is refused, the permit drops with it, the token returns, and the request
  // below is not charged.
  if (!pending.insert(std::move(trace), time::Instant::now(), std::move(permit))) return false;
  if (requested != nullptr && requested->max_traces) --*requested->max_traces;  // not exhausted, so above 0
  maintenance_check_after_insert();
  return true;
}

// Takes over a trace that already exists, so no token is needed and no request is charged. Other
// traces of the same document do not stand in its way either.
void UncommittedTraceTracker::add(PropagationTrace trace) {
  const auto now = time::Instant::now();
  auto& pending = *inner_->pending;
  pending.maintain();
  auto shared = std::make_shared<const PropagationTrace>(std::move(trace));
  if (pending.insert(std::move(shared), now, std::nullopt)) maintenance_check_after_insert();
}

std::optional<StagedTraceTracker> UncommittedTraceTracker::stage(std::uint64_t commit_id) && {
  // Takes the contents away from the tracker, so its destructor does not report the same traces as
  // rolled back. The tracker must not be used afterwards.
  auto inner = std::move(inner_);
  auto& pending = *inner->pending;
  pending.remove_expired();
  if (pending.empty()) return std::nullopt;
  auto order = std::exchange(pending.order_, {});
  auto traces = std::exchange(pending.traces_, {});
  auto tracker = inner->tracker.lock();
  if (!tracker) return std::nullopt;  // the traces go, with their tokens where the bucket still exists

  TraceEvents events;
  bool staged = false;
  {
    std::lock_guard lk(tracker->lock_);
    auto& s = tracker->state_;
    const auto now = time::Instant::now();
    // Maintenance comes first, so the checks below see no expired entries.
    s.maintain(now, events);
    if (s.tentative) {
      // A promotion nobody settled yet: keeping both would lose track of whose traces are whose.
      for (auto& [key, instant] : order) {
        if (auto t = remove_trace(traces, key)) {
          events.push_back({TraceEvent::Kind::Discarded, std::move(t->trace), std::nullopt, 0});
        }
      }
    } else {
      TentativePromotion promotion;
      promotion.commit_id = commit_id;
      for (auto& [key, instant] : order) {
        auto t = remove_trace(traces, key);
        if (!t) continue;
        // Checked again because the pending list was pruned before the lock was obtained, and
        // waiting for it may have taken time.
        if (s.is_expired(instant, now)) {
          events.push_back({TraceEvent::Kind::TtlExpired, std::move(t->trace), std::nullopt, 0});
          continue;  // its permit goes back as it drops
        }
        // The trace already tracked wins. The new one is linked to it and dropped, and a permit it
        // held gives its token back.
        if (const auto* existing = trace_for_key(s.tracked, key)) {
          t->trace->link_redundant_to(*existing->trace);
          events.push_back({TraceEvent::Kind::Duplicate, std::move(t->trace), existing->trace->received_from(), 0});
          continue;
        }
        // Entered under the new commit id, by which later steps recognise the entries of this
        // promotion.
        s.tracked[coll_text(key)][key.doc_id].emplace(key.dot, PromotedTrace{std::move(t->trace), commit_id});
        if (t->permit) promotion.permits.push_back(std::move(*t->permit));
        // The pending order is kept, so the promotion is sorted by instant, as expiry and
        // confirming need it.
        promotion.order.emplace_back(std::move(key), instant);
      }
      // If every trace was expired or a duplicate, no promotion is stored and the caller gets
      // nothing to confirm or revert.
      if (!promotion.order.empty()) {
        shrink_queue(promotion.order);
        s.tentative = std::move(promotion);
        staged = true;
      }
    }
    // Pending traces the order did not name.
    for (auto& [c, docs] : traces) {
      for (auto& [d, dots] : docs) {
        for (auto& [dot, t] : dots) events.push_back({TraceEvent::Kind::Discarded, std::move(t.trace), std::nullopt, 0});
      }
    }
    traces.clear();  // tokens back, under the state lock (the documented order)
  }
  log_events(std::move(events));
  if (!staged) return std::nullopt;
  return StagedTraceTracker(inner->tracker);
}

// ---------------------------------------------------------------- deferred

DeferredTraceTracker::DeferredTraceTracker(std::shared_ptr<PropagationTracker> tracker, bool user_transaction)
    : tracker_(std::move(tracker)) {
  // The automatic set is fetched for user transactions only; others can still start traces for
  // explicit requests.
  if (user_transaction && tracker_) auto_trace_ = tracker_->auto_trace_collections();
}

UncommittedTraceTracker DeferredTraceTracker::activate() && {
  if (!tracker_) {
    // Without a tracker the result still works as an object, but try_trace returns false and
    // staging yields nothing.
    return UncommittedTraceTracker({}, ParamWatch<configuration::Seconds>(nullptr, "", configuration::Seconds{60}),
                                   std::move(auto_trace_));
  }
  tracker_->lock_.lock_shared();
  // Copies the watch and not just the current value, so the pending list can read the TTL later
  // without the state lock.
  auto ttl = tracker_->state_.ttl;
  tracker_->lock_.unlock_shared();
  return UncommittedTraceTracker(tracker_, std::move(ttl), std::move(auto_trace_));
}

}  // namespace zelto::lume_peer_store::propagation
