#pragma once
// The Resetting state: both peers throw away what they keep about each other and start both
// update streams afresh. Entering it clears the session storage; the peers then exchange a Reset
// and its acknowledgement (an Ack naming the Reset's initial index at offset 0), after which the
// machine continues in Syncing with fresh sides (`ResetComplete`).
//
// Apart from `enter`, nothing here suspends: the steps only move the phase, so they are plain
// calls that a coroutine of the machine may make directly.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/error/machine_error.h"
#include "sync_docs/error/reset_cause.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/machine/resetting/phase.h"
#include "sync_docs/machine/transition.h"
#include "sync_docs/message/doc_message.h"

namespace zelto::sync_docs::machine::resetting {

template <class T>
using StepResult = std::expected<T, error::DocsMachineError>;

class ResettingState {
 public:
  // The entry action: counts the reset (consecutive count and "session_resets" by cause), logs
  // the cause, resets the session storage (`inner.reset()`), then starts the phase: a local cause
  // has its Reset to send (with a fresh initial index from protocol 20 on), a remote one owes the
  // remote an acknowledgement. A failed storage reset fails the entry.
  static runtime::Task<error::Result<ResettingState>> enter(DocsMachineInternalState inner, error::ResetCause cause);

  // The local Reset when it is still to be sent, otherwise the acknowledgement of the remote's
  // Reset when it is owed; then, once neither side is owed anything, the move to Syncing (with
  // that message). `budget` is not needed: both messages are small.
  static StepResult<NextMessageStep<ResettingState>> next_message(ResettingState s, std::size_t budget);
  // Acks at offset 0 and Resets take part in the handshake, a Disable disables the session, and
  // anything else is dropped until the remote has reset (afterwards it is out of order).
  static StepResult<ReceiveStep<ResettingState>> receive_message(ResettingState s, message::DocMessage m);

  // The receiving steps (each leaves the completion test to the caller).
  StepResult<void> process_inbound_ack(OptionalIndex index);
  StepResult<void> process_inbound_reset(const message::ResetPayload& payload);
  StepResult<void> process_unexpected_message(const message::DocMessage& m) const;

  // Whether next_message has a message to give: the local Reset, or an owed acknowledgement.
  bool has_something_to_send() const noexcept;
  // Neither side is owed anything any more.
  bool is_complete() const noexcept;

  const ResetPhase& phase() const noexcept { return phase_; }
  const DocsMachineInternalState& inner() const noexcept { return inner_; }
  DocsMachineInternalState& inner() noexcept { return inner_; }

  // "ResettingState { inner: Inner { protocol: V27 }, phase: Resolving { ... } }".
  std::string debug() const;

  // A state in a given phase, without the entry action (tests, and the machine when it restores
  // a state it took out).
  ResettingState(DocsMachineInternalState inner, ResetPhase phase) : inner_(std::move(inner)), phase_(std::move(phase)) {}

 private:
  // The transition to Syncing with the first indices of both new streams.
  ResetComplete complete() &&;

  DocsMachineInternalState inner_;
  ResetPhase phase_;
};

}  // namespace zelto::sync_docs::machine::resetting
