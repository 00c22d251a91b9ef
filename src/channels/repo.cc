/*
 * Opens channels to remote services by matching callers' requests with the request queues of
 * connected peers. open_channel posts an event to a single worker task, which records the request
 * under its ctx, starts a dispatch task once the peer has a queue, and passes the answer to the
 * waiting await_open task. The worker and the repository share the peer queue map through its
 * lock; everything else crosses between them as messages. The concurrent open path does not use
 * the worker: it writes straight to the peer's queue and is retried by its caller.
 */
#include "channels/repo.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "shutdown/runtime.h"
#include "time/generic.h"

namespace zelto::channels {

using auth::identity_data::IdentityData;
using base::PeerPubkey;
using detail::OpenEvent;

std::string OpenError::debug() const {
  switch (kind_) {
    case Kind::Refused:
      return fmt::format("Refused({})", debug_name(error_));
    case Kind::ConnectionClosed:
      return "ConnectionClosed";
    case Kind::TimedOut:
      return "TimedOut";
    case Kind::Internal:
      return fmt::format("Internal(\"{}\")", text_);
  }
  // Reached only if kind_ holds a value outside the enumerators; the switch has no default.
  return "Internal";
}

std::string_view message(ConcurrentOpenError e) {
  switch (e) {
    case ConcurrentOpenError::PeerNotFound:
      return "peer not found (not connected)";
    case ConcurrentOpenError::PeerChannelClosed:
      return "peer channel closed before request could be sent";
  }
  return "peer channel closed before request could be sent";
}

namespace {

// A dispatched request's answer, handed from its dispatch task to the worker.
struct Response {
  std::uint64_t ctx = 0;
  OpenResult result;
};

// The worker's record of one pending open_channel.
struct OpenRequest {
  PeerPubkey peer_pubkey;
  std::uint64_t service = 0;
  runtime::oneshot::Sender<OpenResult> completion;
  time::Instant deadline;
  // Stays true when a dispatch ends without an answer, so the same connection is not tried twice.
  // Only a new connection of the peer sets it back to false.
  bool dispatched = false;
  // One task per virtual connection the request was sent to; dropping the record stops them.
  std::vector<utils::KronTaskHandle<void>> dispatches;
};

// Sends one Open into a peer's queue and passes its answer on. Waiting for room is bounded by
// the caller's own deadline; an answer that never comes ends with the caller giving up, which
// drops the request and with it this task.
runtime::Task<void> dispatch_open(RepoRequestSender queue, std::uint64_t ctx, std::uint64_t service,
                                  time::Duration limit, runtime::mpsc::Sender<Response> responses) {
  // No structured bindings in coroutine frames: one of the compilers mishandles them there.
  auto response = runtime::oneshot::channel<std::pair<std::uint64_t, OpenResult>>();
  auto response_tx = std::move(response.first);
  auto response_rx = std::move(response.second);
  // Room is reserved before the request is built, so the limit covers the whole wait and the send
  // that follows has its slot already. The limit does not cover the wait for the answer further
  // down.
  auto permit = co_await time::timeout(limit, queue.reserve());
  if (!permit) {
    ZLOG_DEBUG(kRepoTarget, "Open request found no room in the peer's queue in time",
               logging::field("ctx", ctx), logging::field("service", service));
    co_return;
  }
  // The outer optional is the timeout, the inner result is the reservation itself. The record
  // keeps dispatched set, so the request now waits for the peer's next connection event.
  if (!*permit) co_return;  // the connection's queue closed meanwhile
  std::move(**permit).send(RepoRequest{RepoRequest::Open{ctx, service, std::move(response_tx)}});
  auto answer = co_await response_rx.recv();
  // Dropped unanswered: the request stays pending as dispatched until the peer's next
  // connection or the caller's time limit.
  if (!answer) co_return;
  (void)responses.try_send(Response{answer->first, std::move(answer->second)});
}

// The doubled braces are fmt escapes: ctx 7 gives "DroppedOpenRequest { ctx: 7 }".
std::string event_debug(const OpenEvent::DroppedOpenRequest& e) {
  return fmt::format("DroppedOpenRequest {{ ctx: {} }}", e.ctx);
}

// State of the open worker, touched only by the task running run_open_worker, so pending needs no
// lock. The peer queue map is the one part shared with the repository.
struct Worker {
  runtime::mpsc::Receiver<OpenEvent> events;
  runtime::mpsc::Receiver<Response> responses;
  // Copied into each dispatch task. Since the worker holds one itself, the responses queue does
  // not close while the worker lives, even with no dispatch running.
  runtime::mpsc::Sender<Response> responses_tx;
  std::shared_ptr<detail::PeerQueues> peer_queues;
  utils::TaskExecutor executor;
  std::unordered_map<std::uint64_t, OpenRequest> pending;

