// Triggers, index infos, the idle gate and the cycle record, on a virtual clock.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "sync_docs/machine/outbound_sync/sequencer.h"
#include "time/backend.h"

namespace zelto::sync_docs::machine::outbound_sync {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Installs a virtual clock and a capturing log sink around each test. Time moves only through
// advance(), which is why the tests can compare instants for exact equality.
class OutboundTriggers : public ::testing::Test {
 protected:
  OutboundTriggers() : control_(time::TimeControl::create(time::Instant(1'000'000, 0))) {
    // The control in force before is saved first and put back by the destructor, so a test's
    // virtual time does not leak into the next one.
    previous_ = time::current_control();
    time::set_current_control(control_);
  }
  ~OutboundTriggers() override { time::set_current_control(previous_); }
  void advance(time::Duration d) { (void)control_->set_now(control_->now() + d); }
  time::Instant now() const { return control_->now(); }

  std::shared_ptr<logging::CaptureSink> capture_ = std::make_shared<logging::CaptureSink>();
  // Must stay declared after capture_: its initializer reads that pointer, and members are
  // initialized in declaration order.
  logging::ScopedSinks sinks_{{capture_}};
  std::shared_ptr<time::TimeControl> control_;
  std::shared_ptr<time::TimeControl> previous_;
};

// Yields nothing both when the span has no record and when the field was never recorded, so tests
// that rely on an absent field check first that the record exists. The first field with a matching
// name wins.
std::optional<logging::FieldValue> recorded(const OutboundCycle& c, std::string_view name) {
  if (!c.span.record()) return std::nullopt;
  for (const auto& f : c.span.record()->recorded_fields()) {
    if (f.name == name) return f.value;
  }
  return std::nullopt;
}

TEST_F(OutboundTriggers, IndexInfoTextAndWrappingSuccessor) {
  struct Case {
    OutboundIndexInfo info;
    std::string text;
    std::uint64_t next;
  };
  // The cases separate the two rules. {kMax, kMax} is marked initial and its successor wraps to 0,
  // while {5, kMax} wraps in the same way but prints without the mark because its stream began at
  // 5.
  const Case cases[] = {
      {{7, 7}, "7(initial)", 8},
      {{7, 8}, "8", 9},
      {{0, 0}, "0(initial)", 1},
      {{kMax, kMax}, "18446744073709551615(initial)", 0},
      {{5, kMax}, "18446744073709551615", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.info.to_string(), c.text);
    EXPECT_EQ(c.info.next().index, c.next) << c.text;
    EXPECT_EQ(c.info.next().initial_index, c.info.initial_index) << c.text;
  }
  // A stream that wrapped back onto its initial index prints as initial again: the text only
  // compares the two numbers.
  EXPECT_EQ(OutboundIndexInfo({kMax, kMax}).next().next().to_string(), "1");
}

TEST_F(OutboundTriggers, DocumentsEventsBecomeTriggersObservedNow) {
  // Taken before the clock moves, so the event's instant and the observation are 30 ms apart. If
  // both were the same, a mix-up of trigger_time and observed_time would pass unnoticed.
  const time::Instant happened = now();
  advance(30ms);
  struct Case {
    wakeup::DocumentsEvent event;
    OutboundTrigger trigger;
    std::string debug;
  };
  const Case cases[] = {
      {wakeup::DbChange{42, happened}, {OutboundTrigger::DbEvent{42}}, "DbEvent { commit_id: 42 }"},
      {wakeup::LocalSubChange{happened}, {OutboundTrigger::LocalSubscriptionChange{}}, "LocalSubscriptionChange"},
      {wakeup::RemoteIdentityChange{happened}, {OutboundTrigger::RemoteIdentity{}}, "RemoteIdentity"},
  };
  for (const auto& c : cases) {
    auto info = OutboundTriggerInfo::from_observed_docs_event(c.event);
    EXPECT_EQ(info.trigger, c.trigger);
    EXPECT_EQ(info.trigger.debug(), c.debug);
    EXPECT_EQ(info.trigger_time, happened);
    EXPECT_EQ(info.observed_time, now());
    EXPECT_FALSE(info.delayed_by);
  }
  EXPECT_EQ(OutboundTrigger{OutboundTrigger::ReceivedUpdate{4}}.debug(), "ReceivedUpdate { index: 4 }");
}

// Walks one wait state through its gate: no trigger, a trigger without a deadline, a trigger
// before its deadline, and the deadline itself. can_activate only asks, while take_activating
// removes the trigger when the gate is open.
TEST_F(OutboundTriggers, IdleGateOpensAtTheDeadlineAndTakesTheTriggerOnce) {
  OutboundWait idle{OutboundIndexInfo::initial(9), std::nullopt, std::nullopt};
  EXPECT_FALSE(idle.can_activate());
  // With nothing pending the take must return nothing and must not invent a trigger.
  EXPECT_FALSE(idle.take_activating());
  EXPECT_FALSE(idle.pending_trigger);

  // No deadline: at once.
  idle.pending_trigger = OutboundTriggerInfo::triggered_now({OutboundTrigger::CycleEnded{}});
  EXPECT_TRUE(idle.can_activate());

  // A deadline ahead holds it back until exactly that instant.
  idle.delay_deadline = now() + 250ms;
  EXPECT_FALSE(idle.can_activate());
  EXPECT_FALSE(idle.take_activating());
  EXPECT_TRUE(idle.pending_trigger) << "a closed gate leaves the trigger pending";
  // 249 ms of the 250 leave the gate closed and one more opens it, which pins the comparison as
  // inclusive at the deadline.
  advance(249ms);
  EXPECT_FALSE(idle.can_activate());
  advance(1ms);
  ASSERT_TRUE(idle.can_activate());
  auto cycle = idle.take_activating();
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->index, OutboundIndexInfo::initial(9));
  // The trigger was set at the instant the deadline was counted from, so the recorded delay is the
  // full 250 ms.
  EXPECT_EQ(cycle->trigger.delayed_by, time::Duration(250ms));
  // The take has emptied the slot, so a second take yields nothing although the deadline has
  // passed; one trigger starts one cycle.
  EXPECT_FALSE(idle.pending_trigger);
  EXPECT_FALSE(idle.can_activate());
  EXPECT_FALSE(idle.take_activating());
}

