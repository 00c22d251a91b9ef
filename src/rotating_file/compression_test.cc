/*
 * Checks compression against real files in a temporary directory, with the system's gzip tools as
 * an independent reader of the output. The first tests call compress() directly and look at the
 * bytes, the input's fate, the recorded state and the error text. The last one drives Work and
 * uses a named pipe to hold the worker still while the registry is examined.
 */
#include "rotating_file/compression.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::rotating_file {
namespace compression_test {
namespace {

namespace fs = std::filesystem;
using test_support::run_checked;
using test_support::shell_quote;
using test_support::TempDir;

// The generator has a fixed seed, so equal line counts give equal text. Tests rely on this to
// rebuild the expected content instead of keeping it.
std::string sample_text(std::size_t lines) {
  std::mt19937 rng(7);
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += "2024-05-01T10:20:30.123456Z  INFO zelto_core: line " + std::to_string(i) + " value=" +
           std::to_string(rng()) + "\n";
  }
  return out;
}

TEST(Compression, OneGzipMemberWithAFixedHeaderThatRoundTrips) {
  TempDir dir;
  const auto input = dir / "a.log";
  // Each line has at least 61 bytes, so this is 305000 bytes or more and takes several rounds of
  // the 64 KiB read buffer.
  const std::string text = sample_text(5000);
  test_support::write_file(input, text);
  auto state = std::make_shared<State>();
  ASSERT_TRUE(compress(CompressJob{input, true, {CompressionReason::Kind::Found, {}}, state}));
  const auto output = dir / "a.log.gz";
  EXPECT_FALSE(fs::exists(input));
  auto bytes = test_support::read_file(output);
  ASSERT_GE(bytes.size(), 10u);
  // The zeros in the middle include the time field, and the closing ff is the OS value 255, both
  // set explicitly by gzip_stream().
  EXPECT_EQ(test_support::hex(std::span(bytes).first(10)), "1f8b08000000000000ff");
  run_checked("gzip -t " + shell_quote(output.string()));
  EXPECT_EQ(run_checked("zcat " + shell_quote(output.string())), text);
  EXPECT_EQ(state->paths, (std::set<fs::path>{output}));
}

TEST(Compression, KeptInputAndGoneStateAreBothFine) {
  logging::LogCapture log;
  TempDir dir;
  const auto input = dir / "b.log";
  test_support::write_file(input, "live\n");
  // The only owner dies at the end of the inner block, so lock() in compress() yields null and the
  // recording step is skipped without making the job fail.
  std::weak_ptr<State> gone;
  { gone = std::make_shared<State>(); }
  ASSERT_TRUE(compress(CompressJob{input, false, {CompressionReason::Kind::Export, {}}, gone}));
  EXPECT_TRUE(fs::exists(input));
  EXPECT_TRUE(log.has("skipping removal of uncompressed log file"));
  EXPECT_EQ(run_checked("zcat " + shell_quote((dir / "b.log.gz").string())), "live\n");
}

TEST(Compression, FailedWriteLeavesTheInputAndSaysSo) {
  logging::LogCapture log;
  TempDir dir;
  const auto input = dir / "c.log";
  // Over a megabyte of text makes deflate produce output long before the input ends, so the
  // refusal arrives while streaming and is reported as Write, not Flush.
  const std::string text = sample_text(20000);
  test_support::write_file(input, text);
  // The output's name leads to a device that refuses every byte.
  fs::create_symlink("/dev/full", dir / "c.log.gz");
  auto r = compress(CompressJob{input, true, {CompressionReason::Kind::Found, {}}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, CompressError::Kind::Write);
  EXPECT_EQ(r.error().message(), "failed to write compressed output to file \"" + (dir / "c.log.gz").string() +
                                     "\": No space left on device");
  EXPECT_TRUE(log.has("failed to write compressed log output"));
  // Removal was requested, yet the input must be intact: compress() returns before it reaches the
  // unlink.
  EXPECT_EQ(test_support::read_file(input).size(), text.size());
}

// The failure comes from the first open, before any output is created. The empty weak_ptr is fine
// here because the state is not touched on this path.
TEST(Compression, MissingInputIsAnOpenInputFailure) {
  TempDir dir;
  auto r = compress(CompressJob{dir / "none.log", true, {CompressionReason::Kind::Found, {}}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to open input file \"" + (dir / "none.log").string() + "\" for compression: No such file or directory");
}

TEST(CompressionWork, OneWorkerRunsEveryJobAndDrainersSeeTheirResults) {
  TempDir dir;
  auto state = std::make_shared<State>();
  Work work;
  // The first job's input is a pipe: the worker waits in it until the test writes, so every job
  // is still registered when the registry is drained.
  const auto fifo = dir / "f099.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading blocks until someone opens it for writing, so the worker stops
  // inside compress(). The input is kept, as remove_input is false.
  work.enqueue_compression(CompressJob{fifo, false, {CompressionReason::Kind::Found, {}}, state});
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    auto p = dir / ("f" + std::to_string(100 + i) + ".log");
    test_support::write_file(p, sample_text(50));
    work.enqueue_compression(CompressJob{p, true, {CompressionReason::Kind::Found, {}}, state});
  }
  // Fails when its turn comes, as the last job, and supplies the one failure expected below.
  work.enqueue_compression(CompressJob{dir / "missing.log", true, {CompressionReason::Kind::Found, {}}, state});
  // However many rotations queue up, they share one compression thread.
  int gzip_threads = 0;
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    // Linux lists each thread of the process under /proc/self/task, with its name in comm; the
    // worker sets that name at the start of run().
    std::ifstream in(t.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    gzip_threads += comm == "zelto-log-gzip" ? 1 : 0;
  }
  EXPECT_EQ(gzip_threads, 1);
  auto tickets = work.drain_handles();
  EXPECT_EQ(work.registered(), 0u);
  // The pipe, the 40 files and the missing one make 42 tickets.
  ASSERT_EQ(tickets.size(), static_cast<std::size_t>(kJobs + 2));
  // This has to come before the waits: until the pipe is written and closed, the worker cannot
  // finish the first job and no ticket would complete.
  test_support::write_file(fifo, "through the pipe\n");
  std::vector<CompressError::Kind> failures;
  for (auto& t : tickets) {
    if (auto f = t->wait()) failures.push_back(f->kind);
  }
  EXPECT_EQ(failures, std::vector<CompressError::Kind>{CompressError::Kind::OpenInput});
  // 42 jobs less the missing file leave 41 outputs. Reading the set without its mutex works here
  // because a job records its output before its ticket completes, and all tickets have been waited
  // for.
  EXPECT_EQ(state->paths.size(), static_cast<std::size_t>(kJobs + 1));
  EXPECT_EQ(run_checked("zcat " + shell_quote((dir / "f099.log.gz").string())), "through the pipe\n");
  // f139 is the last regular file, 100 + 39, so the queue was worked through to its end.
  EXPECT_EQ(run_checked("zcat " + shell_quote((dir / "f139.log.gz").string())), sample_text(50));
}

}  // namespace
}  // namespace compression_test
}  // namespace zelto::rotating_file
