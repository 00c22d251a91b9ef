/*
 * Runs real sessions on a virtual clock and checks them from outside, through returned messages,
 * readiness, counters, log lines and the machine's debug text. A harness builds one side with its
 * remote's identity and plays the remote by handing messages to the session; a second helper swaps
 * in a recording tracer for the length of a test. The cases go from the plain size and label
 * helpers through creation, the data-sync switch and a remote Disable to tracing and a notifier
 * that closes. Metrics and log captures are declared before the harness, so that they also see
 * what session creation does.
 */
#include "sync_docs/session/doc_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/engine/engine_test_support.h"
#include "sync_docs/index_generator/index_generator.h"
#include "sync_docs/metadata/records/protocol_meta.h"

namespace zelto::sync_docs::session {
namespace {

using namespace std::chrono_literals;
using engine::testing::EngineSide;
using engine::testing::Logged;
using protocol::ProtocolVersion;
namespace dm = diagnostics::sync_metrics;

// Builds an update that is a complete file in one chunk: offset 0, and a total size equal to the
// chunk's length.
message::DocMessage update_of(std::size_t bytes) {
  auto p = message::UpdatePayload::try_new(message::UpdateFileIndex(1), 0, bytes,
                                           message::ChunkBytes(std::vector<std::uint8_t>(bytes, 7)));
  return message::DocMessage(std::move(*p));
}

TEST(DocSessionMessages, BudgetAndLabels) {
  // The limits sit around the 1024 floor: 1023 and 1024 both give 768, and 1025 is the first to
  // give more, 769.
  const std::pair<std::size_t, std::size_t> budgets[] = {{0, 768}, {1023, 768}, {1024, 768}, {1025, 769}, {4096, 3840}};
  for (auto [limit, budget] : budgets) EXPECT_EQ(message_budget(limit), budget) << limit;

  const std::pair<message::DocMessage, std::string_view> labels[] = {
      {message::DocMessage(message::ProgressPayload{}), "progress"},
      {update_of(3), "update"},
      {message::DocMessage(message::UpdateCanceledPayload{message::UpdateFileIndex(2)}), "update_canceled"},
      {message::DocMessage(message::ResetPayload{}), "reset"},
      {message::DocMessage(message::DisablePayload{}), "disable"},
  };
  for (const auto& [m, label] : labels) EXPECT_EQ(message_type_label(m), label) << m.debug();
}

// Each label value keeps its own series, so two "sink_failed" and one "receive_error" must not add
// up to three. The histogram check counts recordings, not bytes: one call with 100 bytes gives 1.
TEST(DocSessionMessages, CompletionsAndSentBytesAreCounted) {
  backend_sqlite3::testing::MetricsCapture metrics;
  DocSession::record_completion("sink_failed");
  DocSession::record_completion("sink_failed");
  DocSession::record_completion("receive_error");
  DocSession::record_bytes_sent("ovl", 100);
  EXPECT_EQ(metrics.counter(dm::SESSIONS_COMPLETED.info().key, {{"reason", "sink_failed"}}), 2u);
  EXPECT_EQ(metrics.counter(dm::SESSIONS_COMPLETED.info().key, {{"reason", "receive_error"}}), 1u);
  EXPECT_EQ(metrics.histogram_count(dm::BYTES_SENT.info().key, {{"transport", "ovl"}}), 1u);
}

// What the protocol tracer saw while it was installed.
class Traced {
 public:
  // Installing returns the tracer that was there before, and the destructor puts it back, so tests
  // do not leak tracers into each other. The lambda holds `this`, so the object must outlive the
  // sessions whose trace it records.
  Traced()
      : previous_(set_protocol_tracer([this](const message::DocMessage& m, TraceDirection d, ProtocolVersion v) {
          // The session code calls the tracer outside its own lock, so the list needs this one.
          std::lock_guard lock(mutex_);
          seen_.push_back(std::string(d == TraceDirection::Sent ? "sent " : "received ") +
                          std::string(message_type_label(m)) + " " + std::string(protocol::to_string(v)));
        })) {}
  ~Traced() { set_protocol_tracer(std::move(previous_)); }
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Order matters: members are initialised as declared, and the initialiser of previous_ installs
  // the tracer, so the mutex and the list must already exist by then.
  mutable std::mutex mutex_;
  std::vector<std::string> seen_;
  ProtocolTracer previous_;
};

// One side's session with its remote, driven on the side's virtual clock.
class SessionHarness {
 public:
  // Leaves the session empty if a step fails, after recording the failure, because a constructor
  // cannot use gtest's fatal assertions. Tests therefore check ok() before they touch the session.
  explicit SessionHarness(ProtocolVersion version = ProtocolVersion::V27,
                          std::function<void(EngineSide&)> before_start = {})
      : s_("session", 1, 2),
        identity_(runtime::watch::channel<auth::identity_data::IdentityData>(
            engine::testing::presented_identity(s_.side.remote, update::testing::everything()))) {
    // The hook runs before the side starts, which lets a test put records in storage for the
    // session to find.
    if (before_start) before_start(s_);
    s_.start();
    // The remote's identity as this harness presents it, so that a test can end that source.
    auto base = s_.request(version);
    // Takes the side's own request apart and rebuilds it with one difference: the remote's
    // permission comes from the identity watch that this harness controls.
    auto context = s_.create(engine::SessionRequest{documents_peer::PermissionSource::IdentityDataWatch{identity_.second},
                                                    std::move(base.flags), base.protocol_version,
                                                    base.crdt_document_version, std::move(base.session_handles),
                                                    std::move(base.caller_handle)});
    EXPECT_TRUE(context.has_value()) << (context ? "" : context.error().message());
    if (!context) return;
    auto session = engine::testing::drive(
        s_.vt, DocSession::create(std::move(*context), std::make_unique<index_generator::RngIndexGenerator>(),
                                  "channel"));
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message());
    if (session) session_.emplace(std::move(*session));
  }

