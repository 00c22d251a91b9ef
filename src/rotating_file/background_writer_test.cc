#include "rotating_file/background_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "rotating_file/test_clock.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "time/virtual_time.h"

namespace zelto::rotating_file {
namespace background_writer_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::unique_ptr<RotatingFile> open(const fs::path& dir, RotationLimits limits = {}) {
  testing::ManualClock clock;
  auto f = RotatingFile::try_init_with_clock(Storage(dir).with_prefix("zelto-logs-"), limits, clock.clock());
  EXPECT_TRUE(f.has_value());
  return std::move(*f);
}

TEST(BackgroundWriter, FullQueueShedsAndTheNextAcceptedLineCarriesTheCount) {
  TempDir dir;
  auto writer = BackgroundWriter::spawn(open(dir.path()));
  const auto path = writer->shared()->file->current().path();
  std::vector<std::string> accepted;
  {
    // An export holds the file set: the writer thread cannot take entries.
    std::unique_lock hold(writer->shared()->mutex);
    int i = 0;
    while (writer->shed() == 0) {
      std::string line = "queued " + std::to_string(i++) + "\n";
      auto w = writer->write(line);
      ASSERT_TRUE(w.has_value());
      EXPECT_EQ(*w, line.size());
      if (writer->shed() == 0) accepted.push_back(line);
      ASSERT_LT(i, 2000);
    }
    // The queue holds 1024 and the writer thread at most one more in hand.
    EXPECT_GE(accepted.size(), BackgroundWriter::kCapacity);
    EXPECT_LE(accepted.size(), BackgroundWriter::kCapacity + 1);
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(writer->write("dropped\n"));
    EXPECT_EQ(writer->shed(), 6u);
  }
  writer->flush_handle().flush();  // the writer caught up
  ASSERT_TRUE(writer->write("after\n"));
  EXPECT_EQ(writer->shed(), 0u);
  writer->flush_handle().flush();
  std::string expected;
  for (auto& l : accepted) expected += l;
  expected += "after\n[zelto-log-writer] 6 log line(s) shed while the on-disk log queue was full\n";
  EXPECT_EQ(test_support::read_text(path), expected);
}

TEST(BackgroundWriter, APassedLineComesBackAsAnEmptiedBufferOfAWrittenLineAndOnlyNewTextIsWritten) {
  TempDir dir;
  auto writer = BackgroundWriter::spawn(open(dir.path()));
  const auto path = writer->shared()->file->current().path();
  const std::string first = std::string(600, 'x') + "\n";
  std::string line = first;
  auto passed = writer->pass(line);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, first.size());
  EXPECT_TRUE(line.empty());
  // Once the writer is back for more, the first line's buffer is a spare.
  ASSERT_TRUE(writer->wait_until_written(std::chrono::seconds(10)));
  line = "second\n";
  ASSERT_TRUE(writer->pass(line));
  EXPECT_TRUE(line.empty());
  EXPECT_GE(line.capacity(), first.size());
  line += "third\n";
  ASSERT_TRUE(writer->pass(line));
  EXPECT_TRUE(line.empty());
  writer->flush_handle().flush();
  EXPECT_EQ(test_support::read_text(path), first + "second\nthird\n");
}

TEST(BackgroundWriter, FlushSeesEveryLineAcceptedBeforeItWithoutClosingTheFile) {
  TempDir dir;
  auto writer = BackgroundWriter::spawn(open(dir.path()));
  const auto path = writer->shared()->file->current().path();
  ASSERT_TRUE(writer->write("A\n"));
  ASSERT_TRUE(writer->write("B\npartial"));
  writer->flush_handle().flush();
  EXPECT_EQ(test_support::read_text(path), "A\nB\npartial");
}

