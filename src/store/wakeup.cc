#include "store/wakeup.h"

#include <fmt/format.h>

#include "configuration/store.h"
#include "logging/log.h"
#include "runtime/children.h"
#include "utils/task_executor.h"

namespace zelto::store::wakeup {

namespace {
constexpr std::string_view kTarget = "zelto_store::wakeup";

// The change of the write transaction in progress.
struct Pending {
  std::uint64_t txn_id;
  AffectedDocs docs;
};

runtime::Task<void> listen(backpress::Receiver<event::DatabaseEvent> events,
                           reriziduv::Sender<SharedCommitEvent> out,
                           runtime::mpsc::Receiver<flush_support::SharedFlushRequest> flush_rx,
                           runtime::watch::Receiver<std::uint64_t> max_doc_keys) {
  using Received = std::expected<event::DatabaseEvent, backpress::error::RecvError>;
  const auto ex = co_await boost::asio::this_coro::executor;
  // One flag for both sources: a flush request queued (or its last sender gone) and the wait for
  // the next event ended. That wait runs as a child of this task and is left running while a
  // flush is handled, instead of racing the two receivers, whose cancelled loser would unwind by
  // exception on nearly every event.
  runtime::Notify wake;
  flush_rx.notify_on(wake);
  runtime::ChildSet<Received> receiving(wake);
  bool waiting = false;  // a child awaits the next event
  std::optional<Pending> pending;
  std::vector<flush_support::SharedFlushRequest> flushes;
  bool flush_open = true;
  // Events were lost to a lag: what the next commit changed is not known.
  bool missed = false;
  for (;;) {
    (void)wake.try_take();
    std::optional<event::DatabaseEvent> next;
    // What the waiting child took comes first: it was sent before anything still queued.
    if (auto ended = receiving.take_ended()) {
      waiting = false;
      if (!*ended) std::rethrow_exception(ended->error());
      auto& e = **ended;
      if (!e && e.error().kind == backpress::error::RecvError::Kind::Lagged) continue;
      if (!e) co_return;
      next.emplace(std::move(*e));
    }
    if (!next) next = events.try_recv();
    if (!next) {
      if (!waiting) {
        if (events.lagged()) {
          ZLOG_WARN(kTarget, "Dropped from the database events for lagging; the next change is reported as unknown");
          events = events.resubscribe();
          pending.reset();
          missed = true;
          continue;
        }
        if (events.is_closed()) co_return;
      }
      // A request taken before the queue was found empty: everything sent before it is handled.
      bool took_flush = false;
      while (flush_open) {
        auto f = flush_rx.try_recv();
        if (f) {
          if (*f) flushes.push_back(std::move(*f));
          took_flush = true;
        } else if (f.error() == runtime::Errc::closed) {
          flush_open = false;
        } else {
          break;
        }
      }
      if (took_flush) continue;
      // Everything sent before now has been handled.
      flushes.clear();
      if (!waiting) {
        waiting = true;
        receiving.start(ex, events.recv());
        continue;
      }
      co_await wake.wait();
      continue;
    }
    if (auto* m = next->modification()) {
      if (!pending) pending.emplace(Pending{m->txn_id, AffectedDocs::known()});
      auto max = *max_doc_keys.borrow();
      pending->docs.insert(m->collection ? *m->collection : std::string(),
                           types::DocumentId::from_tlv_unchecked(m->id.bytes()), max);
    } else if (next->as_rolled_back()) {
      pending.reset();
    } else if (auto* c = next->as_committed()) {
      if (!pending && !missed) continue;
      auto record = pending ? std::move(*pending) : Pending{c->txn_id, AffectedDocs::unknown()};
      if (missed) record.docs = AffectedDocs::unknown();
      pending.reset();
      missed = false;
      auto ev = std::make_shared<const CommitEvent>(CommitEvent{std::move(record.docs), c->txn_id, c->committed_at});
      ZLOG_DEBUG(kTarget, "Notifying a database change", logging::field("transaction", c->txn_id),
                 logging::field("commit_event", ev->debug()));
      if (record.txn_id != c->txn_id) {
        ZLOG_INFO(kTarget, "Mismatched commit and transaction ids; probably to do with incremental upqueries",
                  logging::field("commit_id", record.txn_id), logging::field("transaction", c->txn_id));
      }
      (void)out.send(std::move(ev));
    }
  }
}

}  // namespace

const AffectedDocs::Set& AffectedDocs::docs() const noexcept {
  static const Set kEmpty;
  return docs_ ? *docs_ : kEmpty;
}

void AffectedDocs::insert(std::string collection, types::DocumentId id, std::uint64_t max) {
  if (!docs_) return;
  docs_->emplace(std::move(collection), std::move(id));
  if (docs_->size() > max) docs_.reset();
}

std::string AffectedDocs::debug() const {
  return docs_ ? fmt::format("Known {{ count: {} }}", docs_->size()) : std::string("Unknown");
}

std::string CommitEvent::debug() const {
  return fmt::format("CommitEvent {{ commit_id: {}, event_time: {}, affected_docs: {} }}", commit_id,
                     event_time.debug(), affected_docs.debug());
}

namespace {
std::pair<runtime::mpsc::Sender<flush_support::SharedFlushRequest>,
          runtime::mpsc::Receiver<flush_support::SharedFlushRequest>>
flush_channel() {
  return runtime::mpsc::channel<flush_support::SharedFlushRequest>(3);
}
}  // namespace

StoreChangeListener::StoreChangeListener(backpress::Receiver<event::DatabaseEvent> events,
                                         const utils::TaskExecutor& executor,
                                         const configuration::ParameterStore& params)
    : StoreChangeListener(std::move(events), executor, params, flush_channel()) {}

StoreChangeListener::StoreChangeListener(
    backpress::Receiver<event::DatabaseEvent> events, const utils::TaskExecutor& executor,
    const configuration::ParameterStore& params,
    std::pair<runtime::mpsc::Sender<flush_support::SharedFlushRequest>,
              runtime::mpsc::Receiver<flush_support::SharedFlushRequest>>
        flush)
    : template_(reriziduv::Receiver<SharedCommitEvent>::orphaned()), flush_tx_(std::move(flush.first)) {
  auto capacity = params.get<std::uint64_t>("replication_change_listener_event_queue_capacity");
  auto [tx, rx] = reriziduv::channel<SharedCommitEvent>(capacity);
  template_ = std::move(rx);
  auto max_doc_keys = params.watch<std::uint64_t>("replication_change_listener_max_doc_keys");
  task_.emplace(executor.spawn_scoped(utils::TaskSpan::named("store_change_listener", logging::Level::Info),
                                listen(std::move(events), std::move(tx), std::move(flush.second), std::move(max_doc_keys))));
}

StoreChangeListener::~StoreChangeListener() = default;

reriziduv::Receiver<SharedCommitEvent> StoreChangeListener::subscribe() const { return template_.resubscribe(); }

runtime::Task<void> StoreChangeListener::flush() const {
  auto [done_tx, done_rx] = runtime::oneshot::channel<std::monostate>();
  auto request = std::make_shared<flush_support::FlushRequest>(std::move(done_tx));
  auto sent = co_await flush_tx_.send(std::move(request));
  if (!sent) co_return;  // the listener has ended: nothing is left to wait for
  (void)co_await done_rx.recv();
}

}  // namespace zelto::store::wakeup
