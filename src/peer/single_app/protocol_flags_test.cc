/*
 * Runs the flag operations against a real store over a backend that can be told to fail, and
 * checks results, write counts, log lines and elapsed virtual time. Each test or table case builds
 * its own FlagsStore, so no flag, fault or log line carries over. Faults are set only after that
 * construction, because opening the store uses the same backend. The persistence tests come first,
 * then the read retries, then the operations built on both.
 */
#include "peer/single_app/protocol_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peer/single_app/flags_test_support.h"

namespace zelto::peer::single_app {
namespace {

using namespace std::chrono_literals;
using testing::FlagsStore;
using Flags = std::vector<ProtocolFlag>;
constexpr auto NoV2 = ProtocolFlag::NoV2;
constexpr auto NoV3 = ProtocolFlag::NoV3;

// Gives the named field's value as text, or an empty string when the record has no such field, so
// a missing field fails a comparison with a flag name.
std::string field_of(const logging::CaptureSink::Record& r, std::string_view name) {
  for (const auto& f : r.fields) {
    if (f.name == name) return logging::format_value(f.value);
  }
  return {};
}

// What a build's persistence of the implied flags does, from each stored state.
TEST(PeerFlagsPersistence, ImpliedFlagsAreWrittenOnlyWhenOneIsMissing) {
  struct Case {
    Flags stored_before;
    // Two documents written together count as 1, so this counts transactions rather than
    // documents.
    int writes;
    Flags stored_after;
  };
  const std::vector<Case> cases = {
      {{}, 1, {NoV2, NoV3}},
      {{NoV2}, 1, {NoV2, NoV3}},  // both written; the stored one stays valid
      {{NoV3}, 0, {NoV3}},        // no_v3 satisfies no_v2
      {{NoV2, NoV3}, 0, {NoV2, NoV3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.stored_before));
    FlagsStore f;
    // Seeding uses the function under test's own write path; an empty list stores nothing and
    // still succeeds.
    ASSERT_TRUE(f.run(persist_protocol_flags(c.stored_before, *f.store, "seed")).has_value());
    // stored() sorts its result, so the lists in the table must be in enum order to compare equal.
    ASSERT_EQ(f.stored(), c.stored_before);
    // Drops the seeding's write from the count.
    f.backend->writes = 0;

    auto persisted = f.run(maybe_persist_implied_protocol_flags(*f.store));
    ASSERT_TRUE(persisted.has_value()) << persisted.error().message();
    EXPECT_EQ(f.backend->writes, c.writes);
    EXPECT_EQ(f.stored(), c.stored_after);

    // A second run finds everything in place.
    f.backend->writes = 0;
    // This holds for the {NoV3} case too, where NoV2 still has no document but counts as
    // satisfied.
    ASSERT_TRUE(f.run(maybe_persist_implied_protocol_flags(*f.store)).has_value());
    EXPECT_EQ(f.backend->writes, 0);
  }
}

TEST(PeerFlagsPersistence, NonInfectingFlagsAreSkippedAndLogged) {
  FlagsStore f;
  ASSERT_TRUE(f.run(persist_protocol_flags({ProtocolFlag::PreferOvl, ProtocolFlag::Ds509Fix}, *f.store, "r")).has_value());
  EXPECT_EQ(f.backend->writes, 0) << "nothing to store takes no write transaction";
  auto lines = f.lines();
  // One line per skipped flag and nothing else; they follow the order of the input, which the
  // indexed checks below rely on.
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, logging::Level::Info);
    EXPECT_EQ(l.message, "Will skip persisting non-infecting protocol flag");
  }
  EXPECT_EQ(field_of(lines[0], "flag"), "PreferOvl");
  EXPECT_EQ(field_of(lines[1], "flag"), "Ds509Fix");