TEST(BackgroundWriter, WhatQueuesWhileTheWriterIsBusyGoesInOneBatchWholeAndInOrder) {
  TempDir dir;
  auto writer = BackgroundWriter::spawn(open(dir.path()));
  const auto path = writer->shared()->file->current().path();
  constexpr int kThreads = 4;
  constexpr int kLines = 100;  // together well inside the queue
  const std::uint64_t before = writer->batches();
  {
    // An export holds the file set: the writer takes the first line and is stuck writing it.
    std::unique_lock hold(writer->shared()->mutex);
    ASSERT_TRUE(writer->write("first\n"));
    ASSERT_TRUE(writer->wait_for_batch_after(before, std::chrono::seconds(10)));
    ASSERT_EQ(writer->batches(), before + 1);
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          ASSERT_TRUE(writer->write("t" + std::to_string(t) + " " + std::to_string(i) + "\n"));
        }
      });
    }
  }
  writer->flush_handle().flush();
  EXPECT_EQ(writer->shed(), 0u);
  // The first line, everything queued behind it, and perhaps the flush request on its own: one
  // line at a time would have taken a batch a line.
  EXPECT_LE(writer->batches() - before, 3u);
  std::istringstream text(test_support::read_text(path));
  std::vector<int> next(kThreads, 0);
  std::string line;
  ASSERT_TRUE(std::getline(text, line));
  EXPECT_EQ(line, "first");
  int total = 0;
  while (std::getline(text, line)) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(i, next[t]++) << "thread " << t << " out of order";
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
}

TEST(BackgroundWriter, ALineReachesTheFileWithoutAFlush) {
  TempDir dir;
  auto writer = BackgroundWriter::spawn(open(dir.path()));
  const auto path = writer->shared()->file->current().path();
  ASSERT_TRUE(writer->write("alone\n"));
  // Nothing but the line itself sends the writer to work; allow a loaded machine 10 s.
  ASSERT_TRUE(writer->wait_until_written(std::chrono::seconds(10)));
  std::lock_guard hold(writer->shared()->mutex);
  EXPECT_EQ(test_support::read_text(path), "alone\n");
}

// Woken for a line, the writer waits for those that follow before it writes: they go in one batch
// and wake nobody. A flush, a queue half full and the drop each end the wait at once (the wait is
// made a minute long here, so any of them that did not would be seen).
TEST(BackgroundWriter, LinesThatFollowAFirstOneJoinItsBatchUntilAFlushHalfAQueueOrTheDrop) {
  TempDir dir;
  fs::path path;
  std::string expected;
  const auto started = std::chrono::steady_clock::now();
  {
    auto writer = BackgroundWriter::spawn_with_capacity(open(dir.path()), 8, std::chrono::minutes(1));
    path = writer->shared()->file->current().path();
    ASSERT_TRUE(writer->wait_until_written(std::chrono::seconds(10)));
    const std::uint64_t before = writer->batches();
    for (int i = 0; i < 3; ++i) {
      expected += "a" + std::to_string(i) + "\n";
      ASSERT_TRUE(writer->write("a" + std::to_string(i) + "\n"));
    }
    writer->flush_handle().flush();
    EXPECT_EQ(test_support::read_text(path), expected);
    EXPECT_EQ(writer->batches() - before, 1u) << "the lines and the flush behind them went in one batch";

    ASSERT_TRUE(writer->wait_until_written(std::chrono::seconds(10)));
    const std::uint64_t half = writer->batches();
    for (int i = 0; i < 4; ++i) {
      expected += "b" + std::to_string(i) + "\n";
      ASSERT_TRUE(writer->write("b" + std::to_string(i) + "\n"));
    }
    ASSERT_TRUE(writer->wait_for_batch_after(half, std::chrono::seconds(10))) << "half of 8 queued ends the wait";
    ASSERT_TRUE(writer->wait_until_written(std::chrono::seconds(10)));

    expected += "last\n";
    ASSERT_TRUE(writer->write("last\n"));
  }
  EXPECT_EQ(test_support::read_text(path), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(BackgroundWriter, DropWritesEverythingQueuedEvenWithAFlushHandleOutstanding) {
  TempDir dir;
  fs::path path;
  std::optional<FlushHandle> kept;
  std::string expected;
  {
    auto writer = BackgroundWriter::spawn(open(dir.path()));
    path = writer->shared()->file->current().path();
    kept = writer->flush_handle();
    for (int i = 0; i < 1000; ++i) {
      std::string line = "line " + std::to_string(i) + "\n";
      expected += line;
      ASSERT_TRUE(writer->write(line));
    }
    ASSERT_TRUE(writer->write("no newline"));
    expected += "no newline";
  }
  EXPECT_EQ(test_support::read_text(path), expected);
  kept->flush();  // the writer is gone: returns at once
}

TEST(BackgroundWriter, RotationFailureIsLoggedAndTheNextEntryStillWritten) {
  TempDir dir;
  const fs::path root = dir / "logs";
  fs::create_directory(root);
  auto writer = BackgroundWriter::spawn(open(root, {.size_limit = 8}));
  const auto first = writer->shared()->file->current().path();
  ASSERT_TRUE(writer->write("1234567\n"));
  writer->flush_handle().flush();
  fs::rename(root, dir / "moved");
  ASSERT_TRUE(writer->write("rotates and fails\n"));
  writer->flush_handle().flush();
  fs::rename(dir / "moved", root);
  ASSERT_TRUE(writer->write("ok\n"));
  writer->flush_handle().flush();
  EXPECT_EQ(test_support::read_text(writer->shared()->file->current().path()), "ok\n");
  EXPECT_NE(writer->shared()->file->current().path(), first);
}

TEST(BackgroundWriter, WriterThreadReadsTheClockOfTheThreadThatMadeIt) {
  TempDir dir;
  time::VirtualTime vt;  // the virtual wall clock reads 0 at its start
  auto made = RotatingFile::try_init(Storage(dir.path()).with_prefix("zelto-logs-"), {.size_limit = 4});
  ASSERT_TRUE(made.has_value());
  auto writer = BackgroundWriter::spawn(std::move(*made));
  ASSERT_TRUE(writer->write("abc\n"));
  ASSERT_TRUE(writer->write("def\n"));  // rotates on the writer thread
  writer->flush_handle().flush();
  vt.advance(std::chrono::seconds(5));
  ASSERT_TRUE(writer->write("ghi\n"));
  writer->flush_handle().flush();
  EXPECT_EQ(writer->shared()->file->current().path().filename(), "zelto-logs-1970-01-01-00-00-05.000000.log");
  writer.reset();
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"zelto-logs-1970-01-01-00-00-00.000000.log.gz",
                                          "zelto-logs-1970-01-01-00-00-00.000001.log.gz",
                                          "zelto-logs-1970-01-01-00-00-05.000000.log"}));
}

