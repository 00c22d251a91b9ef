/*
 * Drives a document sync session as a state machine with five states, of which one at a time sits
 * in a heap-allocated holder. A send or receive in an active state moves that state out, leaves a
 * poisoned error in its place, awaits the step, carries out the transition the step asks for and
 * installs the successor. A step that fails or is abandoned midway therefore leaves the machine
 * failed. Disabled and Errored are answered directly, without a step. Calls must not overlap,
 * because a second one would find the poisoned marker.
 */
#include "sync_docs/machine/docs_machine.h"

#include <utility>
#include <variant>

#include "logging/log.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/machine/disabled/disabled.h"
#include "sync_docs/machine/negotiating/negotiating.h"
#include "sync_docs/machine/resetting/resetting.h"
#include "sync_docs/machine/syncing/sides.h"
#include "sync_docs/machine/syncing/syncing.h"
#include "zql_parser/lexer/log_text.h"

namespace zelto::sync_docs::machine {

using disabled::DisabledState;
using error::DocsMachineError;
using error::ErroredState;
using negotiating::NegotiatingState;
using resetting::ResettingState;
using syncing::SyncingState;

// Lives behind a pointer, so its address stays the same when the DocsMachine is moved; the
// coroutines below keep a reference to it.
struct DocsMachine::Holder {
  using State = std::variant<NegotiatingState, SyncingState, ResettingState, DisabledState, ErroredState>;
  State state;
};

namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::machine";

using State = DocsMachine::Holder::State;

// The names are string literals, so a view taken here stays valid after the state has been moved
// away. The visitor has no catch-all: a new state does not compile until it gets a name.
std::string_view name_of(const State& s) {
  struct V {
    std::string_view operator()(const NegotiatingState&) const { return "Negotiating"; }
    std::string_view operator()(const SyncingState&) const { return "Syncing"; }
    std::string_view operator()(const ResettingState&) const { return "Resetting"; }
    std::string_view operator()(const DisabledState&) const { return "Disabled"; }
    std::string_view operator()(const ErroredState&) const { return "Errored"; }
  };
  return std::visit(V{}, s);
}

std::string debug_of(const State& s) {
  struct V {
    std::string operator()(const NegotiatingState& x) const { return x.debug(); }
    std::string operator()(const SyncingState& x) const { return x.debug(); }
    std::string operator()(const ResettingState& x) const { return x.debug(); }
    std::string operator()(const DisabledState& x) const { return x.debug(); }
    std::string operator()(const ErroredState& x) const { return "ErroredState { error: " + x.error.debug() + " }"; }
  };
  return std::visit(V{}, s);
}

// Null for Disabled and Errored, which keep no inner state. run_next and run_receive deal with
// those two first, so they may dereference the result.
const DocsMachineInternalState* inner_of(const State& s) {
  if (const auto* n = std::get_if<NegotiatingState>(&s)) return &n->inner();
  if (const auto* y = std::get_if<SyncingState>(&s)) return &y->inner();
  if (const auto* r = std::get_if<ResettingState>(&s)) return &r->inner();
  return nullptr;
}

bool is_active(const State& s) { return inner_of(s) != nullptr; }

// The `error_type` label of a machine failure.
std::string_view error_type(const DocsMachineError& e) {
  using K = DocsMachineError::Kind;
  // There is no default case, which lets the compiler warn about a new kind; the return after the
  // switch serves values outside the enumerators.
  switch (e.kind()) {
    case K::OutOfOrderMessage: return "out_of_order_message";
    case K::UnexpectedFailure: return "unexpected";
    case K::DisconnectWarranted: return "disconnect_warranted";
    case K::Poisoned: return "poisoned";
    case K::DataSyncDisabledBySystemParameter: return "data_sync_disabled_by_system_parameter";
  }
  return "unexpected";
}

// A doc-sync failure of an entry action, as the machine reports it.
DocsMachineError machine_failure(error::Error e) {
  // An unexpected failure that already wraps an error passes on the wrapped one, so the machine's
  // error does not nest two layers of the same kind. Other failures are wrapped whole.
  if (e.kind() == error::Error::Kind::UnexpectedFailure && e.wrapped() != nullptr) {
    return DocsMachineError::unexpected_failure(*e.wrapped());
  }
  return DocsMachineError::unexpected_failure(error::wrap(std::move(e)));
}

bool data_sync_enabled(const DocsMachineInternalState& inner) {
  // Reads the current value at each call, so a changed parameter takes effect at the next send or
  // receive.
  return *inner.documents_peer.data_sync_enabled_watch().borrow();
}

void log_transition(std::string_view from, std::string_view to) {
  ZLOG_DEBUG(kTarget, fmt::format("State transitioning from '{}' to '{}'", from, to));
}

// Carries out a transition a state asked for, entry action included: the state that follows.
runtime::Task<std::expected<State, DocsMachineError>> perform(std::string_view from, Transition t) {
  using R = std::expected<State, DocsMachineError>;
  // Going to Syncing has no entry action in either of the next two branches: nothing is awaited,
  // and they return no error.
  if (auto* s = std::get_if<ToSyncing>(&t)) {
    log_transition(from, "Syncing");
    co_return R(State(std::in_place_type<SyncingState>, std::move(s->inner), std::move(s->sides)));
  }
  if (auto* done = std::get_if<ResetComplete>(&t)) {
    log_transition(from, "Syncing");
    co_return R(State(std::in_place_type<SyncingState>, SyncingState::after_reset(std::move(*done))));
  }
  // Entering Resetting or Disabled is real work that can suspend and fail. The old state has
  // already given up its inner state by then, so a failure has no state to go back to and ends the
  // session in Errored.
  if (auto* r = std::get_if<ToResetting>(&t)) {
    log_transition(from, "Resetting");
    auto entered = co_await ResettingState::enter(std::move(r->inner), std::move(r->cause));
    if (!entered) co_return std::unexpected(machine_failure(std::move(entered.error())));
    co_return R(State(std::in_place_type<ResettingState>, std::move(*entered)));
  }
  // Taken without a check as the last alternative: a new kind of transition needs its own branch
  // above, or std::get throws here.
  auto& d = std::get<ToDisabled>(t);
  log_transition(from, "Disabled");
  auto entered = co_await DisabledState::enter(std::move(d.inner), std::move(d.cause));
  if (!entered) co_return std::unexpected(machine_failure(std::move(entered.error())));
  co_return R(State(std::in_place_type<DisabledState>, std::move(*entered)));
}

// The state after a step: itself, or where its transition leads.
template <class S>
runtime::Task<std::expected<State, DocsMachineError>> settle(std::string_view from, std::variant<S, Transition> next) {
  // Staying in the same state logs no transition and runs no entry action.
  if (auto* same = std::get_if<S>(&next)) co_return State(std::in_place_type<S>, std::move(*same));
  co_return co_await perform(from, std::move(std::get<Transition>(next)));
}

// One step can both send and change state, so the message travels beside the successor. It was
// made by the state before the transition.
struct Stepped {
  State state;
  std::optional<message::DocMessage> message;
};

runtime::Task<std::expected<Stepped, DocsMachineError>> step_next(State taken, std::size_t budget) {
  using R = std::expected<Stepped, DocsMachineError>;
  // Read before the state is moved into its step. The caller must have ruled out Disabled and
  // Errored, since the last branch takes what remains as Resetting.
  const std::string_view from = name_of(taken);
  if (auto* n = std::get_if<NegotiatingState>(&taken)) {
    auto step = co_await NegotiatingState::next_message(std::move(*n));
    if (!step) co_return std::unexpected(std::move(step.error()));
    auto next = co_await settle<NegotiatingState>(from, std::move(step->next));
    // A failed transition returns only the error; a message made by the same step is not handed
    // out.
    if (!next) co_return std::unexpected(std::move(next.error()));
    co_return R(Stepped{std::move(*next), std::move(step->message)});
  }
  if (auto* y = std::get_if<SyncingState>(&taken)) {
    auto step = co_await SyncingState::next_message(std::move(*y), budget);
    if (!step) co_return std::unexpected(std::move(step.error()));
    auto next = co_await settle<SyncingState>(from, std::move(step->next));
    if (!next) co_return std::unexpected(std::move(next.error()));
    co_return R(Stepped{std::move(*next), std::move(step->message)});
  }
  auto& r = std::get<ResettingState>(taken);
  // Resetting makes its step without suspending; only the transition that may follow is awaited.
  auto step = ResettingState::next_message(std::move(r), budget);
  if (!step) co_return std::unexpected(std::move(step.error()));
  auto next = co_await settle<ResettingState>(from, std::move(step->next));
  if (!next) co_return std::unexpected(std::move(next.error()));
  co_return R(Stepped{std::move(*next), std::move(step->message)});
}

// Yields just the successor state. An answer to the message, if the state has one, leaves through
// a later next_message. As in step_next, Disabled and Errored must not get here.
runtime::Task<std::expected<State, DocsMachineError>> step_receive(State taken, message::DocMessage m) {
  const std::string_view from = name_of(taken);
  if (auto* n = std::get_if<NegotiatingState>(&taken)) {
    auto step = co_await NegotiatingState::receive_message(std::move(*n), std::move(m));
    if (!step) co_return std::unexpected(std::move(step.error()));
    co_return co_await settle<NegotiatingState>(from, std::move(*step));
  }
  if (auto* y = std::get_if<SyncingState>(&taken)) {
    auto step = co_await SyncingState::receive_message(std::move(*y), std::move(m));
    if (!step) co_return std::unexpected(std::move(step.error()));
    co_return co_await settle<SyncingState>(from, std::move(*step));
  }
  auto& r = std::get<ResettingState>(taken);
  auto step = ResettingState::receive_message(std::move(r), std::move(m));
  if (!step) co_return std::unexpected(std::move(step.error()));
  co_return co_await settle<ResettingState>(from, std::move(*step));
}

// Puts `next` in place of what the slot holds; states are movable but not assignable.
void install(State& slot, State next) {
  // Visits the new state and builds it in the slot by its own type; emplace destroys the old
  // content first. That works because `next` is a separate object and never part of the slot.
  std::visit([&](auto& x) { slot.emplace<std::decay_t<decltype(x)>>(std::move(x)); }, next);
}

// Counts steps that failed, with separate counters for sending and receiving. Calls refused up
// front, because the machine had failed already or data sync is switched off, do not come through
// here.
void count_failure(const DocsMachineError& e, bool sending) {
  const auto& counter = sending ? diagnostics::sync_metrics::SESSION_ERRORS_SEND : diagnostics::sync_metrics::SESSION_ERRORS_RECV;
  counter.with_labels({diagnostics::sync_metrics::Label("error_type", std::string(error_type(e)))}).increment(1);
  ZLOG_DEBUG(kTarget, "State transitioning to 'Errored'");
}

}  // namespace

