/*
 * Runs a session against its stream by turning inbound messages, finished sends and the stop flag
 * into events on one queue, which a single loop takes in order. Three scoped tasks feed that
 * queue: the send worker, the inbound pump and the shutdown watch. An outgoing message goes from
 * next_message through a one-slot channel to the worker, whose Completion event lets the loop ask
 * for the next one. The in_flight flag belongs to the loop alone and decides whether it waits on
 * the session's timers or on its readiness beside the queue.
 */
#include "peer/overlay/stream_loop.h"

#include <variant>

#include "auth/link/peer_address.h"
#include "link2/host/builders.h"
#include "logging/log.h"
#include "runtime/notify.h"
#include "runtime/select.h"

namespace zelto::peer::overlay {

namespace {

using logging::field;
using link2::host::SharedBytes;

enum class Kind : std::uint8_t { Completion, Inbound, StreamFailed, Shutdown, ShutdownClosed };
// bytes is set for Inbound only; the other kinds carry null, so read it after checking kind.
struct Event {
  Kind kind;
  SharedBytes bytes;
};
using EventSender = runtime::mpsc::Sender<Event>;

// Each source of the loop's events runs in a task of its own and posts to one queue, so that the
// loop waits on that queue and at most one of the session's own waits at a time.
runtime::Task<void> inbound_pump(runtime::mpsc::Receiver<SharedBytes> inbound, EventSender events) {
  for (;;) {
    auto m = co_await inbound.recv();
    // Values are named before they are awaited on: the compiler mishandles temporaries with
    // destructors inside an await's full expression.
    if (!m) {
      Event failed{Kind::StreamFailed, nullptr};
      (void)co_await events.send(std::move(failed));
      co_return;
    }
    Event in{Kind::Inbound, std::move(*m)};
    // The queue holds one event, so while the loop is busy in the session this send waits, and the
    // pump takes no further message from the stream. It fails once the loop's receiver is gone,
    // and then the pump has nobody to serve.
    auto sent = co_await events.send(std::move(in));
    if (!sent) co_return;
  }
}

runtime::Task<void> shutdown_watch(runtime::watch::Receiver<bool> flag, EventSender events) {
  for (;;) {
    auto changed = co_await flag.changed();
    if (!changed) {
      Event closed{Kind::ShutdownClosed, nullptr};
      (void)co_await events.send(std::move(closed));
      co_return;
    }
    // Marks the value as seen, so that the next changed() waits for a newer one. A change that
    // leaves the flag false sends the watch back to waiting.
    if (*flag.borrow_and_update()) {
      Event stop{Kind::Shutdown, nullptr};
      (void)co_await events.send(std::move(stop));
      co_return;
    }
  }
}

// True once the session has something to send; a session that says it never will leaves the
// branch idle.
runtime::Task<bool> ready_wait(StreamSession& session) {
  const bool ready = co_await session.becomes_ready();
  // Returning false would finish the loop's select at once, and the loop would ask again without
  // pause. Parked, this branch is dropped when an event arrives, and the next pass asks the
  // session afresh.
  if (!ready) co_await runtime::park();
  co_return ready;
}

runtime::Task<bool> timer_wait(StreamSession& session) {
  co_await session.timer_expired();
  co_return true;
}

// The parameters are taken by value because the task runs on its own: its coroutine frame must own
// the strings and share the stream.
runtime::Task<void> send_worker(std::shared_ptr<link2::host::IStream> stream, runtime::mpsc::Receiver<Outgoing> out,
                                EventSender done, std::string service, std::string remote) {
  for (;;) {
    auto next = co_await out.recv();
    if (!next) co_return;
    if (next->encode_error) {
      ZLOG_WARN(kOverlayTarget, "send worker failed to encode message", field("service", service),
                field("remote", remote), field("error", *next->encode_error));
    } else {
      // The outcome is not looked at: a stream that fails ends the session through its inbound
      // side.
      auto handle = link2::host::send_message(*stream, next->bytes);
      (void)co_await link2::host::final_status(std::move(handle));
      ZLOG_TRACE(kOverlayTarget, "send worker sent message", field("service", service), field("remote", remote));
    }
    // Posted after an encode error too. Without it in_flight would stay true and the session would
    // never be asked for another message.
    Event completion{Kind::Completion, nullptr};
    auto posted = co_await done.send(std::move(completion));
    if (!posted) co_return;
  }
}

}  // namespace

// Parks for good, so for a session without timers only the queue can end the wait while a send is
// in flight.
runtime::Task<void> StreamSession::timer_expired() { co_await runtime::park(); }
runtime::Task<std::expected<void, std::string>> StreamSession::poll_timers() {
  co_return std::expected<void, std::string>{};
}

std::string_view to_string(LoopEnd e) noexcept {
  switch (e) {
    case LoopEnd::Shutdown: return "Shutdown";
    case LoopEnd::ShutdownClosed: return "ShutdownClosed";
    case LoopEnd::StreamFailed: return "StreamFailed";
    case LoopEnd::SinkFailed: return "SinkFailed";
    case LoopEnd::WorkerGone: return "WorkerGone";
    case LoopEnd::NextFailed: return "NextFailed";
    case LoopEnd::ReceiveFailed: return "ReceiveFailed";
    case LoopEnd::TimersFailed: return "TimersFailed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "?";
}

runtime::Task<LoopEnd> run_stream_loop(StreamSession& session, SessionStream& s, std::string service,
                                       std::string_view worker_name) {
  const std::string direction(to_string(s.direction));
  const std::string remote = auth::link::PeerAddress::from(s.stream->peer_pubkey()).to_string();
  auto executor = utils::TaskExecutor::current();
  // No structured bindings in coroutines: the compiler loses track of them across suspensions.
  auto out_pair = runtime::mpsc::channel<Outgoing>(1);
  auto out_tx = std::move(out_pair.first);
  auto out_rx = std::move(out_pair.second);
  auto ev_pair = runtime::mpsc::channel<Event>(1);
  // The loop keeps this sender besides the copies it gives the tasks, so the queue stays open even
  // after some of them have ended.
  auto ev_tx = std::move(ev_pair.first);
  auto ev_rx = std::move(ev_pair.second);
  auto worker = executor.spawn_scoped(
      utils::TaskSpan::named(worker_name, logging::Level::Error, field("service", service),
                             field("direction", direction), field("remote", remote)),
      send_worker(s.stream, std::move(out_rx), ev_tx, service, remote));
  // Moves the receiver out of the caller's SessionStream, so a stream can be run through this loop
  // once.
  auto reader = executor.spawn_scoped(utils::TaskSpan::named("ovl_session_inbound"),
                                      inbound_pump(std::move(s.inbound), ev_tx));
  auto watcher = executor.spawn_scoped(utils::TaskSpan::named("ovl_session_shutdown_watch"),
                                       shutdown_watch(s.shutdown, ev_tx));
  ZLOG_DEBUG(kOverlayTarget, "starting session message loop", field("service", service), field("direction", direction),
             field("remote", remote));
  bool in_flight = false;
  // Every return below goes through here, so that no task outlives the loop's decision to stop. A
  // send still under way is not waited for.
  auto end = [&](LoopEnd why) {
    ZLOG_DEBUG(kOverlayTarget, "session loop ended", field("service", service), field("direction", direction),
               field("remote", remote), field("reason", to_string(why)));
    worker.abort();
    reader.abort();
    watcher.abort();
    return why;
  };
  // Catches a flag that was already true, without relying on the watch to report a change. It
  // comes after the spawns because end aborts all three tasks.
  if (*s.shutdown.borrow()) co_return end(LoopEnd::Shutdown);
  for (;;) {
    std::optional<Event> event;
    bool ready = false, timer = false;
    if (in_flight) {
      auto recv = ev_rx.recv();
      auto wait = timer_wait(session);
      auto sel = co_await runtime::select(std::move(recv), std::move(wait));
      // The outer optional tells whether this branch finished, the inner one whether the queue
      // gave an event.
      if (sel.first && *sel.first) event = std::move(**sel.first);
      timer = sel.second.has_value();
    } else {
      auto recv = ev_rx.recv();
      auto wait = ready_wait(session);
      auto sel = co_await runtime::select(std::move(recv), std::move(wait));
      if (sel.first && *sel.first) event = std::move(**sel.first);
      ready = sel.second && *sel.second;
    }
    if (event) {
      switch (event->kind) {
        case Kind::Shutdown:
          ZLOG_DEBUG(kOverlayTarget, "session received shutdown signal", field("service", service));
          co_return end(LoopEnd::Shutdown);
        case Kind::ShutdownClosed:
          ZLOG_DEBUG(kOverlayTarget, "session shutdown channel closed", field("service", service));
          co_return end(LoopEnd::ShutdownClosed);
        case Kind::StreamFailed:
          ZLOG_INFO(kOverlayTarget, "session stream or sink failed, ending loop", field("service", service),
                    field("direction", direction), field("remote", remote), field("state", "StreamFailed"));
          co_return end(LoopEnd::StreamFailed);
        case Kind::Completion:
          ZLOG_DEBUG(kOverlayTarget, "session send completed", field("service", service), field("direction", direction),
                     field("remote", remote));
          in_flight = false;
          break;
        case Kind::Inbound: {
          SharedBytes bytes = std::move(event->bytes);
          // The loop takes no other event until the session is done with this message, so the
          // session sees messages one at a time and in arrival order.
          auto received = co_await session.receive(std::move(bytes));
          if (!received) {
            ZLOG_WARN(kOverlayTarget, "session error processing received message, breaking loop",
                      field("service", service), field("direction", direction), field("remote", remote),
                      field("error", received.error()));
            co_return end(LoopEnd::ReceiveFailed);
          }
          break;
        }
      }
    }
    // Tested apart from the event: a pass in which both are set handles the event first, then the
    // timers.
    if (timer) {
      auto polled = co_await session.poll_timers();
      if (!polled) {
        ZLOG_WARN(kOverlayTarget, "session reported error while polling timers", field("service", service),
                  field("error", polled.error()));
        co_return end(LoopEnd::TimersFailed);
      }
    }
    // Example: the first pass finds the session ready, hands over message A and sets in_flight.
    // Later passes wait on timers and events only, until A's Completion clears the flag and
    // readiness is asked for again.
    if (ready && !in_flight) {
      auto next = co_await session.next_message(kMaxMessageSize);
      if (!next) {
        ZLOG_WARN(kOverlayTarget, "session error getting next message, breaking loop", field("service", service),
                  field("direction", direction), field("remote", remote), field("error", next.error()));
        co_return end(LoopEnd::NextFailed);
      }
      // The expected carries the error, the optional inside it the message. An empty optional
      // leaves in_flight false, so the next pass waits for readiness again.
      if (*next) {
        ZLOG_TRACE(kOverlayTarget, "session got message to send", field("service", service),
                   field("direction", direction), field("remote", remote));
        Outgoing out = std::move(**next);
        // The slot is free here, since in_flight is false only when the worker has taken and
        // finished the previous message. The send fails only if the worker's receiver is gone.
        auto handed = co_await out_tx.send(std::move(out));
        if (!handed) {
          ZLOG_WARN(kOverlayTarget, "failed to send message to worker, breaking loop", field("service", service),
                    field("direction", direction), field("remote", remote));
          co_return end(LoopEnd::WorkerGone);
        }
        in_flight = true;
      }
    }
  }
}

}  // namespace zelto::peer::overlay
