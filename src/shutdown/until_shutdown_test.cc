/*
 * Drives the cell through borrowing, shutdown, refilling and replacement under a concurrent
 * reader. Single-threaded cases run the shutdown task to its end and then look at what load and
 * try_borrow_to report. Lifetime is observed from outside, through a flag that the held value sets
 * when it is destroyed.
 */
#include "shutdown/until_shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shutdown/test_support.h"

namespace zelto::shutdown {
namespace {

using ::testing::IsEmpty;
using testing::Driven;
using testing::Part;
using testing::run;

// Sets a flag when destroyed.
struct Tracked {
  explicit Tracked(bool* destroyed) : destroyed(destroyed) {}
  // The source gives up its pointer, so temporaries that die on the way into the cell leave the
  // flag alone and only the final holder sets it.
  Tracked(Tracked&& o) noexcept : destroyed(std::exchange(o.destroyed, nullptr)) {}
  ~Tracked() {
    if (destroyed != nullptr) *destroyed = true;
  }
  bool* destroyed;
};

TEST(UntilShutdown, AfterShutdownAccessesNameTheirAction) {
  UntilShutdown<std::string> cell("service");
  ASSERT_TRUE(cell.try_borrow_to("get service").has_value());
  // The first star unwraps the expected, the second the guard; the temporary guard lives until the
  // end of the full expression.
  EXPECT_EQ(**cell.try_borrow_to("get service"), "service");

  run(cell.shutdown());
  EXPECT_EQ(cell.load(), nullptr);
  auto borrowed = cell.try_borrow_to("get service");
  ASSERT_FALSE(borrowed.has_value());
  EXPECT_EQ(borrowed.error().message(),
            "Attempted to get service after the Zelto instance was closed");
  EXPECT_EQ(fmt::format("{}", borrowed.error()), borrowed.error().message());
  EXPECT_EQ(borrowed.error().debug_string(), R"(UntilShutdownError("get service"))");
}

TEST(UntilShutdown, DebugFormEscapesTheAction) {
  EXPECT_EQ(UntilShutdownError("say \"hi\"\\\n").debug_string(),
            R"(UntilShutdownError("say \"hi\"\\\n"))");
}

TEST(UntilShutdown, BorrowAfterShutdownReturnsTheClosedError) {
  UntilShutdown<int> cell(1);
  run(cell.shutdown());
  auto borrowed = cell.try_borrow_to("get service");
  ASSERT_FALSE(borrowed.has_value());
  EXPECT_EQ(borrowed.error().message(), "Attempted to get service after the Zelto instance was closed");
}

TEST(UntilShutdown, EarlierGuardOutlivesTheShutdown) {
  bool destroyed = false;
  UntilShutdown<Tracked> cell{Tracked(&destroyed)};
  auto guard = cell.try_borrow_to("read");
  ASSERT_TRUE(guard.has_value());

  run(cell.shutdown());
  EXPECT_FALSE(cell.try_borrow_to("read").has_value());
  EXPECT_FALSE(destroyed);
  EXPECT_EQ((*guard)->destroyed, &destroyed);
  // Overwriting the expected with an error destroys the guard inside it. The cell gave up its
  // reference at shutdown, so this was the last one and the value dies here.
  guard = std::unexpected(UntilShutdownError("drop"));
  EXPECT_TRUE(destroyed);
}

TEST(UntilShutdown, ShutdownEmptiesWithoutShuttingTheValueDown) {
  std::vector<std::string> log;
  UntilShutdown<std::shared_ptr<Part>> cell(std::make_shared<Part>(Part{"held", &log}));
  Residue first = run(cell.shutdown());
  EXPECT_TRUE(first.empty());
  EXPECT_THAT(log, IsEmpty());

  // A second shutdown finds the cell empty and completes on its first poll.
  boost::asio::io_context ctx;
  // The task never suspends on anything, so a single poll must finish it.
  Driven again(ctx, cell.shutdown());
  ASSERT_TRUE(again.poll());
  EXPECT_TRUE(again.take().empty());
}

TEST(UntilShutdown, StoreRefillsAndStoreOptionWithoutValueRemoves) {
  UntilShutdown<int> cell(1);
  run(cell.shutdown());
  // Shutdown leaves no closed mark behind: emptiness is the cell's whole state, so a later store
  // makes borrows succeed again.
  cell.store(2);
  EXPECT_EQ(**cell.try_borrow_to("read"), 2);

  cell.store_option(3);
  EXPECT_EQ(**cell.try_borrow_to("read"), 3);
  cell.store_option(std::nullopt);
  EXPECT_FALSE(cell.try_borrow_to("read").has_value());
  cell.store(4);
  cell.remove();
  EXPECT_EQ(cell.load(), nullptr);
}

TEST(UntilShutdown, ReadersSeeWholeValuesWhileAWriterReplacesThem) {
  UntilShutdown<std::string> cell(std::string(64, 'a'));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Each stored string repeats one letter, so a mix of two values would show as a second letter
    // in the reader's check.
    for (int i = 0; i < 2000; ++i) cell.store(std::string(64, static_cast<char>('a' + i % 26)));
    cell.remove();
    // Set after the remove, so the cell is already empty once the reader's loop ends.
    stop = true;
  });
  // Not asserted on, because the writer may finish before the reader gets its first borrow.
  int seen = 0;
  while (!stop.load()) {
    if (auto g = cell.try_borrow_to("read")) {
      const std::string& s = **g;
      ASSERT_EQ(s.size(), 64u);
      ASSERT_EQ(s.find_first_not_of(s[0]), std::string::npos);
      ++seen;
    }
  }
  writer.join();
  EXPECT_FALSE(cell.try_borrow_to("read").has_value());
  (void)seen;
}

}  // namespace
}  // namespace zelto::shutdown
