/*
 * Runs the Syncing state, in which updates flow both ways until a reset, a disable or a failure
 * ends it. Sending puts owed progress before outbound data, and receiving routes each message to
 * the inbound or the outbound sequencer. The sequencers are consumed by each operation and must be
 * put back into the shared sides before the state is returned. Errors from either direction pass
 * through `handle_error`, which turns them into a transition or a machine error.
 */
#include "sync_docs/machine/syncing/syncing.h"

#include <memory>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/machine/gates.h"
#include "sync_docs/machine/syncing/sides.h"

namespace zelto::sync_docs::machine::syncing {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::machine::syncing";

using Next = std::expected<NextMessageStep<SyncingState>, error::DocsMachineError>;
using Received = std::expected<ReceiveStep<SyncingState>, error::DocsMachineError>;

// Puts a new value in a slot whose type may not be assignable (sequencers own streams).
template <class T>
void put(T& slot, T value) {
  if constexpr (std::is_move_assignable_v<T>) {
    slot = std::move(value);
  } else {
    // Ends the old value and builds the new one in the same storage, so references to the slot go
    // on naming the current sequencer.
    std::destroy_at(&slot);
    std::construct_at(&slot, std::move(value));
  }
}

bool is_nack(const message::ProgressDecision& d) { return std::holds_alternative<message::NackPayload>(d); }
// False for a Nack as well, since the question is only about Acks that name no index.
bool is_ack_without_index(const message::ProgressDecision& d) {
  const auto* ack = std::get_if<message::AckPayload>(&d);
  return ack != nullptr && !ack->index;
}
bool is_partial_ack(const message::ProgressDecision& d) {
  const auto* ack = std::get_if<message::AckPayload>(&d);
  return ack != nullptr && ack->offset != 0;
}

}  // namespace

// Sorts an error by what it demands: a required reset or disable becomes a transition that carries
// the internal state on, and the rest ends the machine with an error.
std::expected<Transition, error::DocsMachineError> handle_error(DocsMachineInternalState inner, error::Error e,
                                                               bool sending) {
  if (const auto* reset = e.reset_required()) {
    return Transition(ToResetting{std::move(inner), error::ResetCause(*reset)});
  }
  if (const auto* disable = e.disable_required()) {
    return Transition(ToDisabled{std::move(inner), DisableCause{*disable}});
  }
  if (sending) {
    ZLOG_WARN(kTarget, "Session failed to generate next update chunk: " + e.message());
  }
  // Takes out an already wrapped failure instead of wrapping it a second time.
  if (e.kind() == error::Error::Kind::UnexpectedFailure && e.wrapped() != nullptr) {
    return std::unexpected(error::DocsMachineError::unexpected_failure(*e.wrapped()));
  }
  return std::unexpected(error::DocsMachineError::unexpected_failure(error::wrap(std::move(e))));
}

SyncingState::SyncingState(DocsMachineInternalState inner, SyncingSidesPtr sides)
    : inner_(std::move(inner)), sides_(std::move(sides)) {}

SyncingState SyncingState::after_reset(ResetComplete done) {
  // Must come before the return, which moves `done.inner` away while the version is still read
  // from it here.
  auto sides = fresh_sides(done.inner.protocol_version, done.outbound_first_index, done.inbound_expected_index);
  return SyncingState(std::move(done.inner), std::move(sides));
}

