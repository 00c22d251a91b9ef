/*
 * Drives the engine on a virtual clock and checks what a new session context leaves in storage, in
 * the log and in the context itself. The session tests share a pattern: write stored state if the
 * case needs it, start the engine, create a context, then read the metadata back through that
 * context. Time passes only when a test advances the clock, which makes the age limits and the
 * minute-by-minute warnings exact. The last test needs no engine and checks the eviction filter
 * policy against a parameter host.
 */
#include "sync_docs/engine/doc_sync.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "configuration/host_test_support.h"
#include "sync_docs/engine/engine_test_support.h"
#include "sync_docs/metadata/database/paths.h"
#include "sync_docs/metadata/records/session_state.h"
#include "test_support/hex.h"
#include "test_support/run.h"

namespace zelto::sync_docs::engine {
namespace {

using namespace std::chrono_literals;
using metadata::LastInitiatedSessionSync;
using metadata::SessionSyncMeta;
using message::SessionSyncMarker;
using protocol::ProtocolVersion;
using testing::EngineSide;
using testing::Logged;

// Milliseconds, the unit of the wall clock: 361 minutes come to 21,660,000.
constexpr std::uint64_t kMinute = 60'000;

// The stored session-sync record as the engine left it, and the stored wildcard flag.
struct Stored {
  // Empty when no record was stored, which differs from a record whose markers are all unset.
  std::optional<SessionSyncMeta> sync;
  std::optional<bool> wildcard;
  std::optional<std::uint64_t> last_received;
};

// Reads through the context's own storage, whose claim the context still holds. A failed read is
// reported by its `EXPECT` and leaves the field empty, so the remaining fields are still read.
Stored read_back(EngineSide& s, const DocSessionContext& context) {
  return s.read_stored<Stored>(context, [](metadata::Transaction& txn) -> runtime::Task<Stored> {
    Stored out;
    auto sync = co_await metadata::get_session_sync_meta(txn);
    EXPECT_TRUE(sync.has_value());
    if (sync) out.sync = *sync;
    auto wildcard = co_await metadata::get_remote_is_wildcard(txn);
    EXPECT_TRUE(wildcard.has_value());
    if (wildcard) out.wildcard = *wildcard;
    auto received = co_await metadata::get_last_update_received_time(txn);
    EXPECT_TRUE(received.has_value());
    if (received) out.last_received = *received;
    co_return out;
  });
}

// The rows at 359 and 361 minutes sit on either side of the age limit in force. Past the limit, an
// update received 10 minutes ago still prevents a sync, while one received 361 minutes ago does
// not. The rows at version 23 trigger nothing, whatever is stored.
TEST(EngineContext, WhetherANewSessionBeginsWithASessionSync) {
  struct Case {
    const char* what;
    ProtocolVersion version;
    std::optional<std::uint64_t> initiated_minutes_ago;  // none: nothing stored
    std::optional<std::uint64_t> received_minutes_ago;
    // "must_send_state" after the call: none when nothing was stored or raised.
    std::optional<std::uint64_t> must_send;
    // Matched as a part of the logged reason, not as the whole text.
    const char* trigger_reason;  // nullptr: no session sync triggered
  } cases[] = {
      {"fresh storage at 24", ProtocolVersion::V24, std::nullopt, std::nullopt, 0, "initial sync"},
      {"fresh storage at 23", ProtocolVersion::V23, std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"initiated 359 minutes ago", ProtocolVersion::V27, 359, std::nullopt, std::nullopt, nullptr},
      {"initiated 361 minutes ago, nothing received", ProtocolVersion::V27, 361, std::nullopt, 5,
       "no recent diff-bearing update"},
      {"initiated 361 minutes ago, received 10 minutes ago", ProtocolVersion::V27, 361, 10, std::nullopt, nullptr},
      {"initiated and received 361 minutes ago", ProtocolVersion::V24, 361, 361, 5, "no recent diff-bearing update"},
      {"initiated 361 minutes ago at 23", ProtocolVersion::V23, 361, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSide s("decision", 1, 2);
    // Far enough into the virtual wall clock that "recent" has a past.
    s.vt.advance(1000min);
    // Read once after the advance, so that subtracting up to 361 minutes from this unsigned value
    // cannot wrap below zero.
    const std::uint64_t now = time::wall_clock();
    if (c.initiated_minutes_ago) {
      s.prepare_stored([&](metadata::Transaction& txn, const storage::ClaimedSessionStorage&) -> runtime::Task<void> {
        SessionSyncMeta meta;
        // Marker 4 is why the triggered rows expect 5, the next one.
        meta.last_initiated = LastInitiatedSessionSync{SessionSyncMarker(4), 0, now - *c.initiated_minutes_ago * kMinute, {}};
        EXPECT_TRUE((co_await metadata::set_session_sync_meta(txn, meta)).has_value());
        if (c.received_minutes_ago) {
          auto r = co_await metadata::set_last_update_received_time(txn, now - *c.received_minutes_ago * kMinute);
          EXPECT_TRUE(r.has_value());
        }
      });
    }
    s.start();
    // Capturing starts after the preparation, so the lines counted below come from the context
    // creation.
    Logged logged;
    auto context = s.create(s.request(c.version));
    ASSERT_TRUE(context.has_value()) << context.error().message();
    const auto stored = read_back(s, *context);
    // Both operands are optionals tested for presence, so a `must_send` of 0 counts as set: a
    // fresh storage at 24 must hold a record, one at 23 must not.
    ASSERT_EQ(stored.sync.has_value(), c.initiated_minutes_ago || c.must_send);
    if (stored.sync) {
      EXPECT_EQ(stored.sync->must_send_state, c.must_send ? std::optional(SessionSyncMarker(*c.must_send)) : std::nullopt);
    }
    // The flag is written on every connect, so a remote without a wildcard leaves a stored false,
    // not a missing value.
    EXPECT_EQ(stored.wildcard, std::optional(false));
    const auto triggered = logged.named("triggering session sync");
    ASSERT_EQ(triggered.size(), c.trigger_reason ? 1u : 0u);
    if (c.trigger_reason) {
      EXPECT_NE(Logged::field(triggered[0], "reason").find(c.trigger_reason), std::string::npos);
    }
    EXPECT_EQ(context->protocol_version, c.version);
    EXPECT_EQ(context->transport_label, "unknown");
    EXPECT_EQ(context->documents_peer.protocol_settings().record_writer_setting, 1);
  }
}

TEST(EngineContext, StoredStateThatCannotBeResumedEmptiesTheStorage) {
  EngineSide s("malformed", 1, 2);
  s.vt.advance(1000min);
  const std::uint64_t now = time::wall_clock();
  // Seven bytes where eight are stored, written by an outside CBOR writer.
  const auto seven = test_support::unhex(test_support::run_python("import cbor2\nprint(cbor2.dumps(bytes(range(1, 8))).hex())"));
  // Declared out here because the file can only be named through the claimed storage inside the
  // callback, yet is checked again after the reset.
  std::optional<storage::UpdateFile> leftover;
  s.prepare_stored([&](metadata::Transaction& txn, const storage::ClaimedSessionStorage& claimed) -> runtime::Task<void> {
    SessionSyncMeta meta;
    // Without an initiated sync the engine would not read the last update time, and the malformed
    // bytes would never be met.
    meta.last_initiated = LastInitiatedSessionSync{SessionSyncMarker(9), 0, now - 400 * kMinute, {}};
    meta.must_await_state = SessionSyncMarker(3);
    EXPECT_TRUE((co_await metadata::set_session_sync_meta(txn, meta)).has_value());
    // Written raw, because the typed setter takes a number and would store it in the right length.
    EXPECT_TRUE((co_await metadata::put_single_raw(txn, metadata::paths::kLastUpdateReceived, seven)).has_value());
    leftover.emplace(claimed.outbound_update(message::UpdateFileIndex(3)));
    EXPECT_TRUE((co_await leftover->create()).has_value());
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    EXPECT_TRUE((co_await leftover->write_at(bytes, 0, false)).has_value());
  });
  s.start();
  Logged logged;
  auto context = s.create(s.request(ProtocolVersion::V27));
  ASSERT_TRUE(context.has_value()) << context.error().message();

  const auto reset = logged.named("resetting local session metadata to avoid unintended behavior");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].level, logging::Level::Info);
  EXPECT_NE(Logged::field(reset[0], "error").find("malformed last_update_received_time encoding"), std::string::npos);
  // Asking for the size must fail, which shows that the reset removes update files along with the
  // metadata.
  EXPECT_FALSE(testing::drive(s.vt, leftover->size()).has_value()) << "update files go too";
  // The session starts as a fresh one does: nothing remembered, a session sync to begin with.
  const auto stored = read_back(s, *context);
  EXPECT_EQ(stored.last_received, std::nullopt);
  ASSERT_TRUE(stored.sync.has_value());
  EXPECT_EQ(stored.sync->last_initiated, std::nullopt);
  // Marker 0 shows that the old record is gone: continuing from the stored marker 9 would have
  // given 10.
  EXPECT_EQ(stored.sync->must_send_state, std::optional(SessionSyncMarker(0)));
  EXPECT_EQ(context->documents_peer.resume_marker(), std::nullopt);
  // The first attempt fails while reading, before any decision, so only the retry after the reset
  // logs a trigger.
  EXPECT_EQ(logged.count("triggering session sync"), 1u);
}

TEST(EngineContext, ASecondSessionOfThePairWaitsForTheFirstAndSaysSoEveryMinute) {
  EngineSide s("claim", 1, 2);
  s.start();
  // Held in an optional so that the test can destroy the context, and with it the claim, at a
  // chosen moment.
  std::optional<ContextResult> first(s.create(s.request(ProtocolVersion::V27)));
  ASSERT_TRUE(first->has_value());

  Logged logged;
  // Runs as a task of its own, because awaiting it here would block until the first context is
  // gone.
  auto second = s.vt.spawn("second", s.engine->create_session_context(s.request(ProtocolVersion::V27)));
  // A pending trigger means the warning timer is armed. Advancing the clock before that would
  // start the minute late and break the 59-second check.
  ASSERT_TRUE(testing::settle(s.vt, [&] { return s.vt.control()->pending_triggers() > 0; }));
  const std::string waiting = "waiting for the session storage of a peer held by another session";
  s.vt.advance(59s);
  EXPECT_EQ(logged.count(waiting), 0u);
  s.vt.advance(1s);
  auto warned = logged.named(waiting);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::Warn);
  EXPECT_NE(Logged::field(warned[0], "peer").find(types::FullPeerId{s.side.remote}.to_string()), std::string::npos);
  // Three more intervals bring the total to 1 + 3 = 4, one warning for each minute waited.
  s.vt.advance(3min);
  EXPECT_EQ(logged.count(waiting), 4u);
  EXPECT_FALSE(second.is_finished()) << "two sessions of one pair never run together";

