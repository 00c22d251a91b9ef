#include "quarvel_sqlite/object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <unistd.h>

#include "runtime/runtime.h"
#include "test_support/temp_dir.h"

namespace zelto::quarvel_sqlite {
namespace {

class ObjectPoolTest : public ::testing::Test {
 protected:
  ObjectPoolTest() {
    runtime::RuntimeOptions o;
    o.worker_threads = 1;
    rt_.emplace(std::move(*runtime::Runtime::create(o)));
    dir_ = temp_.path();
  }
  ~ObjectPoolTest() override { rt_.reset(); }
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_->block_on(std::move(t));
  }
  std::shared_ptr<ObjectPool> pool(std::size_t size, PostCreateHook hook = {}) {
    return ObjectPool::create(Manager((dir_ / "db.sql").string()), PoolConfig{size, std::chrono::seconds(5),
                                                                               std::chrono::seconds(5), std::move(hook)});
  }

  // A get on a runtime of one thread that lets `release` go only once the get waits.
  static std::expected<PooledObject, PoolError> get_releasing_once_waiting(std::shared_ptr<ObjectPool> pool,
                                                                          std::promise<void>& release) {
    runtime::RuntimeOptions o;
    o.flavor = runtime::Flavor::current_thread;
    o.worker_threads = 0;
    auto one = runtime::Runtime::create(std::move(o));
    if (!one) {
      ADD_FAILURE() << "no runtime for the get";
      return std::unexpected(PoolError::timeout());
    }
    return one->block_on([](std::shared_ptr<ObjectPool> pool, std::promise<void>& release)
                             -> runtime::Task<std::expected<PooledObject, PoolError>> {
      (void)runtime::Handle::current().spawn("release", [](std::promise<void>& r) -> runtime::Task<void> {
        r.set_value();
        co_return;
      }(release));
      co_return co_await pool->get();
    }(std::move(pool), release));
  }

  std::optional<runtime::Runtime> rt_;
  test_support::TempDir temp_{"zelto-quarvel"};
  std::filesystem::path dir_;
};

TEST_F(ObjectPoolTest, IdleConnectionsAreReusedOldestFirst) {
  auto p = pool(3);
  auto a = run(p->get());
  auto b = run(p->get());
  ASSERT_TRUE(a && b);
  Connection* first = a->get();
  Connection* second = b->get();
  *a = PooledObject();  // returned first
  *b = PooledObject();
  EXPECT_EQ(p->idle_count(), 2u);
  auto c = run(p->get());
  EXPECT_EQ(c->get(), first);
  auto d = run(p->get());
  EXPECT_EQ(d->get(), second);
  // The health check uses a fresh counter value each time.
  EXPECT_EQ(p->manager().recycle_count(), 2u);
}

// One marked to be lent first goes before older idle ones, then the rest oldest first; a user
// that spares it takes the others oldest first and the marked one last.
TEST_F(ObjectPoolTest, AnIdleConnectionMarkedLendFirstIsLentBeforeOrAfterTheOthers) {
  auto p = pool(3);
  std::vector<Connection*> made;
  {
    std::vector<PooledObject> lent;
    for (int i = 0; i < 3; ++i) {
      auto got = run(p->get());
      ASSERT_TRUE(got);
      made.push_back(got->get());
      lent.push_back(std::move(*got));
    }
    made[1]->lend_first = true;
    for (auto& l : lent) l = PooledObject();  // idle in the order made
  }
  // Each round takes the first through try_get_idle and the others through get, then gives them
  // back in the order taken.
  for (const bool spare : {false, true}) {
    std::vector<Connection*> order;
    std::vector<PooledObject> held;
    auto first = p->try_get_idle(spare);
    ASSERT_TRUE(first && *first);
    held.push_back(std::move(*first));
    for (int i = 0; i < 2; ++i) {
      auto got = run(p->get(spare));
      ASSERT_TRUE(got);
      held.push_back(std::move(*got));
    }
    for (auto& h : held) order.push_back(h.get());
    // After the first round the idle ones are made[1], made[0], made[2].
    const auto want = spare ? std::vector<Connection*>{made[0], made[2], made[1]}
                            : std::vector<Connection*>{made[1], made[0], made[2]};
    EXPECT_EQ(order, want) << (spare ? "sparing it" : "lent first");
    for (auto& h : held) h = PooledObject();
  }
}

// A connection opened ahead is made as `get` makes one (its hook run, counted) and waits idle for
// the next `get`; with every slot on loan, or a hook that fails, nothing is kept.
TEST_F(ObjectPoolTest, AConnectionOpenedAheadIsTheNextGetsAndTakesAFreeSlotOnly) {
  int hooked = 0;
  auto p = pool(1, [&hooked](Connection&) -> std::expected<void, std::string> {
    ++hooked;
    return {};
  });
  ASSERT_TRUE(p->open_idle());
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(p->opened_count(), 1u);
  EXPECT_EQ(p->idle_count(), 1u);
  auto a = run(p->get());
  ASSERT_TRUE(a);
  EXPECT_EQ(p->opened_count(), 1u);
  EXPECT_FALSE(p->open_idle());  // its one slot is on loan
  EXPECT_EQ(p->opened_count(), 1u);
  *a = PooledObject();

  auto refused = pool(2, [](Connection&) -> std::expected<void, std::string> { return std::unexpected("no"); });
  EXPECT_FALSE(refused->open_idle());
  EXPECT_EQ(refused->idle_count(), 0u);
  auto b = run(refused->get());
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("no"), std::string::npos);
}

