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
  // Starts the monitor from a task of the virtual runtime, as an evaluation path does.
  RequestMonitorHandle start(std::shared_ptr<FakeRequest> r, std::uint64_t timeout, std::uint64_t slow) {
    return vt_.run([](std::shared_ptr<FakeRequest> r, std::uint64_t t, std::uint64_t s) -> Task<RequestMonitorHandle> {
      co_return start_request_monitor(std::move(r), t, s);
    }(std::move(r), timeout, slow));
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
  time::VirtualTime vt_;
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
  std::move(handle).send({});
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
  std::move(handle).send({});
  vt_.advance(5s);
  EXPECT_EQ(count("Slow ZQL request dump"), 3u);
  EXPECT_FALSE(r->error());
  EXPECT_TRUE(r->stop()) << "slow logging never stops the request";
  EXPECT_EQ(r.use_count(), 1);
}

// Both periods together, and a handle dropped unsent (the evaluation gave up): the task ends.
TEST_F(RequestMonitorTest, BothPeriodsTickAndADroppedHandleEndsTheTask) {
  auto r = FakeRequest::create(FakeRequest::id_of(4), "db");
  r->set_running();
  {
    auto handle = start(r, 3, 2);
    vt_.advance(4s);
    EXPECT_EQ(count("Slow ZQL request dump"), 2u);
    EXPECT_EQ(count("Request timeout"), 1u);
  }
  vt_.run_until_idle();
  EXPECT_EQ(r.use_count(), 1);
  vt_.advance(10s);
  EXPECT_EQ(count("Slow ZQL request dump"), 2u);
}

}  // namespace
}  // namespace zelto::zql::engine