// The constructor, the moves and the destructor are defined here because the unique_ptr can delete
// a Holder only where that type is complete.
DocsMachine::DocsMachine(std::unique_ptr<Holder> h) : h_(std::move(h)) {}
DocsMachine::DocsMachine(DocsMachine&&) noexcept = default;
DocsMachine& DocsMachine::operator=(DocsMachine&&) noexcept = default;
DocsMachine::~DocsMachine() = default;

runtime::Task<error::Result<DocsMachine>> DocsMachine::create(DocsMachineInternalState inner) {
  // Passed without a move: the branches below still need `inner`, either to start negotiating or
  // to reset it.
  auto resume = co_await NegotiatingState::prepare_resume(inner);
  std::unique_ptr<Holder> h;
  if (resume) {
    h.reset(new Holder{State(std::in_place_type<NegotiatingState>, std::move(inner), std::move(*resume))});
  } else if (const auto* reset = resume.error().reset_required()) {
    ZLOG_INFO(kTarget, "resetting local session metadata to avoid unintended behavior",
              logging::field("error", reset->message()));
    // The reset must succeed before the machine starts without stored streams; if it fails, no
    // machine is created.
    auto done = co_await inner.reset();
    if (!done) co_return std::unexpected(std::move(done.error()));
    h.reset(new Holder{State(std::in_place_type<NegotiatingState>,
                             NegotiatingState::without_stored_streams(std::move(inner)))});
  } else {
    // An error that carries no unexpected cause is rebuilt from its message, so the caller gets an
    // unexpected failure either way.
    const auto* plain = resume.error().unexpected();
    co_return std::unexpected(error::Error::unexpected_failure(
        plain != nullptr ? *plain : error::dyn_error(resume.error().message())));
  }
  ZLOG_DEBUG(kTarget, "Initial state set to 'Negotiating'");
  co_return DocsMachine(std::move(h));
}

