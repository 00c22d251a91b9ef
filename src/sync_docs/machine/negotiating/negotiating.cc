/*
 * Carries a session from its stored streams to the point where both directions can sync.
 * Preparation reconciles those streams in one transaction and yields two resumers, which the state
 * holds until each is exchanged for a sequencer. Producing our Progress exchanges the inbound one,
 * receiving the remote's exchanges the outbound one, and the two may happen in either order.
 * Whichever step comes second moves the internal state and both sequencers into Syncing. Both
 * steps take the state by value and hand it back, or a transition in its place, so a state passed
 * in must not be used again.
 */
#include "sync_docs/machine/negotiating/negotiating.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "sync_docs/machine/negotiating/protocol_check.h"
#include "sync_docs/machine/syncing/sides.h"
#include "sync_docs/metadata/records/session_state.h"
#include "time/instant.h"

namespace zelto::sync_docs::machine::negotiating {
namespace {

using Next = std::expected<NextMessageStep<NegotiatingState>, error::DocsMachineError>;
using Received = std::expected<ReceiveStep<NegotiatingState>, error::DocsMachineError>;

// An error that already wraps an unexpected failure is unwrapped first, so the cause is not nested
// a second time; any other error is wrapped whole.
error::DocsMachineError machine_failure(error::Error e) {
  if (e.kind() == error::Error::Kind::UnexpectedFailure && e.wrapped() != nullptr) {
    return error::DocsMachineError::unexpected_failure(*e.wrapped());
  }
  return error::DocsMachineError::unexpected_failure(error::wrap(std::move(e)));
}

// The directives of our first Progress cannot be read: a full id filter or an unreadable record
// means the stored session cannot go on and resets; anything else fails the session.
std::variant<error::ResetRequired, error::DocsMachineError> directive_failure(error::Error e) {
  // Reset is looked for first and passes on unchanged. Of the disable causes, a full id filter
  // alone becomes a reset; the others fall through to a machine failure and do not lead to
  // Disabled.
  if (const auto* reset = e.reset_required()) return *reset;
  if (const auto* disable = e.disable_required();
      disable != nullptr && disable->is<error::DisableRequired::IdFilterCapacityExceeded>()) {
    return error::ResetRequired::irrecoverable_session(error::wrap(*disable));
  }
  return machine_failure(std::move(e));
}

}  // namespace

runtime::Task<std::expected<ResumeResult, error::PrepareResumeError>> NegotiatingState::prepare_resume(
    DocsMachineInternalState& inner) {
  using Failure = std::unexpected<error::PrepareResumeError>;
  auto txn = co_await inner.documents_peer.metadata().write_transaction();
  if (!txn) co_return Failure(error::PrepareResumeError::from(std::move(txn.error())));
  // Runs ahead of both reconciliations, so stored streams are not touched for a session whose
  // protocol does not pass.
  auto checked = co_await check_protocol(*txn, inner.protocol_version, inner.local_flags, inner.remote_flags);
  if (!checked) co_return Failure(std::move(checked.error()));
  const storage::ClaimedSessionStorage& storage = inner.documents_peer.session_storage();
  auto outbound = co_await outbound_sync::OutboundSequenceResumer::prepare_resume(*txn, storage);
  if (!outbound) co_return Failure(std::move(outbound.error()));
  auto inbound = co_await inbound_sync::InboundSequenceResumer::prepare_resume(*txn, storage);
  if (!inbound) co_return Failure(std::move(inbound.error()));
  auto seen = co_await metadata::set_last_seen(*txn, time::wall_clock());
  if (!seen) co_return Failure(error::PrepareResumeError::from(std::move(seen.error())));
  auto committed = co_await txn->commit();
  if (!committed) co_return Failure(error::PrepareResumeError::from(std::move(committed.error())));
  // The resumers are handed out only after the commit succeeded, so a session does not go on from
  // a position that storage failed to keep.
  co_return ResumeResult{std::move(*inbound), std::move(*outbound)};
}

NegotiatingState::NegotiatingState(DocsMachineInternalState inner, InboundHalf inbound, OutboundHalf outbound,
                                   Signals signals)
    : inner_(std::move(inner)),
      inbound_(std::move(inbound)),
      signals_(std::move(signals.first)),
      signaller_(std::move(signals.second)),
      outbound_(std::move(outbound)) {}

NegotiatingState::NegotiatingState(DocsMachineInternalState inner, ResumeResult resume)
    : NegotiatingState(std::move(inner), InboundHalf(std::move(resume.inbound)),
                       OutboundHalf(std::move(resume.outbound)), inbound_sync::signaller(inner.protocol_version)) {}

NegotiatingState NegotiatingState::without_stored_streams(DocsMachineInternalState inner) {
  // Reads the protocol version while inner still holds its contents, before the move below.
  auto signals = inbound_sync::signaller(inner.protocol_version);
  return NegotiatingState(
      std::move(inner),
      InboundHalf(inbound_sync::InboundSequenceResumer::fresh()),
      OutboundHalf(outbound_sync::OutboundSequenceResumer(std::nullopt)), std::move(signals));
}

namespace {

// Both halves resumed: on to Syncing with both sequencers.
Transition to_syncing(NegotiatingState& s, inbound_sync::InboundUpdateSequencer inbound,
                      inbound_sync::InboundSyncSignals signals, outbound_sync::OutboundUpdateSequencer outbound,
                      inbound_sync::InboundSyncSignaller signaller) {
  // Empties the inner state of s, so callers return right after this call and do not touch s
  // again.
  return ToSyncing{std::move(s.inner()),
                   make_sides(std::move(inbound), std::move(signals), std::move(outbound), std::move(signaller))};
}

}  // namespace

runtime::Task<Next> NegotiatingState::next_message(NegotiatingState s) {
  std::optional<message::DocMessage> m;
  // The resumer is present until our Progress has been built. A later call skips this block and
  // leaves m empty, which is how the Progress goes out once.
  if (auto* resumer = std::get_if<inbound_sync::InboundSequenceResumer>(&s.inbound_)) {
    auto resumed = co_await inbound_sync::InboundSequenceResumer::resume(std::move(*resumer), s.inner_);
    if (!resumed) {
      if (const auto* reset = resumed.error().reset_required()) {
        co_return NextMessageStep<NegotiatingState>{Transition(ToResetting{std::move(s.inner_), error::ResetCause(*reset)}),
                                                    std::nullopt};
      }
      co_return std::unexpected(machine_failure(std::move(resumed.error())));
    }
    auto [decision, inbound] = std::move(*resumed);
    // Taken before the decision is moved into the message, because the directives depend on
    // whether this Progress refuses a file.
    const bool nack = std::holds_alternative<message::NackPayload>(decision);
    auto directives = co_await s.inner_.documents_peer.infer_directives(nack);
    if (!directives) {
      auto failure = directive_failure(std::move(directives.error()));
      if (auto* reset = std::get_if<error::ResetRequired>(&failure)) {
        co_return NextMessageStep<NegotiatingState>{
            Transition(ToResetting{std::move(s.inner_), error::ResetCause(std::move(*reset))}), std::nullopt};
      }
      co_return std::unexpected(std::move(std::get<error::DocsMachineError>(failure)));
    }
    m.emplace(message::ProgressPayload{std::move(decision), std::move(*directives)});
    // Done last, after the directives were read. From here on inbound_resumed() is true, so
    // readiness() turns from Ready to waiting.
    s.inbound_.emplace<inbound_sync::InboundUpdateSequencer>(std::move(inbound));
  }
  // The remote's Progress came first. The inbound half is a sequencer by now, so the std::get
  // cannot throw, and m travels beside the transition so that our Progress is still sent.
  if (auto* outbound = std::get_if<outbound_sync::OutboundUpdateSequencer>(&s.outbound_)) {
    auto& inbound = std::get<inbound_sync::InboundUpdateSequencer>(s.inbound_);
    auto t = to_syncing(s, std::move(inbound), std::move(s.signals_), std::move(*outbound), std::move(s.signaller_));
    co_return NextMessageStep<NegotiatingState>{std::move(t), std::move(m)};
  }
  co_return NextMessageStep<NegotiatingState>{std::move(s), std::move(m)};
}

runtime::Task<Received> NegotiatingState::receive_message(NegotiatingState s, message::DocMessage m) {
  auto& v = m.variant();
  if (auto* p = std::get_if<message::ProgressPayload>(&v)) {
    auto* resumer = std::get_if<outbound_sync::OutboundSequenceResumer>(&s.outbound_);
    // The outbound half is already a sequencer when the remote sends a second Progress before ours
    // was produced; that fails the session.
    if (resumer == nullptr) co_return std::unexpected(error::DocsMachineError::out_of_order_message("Progress"));
    auto resumed = co_await outbound_sync::OutboundSequenceResumer::process_initial_progress(std::move(*resumer), *p,
                                                                                            s.inner_);
    if (!resumed) {
      error::Error e = std::move(resumed.error());
      // The remote's position does not fit what we stored. With file i in flight, an Ack of i+1 at
      // offset 0 resumes with i+1 as the next index, while an Ack of i+2 names a file never sent
      // and resets.
      if (const auto* reset = e.reset_required()) {
        co_return ReceiveStep<NegotiatingState>(Transition(ToResetting{std::move(s.inner_), error::ResetCause(*reset)}));
      }
      if (const auto* disable = e.disable_required()) {
        co_return ReceiveStep<NegotiatingState>(Transition(ToDisabled{std::move(s.inner_), DisableCause{*disable}}));
      }
      co_return std::unexpected(machine_failure(std::move(e)));
    }
    // Our Progress is already out, so this was the last missing half. Otherwise the sequencer is
    // kept below and next_message makes the transition.
    if (auto* inbound = std::get_if<inbound_sync::InboundUpdateSequencer>(&s.inbound_)) {
      co_return ReceiveStep<NegotiatingState>(
          to_syncing(s, std::move(*inbound), std::move(s.signals_), std::move(*resumed), std::move(s.signaller_)));
    }
    s.outbound_.emplace<outbound_sync::OutboundUpdateSequencer>(std::move(*resumed));
    co_return ReceiveStep<NegotiatingState>(std::move(s));
  }
  // A remote following these same states sends updates only after its own Progress, and after
  // receiving ours. With messages delivered in order we have left Negotiating by then.
  if (std::holds_alternative<message::UpdatePayload>(v)) {
    co_return std::unexpected(error::DocsMachineError::out_of_order_message("Update"));
  }
  if (std::holds_alternative<message::UpdateCanceledPayload>(v)) {
    co_return std::unexpected(error::DocsMachineError::out_of_order_message("UpdateCanceled"));
  }
  // Accepted whichever halves are resumed; both are dropped and only the inner state goes on.
  if (auto* reset = std::get_if<message::ResetPayload>(&v)) {
    co_return ReceiveStep<NegotiatingState>(
        Transition(ToResetting{std::move(s.inner_), error::ResetCause(std::move(*reset))}));
  }
  // The four other payloads returned above, so this must be a Disable. A payload type added to the
  // variant needs its own branch before this line, or std::get throws.
  auto& disable = std::get<message::DisablePayload>(v);
  co_return ReceiveStep<NegotiatingState>(
      Transition(ToDisabled{std::move(s.inner_), DisableCause{std::move(disable.reason)}}));
}

// Depends on the inbound half alone: having the remote's Progress does not end our duty to send
// ours. Both halves resumed is not seen here, since that step already left for Syncing.
Readiness NegotiatingState::readiness() const {
  if (!inbound_resumed()) return Ready{};
  return NotReady{std::nullopt, WaitKind::AwaitMessage};
}

// The names cross over: the remote's Progress resumes our outbound half, and sending ours resumes
// the inbound half.
std::string NegotiatingState::debug() const {
  return fmt::format("NegotiatingState {{ progress_received: {}, progress_sent: {}, inner: {} }}", outbound_resumed(),
                     inbound_resumed(), inner_.debug());
}

}  // namespace zelto::sync_docs::machine::negotiating
