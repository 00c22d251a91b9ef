/*
 * Drives a document sync state machine for one carrier and surrounds its calls with logging,
 * metrics and an optional protocol trace. The factory moves the context's parts into the machine
 * and keeps the event notifier, trace switch, version and transport label beside it in a private
 * state owned by the session. The readiness loop turns the machine's answer into a wait on the
 * notifier or a deadline and feeds events back, while the send and receive calls pass one message
 * through the machine and count it. The tracer slot is shared by the whole process and guarded by
 * a mutex.
 */
#include "sync_docs/session/doc_session.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <variant>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "logging/log.h"
#include "runtime/select.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/machine/docs_machine.h"
#include "sync_docs/protocol_tracer/protocol_tracer.h"
#include "time/backend.h"

namespace zelto::sync_docs::session {
namespace {

namespace dm = diagnostics::sync_metrics;

constexpr std::string_view kTarget = "zelto_sync_docs::session";
constexpr std::string_view kProtocolTrace = "enable_doc_sync_protocol_trace";

logging::Span session_span(std::string_view operation) {
  return logging::Span(logging::Level::Info, "session", logging::field("operation", operation));
}

// Counts the chunk data alone, without indices or framing; a message of another kind gives 0.
std::uint64_t update_bytes(const message::DocMessage& m) {
  const auto* update = m.get_if<message::UpdatePayload>();
  return update ? update->data().size() : 0;
}

}  // namespace

// The counters and the protocol trace name the kinds alike.
std::string_view message_type_label(const message::DocMessage& message) noexcept {
  return protocol_tracer::message_kind(message);
}

// Raising the limit to 1024 before subtracting keeps the unsigned result from wrapping: a limit of
// 100 gives 1024 - 256 = 768, not a huge number.
std::size_t message_budget(std::size_t size_limit) noexcept { return std::max<std::size_t>(size_limit, 1024) - 256; }

namespace {

// The mutex and the tracer are function-local statics, so they are built on first use and can be
// reached from another file's static initialisation.
std::mutex& tracer_mutex() {
  static std::mutex m;
  return m;
}
ProtocolTracer& installed_tracer() {
  static ProtocolTracer tracer;
  return tracer;
}

}  // namespace

void trace_protocol_message(const message::DocMessage& message, TraceDirection direction,
                            protocol::ProtocolVersion version) {
  ProtocolTracer tracer;
  {
    // The tracer is copied under the lock and called after the lock is released, so it may itself
    // call set_protocol_tracer without deadlock. A tracer replaced in between can therefore still
    // get one last message.
    std::lock_guard lock(tracer_mutex());
    tracer = installed_tracer();
  }
  if (tracer) {
    tracer(message, direction, version);
    return;
  }
  protocol_tracer::trace_protocol_message(
      direction == TraceDirection::Sent ? protocol_tracer::MessageDirection::Send : protocol_tracer::MessageDirection::Recv,
      message, version);
}

ProtocolTracer set_protocol_tracer(ProtocolTracer tracer) {
  // Reading the old tracer and storing the new one happen under one lock, so two callers
  // installing at once cannot both get the same previous tracer back.
  std::lock_guard lock(tracer_mutex());
  return std::exchange(installed_tracer(), std::move(tracer));
}

void DocSession::record_completion(std::string_view reason) {
  dm::SESSIONS_COMPLETED.with_labels({dm::Label("reason", std::string(reason))}).increment(1);
}

void DocSession::record_bytes_sent(std::string_view transport, std::uint64_t bytes) {
  dm::BYTES_SENT.with_labels({dm::Label("transport", std::string(transport))}).record(static_cast<double>(bytes));
}

struct DocSession::State {
  machine::DocsMachine machine;
  wakeup::DocumentsEventNotifier notifier;
  runtime::watch::Receiver<bool> protocol_trace;
  protocol::ProtocolVersion version;
  std::string transport_label;

