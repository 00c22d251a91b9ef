/*
 * Exercises the registry that keeps one shared object per type: lookup, refused duplicates,
 * construction on demand, the fatal lookup of an absent type, and shutdown. The small services at
 * the top write to a log or counter owned by the test, which reads it back after the registry has
 * acted. Shutdown is either polled through Driven on an io_context or taken to its end with run,
 * and its Residue is opened with peek to reach the ServiceResidues inside.
 */
#include "service_registry/service_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shutdown/test_support.h"

namespace zelto::service_registry {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using shutdown::testing::Driven;
using shutdown::testing::run;

// A service that records its shutdowns and its destruction, and leaves its id as residue.
struct Recorder {
  // The death test matches this text in the message for a missing service, so the two must change
  // together.
  static constexpr std::string_view kServiceName = "zelto_utils::executor::TaskExecutor";
  explicit Recorder(int id, std::vector<std::string>* log = nullptr,
                    std::shared_ptr<std::atomic<int>> destroyed = nullptr)
      : id(id), log(log), destroyed(std::move(destroyed)) {}
  // The declared destructor suppresses the implicit move, and a copy would leave several objects
  // holding the counter. Emptying the source means that just the last object in a chain of moves
  // counts its destruction.
  Recorder(Recorder&& o) noexcept
      : id(o.id), log(o.log), destroyed(std::exchange(o.destroyed, nullptr)) {}
  ~Recorder() {
    if (destroyed) ++*destroyed;
  }
  Task<Residue> shutdown() const {
    if (log) log->push_back(fmt::format("recorder {}", id));
    co_return Residue::hold(id);
  }
  int id;
  std::vector<std::string>* log;
  std::shared_ptr<std::atomic<int>> destroyed;
};

// Leaves the empty residue, unlike Recorder, so a shutdown over both shows how empty results are
// listed.
struct Store {
  static constexpr std::string_view kServiceName = "zelto_configuration::store::ParameterStore";
  std::vector<std::string>* log = nullptr;
  Task<Residue> shutdown() const {
    if (log) log->push_back("store");
    co_return Residue{};
  }
};

// A plain handle type that cannot carry a name member.
using Counter = std::shared_ptr<std::atomic<std::int64_t>>;

struct NeverRegistered {
  static constexpr std::string_view kServiceName = "zelto_test::NeverRegistered";
  Task<Residue> shutdown() const { co_return Residue{}; }
};

}  // namespace

// A shared_ptr alias has no body for kServiceName, so the name comes from this specialization. It
// cannot stand inside the unnamed namespace, which is therefore closed before it and reopened
// after.
template <>
struct ServiceName<Counter> {
  static constexpr std::string_view value = "zelto_types::TransportIdCounter";
};

namespace {

TEST(ServiceRegistry, FindsServicesByTypeAndSharesThem) {
  ServiceRegistry registry;
  ASSERT_TRUE(registry.register_service(Recorder(1)).has_value());
  ASSERT_TRUE(registry.register_service(Store{}).has_value());
  ASSERT_TRUE(registry.register_service(std::make_shared<std::atomic<std::int64_t>>(5)).has_value());

  EXPECT_EQ(registry.get<Recorder>()->id, 1);
  EXPECT_EQ(registry.get<Recorder>(), registry.get<Recorder>());
  // Two handles deep: the registry's pointer leads to the stored shared_ptr, whose own get()
  // reaches the atomic holding 5.
  EXPECT_EQ(registry.get<Counter>()->get()->load(), 5);
  EXPECT_EQ(registry.try_get<NeverRegistered>(), nullptr);

  // A copied handle shares the map.
  ServiceRegistry copy = registry;
  EXPECT_TRUE(copy.same_registry(registry));
  EXPECT_EQ(copy.get<Recorder>(), registry.get<Recorder>());
  EXPECT_FALSE(ServiceRegistry().same_registry(registry));
}

TEST(ServiceRegistry, ADuplicateIsRefusedAndItsObjectDestroyedAtOnce) {
  ServiceRegistry registry;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(registry.register_service(Recorder(1, nullptr, destroyed)).has_value());
  auto second = registry.register_service(Recorder(2, nullptr, destroyed));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "a service of this type was already registered");
  EXPECT_EQ(fmt::format("{}", second.error()), "a service of this type was already registered");
  EXPECT_EQ(second.error().debug_string(), "DuplicateService");
  // The counter is shared by both recorders and moved-from temporaries add nothing, so 1 is the
  // refused object alone, gone while second is still in scope.
  EXPECT_EQ(destroyed->load(), 1);
  EXPECT_EQ(registry.get<Recorder>()->id, 1);
}

