/*
 * Drives the host sink through the logging macros and checks what reaches the log file, the hook
 * and standard error. The fixture installs the sink and resets the process-wide settings
 * afterwards. The time zone test starts this same binary again as a child, with TZ set, and
 * compares its line with what the date command reports.
 */
#include "logging/host_output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "logging/dispatch.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::logging {
namespace host_output_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Each test runs in a process of its own: the plain log file and the hook are process-wide.
struct HostOutput : ::testing::Test {
  // Debug lets the INFO and WARN events of these tests through.
  ScopedSinks sinks{SinkList{std::make_shared<HostOutputSink>(Level::Debug)}};
  // The body runs before the member is destroyed, so the file and hook are cleared while this sink
  // is still installed.
  ~HostOutput() override {
    (void)set_log_file(std::nullopt);
    set_callback(nullptr);
  }
};

TEST_F(HostOutput, PlainFileAppendsAfterExistingContentAndClosesOnNoPath) {
  TempDir dir;
  const auto path = dir / "host.log";
  test_support::write_file(path, "kept\n");
  ASSERT_TRUE(set_log_file(path).has_value());
  EXPECT_TRUE(has_log_file());
  ZLOG_INFO("zelto_core::open", "ready", field("count", 3), field("name", "a b"));
  ASSERT_TRUE(set_log_file(std::nullopt).has_value());
  EXPECT_FALSE(has_log_file());
  ZLOG_INFO("zelto_core", "not in the file");
  const std::string text = test_support::read_text(path);
  // The two spaces before INFO come from padding the level to five characters, and
  // "zelto_core::open" is cut to its first component. The leading "kept" shows that opening did
  // not truncate the file.
  const std::regex line(
      R"(kept\n\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)  INFO zelto_core: ready count=3 name="a b"\n)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST_F(HostOutput, PathThatCannotBeOpenedLeavesNoFileOpen) {
  TempDir dir;
  ASSERT_TRUE(set_log_file(dir / "first.log").has_value());
  // The parent directory does not exist, and opening creates only the file itself, so the open
  // fails.
  const auto bad = dir / "missing" / "x.log";
  auto r = set_log_file(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to open `" + bad.string() + "` for writing: No such file or directory");
  EXPECT_FALSE(has_log_file());
  ZLOG_WARN("zelto_core", "after");
  // The failed call had already closed the first file, so the warning did not land there.
  EXPECT_EQ(test_support::read_text(dir / "first.log"), "");
}

TEST_F(HostOutput, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  const auto path = dir / "threads.log";
  ASSERT_TRUE(set_log_file(path).has_value());
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    // The jthreads join at the end of this block, so the file is read only after the last line was
    // written.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          ZLOG_INFO("zelto_t", std::string(300, static_cast<char>('a' + t)), field("i", i));
        }
      });
    }
  }
  std::ifstream in(path);
  std::string l;
  int count = 0;
  // The back-reference demands 299 more copies of the first letter, so a line with another
  // thread's text mixed in does not match.
  const std::regex whole(R"(\S+  INFO zelto_t: ([a-d])\1{299} i=\d+)");
  while (std::getline(in, l)) {
    ++count;
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

std::vector<std::string> g_seen;
void remember(const Event& e) {
  std::string spans;
  // The walk starts at the innermost span and puts each name in front: "a/" becomes "b/a/".
  for (const SpanRecord* s = e.span; s != nullptr; s = s->parent().get()) spans = s->name() + "/" + spans;
  g_seen.push_back(spans + std::string(e.message));
}

TEST_F(HostOutput, HookSeesTheNextEventWithItsSpans) {
  ZLOG_INFO("zelto_t", "before the hook");
  set_callback(&remember);
  {
    auto outer = Span(Level::Info, "b");
    auto e1 = outer.enter();
    auto inner = Span(Level::Info, "a", field("n", 1));
    auto e2 = inner.enter();
    ZLOG_INFO("zelto_t", "inside");
  }
  set_callback(nullptr);
  ZLOG_INFO("zelto_t", "after the hook");
  // One entry only: the events before the hook was set and after it was cleared are absent.
  EXPECT_EQ(g_seen, std::vector<std::string>{"b/a/inside"});
}

// Writes one line to standard error when run as the child of TimestampFollowsTheLocalZone.
TEST_F(HostOutput, ChildWritesOneLine) {
  // Skipped in an ordinary run; the zone test sets the variable for its child.
  if (std::getenv("ZELTO_HOST_LINE_CHILD") == nullptr) GTEST_SKIP() << "runs as a child process only";
  ZLOG_INFO("zelto_core", "ready");
}

TEST(HostOutputZones, TimestampFollowsTheLocalZone) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // A zero, a positive and a negative offset, the last one not a whole number of hours.
  for (const char* zone : {"UTC", "Europe/Berlin", "America/St_Johns"}) {
    SCOPED_TRACE(zone);
    const std::string env = std::string("TZ=") + zone;
    // The order of the redirections matters: standard error first goes to the captured output,
    // then standard output is discarded, so the test runner's own text stays out of the line.
    const std::string line = test_support::run_checked(
        env + " ZELTO_HOST_LINE_CHILD=1 " + test_support::shell_quote(self) +
        " --gtest_filter=HostOutput.ChildWritesOneLine 2>&1 >/dev/null");
    std::string offset = test_support::run_checked(env + " date +%:z");
    // Drops the newline that date prints.
    offset.pop_back();
    if (offset == "+00:00") offset = "Z";
    const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(\S+)  INFO zelto_core: ready\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1].str(), offset);
    // The local wall time of the line is the zone's: within a minute of what date says there.
    const auto epoch_of_line = test_support::run_checked(env + " date -d " +
                                                         test_support::shell_quote(line.substr(0, 26)) + " +%s");
    const auto now = test_support::run_checked("date +%s");
    // The first 26 characters hold the date, the time and six fraction digits but no offset, so
    // date reads them in the zone under test. Epoch seconds do not depend on the zone, and the
    // minute allows for the time the child processes take.
    EXPECT_LE(std::abs(std::stoll(now) - std::stoll(epoch_of_line)), 60);
  }
}

}  // namespace
}  // namespace host_output_test
}  // namespace zelto::logging
