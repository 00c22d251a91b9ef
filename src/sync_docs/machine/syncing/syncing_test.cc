// The Syncing state's own steps, driven directly over one peer's documents peer: what a forced
// progress sends by protocol version, and how received progress, chunks and cancellations are
// routed, a canceled file by protocol version, and the error step. The exchange between two whole
// machines is in docs_machine_test.cc.
#include "sync_docs/machine/syncing/syncing.h"

#include <gtest/gtest.h>

#include "sync_docs/machine/machine_test_support.h"
#include "sync_docs/machine/syncing/sides.h"
#include "sync_docs/metadata/records/session_state.h"

namespace zelto::sync_docs::machine::syncing {
namespace {

using message::AckPayload;
using message::DocMessage;
using message::ProgressPayload;
using protocol::ProtocolVersion;
using update::testing::Side;
using update::testing::Subscriptions;

DocMessage chunk(std::uint64_t index, std::uint64_t offset, std::uint64_t total, std::size_t size) {
  auto p = message::UpdatePayload::try_new(message::UpdateFileIndex(index), offset, total,
                                           message::ChunkBytes(std::vector<std::uint8_t>(size, 7)));
  EXPECT_TRUE(p.has_value());
  return DocMessage(std::move(*p));
}

// One peer's Syncing state towards its remote, with the raising end of its force flag kept.
class SyncingFixture {
 public:
  // `outbound`: the outbound side it starts with; by default one that begins a stream at 1000.
  SyncingFixture(ProtocolVersion version, std::optional<std::uint64_t> expected,
                 std::optional<outbound_sync::OutboundUpdateSequencer> outbound = std::nullopt)
      : side_("a", 1, 2) {
    side_.identity->set_peer_permission(side_.remote, update::testing::everything());
    auto [signals, signaller] = inbound_sync::signaller(version);
    signaller_.emplace(signaller);
    std::optional<message::UpdateFileIndex> e;
    if (expected) e = message::UpdateFileIndex(*expected);
    state_.emplace(testing::internal_state(side_, subs_, version, 5),
                   make_sides(inbound_sync::InboundUpdateSequencer::idle(e), std::move(signals),
                              outbound ? std::move(*outbound) : outbound_sync::OutboundUpdateSequencer::begin(1000),
                              std::move(signaller)));
  }

  // The session sync that the remote must be told to expect.
  void require_session_sync(std::uint64_t marker) {
    bool ok = side_.run([&]() -> runtime::Task<bool> {
      auto txn = co_await state_->inner().documents_peer.metadata().write_transaction();
      if (!txn) co_return false;
      metadata::SessionSyncMeta meta;
      meta.must_send_state = message::SessionSyncMarker(marker);
      auto stored = co_await metadata::set_session_sync_meta(*txn, meta);
      if (!stored) co_return false;
      co_return (co_await txn->commit()).has_value();
    }());
    ASSERT_TRUE(ok);
  }

  void force() { signaller_->force_progress_message(); }

  std::optional<metadata::SessionSyncMeta> session_sync_meta() {
    return side_.run([&]() -> runtime::Task<std::optional<metadata::SessionSyncMeta>> {
      auto txn = co_await state_->inner().documents_peer.metadata().write_transaction();
      if (!txn) co_return std::nullopt;
      auto got = co_await metadata::get_session_sync_meta(*txn);
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    }());
  }

  // The next message when the state may hand the session on: the transition it asks for, if any.
  std::pair<std::optional<Transition>, std::optional<DocMessage>> next_or_transition() {
    auto step = side_.run(SyncingState::next_message(std::move(*state_), 64 * 1024));
    state_.reset();
    EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().message());
    if (!step) return {};
    if (auto* same = std::get_if<SyncingState>(&step->next)) {
      state_.emplace(std::move(*same));
      return {std::nullopt, std::move(step->message)};
    }
    return {std::move(std::get<Transition>(step->next)), std::move(step->message)};
  }

