#pragma once
// The working state of a session: progress first, then the outbound side's messages; received
// messages routed to the inbound and outbound sides. A reset or disable that a step requires
// becomes a transition; every other failure goes back to the machine.
#include <cstddef>
#include <expected>
#include <string>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/error/machine_error.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/machine/readiness.h"
#include "sync_docs/machine/transition.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/wakeup/event.h"

namespace zelto::sync_docs::machine::syncing {

class SyncingState {
 public:
  SyncingState(DocsMachineInternalState inner, SyncingSidesPtr sides);
  // A completed reset: fresh sides at the indices the reset settled (syncing/sides.h).
  static SyncingState after_reset(ResetComplete done);

  SyncingState(SyncingState&&) noexcept = default;
  SyncingState& operator=(SyncingState&&) = delete;

  // `max_chunk` bounds the data of an Update chunk.
  static runtime::Task<std::expected<NextMessageStep<SyncingState>, error::DocsMachineError>> next_message(
      SyncingState s, std::size_t max_chunk);
  static runtime::Task<std::expected<ReceiveStep<SyncingState>, error::DocsMachineError>> receive_message(
      SyncingState s, message::DocMessage m);

  // The inbound side first (a forced progress, or a received file's Ack or Nack), then the
  // outbound sequencer's own readiness.
  Readiness readiness() const;
  // An idle outbound sequencer with no trigger pending takes the event as its trigger.
  bool take_docs_event(const wakeup::DocumentsEvent& event);

  // "SyncingState { outbound: ..., inbound: ..., inner: Inner { ... } }".
  std::string debug() const;

  DocsMachineInternalState& inner() { return inner_; }
  const DocsMachineInternalState& inner() const { return inner_; }
  SyncingSides& sides() { return *sides_; }
  const SyncingSides& sides() const { return *sides_; }

 private:
  DocsMachineInternalState inner_;
  SyncingSidesPtr sides_;
};

// The error step of next_message and receive_message: a reset or a disable becomes the
// transition; anything else is logged (next_message only) and returned to the machine.
std::expected<Transition, error::DocsMachineError> handle_error(DocsMachineInternalState inner, error::Error e,
                                                               bool sending);

}  // namespace zelto::sync_docs::machine::syncing