namespace {

// Gives up the state: only its internal part moves on into the transition, and the sides are
// destroyed with `s`. That is why callers need not put a consumed sequencer back first.
Next fail_next(SyncingState s, error::Error e) {
  auto t = handle_error(std::move(s.inner()), std::move(e), true);
  if (!t) return std::unexpected(std::move(t.error()));
  return NextMessageStep<SyncingState>{std::move(*t), std::nullopt};
}

Received fail_receive(SyncingState s, error::Error e) {
  auto t = handle_error(std::move(s.inner()), std::move(e), false);
  if (!t) return std::unexpected(std::move(t.error()));
  return ReceiveStep<SyncingState>(std::move(*t));
}

// The decision owed now, if any: a received file's Ack or Nack first; otherwise a forced
// progress, which is the no-decision Ack where the protocol has one. Below that, an Ack naming
// no index would tell the remote the session was forgotten, so the inbound side's own position
// goes out instead, and nothing at all when it has none yet.
std::optional<message::ProgressDecision> progress_decision(SyncingSides& sides, protocol::ProtocolVersion v) {
  const bool received = sides.inbound.is_received();
  const bool forced = sides.signals.should_force_progress();
  if (!received && !forced) return std::nullopt;
  // Cleared for a received file too, because one progress message serves both. It also keeps
  // `readiness` from reporting Ready again after a forced progress that is dropped below.
  sides.signals.clear_should_force_progress();
  // Only when nothing was received; otherwise the no-decision Ack would go out in place of the
  // file's own Ack or Nack.
  if (!received && gates::kNoDecisionProgress.allows(v)) {
    return message::ProgressDecision(message::AckPayload{std::nullopt, 0, std::nullopt});
  }
  auto [decision, next] = inbound_sync::InboundUpdateSequencer::force_progress_decision(std::move(sides.inbound));
  put(sides.inbound, std::move(next));
  if (!received && is_ack_without_index(decision)) {
    ZLOG_DEBUG(kTarget, "forced progress dropped: no inbound position to report in this protocol version",
               logging::field("protocol", protocol::to_string(v)));
    return std::nullopt;
  }
  return decision;
}

}  // namespace

// Sends at most one message per call. An unset message with the state returned means there is
// nothing to send now.
runtime::Task<Next> SyncingState::next_message(SyncingState s, std::size_t max_chunk) {
  const auto version = s.inner_.protocol_version;
  SyncingSides& sides = *s.sides_;

  if (auto decision = progress_decision(sides, version)) {
    message::ProgressDirectives directives;
    // Directives are inferred for a Nack, a full Ack and an Ack without an index; only an Ack with
    // a non-zero offset skips them, and only where the version allows.
    if (!(is_partial_ack(*decision) && gates::kPartialAckWithoutDirectives.allows(version))) {
      auto inferred = co_await s.inner_.documents_peer.infer_directives(is_nack(*decision));
      if (!inferred) co_return fail_next(std::move(s), std::move(inferred.error()));
      directives = std::move(*inferred);
    }
    message::DocMessage m(message::ProgressPayload{std::move(*decision), std::move(directives)});
    co_return NextMessageStep<SyncingState>{std::move(s), std::move(m)};
  }

  auto produced = co_await outbound_sync::OutboundUpdateSequencer::next_message(std::move(sides.outbound), s.inner_,
                                                                               sides.signaller, max_chunk);
  if (!produced) co_return fail_next(std::move(s), std::move(produced.error()));
  auto [outbound, m] = std::move(*produced);
  // No message from a canceled stream means the cancel itself has still to be told to the remote.
  if (!m && outbound.is_canceled()) {
    if (!gates::kUpdateCanceledMessage.allows(version)) {
      ZLOG_DEBUG(kTarget, "attempted to send next chunk of a canceled update");
      put(sides.outbound, std::move(outbound));
      // A version without the UpdateCanceled message cannot announce the cancel, so the error
      // makes `handle_error` choose Resetting.
      co_return fail_next(std::move(s), error::Error(error::ResetRequired(error::ResetRequired::SendingUpdateCanceled{})));
    }
    auto [awaiting, canceled] = outbound_sync::OutboundUpdateSequencer::send_canceled(std::move(outbound));
    put(sides.outbound, std::move(awaiting));
    co_return NextMessageStep<SyncingState>{std::move(s), message::DocMessage(std::move(canceled))};
  }
  put(sides.outbound, std::move(outbound));
  co_return NextMessageStep<SyncingState>{std::move(s), std::move(m)};
}