  // The next message; the state must stay Syncing.
  std::optional<DocMessage> next() {
    auto step = side_.run(SyncingState::next_message(std::move(*state_), 64 * 1024));
    state_.reset();
    EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().message());
    if (!step) return std::nullopt;
    auto* same = std::get_if<SyncingState>(&step->next);
    EXPECT_NE(same, nullptr);
    if (same) state_.emplace(std::move(*same));
    return std::move(step->message);
  }
  // Receives `m`; the transition it asks for, if any.
  std::optional<Transition> receive(DocMessage m) {
    auto step = side_.run(SyncingState::receive_message(std::move(*state_), std::move(m)));
    state_.reset();
    EXPECT_TRUE(step.has_value()) << (step ? "" : step.error().message());
    if (!step) return std::nullopt;
    if (auto* same = std::get_if<SyncingState>(&*step)) {
      state_.emplace(std::move(*same));
      return std::nullopt;
    }
    return std::move(std::get<Transition>(*step));
  }

  SyncingState& state() { return *state_; }
  Side& side() { return side_; }

 private:
  Side side_;
  Subscriptions subs_;
  std::optional<inbound_sync::InboundSyncSignaller> signaller_;
  std::optional<SyncingState> state_;
};

message::ProgressDirectives expect(std::uint64_t marker) {
  return {message::ExpectSessionSync{message::SessionSyncMarker(marker)}};
}