  // False once every event sender is gone.
  bool handle(std::expected<OpenEvent, std::error_code> next) {
    if (!next) return false;
    std::visit(
        [&](auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, OpenEvent::NewOpenRequest>) {
            // The record starts undispatched; the dispatch pass that follows in the worker loop
            // sends it if the peer is connected.
            pending.insert_or_assign(
                e.ctx, OpenRequest{std::move(e.peer_pubkey), e.service, std::move(e.completion), e.deadline, false, {}});
          } else if constexpr (std::is_same_v<E, OpenEvent::DroppedOpenRequest>) {
            // After an answered open the record is already gone, so was_pending is false; it is
            // true when the caller timed out or dropped its task. Erasing the record also drops
            // its dispatch handles.
            bool was_pending = pending.erase(e.ctx) != 0;
            ZLOG_DEBUG(kRepoTarget, "Cleaned up open request", logging::field("event", event_debug(e)),
                       logging::field("was_pending", was_pending));
          } else {
            // The peer has a new connection, so its unanswered requests become eligible again.
            // Earlier dispatches are kept: a request sent on two connections holds two handles,
            // and whichever answer arrives first completes it.
            for (auto& [ctx, request] : pending) {
              if (request.peer_pubkey == e.peer_pubkey) request.dispatched = false;
            }
          }
        },
        next->event);
    return true;
  }

  void handle(std::expected<Response, std::error_code> next) {
    if (!next) return;
    auto it = pending.find(next->ctx);
    // A caller that already gave up: the result is dropped here, which closes a channel.
    if (it == pending.end()) return;
    // The record is moved out before the erase so its completion can still be sent. The local copy
    // goes at the end of the method, and with it the handles of other dispatches of the same
    // request.
    auto request = std::move(it->second);
    pending.erase(it);
    (void)std::move(request.completion).send(std::move(next->result));
  }