runtime::Task<Received> SyncingState::receive_message(SyncingState s, message::DocMessage m) {
  const auto version = s.inner_.protocol_version;
  SyncingSides& sides = *s.sides_;
  auto& v = m.variant();

  if (auto* p = std::get_if<message::ProgressPayload>(&v)) {
    const bool travel = gates::kDirectivesTravelWithProgress.allows(version);
    std::span<const message::ProgressDirective> travelling;
    // Only a view into `m`, which stays valid across the suspension because the coroutine owns its
    // parameter.
    if (travel) travelling = std::span<const message::ProgressDirective>(p->directives.data(), p->directives.size());
    auto outbound = co_await outbound_sync::OutboundUpdateSequencer::receive_progress(std::move(sides.outbound),
                                                                                     p->decision, travelling, s.inner_);
    if (!outbound) co_return fail_receive(std::move(s), std::move(outbound.error()));
    put(sides.outbound, std::move(*outbound));
    // In these versions the directives are applied on their own, after the decision, and the
    // outbound side is then told what changed. In the others they were handed to
    // `receive_progress`, so applying them here would do it twice.
    if (!travel) {
      std::span<const message::ProgressDirective> all(p->directives.data(), p->directives.size());
      auto changed = co_await s.inner_.documents_peer.apply_directives(all);
      if (!changed) co_return fail_receive(std::move(s), std::move(changed.error()));
      sides.outbound.on_directives_applied(*changed);
    }
    co_return ReceiveStep<SyncingState>(std::move(s));
  }

  if (auto* chunk = std::get_if<message::UpdatePayload>(&v)) {
    // Read first, as the chunk is moved into the next call.
    const message::UpdateFileIndex index = chunk->index();
    auto received = co_await inbound_sync::receive_update(std::move(sides.inbound), std::move(*chunk), s.inner_);
    if (!received) co_return fail_receive(std::move(s), std::move(received.error()));
    auto [inbound, outcome] = std::move(*received);
    put(sides.inbound, std::move(inbound));
    using O = inbound_sync::InboundOutcome;
    // Only an update that brought diffs ends a run of resets; an empty one leaves the count that
    // `enter` raises.
    if (outcome == O::AckWithDiffs) s.inner_.consecutive_resets = 0;
    if (outcome == O::AckWithDiffs || outcome == O::AckWithoutDiffs) sides.outbound.inbound_update_applied(index);
    co_return ReceiveStep<SyncingState>(std::move(s));
  }

  if (auto* canceled = std::get_if<message::UpdateCanceledPayload>(&v)) {
    auto inbound = co_await inbound_sync::receive_update_canceled(std::move(sides.inbound), canceled->index, s.inner_);
    if (!inbound) co_return fail_receive(std::move(s), std::move(inbound.error()));
    put(sides.inbound, std::move(*inbound));
    co_return ReceiveStep<SyncingState>(std::move(s));
  }

  if (auto* reset = std::get_if<message::ResetPayload>(&v)) {
    // The payload itself becomes the cause, which marks the reset as the remote's, so Resetting
    // owes an acknowledgement.
    co_return ReceiveStep<SyncingState>(Transition(ToResetting{std::move(s.inner_), error::ResetCause(std::move(*reset))}));
  }
  // The four other kinds have returned by now; a kind added without its own branch would make this
  // throw.
  auto& disable = std::get<message::DisablePayload>(v);
  co_return ReceiveStep<SyncingState>(Transition(ToDisabled{std::move(s.inner_), DisableCause{std::move(disable.reason)}}));
}

Readiness SyncingState::readiness() const {
  // Tests the same two conditions as `progress_decision`, so that owed progress is sent even while
  // the outbound side has nothing.
  if (sides_->signals.should_force_progress() || sides_->inbound.is_received()) return Ready{};
  return sides_->outbound.readiness();
}

bool SyncingState::take_docs_event(const wakeup::DocumentsEvent& event) { return sides_->outbound.take_docs_event(event); }

std::string SyncingState::debug() const {
  return fmt::format("SyncingState {{ outbound: {}, inbound: {}, inner: {} }}", sides_->outbound.debug(),
                     sides_->inbound.debug(), inner_.debug());
}

}  // namespace zelto::sync_docs::machine::syncing
