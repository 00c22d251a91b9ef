/*
 * Checks the Resetting handshake by feeding states scripted messages and comparing the resulting
 * log with an expected transcript. Each handshake case enters through `ResettingState::enter` with
 * a local or remote cause, then hands the state to a Script, which passes it by value through
 * `next_message` and `receive_message` until it completes, is disabled or fails. The entry tests
 * look at what entering does besides: drawing an index, choosing the reason text, counting,
 * logging and clearing the storage. The last test calls the check for unfixed remotes directly,
 * without a state.
 */
#include "sync_docs/machine/resetting/resetting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "sync_docs/machine/resetting/mitigation.h"
#include "sync_docs/machine/resetting/recovery_test_support.h"

namespace zelto::sync_docs::machine::resetting {
namespace {

using namespace recovery_testing;
using error::ResetRequired;

constexpr std::string_view kTarget = "zelto_sync_docs::machine::resetting";
// Serves both as an announced index and as the generator's first value, to show that the top of
// the range passes through unchanged.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Renders an index as the debug texts do, so 7 gives "Some(7)" and an unset one "None"; the
// expected lines rely on the two forms agreeing.
std::string idx(const std::optional<std::uint64_t>& i) { return i ? fmt::format("Some({})", *i) : "None"; }

// Drives a Resetting state through a script and writes down what it does, one line per step:
// the message it sent (or none), then where it is: its phase (with whether it has something to
// send), the completed reset with the first indices of both new streams, a disable, or an error.
class Script {
 public:
  Script(RecoveryEnv& env, std::optional<ResettingState> state) : env_(env), state_(std::move(state)) {}

  // Asks for one message and logs it before the phase it leads to, so a successful step adds two
  // lines and a failed one a single "error" line.
  void next() {
    if (!state_) return log_.push_back("next on an ended state");
    auto step = ResettingState::next_message(std::move(*state_), 4096);
    // A moved-from optional still holds a value, so it must be emptied by hand; otherwise a step
    // after an error would run on a moved-from state instead of logging that the state has ended.
    state_.reset();
    if (!step) return log_.push_back("error " + step.error().message());
    log_.push_back(step->message ? "sent " + step->message->debug() : "sent nothing");
    land(std::move(step->next));
  }
  // Delivers one message. Nothing is logged for the message itself, so a dropped one shows up as a
  // repeat of the previous phase line.
  void recv(DocMessage m) {
    if (!state_) return log_.push_back("recv on an ended state");
    auto step = ResettingState::receive_message(std::move(*state_), std::move(m));
    state_.reset();
    if (!step) return log_.push_back("error " + step.error().message());
    land(std::move(*step));
  }

  const std::vector<std::string>& log() const { return log_; }
  const std::optional<ResettingState>& state() const { return state_; }

 private:
  // Logs where a step ended. Only a ResettingState is stored again; after a transition `state_`
  // stays empty, and further steps log "on an ended state".
  void land(std::variant<ResettingState, Transition> next) {
    if (auto* s = std::get_if<ResettingState>(&next)) {
      log_.push_back(debug(s->phase()) + (s->has_something_to_send() ? " [to send]" : " [waiting]"));
      state_.emplace(std::move(*s));
      return;
    }
    auto& t = std::get<Transition>(next);
    if (auto* done = std::get_if<ResetComplete>(&t)) {
      log_.push_back("complete outbound=" + idx(done->outbound_first_index) + " inbound=" + idx(done->inbound_expected_index));
    } else if (auto* off = std::get_if<ToDisabled>(&t)) {
      // Expects the cause to be the remote's text. Any other kind of disable cause would make
      // std::get throw and so fail the test.
      log_.push_back("disabled by remote: " + std::get<limited_text::LimitedText>(off->cause.cause).str());
    } else {
      log_.push_back("unexpected transition");
    }
  }