namespace {

// Sending and events ask for a warning, receiving only for a debug line. The caller gets a plain
// poisoned error in both cases; the stored error appears only in the log.
DocsMachineError invoked_while_failed(const ErroredState& e, bool warn) {
  // The error may name a document of an update (its collection and id).
  const std::string text = "DocsMachine invoked while in failed state: " +
                           logging::schema_text(zql_parser::without_literals(e.error.debug()));
  if (warn) {
    ZLOG_WARN(kTarget, text);
  } else {
    ZLOG_DEBUG(kTarget, text);
  }
  return DocsMachineError::poisoned();
}

runtime::Task<std::expected<std::optional<message::DocMessage>, DocsMachineError>> run_next(DocsMachine::Holder& h,
                                                                                           std::size_t budget) {
  using R = std::expected<std::optional<message::DocMessage>, DocsMachineError>;
  ZLOG_TRACE(kTarget, debug_of(h.state));
  if (const auto* e = std::get_if<ErroredState>(&h.state)) co_return std::unexpected(invoked_while_failed(*e, true));
  std::optional<message::DocMessage> m;
  if (auto* d = std::get_if<DisabledState>(&h.state)) {
    // Comes ahead of the system parameter check, so a pending Disable still goes out when data
    // sync is switched off.
    m = d->next_message(budget);
  } else {
    const DocsMachineInternalState& inner = *inner_of(h.state);
    // Refused before the state is touched: the machine is not poisoned and carries on once the
    // parameter allows it. `inner` points into the state and must not be used after the move
    // below.
    if (!data_sync_enabled(inner)) co_return std::unexpected(DocsMachineError::data_sync_disabled_by_system_parameter());
    State taken = std::move(h.state);
    // Set before the first suspension. If the task is dropped during the step, this marker is what
    // remains, not a moved-from state that looks usable.
    h.state.emplace<ErroredState>(ErroredState{DocsMachineError::poisoned()});
    auto stepped = co_await step_next(std::move(taken), budget);
    if (!stepped) {
      // The marker stays in the holder; the error itself goes to the counter and the caller.
      count_failure(stepped.error(), true);
      co_return std::unexpected(std::move(stepped.error()));
    }
    // The machine is still poisoned here: the successor takes the marker's place.
    install(h.state, std::move(stepped->state));
    m = std::move(stepped->message);
  }
  if (!m) {
    // Having nothing to send is a success with an empty value, not an error.
    ZLOG_DEBUG(kTarget, "No message to send");
    co_return R(std::nullopt);
  }
  ZLOG_DEBUG(kTarget, m->debug());
  co_return R(std::move(m));
}

runtime::Task<std::expected<void, DocsMachineError>> run_receive(DocsMachine::Holder& h, message::DocMessage m) {
  ZLOG_DEBUG(kTarget, m.debug());
  ZLOG_TRACE(kTarget, debug_of(h.state));
  if (const auto* e = std::get_if<ErroredState>(&h.state)) co_return std::unexpected(invoked_while_failed(*e, false));
  if (auto* d = std::get_if<DisabledState>(&h.state)) {
    // Handled without a step, so a disabled session accepts messages as a success whatever the
    // system parameter says.
    d->receive_message(m);
    co_return std::expected<void, DocsMachineError>{};
  }
  const DocsMachineInternalState& inner = *inner_of(h.state);
  if (!data_sync_enabled(inner)) co_return std::unexpected(DocsMachineError::data_sync_disabled_by_system_parameter());
  State taken = std::move(h.state);
  // The same marker as in run_next: from here until install, the machine counts as failed.
  h.state.emplace<ErroredState>(ErroredState{DocsMachineError::poisoned()});
  auto next = co_await step_receive(std::move(taken), std::move(m));
  if (!next) {
    count_failure(next.error(), false);
    co_return std::unexpected(std::move(next.error()));
  }
  install(h.state, std::move(*next));
  co_return std::expected<void, DocsMachineError>{};
}

}  // namespace

