// Shared by the outbound tests: two peers with stores (update/update_test_support.h), the local
// one's documents peer inside a machine state, a virtual clock on the test thread (the local
// side's runtime runs every task there, so the session's steps read that clock wherever their
// store work resumes them), and the remote's side of an exchange of one file.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sync_docs/index_generator/index_generator.h"
#include "sync_docs/machine/internal_state.h"
#include "sync_docs/machine/outbound_sync/sequencer.h"
#include "sync_docs/update/update_test_support.h"
#include "time/backend.h"

namespace zelto::sync_docs::machine::outbound_sync::testing {

using update::testing::Session;
using update::testing::Subscriptions;
using update::testing::TwoSides;

// A virtual clock installed on the calling thread for the object's lifetime.
class Clock {
 public:
  Clock() : control_(time::TimeControl::create(time::Instant(1'000'000, 0))) {
    previous_ = time::current_control();
    time::set_current_control(control_);
  }
  ~Clock() { time::set_current_control(previous_); }
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  time::Instant now() const { return control_->now(); }
  void advance(time::Duration d) { (void)control_->set_now(control_->now() + d); }

 private:
  std::shared_ptr<time::TimeControl> control_;
  std::shared_ptr<time::TimeControl> previous_;
};

class FixedIndex final : public index_generator::IndexGenerator {
 public:
  explicit FixedIndex(std::uint64_t v) : v_(v) {}
  std::uint64_t new_initial_index() override { return v_; }

 private:
  std::uint64_t v_;
};

// Peer A's session towards B as the machine holds it, and B's plain session for answering.
class OutboundFixture {
 public:
  struct Options {
    protocol::ProtocolVersion version = protocol::ProtocolVersion::V27;
    // What the documents peer resumes its session-sync bookkeeping from.
    std::optional<std::uint64_t> resume_marker;
    // Both sides subscribe to "cars".
    bool subscribe = true;
  };
  OutboundFixture() : OutboundFixture(Options{}) {}
  explicit OutboundFixture(protocol::ProtocolVersion version) : OutboundFixture(Options{version, std::nullopt, true}) {}
  explicit OutboundFixture(Options o)
      : engine_(runtime::watch::channel<subscription::RemoteSubscriptionRestrictions>({})),
        b_session(sides.b, b_subs, o.version) {
    if (o.subscribe) {
      a_subs.subscribe("cars");
      b_subs.subscribe("cars");
    }
    signals_.emplace(inbound_sync::signaller(o.version));
    auto components = documents_peer::DocsComponents::over(sides.a.store->retain(), *sides.a.blob);
    documents_peer::PermissionSource source(documents_peer::PermissionSource::PeerIdWithIdentitySource{
        sides.a.remote.key, auth::identity_source::IdentitySource(sides.a.identity)});
    std::optional<message::SessionSyncMarker> resume;
    if (o.resume_marker) resume = message::SessionSyncMarker(*o.resume_marker);
    auto peer = sides.a.run(documents_peer::DocumentsPeer::create(
        std::move(components), sides.a.claim(), update::SessionProtocolSettings{{}, o.version}, a_subs.channel.second,
        engine_.second, {}, sides.a.registry, std::move(source), resume));
    if (!peer) {
      ADD_FAILURE() << "documents peer: " << peer.error().message();
      return;
    }
    inner.emplace(DocsMachineInternalState{
        .local_flags = {},
        .remote_flags = {},
        .caller_handle = nullptr,
        .documents_peer = std::move(*peer),
        .registry = sides.a.registry,
        .transport_label = "test",
        .protocol_version = o.version,
        .consecutive_resets = 0,
        .index_generator = std::make_unique<FixedIndex>(4242),
    });
  }

  update::testing::Side& a() { return sides.a; }
  update::testing::Side& b() { return sides.b; }
  DocsMachineInternalState& state() { return *inner; }
  const inbound_sync::InboundSyncSignaller& signaller() const { return signals_->second; }
  const inbound_sync::InboundSyncSignals& signals() const { return signals_->first; }
  const storage::ClaimedSessionStorage& storage() { return inner->documents_peer.session_storage(); }
  storage::UpdateFile outbound_file(std::uint64_t index) {
    return storage().outbound_update(message::UpdateFileIndex(index));
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return sides.a.run(std::move(task));
  }

  // The sequencer's next message (with a chunk limit large enough for one chunk per file).
  std::pair<OutboundUpdateSequencer, std::optional<message::DocMessage>> next(OutboundUpdateSequencer s,
                                                                             std::size_t max_chunk = 1 << 20) {
    auto r = run(OutboundUpdateSequencer::next_message(std::move(s), *inner, signaller(), max_chunk));
    if (!r) {
      ADD_FAILURE() << "next_message: " << r.error().message();
      return {OutboundUpdateSequencer::begin(0), std::nullopt};
    }
    return std::move(*r);
  }