  RecoveryEnv& env_;
  std::optional<ResettingState> state_;
  std::vector<std::string> log_;
};

// The local cause shared by most cases; its short text is the reason that `reset_sent` expects.
ResetRequired canceled() { return ResetRequired(ResetRequired::SendingUpdateCanceled{}); }

// Takes the index already rendered, "Some(100)" or "None", because a Reset without an index must
// be expressible too. The doubled braces are fmt's escape for literal ones.
std::string reset_sent(std::string_view index) {
  return fmt::format("sent Reset(ResetPayload {{ initial_index: {}, reason: \"An update file was canceled\" }})", index);
}
// The acknowledgement of a Reset is a Progress at offset 0 without redundancy or directives; one
// carrying anything more would not match this line.
std::string ack_sent(std::string_view index) {
  return fmt::format(
      "sent Progress(ProgressPayload {{ decision: Ack(AckPayload {{ index: {}, offset: 0, redundancy: None }}), "
      "directives: [] }})",
      index);
}
// The phase line while both halves of the handshake are tracked: `local` is how far our own Reset
// has got, `remote` how far we are with answering theirs.
std::string resolving(std::string_view local, std::string_view remote, bool to_send) {
  return fmt::format("Resolving {{ local: {}, remote: {} }} {}", local, remote, to_send ? "[to send]" : "[waiting]");
}

// One row of the handshake table. The rows are positional aggregates, so a row that sets
// `first_index` has to spell out `remote_flags` as well.
struct ScriptCase {
  std::string name;
  ProtocolVersion version;
  // A local reset of `canceled()` when unset, else the remote's Reset with this payload.
  std::optional<DocMessage> remote_reset;
  // The steps to play. They stop at the first error or transition the row is about, since later
  // ones would only log an ended state.
  std::function<void(Script&)> run;
  std::vector<std::string> expected;
  // The default keeps the check for unfixed remotes out of the way. An explicit {} in a row does
  // not fall back to it but means no flags at all.
  ProtocolFlags remote_flags = {ProtocolFlag::Ds509Fix};
  // The first index the generator hands out; the next draw is one higher, so a row expecting 101
  // shows that a second draw took place.
  std::uint64_t first_index = 100;
};

// Plays each row from a fresh entry and compares the whole transcript, so an additional, missing
// or reordered step fails as much as a wrong one.
TEST(ResettingPhases, TheHandshakeFollowsTheTable) {
  RecoveryEnv env;
  const std::string kUnfixed = "error " + std::string(kUnfixedRemoteResetText);
  const std::vector<ScriptCase> cases = {
      {"local reset at 27: random index, completed by the Ack naming it",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // The Ack names index 100, which ties it to this very Reset. That is enough to complete
         // although the remote half is still NotStarted, and the inbound index stays None because
         // the remote announced none.
         s.next();
         s.recv(ack(100));
       },
       {reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        "complete outbound=Some(100) inbound=None"}},
      {"local reset at 15: no index, Ack(None) answered by Ack(None)",
       ProtocolVersion::V15,
       std::nullopt,
       [](Script& s) {
         // Without an index the Ack(None) cannot be tied to a particular Reset, so it has to be
         // answered in kind before the handshake ends. The outbound index 100 is drawn only at
         // completion, as the Reset carried none.
         s.next();
         s.recv(ack(std::nullopt));
         s.next();
       },
       {reset_sent("None"), resolving("AwaitingAck(None)", "NotStarted", false),
        resolving("ReceivedAck(None)", "SendingAck(None)", true), ack_sent("None"),
        "complete outbound=Some(100) inbound=None"}},
      {"at 15 an Ack(None) before the local Reset went out stands for the remote's Reset",
       ProtocolVersion::V15,
       std::nullopt,
       [](Script& s) {
         // The local half goes straight from Initiating to ReceivedAck, so our own Reset is never
         // sent and the one message that goes out is the Ack(None).
         s.recv(ack(std::nullopt));
         s.next();
       },
       {resolving("ReceivedAck(None)", "SendingAck(None)", true), ack_sent("None"),
        "complete outbound=Some(100) inbound=None"}},
      {"at 27 an Ack(None) before the local Reset went out changes nothing",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // With indices in use, an Ack(None) answers nothing we sent, so the phase stays
         // Initiating and the Reset still goes out with the index drawn at entry.
         s.recv(ack(std::nullopt));
         s.next();
       },
       {"Initiating(ResetPayload { initial_index: Some(100), reason: \"An update file was canceled\" }) [to send]",
        reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false)}},
      {"a remote Reset before the local one was sent cancels it",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // Index 100 was drawn at entry for the Reset that is now dropped. It is not reused: the
         // new outbound stream starts at 101.
         s.recv(reset_message(7));
         s.next();
       },
       // The local Reset is dropped, so the new outbound stream draws a fresh index.
       {resolving("NotStarted", "SendingAck(Some(7))", true), ack_sent("Some(7)"),
        "complete outbound=Some(101) inbound=Some(7)"}},
      {"both reset: each acknowledges the other's index",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // The two halves advance independently here: sending the Ack for 7 settles the remote
         // half only, and the state waits on until Ack(100) settles the local one.
         s.next();
         s.recv(reset_message(7));
         s.next();
         s.recv(ack(100));
       },
       {reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        resolving("AwaitingAck(Some(100))", "SendingAck(Some(7))", true), ack_sent("Some(7)"),
        resolving("AwaitingAck(Some(100))", "SentAck(Some(7))", false), "complete outbound=Some(100) inbound=Some(7)"}},
      {"at 15 a remote Reset while resolving supersedes the local one",
       ProtocolVersion::V15,
       std::nullopt,
       [](Script& s) {
         // The remote's Reset sets the local half back from AwaitingAck to NotStarted. Sending our
         // Ack(None) makes it AwaitingAck(None) again, so one more Ack(None) is needed from the
         // remote.
         s.next();
         s.recv(reset_message(std::nullopt));
         s.next();
         s.recv(ack(std::nullopt));
       },
       {reset_sent("None"), resolving("AwaitingAck(None)", "NotStarted", false),
        resolving("NotStarted", "SendingAck(None)", true), ack_sent("None"),
        resolving("AwaitingAck(None)", "SentAck(None)", false), "complete outbound=Some(100) inbound=None"}},
      {"a remote reset is acknowledged and completes at once",
       ProtocolVersion::V27,
       reset_message(kMax),
       [](Script& s) { s.next(); },
       {ack_sent(idx(kMax)), fmt::format("complete outbound=Some(100) inbound=Some({})", kMax)}},
      {"a remote reset at 15: the Ack(None) is answered by the remote's Ack(None)",
       ProtocolVersion::V15,
       reset_message(std::nullopt),
       [](Script& s) {
         // Sending the acknowledgement is not the end below protocol 20, in contrast to the row
         // above: the state then waits for the remote's own Ack(None).
         s.next();
         s.recv(ack(std::nullopt));
       },
       {ack_sent("None"), resolving("AwaitingAck(None)", "SentAck(None)", false), "complete outbound=Some(100) inbound=None"}},
      {"back-to-back remote Resets",
       ProtocolVersion::V27,
       reset_message(7),
       [](Script& s) { s.recv(reset_message(8)); },
       {"error Message received out of order: Reset"}},
      {"back-to-back remote Resets after a local one",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // The second Reset arrives while the Ack for index 7 is still owed. It does not replace
         // the first one but ends the script with an error.
         s.next();
         s.recv(reset_message(7));
         s.recv(reset_message(8));
       },
       {reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        resolving("AwaitingAck(Some(100))", "SendingAck(Some(7))", true), "error Message received out of order: Reset"}},
      {"old-stream messages before the remote's Reset are dropped, after it out of order",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // The chunk, the cancel, the Nack and the Ack at offset 10 each leave the phase as it
         // was, giving four equal lines. Once Reset(7) is in, the same chunk that was dropped
         // before is an error.
         s.next();
         s.recv(update_chunk(4));
         s.recv(update_canceled(4));
         s.recv(nack(4));
         s.recv(ack(4, 10));
         s.recv(reset_message(7));
         s.recv(update_chunk(4));
       },
       {reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        resolving("AwaitingAck(Some(100))", "NotStarted", false), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        resolving("AwaitingAck(Some(100))", "NotStarted", false), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        resolving("AwaitingAck(Some(100))", "SendingAck(Some(7))", true), "error Message received out of order: Update"}},
      {"an UpdateCanceled after the remote's Reset",
       ProtocolVersion::V27,
       reset_message(7),
       [](Script& s) { s.recv(update_canceled(1)); },
       {"error Message received out of order: UpdateCanceled"}},
      {"a Nack after the remote's Reset",
       ProtocolVersion::V27,
       reset_message(7),
       [](Script& s) { s.recv(nack(1)); },
       {"error Message received out of order: Progress"}},
      {"an Ack past offset 0 after the remote's Reset",
       ProtocolVersion::V27,
       reset_message(7),
       [](Script& s) { s.recv(ack(7, 1)); },
       {"error Message received out of order: Progress"}},
      {"an Ack naming another index: ignored before the remote's Reset, out of order after",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // Neither 99 nor None matches the announced 100, so both are ignored while old-stream
         // messages may still be in flight. After Reset(7) the same Ack(99) can no longer be an
         // old one and fails with a text of its own.
         s.next();
         s.recv(ack(99));
         s.recv(ack(std::nullopt));
         s.recv(reset_message(7));
         s.recv(ack(99));
       },
       {reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        resolving("AwaitingAck(Some(100))", "NotStarted", false), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        resolving("AwaitingAck(Some(100))", "SendingAck(Some(7))", true),
        "error Message received out of order: Progress(Ack) with unexpected index"}},
      {"a remote Disable while resetting",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // A Disable is honoured in the middle of the handshake, with our Reset still
         // unacknowledged, and the remote's text is kept as the cause.
         s.next();
         s.recv(disable_message("not with you"));
       },
       {reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        "disabled by remote: not with you"}},
      {"indices at the ends of the range: 0 announced and acknowledged",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // Index 0 is a real index and must not be taken for an unset one: the Reset says Some(0),
         // and only an Ack naming 0 completes it.
         s.next();
         s.recv(ack(0));
       },
       {reset_sent("Some(0)"), resolving("AwaitingAck(Some(0))", "NotStarted", false),
        "complete outbound=Some(0) inbound=None"},
       {ProtocolFlag::Ds509Fix},
       0},
      {"indices at the ends of the range: the largest announced and acknowledged",
       ProtocolVersion::V27,
       std::nullopt,
       [](Script& s) {
         // Completion hands on the acknowledged index itself, not a successor, so the largest
         // value does not wrap to 0.
         s.next();
         s.recv(ack(kMax));
       },
       {reset_sent(idx(kMax)), resolving("AwaitingAck(" + idx(kMax) + ")", "NotStarted", false),
        "complete outbound=" + idx(kMax) + " inbound=None"},
       {ProtocolFlag::Ds509Fix},
       kMax},
      // A remote of 23 or 24 without the fix: the session ends where the reset is answered or
      // acknowledged.
      {"24 without ds509_fix: acknowledging the remote's Reset ends the session",
       ProtocolVersion::V24,
       reset_message(7),
       [](Script& s) { s.next(); },
       {kUnfixed},
       {}},
      {"23 without ds509_fix: the Ack of the local Reset ends the session",
       ProtocolVersion::V23,
       std::nullopt,
       [](Script& s) {
         // Sending the Reset still succeeds on 23; the session ends only when the Ack would have
         // completed the handshake.
         s.next();
         s.recv(ack(100));
       },
       {reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false), kUnfixed},
       {ProtocolFlag::NoV2}},
      {"24 with ds509_fix completes",
       ProtocolVersion::V24,
       reset_message(7),
       [](Script& s) { s.next(); },
       {ack_sent("Some(7)"), "complete outbound=Some(100) inbound=Some(7)"},
       {ProtocolFlag::Ds509Fix}},
      {"25 without ds509_fix completes",
       ProtocolVersion::V25,
       std::nullopt,
       [](Script& s) {
         // Protocol 25 lies just above the affected versions, so the absence of flags makes no
         // difference here.
         s.next();
         s.recv(ack(100));
       },
       {reset_sent("Some(100)"), resolving("AwaitingAck(Some(100))", "NotStarted", false),
        "complete outbound=Some(100) inbound=None"},
       {}},
      {"22 without ds509_fix completes",
       ProtocolVersion::V22,
       reset_message(7),
       [](Script& s) { s.next(); },
       {ack_sent("Some(7)"), "complete outbound=Some(100) inbound=Some(7)"},
       {}},
  };
  // `env` is shared by the rows, while the internal state is built anew with the row's version,
  // flags and first index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inner = env.inner(c.version, c.remote_flags, c.first_index);
    std::optional<error::ResetCause> cause;
    if (c.remote_reset) {
      // Enters with the payload as cause, the way a received Reset starts this state; the row must
      // therefore hold a Reset, or the pointer would be null.
      cause.emplace(*c.remote_reset->get_if<message::ResetPayload>());
    } else {
      cause.emplace(canceled());
    }
    auto entered = env.run(ResettingState::enter(std::move(inner), std::move(*cause)));
    // A failed entry leaves nothing to drive, so the test stops here instead of dereferencing an
    // empty result.
    ASSERT_TRUE(entered.has_value()) << entered.error().message();
    Script script(env, std::move(*entered));
    c.run(script);
    EXPECT_EQ(script.log(), c.expected);
  }
}

