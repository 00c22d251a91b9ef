/*
 * Drives the shutdown of locks, concurrent containers, once-cells, a passphrase and channel ends,
 * looking at the state between polls. A Part logs its name with + when its shutdown starts and
 * with - when it ends; a Gate holds it between the two until opened, and a true fourth argument
 * makes it leave its name as a string residue. Lock tests put competing tasks on the io_context of
 * the Driven operation, so the log gives the order in which they got in.
 */
#include "shutdown/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "shutdown/secret.h"
#include "shutdown/test_support.h"

namespace zelto::shutdown {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Driven;
using testing::Gate;
using testing::names_of;
using testing::Part;

TEST(AsyncLockShutdown, MutexWaitsForItsHolderAndExcludesLaterLockers) {
  boost::asio::io_context ctx;
  std::vector<std::string> log;
  Gate holder_done(ctx), part_done(ctx);
  runtime::Mutex<Part> mutex(Part{"guarded", &log, &part_done});

  boost::asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    log.push_back("holder in");
    co_await holder_done.wait();
    log.push_back("holder out");
  }, boost::asio::detached);
  // Lets the holder take the lock before the shutdown asks for it.
  ctx.poll();

  Driven op(ctx, shutdown_of(mutex));
  EXPECT_FALSE(op.poll());
  // Spawned after the poll that left the shutdown waiting for the lock, so it stands behind it;
  // spawned earlier, it could get the lock first.
  boost::asio::co_spawn(ctx, [&]() -> Task<void> {
    auto guard = co_await mutex.lock();
    log.push_back("later locker");
  }, boost::asio::detached);
  EXPECT_FALSE(op.poll());
  EXPECT_THAT(log, ElementsAre("holder in"));

  holder_done.open();
  EXPECT_FALSE(op.poll());
  // The guarded value is being shut down under the lock; the later locker still waits.
  EXPECT_THAT(log, ElementsAre("holder in", "holder out", "guarded+"));

  part_done.open();
  EXPECT_TRUE(op.poll());
  // An io_context that has run out of work stays stopped, and poll would do nothing until it is
  // restarted.
  ctx.restart();
  ctx.poll();
  EXPECT_THAT(log, ElementsAre("holder in", "holder out", "guarded+", "guarded-", "later locker"));
  EXPECT_TRUE(op.take().empty());
}

TEST(AsyncLockShutdown, RwLockLetsReadersInAndKeepsWritersOut) {
  boost::asio::io_context ctx;
  std::vector<std::string> log;
  Gate part_done(ctx);
  runtime::RwLock<Part> lock(Part{"guarded", &log, &part_done, true});
  Driven op(ctx, shutdown_of(lock));
  EXPECT_FALSE(op.poll());
  EXPECT_THAT(log, ElementsAre("guarded+"));
  // The read guard is a temporary gone at the end of the statement, so the write refused next is
  // due to the shutdown's lock alone.
  EXPECT_TRUE(lock.try_read().has_value());
  EXPECT_FALSE(lock.try_write().has_value());

  part_done.open();
  ASSERT_TRUE(op.poll());
  EXPECT_EQ(*op.take().peek<std::string>(), "guarded");
  // Succeeds while op is still in scope: the read lock goes when the operation completes, not when
  // op is destroyed.
  EXPECT_TRUE(lock.try_write().has_value());
}

// A key whose shutdown would show in the log: a concurrent map's walk never calls it.
struct LoggedKey {
  // Equality and hash use the name alone, so a key built without a log still finds its bucket.
  // shutdown needs the log, which the inserted keys carry.
  std::string name;
  std::vector<std::string>* log = nullptr;
  bool operator==(const LoggedKey& o) const { return name == o.name; }
  Task<Residue> shutdown() const {
    log->push_back("key " + name);
    co_return Residue{};
  }
};
struct LoggedKeyHash {
  std::size_t operator()(const LoggedKey& k) const { return std::hash<std::string>{}(k.name); }
};
using LoggedMap = runtime::ConcurrentHashMap<LoggedKey, Part, LoggedKeyHash>;