// The first trigger to arrive in the idle state is kept and later ones do not replace it.
TEST_F(OutboundTriggers, TriggersAreCollectedOneAtATimeAndOnlyWhenIdle) {
  OutboundUpdateSequencer s(OutboundWait{OutboundIndexInfo::initial(3), std::nullopt, std::nullopt});
  // With no trigger pending there is no deadline to report, so the sequencer waits for an event.
  EXPECT_EQ(s.readiness(), Readiness(NotReady{std::nullopt, WaitKind::AwaitEvent}));
  s.inbound_update_applied(message::UpdateFileIndex(10));
  s.inbound_update_applied(message::UpdateFileIndex(11));
  s.on_directives_applied(true);
  // False means the event was not taken, because the update with index 10 already holds the slot.
  // The `quiet` sequencer below, whose slot is empty, takes its event and returns true.
  EXPECT_FALSE(s.take_docs_event(wakeup::DbChange{5, now()}));
  const auto& idle = std::get<OutboundWait>(s.state());
  ASSERT_TRUE(idle.pending_trigger);
  // Index 10 and not 11: the second update, the directives and the database change all came after
  // the slot was filled.
  EXPECT_EQ(idle.pending_trigger->trigger, OutboundTrigger{OutboundTrigger::ReceivedUpdate{10}});
  EXPECT_EQ(s.readiness(), Readiness(Ready{true}));

  // Directives that changed nothing set no trigger.
  OutboundUpdateSequencer quiet(OutboundWait{OutboundIndexInfo::initial(3), std::nullopt, std::nullopt});
  quiet.on_directives_applied(false);
  EXPECT_FALSE(std::get<OutboundWait>(quiet.state()).pending_trigger);
  EXPECT_TRUE(quiet.take_docs_event(wakeup::LocalSubChange{now()}));

  // Outside Idle every trigger is dropped.
  auto activating = OutboundUpdateSequencer::begin(3);
  EXPECT_FALSE(activating.take_docs_event(wakeup::DbChange{5, now()}));
  activating.inbound_update_applied(message::UpdateFileIndex(1));
  activating.on_directives_applied(true);
  // Still the trigger that begin() set, so none of the three calls above altered the running
  // cycle.
  EXPECT_EQ(std::get<OutboundActivating>(activating.state()).cycle.trigger.trigger,
            OutboundTrigger{OutboundTrigger::BeginSync{}});
}