  // Starts a dispatch for each pending request whose peer has a queue. The loop suspends while it
  // iterates over pending; the iterators stay valid because the handlers that change the map run
  // in this same task, between passes.
  runtime::Task<void> dispatch_pass() {
    for (auto& [ctx, request] : pending) {
      if (request.dispatched) continue;
      std::optional<RepoRequestSender> queue;
      {
        // The sender is copied and the read lock released at the end of this block, before the
        // dispatch starts, so add_peer and remove_peer are not held up by it.
        auto queues = co_await peer_queues->read();
        auto found = queues->find(request.peer_pubkey);
        if (found != queues->end()) queue = found->second;
      }
      // The peer is not connected. The flag stays false, so each later pass looks again, including
      // the one that add_peer's event triggers.
      if (!queue) continue;
      request.dispatched = true;
      // The time the caller has left, not a fresh limit: a request made at 0 s for a peer that
      // connects at 12 s gets 18 of its 30 seconds. A deadline already past gives zero rather than
      // a negative duration.
      auto limit = request.deadline.saturating_duration_since(time::Instant::now());
      request.dispatches.push_back(
          executor.spawn_scoped(utils::TaskSpan::named("channel_open_dispatch"),
                                dispatch_open(std::move(*queue), ctx, request.service, limit, responses_tx)));
    }
  }
};

runtime::Task<void> run_open_worker(std::shared_ptr<Worker> w) {
  for (;;) {
    auto picked = co_await runtime::select(w->events.recv(), w->responses.recv());
    // A receive that finished as it lost keeps its value: both are handled.
    bool open = true;
    // The event goes first: if a withdrawal and the answer for the same ctx arrive together, the
    // record is erased and the answer is then dropped.
    if (picked.first) open = w->handle(std::move(*picked.first));
    if (picked.second) w->handle(std::move(*picked.second));
    if (!open) co_return;  // every sender gone: pending requests and dispatches go with the worker
    co_await w->dispatch_pass();
  }
}

// Withdraws an open_channel request when its caller's task ends, however it ends, also when the
// task is dropped before it ever ran (the guard then goes with the unstarted task's arguments).
class DroppedRequestGuard {
 public:
  DroppedRequestGuard(std::optional<runtime::mpsc::Sender<OpenEvent>> events, std::uint64_t ctx)
      : events_(std::move(events)), ctx_(ctx) {}
  // Moving from an optional leaves the source engaged, so the reset is needed: without it the
  // moved-from guard's destructor would also try to withdraw the request. Only the last holder of
  // the guard may send the event.
  DroppedRequestGuard(DroppedRequestGuard&& o) noexcept : events_(std::move(o.events_)), ctx_(o.ctx_) {
    o.events_.reset();
  }
  DroppedRequestGuard& operator=(DroppedRequestGuard&&) = delete;
  ~DroppedRequestGuard() {
    if (events_) (void)events_->try_send(OpenEvent{OpenEvent::DroppedOpenRequest{ctx_}});
  }

 private:
  std::optional<runtime::mpsc::Sender<OpenEvent>> events_;
  std::uint64_t ctx_;
};

// Unwraps three layers in order: the time limit, the oneshot, and the open's own result, which may
// still be a refusal. The guard is held as a parameter, so it lives as long as the coroutine
// frame.
runtime::Task<OpenResult> await_open(DroppedRequestGuard guard, runtime::oneshot::Receiver<OpenResult> result) {
  auto got = co_await time::timeout(kOpenChannelTimeout, result.recv());
  if (!got) co_return std::unexpected(OpenError::timed_out());
  // The completion was dropped unsent, which happens when the worker refuses the event or ends
  // with the request still pending.
  if (!*got) co_return std::unexpected(OpenError::internal("repo oneshot closed early"));
  co_return std::move(**got);
}

}  // namespace

std::shared_ptr<ChannelRepo> ChannelRepo::create(utils::TaskExecutor executor, InFlowConfig in_flow) {
  return std::shared_ptr<ChannelRepo>(new ChannelRepo(std::move(executor), in_flow));
}

ChannelRepo::ChannelRepo(utils::TaskExecutor executor, InFlowConfig in_flow)
    : peer_queues_(std::make_shared<detail::PeerQueues>()),
      peer_identities_(
          std::make_shared<runtime::RwLock<std::unordered_map<PeerPubkey, IdentityData>>>()),
      in_flow_(in_flow) {
  auto [events_tx, events_rx] = runtime::mpsc::unbounded_channel<OpenEvent>();
  auto [responses_tx, responses_rx] = runtime::mpsc::unbounded_channel<Response>();
  // Aggregate initialisation: the values must follow the field order of Worker. The map pointer is
  // shared, so queues stored by add_peer are visible to the worker.
  auto worker = std::make_shared<Worker>(
      Worker{std::move(events_rx), std::move(responses_rx), std::move(responses_tx), peer_queues_, executor, {}});
  open_events_.emplace(std::move(events_tx));
  open_worker_.emplace(executor.spawn_scoped(utils::TaskSpan::named("channel_open_worker"),
                                             run_open_worker(std::move(worker))));
}

ChannelRepo::~ChannelRepo() = default;

void ChannelRepo::register_service(std::uint64_t service_id, std::shared_ptr<Service> service) {
  // The cell this one replaces is released here, outside its bucket's lock.
  (void)services_.insert_or_assign(service_id, std::make_shared<ServiceCell>(std::move(service)));
}

