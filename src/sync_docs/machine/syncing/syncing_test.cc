// The Syncing state's own steps, driven directly over one peer's documents peer: what a forced
// progress sends by protocol version, and how received progress, chunks and cancellations are
// routed. The exchange between two whole machines is in docs_machine_test.cc.
#include "sync_docs/machine/syncing/syncing.h"

#include <gtest/gtest.h>

#include "sync_docs/machine/machine_test_support.h"
#include "sync_docs/machine/syncing/sides.h"
#include "sync_docs/metadata/session_state.h"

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
  SyncingFixture(ProtocolVersion version, std::optional<std::uint64_t> expected)
      : side_("a", 1, 2), version_(version) {
    side_.identity->set_peer_permission(side_.remote, update::testing::everything());
    auto [signals, signaller] = inbound_sync::signaller(version);
    signaller_.emplace(signaller);
    std::optional<message::UpdateFileIndex> e;
    if (expected) e = message::UpdateFileIndex(*expected);
    state_.emplace(testing::internal_state(side_, subs_, version, 5),
                   make_sides(inbound_sync::InboundUpdateSequencer::idle(e), std::move(signals),
                              outbound_sync::OutboundUpdateSequencer::begin(1000), std::move(signaller)));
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
  ProtocolVersion version_;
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
    if (c.partial) ASSERT_FALSE(f.receive(chunk(5, 0, 100, 10)).has_value());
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

}  // namespace
}  // namespace zelto::sync_docs::machine::syncing