// The versions sit on both sides of the boundary: 19 sends no index and 20 does.
TEST(ResettingEntry, InitialIndexOnlyFromVersion20) {
  RecoveryEnv env;
  struct Case {
    ProtocolVersion version;
    std::string phase;
    // How many indices the entry may draw. Zero matters below 20, where the first draw is left to
    // completion.
    int draws;
  };
  const std::vector<Case> cases = {
      {ProtocolVersion::V13, "Initiating(ResetPayload { initial_index: None, reason: \"An update file was canceled\" })", 0},
      {ProtocolVersion::V19, "Initiating(ResetPayload { initial_index: None, reason: \"An update file was canceled\" })", 0},
      {ProtocolVersion::V20,
       "Initiating(ResetPayload { initial_index: Some(100), reason: \"An update file was canceled\" })", 1},
      {ProtocolVersion::V27,
       "Initiating(ResetPayload { initial_index: Some(100), reason: \"An update file was canceled\" })", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol::to_string(c.version));
    *env.generator_calls = 0;
    auto entered = env.run(ResettingState::enter(env.inner(c.version), canceled()));
    ASSERT_TRUE(entered.has_value());
    EXPECT_EQ(debug(entered->phase()), c.phase);
    // The counter was zeroed just before this entry, so draws made for earlier versions do not
    // count.
    EXPECT_EQ(*env.generator_calls, c.draws);
    EXPECT_TRUE(entered->has_something_to_send());
    EXPECT_EQ(entered->debug(), "ResettingState { inner: Inner { protocol: " + std::string(protocol::to_string(c.version)) +
                                    " }, phase: " + c.phase + " }");
  }
}

