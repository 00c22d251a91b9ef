/*
 * Drives RotatingFile through its public calls on real temporary directories, with a clock that
 * moves only when a test moves it, so that file names, ages and rotation points are exact. A test
 * typically seeds a directory, opens the file set on it, writes or changes a limit, then compares
 * the current file, the directory listing and the decompressed contents. Compression runs behind
 * the writes, so the tests wait for it before reading its output. The clock starts at 2024-05-01
 * 13:45:07.123, the time found in many of the expected names.
 */
#include "rotating_file/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "logging/test_sink.h"
#include "rotating_file/test_clock.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::rotating_file {
namespace rotating_file_test {
namespace {

namespace fs = std::filesystem;
using testing::ManualClock;
using test_support::TempDir;
using test_support::write_file;

// The tests below spell this prefix out inside literal file names, so the two must change
// together.
constexpr const char* kPrefix = "zelto-logs-";

// The set sorts by name, which for fixed-width times is also creation order; the test that joins
// file contents relies on this.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A failed start is recorded with EXPECT and returned as null, because gtest's ASSERT macros need
// a function returning void. The clock handed over shares its state with `clock`, so a later
// advance() is seen by the open file set.
std::unique_ptr<RotatingFile> open(const fs::path& dir, RotationLimits limits, const ManualClock& clock) {
  auto f = RotatingFile::try_init_with_clock(Storage(dir).with_prefix(kPrefix), limits, clock.clock());
  EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
  return f ? std::move(*f) : nullptr;
}

TEST(RotatingFileNames, TimestampFormatAndParsing) {
  Storage s = Storage("/d").with_prefix(kPrefix);
  ManualClock clock;
  EXPECT_EQ(format_timestamp(clock.now()), "2024-05-01-13-45-07.123000");
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  // The fraction may be missing and then reads as zero, and other text after the seconds is
  // ignored. An impossible date (30 February), a foreign prefix or another extension must be
  // refused.
  const Case cases[] = {
      {"zelto-logs-2024-05-01-13-45-07.123000.log", "2024-05-01-13-45-07.123000"},
      {"zelto-logs-2024-05-01-13-45-07.123000.log.gz", "2024-05-01-13-45-07.123000"},
      {"zelto-logs-2024-05-01-13-45-07.log", "2024-05-01-13-45-07.000000"},
      {"zelto-logs-2024-05-01-13-45-07-anything.log", "2024-05-01-13-45-07.000000"},
      {"zelto-logs-2024-02-30-13-45-07.log", std::nullopt},
      {"other-2024-05-01-13-45-07.log", std::nullopt},
      {"zelto-logs-2024-05-01-13-45-07.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = RotatingFile::parse_timestamp(fs::path("/d") / c.name, s);
    if (c.expected) {
      ASSERT_TRUE(t.has_value()) << c.name;
      EXPECT_EQ(format_timestamp(*t), *c.expected) << c.name;
    } else {
      ASSERT_FALSE(t.has_value()) << c.name;
      // The error carries the whole path that was passed in, directory included.
      EXPECT_EQ(t.error(), fs::path("/d") / c.name);
    }
  }
}


TEST(RotatingFileStartUp, ScanChoosesTheCurrentFileAndTracksCompressedOnes) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
    std::optional<std::string> reopened;                     // the file kept as current
    std::set<std::string> tracked_after;                     // once compressions ended
  };
  // Both times lie before the clock's 13:45:07.123, so a file created at start-up cannot clash
  // with a seeded one.
  const std::string a = "zelto-logs-2024-05-01-10-00-00.000000";
  const std::string b = "zelto-logs-2024-05-01-11-00-00.000000";
  // Reopening needs an unambiguous latest file. A .gz with the same time as the .log, or a .log
  // whose time cannot be read, forces a new file, and the leftover logs are then compressed and
  // tracked like the rest.
  const Case cases[] = {
      {"empty directory", {}, std::nullopt, {}},
      {"only compressed files", {{a + ".log.gz", "x"}, {b + ".log.gz", "y"}}, std::nullopt,
       {a + ".log.gz", b + ".log.gz"}},
      {"latest uncompressed is reopened", {{a + ".log.gz", "x"}, {b + ".log", "tail\n"}}, b + ".log", {a + ".log.gz"}},
      {"a log and its own gz share the latest time", {{b + ".log", "l\n"}, {b + ".log.gz", "g"}}, std::nullopt,
       {b + ".log.gz"}},
      {"a name that does not parse prevents reopening",
       {{"other.log", "o\n"}, {"other.gz", "g"}, {b + ".log", "b\n"}}, std::nullopt,
       {"other.gz", "other.log.gz", b + ".log.gz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    for (auto& [name, content] : c.files) write_file(dir / name, content);
    // Decoys for the scan: a directory and a dangling link that both end in .log, and a regular
    // file with another extension.
    fs::create_directory(dir / "sub.log");
    fs::create_symlink(dir / "nowhere", dir / "link.log");
    write_file(dir / "notes.txt", "keep");
    ManualClock clock;
    auto f = open(dir.path(), {}, clock);
    ASSERT_TRUE(f);
    const auto current = f->current().path().filename().string();
    if (c.reopened) {
      EXPECT_EQ(current, *c.reopened);
      // The size must count the bytes already there ("tail\n" gives 5), or the size limit would be
      // measured from zero after a restart.
      EXPECT_EQ(f->current().size(), test_support::read_text(dir / *c.reopened).size());
    } else {
      EXPECT_EQ(current, "zelto-logs-2024-05-01-13-45-07.123000.log");
      EXPECT_EQ(f->current().size(), 0u);
    }
    // Leftover logs are tracked under their .gz names only once compressed, so the list is read
    // after this wait.
    EXPECT_FALSE(f->wait_for_compressions().has_value());
    std::set<std::string> tracked;
    for (auto& p : f->tracked_files()) tracked.insert(p.filename().string());
    EXPECT_EQ(tracked, c.tracked_after);
    // What the scan does not own stays as it was.
    EXPECT_TRUE(fs::is_directory(dir / "sub.log"));
    // is_symlink examines the link itself, so the missing target does not matter.
    EXPECT_TRUE(fs::is_symlink(dir / "link.log"));
    EXPECT_EQ(test_support::read_text(dir / "notes.txt"), "keep");
  }
}

TEST(RotatingFileStartUp, ReopenedFileAppendsAndAgesFromItsName) {
  TempDir dir;
  const std::string name = "zelto-logs-2024-05-01-13-00-00.000000.log";
  write_file(dir / name, "before\n");
  ManualClock clock;  // 45 minutes later
  {
    auto f = open(dir.path(), {.age_limit = std::chrono::hours(1)}, clock);
    ASSERT_TRUE(f->write("again\n"));
    EXPECT_EQ(f->current().path().filename(), name);
    // The clock now reads 14:00:07.123, an hour and seven seconds after the time in the name, so
    // the next write rotates. Counted from the reopening, the age would be only 15 minutes and the
    // file would stay.
    clock.advance(std::chrono::minutes(15));
    ASSERT_TRUE(f->write("later\n"));
    EXPECT_NE(f->current().path().filename(), name);
    EXPECT_FALSE(f->wait_for_compressions().has_value());
  }
  EXPECT_EQ(test_support::run_checked("zcat " + test_support::shell_quote((dir / (name + ".gz")).string())),
            "before\nagain\n");
}

TEST(RotatingFileStartUp, MissingDirectoryFailsWithReadDir) {
  TempDir dir;
  ManualClock clock;
  // Called directly because open() would record the expected failure as a test failure.
  auto f = RotatingFile::try_init_with_clock(Storage(dir / "gone"), {}, clock.clock());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(),
            "failed to read contents of dir " + (dir / "gone").string() + ": No such file or directory");
}

TEST(RotatingFileRotation, SizeFirstAndStrictlyAboveAgeAtLeast) {
  ManualClock clock;
  const Timestamp opened = clock.now();
  using std::chrono::seconds;
  struct Case {
    std::optional<std::uint64_t> size;
    std::optional<std::chrono::microseconds> age;
    std::uint64_t incoming;
    Timestamp now;
    std::optional<LimitKind> expected;
  };
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The file holds 90 bytes: 10 more make exactly 100 and fit, 11 make 101 and do not. With a
  // limit of 50 it is already over, so even an empty write is due. In the last case a plain 64-bit
  // sum would wrap to 89 and hide the overrun.
  const Case cases[] = {
      {100, std::nullopt, 10, opened, std::nullopt},
      {100, std::nullopt, 11, opened, LimitKind::Size},
      {0, std::nullopt, 1, opened, LimitKind::Size},
      {50, std::nullopt, 0, opened, LimitKind::Size},
      {std::nullopt, seconds(60), 0, opened + seconds(60), LimitKind::Age},
      {std::nullopt, seconds(60), 0, opened + seconds(59), std::nullopt},
      {std::nullopt, seconds(0), 0, opened - seconds(5), std::nullopt},  // clock went back
      {100, seconds(60), 11, opened + seconds(60), LimitKind::Size},     // both broken: size wins
      {kMax, std::nullopt, kMax, opened, LimitKind::Size},               // no wrap-around
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A current file of 90 bytes opened at `opened`, reopened with the case's limits.
    write_file(dir / "zelto-logs-2024-05-01-13-45-07.123000.log", std::string(89, 'x') + "\n");
    // Opening does not act on a limit that is already broken: with a limit of 50 the 90-byte file
    // is still the current one, as the next check requires.
    auto f = open(dir.path(), {.size_limit = c.size, .age_limit = c.age}, clock);
    ASSERT_EQ(f->current().size(), 90u);
    EXPECT_EQ(f->should_rotate(c.incoming, c.now), c.expected)
        << c.incoming << " at +" << (c.now - opened).count() << "us";
  }
}

TEST(RotatingFileRotation, WriteLongerThanTheLimitRotatesEvenAnEmptyFile) {
  TempDir dir;
  ManualClock clock;
  auto f = open(dir.path(), {.size_limit = 4}, clock);
  const auto first = f->current().path();
  // 0 + 7 is above 4, so even the empty file is replaced. The new file then takes all 7 bytes,
  // over the limit, instead of the write being split or refused.
  ASSERT_TRUE(f->write("longer\n"));
  EXPECT_NE(f->current().path(), first);
  EXPECT_EQ(f->current().size(), 7u);
}

TEST(RotatingFileRotation, WriteRotatesCompressesAndKeepsEveryByte) {
  TempDir dir;
  ManualClock clock;
  std::string expected;
  {
    auto f = open(dir.path(), {.size_limit = 100}, clock);
    // Lines are 28 or 29 bytes long, so three fit in 100 and a fourth does not: 30 lines fill ten
    // files, nine of them compressed.
    for (int i = 0; i < 30; ++i) {
      std::string line = "line " + std::to_string(i) + " " + std::string(20, 'a' + i % 26) + "\n";
      expected += line;
      ASSERT_TRUE(f->write(line));
      clock.advance(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(f->wait_for_compressions().has_value());
  }
  std::string all;
  int compressed = 0;
  for (auto& name : names(dir.path())) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    if (name.ends_with(".log.gz")) {
      ++compressed;
      auto q = test_support::shell_quote((dir / name).string());
      test_support::run_checked("gzip -t " + q);
      auto text = test_support::run_checked("zcat " + q);
      // Holds because no single line is longer than the limit; a longer write would make a larger
      // file.
      EXPECT_LE(text.size(), 100u);
      all += text;
    } else {
      all += test_support::read_text(dir / name);  // the live file, last in name order
    }
  }
  EXPECT_GT(compressed, 5);
  EXPECT_EQ(all, expected);
}

TEST(RotatingFileRotation, FilesMadeWithinOneClockReadingGetTheirOwnNames) {
  TempDir dir;
  ManualClock clock;
  auto f = open(dir.path(), {.size_limit = 4}, clock);
  // Four bytes exactly fill a file, so each write after the first rotates while the clock stands
  // still. The names must step by one microsecond, even if an earlier .log has already given way
  // to its .gz.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->write("abc\n")) << i;
  ASSERT_TRUE(f->write("xyz\n"));
  EXPECT_FALSE(f->wait_for_compressions().has_value());
  EXPECT_EQ(names(dir.path()), (std::set<std::string>{
                                   "zelto-logs-2024-05-01-13-45-07.123000.log.gz",
                                   "zelto-logs-2024-05-01-13-45-07.123001.log.gz",
                                   "zelto-logs-2024-05-01-13-45-07.123002.log.gz",
                                   "zelto-logs-2024-05-01-13-45-07.123003.log",
                               }));
}

TEST(RotatingFileRotation, NewFileThatCannotBeMadeLeavesTheOldOneCurrentAndWhole) {
  TempDir dir;
  ManualClock clock;
  const fs::path root = dir / "logs";
  fs::create_directory(root);
  auto f = open(root, {.size_limit = 10}, clock);
  const auto first = f->current().path();
  ASSERT_TRUE(f->write("12345678\n"));
  // The directory goes away under the open file: no new file can be made in it.
  const fs::path moved = dir / "moved";
  fs::rename(root, moved);
  // 9 + 14 bytes exceed 10, so a rotation is due, but the directory's path no longer exists. The
  // old file must stay current with nothing queued for compression.
  auto r = f->write("more than ten\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(f->current().path(), first);
  EXPECT_EQ(f->pending_compressions(), 0u);
  fs::rename(moved, root);
  // 9 + 2 is above 10, so the rotation that failed is tried again. The compressed file then holds
  // just the first 9 bytes: the failed write left nothing behind.
  ASSERT_TRUE(f->write("x\n"));  // rotates now
  EXPECT_FALSE(f->wait_for_compressions().has_value());
  EXPECT_EQ(test_support::run_checked("zcat " + test_support::shell_quote(first.string() + ".gz")), "12345678\n");
}

TEST(RotatingFileLimits, ReducingChecksAtOnceRaisingAndRemovingNever) {
  logging::LogCapture log;
  TempDir dir;
  ManualClock clock;
  auto f = open(dir.path(), {.size_limit = 1000}, clock);
  ASSERT_TRUE(f->write(std::string(99, 'x') + "\n"));
  const auto first = f->current().path();
  ASSERT_TRUE(f->set_size_limit(2000));
  ASSERT_TRUE(f->set_size_limit(std::nullopt));
  EXPECT_EQ(f->current().path(), first);
  // The file holds 100 bytes, so the new limit is already broken and the rotation happens inside
  // this call, without a write.
  ASSERT_TRUE(f->set_size_limit(50));  // none -> set counts as reduced
  EXPECT_NE(f->current().path(), first);
  EXPECT_EQ(f->limits().size_limit, 50u);
  clock.advance(std::chrono::hours(2));
  const auto second = f->current().path();
  ASSERT_TRUE(f->set_age_limit(std::chrono::hours(1)));
  EXPECT_NE(f->current().path(), second);
  std::vector<std::string> reasons;
  for (auto& e : log.events()) {
    if (e.message != "rotating to new log output file") continue;
    for (auto& fl : e.fields) reasons.push_back(logging::format_value(fl.value));
  }
  // Every field of a rotation event is collected, so this also requires that the reason is its
  // only field.
  EXPECT_EQ(reasons, (std::vector<std::string>{"file size limit was reduced", "file age limit was reduced"}));
  EXPECT_TRUE(log.has("log file size limit increased; no immediate rotation needed"));
  EXPECT_TRUE(log.has("log file size limit removed; no rotation needed"));
}

TEST(RotatingFilePruning, OldestCompressedGoFirstAndTheCurrentFileNever) {
  TempDir dir;
  const std::string a = "zelto-logs-2024-05-01-10-00-00.000000.log.gz";
  const std::string b = "zelto-logs-2024-05-01-11-00-00.000000.log.gz";
  write_file(dir / a, "a");
  write_file(dir / b, "b");
  ManualClock clock;
  auto f = open(dir.path(), {.size_limit = 4, .max_files = 3}, clock);
  const auto live = f->current().path().filename().string();
  ASSERT_TRUE(f->write("abc\n"));
  // The second write brings a fourth file beside a, b and the old live one; with a maximum of 3, a
  // has to go.
  ASSERT_TRUE(f->write("def\n"));  // rotation: b, the file being compressed and the new one make 3
  EXPECT_FALSE(f->wait_for_compressions().has_value());
  auto after = names(dir.path());
  EXPECT_FALSE(after.contains(a));
  EXPECT_TRUE(after.contains(b));
  EXPECT_TRUE(after.contains(live + ".gz"));
  // The live file counts towards the maximum, so 1 already leaves no room for compressed files.
  // Going on to 0 shows that the live file still stays.
  for (std::uint64_t max : {1u, 0u}) {
    ASSERT_TRUE(f->set_max_files(max));
    EXPECT_TRUE(f->tracked_files().empty());
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{f->current().path().filename().string()}));
  }
}

TEST(RotatingFilePruning, WhatHappensToATrackedFileDecidesWhetherRotationGoesOn) {
  enum class Then { Undeletable, RemovedByHand };
  for (Then then : {Then::Undeletable, Then::RemovedByHand}) {
    SCOPED_TRACE(then == Then::Undeletable ? "undeletable" : "removed by hand");
    TempDir dir;
    const std::string a = "zelto-logs-2024-05-01-10-00-00.000000.log.gz";
    write_file(dir / a, "a");
    ManualClock clock;
    auto f = open(dir.path(), {.size_limit = 4, .max_files = 2}, clock);
    const auto live = f->current().path();
    fs::remove(dir / a);
    // A directory with something in it resists both unlink and rmdir, whatever rights the test
    // runs with.
    if (then == Then::Undeletable) {
      // Something the owner cannot unlink now holds the tracked name.
      fs::create_directory(dir / a);
      write_file(dir / a / "inside", "x");
    }
    ASSERT_TRUE(f->write("abc\n"));
    // The tracked file, the live one and a new one would make 3 against a maximum of 2, so this
    // rotation must first remove a.
    auto r = f->write("def\n");
    if (then == Then::RemovedByHand) {
      // Already gone counts as removed: rotation must not stall on it forever.
      EXPECT_TRUE(r.has_value());
      EXPECT_NE(f->current().path(), live);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(f->current().path(), live);
    // The file that could not be removed stays tracked, so the next call runs into it again.
    EXPECT_EQ(f->tracked_files().size(), 1u);
    auto s = f->set_max_files(0);
    ASSERT_FALSE(s.has_value());
    // Only the start of the message is compared, since the system's error text follows it.
    EXPECT_EQ(s.error().message().rfind("failed to remove compressed file \"" + (dir / a).string() + "\": ", 0), 0u);
    // A maximum that could not be enforced is not stored; the earlier one stays in force.
    EXPECT_EQ(f->limits().max_files, 2u);
  }
}

}  // namespace
}  // namespace rotating_file_test
}  // namespace zelto::rotating_file