// A forced progress is the no-decision Ack only where the protocol has one. Before protocol 26
// an Ack naming no index tells the remote the session was forgotten (it resets), so the inbound
// side's own position goes out instead, or nothing when it has none.
TEST(SyncingForcedProgress, DecisionAndDirectivesByProtocolVersion) {
  struct Case {
    const char* name;
    ProtocolVersion version;
    std::optional<std::uint64_t> expected;
    bool partial;  // a chunk of file 5 (10 of 100 bytes) was received first
    std::optional<ProgressPayload> progress;
  };
  const std::vector<Case> cases{
      {"27: no decision", ProtocolVersion::V27, 9, false, ProgressPayload{AckPayload{}, expect(3)}},
      {"26: no decision", ProtocolVersion::V26, 9, false, ProgressPayload{AckPayload{}, expect(3)}},
      {"25: the expected index", ProtocolVersion::V25, 9, false,
       ProgressPayload{AckPayload{message::UpdateFileIndex(9), 0, std::nullopt}, expect(3)}},
      {"25: nothing known to report", ProtocolVersion::V25, std::nullopt, false, std::nullopt},
      {"23: partial Ack without directives", ProtocolVersion::V23, 5, true,
       ProgressPayload{AckPayload{message::UpdateFileIndex(5), 10, std::nullopt}, {}}},
      {"24: partial Ack with directives", ProtocolVersion::V24, 5, true,
       ProgressPayload{AckPayload{message::UpdateFileIndex(5), 10, std::nullopt}, expect(3)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncingFixture f(c.version, c.expected);
    f.require_session_sync(3);
    if (c.partial) {
      ASSERT_FALSE(f.receive(chunk(5, 0, 100, 10)).has_value());
    }
    f.force();
    EXPECT_TRUE(is_ready(f.state().readiness()));
    auto m = f.next();
    const auto* p = m ? m->get_if<ProgressPayload>() : nullptr;
    if (c.progress) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(*p, *c.progress);
    } else {
      EXPECT_EQ(p, nullptr) << m->debug();
    }
    // The flag is spent whatever went out.
    auto after = f.next();
    EXPECT_TRUE(!after || after->get_if<ProgressPayload>() == nullptr) << after->debug();
  }
}

outbound_sync::OutboundUpdateSequencer canceled_file(std::uint64_t index) {
  metadata::SendingUpdateFileMeta meta;
  meta.total_size = 10;
  meta.canceled = true;
  meta.ack_handling.can_be_nacked = true;
  auto cycle = outbound_sync::OutboundTriggerInfo::triggered_now({outbound_sync::OutboundTrigger::BeginSync{}})
                   .into_cycle({index, index});
  return outbound_sync::OutboundUpdateSequencer(outbound_sync::OutboundCanceled{
      std::move(cycle), meta, std::nullopt, outbound_sync::OutboundUpdateStart{outbound_sync::OutboundUpdateStart::Resumed{}}});
}

outbound_sync::OutboundUpdateSequencer idle_at(std::uint64_t next) {
  return outbound_sync::OutboundUpdateSequencer(outbound_sync::OutboundWait{{next, next}, std::nullopt, std::nullopt});
}

// A file canceled locally: the remote is told with UpdateCanceled from protocol 27 on; before,
// the protocol has no such message and the session resets.
TEST(SyncingCanceledUpdate, AnnouncedFrom27AndAResetBefore) {
  for (ProtocolVersion v : {ProtocolVersion::V26, ProtocolVersion::V27}) {
    SCOPED_TRACE(protocol::to_string(v));
    testing::LogCapture logs;
    SyncingFixture f(v, std::nullopt, canceled_file(70));
    EXPECT_TRUE(is_ready(f.state().readiness()));
    auto [transition, m] = f.next_or_transition();
    if (v == ProtocolVersion::V26) {
      ASSERT_TRUE(transition.has_value());
      auto* reset = std::get_if<ToResetting>(&*transition);
      ASSERT_NE(reset, nullptr);
      ASSERT_NE(reset->cause.local(), nullptr) << reset->cause.debug();
      EXPECT_EQ(reset->cause.metric_label(), "sending_update_canceled");
      EXPECT_FALSE(m.has_value());
      EXPECT_TRUE(logs.has("attempted to send next chunk of a canceled update"));
    } else {
      ASSERT_FALSE(transition.has_value());
      ASSERT_TRUE(m.has_value());
      const auto* canceled = m->get_if<message::UpdateCanceledPayload>();
      ASSERT_NE(canceled, nullptr) << m->debug();
      EXPECT_EQ(canceled->index.value(), 70u);
      // Then only the remote's verdict on it moves the stream.
      EXPECT_EQ(f.state().readiness(), Readiness(NotReady{std::nullopt, WaitKind::AwaitMessage}));
      EXPECT_NE(f.state().debug().find("outbound: AwaitingAck"), std::string::npos) << f.state().debug();
      auto after = f.receive(DocMessage(ProgressPayload{
          message::NackPayload{message::UpdateFileIndex(71), message::NackType::Everything, message::LimitedText("gone")},
          {}}));
      EXPECT_FALSE(after.has_value());
      EXPECT_NE(f.state().debug().find("outbound: Idle { next_index: 71"), std::string::npos) << f.state().debug();
    }
  }
}

// The directives of a received Progress: up to protocol 23 they go with the acknowledgement it
// carries (here none: the outbound side is idle), from 24 they are applied on their own and, having
// changed something, start an outbound cycle.
TEST(SyncingReceivedProgress, DirectivesAppliedByProtocolVersion) {
  struct Case {
    ProtocolVersion version;
    bool applied;
  };
  const Case cases[] = {
      {ProtocolVersion::V20, false},
      {ProtocolVersion::V23, false},
      {ProtocolVersion::V24, true},
      {ProtocolVersion::V27, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(protocol::to_string(c.version));
    SyncingFixture f(c.version, std::nullopt, idle_at(40));
    ASSERT_EQ(f.state().readiness(), Readiness(NotReady{std::nullopt, WaitKind::AwaitEvent}));
    const auto before = f.session_sync_meta();
    ASSERT_FALSE(before && before->must_send_state) << "nothing owed yet";
    auto t = f.receive(DocMessage(ProgressPayload{AckPayload{message::UpdateFileIndex(40), 0, std::nullopt},
                                                  {message::SendSessionBasis{std::nullopt}}}));
    ASSERT_FALSE(t.has_value());
    const auto after = f.session_sync_meta();
    EXPECT_EQ(after && after->must_send_state.has_value(), c.applied);
    const std::string debug = f.state().debug();
    EXPECT_EQ(debug.find("ReceivedDirectives") != std::string::npos, c.applied) << debug;
    EXPECT_EQ(is_ready(f.state().readiness()), c.applied);
  }
}

// The error step: a reset goes to Resetting and a disable to Disabled, each with the local cause;
// everything else fails the call (with a warning when a message was being produced).
TEST(SyncingErrors, ResetAndDisableHandTheSessionOnOthersFail) {
  struct Case {
    const char* name;
    error::Error error;
    std::string outcome;  // "Resetting <label>", "Disabled <variant>" or "fails"
  };
  const Case cases[] = {
      {"reset", error::Error(error::ResetRequired(error::ResetRequired::SendingUpdateCanceled{})),
       "Resetting sending_update_canceled"},
      {"disable", error::Error(error::DisableRequired(error::DisableRequired::IdFilterCapacityExceeded{error::dyn_error("full")})),
       "Disabled IdFilterCapacityExceeded"},
      {"bad update file", error::Error::bad_update_file(error::dyn_error("torn")), "fails"},
      {"unexpected failure", error::Error::unexpected_failure(error::dyn_error("disk")), "fails"},
      {"interrupted creation", error::Error(error::UpdateFileCreationInterrupted::AtomicityFailure), "fails"},
  };
  for (const auto& c : cases) {
    for (bool sending : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (sending ? " while sending" : " while receiving"));
      Side side("a", 1, 2);
      Subscriptions subs;
      testing::LogCapture logs;
      auto t = handle_error(testing::internal_state(side, subs, ProtocolVersion::V27, 5), c.error, sending);
      std::string got = "fails";
      if (t) {
        if (auto* r = std::get_if<ToResetting>(&*t)) {
          got = "Resetting " + std::string(r->cause.metric_label());
          EXPECT_NE(r->cause.local(), nullptr);
        } else if (auto* d = std::get_if<ToDisabled>(&*t)) {
          EXPECT_FALSE(d->cause.is_remote());
          got = "Disabled " + std::string(std::get<error::DisableRequired>(d->cause.cause).variant_name());
        } else {
          got = "another transition";
        }
      } else {
        EXPECT_EQ(t.error().kind(), error::DocsMachineError::Kind::UnexpectedFailure);
        EXPECT_NE(t.error().message().find(c.error.message()), std::string::npos) << t.error().message();
      }
      EXPECT_EQ(got, c.outcome);
      const bool warned = logs.has("Session failed to generate next update chunk: " + c.error.message());
      EXPECT_EQ(warned, sending && c.outcome == "fails");
    }
  }
}

// An Ack naming no file: up to protocol 25 the remote says it forgot the session; from 26 on it
// says nothing.
TEST(SyncingReceivedProgress, AnAckNamingNoFileByProtocolVersion) {
  const std::pair<ProtocolVersion, std::string> cases[] = {
      {ProtocolVersion::V20, "Resetting session_forgotten_by_remote"},
      {ProtocolVersion::V25, "Resetting session_forgotten_by_remote"},
      {ProtocolVersion::V26, "Syncing"},
      {ProtocolVersion::V27, "Syncing"},
  };
  for (const auto& [version, outcome] : cases) {
    SCOPED_TRACE(protocol::to_string(version));
    SyncingFixture f(version, std::nullopt, idle_at(40));
    auto t = f.receive(DocMessage(ProgressPayload{AckPayload{}, {}}));
    std::string got = "Syncing";
    if (t) {
      const auto* r = std::get_if<ToResetting>(&*t);
      got = r != nullptr ? "Resetting " + std::string(r->cause.metric_label()) : "another transition";
    }
    EXPECT_EQ(got, outcome);
  }
}

}  // namespace
}  // namespace zelto::sync_docs::machine::syncing