TEST(ConcurrentMapShutdown, ValuesOneAtATimeEachWithItsBucketHeldAndTheOthersFree) {
  boost::asio::io_context ctx;
  std::vector<std::string> log;
  Gate held_done(ctx);
  LoggedMap map(2);
  // Six keys over the two buckets; the first one's shutdown is held open by the gate.
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back("k" + std::to_string(i));
  for (const auto& n : names) {
    const bool held = n == names[0];
    map.insert_or_assign(LoggedKey{n, &log}, Part{n, &log, held ? &held_done : nullptr, /*leave_residue=*/n != "k1"});
  }
  const std::size_t held_bucket = map.bucket_of(LoggedKey{names[0]});
  // The map has buckets 0 and 1, so this flips the index.
  const std::size_t other_bucket = 1 - held_bucket;
  // std::hash decides the placement, so the test stops here unless the second bucket holds a key.
  ASSERT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return map.bucket_of(LoggedKey{n}) == other_bucket;
  })) << "all six keys in one bucket";

  Driven op(ctx, shutdown_of(map));
  EXPECT_FALSE(op.poll());
  // Whatever came before the held value in the walk has finished; the walk waits inside it.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), names[0] + "+");
  // Before the held value the log is whole pairs. With k3+, k3-, k0+ the loop compares the first
  // two and stops at i = 2; with k0+ alone it does not run.
  for (std::size_t i = 0; i + 1 < log.size(); i += 2) {
    EXPECT_EQ(log[i + 1], log[i].substr(0, log[i].size() - 1) + "-") << "one value at a time";
  }
  const std::size_t before = log.size();

  // The held bucket is locked exclusively: a task that locks it waits. The other bucket is free.
  auto locker = [&](std::size_t bucket, std::string name) -> Task<void> {
    auto guard = co_await map.lock_bucket(bucket);
    log.push_back(name);
  };
  // locker must outlive both tasks, as they reach its captures through it, while bucket and name
  // are kept in each task.
  boost::asio::co_spawn(ctx, locker(held_bucket, "held bucket locked"), boost::asio::detached);
  boost::asio::co_spawn(ctx, locker(other_bucket, "other bucket locked"), boost::asio::detached);
  EXPECT_FALSE(op.poll());
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back(), "other bucket locked");

  held_done.open();
  ASSERT_TRUE(op.poll());
  ctx.restart();
  ctx.poll();
  // Every value once, never a key; the locker got the held bucket once the walk had left it.
  std::vector<std::string> started;
  for (const auto& line : log) {
    EXPECT_FALSE(line.starts_with("key ")) << line;
    // The two lines from locker end in d, so neither this check nor the one for - below picks them
    // up.
    if (line.back() == '+') started.push_back(line.substr(0, line.size() - 1));
  }
  EXPECT_THAT(started, ::testing::UnorderedElementsAreArray(names));
  const auto locked_at = std::find(log.begin(), log.end(), "held bucket locked");
  ASSERT_NE(locked_at, log.end());
  for (const auto& n : names) {
    // Keys of the other bucket are left out: the walk may reach them after the locker got in.
    if (map.bucket_of(LoggedKey{n}) == held_bucket) {
      EXPECT_LT(std::find(log.begin(), log.end(), n + "-"), locked_at) << n;
    }
  }
  // The residues the values left, in the order they were shut down; "k1" left none.
  Residue residue = op.take();
  const auto* items = residue.peek<ResidueList>();
  ASSERT_NE(items, nullptr);
  std::vector<std::string> finished;
  for (const auto& line : log) {
    if (line.back() == '-' && line != "k1-") finished.push_back(line.substr(0, line.size() - 1));
  }
  EXPECT_EQ(names_of(items->items), finished);
  // The map is left as it was.
  EXPECT_EQ(map.size(), names.size());
}

TEST(ConcurrentMapShutdown, EmptyResiduesAndAnEmptyMapLeaveTheEmptyResidue) {
  std::vector<std::string> log;
  LoggedMap empty;
  LoggedMap quiet;
  for (const char* n : {"a", "b", "c"}) quiet.insert_or_assign(LoggedKey{n, &log}, Part{n, &log});
  for (const LoggedMap* map : {&empty, &quiet}) {
    boost::asio::io_context ctx;
    Driven op(ctx, shutdown_of(*map));
    ASSERT_TRUE(op.poll());
    EXPECT_TRUE(op.take().empty());
  }
  // Three values log a start and an end each, 3 x 2 = 6; the empty map adds nothing.
  EXPECT_EQ(log.size(), 6u);
}