// Not a coroutine itself: the holder is looked up at the call. The holder has to outlive the
// returned task, and a machine that was moved from has none.
runtime::Task<std::expected<std::optional<message::DocMessage>, DocsMachineError>> DocsMachine::next_message(
    std::size_t budget) {
  // The frame refers to the holder, never to this object, which may be moved between calls.
  return run_next(*h_, budget);
}

runtime::Task<std::expected<void, DocsMachineError>> DocsMachine::receive_message(message::DocMessage m) {
  return run_receive(*h_, std::move(m));
}

// Only Syncing takes events. Negotiating, Resetting and Disabled ignore them, and Errored logs a
// warning. An event that comes while a step is suspended finds the marker and is treated as in
// Errored.
void DocsMachine::receive_event(const wakeup::DocumentsEvent& event) {
  if (auto* s = std::get_if<SyncingState>(&h_->state)) {
    (void)s->take_docs_event(event);
  } else if (const auto* e = std::get_if<ErroredState>(&h_->state)) {
    (void)invoked_while_failed(*e, true);
  }
}

Readiness DocsMachine::readiness() const {
  struct V {
    Readiness operator()(const NegotiatingState& s) const { return s.readiness(); }
    Readiness operator()(const SyncingState& s) const { return s.readiness(); }
    Readiness operator()(const ResettingState& s) const {
      // Nothing to send means waiting for the remote: only a received message can move this state
      // on.
      if (s.has_something_to_send()) return Ready{};
      return NotReady{std::nullopt, WaitKind::AwaitMessage};
    }
    Readiness operator()(const DisabledState& s) const {
      if (s.has_pending_message()) return Ready{};
      return NotReady{std::nullopt, WaitKind::AwaitMessage};
    }
    // Ready although there is nothing to send: the caller then calls next_message and gets the
    // error instead of waiting for ever.
    Readiness operator()(const ErroredState&) const { return Ready{}; }
  };
  return std::visit(V{}, h_->state);
}

// Also true while a step is suspended, as the marker is an ErroredState.
bool DocsMachine::is_failed() const { return std::holds_alternative<ErroredState>(h_->state); }

void DocsMachine::poison() {
  // Destroys the current state with all it owns. Unlike a failed step, this is neither counted nor
  // logged.
  h_->state.emplace<ErroredState>(ErroredState{DocsMachineError::poisoned()});
}

// True for Negotiating, Syncing and Resetting, the states that still hold the session's inner
// state.
bool DocsMachine::is_active_state() const { return is_active(h_->state); }

std::string_view DocsMachine::state_name() const { return name_of(h_->state); }

std::string DocsMachine::debug() const { return debug_of(h_->state); }

std::string DocsMachine::transport_label() const {
  const auto* inner = inner_of(h_->state);
  // Disabled and Errored no longer hold the inner state that carries the label, so they report
  // "unknown".
  return inner ? inner->transport_label : std::string("unknown");
}

}  // namespace zelto::sync_docs::machine
