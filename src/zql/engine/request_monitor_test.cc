#include "zql/engine/request_monitor.h"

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

using runtime::Task;
using testing::FakeRequest;
using namespace std::chrono_literals;
using Monitor = RequestMonitor<FakeRequest>;

class RequestMonitorTest : public ::testing::Test {
 protected:
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (auto& e : sink_->events()) {
      if (e.target == kEngineLogTarget && e.message == message && e.level == logging::Level::Warn) ++n;
    }
    return n;
  }
  std::vector<std::string> entries(std::string_view message) const {
    std::vector<std::string> out;
    for (auto& e : sink_->events()) {
      if (e.message != message) continue;
      for (const auto& f : e.fields) {
        if (f.name == "entry") out.push_back(std::get<std::string>(f.value));
      }
    }
    return out;
  }
  // Watches the request from a task of the virtual runtime, as an evaluation path does.
  RequestMonitorHandle start(std::shared_ptr<FakeRequest> r, std::uint64_t timeout, std::uint64_t slow) {
    return vt_.run([](std::shared_ptr<Monitor> m, std::shared_ptr<FakeRequest> r, std::uint64_t t,
                      std::uint64_t s) -> Task<RequestMonitorHandle> {
      co_return m->watch(std::move(r), t, s);
    }(monitor_, std::move(r), timeout, slow));
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
  time::VirtualTime vt_;
  std::shared_ptr<Monitor> monitor_ = Monitor::create();
};

// A request running 5 seconds under a 2-second timeout is stopped and failed at the 2-second
// tick, logged once; later ticks find nothing to stop.
TEST_F(RequestMonitorTest, TimeoutStopsARunningRequestOnce) {
  auto r = FakeRequest::create(FakeRequest::id_of(1), "db");
  r->set_running();
  auto handle = start(r, 2, 0);
  vt_.advance(1999ms);
  EXPECT_FALSE(r->error());
  vt_.advance(1ms);
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->message(), "Request exceeded maximum permitted execution time.");
  EXPECT_FALSE(r->stop()) << "the stop handle was taken";
  vt_.advance(3s);
  EXPECT_EQ(count("Request timeout"), 1u);
  EXPECT_EQ(entries("Request timeout"), (std::vector<std::string>{R"({"_id":"fake-1","databaseId":"db"})"}));
  EXPECT_EQ(count("Slow ZQL request dump"), 0u);
  handle.end();
  vt_.run_until_idle();
  EXPECT_EQ(r.use_count(), 1) << "the monitor let go of the request";
}

// A tick that finds no running operators (still planning) does nothing; the next one stops them.
TEST_F(RequestMonitorTest, ATimeoutTickWithoutRunningOperatorsWaitsForTheNext) {
  auto r = FakeRequest::create(FakeRequest::id_of(2), "db");
  auto handle = start(r, 1, 0);
  vt_.advance(1s);
  EXPECT_FALSE(r->error());
  EXPECT_EQ(count("Request timeout"), 0u);
  r->set_running();
  vt_.advance(1s);
  EXPECT_TRUE(r->error());
  EXPECT_EQ(count("Request timeout"), 1u);
}

// With a 1-second slow period a request running 3.5 seconds is written out three times, and
// never again once it completes; the request itself is left alone.
TEST_F(RequestMonitorTest, SlowRequestsAreWrittenOutEachPeriodUntilTheyComplete) {
  auto r = FakeRequest::create(FakeRequest::id_of(3), "db");
  r->set_running();
  auto handle = start(r, 0, 1);
  vt_.advance(3500ms);
  EXPECT_EQ(count("Slow ZQL request dump"), 3u);
  handle.end();
  vt_.advance(5s);
  EXPECT_EQ(count("Slow ZQL request dump"), 3u);
  EXPECT_FALSE(r->error());
  EXPECT_TRUE(r->stop()) << "slow logging never stops the request";
  EXPECT_EQ(r.use_count(), 1);
}