  // Mixed with an infecting flag, only that one is stored.
  ASSERT_TRUE(f.run(persist_protocol_flags({ProtocolFlag::SupportsPropagationTrace, NoV3}, *f.store, "r")).has_value());
  // The count was still 0 after the first call, so this 1 belongs to the mixed call alone.
  EXPECT_EQ(f.backend->writes, 1);
  EXPECT_EQ(f.stored(), (Flags{NoV3}));
  // A successful commit logs nothing, so the insert's line is the last one.
  EXPECT_EQ(f.lines().back().message, "Successfully inserted NoV3 document into feature flags collection");
}

// Each failure of the store is reported with its own wrapping and leaves nothing stored.
TEST(PeerFlagsPersistence, StoreFailuresLeaveTheStoreUnchanged) {
  struct Case {
    const char* name;
    // A pointer to member lets one loop switch a different fault per case. In the expressions that
    // use it, `c.fault` is evaluated first, since `.` binds tighter than `.*`.
    std::atomic<bool> testing::FlakyBackend::*fault;
    ChooserError::Kind kind;
    // Only the start is compared, as the rest is the store's own error text.
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      {"write transaction", &testing::FlakyBackend::fail_writes, ChooserError::Kind::ErrorObtainingWriteTxn,
       "Error obtaining write transaction: "},
      {"insert", &testing::FlakyBackend::fail_puts, ChooserError::Kind::StoreError,
       "Store error: Failed to store feature flag document: "},
      {"commit", &testing::FlakyBackend::fail_commits, ChooserError::Kind::StoreError,
       "Store error: Failed to commit write txn when trying to store feature flag documents (flags: [NoV2, NoV3]). "
       "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlagsStore f;
    (*f.backend).*c.fault = true;
    // On an empty store this tries to write both implied flags, which is why the commit case's
    // message lists [NoV2, NoV3].
    auto persisted = f.run(maybe_persist_implied_protocol_flags(*f.store));
    ASSERT_FALSE(persisted.has_value());
    EXPECT_EQ(persisted.error().kind(), c.kind);
    EXPECT_TRUE(persisted.error().message().starts_with(c.message_prefix)) << persisted.error().message();
    (*f.backend).*c.fault = false;
    // Read once the fault is lifted; an empty list shows that neither flag was kept by the failed
    // attempt.
    EXPECT_EQ(f.stored(), Flags{});
  }
}

TEST(PeerFlagsPersistence, AnInsertFailureIsLoggedAsAnError) {
  FlagsStore f;
  f.backend->fail_puts = true;
  ASSERT_FALSE(f.run(persist_protocol_flags({NoV3}, *f.store, "r")).has_value());
  auto lines = f.lines();
  ASSERT_FALSE(lines.empty());
  // The error line is last because the rollback after it logs nothing under this target.
  EXPECT_EQ(lines.back().level, logging::Level::Error);
  EXPECT_TRUE(lines.back().message.starts_with("Error storing feature flag document NoV3: ")) << lines.back().message;
}

// Read transactions are asked for again, 100 ms apart on the clock, at most 100 more times.
TEST(PeerFlagsReads, ReadTransactionsAreRetriedThenTheLastFailureIsReturned) {
  struct Case {
    int failures;
    bool succeeds;
    std::size_t debug_lines;
    time::Duration waited;
  };
  // With 3 refusals the fourth try succeeds after 3 waits, 300 ms. With 100, the last permitted
  // try succeeds after 10 s. With 101 that try fails as well, yet the wait and the line count stay
  // the same, since the final failure is neither waited on nor logged.
  for (const Case c : {Case{3, true, 3, 300ms}, Case{100, true, 100, 10s}, Case{101, false, 100, 10s}}) {
    SCOPED_TRACE(c.failures);
    FlagsStore f;
    f.backend->failing_reads = c.failures;
    const auto start = f.inst.vt.now();
    auto flags = f.run(stored_active_flags(*f.store));
    // The virtual clock moves only with the awaited delays, so exact equality can be asked for.
    EXPECT_EQ(f.inst.vt.now() - start, c.waited);
    EXPECT_EQ(flags.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_EQ(flags.error().kind(), ChooserError::Kind::StoreError);
      EXPECT_TRUE(flags.error().message().starts_with("Store error: ")) << flags.error().message();
      // The backend's own text must survive the wrapping.
      EXPECT_NE(flags.error().message().find("read transaction refused"), std::string::npos);
    }
    auto lines = f.lines();
    ASSERT_EQ(lines.size(), c.debug_lines);
    EXPECT_EQ(lines.front().level, logging::Level::Debug);
    EXPECT_TRUE(lines.front().message.starts_with(
        "Error obtaining a read transaction for protocol version chooser (attempt 0/100): "))
        << lines.front().message;
    // Attempts are numbered from 0, so the last of 100 lines reads attempt 99/100.
    EXPECT_TRUE(lines.back().message.find("(attempt " + std::to_string(c.debug_lines - 1) + "/100): ") !=
                std::string::npos)
        << lines.back().message;
  }
}

// The delegate's flag operations over a freshly opened store: no_v2 and no_v3 are in force whether
// or not they are stored, so no remote peer can require an upgrade.
TEST(PeerFlagsDelegate, AFreshStoreRunsWithTheImpliedFlags) {
  FlagsStore f;
  auto active = f.run(active_flags(*f.store));
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, (ProtocolFlags{NoV2, NoV3, ProtocolFlag::SupportsPropagationTrace}));
  auto version = f.run(current_crdt_version(*f.store));
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, crdt::CRDTVersion::V6);

  // The remotes range from no flags to NoV3 with a non-infecting flag; the local set already
  // satisfies whatever each could pass on.
  for (const ProtocolFlags& remote : {ProtocolFlags{}, ProtocolFlags{NoV2}, ProtocolFlags{NoV2, NoV3},
                                      ProtocolFlags{NoV3, ProtocolFlag::PreferOvl}}) {
    SCOPED_TRACE(remote.debug());
    auto should = f.run(should_perform_blocking_upgrade(*f.store, remote));
    ASSERT_TRUE(should.has_value());
    EXPECT_FALSE(*should);
    ASSERT_TRUE(f.run(perform_blocking_upgrade(*f.store, remote)).has_value());
  }
  // Covers all four remotes together, as the count is not reset inside the loop.
  EXPECT_EQ(f.backend->writes, 0) << "nothing is missing, so nothing is stored";
}