// Checks what a local cause tells the remote. The index 4 and the "bad cbor" detail stay local,
// whereas the name of an overflowing counter is part of the text.
TEST(ResettingEntry, ReasonsSentAreTheKindsShortTexts) {
  RecoveryEnv env;
  // Makes the reason long, so that truncation comes into play; the expected text goes through the
  // same truncating call and thus holds for any limit.
  const std::string long_counter(600, 'c');
  struct Case {
    ResetRequired cause;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {ResetRequired::session_forgotten_by_remote_peer(4),
       "Received message indicating the session metadata has been deleted by the other peer"},
      {ResetRequired::malformed_metadata(error::dyn_error("bad cbor")), "Replication session metadata format was not valid"},
      {ResetRequired::monotonic_overflow(long_counter),
       limited_text::LimitedText::truncate_if_necessary("Monotonic overflow on " + long_counter)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    auto entered = env.run(ResettingState::enter(env.inner(ProtocolVersion::V27), c.cause));
    ASSERT_TRUE(entered.has_value());
    auto step = ResettingState::next_message(std::move(*entered), 1024);
    ASSERT_TRUE(step.has_value());
    ASSERT_TRUE(step->message.has_value());
    const auto* sent = step->message->get_if<message::ResetPayload>();
    // The first message after a local entry must be the Reset; the null check keeps the lines
    // below from dereferencing a payload of another kind.
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->reason.str(), c.reason);
    EXPECT_LE(sent->reason.size(), limited_text::LimitedText::kLimit);
  }
}

