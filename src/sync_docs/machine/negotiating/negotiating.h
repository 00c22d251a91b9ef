#pragma once
// The first state of every session: one Progress in each direction resumes the stored streams.
// Ours tells the remote where our inbound stream stands (with the Ack or Nack of a file received
// before the session ended); the remote's tells us where our outbound stream stands. Once both
// halves are resumed the session moves to Syncing with both sequencers.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/error/machine_error.h"
#include "sync_docs/machine/inbound_sync/resume.h"
#include "sync_docs/machine/inbound_sync/sequencer.h"
#include "sync_docs/machine/inbound_sync/signals.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/machine/outbound_sync/resume.h"
#include "sync_docs/machine/outbound_sync/sequencer.h"
#include "sync_docs/machine/readiness.h"
#include "sync_docs/machine/transition.h"
#include "sync_docs/message/doc_message.h"

namespace zelto::sync_docs::machine::negotiating {

// What resume preparation hands to Negotiating.
struct ResumeResult {
  inbound_sync::InboundSequenceResumer inbound;
  outbound_sync::OutboundSequenceResumer outbound;
};

class NegotiatingState {
 public:
  using InboundHalf = std::variant<inbound_sync::InboundSequenceResumer, inbound_sync::InboundUpdateSequencer>;
  using OutboundHalf = std::variant<outbound_sync::OutboundSequenceResumer, outbound_sync::OutboundUpdateSequencer>;

  // In one metadata write transaction: the protocol check, the outbound and the inbound
  // reconciliation, the last-seen time; committed at the end, dropped on any failure.
  static runtime::Task<std::expected<ResumeResult, error::PrepareResumeError>> prepare_resume(
      DocsMachineInternalState& inner);

  NegotiatingState(DocsMachineInternalState inner, ResumeResult resume);
  // The halves of a session without stored streams (after its storage was reset).
  static NegotiatingState without_stored_streams(DocsMachineInternalState inner);

  NegotiatingState(NegotiatingState&&) noexcept = default;
  NegotiatingState& operator=(NegotiatingState&&) = delete;

  // Our first Progress (none once sent); into Syncing when the outbound half is resumed too.
  static runtime::Task<std::expected<NextMessageStep<NegotiatingState>, error::DocsMachineError>> next_message(
      NegotiatingState s);
  static runtime::Task<std::expected<ReceiveStep<NegotiatingState>, error::DocsMachineError>> receive_message(
      NegotiatingState s, message::DocMessage m);

  // Ready until our Progress was produced; then it waits for the remote's.
  Readiness readiness() const;
  bool inbound_resumed() const { return std::holds_alternative<inbound_sync::InboundUpdateSequencer>(inbound_); }
  bool outbound_resumed() const { return std::holds_alternative<outbound_sync::OutboundUpdateSequencer>(outbound_); }

  // "NegotiatingState { progress_received: false, progress_sent: true, inner: Inner { ... } }".
  std::string debug() const;

  DocsMachineInternalState& inner() { return inner_; }
  const DocsMachineInternalState& inner() const { return inner_; }

 private:
  using Signals = std::pair<inbound_sync::InboundSyncSignals, inbound_sync::InboundSyncSignaller>;
  NegotiatingState(DocsMachineInternalState inner, InboundHalf inbound, OutboundHalf outbound, Signals signals);

  DocsMachineInternalState inner_;
  InboundHalf inbound_;
  inbound_sync::InboundSyncSignals signals_;
  inbound_sync::InboundSyncSignaller signaller_;
  OutboundHalf outbound_;
};

}  // namespace zelto::sync_docs::machine::negotiating
