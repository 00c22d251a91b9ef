/*
 * Runs one revocation channel to one remote peer as a single loop. Each turn acts on what the last
 * pump pass left behind (a finished send, an inbound message, a new version, a due timer), gives
 * the pump its next message, then waits for the next event. Handlers mostly set flags and queue
 * messages, and take_actions turns those into storage queries and requests. The watermark read
 * from storage decides which notifications and diffs are worth following, while the atomics in
 * Watermarks let tasks avoid asking several peers for the same entries.
 */
#include "peer/revocation/peer_task.h"

#include <algorithm>
#include <deque>
#include <span>
#include <thread>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "channels/channel_pump.h"
#include "logging/log.h"
#include "peer/metrics/peer_metrics.h"
#include "peer/revocation/live_connections.h"
#include "runtime/notify.h"
#include "runtime/select.h"
#include "time/backend.h"

namespace zelto::peer::revocation {

// Named rather than anonymous: a unity batch may hold other files of this namespace.
namespace peer_task_impl {

namespace ar = auth::revocation;
using logging::field;

constexpr std::string_view kPeerTaskTarget = "zelto_peer::revocation::service";

// Below this many entries a diff is verified in the task itself; above, on the blocking pool in
// parallel slices.
constexpr std::size_t kInlineVerifyLimit = 64;

// Raises the atomic to v unless it is already that high. A failed exchange reloads `seen`, so the
// loop ends once another thread has stored v or more. `previous` receives the value found before
// the raise: with 5 stored, v = 9 reports 5 and leaves 9, and a second call with 9 reports 9.
void fetch_max(std::atomic<std::uint64_t>& a, std::uint64_t v, std::uint64_t* previous = nullptr) {
  std::uint64_t seen = a.load(std::memory_order_acquire);
  while (seen < v && !a.compare_exchange_weak(seen, v, std::memory_order_acq_rel)) {
  }
  if (previous) *previous = seen;
}

struct Verified {
  std::vector<std::pair<ar::RevocationEntry, ar::SignedRevocationEntry>> pairs;
  // The lowest commit id among entries refused only for want of a trusted key.
  std::optional<std::uint64_t> held_back;
};

// Checks every entry by itself, so a bad signature costs that entry alone. It touches no task
// state, which is what lets slices run on other threads.
Verified verify_slice(std::span<const ar::SignedRevocationEntry> entries,
                      std::span<const auth::keys::RemotePeerKey> trusted) {
  Verified out;
  for (const auto& signed_entry : entries) {
    auto entry = signed_entry.verify(trusted);
    if (entry) {
      out.pairs.emplace_back(std::move(*entry), signed_entry);
      continue;
    }
    ZLOG_WARN(kPeerTaskTarget, "Failed to verify revocation entry signature, skipping",
              field("error", entry.error().message()));
    // A key that is not trusted yet may become so, which makes the entry worth fetching again.
    // Other failures do not hold the watermark back.
    if (entry.error().kind() != ar::RevocationSignatureError::Kind::UntrustedKey) continue;
    // Read without trusting it, only to keep the watermark below it.
    if (auto unverified = ar::decode_entry_payload(signed_entry.payload); unverified && unverified->gp_commit_id > 0) {
      // Keeps the minimum: ids 12 and 7 give 7.
      out.held_back = std::min(out.held_back.value_or(unverified->gp_commit_id), unverified->gp_commit_id);
    }
  }
  return out;
}

// All state belongs to one coroutine and needs no locks. Only signature checks leave it, and they
// work on shared constant data.
class PeerTask {
 public:
  // Members are initialised in declaration order, whatever this list says. remote_text_ reads
  // remote_peer_ and pump_ reads channel_, so those two must stay declared ahead of their users.
  explicit PeerTask(PeerTaskInputs in)
      : config_(std::move(in.config)),
        channel_(std::move(in.channel)),
        remote_peer_(std::move(in.remote_peer)),
        remote_text_(remote_peer_ ? remote_peer_->to_string() : std::string("None")),
        storage_(std::move(in.storage)),
        ping_(std::move(in.version_ping)),
        commands_(std::move(in.commands)),
        watermarks_(std::move(in.watermarks)),
        pump_(channel_, channel_.recommended_send_size_rx()) {}