TEST(ServiceRegistry, RacingRegistrationsOfOneTypeHaveExactlyOneWinner) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    ServiceRegistry registry;
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    std::latch start(kThreads);
    std::atomic<int> winners{0};
    std::atomic<int> winner_id{-1};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is copied because the loop goes on changing it; the references stay valid because the
      // threads are joined within the round.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto result = registry.register_service(Recorder(i, nullptr, destroyed));
        if (result.has_value()) {
          ++winners;
          winner_id = i;
        } else {
          EXPECT_EQ(result.error(), DuplicateService{});
        }
      });
    }
    for (auto& t : threads) t.join();
    // An ASSERT, because without a winner the get below would end the whole test process.
    ASSERT_EQ(winners.load(), 1);
    EXPECT_EQ(registry.get<Recorder>()->id, winner_id.load());
    // Every refused object is gone; the winner is still registered.
    EXPECT_EQ(destroyed->load(), kThreads - 1);
  }
}

TEST(ServiceRegistry, GetOrRegisterWithConstructsOnlyWhenAbsent) {
  ServiceRegistry registry;
  ASSERT_TRUE(registry.register_service(Recorder(1)).has_value());
  int calls = 0;
  auto found = registry.get_or_register_with<Recorder>([&] {
    ++calls;
    return Recorder(2);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(found->id, 1);

  auto made = registry.get_or_register_with<Store>([&] {
    ++calls;
    return Store{};
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(made, registry.get<Store>());
}

TEST(ServiceRegistry, ConcurrentGetOrRegisterWithConstructsOnce) {
  constexpr int kThreads = 8;
  ServiceRegistry registry;
  std::atomic<int> calls{0};
  std::latch start(kThreads);
  std::vector<std::shared_ptr<Recorder>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Each thread writes its own element, so seen needs no lock. A second run of the factory
      // would raise calls to 2.
      seen[i] = registry.get_or_register_with<Recorder>([&] { return Recorder(++calls); });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(ServiceRegistryDeathTest, GetOfAnUnregisteredTypeEndsTheProcess) {
  ServiceRegistry registry;
  // The statement runs in a child process, so this process goes on to the second check, whose name
  // comes from the ServiceName specialization.
  EXPECT_DEATH((void)registry.get<Recorder>(),
               "no zelto_utils::executor::TaskExecutor service has been registered");
  EXPECT_DEATH((void)registry.get<Counter>(),
               "no zelto_types::TransportIdCounter service has been registered");
}

TEST(ServiceRegistryShutdown, AnEmptyRegistryCompletesAtOnceWithAnEmptyList) {
  ServiceRegistry registry;
  boost::asio::io_context ctx;
  Driven op(ctx, registry.shutdown());
  ASSERT_TRUE(op.poll());
  Residue residue = op.take();
  // An empty registry still gives a non-empty residue: a ServiceResidues box with no results in
  // it.
  ASSERT_NE(residue.peek<ServiceResidues>(), nullptr);
  EXPECT_THAT(residue.peek<ServiceResidues>()->results, IsEmpty());
}

TEST(ServiceRegistryShutdown, EveryServiceEachTimeAndTheyStayRegistered) {
  ServiceRegistry registry;
  std::vector<std::string> log;
  ASSERT_TRUE(registry.register_service(Recorder(7, &log)).has_value());
  ASSERT_TRUE(registry.register_service(Store{&log}).has_value());

  for (int pass = 0; pass < 2; ++pass) {
    // Without this the second pass would see four entries instead of two.
    log.clear();
    Residue residue = run(registry.shutdown());
    EXPECT_THAT(log, UnorderedElementsAre("recorder 7", "store"));
    const auto* results = residue.peek<ServiceResidues>();
    ASSERT_NE(results, nullptr);
    ASSERT_EQ(results->results.size(), 2u);
    // One result per service, the empty one included.
    int non_empty = 0;
    for (const Residue& r : results->results) {
      // Store's residue is empty, so peek gives nullptr there and just Recorder's 7 is counted.
      if (const int* id = r.peek<int>()) {
        EXPECT_EQ(*id, 7);
        ++non_empty;
      }
    }
    EXPECT_EQ(non_empty, 1);
  }
  EXPECT_EQ(registry.get<Recorder>()->id, 7);
}

TEST(ServiceRegistryShutdown, AsAFieldOfAComposite) {
  std::vector<std::string> log;
  struct Core {
    shutdown::testing::Part executor;
    ServiceRegistry registry;
    shutdown::testing::Part lock_file;
    // Fields are shut down in argument order, each finished before the next starts: the log has
    // executor- before store, and store before lock_file+.
    Task<Residue> shutdown() const { return shutdown::shutdown_fields(executor, registry, lock_file); }
  } core{{"executor", &log}, ServiceRegistry(), {"lock_file", &log}};
  ASSERT_TRUE(core.registry.register_service(Store{&log}).has_value());
  run(core.shutdown());
  EXPECT_THAT(log, ElementsAre("executor+", "executor-", "store", "lock_file+", "lock_file-"));
}

}  // namespace
}  // namespace zelto::service_registry
