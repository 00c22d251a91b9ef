#pragma once
// The outbound stream of one session: which file is in flight and how far it got, what starts the
// next cycle, and what a received Progress does to it.
//
//   Idle --take_activating--> Activating --created--> Active --all sent--> AwaitingAck --ack--> Idle
//                               |   ^ interrupted (retried after a back-off)       ^
//                               +---+-- nothing to send --> Idle                   |
//   Active --early ack--> AwaitingAck;  Canceled --UpdateCanceled sent / early ack--+
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "runtime/task.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/error/error.h"
#include "sync_docs/machine/inbound_sync/signals.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/machine/outbound_sync/delay.h"
#include "sync_docs/machine/outbound_sync/streamer.h"
#include "sync_docs/machine/outbound_sync/triggers.h"
#include "sync_docs/machine/readiness.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/metadata/records/stream_meta.h"
#include "sync_docs/storage/layout.h"
#include "sync_docs/wakeup/event.h"
#include "time/instant.h"

namespace zelto::sync_docs::machine::outbound_sync {

// Where the file in flight came from: created by this session (with what the cycle record needs
// of it), or taken over from stored state.
struct OutboundUpdateStart {
  struct Created {
    time::Instant at;
    std::uint64_t diff_count = 0;
    std::optional<std::uint64_t> start_commit_id;
    std::optional<std::uint64_t> end_commit_id;
  };
  struct Resumed {};
  std::variant<Created, Resumed> v;

  // "Created(<instant>)" or "Resumed".
  std::string debug() const;
};

// The file being sent: its stored sending meta, the reader over it, and the offset the remote
// acknowledged so far.
struct OutboundUpdate {
  metadata::SendingUpdateFileMeta meta;
  OutboundStreamer streamer;
  std::uint64_t offset_acked = 0;
};

// Idle: no file in flight.
struct OutboundWait {
  OutboundIndexInfo next_index;
  std::optional<OutboundTriggerInfo> pending_trigger;
  std::optional<time::Instant> delay_deadline;

  // A trigger is pending and its deadline (if any) has come.
  bool can_activate() const;
  // The new cycle when can_activate holds (the trigger taken, with how long the deadline held it
  // back); otherwise none and nothing changes.
  std::optional<OutboundCycle> take_activating();
};

struct OutboundActivating {
  OutboundCycle cycle;
  // After an interrupted creation: no new attempt before `retry_at`.
  std::optional<time::Instant> retry_at;
  CreationRetryBackoff retry;
};

struct OutboundActive {
  OutboundCycle cycle;
  OutboundUpdate update;
  OutboundUpdateStart start;
};

// The file in flight was canceled locally; `file` is none when it was already gone.
struct OutboundCanceled {
  OutboundCycle cycle;
  metadata::SendingUpdateFileMeta meta;
  std::optional<storage::UpdateFile> file;
  OutboundUpdateStart start;
};

// The check of a sent file's companion that its Ack makes, started when the file was sent whole.
// It belongs to one state: a copy of the state starts without it, and the copy's Ack makes the
// check itself.
struct CompanionCheckAhead {
  std::optional<documents_peer::CompanionCheck> handle;

  CompanionCheckAhead() = default;
  explicit CompanionCheckAhead(documents_peer::CompanionCheck started) : handle(std::move(started)) {}
  CompanionCheckAhead(const CompanionCheckAhead&) noexcept {}
  CompanionCheckAhead& operator=(const CompanionCheckAhead&) noexcept {
    handle.reset();
    return *this;
  }
  CompanionCheckAhead(CompanionCheckAhead&&) noexcept = default;
  CompanionCheckAhead& operator=(CompanionCheckAhead&&) noexcept = default;
};

struct AwaitingAck {
  OutboundCycle cycle;
  metadata::SendingUpdateFileMeta update_meta;
  // None when the file was canceled implicitly (it was gone when the session resumed).
  std::optional<storage::UpdateFile> update_access;
  OutboundUpdateStart start;
  time::Instant last_active;
  CompanionCheckAhead companion_check;
};

class OutboundUpdateSequencer {
 public:
  using State = std::variant<OutboundWait, OutboundActivating, OutboundActive, OutboundCanceled, AwaitingAck>;