  runtime::Task<void> run() {
    ZLOG_INFO(kPeerTaskTarget, "Handling revocation channel with peer", field("remote_peer", remote_text_));
    next_tick_ = time::Instant::now() + config_.periodic_getdiff_interval.get();
    // A Lume Peer asks as soon as the channel opens, without waiting a whole period for the first
    // tick.
    if (lume()) getdiff_wanted_ = true;
    for (;;) {
      if (!co_await take_actions()) co_return;
      // Follows the actions, so that a message queued in this turn can leave in the pass below.
      fill_outbound();

      // A suppressed notification arms the recheck. The deadline is set once: later notifications
      // may raise the awaited id but do not push the check further away.
      if (pending_recheck_ != 0 && !recheck_at_) recheck_at_ = time::Instant::now() + kRecheckDelay;
      // Each task named before it is awaited: g++ 12 mishandles temporaries in co_await.
      runtime::Task<void> own = own_branch();
      co_await pump_.pass(std::move(own));
    }
  }

 private:
  bool lume() const { return config_.role == RevocationRole::LumePeer; }

  // ---------------------------------------------------------------- the loop's branches

  runtime::Task<void> own_branch() {
    // Nothing is acted on inside these branches. Finishing merely ends the pass, after which
    // take_actions looks at the flags and the clock.
    runtime::Task<void> ping = ping_branch();
    runtime::Task<void> timer = timer_branch();
    // The branch that loses is dropped and built anew on the next turn, so whatever must last
    // belongs in members.
    auto both = runtime::select(std::move(ping), std::move(timer));
    (void)co_await std::move(both);
  }

  runtime::Task<void> ping_branch() {
    // Before the remote has sent a GetDiff it is owed no notifications, so changes are not waited
    // for. A change or closing already noted waits for take_actions.
    if (!subscribed_ || ping_changed_ || ping_closed_) {
      co_await runtime::park();
      co_return;
    }
    auto changed = co_await ping_.changed();
    if (changed) {
      ping_changed_ = true;
    } else {
      ping_closed_ = true;
    }
  }

  // These conditions have to match the ones in take_actions. A past deadline offered here but not
  // acted on there would end every pass at once and make the loop spin.
  std::optional<time::Instant> earliest_deadline() const {
    std::optional<time::Instant> t;
    auto take = [&](const std::optional<time::Instant>& d) {
      if (d && (!t || *d < *t)) t = d;
    };
    if (lume()) take(next_tick_);
    take(recheck_at_);
    // While an answer streams, a waiting request cannot be served, so its time is left out until
    // the last chunk has been handed over.
    if (pending_since_ && !answer_) take(answer_at_);
    return t;
  }

  runtime::Task<void> timer_branch() {
    auto at = earliest_deadline();
    if (!at) {
      co_await runtime::park();
      co_return;
    }
    // A deadline that has already passed ends the pass without a sleep.
    if (!(time::Instant::now() < *at)) co_return;
    // Named: a temporary in the co_await expression would be gone before the wait ends.
    time::Delay delay = time::delay_until(*at);
    (void)co_await delay.wait();
  }

  // ---------------------------------------------------------------- what a pass saw

  // False when the task ends.
  runtime::Task<bool> take_actions() {
    if (auto sent = pump_.take_sent(); sent) {
      // A failed send ends the task; queued messages and an unfinished answer go with it.
      if (!*sent) {
        ZLOG_WARN(kPeerTaskTarget, "Channel sink send failed; closing peer task", field("remote_peer", remote_text_));
        co_return false;
      }
      ZLOG_DEBUG(kPeerTaskTarget, "Outbound send completed", field("remote_peer", remote_text_),
                 field("queue_len", outbound_.size()));
    }
    // Handled before the test for a closed stream, so a message that arrived in the same pass as
    // the end, such as a final Diff, still counts.
    if (auto in = pump_.take_received()) co_await handle_inbound(std::move(*in));
    if (pump_.stream_ended() || pump_.size_gone()) {
      ZLOG_INFO(kPeerTaskTarget, "Peer channel closed", field("remote_peer", remote_text_));
      co_return false;
    }
    if (ping_closed_) {
      ZLOG_INFO(kPeerTaskTarget, "Version watch closed", field("remote_peer", remote_text_),
                field("error", std::string_view("channel closed")));
      co_return false;
    }
    // Clearing the flag lets ping_branch wait again. The notification reads the watermark afresh,
    // so several changes seen as one still announce the latest id.
    if (std::exchange(ping_changed_, false)) co_await queue_version_notification();
    const time::Instant now = time::Instant::now();
    // Ticks missed during a long wait collapse into one request. With a period of 600 s and a tick
    // due at 0, waking at 1500 s moves it over 600 and 1200 to 1800 and asks once, not three
    // times.
    if (lume() && !(now < next_tick_)) {
      getdiff_wanted_ = true;
      while (!(now < next_tick_)) next_tick_ = next_tick_ + config_.periodic_getdiff_interval.get();
    }
    // Stands before the GetDiff step at the end, since the recheck may ask for one in this same
    // turn.
    if (recheck_at_ && !(now < *recheck_at_)) {
      recheck_at_.reset();
      co_await run_deferred_recheck();
    }
    // Takes the merged request out before querying, so a request is answered at most once; if the
    // query fails, the error is logged and the request is not put back.
    if (pending_since_ && !answer_ && !(now < answer_at_)) {
      const std::uint64_t since = *std::exchange(pending_since_, std::nullopt);
      if (auto r = co_await query_and_send_diff(since); !r) {
        ZLOG_WARN(kPeerTaskTarget, "Failed to handle inbound message", field("remote_peer", remote_text_),
                  field("error", r.error()));
      }
    }
    // Comes last so that the opening, a tick, a notification and a recheck falling in one turn
    // produce a single GetDiff.
    if (lume() && std::exchange(getdiff_wanted_, false)) co_await queue_get_diff();
    co_return true;
  }