  // Destroying the first context releases its claim, which lets the waiting task finish without
  // any further advance of the clock.
  first.reset();
  ASSERT_TRUE(testing::settle(s.vt, [&] { return second.is_finished(); }));
  auto made = second.blocking_join();
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->has_value()) << made->error().message();
  EXPECT_EQ(logged.count(waiting), 4u) << "no warning once the claim is taken";
}

TEST(EngineContext, ARemoteKnownByPeerIdAndTheStatusCollection) {
  EngineSide s("peer-id", 1, 2);
  s.start();
  auto notifier = s.side.registry.get<zql_shared::CollectionChangeNotifier>();
  auto watched = notifier->subscribe();
  // A collection nobody has reported on yet has no revision and counts as 0.
  const auto before = watched.borrow()->revision_of(zql_shared::system_collections::kDataSyncInfo).value_or(0);
  auto context = s.create(s.request_by_peer_id(ProtocolVersion::V27));
  ASSERT_TRUE(context.has_value()) << context.error().message();
  // The storage found or opened, then claimed: both tell the status collection.
  const auto after = watched.borrow()->revision_of(zql_shared::system_collections::kDataSyncInfo).value_or(0);
  // A lower bound, since other changes to the collection may raise the revision too.
  EXPECT_GE(after, before + 2);
  EXPECT_EQ(read_back(s, *context).wildcard, std::optional(false));
}