// A pending trigger behind a deadline turns the wait from one for an event into one for an
// instant, and NotReady carries that instant so the caller knows when to ask again. After exactly
// 1 s the sequencer is ready.
TEST_F(OutboundTriggers, ReadinessWaitsForTheDeadlineOfAPendingTrigger) {
  const time::Instant deadline = now() + 1s;
  OutboundUpdateSequencer s(OutboundWait{OutboundIndexInfo::initial(3),
                                         OutboundTriggerInfo::triggered_now({OutboundTrigger::CycleEnded{}}), deadline});
  EXPECT_EQ(s.readiness(), Readiness(NotReady{deadline, WaitKind::AwaitDeadline}));
  advance(1s);
  EXPECT_EQ(s.readiness(), Readiness(Ready{true}));
}

TEST_F(OutboundTriggers, BeginActivatesAtTheGivenIndexIncludingTheExtremes) {
  // 0 and the largest value are included because indices wrap and both are ordinary starting
  // points, not markers for "none".
  for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{7}, kMax}) {
    auto s = OutboundUpdateSequencer::begin(index);
    const auto& act = std::get<OutboundActivating>(s.state());
    EXPECT_EQ(act.cycle.index, OutboundIndexInfo::initial(index));
    EXPECT_EQ(act.cycle.trigger.trigger_time, now());
    EXPECT_EQ(s.readiness(), Readiness(Ready{}));
    // A stream that has just begun has no file yet: its meta holds the starting index twice, zero
    // acknowledged bytes and no update.
    const auto meta = s.to_outbound_stream_meta();
    EXPECT_EQ(meta.initial_index, index);
    EXPECT_EQ(meta.index.value(), index);
    EXPECT_EQ(meta.offset_acked, 0u);
    EXPECT_FALSE(meta.update);
  }
}

TEST_F(OutboundTriggers, InterruptedCreationIsNotReadyUntilItsRetryDeadline) {
  auto s = OutboundUpdateSequencer::begin(1);
  auto& act = std::get<OutboundActivating>(s.state());
  // Sets by hand the state an interrupted creation leaves behind. The first delay of a fresh
  // backoff is 100 ms, so the sequencer is not ready at 99 ms and is ready at 100 ms.
  act.retry_at = now() + act.retry.next_delay();
  EXPECT_EQ(s.readiness(), Readiness(NotReady{now() + 100ms, WaitKind::AwaitDeadline}));
  advance(99ms);
  EXPECT_FALSE(is_ready(s.readiness()));
  advance(1ms);
  EXPECT_EQ(s.readiness(), Readiness(Ready{}));
}

TEST_F(OutboundTriggers, CreationRetryDelayDoublesUpToItsCap) {
  CreationRetryBackoff b;
  std::vector<long> got;
  for (int i = 0; i < 9; ++i) got.push_back(static_cast<long>(b.next_delay().count()));
  // Doubling runs from 100 to 3200; the next step would be 6400 and is cut to the cap of 5000,
  // where it stays. Nine calls are enough to see the cap repeat.
  EXPECT_EQ(got, (std::vector<long>{100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000}));
}

