/*
 * Drives the session metadata cache through overlapping views and checks what its cells hold
 * afterwards. A view comes from access(), works on its snapshot of the cells, and either publishes
 * with commit() or is dropped; states() then shows whether a cell is cached and at which
 * generation. The generation tells a commit whether another one came in between, in which case the
 * cell is emptied instead of filled. Later tests cover taking records over, invalidating,
 * clearing, and a summary request filter that overflows.
 */
#include "sync_docs/metadata/database/cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "types/ids/document_id.h"

namespace zelto::sync_docs::metadata {
namespace {

// Positions of two cells in what states() returns; they must follow the cache's own cell order.
constexpr std::size_t kSessionSyncCell = 4;
constexpr std::size_t kSummaryRequestCell = 1;

SessionSyncMeta marker(std::uint64_t m) {
  SessionSyncMeta r;
  r.must_send_state = SessionSyncMarker(m);
  return r;
}

// The must_send_state of the record a cell holds: none when the cell is not cached.
std::optional<std::uint64_t> cached_marker(const CachedMetadata& cache) {
  auto view = cache.access();
  // A null pointer means not cached, while a pointer to an empty optional means the record is
  // known to be absent. This helper handles the first and otherwise expects a record. A record
  // without a marker reads as 0, so the tests use markers from 1 up.
  const auto& v = view.session_sync_meta.get();
  if (!v) return std::nullopt;
  return (*v)->must_send_state.value_or(SessionSyncMarker(0)).value();
}

// Publishes a record through one committed transaction (generation + 1).
void install(CachedMetadata& cache, std::uint64_t m) {
  auto view = cache.access();
  view.session_sync_meta.claim_and_insert(std::optional<SessionSyncMeta>(marker(m)));
  view.commit();
}

enum class Op { None, Change, Load };
struct Step {
  Op op = Op::None;
  std::uint64_t value = 0;
};

void apply(CachedMetadataAccess& view, Step s) {
  switch (s.op) {
    case Op::None: break;
    case Op::Change: view.session_sync_meta.claim_and_insert(std::optional<SessionSyncMeta>(marker(s.value))); break;
    case Op::Load:
      // What the warm-up does with a record it read from the database.
      view.session_sync_meta.get_mut() = std::make_shared<std::optional<SessionSyncMeta>>(marker(s.value));
      // Offers the loaded value to the cell at once, without raising the generation. It lands only
      // if the cell is still empty; otherwise the value stays with the view, and its commit treats
      // it as a change.
      view.warm_write_back();
      break;
  }
}

TEST(SessionMetadataCache, PublicationUnderInterleavedTransactions) {
  // The first row, traced: the install gives generation 1 and both views start there; a commits 5
  // at generation 2; b, still based on 1, raises it to 3 and leaves the cell empty, since neither
  // record reflects both changes.
  struct Case {
    const char* name;
    bool prefilled;  // the cell holds record 1 at generation 1 before both snapshots
    Step a, b;
    const char* commits;  // which views commit, in order; the others are dropped
    std::uint64_t generation;
    std::optional<std::uint64_t> cached;
  };
  // A published load leaves the generation at 0, which is why a change based on 0 can still
  // install 7 at generation 1.
  const Case cases[] = {
      {"both change: the first installs, the second empties", true, {Op::Change, 5}, {Op::Change, 6}, "ab", 3,
       std::nullopt},
      {"both change, the other order", true, {Op::Change, 5}, {Op::Change, 6}, "ba", 3, std::nullopt},
      {"one change beside a reader", true, {Op::Change, 5}, {}, "ab", 2, 5},
      {"readers only change nothing", true, {}, {}, "ab", 1, 1},
      {"a loaded value is published before commit and commit changes nothing", false, {Op::Load, 3}, {}, "ab", 0, 3},
      {"a published load is kept when its transaction is dropped", false, {Op::Load, 3}, {}, "", 0, 3},
      {"a second load finds the cell filled and its commit decides", false, {Op::Load, 3}, {Op::Load, 4}, "ab", 1, 4},
      {"a change after another's published load installs", false, {Op::Load, 3}, {Op::Change, 7}, "ab", 1, 7},
      {"a dropped change leaves the cell as it was", true, {Op::Change, 5}, {}, "b", 1, 1},
      {"the committed change survives the dropped one", true, {Op::Change, 5}, {Op::Change, 6}, "a", 2, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CachedMetadata cache;
    if (c.prefilled) install(cache, 1);
    // Both snapshots exist before either step runs; if b were taken after a's step, it would see
    // a's published load and there would be no race.
    std::optional<CachedMetadataAccess> a(cache.access()), b(cache.access());
    apply(*a, c.a);
    apply(*b, c.b);
    for (const char* p = c.commits; *p; ++p) (*p == 'a' ? a : b)->commit();
    a.reset();
    b.reset();
    EXPECT_EQ(cache.states()[kSessionSyncCell].generation, c.generation);
    EXPECT_EQ(cached_marker(cache), c.cached);
  }
}

TEST(SessionMetadataCache, ClaimTakesTheOnlyReferenceOverAndCopiesAShared) {
  CachedMetadata cache;
  install(cache, 1);
  {
    // Only the cell and this view hold the record: the view takes it over in place and the cell
    // reads as not cached until the view commits.
    auto view = cache.access();
    // Kept as a raw pointer because a shared_ptr copy would count as another holder and make
    // claim_mut copy the record.
    const auto* before = view.session_sync_meta.get().get();
    auto* record = view.session_sync_meta.claim_mut();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record, before);
    EXPECT_FALSE(cache.states()[kSessionSyncCell].cached);
    (*record)->must_send_state = SessionSyncMarker(2);
    view.commit();
  }
  EXPECT_EQ(cached_marker(cache), 2u);
  {
    // Another snapshot still holds it: the view changes a private copy and the other keeps
    // seeing the record it took.
    auto view = cache.access();
    auto other = cache.access();
    const auto* shared = view.session_sync_meta.get().get();
    auto* record = view.session_sync_meta.claim_mut();
    ASSERT_NE(record, nullptr);
    // `other` keeps the old record alive, so its address cannot be reused and a different address
    // proves a copy was made.
    EXPECT_NE(view.session_sync_meta.get().get(), shared);
    (*record)->must_send_state = SessionSyncMarker(9);
    EXPECT_EQ((*other.session_sync_meta.get())->must_send_state, SessionSyncMarker(2));
    EXPECT_TRUE(cache.states()[kSessionSyncCell].cached);
  }
  // The dropped copy changed nothing.
  EXPECT_EQ(cached_marker(cache), 2u);
  EXPECT_EQ(cache.states()[kSessionSyncCell].generation, 2u);
  {
    // A dropped view that took the only reference over leaves the cell empty.
    auto view = cache.access();
    (*view.session_sync_meta.claim_mut())->must_send_state = SessionSyncMarker(4);
  }
  EXPECT_FALSE(cache.states()[kSessionSyncCell].cached);
  // Losing the value to a dropped view is not a commit, so the generation stays where the first
  // block left it.
  EXPECT_EQ(cache.states()[kSessionSyncCell].generation, 2u);
}

TEST(SessionMetadataCache, InvalidatedViewEmptiesTheCellWhicheverWayTheRaceGoes) {
  for (bool raced : {false, true}) {
    SCOPED_TRACE(raced ? "after another commit" : "alone");
    CachedMetadata cache;
    install(cache, 1);
    auto view = cache.access();
    // Alone, the view's commit moves the cell from generation 1 to 2. With this install in between
    // it moves from 2 to 3, and record 2 must go as well.
    if (raced) install(cache, 2);
    view.session_sync_meta.invalidate();
    view.commit();
    EXPECT_FALSE(cache.states()[kSessionSyncCell].cached);
    EXPECT_EQ(cache.states()[kSessionSyncCell].generation, raced ? 3u : 2u);
  }
}

TEST(SessionMetadataCache, ClearPutsCachedValuesIntoTheirEmptyStates) {
  backend_sqlite3::testing::Instance inst;
  auto id = types::DocumentId::from_trusted_str("a");
  CachedMetadata cache;
  {
    auto view = cache.access();
    auto filters = std::make_shared<DocIdFilters>(DocIdFilters::new_as_configured(inst.registry()));
    ASSERT_TRUE(filters->tier_mut(Party::Remote, types::Priority{600}).insert_new("cars", id.bytes()));
    view.id_sub_filters.get_mut() = filters;
    const DocKeyRef request{"cars", id.bytes()};
    // An empty filter has to be cached first, because try_update passes over an uncached cell.
    view.summary_request_filter.get_mut() = std::make_shared<SummaryRequestFilter>();
    ASSERT_TRUE(view.summary_request_filter.try_update(std::span(&request, 1), inst.registry()));
    view.invalidated_id_count.get_mut() = 7;
    view.session_sync_meta.claim_and_insert(std::optional<SessionSyncMeta>(marker(3)));
    view.commit();
  }
  ASSERT_TRUE(cache.states()[1].cached);
  {
    auto view = cache.access();
    view.clear();
    view.commit();
  }
  auto view = cache.access();
  ASSERT_TRUE(view.id_sub_filters.get());
  EXPECT_FALSE(view.id_sub_filters.get()->tier(Party::Remote, types::Priority{600}).contains("cars", id.bytes()));
  ASSERT_TRUE(view.summary_request_filter.get());
  EXPECT_FALSE(view.summary_request_filter.get()->has_value());  // no request pending
  EXPECT_EQ(view.invalidated_id_count.get(), 0u);
  // Never filled above, so clearing must not invent a value for it.
  EXPECT_FALSE(view.scan_continuities.get());
  ASSERT_TRUE(view.session_sync_meta.get());
  EXPECT_FALSE(view.session_sync_meta.get()->has_value());  // the record is absent

  // Values that were not cached stay uncached.
  CachedMetadata empty;
  {
    auto v = empty.access();
    v.clear();
    v.commit();
  }
  for (const auto& s : empty.states()) EXPECT_FALSE(s.cached);
}

TEST(SessionMetadataCache, SummaryRequestsReachOnlyACachedFilterAndAFullOneIsDropped) {
  backend_sqlite3::testing::Instance inst;
  // The smallest maximum the parameter admits holds 124519 fingerprints; some ids share one.
  inst.set<std::uint64_t>("doc_id_filter_max_capacity", 100000);
  std::vector<types::DocumentId> ids;
  // `ids` is complete before `batch` borrows from it, since growing the vector moves its elements
  // and could leave the spans dangling. The 200000 distinct ids are well above the limit of
  // 124519, which leaves room for those that share a fingerprint.
  for (int i = 0; i < 200000; ++i) ids.push_back(types::DocumentId::from_trusted_str("d" + std::to_string(i)));
  std::vector<DocKeyRef> batch;
  for (const auto& id : ids) batch.push_back({"cars", id.bytes()});

  CachedMetadata cache;
  {
    // Not cached: the requests are only in the database.
    auto view = cache.access();
    EXPECT_TRUE(view.summary_request_filter.try_update(batch, inst.registry()));
    EXPECT_FALSE(view.summary_request_filter.get());
    view.commit();
    EXPECT_FALSE(cache.states()[kSummaryRequestCell].cached);
  }
  {
    // Cached as "no request pending": a filter is made on the first request.
    auto view = cache.access();
    view.summary_request_filter.get_mut() = std::make_shared<SummaryRequestFilter>();
    ASSERT_TRUE(view.summary_request_filter.try_update(std::span(batch).first(1), inst.registry()));
    ASSERT_TRUE(view.summary_request_filter.get()->has_value());
    EXPECT_TRUE((*view.summary_request_filter.get())->contains("cars", ids[0].bytes()));
    view.commit();
    EXPECT_TRUE(cache.states()[kSummaryRequestCell].cached);
  }
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Error);
  // Adds the sink to the installed ones just for the overflowing call, so errors logged elsewhere
  // are not counted.
  std::optional<logging::ScopedSinks> capture(std::in_place, logging::installed_sinks_and(sink));
  auto view = cache.access();
  // Read now, because the filter is given up once the update below overflows.
  const std::uint64_t max = (*view.summary_request_filter.get())->filter().max_capacity();
  auto full = view.summary_request_filter.try_update(std::span(batch).subspan(1), inst.registry());
  capture.reset();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), max);
  std::size_t logged = 0;
  for (const auto& e : sink->events())
    if (e.message == "Exceeded max number of documents (" + std::to_string(max) +
                         ") that can be subject to a summary request at any one time")
      ++logged;
  EXPECT_EQ(logged, 1u);
  view.commit();
  // Emptied rather than left partly filled: a filter lacking some requests would wrongly deny that
  // they are pending.
  EXPECT_FALSE(cache.states()[kSummaryRequestCell].cached);
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