  // Needs ok() to be true; the optional is not checked here.
  DocSession& session() { return *session_; }
  EngineSide& side() { return s_; }
  bool ok() const { return session_.has_value(); }

  DocSession::MessageResult next(std::size_t limit = 4096) {
    return engine::testing::drive(s_.vt, session_->get_next_message(limit));
  }
  DocSession::ReceiveResult receive(message::DocMessage m) {
    return engine::testing::drive(s_.vt, session_->receive_message(std::move(m)));
  }
  // becomes_ready's answer when it gives one without time moving; none while it waits.
  std::optional<bool> ready_now() {
    // The wait runs as its own task so that it can be given up. Quiescing lets it go as far as it
    // can without a timer; if it is still pending it is aborted, which becomes_ready permits at
    // any suspension point.
    auto waiting = s_.vt.spawn("becomes_ready", session_->becomes_ready());
    engine::testing::quiesce(s_.vt);
    if (!waiting.is_finished()) {
      waiting.abort();
      // Lets the abort take effect, so that the abandoned task no longer uses the session when the
      // test makes its next call.
      s_.vt.run_until_idle();
      return std::nullopt;
    }
    auto joined = waiting.blocking_join();
    // A join that fails also reads as no answer, so a test expecting true or false fails on it.
    return joined ? std::optional<bool>(*joined) : std::nullopt;
  }
  void set(std::string_view name, bool value) { s_.side.inst.set<bool>(name, value); }
  // Nobody can report a change of the remote's permission any more: one of the notifier's sources ends.
  void end_remote_identity() { identity_.first.reset(); }

 private:
  // Keeps the sender in an optional so that it can be dropped in the middle of a test while the
  // receiver lives on; a plain pair could not do that.
  struct IdentityWatch {
    explicit IdentityWatch(std::pair<runtime::watch::Sender<auth::identity_data::IdentityData>,
                                     runtime::watch::Receiver<auth::identity_data::IdentityData>>
                               channel)
        : first(std::move(channel.first)), second(std::move(channel.second)) {}
    std::optional<runtime::watch::Sender<auth::identity_data::IdentityData>> first;
    runtime::watch::Receiver<auth::identity_data::IdentityData> second;
  };

