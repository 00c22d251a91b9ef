#include <gtest/gtest.h>

#include <filesystem>

#include "rotating_file/rotating_file.h"
#include "rotating_file/test_clock.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::rotating_file {
namespace export_test {
namespace {

namespace fs = std::filesystem;
using test_support::run_checked;
using test_support::shell_quote;
using test_support::TempDir;

// A gzip file holding `text`, made by the reference tool.
void gzip_file(const fs::path& path, const std::string& text) {
  test_support::write_file(path.parent_path() / "tmp-input", text);
  run_checked("gzip -c " + shell_quote((path.parent_path() / "tmp-input").string()) + " > " + shell_quote(path.string()));
  fs::remove(path.parent_path() / "tmp-input");
}

TEST(LogExport, CompressedFilesOldestFirstThenTheLiveSnapshot) {
  TempDir dir;
  TempDir out;
  gzip_file(dir / "zelto-logs-2024-05-01-11-00-00.000000.log.gz", "older\n");
  gzip_file(dir / "zelto-logs-2024-05-01-10-00-00.000000.log.gz", "oldest\n");
  testing::ManualClock clock;
  auto made = RotatingFile::try_init_with_clock(Storage(dir.path()).with_prefix("zelto-logs-"), {}, clock.clock());
  ASSERT_TRUE(made.has_value());
  auto& f = **made;
  ASSERT_TRUE(f.write("live 1\npartial"));
  clock.advance(std::chrono::seconds(3));
  auto summary = f.export_to(out / "first.gz");
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  const auto first = (out / "first.gz").string();
  run_checked("gzip -t " + shell_quote(first));
  EXPECT_EQ(run_checked("zcat " + shell_quote(first)), "oldest\nolder\nlive 1\npartial");
  EXPECT_EQ(summary->copied, fs::file_size(first));
  EXPECT_EQ(format_timestamp(summary->range_start), "2024-05-01-10-00-00.000000");
  EXPECT_EQ(summary->range_end, clock.now());
  EXPECT_EQ(fs::status(first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The live file stays and goes on growing; a second export takes its new snapshot once.
  ASSERT_TRUE(f.write(" more\n"));
  auto again = f.export_to(out / "second.gz");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(run_checked("zcat " + shell_quote((out / "second.gz").string())), "oldest\nolder\nlive 1\npartial more\n");
}

TEST(LogExport, FreshSetSpansFromTheLiveFileToTheExport) {
  TempDir dir;
  TempDir out;
  testing::ManualClock clock;
  const Timestamp opened = clock.now();
  auto made = RotatingFile::try_init_with_clock(Storage(dir.path()), {}, clock.clock());
  ASSERT_TRUE(made.has_value());
  clock.advance(std::chrono::seconds(2));
  // Nothing was tracked before: the range starts where the live file's snapshot starts.
  auto summary = (*made)->export_to(out / "e.gz");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(run_checked("zcat " + shell_quote((out / "e.gz").string())), "");
  EXPECT_EQ(summary->range_start, opened);
  EXPECT_EQ(summary->range_end, clock.now());
}

TEST(LogExport, ExistingDestinationIsRefusedAndLeftAlone) {
  TempDir dir;
  testing::ManualClock clock;
  auto made = RotatingFile::try_init_with_clock(Storage(dir.path()), {}, clock.clock());
  ASSERT_TRUE(made.has_value());
  const auto dest = dir / "taken.gz";
  test_support::write_file(dest, "mine");
  auto r = (*made)->export_to(dest);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to create output file \"" + dest.string() + "\" for export: File exists");
  EXPECT_EQ(r.error().io_cause(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(test_support::read_file(dest).size(), 4u);
}

TEST(LogExport, FailedCompressionFailsTheExport) {
  TempDir dir;
  TempDir out;
  testing::ManualClock clock;
  auto made = RotatingFile::try_init_with_clock(Storage(dir.path()).with_prefix("zelto-logs-"), {}, clock.clock());
  ASSERT_TRUE(made.has_value());
  auto& f = **made;
  ASSERT_TRUE(f.write("x\n"));
  fs::create_symlink("/dev/full", dir / (f.current().path().filename().string() + ".gz"));
  auto r = f.export_to(out / "x.gz");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("a compression task failed: failed to write compressed output to file ", 0), 0u)
      << r.error().message();
  EXPECT_FALSE(fs::exists(out / "x.gz"));
}

TEST(LogExport, UnparsableOldestNameFailsWithoutAnIoCause) {
  TempDir dir;
  TempDir out;
  gzip_file(dir / "aaa.gz", "stray\n");
  testing::ManualClock clock;
  auto made = RotatingFile::try_init_with_clock(Storage(dir.path()).with_prefix("zelto-logs-"), {}, clock.clock());
  ASSERT_TRUE(made.has_value());
  auto r = (*made)->export_to(out / "y.gz");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "failed to parse timestamp from input filename \"" + (dir / "aaa.gz").string() + "\"");
  EXPECT_FALSE(r.error().io_cause().has_value());
}

}  // namespace
}  // namespace export_test
}  // namespace zelto::rotating_file