// Follows three entries in a row, checking the count carried in the internal state, the metric for
// each cause and the exact log lines.
TEST(ResettingEntry, CountsLogsAndConsecutiveResets) {
  RecoveryEnv env;
  MetricsCapture metrics;
  LogCapture logs{std::string(kTarget)};
  const auto& info = diagnostics::sync_metrics::SESSION_RESETS_INFO;
  // The counters are compared by difference, so resets counted earlier in the same process do not
  // disturb the result.
  const auto canceled_before = counter(metrics, info, "sending_update_canceled");
  const auto remote_before = counter(metrics, info, "remote_reset");
  const auto index_before = counter(metrics, info, "unexpected_update_index");

  // Three resets in a row, the internal state carried from one to the next as the machine does.
  std::optional<DocsMachineInternalState> inner(env.inner(ProtocolVersion::V27));
  // One cause for each metric label read above: a local cancel, a Reset from the remote, and a
  // local discontinuity.
  const std::vector<error::ResetCause> causes = {
      error::ResetCause(canceled()),
      error::ResetCause(message::ResetPayload{UpdateFileIndex(3), limited_text::LimitedText("why not")}),
      error::ResetCause(ResetRequired(error::SessionDiscontinuity::UnexpectedUpdateIndex{5, 4})),
  };
  for (const auto& cause : causes) {
    auto entered = env.run(ResettingState::enter(std::move(*inner), cause));
    ASSERT_TRUE(entered.has_value());
    // Refills the optional whose content the entry consumed; without it the next round would start
    // from a moved-from state and lose the count.
    inner.emplace(std::move(entered->inner()));
  }
  EXPECT_EQ(inner->consecutive_resets, 3u);
  EXPECT_EQ(counter(metrics, info, "sending_update_canceled"), canceled_before + 1);
  EXPECT_EQ(counter(metrics, info, "remote_reset"), remote_before + 1);
  EXPECT_EQ(counter(metrics, info, "unexpected_update_index"), index_before + 1);

  const std::string degraded =
      "resetting replication state with remote peer; sync performance may be temporarily degraded";
  // The first reset is reported at INFO without a count, later ones at WARN with it. The level of
  // the cause line depends on the cause instead: the cancel and the remote's Reset are INFO, the
  // discontinuity is WARN.
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                              "INFO " + degraded,
                              "INFO replication reset was triggered by local peer error=SendingUpdateCanceled",
                              "WARN " + degraded + " consecutive_resets=2",
                              "INFO replication reset was triggered by remote peer reason=\"why not\"",
                              "WARN " + degraded + " consecutive_resets=3",
                              "WARN replication reset was triggered by local peer "
                              "error=SessionDiscontinuity(UnexpectedUpdateIndex { received: 5, expected: 4 })",
                          }));
}