  // The side comes first because the identity's initialiser reads the remote's id from it. The
  // session comes last, so it is destroyed before the side whose clock and storage it runs on.
  EngineSide s_;
  IdentityWatch identity_;
  std::optional<DocSession> session_;
};

TEST(DocSessionCreate, ANewSessionNegotiatesFirstAndIsCounted) {
  backend_sqlite3::testing::MetricsCapture metrics;
  Traced traced;
  SessionHarness h;
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(metrics.counter(dm::SESSIONS_STARTED.info().key, {}), 1u);
  EXPECT_EQ(metrics.counter(dm::OPENED_SESSIONS.info().key, {{"protocol_version", "V27"}}), 1u);
  EXPECT_EQ(h.ready_now(), std::optional(true));
  // A limit of 100 is below the floor, so the machine still gets a budget of 768 bytes and the
  // first progress message fits.
  auto first = h.next(100);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(message_type_label(**first), "progress");
  EXPECT_EQ(metrics.counter(dm::MESSAGES_SENT.info().key, {{"type", "progress"}}), 1u);
  // The tracer is installed the whole time; an empty list shows that the parameter, and not a
  // missing tracer, keeps the trace quiet.
  EXPECT_TRUE(traced.seen().empty()) << "the trace is off by default";
}

TEST(DocSessionCreate, AStoredFlagThisBuildDoesNotKnowStartsAfresh) {
  SessionHarness h(ProtocolVersion::V27, [](EngineSide& s) {
    s.prepare_stored([](metadata::Transaction& txn, const storage::ClaimedSessionStorage&) -> runtime::Task<void> {
      metadata::ProtocolMeta meta;
      // The stored version equals the session's own V27, so the unknown flag is the only thing
      // that stands in the way of resuming.
      meta.version = 27;
      meta.local_flags = {metadata::UnvalidatedProtocolFlag{"flag_from_a_later_release"}};
      EXPECT_TRUE((co_await metadata::set_protocol_meta(txn, meta)).has_value());
    });
  });
  ASSERT_TRUE(h.ok()) << "a session that cannot resume is not refused";
  auto first = h.next();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(first->has_value());
  // Progress as the first message shows that the session negotiates from the beginning instead of
  // continuing from the stored state.
  EXPECT_EQ(message_type_label(**first), "progress");
}

TEST(DocSessionSwitch, DataSyncSwitchedOffFailsTheCallOnly) {
  backend_sqlite3::testing::MetricsCapture metrics;
  SessionHarness h;
  ASSERT_TRUE(h.ok());
  // The debug text serves as a fingerprint of the machine's state; an equal text after both
  // refused calls shows that neither moved it.
  const std::string before = h.session().debug();
  h.set("data_sync_enabled", false);
  auto sent = h.next();
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind(), error::DocsMachineError::Kind::DataSyncDisabledBySystemParameter);
  auto received = h.receive(message::DocMessage(message::ProgressPayload{}));
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().kind(), error::DocsMachineError::Kind::DataSyncDisabledBySystemParameter);
  EXPECT_EQ(h.session().debug(), before) << "the machine keeps its state";
  // The refusal is returned to the caller but must not be counted as a session error in either
  // direction.
  EXPECT_EQ(metrics.counter(dm::SESSION_ERRORS_SEND.info().key,
                            {{"error_type", "data_sync_disabled_by_system_parameter"}}),
            0u);
  EXPECT_EQ(metrics.counter(dm::SESSION_ERRORS_RECV.info().key,
                            {{"error_type", "data_sync_disabled_by_system_parameter"}}),
            0u);

  // The refused calls consumed nothing: with the switch back on, the first progress message is
  // still there to be sent.
  h.set("data_sync_enabled", true);
  auto again = h.next();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ(message_type_label(**again), "progress");
}

