#pragma once
// What starts an outbound cycle, the index a cycle's file gets, and the cycle itself: its span
// "outbound_cycle" and what is recorded when it ends.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "logging/log.h"
#include "sync_docs/diagnostics/diagnostics.h"
#include "sync_docs/message/values.h"
#include "sync_docs/wakeup/event.h"
#include "time/instant.h"

namespace zelto::sync_docs::machine::outbound_sync {

inline constexpr std::string_view kOutboundTarget = "zelto_sync_docs::machine::outbound_sync";

// The index of the stream's next (or current) file and the one the stream began at. Indices
// wrap: the file after 2^64-1 is 0.
struct OutboundIndexInfo {
  std::uint64_t initial_index = 0;
  std::uint64_t index = 0;

  static OutboundIndexInfo initial(std::uint64_t index) { return {index, index}; }
  // The index of the following file, the initial index kept.
  OutboundIndexInfo next() const noexcept { return {initial_index, index + 1}; }
  message::UpdateFileIndex file_index() const noexcept { return message::UpdateFileIndex(index); }
  // "7(initial)" at the initial index, "8" otherwise.
  std::string to_string() const;
  friend bool operator==(const OutboundIndexInfo&, const OutboundIndexInfo&) = default;
};

struct OutboundTrigger {
  struct BeginSync {
    friend bool operator==(const BeginSync&, const BeginSync&) = default;
  };
  struct DbEvent {
    std::uint64_t commit_id = 0;
    friend bool operator==(const DbEvent&, const DbEvent&) = default;
  };
  struct LocalSubscriptionChange {
    friend bool operator==(const LocalSubscriptionChange&, const LocalSubscriptionChange&) = default;
  };
  struct RemoteIdentity {
    friend bool operator==(const RemoteIdentity&, const RemoteIdentity&) = default;
  };
  struct ReceivedUpdate {
    std::uint64_t index = 0;
    friend bool operator==(const ReceivedUpdate&, const ReceivedUpdate&) = default;
  };
  struct ReceivedDirectives {
    friend bool operator==(const ReceivedDirectives&, const ReceivedDirectives&) = default;
  };
  struct CycleEnded {
    friend bool operator==(const CycleEnded&, const CycleEnded&) = default;
  };
  using Variant = std::variant<BeginSync, DbEvent, LocalSubscriptionChange, RemoteIdentity, ReceivedUpdate,
                               ReceivedDirectives, CycleEnded>;
  Variant v;

  // "BeginSync", "DbEvent { commit_id: 3 }", "ReceivedUpdate { index: 4 }", ...
  std::string debug() const;
  friend bool operator==(const OutboundTrigger&, const OutboundTrigger&) = default;
};

struct OutboundCycle;

struct OutboundTriggerInfo {
  OutboundTrigger trigger;
  // When the cause happened, and when the session saw it.
  time::Instant trigger_time;
  time::Instant observed_time;
  // How long activation was held back by a delay deadline.
  std::optional<time::Duration> delayed_by;

  // Happened and observed now, not delayed.
  static OutboundTriggerInfo triggered_now(OutboundTrigger trigger);
  // The event's kind and instant, observed now.
  static OutboundTriggerInfo from_observed_docs_event(const wakeup::DocumentsEvent& event);
  // Opens the cycle's span.
  OutboundCycle into_cycle(OutboundIndexInfo index) &&;

  std::string debug() const;
  friend bool operator==(const OutboundTriggerInfo&, const OutboundTriggerInfo&) = default;
};

// How a cycle ended, for `OutboundCycle::on_completion`.
struct CycleCompletion {
  enum class Kind : std::uint8_t { Completed, CompletedWithRedundancy, Deferred };
  Kind kind = Kind::Completed;
  time::Instant completed_at;
  // When this session created the cycle's file; none for a resumed file or a deferred cycle.
  std::optional<time::Instant> update_created_at;
  std::optional<std::uint64_t> start_commit_id;
  std::optional<std::uint64_t> end_commit_id;
  std::uint64_t diff_count = 0;
  // CompletedWithRedundancy only.
  std::optional<float> redundancy;
  // Unknown (outer none), no deadline (inner none) or the instant chosen for the next cycle.
  std::optional<std::optional<time::Instant>> backoff_deadline;
};

// One cycle, from its trigger to its completion. Move-only: its span is closed when it goes.
struct OutboundCycle {
  logging::Span span;
  OutboundTriggerInfo trigger;
  OutboundIndexInfo index;

  // Records the end of the cycle in its span, the diagnostics' aggregates (when given) and the
  // cycle histograms; a deferred cycle records only its outcome.
  void on_completion(const diagnostics::OutboundCycleDiagnostics* diagnostics, const CycleCompletion& completion) const;

  // "OutboundCycle { index: 7(initial), trigger: OutboundTriggerInfo { ... } }".
  std::string debug() const;
};

}  // namespace zelto::sync_docs::machine::outbound_sync
