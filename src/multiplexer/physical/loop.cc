#include "multiplexer/physical/loop.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "logging/log.h"
#include "logging/panic.h"
#include "runtime/error.h"
#include "runtime/notify.h"
#include "runtime/runtime.h"
#include "time/alarm.h"
#include "time/generic.h"

namespace zelto::multiplexer::physical {

std::chrono::milliseconds session_timeout(std::uint32_t remote_keepalive_ms, std::chrono::nanoseconds rtt) {
  const std::uint64_t k = std::clamp<std::uint64_t>(remote_keepalive_ms, kMinPeerKeepalive.count(),
                                                    kMaxPeerKeepalive.count());
  const auto rtt_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count(), 0));
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t twice = rtt_ms > kMax / 2 ? kMax : 2 * rtt_ms;
  std::uint64_t t = twice > kMax - k ? kMax : k + twice;
  t = std::max(t, 15 * k / 10);
  t = std::min(t, 5 * k);
  return std::chrono::milliseconds(static_cast<std::int64_t>(t));
}

namespace {

constexpr std::string_view kTarget = "zelto_multiplexer::physical";

using logging::field;

double seconds_of(time::Duration d) { return std::chrono::duration<double>(d).count(); }

// What the reader hands the loop: a message for the loop itself (with the ingress permit it
// holds, none for a keep-alive or a link message, which never reach the virtual connection),
// word that the reader stopped reading because two messages wait for permits (the session
// time-out pauses) and that it reads again (the wait starts afresh), that the virtual connection
// is gone, or the stream's end. Chunks and statuses go to the virtual connection without a word
// to the loop: see `Arrivals`.
struct Received {
  PhysicalConnMessage msg;
  runtime::Permit permit;
};
struct VirtGone {};
struct LimitReached {};
struct ReadingAgain {};
struct StreamEnded {
  std::string error;
  // The stream ended rather than failed.
  bool clean = false;
};
using ReaderItem = std::variant<Received, VirtGone, LimitReached, ReadingAgain, StreamEnded>;

// What the reader notes of every message it reads: the inter-arrival and payload metrics, and the
// instant of the last one, which the loop reads when it judges the session time-out. Waking the
// loop for every chunk only to restart its timer cost a cross-thread hand-off per chunk; the loop
// now looks when its timer falls due, or when it runs anyway.
class Arrivals {
 public:
  Arrivals(const metrics::MetricsHistogram& inter_arrival, std::optional<PhysicalPayloadMetrics> payload_metrics,
           time::Duration session_timeout, PhyId id)
      : inter_arrival_(inter_arrival),
        payload_metrics_(std::move(payload_metrics)),
        session_timeout_(session_timeout),
        id_(id) {}

  // Called by the reader alone.
  void arrived(const PhysicalConnMessage& msg) {
    const auto now = time::Instant::now();
    if (last_) inter_arrival_.record(seconds_of(now - *last_));
    last_ = now;
    last_at_.store(now.secs() * kNanos + now.subsec_nanos(), std::memory_order_release);
    ZLOG_TRACE(kTarget, "Session timeout reset", field("id", id_.value), field("timeout", seconds_of(session_timeout_)));
    if (const auto* chunk = std::get_if<Chunk>(&msg); chunk && payload_metrics_ && !chunk->data.empty()) {
      payload_metrics_->record_received(chunk->data.size());
    }
  }

  // The instant of the last message read; none before the first.
  std::optional<time::Instant> last() const {
    const auto at = last_at_.load(std::memory_order_acquire);
    if (at == kNone) return std::nullopt;
    return time::Instant(at / kNanos, static_cast<std::uint32_t>(at % kNanos));
  }

 private:
  static constexpr std::int64_t kNanos = 1'000'000'000;
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  const metrics::MetricsHistogram& inter_arrival_;
  const std::optional<PhysicalPayloadMetrics> payload_metrics_;
  const time::Duration session_timeout_;
  const PhyId id_;
  std::optional<time::Instant> last_;
  std::atomic<std::int64_t> last_at_{kNone};
};

// Where the reader hands what the virtual connection takes: chunks and statuses go to its
// command queue straight from the reader, so a chunk crosses one queue and wakes one task.
struct Inbound {
  Inbound(const LoopConn& c, runtime::mpsc::Sender<ReaderItem> to_loop)
      : id(c.id),
        commands(c.commands),
        loop(std::move(to_loop)),
        arrivals(phy_inter_arrival_histogram(c.transport), c.payload_metrics, c.session_timeout, c.id) {}