// One more reset at the largest count must leave it there; a wrapping increment would give 0 and
// make a long run of resets look like none.
TEST(ResettingEntry, ConsecutiveResetsSaturate) {
  RecoveryEnv env;
  auto inner = env.inner(ProtocolVersion::V27);
  inner.consecutive_resets = std::numeric_limits<std::uint32_t>::max();
  auto entered = env.run(ResettingState::enter(std::move(inner), canceled()));
  ASSERT_TRUE(entered.has_value());
  EXPECT_EQ(entered->inner().consecutive_resets, std::numeric_limits<std::uint32_t>::max());
}

// Clearing is part of entering: a success leaves neither records nor update files, and a failure
// yields no state at all.
TEST(ResettingEntry, ClearsTheStorageAndFailsWhenItCannot) {
  RecoveryEnv env;
  env.fill_storage();
  // Shows that there is something to clear, without which the zeros after the entry would prove
  // nothing.
  ASSERT_EQ(env.stored_records(true), 1u);
  ASSERT_EQ(env.update_files(), 2u);
  auto entered = env.run(ResettingState::enter(env.inner(ProtocolVersion::V27), canceled()));
  ASSERT_TRUE(entered.has_value());
  EXPECT_EQ(env.stored_records(true), 0u);
  EXPECT_EQ(env.update_files(), 0u);

  // The update-file directory gone from under the open database: the storage cannot be cleared,
  // and the state is not entered.
  auto inner = std::move(entered->inner());
  const auto dir = env.side.root() / env.side.config->blob_dir();
  std::filesystem::rename(dir, dir.string() + ".moved");
  auto failed = env.run(ResettingState::enter(std::move(inner), canceled()));
  EXPECT_FALSE(failed.has_value());
  // Runs even when the expectation above failed, since EXPECT does not leave the test, so the
  // directory is back in place either way.
  std::filesystem::rename(dir.string() + ".moved", dir);
}

// Both conditions must hold for the session to end: version 23 or 24, and no Ds509Fix among the
// remote's flags. Other flags, such as NoV2, do not count as the fix.
TEST(ResettingMitigation, OnlyUnfixedRemotesOf23And24) {
  struct Case {
    ProtocolVersion version;
    ProtocolFlags remote;
    bool closes;
  };
  const std::vector<Case> cases = {
      {ProtocolVersion::V22, {}, false},
      {ProtocolVersion::V23, {}, true},
      {ProtocolVersion::V23, {ProtocolFlag::NoV2, ProtocolFlag::PreferOvl}, true},
      {ProtocolVersion::V24, {}, true},
      {ProtocolVersion::V24, {ProtocolFlag::Ds509Fix}, false},
      {ProtocolVersion::V25, {}, false},
      {ProtocolVersion::V13, {}, false},
      {ProtocolVersion::V27, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", protocol::to_string(c.version), c.remote.names()));
    auto r = mitigate_unlinked_on_reset_bug_on_remote(c.version, c.remote);
    EXPECT_EQ(!r.has_value(), c.closes);
    // Reads the error only when there is one, as calling error() on a result that holds a value is
    // undefined.
    if (!r) {
      EXPECT_EQ(r.error()->message(), kUnfixedRemoteResetText);
    }
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::resetting