  // ---------------------------------------------------------------- outbound

  enum class Kind : std::uint8_t { VersionNotification, GetDiff, Diff };
  struct Queued {
    Kind kind;
    channels::SharedBytes bytes;
  };

  // Gives the pump at most one message, and only when it is idle. Queued messages go ahead of the
  // next chunk, so a notification or GetDiff need not wait for a long answer to finish streaming.
  void fill_outbound() {
    if (!pump_.idle()) return;
    if (!outbound_.empty()) {
      pump_.put(std::move(outbound_.front().bytes));
      outbound_.pop_front();
      return;
    }
    if (answer_) put_next_chunk();
  }

  std::optional<channels::SharedBytes> encode(const ar::RevocationMessageV1& message) {
    auto bytes = ar::Encoder{}.encode_to_vec(message);
    if (!bytes) {
      ZLOG_WARN(kPeerTaskTarget, "Failed to encode revocation message", field("remote_peer", remote_text_),
                field("error", bytes.error()), field("kind", ar::kind_name(message)));
      return std::nullopt;
    }
    return channels::SharedBytes(std::move(*bytes));
  }

  // A notification or request waiting to be written is replaced by the newer one: the remote
  // needs only our latest watermark.
  void enqueue_outbound(Kind kind, const ar::RevocationMessageV1& message) {
    auto bytes = encode(message);
    if (!bytes) return;
    auto same = std::find_if(outbound_.begin(), outbound_.end(), [&](const Queued& q) { return q.kind == kind; });
    // A Diff is always appended, because replacing one would lose an answer. A replaced message
    // keeps its place in the queue, so frequent updates do not send it to the back.
    if (same != outbound_.end() && kind != Kind::Diff) {
      same->bytes = std::move(*bytes);
    } else {
      outbound_.push_back(Queued{kind, std::move(*bytes)});
    }
    ZLOG_DEBUG(kPeerTaskTarget, "Queued outbound revocation message", field("remote_peer", remote_text_),
               field("kind", ar::kind_name(message)), field("queue_len", outbound_.size()));
  }

  runtime::Task<std::uint64_t> our_watermark() const {
    // A storage without a watermark reads as 0, so the first GetDiff asks from 0.
    auto w = co_await storage_->current_max_gp_commit_id();
    co_return w.value_or(0);
  }

  runtime::Task<void> queue_get_diff() {
    const std::uint64_t w = co_await our_watermark();
    ZLOG_INFO(kPeerTaskTarget, "Queueing GetDiff to peer", field("remote_peer", remote_text_),
              field("since_gp_commit_id", w));
    enqueue_outbound(Kind::GetDiff, ar::GetDiff{w});
    revocation_metrics::GET_DIFF_SENT.increment(1);
  }

  runtime::Task<void> queue_version_notification() {
    const std::uint64_t w = co_await our_watermark();
    ZLOG_INFO(kPeerTaskTarget, "Queueing version notification to peer", field("remote_peer", remote_text_),
              field("max_gp_commit_id", w));
    enqueue_outbound(Kind::VersionNotification, ar::VersionNotification{w});
    revocation_metrics::VERSION_NOTIFICATIONS_SENT.increment(1);
  }

