/*
 * Checks the two raising methods of SessionSyncMeta through tables of cases, each giving the
 * starting markers and the marker expected to be raised, if any. Every case checks the returned
 * value, the resulting must_send_state and the metric counter together. The metrics capture is
 * shared by the cases of a test, so the expected count is a running total.
 */
#include "sync_docs/metadata/database/session_sync_meta.h"

#include <gtest/gtest.h>

#include <optional>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "metrics/key.h"

namespace zelto::sync_docs::metadata {
namespace {

using backend_sqlite3::testing::MetricsCapture;

// Keeps 0 apart from none: M(0) is a marker, M(nullopt) is no marker.
std::optional<SessionSyncMarker> M(std::optional<std::uint64_t> v) {
  return v ? std::optional<SessionSyncMarker>(SessionSyncMarker(*v)) : std::nullopt;
}

SessionSyncMeta with(std::optional<std::uint64_t> must_send, std::optional<std::uint64_t> last_initiated) {
  SessionSyncMeta r;
  r.must_send_state = M(must_send);
  // The epoch of 1 and the empty remaining fields are filler that the raising methods do not read.
  if (last_initiated) r.last_initiated = LastInitiatedSessionSync{SessionSyncMarker(*last_initiated), 1, {}, {}};
  return r;
}

std::uint64_t counted(const MetricsCapture& m, const char* by) {
  return m.counter(metrics::Key(metrics::kStatic, kLocalSessionSyncsMetric), {{"required_by", by}});
}

TEST(SessionSyncRequirements, MustSendFollowsTheLastInitiatedSync) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> must_send, last_initiated;
    std::optional<std::uint64_t> raised;
  };
  const Case cases[] = {
      {"nothing recorded", std::nullopt, std::nullopt, 0},
      {"the first already required", 0, std::nullopt, std::nullopt},
      {"behind the initiated one", 3, 5, 6},
      {"at the next one", 6, 5, std::nullopt},
      {"beyond the next one", 9, 5, std::nullopt},
  };
  MetricsCapture metrics;
  std::uint64_t raises = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = with(c.must_send, c.last_initiated);
    auto r = record.require_must_send(false);
    // The outer result must hold a value before *r is read; the inner optional then tells whether
    // anything was raised.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, M(c.raised));
    // When nothing is raised, the state must equal the case's own starting value.
    EXPECT_EQ(record.must_send_state, c.raised ? M(c.raised) : M(c.must_send));
    if (c.raised) ++raises;
    EXPECT_EQ(counted(metrics, "local"), raises);
    // Asked again, nothing more is required.
    auto again = record.require_must_send(false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::optional<SessionSyncMarker>());
    EXPECT_EQ(counted(metrics, "local"), raises);
  }

  // The largest marker has no successor, so the call fails. Starting from 2 shows that
  // must_send_state survives, and the remote label, unused by the cases above, must still count
  // zero.
  auto record = with(2, UINT64_MAX);
  const auto before = record;
  auto r = record.require_must_send(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "The session sync marker monotonic counter has overflowed");
  EXPECT_EQ(record, before);
  EXPECT_EQ(counted(metrics, "remote"), 0u);
}

TEST(SessionSyncRequirements, AtLeastRaisesOnlyWhatIsBehind) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> must_send, last_initiated;
    std::uint64_t marker;
    std::optional<std::uint64_t> raised;  // also the new must_send_state; none: unchanged
  };
  const Case cases[] = {
      {"nothing recorded", std::nullopt, std::nullopt, 4, 4},
      {"already required", 4, std::nullopt, 4, std::nullopt},
      {"required beyond", 9, std::nullopt, 4, std::nullopt},
      {"required below", 2, std::nullopt, 4, 4},
      {"initiated past the marker", std::nullopt, 5, 4, std::nullopt},
      {"initiated at the marker", std::nullopt, 5, 5, 5},
  };
  MetricsCapture metrics;
  std::uint64_t raises = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = with(c.must_send, c.last_initiated);
    EXPECT_EQ(record.require_must_send_at_least(SessionSyncMarker(c.marker), true), M(c.raised));
    EXPECT_EQ(record.must_send_state, c.raised ? M(c.raised) : M(c.must_send));
    if (c.raised) ++raises;
    EXPECT_EQ(counted(metrics, "remote"), raises);
  }
  // A raise with the other flag goes to the local count and leaves the remote total, 3 by now,
  // unchanged.
  auto record = with(std::nullopt, std::nullopt);
  record.require_must_send_at_least(SessionSyncMarker(1), false);
  EXPECT_EQ(counted(metrics, "local"), 1u);
  EXPECT_EQ(counted(metrics, "remote"), raises);
}

}  // namespace
}  // namespace zelto::sync_docs::metadata