// Both periods together, and a handle dropped unended (the evaluation gave up): the request is
// let go at once, and the task ends when it next wakes to nothing.
TEST_F(RequestMonitorTest, BothPeriodsTickAndADroppedHandleEndsTheTask) {
  auto r = FakeRequest::create(FakeRequest::id_of(4), "db");
  r->set_running();
  {
    auto handle = start(r, 3, 2);
    vt_.advance(4s);
    EXPECT_EQ(count("Slow ZQL request dump"), 2u);
    EXPECT_EQ(count("Request timeout"), 1u);
  }
  EXPECT_EQ(r.use_count(), 1);
  vt_.advance(10s);
  EXPECT_EQ(count("Slow ZQL request dump"), 2u);
  EXPECT_FALSE(monitor_->running());
}

// Requests that end before their first tick, one after another as a caller's point reads do,
// share the one task and its one timer: the virtual clock never holds more than one trigger.
TEST_F(RequestMonitorTest, RequestsEndingBeforeTheirFirstTickShareOneTimer) {
  for (std::uint8_t i = 0; i < 50; ++i) {
    auto r = FakeRequest::create(FakeRequest::id_of(i), "db");
    r->set_running();
    auto handle = start(r, 5, 60);
    vt_.advance(10ms);
    EXPECT_LE(vt_.control()->pending_triggers(), 1u) << "request " << int(i);
    handle.end();
    EXPECT_EQ(r.use_count(), 1);
  }
  EXPECT_EQ(monitor_->watched(), 0u);
  vt_.advance(61s);
  EXPECT_EQ(count("Request timeout") + count("Slow ZQL request dump"), 0u);
  EXPECT_FALSE(monitor_->running());
}

// Several requests on one monitor tick at their own instants, also one with shorter periods
// than the tick the task already sleeps towards; ending one leaves the others watched.
TEST_F(RequestMonitorTest, RequestsTickAtTheirOwnInstants) {
  struct Case {
    std::uint64_t timeout;
    std::uint64_t slow;
    std::chrono::milliseconds started;
    std::chrono::milliseconds stopped_at;  // on the clock since the first start
  };
  const std::vector<Case> cases = {
      {0, 60, 0ms, std::chrono::milliseconds::max()},  // slow only: never stopped
      {3, 0, 500ms, 3500ms},
      {1, 60, 700ms, 1700ms},  // due before the 3.5 s tick the task sleeps towards
      {2, 1, 900ms, 2900ms},
  };
  std::vector<std::shared_ptr<FakeRequest>> requests;
  std::vector<RequestMonitorHandle> handles;
  const auto begin = vt_.now();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    vt_.advance_to(begin + cases[i].started);
    requests.push_back(FakeRequest::create(FakeRequest::id_of(static_cast<std::uint8_t>(i)), "db"));
    requests.back()->set_running();
    handles.push_back(start(requests.back(), cases[i].timeout, cases[i].slow));
  }
  for (auto at : {1699ms, 1700ms, 2899ms, 2900ms, 3499ms, 3500ms, 10000ms}) {
    vt_.advance_to(begin + at);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(requests[i]->error().has_value(), at >= cases[i].stopped_at) << "request " << i << " at " << at.count();
    }
  }
  EXPECT_EQ(count("Request timeout"), 3u);
  // The fourth request's slow lines at 1.9 s, 2.9 s ... 9.9 s: a stopped request is still
  // written out until its handle ends.
  EXPECT_EQ(count("Slow ZQL request dump"), 9u);
  handles[3].end();
  vt_.advance(2s);
  EXPECT_EQ(count("Slow ZQL request dump"), 9u) << "an ended request writes no more";
  EXPECT_EQ(monitor_->watched(), 3u);
}

// A task that its runtime drops unfinished gives up its claim: the next request starts another.
TEST_F(RequestMonitorTest, ATaskDroppedWithItsRuntimeIsStartedAgain) {
  {
    time::VirtualTime other;
    auto r = FakeRequest::create(FakeRequest::id_of(5), "db");
    auto handle = other.run([](std::shared_ptr<Monitor> m, std::shared_ptr<FakeRequest> r) -> Task<RequestMonitorHandle> {
      co_return m->watch(std::move(r), 1, 0);
    }(monitor_, r));
    EXPECT_TRUE(monitor_->running());
  }
  EXPECT_FALSE(monitor_->running());
  auto r = FakeRequest::create(FakeRequest::id_of(6), "db");
  r->set_running();
  auto handle = start(r, 1, 0);
  vt_.advance(1s);
  EXPECT_TRUE(r->error());
}

}  // namespace
}  // namespace zelto::zql::engine