  // ---------------------------------------------------------------- answers

  struct Answer {
    // Holds the whole query result while it streams; entries are moved out chunk by chunk.
    std::vector<ar::SignedRevocationEntry> entries;
    // Repeated in every chunk, so each one tells the receiver how far the complete answer reaches.
    std::uint64_t max = 0;
    std::size_t chunk = 1;
    std::size_t total = 0;
    // Index of the chunk to send next, below `total` for as long as the answer exists.
    std::size_t next = 0;
  };

  // Needs an answer in progress and an idle pump, which fill_outbound has checked. For 2500
  // entries in chunks of 1000 the total is 3: the chunks cover 0 to 999, 1000 to 1999 and 2000 to
  // 2499, with has_more true, true and false.
  void put_next_chunk() {
    Answer& a = *answer_;
    const std::size_t begin = a.next * a.chunk;
    const std::size_t end = std::min(begin + a.chunk, a.entries.size());
    ar::Diff diff;
    // Moving the entries out leaves the vector's size as it was, which the bounds of later chunks
    // and the final log line depend on.
    diff.entries.assign(std::make_move_iterator(a.entries.begin() + static_cast<std::ptrdiff_t>(begin)),
                        std::make_move_iterator(a.entries.begin() + static_cast<std::ptrdiff_t>(end)));
    diff.max_gp_commit_id = a.max;
    diff.has_more = a.next + 1 < a.total;
    const std::size_t count = diff.entries.size();
    const bool more = diff.has_more;
    const std::size_t index = a.next++;
    if (auto bytes = encode(diff)) pump_.put(std::move(*bytes));
    revocation_metrics::DIFFS_SENT.increment(1);
    ZLOG_DEBUG(kPeerTaskTarget, "Sent diff chunk to peer", field("remote_peer", remote_text_),
               field("chunk_index", index), field("total_chunks", a.total), field("chunk_count", count),
               field("has_more", more));
    if (a.next < a.total) return;
    ZLOG_INFO(kPeerTaskTarget, "Finished streaming diff to peer", field("remote_peer", remote_text_),
              field("entry_count", a.entries.size()), field("total_chunks", a.total),
              field("max_gp_commit_id", a.max));
    // Clearing the answer lets a request that came in meanwhile be served.
    answer_.reset();
  }

  // Answers at once unless an answer streams or the last one started less than the answer
  // interval ago; then the request waits, merged with any others.
  void request_diff(std::uint64_t since) {
    // The lower starting point covers every merged request: with 40 waiting, a new 25 gives 25,
    // and that answer also holds what the first request wanted.
    pending_since_ = std::min(pending_since_.value_or(since), since);
  }

  runtime::Task<std::expected<void, std::string>> query_and_send_diff(std::uint64_t since) {
    ZLOG_INFO(kPeerTaskTarget, "Peer requesting diff", field("remote_peer", remote_text_),
              field("since_gp_commit_id", since));
    // Set before the query, so the interval runs from the start of an answer and a failed query
    // uses it up as well.
    answer_at_ = time::Instant::now() + kAnswerInterval;
    ar::RevocationQuery query;
    query.since_gp_commit_id = since;
    auto found = co_await storage_->query_signed(query);
    if (!found) co_return std::unexpected("failed to query signed revocations: " + found.error().message);
    const std::uint64_t m = found->max_gp_commit_id;
    if (found->entries.empty()) {
      // Finding nothing still earns a reply. Its maximum together with has_more false lets the
      // requester raise its watermark although no entries came.
      enqueue_outbound(Kind::Diff, ar::Diff{{}, m, false});
      revocation_metrics::DIFFS_SENT.increment(1);
      peer_metrics::REVOCATION_DIFF_ENTRIES_SENT_HIST.record(0);
      ZLOG_INFO(kPeerTaskTarget, "Sent empty terminal diff to peer", field("remote_peer", remote_text_),
                field("entry_count", 0), field("max_gp_commit_id", m));
      co_return std::expected<void, std::string>{};
    }
    const std::size_t n = found->entries.size();
    // A limit of 0 would divide by zero in the chunk count below.
    const std::size_t chunk = std::max<std::size_t>(config_.query_limit, 1);
    peer_metrics::REVOCATION_DIFF_ENTRIES_SENT_HIST.record(static_cast<double>(n));
    // The count is rounded up: with chunks of 1000, 1000 entries make one chunk and 1001 make two.
    answer_ = Answer{std::move(found->entries), m, chunk, (n + chunk - 1) / chunk, 0};
    co_return std::expected<void, std::string>{};
  }

