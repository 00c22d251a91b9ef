// The callback pools following their system parameter, the strands that keep one consumer's
// callbacks in order, a pool that can no longer take jobs, and the release worker's refusal
// of a null context. Growing and shrinking by hand is tested with the instance.
#include "ffi/instance/cb_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "ffi/instance/release_callback.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "test_support/threads.h"
#include "utils/task_executor.h"

namespace zelto::ffi {
namespace {

using namespace std::chrono_literals;
using test_support::count_threads;
using test_support::eventually;

std::size_t count_logged(const logging::CaptureSink& sink, std::string_view message) {
  std::size_t n = 0;
  for (const auto& e : sink.events()) n += e.message == message ? 1 : 0;
  return n;
}

class FollowParameter : public ::testing::Test {
 protected:
  FollowParameter() : rt_(make_rt()), executor_(rt_.handle()) {
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    params_.emplace(configuration::ParameterStore::create(executor_, {file}, file));
  }
  static runtime::Runtime make_rt() {
    runtime::RuntimeOptions o;
    o.worker_threads = 2;
    return std::move(*runtime::Runtime::create(o));
  }
  void set_threads(std::uint64_t n) {
    ASSERT_TRUE(params_->set<configuration::Usize>("store_observers_num_threads", configuration::Usize{n}).has_value());
  }
  runtime::Runtime rt_;
  utils::TaskExecutor executor_;
  std::optional<configuration::ParameterStore> params_;
};

TEST_F(FollowParameter, ZeroMeansOneWorkerAndEveryChangeIsApplied) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  auto pool = CbThreadPool::start("fp", 2);
  pool->set_num_threads_to_follow_system_parameter(*params_, "store_observers_num_threads", executor_);
  // The default, 0, is applied at once: one worker, whatever the number of processing units.
  EXPECT_TRUE(eventually([&] { return pool->num_threads() == 1; }));
  set_threads(3);
  EXPECT_TRUE(eventually([&] { return pool->num_threads() == 3; }));
  // Workers start as jobs wait for them: three held jobs have three, named 0, 1 and 2.
  EXPECT_EQ(pool->live_threads(), 0u);
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  CallbackSender sender = pool->sender();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(sender
                    .send([&] {
                      ++running;
                      release.wait(false);
                      --running;
                    })
                    .has_value());
  }
  ASSERT_TRUE(eventually([&] { return running == 3; }));
  EXPECT_EQ(pool->live_threads(), 3u);
  EXPECT_EQ(count_threads("fp callback 0") + count_threads("fp callback 1") + count_threads("fp callback 2"), 3u);
  // A second watcher replaces the first: warned once, and only one applies changes (the old
  // one would otherwise race the new one to the same value, which this cannot see, so the
  // count of warnings and the final size are what is checked).
  pool->set_num_threads_to_follow_system_parameter(*params_, "store_observers_num_threads", executor_);
  EXPECT_EQ(count_logged(*sink, "overriding previously-registered system-parameter-watching task"), 1u);
  set_threads(0);
  EXPECT_TRUE(eventually([&] { return pool->num_threads() == 1; }));
  release = true;
  release.notify_all();
  EXPECT_TRUE(eventually([&] { return running == 0 && pool->live_threads() == 1; }));
  set_threads(2);
  EXPECT_TRUE(eventually([&] { return pool->num_threads() == 2; }));
  EXPECT_EQ(count_logged(*sink, "overriding previously-registered system-parameter-watching task"), 1u);
  pool.reset();
  EXPECT_EQ(count_threads("fp callback"), 1u);  // this test's sender keeps the queue open
}

TEST(CallbackStrand, KeepsOneConsumersJobsInOrderOnAPoolOfManyWorkers) {
  auto pool = CbThreadPool::start("st", 4);
  struct Consumer {
    std::mutex mu;
    std::vector<int> order;
    std::atomic<bool> busy{false};
    std::atomic<bool> overlapped{false};
  };
  constexpr int kJobs = 200;
  std::vector<std::unique_ptr<Consumer>> consumers;
  std::vector<CallbackStrand> strands;
  for (int c = 0; c < 3; ++c) {
    consumers.push_back(std::make_unique<Consumer>());
    strands.emplace_back(pool->sender());
  }
  // Two strands that are both inside a job at once show that strands do not serialise each other.
  std::atomic<int> inside{0}, most_inside{0};
  for (int i = 0; i < kJobs; ++i) {
    for (int c = 0; c < 3; ++c) {
      Consumer* consumer = consumers[c].get();
      ASSERT_TRUE(strands[c]
                      .post([consumer, i, &inside, &most_inside] {
                        if (consumer->busy.exchange(true)) consumer->overlapped = true;
                        const int now = ++inside;
                        int seen = most_inside.load();
                        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
                        }
                        if (i % 50 == 0) std::this_thread::sleep_for(2ms);
                        {
                          std::lock_guard lock(consumer->mu);
                          consumer->order.push_back(i);
                        }
                        --inside;
                        consumer->busy = false;
                      })
                      .has_value());
    }
  }
  std::vector<int> expected(kJobs);
  for (int i = 0; i < kJobs; ++i) expected[i] = i;
  for (auto& consumer : consumers) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(consumer->mu);
      return consumer->order.size() == kJobs;
    }));
    std::lock_guard lock(consumer->mu);
    EXPECT_EQ(consumer->order, expected);
    EXPECT_FALSE(consumer->overlapped);
  }
  EXPECT_GT(most_inside.load(), 1);
}

TEST(CallbackPool, APoolWithNoWorkerLeftRefusesJobsAndDropsThem) {
  std::optional<CallbackSender> sender;
  {
    auto pool = CbThreadPool::start("gone", 1);
    sender.emplace(pool->sender());
    pool->set_num_threads(0);
    EXPECT_TRUE(eventually([&] { return pool->live_threads() == 0; }));
    // While the pool lives, jobs wait for a worker.
    EXPECT_TRUE(sender->send([] {}).has_value());
  }
  auto dropped = std::make_shared<int>(0);
  std::weak_ptr<int> watch = dropped;
  auto refused = sender->send([d = std::move(dropped)] {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "sending on a closed channel");
  EXPECT_TRUE(watch.expired());
  CallbackStrand strand(*sender);
  EXPECT_FALSE(strand.post([] {}).has_value());
}

TEST(ReleaseWorker, ANullContextIsSkippedWithAWarning) {
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks scoped({sink});
  static std::atomic<int> calls{0};
  static std::atomic<void*> last{nullptr};
  ContextFn release = [](void* c) {
    last = c;
    ++calls;
  };
  int context = 0;
  {
    ReleaseSender sender = start_release_worker();
    // The thread starts with the first request.
    EXPECT_FALSE(sender.worker_started());
    EXPECT_EQ(count_threads("release callbac"), 0u);
    ASSERT_TRUE(sender.try_send(ReleaseRequest{release, nullptr}).has_value());
    ASSERT_TRUE(sender.try_send(ReleaseRequest{release, &context}).has_value());
  }
  EXPECT_TRUE(eventually([] { return calls.load() == 1; }));
  EXPECT_EQ(last.load(), &context);
  EXPECT_TRUE(eventually([&] { return count_logged(*sink, "Skipping release callback for null context pointer") == 1; }));
  EXPECT_TRUE(eventually([] { return count_threads("release callbac") == 0; }));
}

}  // namespace
}  // namespace zelto::ffi