TEST(ConcurrentSetShutdown, CompletesAtOnceAndLeavesTheSetAlone) {
  runtime::ConcurrentHashSet<std::string> set;
  set.insert("a");
  boost::asio::io_context ctx;
  Driven op(ctx, shutdown_of(set));
  ASSERT_TRUE(op.poll());
  EXPECT_TRUE(op.take().empty());
  EXPECT_TRUE(set.contains("a"));
}

TEST(OnceCellShutdown, OnlyAFilledCellShutsItsValueDown) {
  std::vector<std::string> log;
  {
    // Empty: at once, and the shutdown does not fill it.
    runtime::OnceCell<Part> cell;
    boost::asio::io_context ctx;
    Driven op(ctx, shutdown_of(cell));
    ASSERT_TRUE(op.poll());
    EXPECT_TRUE(op.take().empty());
    EXPECT_EQ(cell.state(), runtime::OnceCell<Part>::State::Empty);
  }
  {
    // Being filled: at once too, without the value.
    runtime::OnceCell<Part> cell;
    bool completed = false;
    // The shutdown runs inside the initializer, while the cell has no value yet; take is reached
    // only if the poll completed.
    cell.get_or_init([&] {
      boost::asio::io_context ctx;
      Driven op(ctx, shutdown_of(cell));
      completed = op.poll() && op.take().empty();
      return Part{"made", &log};
    });
    EXPECT_TRUE(completed);
    // The made Part is stored after the shutdown has completed, so its own shutdown never runs.
    EXPECT_THAT(log, IsEmpty());
  }
  {
    // Filled: the value's own residue.
    runtime::OnceCell<Part> cell;
    ASSERT_TRUE(cell.set(Part{"value", &log, nullptr, true}));
    Residue r = testing::run(shutdown_of(cell));
    ASSERT_NE(r.peek<std::string>(), nullptr);
    EXPECT_EQ(*r.peek<std::string>(), "value");
    EXPECT_THAT(log, ElementsAre("value+", "value-"));
  }
}

TEST(SecretShutdown, APassphraseCompletesAtOnceAndKeepsItsText) {
  const text_utils::Passphrase secret(std::string("correct horse"));
  boost::asio::io_context ctx;
  Driven op(ctx, shutdown_of(secret));
  ASSERT_TRUE(op.poll());
  EXPECT_TRUE(op.take().empty());
  EXPECT_EQ(secret.expose(), "correct horse");
}

TEST(ChannelEndShutdown, DoesNotCloseOrWakeTheChannel) {
  boost::asio::io_context ctx;
  auto [wtx, wrx] = runtime::watch::channel<int>(0);
  auto [mtx, mrx] = runtime::mpsc::unbounded_channel<int>();
  auto [btx, brx] = runtime::broadcast::channel<int>(4);
  runtime::Semaphore semaphore(1);

  bool woken = false;
  boost::asio::co_spawn(ctx, [&, &wrx = wrx]() -> Task<void> {
    auto r = co_await wrx.changed();
    woken = r.has_value();
  }, boost::asio::detached);
  // Puts the waiter into changed() first, so that a wake-up caused by the shutdown would show.
  ctx.poll();

  // Borrows the ends instead of owning them, so they outlast the shutdown and can be used
  // afterwards to show that the channels still work.
  struct Ends {
    const runtime::watch::Sender<int>& watch;
    const runtime::mpsc::Sender<int>& mpsc;
    const runtime::broadcast::Sender<int>& broadcast;
    const runtime::Semaphore& semaphore;
    Task<Residue> shutdown() const { return shutdown_fields(watch, mpsc, broadcast, semaphore); }
  } ends{wtx, mtx, btx, semaphore};
  Driven op(ctx, ends.shutdown());
  ASSERT_TRUE(op.poll());
  EXPECT_FALSE(woken);
  EXPECT_FALSE(semaphore.is_closed());

  ASSERT_TRUE(mtx.try_send(5).has_value());
  EXPECT_EQ(mrx.try_recv().value_or(-1), 5);
  ASSERT_TRUE(btx.send(6));
  EXPECT_EQ(brx.try_recv().value_or(-1), 6);
  ASSERT_TRUE(wtx.send(1).has_value());
  ctx.restart();
  ctx.poll();
  // Had the shutdown ended the wait without a value, the waiter would have finished with woken
  // false, so true shows it was still waiting.
  EXPECT_TRUE(woken);
}

}  // namespace
}  // namespace zelto::shutdown