  PhyId id;
  runtime::mpsc::Sender<VirtEvent> commands;
  runtime::mpsc::Sender<ReaderItem> loop;
  Arrivals arrivals;

  // Hands `msg`, holding `permit`, on; false once nobody listens any more.
  runtime::Task<bool> deliver(PhysicalConnMessage msg, runtime::Permit permit) {
    std::optional<VirtEvent> event;
    // Built before the await: a temporary inside a co_await expression is not safe for a value
    // that owns a permit with some compilers.
    if (auto* chunk = std::get_if<Chunk>(&msg)) {
      event.emplace(ChunkReceived{id, std::move(*chunk), std::move(permit)});
    } else if (auto* status = std::get_if<Status>(&msg)) {
      event.emplace(StatusReceived{id, std::move(*status), std::move(permit)});
    }
    if (event) {
      if (!co_await commands.send(std::move(*event))) {
        (void)loop.try_send(VirtGone{});
        co_return false;
      }
      co_return true;
    }
    co_return static_cast<bool>(loop.try_send(Received{std::move(msg), std::move(permit)}));
  }
};

std::string describe(const Error& e) {
  auto text = e.message();
  if (!e.source().empty()) text += ": " + e.source();
  return text;
}

// Peers choose the authentication expiry; an instant past the clock's range would be a broken
// invariant, so a far deadline is held at a century, which no connection outlives.
time::Instant after(time::Instant now, time::Duration d) {
  constexpr time::Duration kFar = std::chrono::hours(24 * 365 * 100);
  return now + std::clamp(d, time::Duration::zero(), kFar);
}

bool needs_permit(const PhysicalConnMessage& m) {
  return std::holds_alternative<Chunk>(m) || std::holds_alternative<Status>(m) ||
         std::holds_alternative<HandshakePayload>(m) || std::holds_alternative<RejectionReason>(m);
}

// Hands one message on once the limiter grants its permit.
runtime::Task<void> forward_with_permit(PhysicalConnMessage msg, std::shared_ptr<runtime::Semaphore> ingress,
                                        std::shared_ptr<Inbound> out) {
  auto permit = co_await ingress->acquire();
  if (!permit) zelto::panic("the ingress limiter should stay open while its connection runs");
  (void)co_await out->deliver(std::move(msg), std::move(*permit));
}

struct AbortOnExit {
  runtime::AbortHandle task;
  ~AbortOnExit() { task.abort(); }
};

// The stream is read in a task of its own because a read cannot be abandoned half-way without
// losing bytes. The permit is taken only once a message is in hand, so a connection that has
// nothing to read holds none of the permits its virtual connection shares with its other links.
//
// A message that finds the limiter exhausted waits for its permit beside the reader, which reads
// on meanwhile: keep-alives pass, and a peer that went silent is noticed by the session time-out
// however slowly the virtual connection takes what it was given. Only a second message that
// needs a permit stops the reader; the peer has then shown that it sends faster than we take,
// and the time-out pauses until the first one is handed on. A held message lost at the stream's
// end was never acknowledged, so the sender still holds it for re-sending.
runtime::Task<void> read_messages(std::shared_ptr<FramedIO> io, std::shared_ptr<runtime::Semaphore> ingress,
                                  std::shared_ptr<Inbound> inbound) {
  auto& out = inbound->loop;
  std::optional<runtime::JoinHandle<void>> waiting;
  std::optional<AbortOnExit> abort_waiting;
  for (;;) {
    auto next = co_await io->next();
    if (!next) {
      (void)out.try_send(StreamEnded{describe(next.error())});
      co_return;
    }
    if (!*next) {
      (void)out.try_send(StreamEnded{"Stream exited", true});
      co_return;
    }
    PhysicalConnMessage msg = std::move(**next);
    inbound->arrivals.arrived(msg);
    if (!needs_permit(msg)) {
      if (!out.try_send(Received{std::move(msg), runtime::Permit{}})) co_return;
      continue;
    }
    if (waiting) {
      const bool stopped = !waiting->is_finished();
      if (stopped && !out.try_send(LimitReached{})) co_return;
      (void)co_await waiting->join();
      abort_waiting.reset();
      waiting.reset();
      if (stopped && !out.try_send(ReadingAgain{})) co_return;
    }
    if (auto now = ingress->try_acquire()) {
      if (!co_await inbound->deliver(std::move(msg), std::move(*now))) co_return;
      continue;
    } else if (now.error() == runtime::Errc::closed) {
      zelto::panic("the ingress limiter should stay open while its connection runs");
    }
    waiting.emplace(runtime::Handle::current().spawn("physical_connection_permit",
                                                     forward_with_permit(std::move(msg), ingress, inbound)));
    abort_waiting.emplace(waiting->abort_handle());
  }
}

struct LoopState {
  LoopConn& c;
  time::Instant expiry_at;
  time::Instant session_at;
  time::Instant keepalive_at;
  bool ingress_waiting = false;
  std::uint64_t keepalives_received = 0;
  // Messages taken from the virtual connection and not yet reported written.
  std::size_t unreported = 0;
};

runtime::Task<std::optional<PhyError>> on_inbound(LoopState& s, std::expected<ReaderItem, std::error_code> got) {
  using K = PhyError::Kind;
  const auto id = s.c.id;
  if (!got) {
    ZLOG_DEBUG(kTarget, "Stream exited unexpectedly", field("id", id.value));
    co_return PhyError(K::BrokenStream, "Stream exited");
  }
  if (auto* e = std::get_if<StreamEnded>(&*got)) {
    if (e->clean) {
      ZLOG_DEBUG(kTarget, "Stream exited unexpectedly", field("id", id.value));
    } else {
      ZLOG_DEBUG(kTarget, "Stream failed", field("id", id.value), field("error", e->error));
    }
    co_return PhyError(K::BrokenStream, e->error);
  }
  if (std::holds_alternative<VirtGone>(*got)) co_return PhyError(K::VirtualConnFailed);
  if (std::holds_alternative<LimitReached>(*got)) {
    s.ingress_waiting = true;
    co_return std::nullopt;
  }
  if (std::holds_alternative<ReadingAgain>(*got)) {
    s.ingress_waiting = false;
    s.session_at = after(time::Instant::now(), s.c.session_timeout);
    co_return std::nullopt;
  }
  auto& r = std::get<Received>(*got);
  if (std::holds_alternative<HandshakePayload>(r.msg)) co_return PhyError(K::SecondHandshake);
  if (auto* reason = std::get_if<RejectionReason>(&r.msg))
    co_return PhyError::rejected_by_remote(*reason);
  if (std::holds_alternative<KeepAlive>(r.msg)) {
    count_keepalive_received();
    ++s.keepalives_received;
    ZLOG_TRACE(kTarget, "Received keep-alive", field("id", id.value), field("keepalives_received", s.keepalives_received));
    co_return std::nullopt;
  }
  // Its permit goes back as `r` is dropped.
  ZLOG_DEBUG(kTarget, "Received legacy Link message; ignoring", field("id", id.value));
  co_return std::nullopt;
}

runtime::Task<std::optional<PhyError>> on_action(LoopState& s, std::expected<PhyAction, std::error_code> got) {
  using K = PhyError::Kind;
  if (!got) {
    ZLOG_TRACE(kTarget, "Virtual connection failed (actions channel closed)", field("id", s.c.id.value));
    co_return PhyError(K::VirtualConnFailed);
  }
  s.c.flush_notified = false;
  if (s.c.sink_flushed) {
    s.c.sink_flushed = false;
    s.keepalive_at = after(time::Instant::now(), s.c.keepalive);
  }
  const PhysicalConnMessage m = std::visit([](auto& v) { return PhysicalConnMessage{std::move(v)}; }, got->message);
  auto fed = co_await s.c.io->send(m);
  if (!fed) {
    ZLOG_TRACE(kTarget, "Sink failed (action feed)", field("id", s.c.id.value), field("error", describe(fed.error())));
    co_return PhyError(K::BrokenSink, describe(fed.error()));
  }
  if (s.c.payload_metrics) {
    if (auto* chunk = std::get_if<Chunk>(&m); chunk && !chunk->data.empty())
      s.c.payload_metrics->record_sent(chunk->data_size());
  }
  ++s.unreported;
  co_return std::nullopt;
}

// Writes out what the sink holds and tells the virtual connection how many of its messages that
// covered, so that it hands the link more while the link goes on writing.
runtime::Task<std::optional<PhyError>> flush_and_report(LoopState& s) {
  auto& c = s.c;
  auto flushed = co_await c.io->flush();
  if (!flushed) {
    ZLOG_TRACE(kTarget, "Sink failed (flush)", field("id", c.id.value), field("error", describe(flushed.error())));
    co_return PhyError(PhyError::Kind::BrokenSink, describe(flushed.error()));
  }
  c.sink_flushed = true;
  if (!c.flush_notified || s.unreported > 0) {
    const std::size_t written = std::exchange(s.unreported, 0);
    (void)co_await c.commands.send(Flushed{c.id, written});
    c.flush_notified = true;
  }
  co_return std::nullopt;
}

runtime::Task<PhyError> passes(LoopConn& c, runtime::mpsc::Receiver<ReaderItem>& inbox, const Arrivals& arrivals) {
  using K = PhyError::Kind;
  const auto start = time::Instant::now();
  LoopState s{c, after(start, c.auth_expiry), after(start, c.session_timeout), after(start, c.keepalive), false, 0};
  // The reader's items and the actions tell `wake` when they may have something, and the alarm
  // tells it of the next deadline: each pass clears the flag before it looks at them, so a pass
  // that finds nothing waits on the flag alone, with no race whose cancelled losers would cost
  // more than the pass.
  runtime::Notify wake;
  time::Alarm alarm(wake);
  inbox.notify_on(wake);
  c.actions.notify_on(wake);
  for (;;) {
    (void)wake.try_take();
    if (time::Instant::now() >= s.expiry_at) co_return PhyError(K::AuthenticationExpired);
    // What the reader already delivered arrived before this pass, so it counts before the
    // session deadline is judged.
    for (;;) {
      auto item = inbox.try_recv();
      if (!item && item.error() == runtime::Errc::empty) break;
      if (auto end = co_await on_inbound(s, std::move(item))) co_return *end;
    }
    if (auto at = arrivals.last()) s.session_at = std::max(s.session_at, after(*at, c.session_timeout));
    const auto now = time::Instant::now();
    if (now >= s.expiry_at) co_return PhyError(K::AuthenticationExpired);
    if (!s.ingress_waiting && now >= s.session_at) {
      count_receive_timeout();
      ZLOG_DEBUG(kTarget, "ReceiveTimeout: no message received within session timeout", field("id", c.id.value),
                 field("transport", std::string(transports::legacy_transport_name(c.transport))),
                 field("role", std::string(transports::connection_role_name(c.role))),
                 field("keepalives_received", s.keepalives_received), field("timeout_s", seconds_of(c.session_timeout)));
      co_return PhyError(K::ActiveTimeout);
    }
    if (c.sink_flushed && now >= s.keepalive_at) {
      c.sink_flushed = false;
      ZLOG_TRACE(kTarget, "Sending keep-alive", field("id", c.id.value));
      const PhysicalConnMessage k = KeepAlive{};
      auto fed = co_await c.io->send(k);
      if (!fed) {
        ZLOG_TRACE(kTarget, "Sink failed (keep-alive)", field("id", c.id.value), field("error", describe(fed.error())));
        co_return PhyError(K::BrokenSink, describe(fed.error()));
      }
      count_keepalive_sent();
      s.keepalive_at = after(time::Instant::now(), c.keepalive);
      continue;
    }
    auto action = c.actions.try_recv();
    if (action || action.error() != runtime::Errc::empty) {
      if (auto end = co_await on_action(s, std::move(action))) co_return *end;
      // Half a window taken: written and reported at once, while the rest is still queued.
      if (s.unreported >= kSendWindow / 2) {
        if (auto end = co_await flush_and_report(s)) co_return *end;
      }
      continue;
    }
    if (!c.sink_flushed) {
      if (auto end = co_await flush_and_report(s)) co_return *end;
      continue;
    }
    auto deadline = s.expiry_at;
    if (!s.ingress_waiting) deadline = std::min(deadline, s.session_at);
    deadline = std::min(deadline, s.keepalive_at);
    alarm.arm(deadline);
    co_await wake.wait();
  }
}

}  // namespace

runtime::Task<PhyError> run_connection_loop(LoopConn& conn) {
  auto [tx, rx] = runtime::mpsc::unbounded_channel<ReaderItem>();
  auto inbound = std::make_shared<Inbound>(conn, std::move(tx));
  auto reader = runtime::Handle::current().spawn("physical_connection_reader",
                                                 read_messages(conn.io, conn.ingress, inbound));
  PhyError end(PhyError::Kind::ShutDownViaHandle);
  {
    AbortOnExit guard{reader.abort_handle()};
    end = co_await passes(conn, rx, inbound->arrivals);
  }
  (void)co_await reader.join();
  co_return end;
}

runtime::Task<bool> close_sink(FramedIO& io, time::Duration keepalive) {
  const auto limit = std::clamp(keepalive, time::Duration::zero(), time::Duration(std::chrono::hours(24))) * 3 / 2;
  auto closed = co_await time::timeout(limit, io.close());
  co_return closed && *closed;
}

}  // namespace zelto::multiplexer::physical