TEST(BackgroundWriter, PassedLinesAreEntriesOfTheirOwnThatRotateOneByOne) {
  TempDir dir;
  time::VirtualTime vt;
  auto made = RotatingFile::try_init(Storage(dir.path()).with_prefix("zelto-logs-"), {.size_limit = 8});
  ASSERT_TRUE(made.has_value());
  auto writer = BackgroundWriter::spawn(std::move(*made));
  // Together they pass the limit at once; as entries each rotates before the next.
  std::vector<std::string> lines{"abcd\n", "efgh\n", "ijkl\n"};
  auto passed = writer->pass_lines(lines);
  ASSERT_TRUE(passed.has_value());
  EXPECT_EQ(*passed, 15u);
  for (const auto& spare : lines) EXPECT_TRUE(spare.empty());
  writer.reset();
  const fs::path gz0 = dir / "zelto-logs-1970-01-01-00-00-00.000000.log.gz";
  const fs::path gz1 = dir / "zelto-logs-1970-01-01-00-00-00.000001.log.gz";
  EXPECT_EQ(test_support::run_checked("zcat " + test_support::shell_quote(gz0.string())), "abcd\n");
  EXPECT_EQ(test_support::run_checked("zcat " + test_support::shell_quote(gz1.string())), "efgh\n");
  EXPECT_EQ(test_support::read_text(dir / "zelto-logs-1970-01-01-00-00-00.000002.log"), "ijkl\n");
}

TEST(BackgroundWriter, PassedLinesThatFindTheQueueFullAreShedAndCountedInTheNotice) {
  TempDir dir;
  auto writer = BackgroundWriter::spawn_with_capacity(open(dir.path()), 4, std::chrono::minutes(1));
  const auto path = writer->shared()->file->current().path();
  {
    // An export holds the file set: the writer thread cannot take entries.
    std::unique_lock hold(writer->shared()->mutex);
    std::vector<std::string> lines{"a\n", "b\n", "c\n"};
    ASSERT_TRUE(writer->pass_lines(lines));
    // The writer may hold the first in hand, which still counts: room for one more of these.
    lines = {"d\n", "e\n", "f\n"};
    ASSERT_TRUE(writer->pass_lines(lines));
    EXPECT_EQ(writer->shed(), 2u);
  }
  writer->flush_handle().flush();
  std::vector<std::string> lines{"after\n", "again\n"};
  ASSERT_TRUE(writer->pass_lines(lines));
  EXPECT_EQ(writer->shed(), 0u);
  writer->flush_handle().flush();
  EXPECT_EQ(test_support::read_text(path),
            "a\nb\nc\nd\nafter\nagain\n[zelto-log-writer] 2 log line(s) shed while the on-disk log queue was full\n");
}

}  // namespace
}  // namespace background_writer_test
}  // namespace zelto::rotating_file
