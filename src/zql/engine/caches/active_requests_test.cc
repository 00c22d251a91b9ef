/*
 * Exercises the cache of active requests with fake request records: registering and removing,
 * cancelling by id and database, and counting and walking. Each test builds its own cache and runs
 * one coroutine to completion on a current-thread runtime, so its steps happen in a fixed order
 * and the exact counts can be checked.
 */
#include "zql/engine/caches/active_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "runtime/runtime.h"
#include "runtime/test_util.h"
#include "zql/engine/testing/fake_request.h"

namespace zelto::zql::engine::caches::cache {
namespace {

using runtime::Flavor;
using runtime::Task;
using runtime::testing::make_runtime;
using testing::FakeRequest;

using Active = ActiveRequestsCache<FakeRequest>;

// Compares pointers rather than contents, since both records carry the same id and only their
// identity shows which one the map holds.
TEST(ActiveRequestsCacheTest, RegisterRemoveAndATakenId) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    Active active;
    auto a = co_await active.register_request(FakeRequest::id_of(1), std::string("db1"), std::string("SDK"));
    auto got = co_await active.get(FakeRequest::id_of(1));
    EXPECT_TRUE(got && got->get() == a.get());
    // A record whose id is taken is handed back but not entered.
    auto clash = co_await active.register_request(FakeRequest::id_of(1), std::string("db2"), std::string("SDK"));
    EXPECT_NE(clash.get(), a.get());
    EXPECT_EQ(active.len(), 1u);
    got = co_await active.get(FakeRequest::id_of(1));
    EXPECT_TRUE(got && got->get() == a.get());

    auto removed = co_await active.remove(FakeRequest::id_of(1));
    EXPECT_TRUE(removed && removed->get() == a.get());
    {
      // A second removal finds nothing, and the count below must not fall again for it.
      auto awaited1 = co_await active.remove(FakeRequest::id_of(1));
      EXPECT_FALSE(awaited1);
    }
    EXPECT_EQ(active.len(), 0u);
  }());
}

// The cases run in order against one cache and depend on it: the failed attempts must leave
// request 1 running for the matching cancel, which in turn sets up the second one.
TEST(ActiveRequestsCacheTest, CancelStopsOnlyAMatchingRunningRequestOnce) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    Active active;
    auto running = co_await active.register_request(FakeRequest::id_of(1), std::string("db1"), std::string("SDK"));
    auto planning = co_await active.register_request(FakeRequest::id_of(2), std::string("db1"), std::string("SDK"));
    running->set_running();

    struct Case {
      const char* what;
      std::uint8_t id;
      std::optional<std::string> database;
      bool stopped;
    };
    // "db" against "db1" shows that the whole name is compared. The second cancel gives no
    // database, so its false result comes from stop() and not from the database check.
    const Case cases[] = {
        {"unknown id", 9, std::nullopt, false},
        {"another database", 1, std::string("db2"), false},
        {"a prefix of the database", 1, std::string("db"), false},
        {"operators not running", 2, std::nullopt, false},
        {"running, database matches", 1, std::string("db1"), true},
        {"second cancel", 1, std::nullopt, false},
    };
    for (const auto& c : cases) {
      // The table is const, so a copy is made that can be moved into the call.
      std::optional<std::string> database = c.database;
      const bool stopped = co_await active.cancel_request(FakeRequest::id_of(c.id), std::move(database));
      EXPECT_EQ(stopped, c.stopped) << c.what;
    }
    // Cancelling leaves the entry until completion removes it.
    {
      auto awaited2 = co_await active.get(FakeRequest::id_of(1));
      EXPECT_TRUE(awaited2);
    }
    EXPECT_EQ(active.len(), 2u);
  }());
}

TEST(ActiveRequestsCacheTest, CountAllOrOneDatabase) {
  auto rt = make_runtime(0, Flavor::current_thread);
  rt.block_on([]() -> Task<void> {
    Active active;
    // Every third id from 0 to 59 goes to "db-a", which makes 20 and 40. The default hint of 32
    // gives 16 buckets, so the 33rd entry also makes the map grow to 32 buckets.
    for (std::uint8_t i = 0; i < 60; ++i) {
      std::string db = i % 3 == 0 ? "db-a" : "db-b";
      co_await active.register_request(FakeRequest::id_of(i), std::move(db), std::string("SDK"));
    }
    {
      auto awaited_eq = co_await active.count(std::nullopt);
      EXPECT_EQ(awaited_eq, 60u);
    }
    std::optional<std::string> a = std::string("db-a");
    {
      auto awaited_eq = co_await active.count(std::move(a));
      EXPECT_EQ(awaited_eq, 20u);
    }
    std::optional<std::string> none = std::string("db-c");
    {
      auto awaited_eq = co_await active.count(std::move(none));
      EXPECT_EQ(awaited_eq, 0u);
    }

    std::size_t walked = 0;
    // The cursor keeps a bucket locked between steps. Walking it to the end releases the last
    // lock, and the total proves that growth neither lost nor doubled an entry.
    auto it = co_await active.begin_async();
    for (;;) {
      auto e = co_await it.next();
      if (!e) break;
      EXPECT_EQ(e->first, e->second->id());
      ++walked;
    }
    EXPECT_EQ(walked, 60u);
  }());
}

}  // namespace
}  // namespace zelto::zql::engine::caches::cache