TEST(DocSessionDisabled, ARemoteDisableIsFinalAndNothingIsTracedThere) {
  backend_sqlite3::testing::MetricsCapture metrics;
  Traced traced;
  SessionHarness h;
  ASSERT_TRUE(h.ok());
  // Set after the session was created, which also shows that a running session follows the
  // parameter.
  h.set("enable_doc_sync_protocol_trace", true);
  auto progress = h.next();
  ASSERT_TRUE(progress && *progress);
  // The Disable itself is accepted without error and appears in the trace below, because the
  // session tests for tracing before the machine applies the message.
  ASSERT_TRUE(h.receive(message::DocMessage(message::DisablePayload{})).has_value());
  EXPECT_EQ(h.ready_now(), std::optional(false)) << "a remote's Disable is never echoed";
  auto none = h.next();
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());
  // Whatever arrives now is dropped, untraced, without failing.
  EXPECT_TRUE(h.receive(message::DocMessage(message::ProgressPayload{})).has_value());
  // This update reaches the counters although the machine ignores it, as counting happens before
  // the machine is asked.
  EXPECT_TRUE(h.receive(update_of(10)).has_value());
  EXPECT_EQ(traced.seen(), (std::vector<std::string>{"sent progress V27", "received disable V27"}));
  EXPECT_EQ(metrics.counter(dm::MESSAGES_RECEIVED.info().key, {{"type", "update"}}), 1u);
  // One recording, for the 10-byte update; the progress and Disable messages add nothing to the
  // byte histogram.
  EXPECT_EQ(metrics.histogram_count(dm::BYTES_RECEIVED.info().key, {}), 1u);
}

// With no tracer installed the trace goes to the log: each message while the parameter is on, and
// the records of each file the session sends.
TEST(DocSessionTrace, TheTraceIsLoggedWhileTheParameterIsOn) {
  Logged logs;
  SessionHarness h;
  ASSERT_TRUE(h.ok());
  h.set("enable_doc_sync_protocol_trace", true);
  auto progress = h.next();
  ASSERT_TRUE(progress && *progress);
  EXPECT_EQ(logs.count("[V27] SEND progress"), 1u);
  ASSERT_TRUE(h.receive(message::DocMessage(message::ProgressPayload{message::AckPayload{}, {}})).has_value());
  EXPECT_EQ(logs.count("[V27] RECV progress"), 1u);
  std::size_t updates = 0;
  // Plays the remote until the session has nothing more to send. The bound of 8 rounds keeps a
  // session that is ready forever from hanging the test.
  for (int i = 0; i < 8 && h.ready_now() == std::optional(true); ++i) {
    // 1 << 20 is 1048576 bytes, which leaves a budget of 1048320, so small files travel in a
    // single chunk.
    auto m = h.next(1 << 20);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (!*m) continue;
    const auto* u = (*m)->get_if<message::UpdatePayload>();
    if (u == nullptr) continue;
    ++updates;
    // Only the chunk that reaches the end of its file is acknowledged: with a total of 10, offset
    // 0 and 4 bytes give 4 and the loop goes on, while offset 4 and 6 bytes give 10.
    if (u->offset() + u->data().size() != u->total_size()) continue;
    // The acknowledgement names the index after the finished file, at offset 0: a file with index
    // 7 is answered with 8.
    message::AckPayload ack{message::UpdateFileIndex(u->index().value() + 1), 0, std::nullopt};
    ASSERT_TRUE(h.receive(message::DocMessage(message::ProgressPayload{ack, {}})).has_value());
  }
  ASSERT_GT(updates, 0u);
  const auto records = logs.named("TRACE RECORD");
  ASSERT_FALSE(records.empty()) << "the files sent were traced";
  for (const auto& r : records) {
    EXPECT_EQ(Logged::field(r, "direction"), "\"SEND\"");
    EXPECT_EQ(Logged::field(r, "protocol_version"), "\"V27\"");
  }
  // Remembered after the loop, since each acknowledgement above added a received line; the count
  // must stay at this value once the trace is off.
  const std::size_t received = logs.count("[V27] RECV progress");

  // Switched off, the next message is not traced.
  h.set("enable_doc_sync_protocol_trace", false);
  ASSERT_TRUE(h.receive(message::DocMessage(message::ProgressPayload{message::AckPayload{}, {}})).has_value());
  EXPECT_EQ(logs.count("[V27] RECV progress"), received);
}