// Returns a shared copy, so a service already handed out stays alive for its holder after the cell
// is emptied or replaced.
std::shared_ptr<Service> ChannelRepo::get_service(std::uint64_t service_id) const {
  const std::optional<std::shared_ptr<ServiceCell>> cell = services_.get(service_id);
  if (!cell) return nullptr;
  auto borrowed = (*cell)->try_borrow_to("get service");
  if (!borrowed) return nullptr;
  return **borrowed;
}

// Not a coroutine itself: the event is posted during the call, and only the waiting is left to the
// returned task. The open event therefore precedes the guard's withdrawal in the same queue.
runtime::Task<OpenResult> ChannelRepo::open_channel(std::uint64_t service_id, PeerPubkey peer) {
  // Counts up from 0 and gives each request its own ctx, the key that links the record, the answer
  // and the withdrawal.
  const std::uint64_t ctx = request_counter_.fetch_add(1);
  auto [completion, result] = runtime::oneshot::channel<OpenResult>();
  auto events = open_events_;
  // A worker that is gone refuses the event, and the completion dropped with it ends the wait.
  if (events) {
    (void)events->try_send(OpenEvent{OpenEvent::NewOpenRequest{std::move(peer), service_id, std::move(completion),
                                                               ctx, time::Instant::now() + kOpenChannelTimeout}});
  }
  return await_open(DroppedRequestGuard(std::move(events), ctx), std::move(result));
}

runtime::Task<void> ChannelRepo::add_peer(PeerPubkey peer, RepoRequestSender queue, IdentityData identity) {
  {
    // Queues before identities, always.
    auto queues = co_await peer_queues_->write();
    // Both locks are held while the two maps change, so the entries for a peer are replaced
    // together. remove_peer takes them in the same order; reversing one of them could deadlock the
    // two.
    auto identities = co_await peer_identities_->write();
    queues->insert_or_assign(peer, std::move(queue));
    identities->insert_or_assign(peer, std::move(identity));
  }
  // Sent after the queue is stored and the locks are released. Sent earlier, the worker could run
  // its pass, find no queue or the old one, and leave the request waiting.
  if (open_events_) (void)open_events_->try_send(OpenEvent{OpenEvent::VirtualConnOnline{std::move(peer)}});
}

// Pending opens are left alone: they wait for the peer's next add_peer or their caller's time
// limit. Removing an unknown peer changes nothing.
runtime::Task<void> ChannelRepo::remove_peer(PeerPubkey peer) {
  auto queues = co_await peer_queues_->write();
  auto identities = co_await peer_identities_->write();
  queues->erase(peer);
  identities->erase(peer);
}

// Copies the entries under the read lock, so the result is a snapshot in no particular order and
// later changes do not affect it.
runtime::Task<std::vector<std::pair<PeerPubkey, IdentityData>>> ChannelRepo::peer_identities() const {
  auto identities = co_await peer_identities_->read();
  co_return std::vector<std::pair<PeerPubkey, IdentityData>>(identities->begin(), identities->end());
}

runtime::Task<std::expected<void, ConcurrentOpenError>> ChannelRepo::request_open_concurrent_inner(
    PeerPubkey peer, std::uint64_t service_id, runtime::oneshot::Sender<std::monostate> completion) const {
  // The sender is copied out so that no lock is held while waiting for room. With a queue of
  // capacity 1 that wait can be long, and a held read lock would block add_peer and remove_peer.
  std::optional<RepoRequestSender> queue;
  {
    auto queues = co_await peer_queues_->read();
    auto found = queues->find(peer);
    if (found != queues->end()) queue = found->second;
  }
  if (!queue) co_return std::unexpected(ConcurrentOpenError::PeerNotFound);
  RepoRequest request{RepoRequest::OpenConcurrent{service_id, ConcurrentEagerness::Active, std::move(completion)}};
  auto sent = co_await queue->send(std::move(request));
  if (!sent) co_return std::unexpected(ConcurrentOpenError::PeerChannelClosed);
  co_return std::expected<void, ConcurrentOpenError>{};
}

