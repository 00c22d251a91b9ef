/*
 * Carries a session through a reset, from its cause to the indices the next streams start from.
 * Entering resets the inner state and picks the first phase: a local cause leaves a Reset to send,
 * a remote one an acknowledgement owed. Sending and receiving then each take the state by value,
 * advance the phase and hand back the state or a transition; on an error the state is not handed
 * back. Whichever of them settles the last debt also finishes the reset.
 */
#include "sync_docs/machine/resetting/resetting.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/panic.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/machine/gates.h"
#include "sync_docs/machine/resetting/mitigation.h"

namespace zelto::sync_docs::machine::resetting {
namespace {

constexpr std::string_view kTarget = "zelto_sync_docs::machine::resetting";
constexpr std::string_view kDegradedText =
    "resetting replication state with remote peer; sync performance may be temporarily degraded";

using error::DocsMachineError;
using LK = LocalReset::Kind;
using RK = RemoteReset::Kind;

// The resets a local peer expects in normal operation are told at info level; the others point
// at a fault somewhere and are warned about.
bool is_expected_local_cause(const error::ResetRequired& r) {
  return r.is<error::ResetRequired::SendingUpdateCanceled>() || r.is<error::ResetRequired::SessionForgotten>();
}

// Used both for the index a local Reset announces and for a fresh outbound start at completion, so
// the generator must still be present when the reset ends.
std::uint64_t new_initial_index(DocsMachineInternalState& inner) {
  if (!inner.index_generator) zelto::panic("a session's internal state has no index generator");
  return inner.index_generator->new_initial_index();
}

// Wraps the failure as a disconnect, so the step that hits it ends the session. It runs at two
// points: before the remote's Reset is answered, and after an awaited Ack is accepted.
StepResult<void> mitigate(const DocsMachineInternalState& inner) {
  auto ok = mitigate_unlinked_on_reset_bug_on_remote(inner.protocol_version, inner.remote_flags);
  if (!ok) return std::unexpected(DocsMachineError::disconnect_warranted(std::move(ok.error())));
  return {};
}

}  // namespace

runtime::Task<error::Result<ResettingState>> ResettingState::enter(DocsMachineInternalState inner,
                                                                   error::ResetCause cause) {
  const std::uint32_t before = inner.consecutive_resets;
  // The counter stops at its maximum, because wrapping to 0 would make the next reset look like a
  // first one. From 0 it becomes 1 and is logged at info; from 1 it becomes 2 and is a warning
  // with consecutive_resets=2.
  if (before != std::numeric_limits<std::uint32_t>::max()) inner.consecutive_resets = before + 1;
  if (before == 0) {
    ZLOG_INFO(kTarget, kDegradedText);
  } else {
    ZLOG_WARN(kTarget, kDegradedText, logging::field("consecutive_resets", inner.consecutive_resets));
  }

  diagnostics::sync_metrics::SESSION_RESETS.with_labels({diagnostics::sync_metrics::Label("cause", std::string(cause.metric_label()))})
      .increment(1);

  if (const error::ResetRequired* local = cause.local()) {
    if (is_expected_local_cause(*local)) {
      ZLOG_INFO(kTarget, "replication reset was triggered by local peer",
                logging::Field{"error", logging::Display{local->debug()}});
    } else {
      ZLOG_WARN(kTarget, "replication reset was triggered by local peer",
                logging::Field{"error", logging::Display{local->debug()}});
    }
  } else {
    ZLOG_INFO(kTarget, "replication reset was triggered by remote peer",
              logging::field("reason", cause.remote()->reason.str()));
  }

  // Counting and logging are already done, so a reset that fails here still shows up in both. No
  // phase exists yet, hence nothing is announced to the remote unless this succeeds.
  auto reset = co_await inner.reset();
  if (!reset) co_return std::unexpected(std::move(reset.error()));

  if (const error::ResetRequired* local = cause.local()) {
    OptionalIndex initial;
    // Where the gate does not allow an index, the Reset carries none and the Ack to wait for is
    // Ack(None).
    if (gates::kResetInitialIndex.allows(inner.protocol_version)) initial = UpdateFileIndex(new_initial_index(inner));
    message::ResetPayload payload{initial, local->to_reason_message()};
    co_return ResettingState(std::move(inner), Initiating{std::move(payload)});
  }
  const OptionalIndex remote_initial = cause.remote()->initial_index;
  // The local peer sends no Reset of its own here; it only owes the Ack, which must name the index
  // the remote announced.
  co_return ResettingState(std::move(inner), Resolving{LocalReset::not_started(), RemoteReset::sending_ack(remote_initial)});
}

StepResult<NextMessageStep<ResettingState>> ResettingState::next_message(ResettingState s, std::size_t /*budget*/) {
  using Step = NextMessageStep<ResettingState>;
  if (auto* initiating = std::get_if<Initiating>(&s.phase_)) {
    message::ResetPayload payload = std::move(initiating->payload);
    // Copied before the payload moves into the message, since the awaited Ack is matched against
    // it.
    const OptionalIndex announced = payload.initial_index;
    s.phase_ = Resolving{LocalReset::awaiting_ack(announced), RemoteReset::not_started()};
    return Step{std::move(s), message::DocMessage(std::move(payload))};
  }

  auto& resolving = std::get<Resolving>(s.phase_);
  std::optional<message::DocMessage> out;
  if (resolving.remote.kind == RK::SendingAck) {
    // Without initial indices the remote's Reset is answered with the same Ack(None) that the
    // remote must answer in turn: the local side now waits for it as for its own Reset's.
    if (resolving.local.kind == LK::NotStarted && gates::kResetAckNoneShortcuts.allows(s.inner_.protocol_version)) {
      resolving.local = LocalReset::awaiting_ack(std::nullopt);
    }
    const OptionalIndex acked = resolving.remote.index;
    // The index is kept after answering, because completion reads it as the start of the inbound
    // stream.
    resolving.remote = RemoteReset::sent_ack(acked);
    // Checked before the Ack is built: when the mitigation applies, the session ends and the Ack
    // is not sent.
    if (auto m = mitigate(s.inner_); !m) return std::unexpected(std::move(m.error()));
    out.emplace(message::ProgressPayload{message::AckPayload{acked, 0, std::nullopt}, {}});
  }

  // With a Reset still unacknowledged and no Ack owed, this returns the state with an empty
  // message. If answering was the last debt, the Ack leaves together with the transition below.
  if (!resolving.is_complete()) return Step{std::move(s), std::move(out)};
  ZLOG_INFO(kTarget, "replication reset complete");
  return Step{Transition(std::move(s).complete()), std::move(out)};
}

StepResult<ReceiveStep<ResettingState>> ResettingState::receive_message(ResettingState s, message::DocMessage m) {
  StepResult<void> stepped;
  if (const auto* progress = m.get_if<message::ProgressPayload>()) {
    const auto* ack = std::get_if<message::AckPayload>(&progress->decision);
    // Only an Ack at offset 0 can answer a Reset. A Nack, or an Ack further into a stream,
    // concerns update data and is handled as unexpected.
    if (ack != nullptr && ack->offset == 0) {
      stepped = s.process_inbound_ack(ack->index);
    } else {
      stepped = s.process_unexpected_message(m);
    }
  } else if (const auto* reset = m.get_if<message::ResetPayload>()) {
    stepped = s.process_inbound_reset(*reset);
  } else if (const auto* disable = m.get_if<message::DisablePayload>()) {
    // Accepted in every phase, without an order check; the unfinished reset is abandoned and the
    // inner state moves on.
    return ReceiveStep<ResettingState>{Transition(ToDisabled{std::move(s.inner_), DisableCause{disable->reason}})};
  } else {
    stepped = s.process_unexpected_message(m);
  }
  if (!stepped) return std::unexpected(std::move(stepped.error()));

  // Example: awaiting Ack(5) with no remote Reset, an Ack(5) at offset 0 completes here, and the
  // outbound stream starts at 5. Under the Ack(None) shortcuts the same step would leave an Ack
  // owed, so completion waits for the next send.
  if (!s.is_complete()) return ReceiveStep<ResettingState>{std::move(s)};
  ZLOG_INFO(kTarget, "replication reset complete");
  return ReceiveStep<ResettingState>{Transition(std::move(s).complete())};
}

StepResult<void> ResettingState::process_inbound_ack(OptionalIndex index) {
  const bool ack_none_shortcuts = gates::kResetAckNoneShortcuts.allows(inner_.protocol_version);
  if (std::holds_alternative<Initiating>(phase_)) {
    // Any other Ack is ignored at this point: the local Reset has not gone out, so it cannot be
    // what is being acknowledged.
    if (!index && ack_none_shortcuts) {
      ZLOG_TRACE(kTarget, "received Ack(None) while waiting to send Reset; jumping forward to sending Ack(None)");
      phase_ = Resolving{LocalReset::received_ack(std::nullopt), RemoteReset::sending_ack(std::nullopt)};
    }
    return {};
  }

  auto& resolving = std::get<Resolving>(phase_);
  // A repeated Ack, or one nobody waits for, is harmless and changes nothing.
  if (resolving.local.kind != LK::AwaitingAck) return {};
  if (index != resolving.local.index) {
    // Before the remote has reset, an Ack of the old streams may still be on its way.
    if (resolving.remote.kind == RK::NotStarted) return {};
    return std::unexpected(DocsMachineError::out_of_order_message("Progress(Ack) with unexpected index"));
  }
  resolving.local = LocalReset::received_ack(resolving.local.index);
  // Only when the remote has not been answered yet. After an Ack(None) was already sent the kind
  // is SentAck, so this does not trigger a second one and the exchange ends.
  if (ack_none_shortcuts && resolving.remote.kind == RK::NotStarted) {
    resolving.remote = RemoteReset::sending_ack(std::nullopt);
  }
  return mitigate(inner_);
}

StepResult<void> ResettingState::process_inbound_reset(const message::ResetPayload& payload) {
  if (std::holds_alternative<Initiating>(phase_)) {
    ZLOG_TRACE(kTarget,
               "remote reset received before sending Remote reset; sending the remote reset is no longer necessary.");
    // The unsent payload is discarded with its reason and index; answering the remote's Reset
    // replaces it.
    phase_ = Resolving{LocalReset::not_started(), RemoteReset::sending_ack(payload.initial_index)};
    return {};
  }
  auto& resolving = std::get<Resolving>(phase_);
  // One Reset from the remote is accepted per reset, even if the first has already been answered.
  if (resolving.remote.kind != RK::NotStarted) {
    ZLOG_TRACE(kTarget, "remote peer sent back-to-back resets");
    return std::unexpected(DocsMachineError::out_of_order_message("Reset"));
  }
  ZLOG_TRACE(kTarget,
             "remote reset received while in the process of resolving a previous reset; the new reset supersedes the "
             "old one.");
  resolving.remote = RemoteReset::sending_ack(payload.initial_index);
  // Without the shortcuts the local wait stands. If Reset(5) and Reset(7) cross, the local side
  // sends Ack(7), still needs Ack(5), and then starts outbound at 5 and expects inbound at 7. With
  // them, going back to NotStarted lets the next send set up the wait for Ack(None).
  if (gates::kResetAckNoneShortcuts.allows(inner_.protocol_version)) resolving.local = LocalReset::not_started();
  return {};
}

// Until then, leftovers of the old streams may still be in transit, so they are dropped and the
// phase stays as it is.
StepResult<void> ResettingState::process_unexpected_message(const message::DocMessage& m) const {
  // Once the remote has reset, it has no business sending anything of its old streams.
  if (const auto* resolving = std::get_if<Resolving>(&phase_); resolving && resolving->remote.kind != RK::NotStarted) {
    return std::unexpected(DocsMachineError::out_of_order_message(std::string(m.kind_name())));
  }
  ZLOG_DEBUG(kTarget, "dropping message received while in 'Resetting' state",
             logging::Field{"msg", logging::Display{m.debug()}});
  return {};
}

// Must stay in step with next_message: true in just the phases where that would produce a message
// or fail the mitigation. Waiting for an Ack gives false.
bool ResettingState::has_something_to_send() const noexcept {
  if (std::holds_alternative<Initiating>(phase_)) return true;
  return std::get<Resolving>(phase_).remote.kind == RK::SendingAck;
}

bool ResettingState::is_complete() const noexcept {
  const auto* resolving = std::get_if<Resolving>(&phase_);
  return resolving != nullptr && resolving->is_complete();
}

std::string ResettingState::debug() const {
  return fmt::format("ResettingState {{ inner: {}, phase: {} }}", inner_.debug(), resetting::debug(phase_));
}

// Call only once is_complete() holds; in the Initiating phase std::get throws. The inner state is
// moved out last, since drawing a fresh index still needs its generator.
ResetComplete ResettingState::complete() && {
  const auto& resolving = std::get<Resolving>(phase_);
  std::optional<std::uint64_t> outbound_first;
  if (resolving.local.kind == LK::ReceivedAck && resolving.local.index) {
    // The remote acknowledged this index: its inbound side expects the new stream to start there.
    outbound_first = resolving.local.index->value();
  } else {
    // Nothing acknowledged (a remote reset, or a version whose Reset carries no index): a fresh
    // random start, which the remote's inbound side adopts from the first chunk when it was told none.
    outbound_first = new_initial_index(inner_);
  }
  std::optional<std::uint64_t> inbound_expected;
  // Left empty when the remote sent no Reset or one without an index.
  if (resolving.remote.index) inbound_expected = resolving.remote.index->value();
  return ResetComplete{std::move(inner_), outbound_first, inbound_expected};
}

}  // namespace zelto::sync_docs::machine::resetting