  // ---------------------------------------------------------------- inbound

  runtime::Task<void> handle_inbound(channels::Inbound in) {
    auto message = ar::Decoder{}.decode_bytes(in.data.span());
    // A message that cannot be decoded is logged and dropped, and the channel stays open.
    if (!message) {
      ZLOG_WARN(kPeerTaskTarget, "Failed to handle inbound message", field("remote_peer", remote_text_),
                field("error", "failed to decode message: " + message.error().display()));
      co_return;
    }
    std::expected<void, std::string> handled{};
    bool get_diff = false;
    if (const auto* n = std::get_if<ar::VersionNotification>(&*message)) {
      co_await handle_version_notification(n->max_gp_commit_id);
    } else if (const auto* g = std::get_if<ar::GetDiff>(&*message)) {
      get_diff = true;
      // Recorded now, answered by the loop as soon as the pace allows.
      request_diff(g->since_gp_commit_id);
    } else if (auto* d = std::get_if<ar::Diff>(&*message)) {
      handled = co_await handle_diff_message(std::move(*d));
    } else {
      ZLOG_WARN(kPeerTaskTarget, "Received unknown message type from peer, ignoring",
                field("remote_peer", remote_text_));
    }
    if (!handled) {
      ZLOG_WARN(kPeerTaskTarget, "Failed to handle inbound message", field("remote_peer", remote_text_),
                field("error", handled.error()));
      co_return;
    }
    // The first GetDiff also subscribes the remote. Marking the present version as seen means that
    // notifications begin with the next change, while the current state is covered by the answer
    // to this request.
    if (get_diff && !subscribed_) {
      ZLOG_INFO(kPeerTaskTarget, "Peer subscribed via GetDiff, will receive VersionNotifications",
                field("remote_peer", remote_text_));
      (void)ping_.borrow_and_update();
      subscribed_ = true;
    }
  }

  runtime::Task<void> handle_version_notification(std::uint64_t n) {
    // Notifications only ever lead to a GetDiff, which a Grom Peer does not send.
    if (!lume()) {
      ZLOG_DEBUG(kPeerTaskTarget, "Grom Peer ignoring version notification", field("remote_peer", remote_text_));
      co_return;
    }
    // A notification of 0 carries nothing to compare, so it skips both tests and leads straight to
    // a request.
    if (n != 0) {
      const std::uint64_t w = co_await our_watermark();
      if (n <= w) {
        ZLOG_DEBUG(kPeerTaskTarget, "Skipping VersionNotification: notifier's watermark not above ours",
                   field("remote_peer", remote_text_), field("notif_max", n), field("our_max", w));
        co_return;
      }
      std::uint64_t previous = 0;
      // Raising the mark claims these ids for this task. If it stands at 10 and two peers both
      // announce 12, the first task finds 10 and asks, while the second finds 12 and leaves the
      // fetching to the first.
      fetch_max(*watermarks_.requested_through, n, &previous);
      if (n <= previous) {
        ZLOG_DEBUG(kPeerTaskTarget, "Suppressing VersionNotification: GetDiff already in-flight; arming deferred recheck",
                   field("remote_peer", remote_text_), field("notif_max", n), field("requested_through", previous));
        // The highest suppressed id is kept, since reaching it covers the lower ones.
        pending_recheck_ = std::max(pending_recheck_, n);
        co_return;
      }
    }
    ZLOG_INFO(kPeerTaskTarget, "Received version notification from peer; signalling GetDiff",
              field("remote_peer", remote_text_), field("notif_max", n));
    getdiff_wanted_ = true;
  }

  // Makes sure that the request a suppressed notification relied on got somewhere. Either our
  // watermark or the highest maximum received in a Diff has to reach the awaited id. With 12
  // awaited and 10 stored, a received mark of 12 is enough, as that diff may still be in the
  // making; a received mark of 10 makes this task ask its own peer.
  runtime::Task<void> run_deferred_recheck() {
    const std::uint64_t r = std::exchange(pending_recheck_, 0);
    const std::uint64_t w = co_await our_watermark();
    const std::uint64_t v = watermarks_.received->load(std::memory_order_acquire);
    if (std::max(w, v) < r) {
      ZLOG_DEBUG(kPeerTaskTarget, "Deferred VN re-check: in-flight GetDiff stalled, retrying from this peer",
                 field("remote_peer", remote_text_), field("pending", r), field("our_max", w), field("received", v));
      getdiff_wanted_ = true;
    }
  }