  error::Result<OutboundUpdateSequencer> progress(OutboundUpdateSequencer s, message::ProgressDecision d,
                                                  std::vector<message::ProgressDirective> travelling = {}) {
    return run(OutboundUpdateSequencer::receive_progress(std::move(s), d, travelling, *inner));
  }

  // A sequencer at `index` whose file is created and sent whole: AwaitingAck.
  OutboundUpdateSequencer sent_file(std::uint64_t index) {
    auto [s, m] = next(OutboundUpdateSequencer::begin(index));
    EXPECT_TRUE(m.has_value()) << "no update file was created";
    EXPECT_TRUE(std::holds_alternative<AwaitingAck>(s.state())) << s.debug();
    return std::move(s);
  }

  // The stored outbound position.
  std::optional<metadata::OutboundStreamMeta> stored_meta() {
    return run([this]() -> runtime::Task<std::optional<metadata::OutboundStreamMeta>> {
      auto txn = co_await inner->documents_peer.metadata().write_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return std::nullopt;
      auto got = co_await metadata::get_outbound_stream_meta(*txn);
      EXPECT_TRUE(got.has_value());
      if (!got) co_return std::nullopt;
      co_return std::move(*got);
    }());
  }
  void store_meta(const metadata::OutboundStreamMeta& m) {
    run([&]() -> runtime::Task<void> {
      auto txn = co_await inner->documents_peer.metadata().write_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return;
      { auto done_ = co_await metadata::set_outbound_stream_meta(*txn, m); EXPECT_TRUE(done_.has_value()); }
      { auto done_ = co_await txn->commit(); EXPECT_TRUE(done_.has_value()); }
    }());
  }

  std::uint64_t store_epoch() {
    auto sync = inner->documents_peer.components()->sync_store;
    return run([&]() -> runtime::Task<std::uint64_t> {
      auto txn = co_await sync->read_transaction();
      auto e = co_await sync->epoch(*txn);
      co_return *e;
    }());
  }
  // Runs `body` in one committed metadata write transaction of A's session.
  template <class F>
  void in_meta(F body) {
    run([&]() -> runtime::Task<void> {
      auto txn = co_await inner->documents_peer.metadata().write_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return;
      co_await body(*txn);
      { auto done_ = co_await txn->commit(); EXPECT_TRUE(done_.has_value()); }
    }());
  }
  // A's session-sync bookkeeping as after a completed session sync with the remote, whose
  // subscriptions are `remote`: diff syncs are due from here on.
  void settle_for_diff_sync(const subscription::SyncQuerySet& remote) {
    const auto epoch = store_epoch();
    const auto local = a_subs.channel.second.borrow()->to_sync_queries();
    in_meta([&](metadata::Transaction& txn) -> runtime::Task<void> {
      co_await update::testing::write_completed_session_sync(txn, epoch, local, remote);
    });
  }

  // B takes A's file `index` whole and answers it: Ack (the next index, offset 0) or Nack.
  message::ProgressDecision answer_from_b(std::uint64_t index) {
    const storage::UpdateFile file = outbound_file(index);
    update::testing::SentFile sent{file, message::UpdateFileIndex(index), {}, {}, 0};
    auto receipt = update::testing::receive_update(b_session, b_session, sent, sides.a.read_file(file.path()));
    EXPECT_TRUE(receipt.has_value()) << (receipt ? "" : receipt.error().message());
    if (receipt && receipt->is_nack()) {
      return message::NackPayload{message::UpdateFileIndex(index + 1), message::NackType::Everything,
                                  receipt->as_nack()->reason};
    }
    return message::AckPayload{message::UpdateFileIndex(index + 1), 0, std::nullopt};
  }

  Clock clock;
  TwoSides sides{runtime::Flavor::current_thread};
  Subscriptions a_subs;
  Subscriptions b_subs;

  std::pair<runtime::watch::Sender<subscription::RemoteSubscriptionRestrictions>,
            runtime::watch::Receiver<subscription::RemoteSubscriptionRestrictions>>
      engine_;
  Session b_session;
  std::optional<std::pair<inbound_sync::InboundSyncSignals, inbound_sync::InboundSyncSignaller>> signals_;
  std::optional<DocsMachineInternalState> inner;
};

inline message::ProgressDecision ack(std::optional<std::uint64_t> index, std::uint64_t offset = 0,
                                     std::optional<float> redundancy = std::nullopt) {
  message::AckPayload a;
  if (index) a.index = message::UpdateFileIndex(*index);
  a.offset = offset;
  if (redundancy) a.redundancy = message::LossyRatio(*redundancy);
  return a;
}
inline message::ProgressDecision nack(std::uint64_t index) {
  return message::NackPayload{message::UpdateFileIndex(index), message::NackType::Everything,
                              limited_text::LimitedText("refused")};
}

// The session error's reset label, or its message when it is no reset.
inline std::string reset_label(const error::Error& e) {
  if (const auto* r = e.reset_required()) return std::string(r->metric_label());
  return "not a reset: " + e.message();
}

}  // namespace zelto::sync_docs::machine::outbound_sync::testing