TEST(EngineShutdown, AShutDownEngineMakesNoContext) {
  EngineSide s("shutdown", 1, 2);
  auto& engine = s.start();
  (void)testing::drive(s.vt, engine.shutdown());
  // The request itself is valid, so creation gets past the peer id check and fails on borrowing
  // the components.
  auto context = s.create(s.request(ProtocolVersion::V27));
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error().kind(), error::SessionContextCreationError::Kind::DocStoreAccess);
  EXPECT_NE(context.error().message().find("after the Zelto instance was closed"), std::string::npos)
      << context.error().message();
}

TEST(EngineEvictionFilters, ThePolicyFollowsTheParameters) {
  struct Case {
    const char* what;
    bool enabled;
    std::uint64_t ids_per_query;
    std::optional<update::EvictionFilterPolicy> expected;
  } cases[] = {
      {"off", false, 7, std::nullopt},
      {"off with the default count", false, 5000, std::nullopt},
      {"on", true, 7, update::EvictionFilterPolicy{0.01, 100, 7}},
      {"on with many ids", true, 250000, update::EvictionFilterPolicy{0.01, 100, 250000}},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps parameters set by one row out of the next.
    configuration::test_host::Host host(1);
    ASSERT_TRUE(host.try_set<bool>("enable_selective_eviction_filters", c.enabled)) << c.what;
    // Set even in the rows that are switched off, to show that the count alone does not turn the
    // filters on.
    ASSERT_TRUE(host.try_set<std::uint64_t>("selective_eviction_filter_ids_per_query", c.ids_per_query)) << c.what;
    EXPECT_EQ(derive_eviction_filter_policy(host.params()), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace zelto::sync_docs::engine