  runtime::Task<std::expected<void, std::string>> handle_diff_message(ar::Diff diff) {
    revocation_metrics::DIFFS_RECEIVED.increment(1);
    ZLOG_INFO(kPeerTaskTarget, "Received diff with individually signed entries from peer",
              field("remote_peer", remote_text_), field("added_count", diff.entries.size()),
              field("max_gp_commit_id", diff.max_gp_commit_id), field("has_more", diff.has_more));
    // Raised before the diff is applied, so that a recheck elsewhere sees progress while entries
    // are still being verified and stored.
    fetch_max(*watermarks_.received, diff.max_gp_commit_id);
    auto stored = co_await apply_diff(std::move(diff));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Nothing newly stored means nothing to tell others, so a diff of duplicates sets off no
    // Propagate.
    if (stored->empty()) co_return std::expected<void, std::string>{};
    RevocationCommand propagate = Propagate{};
    if (auto sent = co_await commands_.send(std::move(propagate)); !sent) {
      co_return std::unexpected(std::string("failed to send Propagate command"));
    }
    ZLOG_DEBUG(kPeerTaskTarget, "Sent Propagate command to broadcast new version to subscribed peers",
               field("stored_count", stored->size()), field("role", role_name(config_.role)));
    co_return std::expected<void, std::string>{};
  }

  runtime::Task<Verified> verify_all(std::vector<ar::SignedRevocationEntry> entries,
                                     std::vector<auth::keys::RemotePeerKey> trusted) {
    if (entries.size() <= kInlineVerifyLimit) co_return verify_slice(entries, trusted);
    // Jobs on the pool may outlast this coroutine if it is dropped, so each holds a share of the
    // entries and keys.
    auto shared_entries = std::make_shared<const std::vector<ar::SignedRevocationEntry>>(std::move(entries));
    auto shared_keys = std::make_shared<const std::vector<auth::keys::RemotePeerKey>>(std::move(trusted));
    // hardware_concurrency may return 0, which the clamp turns into one slice.
    const std::size_t slices = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    // Rounded up so that there are never more jobs than slices: 100 entries over 8 slices make
    // seven jobs of 13 and one of 9.
    const std::size_t per = (shared_entries->size() + slices - 1) / slices;
    std::vector<utils::KronTaskHandle<Verified>> jobs;
    for (std::size_t begin = 0; begin < shared_entries->size(); begin += per) {
      const std::size_t count = std::min(per, shared_entries->size() - begin);
      jobs.push_back(config_.executor.spawn_blocking("revocation_verify", [shared_entries, shared_keys, begin, count] {
        return verify_slice(std::span(*shared_entries).subspan(begin, count), *shared_keys);
      }));
    }
    Verified out;
    for (auto& job : jobs) {
      // Joining in start order keeps the verified pairs in the order of the diff, whichever job
      // finishes first.
      auto done = co_await job.join();
      // A refused job (the pool shutting down) verifies nothing: its entries are not stored.
      if (!done) continue;
      for (auto& p : done->pairs) out.pairs.push_back(std::move(p));
      if (done->held_back) out.held_back = std::min(out.held_back.value_or(*done->held_back), *done->held_back);
    }
    co_return out;
  }

