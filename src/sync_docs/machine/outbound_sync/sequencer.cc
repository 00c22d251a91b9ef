/*
 * Drives one outbound stream as a variant of states that are tied together by the stream index.
 * Events become a pending trigger while the stream is idle; next_message turns that trigger into a
 * cycle, has the file created and sends it in chunks; receive_progress matches the remote's answer
 * against the index and settles the file. The async steps take the sequencer by value and hand
 * back the next one, so a caller must keep the returned value and has none left after an error.
 * Pointers into the variant die once state_ is reassigned, so parts still needed are first moved
 * into locals.
 */
#include "sync_docs/machine/outbound_sync/sequencer.h"

#include <fmt/format.h>

#include "logging/panic.h"
#include "sync_docs/cause/dyn.h"
#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/machine/gates.h"

namespace zelto::sync_docs::machine::outbound_sync {

namespace {

using error::Error;
using error::ResetRequired;
using error::SessionDiscontinuity;

std::string debug_instant(const std::optional<time::Instant>& i) { return i ? "Some(" + i->debug() + ")" : "None"; }

// Prints the length of the checksum instead of its bytes, so two metas that differ only in
// checksum content give the same text.
std::string debug_meta(const metadata::SendingUpdateFileMeta& m) {
  return fmt::format("SendingUpdateFileMeta {{ total_size: {}, checksum: {} bytes, can_be_nacked: {}, canceled: {} }}",
                     m.total_size, m.checksum.bytes.size(), m.ack_handling.can_be_nacked, m.canceled);
}

Error unexpected_progress_index(std::uint64_t received, std::uint64_t expected) {
  return ResetRequired(SessionDiscontinuity(SessionDiscontinuity::UnexpectedProgressIndex{received, expected}));
}

}  // namespace

std::string OutboundUpdateStart::debug() const {
  if (const auto* c = std::get_if<Created>(&v)) return "Created(" + c->at.debug() + ")";
  return "Resumed";
}

// The deadline itself already counts as reached, and without a deadline a pending trigger may
// start at once. The clock is read on each call, so two calls in a row can disagree;
// take_activating decides by its own call and not by an earlier answer.
bool OutboundWait::can_activate() const {
  if (!pending_trigger) return false;
  return !delay_deadline || time::Instant::now() >= *delay_deadline;
}

std::optional<OutboundCycle> OutboundWait::take_activating() {
  if (!can_activate()) return std::nullopt;
  OutboundTriggerInfo trigger = std::move(*pending_trigger);
  pending_trigger.reset();
  // Records how long the deadline held the trigger back, for example 2 s for a trigger observed at
  // 10 s with a deadline at 12 s. It measures up to the deadline and not up to now, and a
  // delayed_by that is already set is kept. A deadline at or before the observed time counts as no
  // delay.
  if (delay_deadline && *delay_deadline > trigger.observed_time && !trigger.delayed_by) {
    trigger.delayed_by = delay_deadline->duration_since(trigger.observed_time);
  }
  delay_deadline.reset();
  return std::move(trigger).into_cycle(next_index);
}

// Starts in Activating and not in Idle, with no retry_at, so the first next_message goes straight
// to creating the file.
OutboundUpdateSequencer OutboundUpdateSequencer::begin(std::uint64_t index) {
  auto trigger = OutboundTriggerInfo::triggered_now(OutboundTrigger{OutboundTrigger::BeginSync{}});
  return OutboundUpdateSequencer(OutboundActivating{std::move(trigger).into_cycle(OutboundIndexInfo::initial(index)),
                                                    std::nullopt, CreationRetryBackoff{}});
}

// For Idle and Activating this is a file that has not been created yet, for the other states the
// file in flight; receive_progress builds its expected index on that difference. A state added to
// the variant without an overload here fails to compile.
OutboundIndexInfo OutboundUpdateSequencer::index_info() const {
  struct V {
    OutboundIndexInfo operator()(const OutboundWait& s) const { return s.next_index; }
    OutboundIndexInfo operator()(const OutboundActivating& s) const { return s.cycle.index; }
    OutboundIndexInfo operator()(const OutboundActive& s) const { return s.cycle.index; }
    OutboundIndexInfo operator()(const OutboundCanceled& s) const { return s.cycle.index; }
    OutboundIndexInfo operator()(const AwaitingAck& s) const { return s.cycle.index; }
  };
  return std::visit(V{}, state_);
}

// The tests compare this text before and after a call to show that a state did not change. It
// leaves out Activating's retry back-off and AwaitingAck's companion check, so a change in those
// alone does not show.
std::string OutboundUpdateSequencer::debug() const {
  struct V {
    std::string operator()(const OutboundWait& s) const {
      return fmt::format("Idle {{ next_index: {}, pending_trigger: {}, delay_deadline: {} }}", s.next_index.to_string(),
                         s.pending_trigger ? "Some(" + s.pending_trigger->debug() + ")" : std::string("None"),
                         debug_instant(s.delay_deadline));
    }
    std::string operator()(const OutboundActivating& s) const {
      return fmt::format("Activating {{ cycle: {}, retry_at: {} }}", s.cycle.debug(), debug_instant(s.retry_at));
    }
    std::string operator()(const OutboundActive& s) const {
      return fmt::format("Active {{ cycle: {}, update: {{ meta: {}, offset: {}, offset_acked: {} }}, start: {} }}",
                         s.cycle.debug(), debug_meta(s.update.meta), s.update.streamer.offset(),
                         s.update.offset_acked, s.start.debug());
    }
    std::string operator()(const OutboundCanceled& s) const {
      return fmt::format("Canceled {{ cycle: {}, update: {}, start: {} }}", s.cycle.debug(), debug_meta(s.meta),
                         s.start.debug());
    }
    std::string operator()(const AwaitingAck& s) const {
      return fmt::format("AwaitingAck {{ cycle: {}, update_meta: {}, update_access: {}, start: {}, last_active: {} }}",
                         s.cycle.debug(), debug_meta(s.update_meta),
                         s.update_access ? s.update_access->path().string() : std::string("None"), s.start.debug(),
                         s.last_active.debug());
    }
  };
  return std::visit(V{}, state_);
}

// Idle and Activating yield only the indices and no update. Only Active supplies an acknowledged
// offset; for the other states offset_acked keeps the record's default.
metadata::OutboundStreamMeta OutboundUpdateSequencer::to_outbound_stream_meta() const {
  const OutboundIndexInfo info = index_info();
  metadata::OutboundStreamMeta m;
  m.initial_index = info.initial_index;
  m.index = info.file_index();
  if (const auto* a = std::get_if<OutboundActive>(&state_)) {
    m.offset_acked = a->update.offset_acked;
    m.update = a->update.meta;
  } else if (const auto* c = std::get_if<OutboundCanceled>(&state_)) {
    m.update = c->meta;
  } else if (const auto* w = std::get_if<AwaitingAck>(&state_)) {
    m.update = w->update_meta;
  }
  return m;
}

Readiness OutboundUpdateSequencer::readiness() const {
  if (const auto* idle = std::get_if<OutboundWait>(&state_)) {
    if (!idle->pending_trigger) return NotReady{std::nullopt, WaitKind::AwaitEvent};
    if (idle->can_activate()) return Ready{true};
    // With a trigger pending, can_activate fails only on a deadline still ahead, so the deadline
    // handed out here is set.
    return NotReady{idle->delay_deadline, WaitKind::AwaitDeadline};
  }
  if (const auto* act = std::get_if<OutboundActivating>(&state_)) {
    if (act->retry_at && time::Instant::now() < *act->retry_at) return NotReady{act->retry_at, WaitKind::AwaitDeadline};
    return Ready{};
  }
  if (std::holds_alternative<AwaitingAck>(state_)) return NotReady{std::nullopt, WaitKind::AwaitMessage};
  // Active and Canceled end up here. For Canceled, Ready does not promise a message from
  // next_message, which returns that state unchanged; send_canceled is the step that moves it on.
  return Ready{};
}

// The first trigger wins: while one is pending, or while a file is being created or in flight, the
// event is dropped and not queued. After an acknowledged file the stream starts its idle phase
// with a CycleEnded trigger, so the next cycle does not depend on a dropped event.
bool OutboundUpdateSequencer::take_docs_event(const wakeup::DocumentsEvent& event) {
  auto* idle = std::get_if<OutboundWait>(&state_);
  if (idle == nullptr || idle->pending_trigger) return false;
  idle->pending_trigger = OutboundTriggerInfo::from_observed_docs_event(event);
  return true;
}

void OutboundUpdateSequencer::on_directives_applied(bool changed) {
  auto* idle = std::get_if<OutboundWait>(&state_);
  if (!changed || idle == nullptr || idle->pending_trigger) return;
  idle->pending_trigger = OutboundTriggerInfo::triggered_now(OutboundTrigger{OutboundTrigger::ReceivedDirectives{}});
}

// The index goes into the trigger only as the cause of the cycle; next_index, and with it the
// outbound position, stays as it is.
void OutboundUpdateSequencer::inbound_update_applied(message::UpdateFileIndex index) {
  auto* idle = std::get_if<OutboundWait>(&state_);
  if (idle == nullptr || idle->pending_trigger) return;
  idle->pending_trigger =
      OutboundTriggerInfo::triggered_now(OutboundTrigger{OutboundTrigger::ReceivedUpdate{index.value()}});
}

// Falls through the states in order, so one call can go from Idle to the first chunk. A stage that
// cannot go on returns the sequencer with no message, which is not an error; readiness then tells
// what to wait for.
runtime::Task<error::Result<std::pair<OutboundUpdateSequencer, std::optional<message::DocMessage>>>>
OutboundUpdateSequencer::next_message(OutboundUpdateSequencer s, DocsMachineInternalState& inner,
                                      const inbound_sync::InboundSyncSignaller& signaller, std::size_t max_chunk) {
  using Out = std::pair<OutboundUpdateSequencer, std::optional<message::DocMessage>>;
  // Idle -> Activating
  if (auto* idle = std::get_if<OutboundWait>(&s.state_)) {
    std::optional<OutboundCycle> cycle = idle->take_activating();
    if (!cycle) co_return Out{std::move(s), std::nullopt};
    // The cycle is in a local by now, since this assignment destroys the Idle state that idle
    // points to.
    s.state_ = OutboundActivating{std::move(*cycle), std::nullopt, CreationRetryBackoff{}};
  }
  // Activating -> Active (or Idle, or Activating again after an interruption)
  if (auto* act = std::get_if<OutboundActivating>(&s.state_)) {
    // The retry time is enforced here as well as in readiness, so an early call cannot cut the
    // back-off short.
    if (act->retry_at && time::Instant::now() < *act->retry_at) co_return Out{std::move(s), std::nullopt};
    const auto policy = derive_fsync_policy(*inner.registry.get<configuration::ParameterStore>());
    // generate_update consumes the state. Until its result replaces s, s holds a moved-from
    // Activating, which must not be returned; on an error it is dropped.
    OutboundActivating activating = std::move(*act);
    auto generated = co_await generate_update(std::move(activating), inner, signaller, policy);
    if (!generated) co_return std::unexpected(std::move(generated.error()));
    s = std::move(*generated);
    // Idle here means there was nothing to send, Activating that the creation was interrupted;
    // neither has a chunk to give.
    if (!std::holds_alternative<OutboundActive>(s.state_)) co_return Out{std::move(s), std::nullopt};
  }
  if (std::holds_alternative<OutboundCanceled>(s.state_)) {
    ZLOG_DEBUG(kOutboundTarget, "attempted to send next chunk of a canceled update");
    co_return Out{std::move(s), std::nullopt};
  }
  auto* active = std::get_if<OutboundActive>(&s.state_);
  // Idle, Activating and Canceled are dealt with above, so a null pointer means AwaitingAck, where
  // nothing is left to send.
  if (active == nullptr) co_return Out{std::move(s), std::nullopt};

  auto chunk = co_await active->update.streamer.next_chunk(max_chunk);
  if (!chunk) co_return std::unexpected(stream_error_while_sending(std::move(chunk.error())));
  // Happens when a file is resumed at its end, such as offset 25 of 25. The payload then carries
  // offset 25 and no bytes, and the state still moves on to AwaitingAck.
  if (chunk->bytes.empty()) {
    ZLOG_INFO(kOutboundTarget, "sending an empty update chunk to trigger remote peer to process current fully-sent update file");
  }
  // Built before the state changes below, because it reads the index and the total size through
  // active.
  auto payload = message::UpdatePayload::try_new(active->cycle.index.file_index(), chunk->offset,
                                                 active->update.streamer.total_size(),
                                                 message::ChunkBytes(std::move(chunk->bytes)));
  if (!payload) {
    co_return std::unexpected(
        Error::unexpected_failure(error::dyn_error("Attempted to send invalid update payload: " + payload.error().to_string())));
  }
  // The last chunk ends the sending within the same call: a 25-byte file with max_chunk 10 gives
  // 10, 10 and 5 bytes, and the third call already returns AwaitingAck along with its message.
  if (!chunk->more) {
    OutboundActive done = std::move(*active);
    // This refers into done, so done has to outlive both the start of the check and the assignment
    // below.
    const storage::UpdateFile& file = done.update.streamer.file();
    // The remote takes a while to integrate the file: the companion's check is made meanwhile
    // rather than after the Ack, which the next file waits for.
    auto check = documents_peer::DocumentsPeer::start_companion_check(file, done.update.meta.checksum);
    // The check has read the checksum from done.update.meta, so it must be started before the meta
    // is moved here. After this assignment active no longer points to a live object.
    s.state_ = AwaitingAck{std::move(done.cycle), std::move(done.update.meta), file, std::move(done.start),
                           time::Instant::now(), CompanionCheckAhead(std::move(check))};
  }
  co_return Out{std::move(s), message::DocMessage(std::move(*payload))};
}

// Callers must test is_canceled first, as a sequencer in another state ends in a panic and not in
// an error result.
std::pair<OutboundUpdateSequencer, message::UpdateCanceledPayload> OutboundUpdateSequencer::send_canceled(
    OutboundUpdateSequencer s) {
  auto* c = std::get_if<OutboundCanceled>(&s.state_);
  if (c == nullptr) zelto::panic("UpdateCanceled asked of an outbound side that has no canceled file");
  OutboundCanceled canceled = std::move(*c);
  // The index is read before the cycle is moved into the new state.
  const message::UpdateCanceledPayload payload{canceled.cycle.index.file_index()};
  s.state_ = AwaitingAck{std::move(canceled.cycle), std::move(canceled.meta), std::move(canceled.file),
                         std::move(canceled.start), time::Instant::now(), {}};
  return {std::move(s), payload};
}

// The index names the position the remote has reached. With file 7 in flight, Ack 7 at offset 600
// is a partial acknowledgement, Ack 8 at offset 0 says that file 7 is done, and Nack 8 rejects
// file 7 as a whole.
runtime::Task<error::Result<OutboundUpdateSequencer>> OutboundUpdateSequencer::receive_progress(
    OutboundUpdateSequencer s, const message::ProgressDecision& decision,
    std::span<const message::ProgressDirective> travelling, DocsMachineInternalState& inner) {
  const auto* ack = std::get_if<message::AckPayload>(&decision);
  const auto* nack = std::get_if<message::NackPayload>(&decision);
  // 1. A Progress that names no file.
  if (ack != nullptr && !ack->index) {
    if (gates::kAckWithoutIndexForgetsSession.allows(inner.protocol_version)) {
      co_return std::unexpected(Error(ResetRequired::session_forgotten_by_remote_peer(s.index_info().index)));
    }
    co_return std::move(s);
  }
  const std::uint64_t p = ack != nullptr ? ack->index->value() : nack->index.value();
  const std::uint64_t offset = ack != nullptr ? ack->offset : 0;
  // Offset 0 goes with an index whose file has not begun, so with the next index it marks the
  // current file as finished. A Nack has no offset and counts as whole.
  const bool whole = nack != nullptr || offset == 0;

  // 2. Redundancy, recorded before any check.
  std::optional<BackoffAction> backoff;
  std::optional<float> redundancy;
  if (ack != nullptr && ack->redundancy) {
    redundancy = ack->redundancy->value();
    diagnostics::sync_metrics::SENT_UPDATE_REDUNDANCY.record(static_cast<double>(*redundancy));
    // Only process_acknowledgment receives this action; a partial acknowledgement records the
    // metric and drops the back-off.
    backoff = delay_moderator(inner).redundancy_backoff_action(*redundancy);
  }
  Acknowledgment verdict{nack != nullptr, nack != nullptr ? nack->reason : limited_text::LimitedText{}, redundancy};

  // 3. By state.
  if (std::holds_alternative<OutboundWait>(s.state_) || std::holds_alternative<OutboundActivating>(s.state_)) {
    // No file is in flight, so the only fitting answer repeats the position already reached: at
    // next index 8, Ack 8 at offset 0 or Nack 8 changes nothing, while 7 and 9 are refused. The
    // index is tested before the offset, so Ack 9 at offset 5 reports the index error.
    const std::uint64_t next = s.index_info().index;
    if (p != next) co_return std::unexpected(unexpected_progress_index(p, next));
    if (!whole) {
      co_return std::unexpected(Error(ResetRequired::data_verification_failure(error::dyn_error(
          fmt::format("received partial acknowledgement for a sending update file that has not yet been created: "
                      "acked_offset = {}",
                      offset)))));
    }
    co_return std::move(s);
  }

  const std::uint64_t v = s.index_info().index;
  const std::uint64_t after = v + 1;  // wraps at the largest index, as the stream's indices do
  if (auto* active = std::get_if<OutboundActive>(&s.state_)) {
    if (p == v) {
      ZLOG_DEBUG(kOutboundTarget, "received partial acknowledgement for update file", logging::field("index", p),
                 logging::field("offset", offset));
      // The bound is what was sent and not the file's size: with 1000 of 2000 bytes sent, offset
      // 1000 passes and 1001 resets.
      const std::uint64_t sent = active->update.streamer.offset();
      if (offset > sent) {
        co_return std::unexpected(Error(ResetRequired(
            SessionDiscontinuity(SessionDiscontinuity::UnexpectedProgressOffset{v, offset, sent}))));
      }
      active->update.offset_acked = offset;
      co_return std::move(s);
    }
    // The remote may settle the file before its last chunk is sent. Leaving Active gives up the
    // streamer, so no further chunk follows.
    if (p == after && whole) {
      ZLOG_DEBUG(kOutboundTarget, "received early acknowledgment for update file", logging::field("index", v));
      OutboundActive a = std::move(*active);
      // Goes straight to process_acknowledgment without becoming the sequencer's state. The
      // companion check is started only with the last chunk, so its slot is empty here.
      AwaitingAck awaiting{std::move(a.cycle), std::move(a.update.meta), a.update.streamer.file(), std::move(a.start),
                           time::Instant::now(), {}};
      co_return co_await process_acknowledgment(std::move(awaiting), std::move(verdict), backoff, travelling, inner);
    }
    co_return std::unexpected(unexpected_progress_index(p, after));
  }
  if (auto* canceled = std::get_if<OutboundCanceled>(&s.state_)) {
    // A canceled state keeps no offset, so the received one is only logged and the sequencer goes
    // back unchanged.
    if (p == v) {
      ZLOG_DEBUG(kOutboundTarget, "received partial acknowledgement for canceled update file", logging::field("index", p),
                 logging::field("offset", offset));
      co_return std::move(s);
    }
    if (p == after && whole) {
      ZLOG_DEBUG(kOutboundTarget, "received early acknowledgment for canceled update file", logging::field("index", v));
      OutboundCanceled c = std::move(*canceled);
      AwaitingAck awaiting{std::move(c.cycle), std::move(c.meta), std::move(c.file), std::move(c.start),
                           time::Instant::now(), {}};
      co_return co_await process_acknowledgment(std::move(awaiting), std::move(verdict), backoff, travelling, inner);
    }
    co_return std::unexpected(unexpected_progress_index(p, after));
  }
  // The four other states have returned above, so std::get cannot throw here.
  auto& awaiting = std::get<AwaitingAck>(s.state_);
  if (p == after && whole) {
    // Moving keeps the companion check that was started with the last chunk; a copy of the state
    // would start without it.
    AwaitingAck a = std::move(awaiting);
    co_return co_await process_acknowledgment(std::move(a), std::move(verdict), backoff, travelling, inner);
  }
  co_return std::unexpected(unexpected_progress_index(p, after));
}

std::shared_ptr<diagnostics::DocsDiagnostics> docs_diagnostics(const DocsMachineInternalState& inner) {
  return inner.registry.try_get<diagnostics::DocsDiagnostics>();
}

// Builds a new moderator on each call from the store the registry holds at that moment.
DelayModerator delay_moderator(const DocsMachineInternalState& inner) {
  return DelayModerator(inner.registry.try_get<configuration::ParameterStore>());
}

}  // namespace zelto::sync_docs::machine::outbound_sync