  // The parameter is read anew for each message, so a change takes effect in a running session.
  // Once the machine has left its active states nothing is traced, whatever the parameter says.
  bool tracing() const { return machine.is_active_state() && *protocol_trace.borrow(); }
};

// State is complete only in this file; the out-of-line deleter lets the header hold a unique_ptr
// to it without its definition.
void DocSession::StateDeleter::operator()(State* state) const noexcept { delete state; }

DocSession::DocSession(std::unique_ptr<State, StateDeleter> state) : state_(std::move(state)) {}
// A moved-from session holds a null state, which the member calls dereference unchecked, so it may
// only be assigned to or destroyed.
DocSession::DocSession(DocSession&&) noexcept = default;
DocSession& DocSession::operator=(DocSession&&) noexcept = default;
DocSession::~DocSession() = default;

runtime::Task<error::Result<DocSession>> DocSession::create(engine::DocSessionContext context,
                                                            std::unique_ptr<index_generator::IndexGenerator> index_generator,
                                                            std::string transport_label) {
  // This counter and OPENED_SESSIONS below rise before the machine is created, so a creation that
  // fails is counted in both.
  dm::SESSIONS_STARTED.increment(1);
  auto protocol_trace = context.registry.get<configuration::ParameterStore>()->watch<bool>(kProtocolTrace);
  const auto version = context.protocol_version;
  // The label is copied here because the session state takes the original further down. The
  // notifier stays in the context and joins the state only once the machine exists.
  machine::DocsMachineInternalState inner{std::move(context.local_flags),
                                          std::move(context.remote_flags),
                                          std::move(context.caller_handle),
                                          std::move(context.documents_peer),
                                          context.registry,
                                          transport_label,
                                          version,
                                          0,
                                          std::move(index_generator)};
  dm::OPENED_SESSIONS.with_labels({dm::Label("protocol_version", std::string(protocol::to_string(version)))})
      .increment(1);
  auto machine = co_await machine::DocsMachine::create(std::move(inner));
  if (!machine) co_return std::unexpected(std::move(machine.error()));
  auto state = std::unique_ptr<State, StateDeleter>(new State{std::move(*machine), std::move(context.event_notifier),
                                                              std::move(protocol_trace),
                                                              version, std::move(transport_label)});
  co_return DocSession(std::move(state));
}

runtime::Task<bool> DocSession::becomes_ready() {
  const auto span = session_span("notify_ready");
  State& s = *state_;
  // Every round but the last waits for the deadline or an event, which changes the answer.
  for (;;) {
    const machine::Readiness readiness = s.machine.readiness();
    if (const auto* ready = std::get_if<machine::Ready>(&readiness)) {
      // A new outbound cycle covers every notification so far.
      if (ready->activation) s.notifier.clear_notified();
      co_return true;
    }
    const auto& waiting = std::get<machine::NotReady>(readiness);
    if (waiting.wait == machine::WaitKind::AwaitDeadline) s.notifier.clear_notified();
    const bool events = waiting.wait == machine::WaitKind::AwaitEvent;
    if (!waiting.wake_at && !events) co_return false;

    // Three outcomes share this value: outer empty means that the deadline passed without an
    // event, inner empty means that the notifier closed, and both filled means that an event
    // arrived.
    std::optional<std::optional<wakeup::DocumentsEvent>> notified;
    if (events && waiting.wake_at) {
      auto next = s.notifier.next_event();
      auto delay = time::delay_until(*waiting.wake_at);
      auto deadline = delay.wait();
      auto raced = co_await runtime::select(std::move(next), std::move(deadline));
      // Both may have ended: an event the notifier gave away is never dropped here.
      if (raced.first) notified.emplace(std::move(*raced.first));
    } else if (events) {
      auto got = co_await s.notifier.next_event();
      notified.emplace(std::move(got));
    } else {
      auto delay = time::delay_until(*waiting.wake_at);
      (void)co_await delay.wait();
    }
    // A passed deadline carries nothing to hand over; the next round asks the machine again.
    if (!notified) continue;
    if (!*notified) {
      span.in_scope([] { ZLOG_DEBUG(kTarget, "event_notifier closed - transitioning to error state"); });
      s.machine.poison();
      co_return true;
    }
    span.in_scope([&] { ZLOG_TRACE(kTarget, "event_notifier notified(): " + wakeup::debug(**notified)); });
    // An event need not produce a message, so the loop goes back to readiness() instead of
    // returning true here.
    s.machine.receive_event(**notified);
  }
}

runtime::Task<DocSession::MessageResult> DocSession::get_next_message(std::size_t size_limit) {
  const auto span = session_span("get_next_message");
  State& s = *state_;
  const std::size_t budget = message_budget(size_limit);
  span.in_scope([&] { ZLOG_TRACE(kTarget, s.machine.debug()); });
  // The machine refuses to run its exchanging states while data sync is switched off.
  auto next = co_await s.machine.next_message(budget);
  // A failed call returns before the trace and the counters, so only messages really handed out
  // count as sent.
  if (!next) co_return std::unexpected(std::move(next.error()));
  if (!*next) {
    span.in_scope([] { ZLOG_DEBUG(kTarget, "No message to send"); });
    co_return std::move(*next);
  }
  // This reference points into `next`, so its last use must come before the move in the final
  // return.
  const message::DocMessage& m = **next;
  span.in_scope([&] { ZLOG_DEBUG(kTarget, m.debug()); });
  if (s.tracing()) trace_protocol_message(m, TraceDirection::Sent, s.version);
  dm::MESSAGES_SENT.with_labels({dm::Label("type", std::string(message_type_label(m)))}).increment(1);
  if (m.get_if<message::UpdatePayload>() != nullptr) {
    // Producing the message may have taken the machine out of its active states; the bytes are
    // then recorded under "unknown" instead of the carrier's label.
    record_bytes_sent(s.machine.is_active_state() ? std::string_view(s.transport_label) : "unknown", update_bytes(m));
  }
  co_return std::move(*next);
}

runtime::Task<DocSession::ReceiveResult> DocSession::receive_message(message::DocMessage message) {
  const auto span = session_span("receive_message");
  State& s = *state_;
  span.in_scope([&] {
    ZLOG_DEBUG(kTarget, "Received msg: " + message.debug());
    ZLOG_TRACE(kTarget, s.machine.debug());
  });
  // The state is tested before the machine sees the message, so the Disable that ends an active
  // session is still traced, and whatever follows it is not.
  if (s.tracing()) trace_protocol_message(message, TraceDirection::Received, s.version);
  // Counting comes before the machine's verdict, so messages it drops or refuses are included. It
  // also has to precede the move of the message below.
  dm::MESSAGES_RECEIVED.with_labels({dm::Label("type", std::string(message_type_label(message)))}).increment(1);
  if (message.get_if<message::UpdatePayload>() != nullptr) {
    dm::BYTES_RECEIVED.record(static_cast<double>(update_bytes(message)));
  }
  co_return co_await s.machine.receive_message(std::move(message));
}

machine::Readiness DocSession::readiness() const { return state_->machine.readiness(); }

std::string DocSession::debug() const { return state_->machine.debug(); }

}  // namespace zelto::sync_docs::session