  explicit OutboundUpdateSequencer(State s) : state_(std::move(s)) {}
  OutboundUpdateSequencer(OutboundUpdateSequencer&&) noexcept = default;
  OutboundUpdateSequencer& operator=(OutboundUpdateSequencer&&) noexcept = default;

  // Activating at `index` (initial and current), triggered by BeginSync now.
  static OutboundUpdateSequencer begin(std::uint64_t index);

  const State& state() const noexcept { return state_; }
  State& state() noexcept { return state_; }
  bool is_idle() const noexcept { return std::holds_alternative<OutboundWait>(state_); }
  bool is_canceled() const noexcept { return std::holds_alternative<OutboundCanceled>(state_); }
  // The index of the file in flight, or of the next file when idle.
  OutboundIndexInfo index_info() const;

  // "Idle { next_index: 7(initial), pending_trigger: ..., delay_deadline: ... }" and the like.
  std::string debug() const;
  metadata::OutboundStreamMeta to_outbound_stream_meta() const;

  // Something to do now (Ready; `activation` when an idle side would start a cycle), a deadline
  // to wait for (a pending trigger held back, or an interrupted creation's retry), or an event.
  Readiness readiness() const;

  // Idle with no trigger pending: the event becomes the trigger. False when it was dropped.
  bool take_docs_event(const wakeup::DocumentsEvent& event);
  // Idle with no trigger pending and `changed`: ReceivedDirectives becomes the trigger.
  void on_directives_applied(bool changed);
  // Idle with no trigger pending: ReceivedUpdate {index} becomes the trigger.
  void inbound_update_applied(message::UpdateFileIndex index);

  // Idle -> Activating -> Active chain within one call: a cycle is taken when the gate allows, its
  // file created, and the first chunk yielded. A Canceled sequencer is returned unchanged with no
  // message (the Syncing state decides what a canceled file means for its protocol version).
  static runtime::Task<error::Result<std::pair<OutboundUpdateSequencer, std::optional<message::DocMessage>>>>
  next_message(OutboundUpdateSequencer s, DocsMachineInternalState& inner,
               const inbound_sync::InboundSyncSignaller& signaller, std::size_t max_chunk);

  // Canceled -> AwaitingAck (last active now), with the message that tells the remote. Any other
  // state is a broken invariant.
  static std::pair<OutboundUpdateSequencer, message::UpdateCanceledPayload> send_canceled(OutboundUpdateSequencer s);

  // The remote's Progress. `travelling` are the directives that go with an acknowledgement to the
  // documents peer (protocol versions where they are not applied separately).
  static runtime::Task<error::Result<OutboundUpdateSequencer>> receive_progress(
      OutboundUpdateSequencer s, const message::ProgressDecision& decision,
      std::span<const message::ProgressDirective> travelling, DocsMachineInternalState& inner);

 private:
  State state_;
};

// ---- the steps of the states (create.cc, ack.cc); exposed for the sequencer and its tests

// Creates the cycle's update file: Active on it, Idle (same index, throttle deadline) when there
// is nothing to send, or Activating again with a retry deadline after an interruption. The new
// outbound position is committed with the last-seen time in every case.
runtime::Task<error::Result<OutboundUpdateSequencer>> generate_update(OutboundActivating activating,
                                                                     DocsMachineInternalState& inner,
                                                                     const inbound_sync::InboundSyncSignaller& signaller,
                                                                     OutboundUpdateFsyncPolicy policy);

// The remote's verdict on the awaited file.
struct Acknowledgment {
  bool is_nack = false;
  limited_text::LimitedText nack_reason;
  std::optional<float> redundancy;
};

// Lets the documents peer apply the verdict (the file verified against its stored checksum
// first), commits the next position, then removes the file; Idle at the next index with a
// CycleEnded trigger and the throttle / back-off deadline.
runtime::Task<error::Result<OutboundUpdateSequencer>> process_acknowledgment(
    AwaitingAck awaiting, Acknowledgment ack, std::optional<BackoffAction> backoff,
    std::span<const message::ProgressDirective> travelling, DocsMachineInternalState& inner);

// The diagnostics of the local peer's sessions, when the registry holds them.
std::shared_ptr<diagnostics::DocsDiagnostics> docs_diagnostics(const DocsMachineInternalState& inner);
// The session's delay moderator (over the registry's parameter store).
DelayModerator delay_moderator(const DocsMachineInternalState& inner);

}  // namespace zelto::sync_docs::machine::outbound_sync
