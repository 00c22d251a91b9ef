/*
 * Takes the real request record through registration, the request monitor, cancellation and the
 * limiter on one virtual clock, so timeouts elapse without real waiting. A request is registered
 * with a secret bound to an argument, set to Executing and given a stop callback that raises a
 * local flag. One test then lets monitor ticks fall due and searches the captured log lines; the
 * other cancels the request and makes it queue behind a second one.
 */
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
#include "types/value/value.h"
#include "zql/engine/caches/active_requests.h"
#include "zql/request/request.h"
#include "types/value/value_json.h"
#include "zql/engine/request_limiter.h"
#include "zql/engine/request_monitor.h"

namespace zelto::zql::engine {
namespace {

using runtime::Task;
using namespace std::chrono_literals;

// The limiter, the monitor and the active requests are templates over the request type, so a
// change that breaks what they need stops the build here.
static_assert(LimitedRequest<request::Request>);
static_assert(MonitoredRequest<request::Request>);
static_assert(caches::cache::ActiveRequest<request::Request>);

constexpr std::string_view kSecret = "hunter2-secret-argument";

// The engine's request bookkeeping over the real request record: registered in the active
// requests, limited, monitored and cancelled, with statement arguments that never reach a log.
class RequestBookkeepingTest : public ::testing::Test {
 protected:
  std::vector<std::string> entries(std::string_view message) const {
    std::vector<std::string> out;
    for (auto& e : sink_->events()) {
      if (e.target != kEngineLogTarget || e.message != message) continue;
      for (const auto& f : e.fields) {
        if (f.name == "entry") out.push_back(std::get<std::string>(f.value));
      }
    }
    return out;
  }
  static Task<std::shared_ptr<request::Request>> register_one(const caches::cache::ActiveRequestsCache<request::Request>& active,
                                                     std::string database_id) {
    request::Request::Arguments arguments;
    // The statement text carries the argument's name but not its value, so a secret found in a log
    // line must have come from the bound arguments.
    arguments.insert_or_assign("password", types::Value::string(std::string(kSecret)));
    auto server = std::make_shared<const std::string>("");
    co_return co_await active.register_request(std::move(server), database_id,
                                               std::string_view("SELECT * FROM users WHERE password = :password"),
                                               arguments, std::string_view("SDK"), std::nullopt, std::nullopt,
                                               std::uint64_t{0});
  }

  std::shared_ptr<logging::CaptureSink> sink_ = std::make_shared<logging::CaptureSink>(logging::Level::Debug);
  // Its initializer reads sink_, so it must be declared after it. vt_ comes last and is destroyed
  // first, while the sinks are still in place.
  logging::ScopedSinks sinks_{logging::installed_sinks_and(sink_)};
  time::VirtualTime vt_;
};

TEST_F(RequestBookkeepingTest, MonitorLinesCarryTheRenderingWithoutArgumentValues) {
  caches::cache::ActiveRequestsCache<request::Request> active;
  auto r = vt_.run(register_one(active, "app"));
  bool stopped = false;
  r->set_state(request::RequestState::Executing);
  r->set_stop([&stopped] { stopped = true; });
  auto monitor = RequestMonitor<request::Request>::create();
  // watch() spawns the monitor's task on the calling thread's runtime, so it is called from a
  // coroutine that vt_.run drives.
  auto handle = vt_.run([](std::shared_ptr<RequestMonitor<request::Request>> m,
                           std::shared_ptr<request::Request> r) -> Task<RequestMonitorHandle> {
    co_return m->watch(std::move(r), 2, 1);
  }(monitor, r));
  // With a timeout of 2 s and a slow period of 1 s, 2.5 s covers slow ticks at 1 s and 2 s and a
  // timeout tick at 2 s. The next ticks, at 3 s and 4 s, are not reached, hence one timeout line
  // and two slow ones.
  vt_.advance(2500ms);
  EXPECT_TRUE(stopped);
  ASSERT_TRUE(r->error());
  EXPECT_EQ(r->error()->message(), "Request exceeded maximum permitted execution time.");
  const auto timeouts = entries("Request timeout");
  const auto slow = entries("Slow ZQL request dump");
  EXPECT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(slow.size(), 2u);
  for (const auto& lines : {timeouts, slow}) {
    for (const auto& entry : lines) {
      EXPECT_EQ(entry.find(kSecret), std::string::npos) << entry;
      // The name and the redaction mark must be present, or a rendering that dropped its arguments
      // altogether would pass.
      EXPECT_NE(entry.find("password"), std::string::npos) << entry;
      EXPECT_NE(entry.find(request::Request::kRedacted), std::string::npos) << entry;
    }
  }
  // Ending the handle drops the monitor's reference at once rather than at the 3 s tick; the exact
  // count below depends on it.
  handle.end();
  vt_.run_until_idle();
  EXPECT_EQ(r.use_count(), 2) << "held by the test and the active requests only";
}

TEST_F(RequestBookkeepingTest, CancelAndLimitARealRequest) {
  caches::cache::ActiveRequestsCache<request::Request> active;
  auto r = vt_.run(register_one(active, "app"));
  auto other = vt_.run(register_one(active, "other-app"));
  std::optional<std::string> wrong_db = std::string("other-app");
  EXPECT_EQ(vt_.run(active.count(std::optional<std::string>("app"))), 1u);
  bool stopped = false;
  r->set_state(request::RequestState::Executing);
  r->set_stop([&stopped] { stopped = true; });
  EXPECT_FALSE(vt_.run(active.cancel_request(r->id(), std::move(wrong_db))));
  EXPECT_TRUE(vt_.run(active.cancel_request(r->id(), std::optional<std::string>("app"))));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(vt_.run(active.cancel_request(r->id(), std::nullopt)));

  // A full limiter with a short wait: the request waits it out on the virtual clock, then fails
  // with the entry error, and its record shows the wait.
  RequestLimiter one(1, 5);
  auto held = vt_.run(one.check_entry(other));
  ASSERT_TRUE(held && *held);
  auto refused = vt_.run(one.check_entry(r));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Request timed out waiting to be serviced.");
  // check_entry records the wait and sets Executing before it looks at the outcome, so a refused
  // request shows both.
  EXPECT_EQ(r->get_state(), request::RequestState::Executing);
  const auto rendered = r->to_value_object();
  EXPECT_NE(types::to_json_string(rendered).find("\"wait\""), std::string::npos) << types::to_json_string(rendered);
}

}  // namespace
}  // namespace zelto::zql::engine
