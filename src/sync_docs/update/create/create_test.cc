/*
 * Checks choose_update_flavor on its own, with hand-built inputs and no store or transaction
 * behind them. A compact set of optional numbers is expanded into the stored session-sync record,
 * joined with a basis change and two flags, and passed to the function. The table test then
 * compares the returned kind and marker, plus the diff mode or the carried cleanup where the kind
 * has one. Two separate tests cover a missing record and a marker that cannot be incremented.
 */
#include "sync_docs/update/create/create.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace zelto::sync_docs::update {
namespace {

using record::UpdateFlavor;
using V = ProtocolVersion;

// Keeps an absent marker apart from marker 0, which is a real value: M(0) holds a marker,
// M(std::nullopt) holds none.
std::optional<SessionSyncMarker> M(std::optional<std::uint64_t> v) {
  return v ? std::optional<SessionSyncMarker>(SessionSyncMarker(*v)) : std::nullopt;
}

// Each field defaults to none, so a case names only what it sets. Designated initializers must
// follow the declaration order here, so reordering these fields breaks the cases that set several.
struct Meta {
  std::optional<std::uint64_t> must_send = std::nullopt, must_await = std::nullopt, last_complete = std::nullopt,
                               last_initiated = std::nullopt, send_requests = std::nullopt,
                               await_requests = std::nullopt;
};

metadata::SessionSyncMeta meta_of(const Meta& m) {
  metadata::SessionSyncMeta r;
  r.must_send_state = M(m.must_send);
  r.must_await_state = M(m.must_await);
  r.last_integrated_complete = M(m.last_complete);
  // Only the marker varies between cases. The epoch stays 1, because a changed epoch is expressed
  // through the case's basis instead.
  if (m.last_initiated) r.last_initiated = metadata::LastInitiatedSessionSync{SessionSyncMarker(*m.last_initiated), 1, {}, {}};
  r.send_summary_requests = M(m.send_requests);
  r.await_summary_requests = M(m.await_requests);
  return r;
}

using sync_controller::LocalBasisChange;
using subscription::ItemChangeAnalysis;
constexpr auto U = ItemChangeAnalysis::Unchanged;
constexpr auto C = ItemChangeAnalysis::Updated;

// Epoch, queries, priorities.
LocalBasisChange basis(ItemChangeAnalysis epoch, ItemChangeAnalysis queries, ItemChangeAnalysis priorities) {
  return LocalBasisChange{epoch, {queries, priorities}};
}
const LocalBasisChange kSameBasis = basis(U, U, U);

// Several cases satisfy more than one rule, so they pin the order of the rules and not just their
// conditions.
TEST(CreateFlavorChoice, FirstMatchingRuleWins) {
  struct Case {
    const char* name;
    V version;
    Meta meta;
    LocalBasisChange basis = kSameBasis;
    bool cleanup = false;
    bool requests_waiting = false;
    std::optional<UpdateFlavor> kind;  // none: nothing to send
    // Compared for every kind, so leaving it out asserts that the choice carries no marker.
    std::optional<std::uint64_t> marker = std::nullopt;
    std::uint8_t diff_mode = 0;
  };
  // Neighbouring rows differ in little, to isolate one rule. With last_initiated 5, a changed
  // epoch expects marker 6, while changed priorities alone expect a diff sync on last_complete 2.
  // A set await_requests suppresses the summary response but neither the summary requests nor a
  // session sync. For diff syncs, V15 and V17 expect mode 1, V19 mode 2 without an integrated
  // sync, and V20 mode 0 with last_complete as its marker.
  const Case cases[] = {
      {"required session sync not yet initiated", V::V27, {.must_send = 4, .last_initiated = 3}, kSameBasis, false,
       false, UpdateFlavor::SessionSync, 4},
      {"required session sync already initiated is no reason", V::V27,
       {.must_send = 3, .last_complete = 1, .last_initiated = 3}, kSameBasis, false, false,
       UpdateFlavor::SummaryResponse, 3},
      {"upgraded session starts at marker 0", V::V18, {}, kSameBasis, false, false, UpdateFlavor::SessionSync, 0},
      {"changed epoch", V::V27, {.last_initiated = 5}, basis(C, U, U), false, false, UpdateFlavor::SessionSync,
       6},
      {"changed queries", V::V27, {.last_initiated = 5}, basis(U, C, C), false, false, UpdateFlavor::SessionSync, 6},
      {"offline cleanup", V::V27, {.last_initiated = 5}, kSameBasis, true, false, UpdateFlavor::SessionSync, 6},
      {"changed priorities alone", V::V27, {.last_complete = 2, .last_initiated = 5}, basis(U, U, C), false, false,
       UpdateFlavor::DiffSync, 2},
      {"legacy epoch change", V::V17, {}, basis(C, U, U), false, false, UpdateFlavor::LegacyEpochReset},
      {"legacy cleanup", V::V13, {}, kSameBasis, true, false, UpdateFlavor::LegacyEpochReset},
      {"legacy diff sync", V::V17, {}, kSameBasis, false, false, UpdateFlavor::DiffSync, std::nullopt, 1},
      {"waiting summary requests", V::V27, {.last_complete = 2, .last_initiated = 5}, kSameBasis, false, true,
       UpdateFlavor::SummaryResponse},
      {"summary requests to send", V::V27, {.last_complete = 2, .last_initiated = 5, .send_requests = 9}, kSameBasis,
       false, false, UpdateFlavor::SummaryRequests, 9},
      {"awaiting summary requests holds the response back", V::V27,
       {.last_complete = 2, .last_initiated = 5, .await_requests = 1}, kSameBasis, false, true, std::nullopt},
      {"awaiting summary requests still sends requests", V::V27,
       {.last_complete = 2, .last_initiated = 5, .send_requests = 3, .await_requests = 1}, kSameBasis, false, false,
       UpdateFlavor::SummaryRequests, 3},
      {"awaiting summary requests still sends a session sync", V::V27, {.last_initiated = 5, .await_requests = 1},
       basis(C, U, U), false, false, UpdateFlavor::SessionSync, 6},
      {"awaiting the remote's session sync", V::V27, {.must_await = 3, .last_complete = 2, .last_initiated = 5},
       kSameBasis, false, false, std::nullopt},
      {"legacy ignores must_await", V::V15, {.must_await = 3}, kSameBasis, false, false, UpdateFlavor::DiffSync,
       std::nullopt, 1},
      {"mode 2 needs no integrated session sync", V::V19, {.last_initiated = 5}, kSameBasis, false, false,
       UpdateFlavor::DiffSync, std::nullopt, 2},
      {"no diff sync before a session sync was integrated", V::V20, {.last_initiated = 5}, kSameBasis, false, false,
       std::nullopt},
      {"diff sync on the integrated basis", V::V20, {.last_complete = 7, .last_initiated = 5}, kSameBasis, false, false,
       UpdateFlavor::DiffSync, 7, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlavorInputs in;
    in.version = c.version;
    in.meta = meta_of(c.meta);
    if (c.cleanup) in.offline_cleanup = metadata::OfflineCleanupMeta{std::nullopt, 4};
    in.summary_requests_waiting = c.requests_waiting;
    in.basis = c.basis;
    auto r = choose_update_flavor(in);
    ASSERT_TRUE(r.has_value());
    // Must stay an ASSERT: the lines below dereference the choice. A mismatch ends the whole test,
    // so later cases do not run.
    ASSERT_EQ(r->has_value(), c.kind.has_value());
    if (!c.kind) continue;
    EXPECT_EQ((*r)->kind, *c.kind);
    EXPECT_EQ((*r)->marker, M(c.marker));
    if (*c.kind == UpdateFlavor::DiffSync) {
      EXPECT_EQ((*r)->diff_sync_mode, c.diff_mode);
    }
    if (*c.kind == UpdateFlavor::SessionSync) {
      // A session sync due for another reason, such as a changed epoch, must carry no cleanup.
      EXPECT_EQ((*r)->offline_cleanup.has_value(), c.cleanup);
    }
  }
}

// Here the record itself is missing, whereas the table's V18 row passes a present record with
// empty fields. Both must start at marker 0.
TEST(CreateFlavorChoice, AbsentMetaIsAnUpgradedSession) {
  FlavorInputs in;
  in.version = V::V25;
  auto r = choose_update_flavor(in);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->kind, UpdateFlavor::SessionSync);
  EXPECT_EQ((*r)->marker, M(0));
}

TEST(CreateFlavorChoice, NextMarkerOverflowResets) {
  FlavorInputs in;
  in.meta = meta_of({.last_initiated = UINT64_MAX});
  // The changed epoch calls for a new session sync, and so for the marker after UINT64_MAX. The
  // result must be a reset error, not a wrap to 0, which is a valid first marker.
  in.basis = basis(C, U, U);
  auto r = choose_update_flavor(in);
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().reset_required(), nullptr);
  EXPECT_NE(r.error().message().find("session sync marker"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace zelto::sync_docs::update
