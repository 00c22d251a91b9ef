// The propagation tracker under concurrent use, on real threads: one writer stages, confirms and
// reverts while readers ask for the traces of diffs, establish traces of their own and run the
// maintenance that a lowered limit makes due. Run under the thread sanitizer, it checks the lock
// order (the state lock, then the bucket's mutex) and the writer-to-reader downgrade.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <optional>

#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "crdt/causal/summary.h"
#include "logging/dispatch.h"
#include "logging/test_sink.h"
#include "lume_peer_store/propagation.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"

namespace zelto::lume_peer_store::propagation::propagation_concurrency_test {
namespace {

using types::DocumentId;

const crdt::ActorId kActor = crdt::ActorId::from_siteid64_epoch64(2, 2);

DocChangeKey key(int doc, std::uint64_t counter) {
  return DocChangeKey{std::make_shared<const std::string>("cars"), DocumentId::from_trusted_str("d" + std::to_string(doc)),
                      crdt::Dot(kActor, counter)};
}

// A parameter store on a runtime of its own (the real clock: the threads here share no virtual one).
struct Parameters {
  Parameters() {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    rt.emplace(std::move(*runtime::Runtime::create(o)));
    executor.emplace(rt->handle());
    auto file = std::make_shared<configuration::PersistableFileLayer>(
        std::filesystem::path("/nonexistent/zelto/overrides.json"), configuration::PersistableFileLayer::Map{}, 2);
    store = std::make_shared<configuration::ParameterStore>(configuration::ParameterStore::create(*executor, {file}, file));
  }
  ~Parameters() {
    store.reset();
    executor.reset();
    rt.reset();
  }
  std::optional<runtime::Runtime> rt;
  std::optional<utils::TaskExecutor> executor;
  std::shared_ptr<configuration::ParameterStore> store;
};

TEST(DowngradableLock, NoWriterComesBetweenAWriteAndTheDowngradedRead) {
  DowngradableLock lock;
  int value = 0;  // guarded by lock
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  auto downgrader = [&](int mine) {
    for (int i = 0; i < 2000; ++i) {
      lock.lock();
      value = mine;
      lock.downgrade();
      if (value != mine) mismatches.fetch_add(1);
      lock.unlock_shared();
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(downgrader, 1);
  threads.emplace_back(downgrader, 2);
  threads.emplace_back([&] {
    while (!stop.load()) {
      lock.lock_shared();
      [[maybe_unused]] volatile int seen = value;
      lock.unlock_shared();
    }
  });
  threads[0].join();
  threads[1].join();
  stop.store(true);
  threads[2].join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(PropagationTrackerConcurrency, OneWriterManyReadersAndChangingLimits) {
  Parameters parameters;
  auto params = parameters.store;
  ASSERT_TRUE(params->set<configuration::StringList>("propagation_trace_auto_trace_collections", {"cars"}).has_value());
  ASSERT_TRUE(params->set<double>("propagation_trace_max_established_per_minute", 30.0).has_value());
  auto tracker = std::make_shared<PropagationTracker>(params);
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Info);
  logging::ScopedSinks sinks({sink});

  constexpr int kDocs = 40;
  constexpr std::uint64_t kTransactions = 600;
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> committed_id{0};

  std::thread writer([&] {
    for (std::uint64_t id = 1; id <= kTransactions; ++id) {
      tracker->reconcile(id);
      auto txn = DeferredTraceTracker(tracker, true).activate();
      for (int k = 0; k < 3; ++k) {
        const int doc = static_cast<int>((id * 3 + k) % kDocs);
        txn.add(PropagationTrace::create(key(doc, id), {}));
      }
      (void)txn.try_trace("cars", DocumentId::from_trusted_str("w" + std::to_string(id % kDocs)), crdt::Dot(kActor, id), {});
      auto staged = std::move(txn).stage(id);
      if (staged && id % 3 == 0) staged->revert(id);
      if (staged && id % 3 == 1) staged->confirm(id);
      // id % 3 == 2: left for the next reconcile to settle.
      committed_id.store(id);
    }
    done.store(true);
  });
  std::thread limits([&] {
    for (int i = 0; !done.load(); ++i) {
      (void)params->set<std::uint64_t>("propagation_trace_max_count", i % 2 == 0 ? 3 : 100);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      const crdt::Summary all{{kActor, kTransactions + 1}};
      for (int i = 0; !done.load(); ++i) {
        auto found = tracker->traces_for_diff(committed_id.load(), "cars",
                                              DocumentId::from_trusted_str("d" + std::to_string(i % kDocs)), all, {});
        for (const auto& t : found) EXPECT_EQ(*t->key().coll_name, "cars");
        if (i % 16 == r) {
          // A transaction of its own that never commits: its token goes back without the state lock.
          auto own = DeferredTraceTracker(tracker, true).activate();
          (void)own.try_trace("cars", DocumentId::from_trusted_str("r" + std::to_string(r)), crdt::Dot(kActor, i + 1), {});
        }
      }
    });
  }
  writer.join();
  limits.join();
  for (auto& t : readers) t.join();

  tracker->reconcile(kTransactions + 1);
  const auto max = params->get<std::uint64_t>("propagation_trace_max_count");
  EXPECT_LE(tracker->active().size(), max);
  EXPECT_EQ(tracker->tracked_count(), tracker->active().size()) << "no tentative trace is left";
  auto events = sink->events();
  EXPECT_TRUE(std::ranges::any_of(events, [](const auto& e) {
    return e.message == "expiring the oldest propagation trace because the active trace limit was exceeded";
  }));
}

}  // namespace
}  // namespace zelto::lume_peer_store::propagation::propagation_concurrency_test