// Services are emptied before the worker is stopped. Opens still pending then end with the
// Internal error, because their completions go with the worker.
runtime::Task<shutdown::Residue> ChannelRepo::shutdown() const {
  { auto queues = co_await peer_queues_->read(); }
  { auto identities = co_await peer_identities_->read(); }
  (void)co_await shutdown::shutdown_of(services_);
  if (open_worker_) (void)co_await open_worker_->shutdown();
  co_return shutdown::Residue{};
}

// Only a timeout leads to another attempt; every other outcome returns. Each attempt has up to two
// waits, so a timeout of 5 s with 3 retries takes at most about 30 s. With max_retries 0 nothing
// is sent and only the final warning is logged. service_name is a view, so its text must outlive
// the task.
runtime::Task<void> open_channel_with_retry(time::Duration timeout, std::uint32_t max_retries,
                                            std::weak_ptr<ChannelRepo> repo_ref, PeerPubkey peer,
                                            std::string_view service_name, std::uint64_t service_id) {
  const std::string peer_id = base::PeerPubkeyPrefix{peer}.to_string();
  const auto timeout_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  for (std::uint32_t attempt = 1; attempt <= max_retries; ++attempt) {
    // Locked anew for each attempt, so the repository is kept alive during an attempt but not by
    // the retry loop as a whole.
    auto repo = repo_ref.lock();
    if (!repo) {
      ZLOG_WARN(kRepoTarget,
                "channel_repo dropped, stopping channel open retry (this should only happen during shutdown)",
                logging::field("service", std::string(service_name)));
      co_return;
    }
    auto timed_out = [&] {
      ZLOG_WARN(kRepoTarget, "concurrent channel open request timed out waiting to be queued, will retry",
                logging::field("service", std::string(service_name)), logging::field("peer_id", peer_id),
                logging::field("attempt", std::uint64_t{attempt}), logging::field("max_retries", std::uint64_t{max_retries}),
                logging::field("timeout_ms", timeout_ms));
    };
    // The wait for room in the peer's queue is bounded too: a stuck connection costs an attempt.
    auto completion = runtime::oneshot::channel<std::monostate>();
    auto done = std::move(completion.second);
    auto requested =
        co_await time::timeout(timeout, repo->request_open_concurrent_inner(peer, service_id, std::move(completion.first)));
    if (!requested) {
      timed_out();
      continue;
    }
    if (!*requested) {
      ZLOG_DEBUG(kRepoTarget, "failed to request concurrent channel open",
                 logging::field("service", std::string(service_name)), logging::field("peer_id", peer_id),
                 logging::field("attempt", std::uint64_t{attempt}), logging::field("max_retries", std::uint64_t{max_retries}),
                 logging::field("error", std::string(message(requested->error()))));
      co_return;
    }
    auto completed = co_await time::timeout(timeout, done.recv());
    if (!completed) {
      timed_out();
      continue;
    }
    // A received value means the announcement was queued; an empty result means the sender was
    // dropped first. Neither case is retried.
    if (*completed) {
      ZLOG_DEBUG(kRepoTarget, "concurrent channel open request queued successfully",
                 logging::field("service", std::string(service_name)), logging::field("peer_id", peer_id),
                 logging::field("attempt", std::uint64_t{attempt}));
    } else {
      ZLOG_DEBUG(kRepoTarget, "concurrent channel open request failed: connection closed before queuing",
                 logging::field("service", std::string(service_name)), logging::field("peer_id", peer_id),
                 logging::field("attempt", std::uint64_t{attempt}), logging::field("max_retries", std::uint64_t{max_retries}));
    }
    co_return;
  }
  ZLOG_WARN(kRepoTarget, "concurrent channel open request failed to queue after all retries",
            logging::field("service", std::string(service_name)), logging::field("peer_id", peer_id),
            logging::field("max_retries", std::uint64_t{max_retries}));
}

}  // namespace zelto::channels