// A get that finds nothing idle while a connection opens ahead takes that one once it is open
// instead of opening the file beside it; when that open fails, the get opens its own. The get
// runs on a runtime of one thread, where the hook holding the open ahead is let go only once the
// get waits.
TEST_F(ObjectPoolTest, AGetWaitsForTheConnectionOpeningAhead) {
  for (const bool ahead_fails : {false, true}) {
    SCOPED_TRACE(ahead_fails ? "the open ahead fails" : "the open ahead succeeds");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> hooked{0};
    auto p = pool(4, [&](Connection&) -> std::expected<void, std::string> {
      if (hooked.fetch_add(1) == 0) {
        entered.set_value();
        released.wait();
        if (ahead_fails) return std::unexpected("refused");
      }
      return {};
    });
    std::thread ahead([&] { EXPECT_EQ(p->open_idle(), !ahead_fails); });
    entered.get_future().wait();

    auto got = get_releasing_once_waiting(p, release);
    ahead.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(hooked.load(), ahead_fails ? 2 : 1);
    EXPECT_EQ(p->opened_count(), 1u);
    EXPECT_EQ(p->idle_count(), 0u);
  }
}

// With two connections opening ahead, a waiting get takes the first that comes idle instead of
// waiting for the other one too. The second open is held until the get has returned (or for
// 10 s, a get that waits for it fails the test then).
TEST_F(ObjectPoolTest, AWaitingGetTakesTheFirstConnectionOpenedAheadWhileAnotherStillOpens) {
  static thread_local bool opens_second = false;
  std::promise<void> first_entered;
  std::promise<void> second_entered;
  std::promise<void> release_first;
  std::promise<void> release_second;
  std::shared_future<void> first_released = release_first.get_future().share();
  std::shared_future<void> second_released = release_second.get_future().share();
  std::atomic<bool> second_open{false};
  auto p = pool(4, [&](Connection&) -> std::expected<void, std::string> {
    if (!opens_second) {
      first_entered.set_value();
      first_released.wait();
      return {};
    }
    second_open = true;
    second_entered.set_value();
    (void)second_released.wait_for(std::chrono::seconds(10));
    second_open = false;
    return {};
  });
  std::thread first([&] { EXPECT_TRUE(p->open_idle()); });
  first_entered.get_future().wait();
  std::thread second([&] {
    opens_second = true;
    EXPECT_TRUE(p->open_idle());
  });
  second_entered.get_future().wait();

  auto got = get_releasing_once_waiting(p, release_first);
  const bool taken_while_second_opens = second_open.load();
  release_second.set_value();
  first.join();
  second.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(taken_while_second_opens);
  EXPECT_EQ(p->opened_count(), 2u);
  EXPECT_EQ(p->idle_count(), 1u);
}

TEST_F(ObjectPoolTest, AConnectionFailingItsCheckIsDiscarded) {
  auto p = pool(2);
  auto a = run(p->get());
  ASSERT_TRUE(a);
  ASSERT_TRUE((*a)->execute_batch("CREATE TEMP TABLE marker (v)"));
  // Every statement of this connection is interrupted from now on.
  (*a)->set_progress_handler(1, [](void*) { return 1; }, std::make_shared<int>(0));
  *a = PooledObject();
  ASSERT_EQ(p->idle_count(), 1u);
  auto c = run(p->get());
  ASSERT_TRUE(c);
  EXPECT_EQ(p->idle_count(), 0u);
  // A new connection: it has no temporary table of the old one.
  auto stmt = (*c)->prepare("SELECT count(*) FROM sqlite_temp_master");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->step().value());
  EXPECT_EQ(stmt->column_int64(0), 0);
}

TEST_F(ObjectPoolTest, WithoutTheCheckBeforeReuseAnIdleConnectionIsHandedOutAsItIs) {
  auto p = ObjectPool::create(Manager((dir_ / "db.sql").string()),
                              PoolConfig{2, std::chrono::seconds(5), std::chrono::seconds(5), {}, false});
  auto a = run(p->get());
  ASSERT_TRUE(a);
  Connection* first = a->get();
  // A connection that would fail the check: the pool's user checks it, not the pool.
  (*a)->set_progress_handler(1, [](void*) { return 1; }, std::make_shared<int>(0));
  *a = PooledObject();
  auto again = run(p->get());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first);
  EXPECT_EQ(p->manager().recycle_count(), 0u);
  EXPECT_FALSE(p->manager().recycle(**again));
}

TEST_F(ObjectPoolTest, FailuresCarryTheirTexts) {
  auto hooked = pool(1, [](Connection&) -> std::expected<void, std::string> { return std::unexpected("no key"); });
  auto refused = run(hooked->get());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PoolError::Kind::PostCreateHook);
  EXPECT_EQ(refused.error().message(), "`post_create` hook failed: no key");
  // The slot of the refused connection is free again.
  auto again = run(hooked->get());
  EXPECT_FALSE(again);

  auto nowhere = ObjectPool::create(Manager("/nonexistent/dir/db.sql"), PoolConfig{1, std::chrono::seconds(5), std::chrono::seconds(5), {}});
  auto failed = run(nowhere->get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), PoolError::Kind::Backend);
  EXPECT_EQ(failed.error().message(), "Error occurred while creating a new object: unable to open database file");
  ASSERT_TRUE(failed.error().source());
  EXPECT_EQ(failed.error().source()->kind(), Error::Kind::Sqlite);
  EXPECT_EQ(failed.error().source()->debug(), "Sqlite(unable to open database file)");
}

TEST(ManagerTest, RecycleEchoesTheCounter) {
  Manager m(":memory:");
  auto c = m.create_blocking();
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(m.recycle(**c));
  EXPECT_EQ(m.recycle_count(), 3u);
  std::string with_nul("a\0b", 3);
  auto refused = Manager(with_nul).create_blocking();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Error::Kind::Sqlite);
}

}  // namespace
}  // namespace zelto::quarvel_sqlite