TEST(PeerFlagsDelegate, ReadFailuresPassThroughEveryOperation) {
  FlagsStore f;
  // 101 refusals are the first try plus its 100 retries; with 100 the last try would succeed. Each
  // operation uses them all up, so they are set again before the next.
  auto fail_all = [&] { f.backend->failing_reads = 101; };
  fail_all();
  EXPECT_EQ(f.run(active_flags(*f.store)).error().kind(), ChooserError::Kind::StoreError);
  fail_all();
  EXPECT_EQ(f.run(current_crdt_version(*f.store)).error().kind(), ChooserError::Kind::StoreError);
  fail_all();
  EXPECT_EQ(f.run(should_perform_blocking_upgrade(*f.store, ProtocolFlags{NoV3})).error().kind(),
            ChooserError::Kind::StoreError);
  fail_all();
  // The kind is StoreError because the local flags are read first, before a write transaction is
  // asked for.
  EXPECT_EQ(f.run(perform_blocking_upgrade(*f.store, ProtocolFlags{NoV3})).error().kind(),
            ChooserError::Kind::StoreError);
  fail_all();
  EXPECT_EQ(f.run(maybe_persist_implied_protocol_flags(*f.store)).error().kind(), ChooserError::Kind::StoreError);
  // Both writing operations stopped at their failed read.
  EXPECT_EQ(f.backend->writes, 0);
}

}  // namespace
}  // namespace zelto::peer::single_app
