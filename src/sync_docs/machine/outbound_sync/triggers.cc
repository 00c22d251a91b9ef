/*
 * Builds the trigger that starts an outbound cycle, turns it into a cycle with an open span, and
 * records how that cycle ended. A trigger is made either on the spot or from an observed documents
 * event, then into_cycle consumes it and moves it into the cycle. on_completion later measures its
 * delays from the trigger time kept there, and reports them to the span in milliseconds and to the
 * histograms in seconds.
 */
#include "sync_docs/machine/outbound_sync/triggers.h"

#include <fmt/format.h>

#include "sync_docs/diagnostics/metrics.h"

namespace zelto::sync_docs::machine::outbound_sync {

namespace {

// Whole seconds and the remainder are converted apart and then added. The remainder's count is
// taken as nanoseconds, so 1500us is 0 s plus 1,500,000 ns, which gives 1.5.
double millis(time::Duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = (d - secs).count();
  return static_cast<double>(secs.count()) * 1000.0 + static_cast<double>(nanos) / 1'000'000.0;
}

double seconds(time::Duration d) { return std::chrono::duration<double>(d).count(); }

std::string debug_duration(const std::optional<time::Duration>& d) {
  if (!d) return "None";
  return fmt::format("Some({}ns)", d->count());
}

}  // namespace

std::string OutboundIndexInfo::to_string() const {
  // Only the two numbers are compared, so {7, 7} prints "7(initial)" and {7, 8} prints "8".
  if (index == initial_index) return fmt::format("{}(initial)", index);
  return fmt::format("{}", index);
}

std::string OutboundTrigger::debug() const {
  struct V {
    std::string operator()(const BeginSync&) const { return "BeginSync"; }
    // The doubled braces are fmt's escape for literal ones; commit 42 gives "DbEvent { commit_id:
    // 42 }".
    std::string operator()(const DbEvent& e) const { return fmt::format("DbEvent {{ commit_id: {} }}", e.commit_id); }
    std::string operator()(const LocalSubscriptionChange&) const { return "LocalSubscriptionChange"; }
    std::string operator()(const RemoteIdentity&) const { return "RemoteIdentity"; }
    std::string operator()(const ReceivedUpdate& e) const {
      return fmt::format("ReceivedUpdate {{ index: {} }}", e.index);
    }
    std::string operator()(const ReceivedDirectives&) const { return "ReceivedDirectives"; }
    std::string operator()(const CycleEnded&) const { return "CycleEnded"; }
  };
  return std::visit(V{}, v);
}

OutboundTriggerInfo OutboundTriggerInfo::triggered_now(OutboundTrigger trigger) {
  // The clock is read once so that both times are exactly equal; two readings could show a small
  // observation lag that never happened.
  const auto now = time::Instant::now();
  return OutboundTriggerInfo{std::move(trigger), now, now, std::nullopt};
}

// The trigger time is the event's own instant and the observed time is the clock now. An event
// seen 30 ms after it happened therefore keeps those 30 ms visible, and they count towards the
// cycle's duration.
OutboundTriggerInfo OutboundTriggerInfo::from_observed_docs_event(const wakeup::DocumentsEvent& event) {
  struct V {
    std::pair<OutboundTrigger, time::Instant> operator()(const wakeup::DbChange& e) const {
      return {OutboundTrigger{OutboundTrigger::DbEvent{e.commit_id}}, e.instant};
    }
    std::pair<OutboundTrigger, time::Instant> operator()(const wakeup::LocalSubChange& e) const {
      return {OutboundTrigger{OutboundTrigger::LocalSubscriptionChange{}}, e.instant};
    }
    std::pair<OutboundTrigger, time::Instant> operator()(const wakeup::RemoteIdentityChange& e) const {
      return {OutboundTrigger{OutboundTrigger::RemoteIdentity{}}, e.instant};
    }
  };
  auto [trigger, at] = std::visit(V{}, event);
  return OutboundTriggerInfo{std::move(trigger), at, time::Instant::now(), std::nullopt};
}

std::string OutboundTriggerInfo::debug() const {
  return fmt::format("OutboundTriggerInfo {{ trigger: {}, trigger_time: {}, observed_time: {}, delayed_by: {} }}",
                     trigger.debug(), trigger_time.debug(), observed_time.debug(), debug_duration(delayed_by));
}

// Callable only on an rvalue because the info itself is moved into the cycle. The span has to be
// built first, since its trigger text is read from this object before the move.
OutboundCycle OutboundTriggerInfo::into_cycle(OutboundIndexInfo index) && {
  // Every field is declared at opening so that a sink sees the span's full shape; the ones known
  // only at completion are recorded then.
  logging::Span span(logging::Level::Info, "outbound_cycle", logging::field("update_index", index.to_string()),
                     logging::field("trigger", trigger.debug()));
  if (delayed_by) span.record("delayed_by_ms", millis(*delayed_by));
  return OutboundCycle{std::move(span), std::move(*this), index};
}

void OutboundCycle::on_completion(const diagnostics::OutboundCycleDiagnostics* diagnostics,
                                  const CycleCompletion& c) const {
  // Returns before any aggregate or histogram is touched, so a deferred cycle does not distort the
  // counts and delays of completed ones.
  if (c.kind == CycleCompletion::Kind::Deferred) {
    span.record("outcome", "Deferred");
    return;
  }
  // Without a creation time there is no creation delay to measure, and the commit ids and diff
  // count are left out as well, even if the completion carries them. The cycle's duration below is
  // still recorded.
  if (c.update_created_at) {
    const time::Duration delay = c.update_created_at->duration_since(trigger.trigger_time);
    // Two levels are optional: the diagnostics as a whole and each aggregate in it. The global
    // histogram and the span get their values either way.
    if (diagnostics != nullptr) {
      if (diagnostics->diff_count_per_update) diagnostics->diff_count_per_update->add(c.diff_count);
      if (diagnostics->create_update_delay) diagnostics->create_update_delay->add(delay);
    }
    diagnostics::sync_metrics::CREATE_UPDATE_DELAY.record(seconds(delay));
    span.record("create_update_delay_ms", millis(delay));
    if (c.start_commit_id) span.record("start_commit_id", *c.start_commit_id);
    if (c.end_commit_id) span.record("end_commit_id", *c.end_commit_id);
    span.record("diff_count", c.diff_count);
  }
  // Counted from the trigger time, not the observed time, so it includes the wait before the
  // session saw the cause and any time held back by a deadline.
  const time::Duration duration = c.completed_at.duration_since(trigger.trigger_time);
  if (diagnostics != nullptr && diagnostics->cycle_duration) diagnostics->cycle_duration->add(duration);
  diagnostics::sync_metrics::OUTGOING_CYCLE_DURATION.record(seconds(duration));
  span.record("cycle_duration_ms", millis(duration));
  // Both the kind and the value are required; a redundancy set on a plain Completed is ignored.
  if (c.kind == CycleCompletion::Kind::CompletedWithRedundancy && c.redundancy) {
    span.record("redundancy", static_cast<double>(*c.redundancy));
  }
  // Three cases: an unknown deadline records nothing, a known absence of one records false, and a
  // chosen instant records true.
  if (c.backoff_deadline) span.record("backoff_next", c.backoff_deadline->has_value());
  span.record("outcome", "Complete");
  // Logged inside the span so that the event is attributed to this cycle, after the fields have
  // been recorded.
  span.in_scope([] { ZLOG_DEBUG(kOutboundTarget, "outbound cycle completed."); });
}

std::string OutboundCycle::debug() const {
  return fmt::format("OutboundCycle {{ index: {}, trigger: {} }}", index.to_string(), trigger.debug());
}

}  // namespace zelto::sync_docs::machine::outbound_sync