// The session waits for documents events (Syncing, nothing in flight) when one of the notifier's
// sources ends: the wait gives true and the next call reports the failed session.
TEST(DocSessionReadiness, ANotifierThatEndsWhileWaitedOnFailsTheSession) {
  backend_sqlite3::testing::MetricsCapture metrics;
  Logged logs;
  SessionHarness h;
  ASSERT_TRUE(h.ok());
  auto progress = h.next();
  ASSERT_TRUE(progress && *progress);
  ASSERT_TRUE(h.receive(message::DocMessage(message::ProgressPayload{message::AckPayload{}, {}})).has_value());
  // The first cycles run until the outbound side is idle: every whole file is acknowledged.
  for (int i = 0; i < 8 && h.ready_now() == std::optional(true); ++i) {
    auto m = h.next(1 << 20);
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (!*m) continue;
    const auto* u = (*m)->get_if<message::UpdatePayload>();
    if (u == nullptr || u->offset() + u->data().size() != u->total_size()) continue;
    message::AckPayload ack{message::UpdateFileIndex(u->index().value() + 1), 0, std::nullopt};
    ASSERT_TRUE(h.receive(message::DocMessage(message::ProgressPayload{ack, {}})).has_value());
  }
  // No wake time and a wait for events is the case in which becomes_ready listens to the notifier
  // alone, so nothing but the closed source can end the wait below.
  ASSERT_EQ(h.session().readiness(), machine::Readiness(machine::NotReady{std::nullopt, machine::WaitKind::AwaitEvent}))
      << h.session().debug();

  auto& vt = h.side().vt;
  // Spawned by hand because ready_now() would abort a pending wait, and this test needs the wait
  // to be running when the source ends.
  auto waiting = vt.spawn("becomes_ready", h.session().becomes_ready());
  engine::testing::quiesce(vt);
  ASSERT_FALSE(waiting.is_finished()) << "nothing happened yet: the session waits";
  h.end_remote_identity();
  ASSERT_TRUE(engine::testing::settle(vt, [&] { return waiting.is_finished(); }));
  auto joined = waiting.blocking_join();
  ASSERT_TRUE(joined.has_value());
  EXPECT_TRUE(*joined) << "ready, so that the driver asks and learns of the failure";
  EXPECT_EQ(logs.count("event_notifier closed - transitioning to error state"), 1u);
  EXPECT_EQ(h.session().debug(), "ErroredState { error: Poisoned }");

  auto next = h.next();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind(), error::DocsMachineError::Kind::Poisoned);
  EXPECT_EQ(logs.count("DocsMachine invoked while in failed state: Poisoned"), 1u);
  // The failure is lasting: receiving reports the same Poisoned kind as sending did, and the
  // session does not recover between calls.
  auto received = h.receive(message::DocMessage(message::ProgressPayload{}));
  ASSERT_FALSE(received.has_value());
  EXPECT_EQ(received.error().kind(), error::DocsMachineError::Kind::Poisoned);
  EXPECT_EQ(h.ready_now(), std::optional(true)) << "a failed session stays ready";
  // Poisoning by the notifier is no failed state call: nothing is counted as one.
  EXPECT_EQ(metrics.counter(dm::SESSION_ERRORS_SEND.info().key, {{"error_type", "poisoned"}}), 0u);
  EXPECT_EQ(metrics.counter(dm::SESSION_ERRORS_RECV.info().key, {{"error_type", "poisoned"}}), 0u);
}

}  // namespace
}  // namespace zelto::sync_docs::session
