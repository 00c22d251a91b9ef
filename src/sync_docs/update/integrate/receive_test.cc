#include "sync_docs/update/integrate/receive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "sync_docs/subscription/query_set.h"

namespace zelto::sync_docs::update {
namespace {

using Marker = message::SessionSyncMarker;
using metadata::LastInitiatedSessionSync;
using metadata::SessionSyncMeta;
using protocol::ProtocolVersion;
using A = error::OutdatedSessionStateAssumption;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::optional<Marker> mk(std::optional<std::uint64_t> v) { return v ? std::optional<Marker>(Marker(*v)) : std::nullopt; }

LastInitiatedSessionSync initiated(std::uint64_t marker, std::uint64_t epoch = 7) {
  return LastInitiatedSessionSync{Marker(marker), epoch, std::nullopt, std::nullopt};
}

TEST(ReceiveSessionSync, IntegratedFileSettlesTheBookkeeping) {
  struct Case {
    const char* name;
    SessionSyncMeta before;
    std::optional<std::uint64_t> end, expected, enclosed;
    bool triggers;
    SessionSyncMeta want;
  };
  auto meta = [](auto f) {
    SessionSyncMeta m;
    f(m);
    return m;
  };
  const std::vector<Case> cases = {
      {"completed sync without await", {}, 3, {}, {}, false, meta([](auto& m) { m.last_integrated_complete = Marker(3); })},
      {"completed the awaited sync", meta([](auto& m) { m.must_await_state = Marker(3); }), 3, {}, {}, false,
       meta([](auto& m) { m.last_integrated_complete = Marker(3); })},
      {"completed an older sync than awaited", meta([](auto& m) { m.must_await_state = Marker(5); }), 3, {}, {}, false,
       meta([](auto& m) {
         m.must_await_state = Marker(5);
         m.last_integrated_complete = Marker(3);
       })},
      {"expected raises send", meta([](auto& m) { m.send_summary_requests = Marker(2); }), {}, 4, {}, false,
       meta([](auto& m) { m.send_summary_requests = Marker(4); })},
      {"expected never lowers send", meta([](auto& m) { m.send_summary_requests = Marker(6); }), {}, 4, {}, false,
       meta([](auto& m) { m.send_summary_requests = Marker(6); })},
      {"enclosed reaches await", meta([](auto& m) { m.await_summary_requests = Marker(2); }), {}, {}, 2, false, {}},
      {"enclosed below await", meta([](auto& m) { m.await_summary_requests = Marker(3); }), {}, {}, 2, false,
       meta([](auto& m) { m.await_summary_requests = Marker(3); })},
      {"trigger after an initiated sync", meta([](auto& m) { m.last_initiated = initiated(4); }), {}, {}, {}, true,
       meta([](auto& m) {
         m.last_initiated = initiated(4);
         m.must_send_state = Marker(5);
       })},
      {"trigger with none initiated", {}, {}, {}, {}, true, meta([](auto& m) { m.must_send_state = Marker(0); })},
      {"largest markers", meta([](auto& m) { m.must_await_state = Marker(kMax); }), kMax, kMax, kMax, false,
       meta([](auto& m) {
         m.last_integrated_complete = Marker(kMax);
         m.send_summary_requests = Marker(kMax);
       })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSyncMeta m = c.before;
    ASSERT_TRUE(apply_integrated_session_sync(m, mk(c.end), mk(c.expected), mk(c.enclosed), c.triggers).has_value());
    EXPECT_EQ(m, c.want);
  }
}

// The last initiated session sync at the largest marker cannot be followed: the session resets and
// nothing of the file's bookkeeping is kept.
TEST(ReceiveSessionSync, TriggerPastTheLargestMarkerResets) {
  SessionSyncMeta m;
  m.last_initiated = initiated(kMax);
  const SessionSyncMeta before = m;
  auto r = apply_integrated_session_sync(m, Marker(2), Marker(3), std::nullopt, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().get_if<error::ResetRequired::MonotonicOverflow>(), nullptr) << r.error().message();
  EXPECT_EQ(m, before);
}

TEST(ReceiveOutdatedAssumption, DecidesWhetherASessionSyncIsNeeded) {
  struct Case {
    const char* name;
    ProtocolVersion v;
    std::optional<LastInitiatedSessionSync> last;
    A assumption;
    std::optional<std::uint64_t> want_must_send;
  };
  const A epoch_7 = A::local_epoch("5", "7");
  const A epoch_8 = A::local_epoch("5", "8");
  const std::vector<Case> cases = {
      {"protocol 17 never asks", ProtocolVersion::V17, std::nullopt, epoch_8, std::nullopt},
      {"nothing initiated", ProtocolVersion::V18, std::nullopt, epoch_7, 0},
      {"initiated at the actual epoch", ProtocolVersion::V18, initiated(4, 7), epoch_7, std::nullopt},
      {"initiated at an older epoch", ProtocolVersion::V27, initiated(4, 7), epoch_8, 5},
      {"basis newer than initiated", ProtocolVersion::V27, initiated(4), A::local_session_basis("3", "Anticipated(5)"), 5},
      {"basis as initiated", ProtocolVersion::V27, initiated(4), A::local_session_basis("3", "Initiated(4)"),
       std::nullopt},
      {"subscriptions without a stored hash", ProtocolVersion::V27, initiated(4),
       A::local_subscriptions("AA", "BB"), std::nullopt},
      {"unconvertible hash at 20", ProtocolVersion::V20, std::nullopt,
       A::unconvertible_subscriptions_hash(error::dyn_error("no legacy form")), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSyncMeta m;
    m.last_initiated = c.last;
    ASSERT_TRUE(handle_outdated_assumption(m, c.assumption, c.v).has_value());
    EXPECT_EQ(m.must_send_state, mk(c.want_must_send));
    EXPECT_EQ(m.last_initiated, c.last);
  }
}

TEST(ReceiveOutdatedAssumption, SubscriptionsHashComparedWithTheInitiatedOne) {
  SessionSyncMeta m;
  m.last_initiated = initiated(4);
  m.last_initiated->subscription_hash = metadata::ByteArray{{0xAB, 0x01}};
  const std::string same = subscription::SubscriptionsRecordHash{{0xAB, 0x01}}.debug();
  ASSERT_TRUE(handle_outdated_assumption(m, A::local_subscriptions("00", same), ProtocolVersion::V27).has_value());
  EXPECT_FALSE(m.must_send_state.has_value());
  ASSERT_TRUE(handle_outdated_assumption(m, A::local_subscriptions("00", "CDEF"), ProtocolVersion::V27).has_value());
  EXPECT_EQ(m.must_send_state, mk(5));
}

TEST(ReceiveOutdatedAssumption, FailuresByProtocol) {
  SessionSyncMeta m;
  auto disabled = handle_outdated_assumption(
      m, A::unconvertible_subscriptions_hash(error::dyn_error("no legacy form")), ProtocolVersion::V19);
  ASSERT_FALSE(disabled.has_value());
  EXPECT_EQ(disabled.error().kind(), error::Error::Kind::DisableRequired);

  m.last_initiated = initiated(kMax, 1);
  auto reset = handle_outdated_assumption(m, A::local_epoch("1", "2"), ProtocolVersion::V18);
  ASSERT_FALSE(reset.has_value());
  ASSERT_NE(reset.error().reset_required(), nullptr);
  EXPECT_NE(reset.error().reset_required()->get_if<error::ResetRequired::MonotonicOverflow>(), nullptr);
  EXPECT_FALSE(m.must_send_state.has_value());
}

}  // namespace
}  // namespace zelto::sync_docs::update