  // Returns just the entries that were new to the storage. Storing comes before raising the
  // watermark, because a watermark that covered entries not yet stored would make a later diff
  // holding them look like duplicates.
  runtime::Task<std::expected<std::vector<ar::RevocationEntry>, std::string>> apply_diff(ar::Diff diff) {
    const auto start = time::Instant::now();
    auto record_latency = [&start] {
      const auto elapsed = time::Instant::now().saturating_duration_since(start);
      peer_metrics::REVOCATION_APPLY_DIFF_LATENCY_HIST.record(std::chrono::duration<double>(elapsed).count());
    };
    const std::uint64_t d = diff.max_gp_commit_id;
    const std::size_t total = diff.entries.size();
    ZLOG_INFO(kPeerTaskTarget, "Applying revocation diff to local storage", field("added_count", total),
              field("max_gp_commit_id", d));
    const std::uint64_t w = co_await our_watermark();
    if (w >= d) {
      ZLOG_DEBUG(kPeerTaskTarget, "Skipping diff: responder's watermark not above ours, all entries are duplicates",
                 field("our_max", w), field("diff_max", d), field("added_count", total));
      record_latency();
      co_return std::vector<ar::RevocationEntry>{};
    }
    // Read anew for each diff, so a key trusted since the last one counts already.
    std::vector<auth::keys::RemotePeerKey> trusted = config_.trusted_keys_now();
    Verified verified = co_await verify_all(std::move(diff.entries), std::move(trusted));
    revocation_metrics::ENTRIES_VERIFIED.increment(verified.pairs.size());
    ZLOG_INFO(kPeerTaskTarget, "Successfully verified revocation signatures", field("verified_count", verified.pairs.size()),
              field("total_count", total));
    auto stored = co_await storage_->process_input(std::move(verified.pairs));
    if (!stored) {
      ZLOG_ERROR(kPeerTaskTarget, "Failed to batch-store revocations", field("error", stored.error().message));
      co_return std::unexpected("Failed to batch-store revocations: " + stored.error().message);
    }
    revocation_metrics::ENTRIES_STORED.increment(stored->size());
    // All chunks of an answer carry the same maximum, so only the last may raise the watermark to
    // it. Were it raised to 50 after the first chunk, the next chunk with maximum 50 would be
    // skipped as already known.
    if (!diff.has_more) {
      const std::uint64_t target = advance_target(d, verified.held_back);
      if (target < d) {
        ZLOG_INFO(kPeerTaskTarget, "Keeping the revocation watermark below entries signed by keys not trusted yet",
                  field("remote_peer", remote_text_), field("diff_max", d), field("watermark", target));
      }
      (void)co_await storage_->advance_max_gp_commit_id(target);
    }
    ZLOG_INFO(kPeerTaskTarget, "Stored revocations", field("stored_count", stored->size()), field("gp_commit_id", d));
    // Awaited before returning, so matching connections are dropped before the caller sends
    // Propagate.
    const std::uint64_t aborted = co_await check_revocations_against_connections(config_, *stored);
    ZLOG_INFO(kPeerTaskTarget, "Checked revocations against existing connections",
              field("aborted_connections", aborted), field("new_revocations", stored->size()));
    record_latency();
    co_return std::move(*stored);
  }

  RevocationServiceConfig config_;
  channels::Channel channel_;
  std::optional<base::PeerPubkey> remote_peer_;
  std::string remote_text_;
  std::shared_ptr<const ar::RevocationStorage> storage_;
  VersionPing ping_;
  CommandSender commands_;
  Watermarks watermarks_;
  channels::ChannelPump pump_;

  std::deque<Queued> outbound_;
  std::optional<Answer> answer_;
  // The lowest starting id among requests waiting for an answer, or empty when none waits.
  std::optional<std::uint64_t> pending_since_;
  // Starts in the present, so the first request is not held back by the answer interval.
  time::Instant answer_at_ = time::Instant::now();
  bool subscribed_ = false;
  bool ping_changed_ = false;
  bool ping_closed_ = false;
  bool getdiff_wanted_ = false;
  // 0 stands for no recheck, which is unambiguous because a notification of 0 never gets as far as
  // arming one.
  std::uint64_t pending_recheck_ = 0;
  time::Instant next_tick_ = time::Instant::now();
  std::optional<time::Instant> recheck_at_;
};

}  // namespace peer_task_impl

// Stops one short of the lowest entry held back: a maximum of 50 with entry 31 held back gives 30,
// so the next GetDiff starts low enough to bring 31 again. A held-back id above the maximum
// changes nothing. An id of 0 counts as none, since subtracting 1 from it would wrap around.
std::uint64_t advance_target(std::uint64_t diff_max, std::optional<std::uint64_t> held_back) noexcept {
  if (!held_back || *held_back == 0) return diff_max;
  return std::min(diff_max, *held_back - 1);
}

runtime::Task<void> run_peer_task(PeerTaskInputs inputs) {
  // The task is kept on the heap and owned by this frame, so its address stays fixed while run is
  // suspended. The coroutine is declared after it and is therefore destroyed first.
  auto task = std::make_unique<peer_task_impl::PeerTask>(std::move(inputs));
  runtime::Task<void> running = task->run();
  co_await std::move(running);
}

}  // namespace zelto::peer::revocation
