/*
 * Checks which requests the limiter lets through, holds back or refuses, and how its permit count
 * follows a changed limit. Fake requests record the states and wait time that check_entry gives
 * them, a virtual clock makes those waits exact, and a capturing sink collects the log lines.
 * Tests fill a limiter by keeping the returned permits alive, since destroying one frees its place
 * for the next waiter.
 */
#include "zql/engine/request_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "time/virtual_time.h"
#include "zql/engine/testing/fake_request.h"

namespace zelto::zql::engine {
namespace {

using runtime::Permit;
using runtime::Task;
using testing::FakeRequest;
using State = FakeRequest::State;
using Outcome = std::expected<std::optional<Permit>, errors::Error>;

std::shared_ptr<FakeRequest> request(std::uint8_t n, std::string type = "SDK") {
  return FakeRequest::create(FakeRequest::id_of(n), "db", std::move(type));
}

// Takes a permit from `limiter` that must be free, and keeps it.
Task<Permit> hold(const RequestLimiter& limiter, std::uint8_t n) {
  auto out = co_await limiter.check_entry(request(n));
  // EXPECT is used because gtest's fatal ASSERT macros contain a plain return, which a coroutine
  // may not have. The first check rules out a timeout, the second a pass without a permit.
  EXPECT_TRUE(out && *out);
  co_return std::move(**out);
}

class RequestLimiterTest : public ::testing::Test {
 protected:
  // The whole message must match, so "Concurrent request limit" does not pick up the longer
  // reduction warning that begins the same way.
  std::vector<logging::CaptureSink::Record> events(std::string_view message) const {
    std::vector<logging::CaptureSink::Record> out;
    for (auto& e : sink_->events()) {
      if (e.target == kEngineLogTarget && e.message == message) out.push_back(e);
    }
    return out;
  }
  static std::optional<logging::FieldValue> field(const logging::CaptureSink::Record& r, std::string_view name) {
    for (const auto& f : r.fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
  time::VirtualTime vt_;
};

// No limit, an exempt request, or a closed semaphore: no permit, no wait, no state change.
TEST_F(RequestLimiterTest, RequestsThatAreNotLimitedPassUntouched) {
  vt_.run([]() -> Task<void> {
    RequestLimiter unlimited(0, 60000);
    for (std::uint8_t i = 0; i < 20; ++i) {
      auto r = request(i);
      auto out = co_await unlimited.check_entry(r);
      EXPECT_TRUE(out && !*out);
      EXPECT_TRUE(r->states_seen().empty());
      EXPECT_FALSE(r->wait_time());
    }

    // The single permit is taken and the wait timeout is 60 s, so an immediate pass can only come
    // from the exemption and, further down, from the closed semaphore.
    RequestLimiter one(1, 60000);
    auto held = co_await hold(one, 100);
    auto debug = request(101, "debug");
    auto out = co_await one.check_entry(debug);
    EXPECT_TRUE(out && !*out);
    EXPECT_TRUE(debug->states_seen().empty());

    one.close();
    auto after_close = request(102);
    out = co_await one.check_entry(after_close);
    EXPECT_TRUE(out && !*out);
    EXPECT_TRUE(after_close->states_seen().empty());
  }());
}

TEST_F(RequestLimiterTest, AFullLimiterWithNoWaitTimeFailsAtOnce) {
  vt_.run([]() -> Task<void> {
    RequestLimiter one(1, 0);
    auto held = co_await hold(one, 1);
    auto r = request(2);
    auto out = co_await one.check_entry(r);
    EXPECT_FALSE(out);
    if (!out) {
      EXPECT_EQ(out.error().message(), "Request timed out waiting to be serviced.");
    }
    EXPECT_EQ(r->states_seen(), (std::vector<State>{State::Waiting, State::Executing}));
    EXPECT_EQ(r->wait_time(), std::optional<std::uint64_t>(0));
  }());
  const auto lines = events("Concurrent request limit: fake-2 timed out waiting to run.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::Info);
}

// A waiter admitted when a permit comes back records how long it waited; one whose wait
// timeout passes first fails, having waited exactly that long.
TEST_F(RequestLimiterTest, WaitersAreAdmittedOrTimedOutOnTheClock) {
  RequestLimiter one(1, 1000);
  auto held = std::make_shared<std::optional<Permit>>(vt_.run(hold(one, 1)));
  auto admitted = request(2);
  auto waiting = vt_.spawn("waiter", one.check_entry(admitted));
  // The waiter has to reach its wait before the clock moves, because check_entry reads its start
  // time there. The 300 ms that follow are then recorded as 300,000,000 ns.
  vt_.run_until_idle();
  EXPECT_EQ(admitted->get_state(), State::Waiting);
  vt_.advance(std::chrono::milliseconds(300));
  EXPECT_FALSE(waiting.is_finished());
  held->reset();
  vt_.run_until_idle();
  ASSERT_TRUE(waiting.is_finished());
  auto got = waiting.blocking_join();
  // Three layers are tested: the task's join result, the limiter's outcome, and the permit inside
  // it.
  ASSERT_TRUE(got && *got && **got);
  EXPECT_EQ(admitted->wait_time(), std::optional<std::uint64_t>(300'000'000));
  EXPECT_EQ(admitted->get_state(), State::Executing);

  // `got` still owns the only permit, so this request can end only by its timeout.
  auto late = request(3);
  auto timed_out = vt_.spawn("late", one.check_entry(late));
  vt_.run_until_idle();
  // One millisecond short of the 1000 ms limit the request still waits; reaching the limit exactly
  // ends it.
  vt_.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(timed_out.is_finished());
  vt_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(timed_out.is_finished());
  auto failed = timed_out.blocking_join();
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
  EXPECT_EQ(late->wait_time(), std::optional<std::uint64_t>(1'000'000'000));
}

TEST_F(RequestLimiterTest, ChangingTheLimitAddsOrForgetsOnlyFreePermits) {
  // Raising 2 to 5 while both permits are held lets three waiters in at once.
  RequestLimiter limiter(2, 60000);
  std::vector<Permit> held;
  held.push_back(vt_.run(hold(limiter, 1)));
  held.push_back(vt_.run(hold(limiter, 2)));
  std::vector<runtime::JoinHandle<Outcome>> waiters;
  for (std::uint8_t i = 3; i < 6; ++i) waiters.push_back(vt_.spawn("waiter", limiter.check_entry(request(i))));
  vt_.run_until_idle();
  for (auto& w : waiters) EXPECT_FALSE(w.is_finished());
  // Adds 5 - 2 = 3 permits, one for each waiter.
  limiter.set_limit(5);
  vt_.run_until_idle();
  for (auto& w : waiters) {
    ASSERT_TRUE(w.is_finished());
    auto out = w.blocking_join();
    ASSERT_TRUE(out && *out && **out);
    // The permit is moved out of `out`, which dies with this iteration and would give it back. All
    // five are then held, so dropping one below leaves exactly one free.
    held.push_back(std::move(***out));
  }
  EXPECT_EQ(limiter.limit(), 5u);

  // Lowering 5 to 2 while four are held forgets the one free permit and records a limit of 4.
  held.pop_back();
  EXPECT_EQ(limiter.available_permits(), 1u);
  // The reduction asked for is 5 - 2 = 3, but min(3, 1) = 1 permit can be taken, so the stored
  // limit becomes 5 - 1 = 4. Keeping 2 would make a later change compute its difference from a
  // number the semaphore does not have.
  limiter.set_limit(2);
  EXPECT_EQ(limiter.limit(), 4u);
  EXPECT_EQ(limiter.available_permits(), 0u);
  const auto warn = events("Concurrent request limit: reduction of limit failed");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, logging::Level::Warn);
  EXPECT_EQ(field(warn[0], "desired_reduction"), logging::FieldValue(std::uint64_t{3}));
  EXPECT_EQ(field(warn[0], "reduction"), logging::FieldValue(std::uint64_t{1}));
  // The held permits come back: four may run again.
  held.clear();
  EXPECT_EQ(limiter.available_permits(), 4u);

  // A complete reduction needs no warning.
  limiter.set_limit(1);
  // All four permits are free, so 4 - 1 = 3 are forgotten in one step and the warning count stays
  // at one.
  EXPECT_EQ(limiter.limit(), 1u);
  EXPECT_EQ(limiter.available_permits(), 1u);
  EXPECT_EQ(events("Concurrent request limit: reduction of limit failed").size(), 1u);

  limiter.set_wait_timeout(250);
  EXPECT_EQ(limiter.wait_timeout_ms(), 250u);
  // Three set_limit calls (5, 2, 1) and one set_wait_timeout log under this message, the last at
  // index 3.
  const auto infos = events("Concurrent request limit");
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(field(infos[0], "concurrent_request_limit"), logging::FieldValue(std::uint64_t{5}));
  EXPECT_EQ(field(infos[3], "wait_timeout"), logging::FieldValue(std::uint64_t{250}));
}

}  // namespace
}  // namespace zelto::zql::engine