// Completes the same cycle twice, first as deferred and then as completed, so that the zero counts
// after the first call prove that a deferral adds nothing to the aggregates.
TEST_F(OutboundTriggers, CycleSpanAndCompletionRecords) {
  diagnostics::OutboundCycleDiagnostics diag{std::make_shared<diagnostics::CountAggregate>(),
                                             std::make_shared<diagnostics::DurationAggregate>(),
                                             std::make_shared<diagnostics::DurationAggregate>()};
  auto info = OutboundTriggerInfo::triggered_now({OutboundTrigger::DbEvent{3}});
  // Chosen below a whole number of milliseconds to show that the fraction survives: 1500us is
  // recorded as 1.5.
  info.delayed_by = 1500us;
  // Copied out now because into_cycle consumes `info`; the completion times below are built from
  // it.
  const time::Instant triggered = info.trigger_time;
  OutboundCycle cycle = std::move(info).into_cycle(OutboundIndexInfo::initial(7));
  ASSERT_TRUE(cycle.span.record()) << "the capture sink enables the span";
  EXPECT_EQ(cycle.span.record()->name(), "outbound_cycle");
  EXPECT_EQ(cycle.span.record()->fields().at(0), logging::field("update_index", "7(initial)"));
  EXPECT_EQ(recorded(cycle, "delayed_by_ms"), logging::FieldValue(1.5));

  // Deferred: the outcome only.
  CycleCompletion deferred;
  deferred.kind = CycleCompletion::Kind::Deferred;
  deferred.completed_at = triggered + 10ms;
  cycle.on_completion(&diag, deferred);
  EXPECT_EQ(recorded(cycle, "outcome"), logging::FieldValue(std::string("Deferred")));
  EXPECT_FALSE(recorded(cycle, "cycle_duration_ms"));
  EXPECT_EQ(diag.diff_count_per_update->snapshot().count, 0u);
  EXPECT_EQ(diag.cycle_duration->snapshot().count, 0u);

  // Completed with a file created 20 ms after the trigger and ended 50 ms after it.
  CycleCompletion done;
  done.kind = CycleCompletion::Kind::CompletedWithRedundancy;
  done.completed_at = triggered + 50ms;
  done.update_created_at = triggered + 20ms;
  done.diff_count = 12;
  done.start_commit_id = 4;
  done.end_commit_id = 9;
  done.redundancy = 0.5f;
  // Assigns an empty inner optional, so the outer one is engaged: the deadline is known to be
  // absent. That is recorded as false, whereas an outer none would record no field.
  done.backoff_deadline = std::optional<time::Instant>();
  cycle.on_completion(&diag, done);
  EXPECT_EQ(diag.diff_count_per_update->snapshot().total, 12u);
  // The two durations share one starting point, the trigger: creation took 20 ms and the whole
  // cycle 50 ms, not the 30 ms between them.
  EXPECT_EQ(diag.create_update_delay->snapshot().total, diagnostics::AggregateDuration::from(20ms));
  EXPECT_EQ(diag.cycle_duration->snapshot().total, diagnostics::AggregateDuration::from(50ms));
  EXPECT_EQ(recorded(cycle, "create_update_delay_ms"), logging::FieldValue(20.0));
  EXPECT_EQ(recorded(cycle, "cycle_duration_ms"), logging::FieldValue(50.0));
  EXPECT_EQ(recorded(cycle, "start_commit_id"), logging::FieldValue(std::uint64_t{4}));
  EXPECT_EQ(recorded(cycle, "diff_count"), logging::FieldValue(std::uint64_t{12}));
  EXPECT_EQ(recorded(cycle, "redundancy"), logging::FieldValue(0.5));
  EXPECT_EQ(recorded(cycle, "backoff_next"), logging::FieldValue(false));
  // `recorded` returns the first match, so this also requires that recording "outcome" again
  // replaces the earlier "Deferred".
  EXPECT_EQ(recorded(cycle, "outcome"), logging::FieldValue(std::string("Complete")));
  bool completed_event = false;
  for (const auto& e : capture_->events()) {
    // The innermost span of the event must be the cycle's own, which holds because the message is
    // logged within its scope. The flag starts false, so a missing event fails the test too.
    if (e.message == "outbound cycle completed.") completed_event = !e.spans.empty() && e.spans.back() == "outbound_cycle";
  }
  EXPECT_TRUE(completed_event);
}

}  // namespace
}  // namespace zelto::sync_docs::machine::outbound_sync
