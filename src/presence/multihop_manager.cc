/*
 * Keeps the multihop presence of other peers up to date from the store and writes this peer's own
 * record there. Three tasks share one Inner: the query worker turns live-query events into the
 * current list, the broadcaster persists the local record after changes or a quiet interval, and
 * the observer joins local and stored changes into one stream for subscribers. Readers take the
 * list under state_mu and drop expired records themselves. store_mu guards the store source and
 * the live-query channel, which shutdown clears before it aborts the tasks and waits for them.
 */
#include "presence/multihop_manager.h"

#include <utility>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/live_query/live_query.h"
#include "presence/multihop_document.h"
#include "ql_compat/compat.h"
#include "runtime/select.h"
#include "time/backend.h"
#include "time/instant.h"
#include "utils/task_executor.h"

namespace zelto::presence {

namespace {

namespace lq = lume_peer_store::live_query;
using configuration::Milliseconds;
using configuration::Seconds;

// The feature word the filter compiles under.
constexpr std::uint64_t kFilterFeatures = 4;

// Takes a point in time and not a length, so a loop can wait for the same deadline again after
// another event woke it, without pushing the deadline back.
runtime::Task<void> sleep_until(time::Instant at) {
  auto delay = time::delay_until(at);
  (void)co_await delay.wait();
}

// The documents of an event as the record reader takes them.
std::vector<StoredDocument> stored_documents(const lq::SharedDocuments& docs) {
  std::vector<StoredDocument> out;
  if (!docs) return out;
  out.reserve(docs->size());
  for (const auto& entry : *docs) {
    // An entry lacking its id or its body is left out here, so the record reader never sees half a
    // document.
    if (!entry.id || !entry.document) continue;
    StoredDocument doc;
    const types::Value id = entry.id->to_value();
    // An id that is not binary leaves id_bytes empty, and the reader then gives no record for the
    // document.
    if (const auto* bytes = id.if_binary()) doc.id_bytes = std::vector<std::uint8_t>(bytes->begin(), bytes->end());
    doc.id_display = entry.id->to_string();
    doc.untyped = crdt::document::to_untyped_json_value(*entry.document);
    out.push_back(std::move(doc));
  }
  return out;
}

std::unique_ptr<lq::LiveQuery> null_query() { return nullptr; }

}  // namespace

// ------------------------------------------------------------------ the core

std::expected<Store, Error> MultihopManager::Inner::borrow_store(std::string_view action) const {
  std::lock_guard lock(store_mu);
  // Once shutdown has cleared the source, each later caller gets this error in place of a store,
  // which is how work already under way learns that the instance has closed. The lock stays held
  // while the source runs, so the source must not take store_mu itself.
  if (!store || !*store) {
    return std::unexpected(Error{Error::Kind::UntilShutdownError,
                                 "Attempted to " + std::string(action) + " after the Zelto instance was closed"});
  }
  return (*store)(action);
}

// The setting is read at each call, so a changed lifetime applies from the next use on without a
// restart.
std::chrono::milliseconds MultihopManager::Inner::ttl() const {
  return configuration::to_duration(
      registry.get<configuration::ParameterStore>()->get<Seconds>("presence_multihop_update_ttl"));
}

runtime::Task<std::expected<void, Error>> MultihopManager::Inner::persist_update() const {
  auto span = logging::Span(logging::Level::Info, "persist_update");
  auto store = borrow_store("persist update");
  if (!store) co_return std::unexpected(store.error());
  // The key is copied out of the callback, so nothing from the local state is still referenced
  // when the write below suspends.
  const base::PeerPubkey own = local->read([](const local::State& s) { return s.local_peer().peer_key(); });
  co_return co_await zelto::presence::persist_update(std::move(*store), own, local->multihop_update());
}

// Builds the query text and doubles as the test for whether a running query is outdated, since
// drive_query compares two of these strings. Rounding down to the start of a day keeps the text
// stable: with a lifetime of one day, each call made on the fifth yields the start of the fourth.
// The bound is therefore looser than the lifetime, and expired records that pass it are sorted out
// later.
std::string MultihopManager::Inner::make_filter() const {
  const std::uint64_t now = now_unix_millis();
  const auto ttl_ms = static_cast<std::uint64_t>(ttl().count());
  // The comparison guards an unsigned subtraction: with now 5 and a lifetime of 10 the bound is 0
  // and not a huge wrapped number.
  const std::uint64_t since = beginning_of_day_from_unix_millis(now > ttl_ms ? now - ttl_ms : 0);
  return "v == " + std::to_string(kMultihopFormatVersion) + " && t > " + std::to_string(since);
}

// Runs inside the live query's callback. The first event has no previous documents, so everything
// in it counts as new; an update carries both sides for comparison.
ChangeCategories MultihopManager::Inner::handle_lq_event(const lq::Event& event) {
  std::vector<StoredDocument> previous;
  std::vector<StoredDocument> current;
  if (const auto* initial = std::get_if<lq::InitialEvent>(&event)) {
    current = stored_documents(initial->documents);
  } else if (const auto* update = std::get_if<lq::UpdateEvent>(&event)) {
    previous = stored_documents(update->old_documents);
    current = stored_documents(update->documents);
  } else {
    // A row result never comes from a documents query.
    return {};
  }
  const std::vector<auth::keys::RemotePeerKey> in_band_keys = local->in_band_ca_keys();
  ProcessedRecords processed = process_documents(previous, current, in_band_keys, ttl(), now_unix_millis(), ahead);
  {
    std::unique_lock lock(state_mu);
    // The list is replaced whole and never edited, so a reader that copied the pointer can go on
    // without the lock. The flag is set under the same lock, so eviction cannot see it set while
    // the list is still the initial one.
    list = std::make_shared<const std::vector<MultihopPeerV3>>(std::move(processed.list));
    seen_event = true;
  }
  if (processed.categories.any()) {
    // The new list is already in place here, so a subscriber woken by this notice finds the data
    // it was told about. store_mu is needed because shutdown resets the sender under it.
    std::lock_guard lock(store_mu);
    if (!lq_changes || !lq_changes->try_send(processed.categories)) {
      ZLOG_TRACE(kPresenceTarget, "presence live query notification send error: channel closed");
    }
  }
  return processed.categories;
}

runtime::Task<std::expected<EvictionOutcome, Error>> MultihopManager::Inner::evict_data_if_needed() const {
  auto store = borrow_store("evict data if needed");
  if (!store) co_return std::unexpected(store.error());
  // Stays empty until the first event, which tells the eviction "not known yet" apart from "nobody
  // is alive". The lock ends with the block below, before the coroutine suspends.
  std::optional<MultihopList> current;
  {
    std::shared_lock lock(state_mu);
    if (seen_event) current = list;
  }
  const base::PeerPubkey own = local->read([](const local::State& s) { return s.local_peer().peer_key(); });
  co_return co_await zelto::presence::evict_data_if_needed(std::move(*store), own, std::move(current), ttl(),
                                                          now_unix_millis());
}

namespace {

using Inner = MultihopManager::Inner;

std::expected<std::unique_ptr<lq::LiveQuery>, Error> make_live_query(
    const std::shared_ptr<Inner>& inner, const std::string& filter,
    std::shared_ptr<runtime::watch::Sender<std::uint64_t>> ready) {
  auto store = inner->borrow_store("make live query");
  if (!store) return std::unexpected(store.error());
  auto compiled = ql_compat::CompiledQuery<ql::Expression>::compile_with_features(ql_compat::QueryRef{filter},
                                                                                  kFilterFeatures);
  if (!compiled) return std::unexpected(Error{Error::Kind::ZqlError, compiled.error().display()});
  // Only the success of this call matters, as the result is not used again. It has to come before
  // the store is moved into the query below.
  auto coll = lume_peer_store::traits::collection(*store, kPresenceCollection);
  if (!coll) return std::unexpected(Error{Error::Kind::StoreError, coll.error().message()});
  auto query = std::make_shared<const lume_peer_store::query::QlQuery>(lume_peer_store::query::QlQuery{
      std::string(kPresenceCollection), std::move(compiled->filter), {}, std::nullopt, std::nullopt});
  // The query owns this callback, so a strong pointer here would let the query keep Inner alive.
  // An event that arrives after Inner is gone still raises the counter and does nothing else.
  std::weak_ptr<Inner> weak = inner;
  auto callback = [weak, ready](const lq::Event& event, const lq::SharedTypeDef&) {
    if (auto core = weak.lock()) core->handle_lq_event(event);
    // Raised after the event was handled, so whoever wakes on it can rely on the new list. Several
    // events before the next look merge into one wake-up.
    ready->send_modify([](std::uint64_t& v) { ++v; });
  };
  return std::make_unique<lq::LiveQuery>(std::move(*store), lq::QlQuery{std::move(query), nullptr, kFilterFeatures},
                                         nullptr, lq::ObserverAccessFactory{}, false, std::move(callback));
}

Error query_error(const lume_peer_store::query::Error& e) { return {Error::Kind::QueryError, e.message()}; }

// A failed eviction is logged and dropped, so it does not end the query; drive_query tries again
// when it next builds one. The caller must keep Inner alive across the wait, which drive_query
// does through its own pointer.
runtime::Task<void> evict_logged(const Inner& inner) {
  auto evicted = co_await inner.evict_data_if_needed();
  if (!evicted) {
    ZLOG_ERROR(kPresenceTarget, "error evicting multihop documents", logging::field("error", evicted.error().message()));
  }
}

// Each turn of the outer loop is the life of one query, and the inner loop serves it until its
// filter is outdated. A closed commit stream or observer channel ends it without an error; a
// closed store or a failing query ends it with one.
runtime::Task<std::expected<void, Error>> drive_query(std::shared_ptr<Inner> inner, AddSubscription add,
                                                      CancelSubscription cancel) {
  auto params = inner->registry.get<configuration::ParameterStore>();
  auto recreation = [&params] {
    return configuration::to_duration(params->get<Seconds>("presence_query_recreation_interval"));
  };
  time::Instant recreate_at = time::Instant::now() + recreation();
  for (;;) {
    // Before the first event this only counts: the empty list does not yet say who is alive.
    co_await evict_logged(*inner);
    // On later rounds an event has already been seen, so the eviction just above was the informed
    // one and need not be repeated after the new query's first event.
    bool evicted_with_news = inner->seen_event;
    ZLOG_TRACE(kPresenceTarget, "creating new multihop live query");
    auto store = inner->borrow_store("drive query");
    if (!store) co_return std::unexpected(store.error());
    auto commits = store->commit_info();
    auto [ready_tx, ready_rx] = runtime::watch::channel<std::uint64_t>(0);
    auto ready = std::make_shared<runtime::watch::Sender<std::uint64_t>>(std::move(ready_tx));
    const std::string filter = inner->make_filter();
    auto made = make_live_query(inner, filter, ready);
    if (!made) co_return std::unexpected(made.error());
    std::unique_ptr<lq::LiveQuery> live = std::move(*made);
    // Drops this function's share of the sender so that the callback alone holds it. Otherwise the
    // channel would stay open after the query let go of its callback, and the closed-channel
    // branch below could not be reached.
    ready.reset();
    std::optional<sync_docs::local_subscriptions::SubscriptionHandle> handle;
    // The subscription uses the same filter text as the local query, so both cover the same
    // documents and must be replaced together.
    if (add) handle = add(std::string(kPresenceCollection), filter);
    if (auto started = co_await live->start(); !started) co_return std::unexpected(query_error(started.error()));

    bool recreate = false;
    while (!recreate) {
      // The deadline stays the same from one pass to the next, so a steady flow of commits cannot
      // postpone the check for a new filter.
      auto picked = co_await runtime::select(commits.changed(),
                                             runtime::select(ready_rx.changed(), sleep_until(recreate_at)));
      // Every side that finished is handled: a finished watch wait has marked its value seen.
      if (picked.first) {
        if (!*picked.first) {
          ZLOG_DEBUG(kPresenceTarget, "db event stream closed - shutting down presence live query");
          co_return std::expected<void, Error>{};
        }
        if (auto r = co_await live->handle_txn_committed(); !r) co_return std::unexpected(query_error(r.error()));
      }
      if (!picked.second) continue;
      auto& inner_pick = *picked.second;
      if (inner_pick.first) {
        if (!*inner_pick.first) {
          ZLOG_ERROR(kPresenceTarget, "presence store observer signal channel closed");
          co_return std::expected<void, Error>{};
        }
        // The first eviction that knows who is alive runs once the first event was handled.
        if (!evicted_with_news) {
          evicted_with_news = true;
          co_await evict_logged(*inner);
        }
        // The query is told that its consumer is ready only after the event, and any eviction it
        // led to, has been dealt with.
        if (auto r = co_await live->signal_consumer_available_next(); !r) {
          co_return std::unexpected(query_error(r.error()));
        }
      }
      if (inner_pick.second) {
        // Set before the comparison, because the unchanged case goes straight back to waiting;
        // with the old deadline the timer would fire again at once. On the same day the filter
        // text is normally equal and the running query is kept.
        recreate_at = time::Instant::now() + recreation();
        if (inner->make_filter() == filter) continue;
        ZLOG_TRACE(kPresenceTarget, "destroying old multihop live query");
        if (handle && cancel) cancel(*handle);
        recreate = true;
      }
    }
    // Destroys the old query, and with it the store it was given, before the next round evicts and
    // builds its successor.
    live = null_query();
  }
}

// An error ends this worker for good; it is logged and not retried, while the other two tasks run
// on.
runtime::Task<void> query_worker(std::shared_ptr<Inner> inner, AddSubscription add, CancelSubscription cancel) {
  auto span = logging::Span(logging::Level::Info, "drive_query");
  auto body = co_await drive_query(std::move(inner), std::move(add), std::move(cancel));
  if (!body) ZLOG_ERROR(kPresenceTarget, "failed to start presence query", logging::field("error", body.error().message()));
}

// Writes the local record when one of two timers runs out: a short one started by a change and a
// long one that renews the record in quiet times, so that it does not expire for others. Ends when
// the change listener reports an error.
runtime::Task<void> broadcast_worker(std::shared_ptr<Inner> inner, ChangeListener listener) {
  auto params = inner->registry.get<configuration::ParameterStore>();
  auto debounce = [&params] {
    return configuration::to_duration(params->get<Milliseconds>("presence_debounce_interval"));
  };
  auto keep_alive = [&params] {
    return configuration::to_duration(params->get<Seconds>("presence_keep_alive_interval"));
  };
  time::Instant keep_alive_at = time::Instant::now() + keep_alive();
  // Armed from the start, so the first record is written after one debounce interval even if
  // nothing changes.
  std::optional<time::Instant> debounce_at = time::Instant::now() + debounce();
  for (;;) {
    // On a tie the debounce timer wins, which affects only the trace message, as both timers lead
    // to the same write.
    const bool debounce_due_first = debounce_at && *debounce_at <= keep_alive_at;
    const time::Instant due = debounce_due_first ? *debounce_at : keep_alive_at;
    auto picked = co_await runtime::select(listener.changed(), sleep_until(due));
    if (picked.first) {
      const auto& change = *picked.first;
      if (!change) {
        if (change.error().kind != Error::Kind::ChannelClosed) {
          ZLOG_TRACE(kPresenceTarget, "multihop broadcast: local presence change listener reported error - " +
                                          change.error().message());
        }
        ZLOG_TRACE(kPresenceTarget, "multihop broadcaster shutting down");
        co_return;
      }
      if (change->any()) {
        // A running timer is not extended. With an interval of 500 ms, changes at 0, 200 and 400
        // ms give one write at 500 ms. Nothing is lost by dropping the later ones, because the
        // record is built from the local state at the time of writing.
        if (!debounce_at) {
          ZLOG_TRACE(kPresenceTarget, "multihop broadcast: starting debounce timer");
          debounce_at = time::Instant::now() + debounce();
        } else {
          ZLOG_TRACE(kPresenceTarget, "multihop broadcast: dropping debounced change");
        }
        keep_alive_at = time::Instant::now() + keep_alive();
      }
      // A timer that fired beside the change fires again at once on the next round.
      continue;
    }
    // Cleared whichever timer fired: a write triggered by the keep-alive already carries the
    // pending change.
    debounce_at.reset();
    if (debounce_due_first) {
      ZLOG_TRACE(kPresenceTarget, "multihop broadcast: triggered by debounce timer expiry");
    } else {
      ZLOG_TRACE(kPresenceTarget, "multihop broadcast: triggered by keepalive");
    }
    if (auto persisted = co_await inner->persist_update(); !persisted) {
      ZLOG_WARN(kPresenceTarget, "failed to persist multihop update, will retry on next interval",
                logging::field("error", persisted.error().message()));
    }
    // Counted from the end of the write, successful or not. After a failure the next attempt comes
    // at this deadline, or sooner if a change starts the debounce timer.
    keep_alive_at = time::Instant::now() + keep_alive();
  }
}

runtime::Task<void> change_observer(ChangeListener local_changes, runtime::mpsc::Receiver<ChangeCategories> lq_changes,
                                    runtime::broadcast::Sender<ChangeCategories> out) {
  auto send = [&out](ChangeCategories c) {
    // Having no subscribers is a normal state, so a failed send is traced and the observer goes
    // on.
    if (!out.send(c)) {
      ZLOG_TRACE(kPresenceTarget, "broadcast channel: presence notification could not be sent no receiver");
    }
  };
  for (;;) {
    auto picked = co_await runtime::select(local_changes.changed(), lq_changes.recv());
    bool end = false;
    if (picked.first) {
      const auto& change = *picked.first;
      if (!change) {
        if (change.error().kind == Error::Kind::ChannelClosed) {
          ZLOG_TRACE(kPresenceTarget, "local presence change broadcaster channel closed");
        } else {
          ZLOG_WARN(kPresenceTarget, "local presence change listener reported error- " + change.error().message());
        }
        end = true;
      } else if (change->any()) {
        send(*change);
      }
    }
    // Looked at even when the local side has just ended, so a change received in the same round
    // still goes out before the loop stops.
    if (picked.second) {
      auto& got = *picked.second;
      if (!got) {
        ZLOG_TRACE(kPresenceTarget, "presence live query event channel closed");
        end = true;
      } else {
        // Drains what is queued into one notice: {true, false} followed by {false, true} goes out
        // once as both. Subscribers reread the current list anyway, so they need the union and not
        // the sequence.
        ChangeCategories merged = *got;
        while (auto more = lq_changes.try_recv()) merged |= *more;
        send(merged);
      }
    }
    if (end) break;
  }
  ZLOG_TRACE(kPresenceTarget, "presence change observer shutting down");
}

}  // namespace

// ------------------------------------------------------------------ the manager

std::shared_ptr<MultihopManager> MultihopManager::start(service_registry::ServiceRegistry registry,
                                                        std::shared_ptr<local::Manager> local, StoreSource store,
                                                        AddSubscription add, CancelSubscription cancel) {
  std::shared_ptr<MultihopManager> m(new MultihopManager());
  auto [lq_tx, lq_rx] = runtime::mpsc::unbounded_channel<ChangeCategories>();
  // Inner is filled completely before the first task is spawned, since a worker may start using it
  // at once.
  m->inner_ = std::make_shared<Inner>();
  m->inner_->local = std::move(local);
  m->inner_->store = std::move(store);
  m->inner_->lq_changes = std::move(lq_tx);
  m->inner_->registry = registry;
  auto executor = registry.get<utils::TaskExecutor>();
  std::lock_guard lock(m->tasks_mu_);
  {
    auto span = logging::Span(logging::Level::Debug, "multihop_presence_query_worker");
    m->tasks_.push_back(executor->spawn_scoped(utils::TaskSpan::named("multihop_presence_query_worker"),
                                               query_worker(m->inner_, std::move(add), std::move(cancel))));
  }
  {
    auto span = logging::Span(logging::Level::Info, "start_broadcast_worker");
    // The listener is created here and not inside the task, so a change made between spawning and
    // the task's first step is not missed.
    m->tasks_.push_back(executor->spawn_scoped(utils::TaskSpan::named("presence_multihop_broadcaster"),
                                               broadcast_worker(m->inner_, m->inner_->local->subscribe())));
  }
  {
    auto span = logging::Span(logging::Level::Info, "start_change_observer");
    // The observer takes the sole receiver of the live-query channel and a sender for changes_,
    // the channel that subscribe() draws from.
    m->tasks_.push_back(executor->spawn_scoped(
        utils::TaskSpan::named("presence_change_observer"),
        change_observer(m->inner_->local->subscribe(), std::move(lq_rx), m->changes_)));
  }
  return m;
}

MultihopManager::~MultihopManager() = default;

const std::shared_ptr<local::Manager>& MultihopManager::local() const noexcept { return inner_->local; }

ChangeListener MultihopManager::subscribe() const { return ChangeListener(changes_.subscribe()); }

// Returns this peer's own record first, built fresh from the local state, then the other peers
// that are still alive.
std::vector<MultihopPeerV3> MultihopManager::multihop_peers() const {
  MultihopList current;
  {
    // Held just long enough to copy the pointer; the records are then read from a list that no
    // longer changes.
    std::shared_lock lock(inner_->state_mu);
    current = inner_->list;
  }
  const auto ttl = inner_->ttl();
  const std::uint64_t now = now_unix_millis();
  std::vector<MultihopPeerV3> out{inner_->local->multihop_update()};
  // The list holds the peer's own stored document too, an earlier copy of the update above: one
  // record a peer, the current one.
  const base::PeerPubkey own = out.front().peer_key;
  for (const auto& record : *current) {
    // The lifetime is checked again because records age without any event. With a lifetime of 60
    // s, a record stamped 100000 that was kept at 130000 is 70 s old at 170000 and is left out.
    if (record.peer_key != own && record.is_ttl_unexpired(ttl, now)) out.push_back(record);
  }
  return out;
}

PresenceGraph MultihopManager::presence_graph() const {
  const auto ttl = inner_->ttl();
  const std::uint64_t now = now_unix_millis();
  // Held until the graph is built, so a new event waits meanwhile. The local state is read inside
  // this lock, so code running under that read must not ask for state_mu exclusively.
  std::shared_lock lock(inner_->state_mu);
  std::vector<MultihopPeerV3> live;
  for (const auto& record : *inner_->list) {
    if (record.is_ttl_unexpired(ttl, now)) live.push_back(record);
  }
  return inner_->local->read([&](const local::State& s) { return zelto::presence::presence_graph(s, live); });
}

runtime::Task<void> MultihopManager::shutdown() {
  {
    std::lock_guard lock(inner_->store_mu);
    // Comes before the abort, so a task that is still running can no longer borrow a store it
    // would then hold on to.
    inner_->store.reset();
    // Closes the live-query channel, which ends the change observer.
    inner_->lq_changes.reset();
  }
  std::vector<utils::KronTaskHandle<void>> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Swapped out so that tasks_mu_ is not held across the waits below. A second call finds no
    // tasks and returns after clearing members that are already empty.
    tasks.swap(tasks_);
  }
  // Awaited to their end: an aborted task still holds its store (the live query's above all)
  // until its frame is gone, and the store must be let go by the time the instance closes.
  for (auto& task : tasks) task.abort();
  // Waiting starts after all tasks were told to stop, so they wind down side by side. The results
  // are discarded, since being aborted is the expected end here.
  for (auto& task : tasks) (void)co_await task.join();
}

}  // namespace zelto::presence
