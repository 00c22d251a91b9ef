// The flame-graph fulfiller on the virtual clock: the profile's duration passes without real
// waiting, the produced file is an SVG that xmllint accepts, and a profile held by one request
// turns the next away until it is dropped.
#include "peer/remote_files/flamegraph.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "configuration/host_test_support.h"
#include "profiler/cpu_profile.h"
#include "sync_docs/engine/engine_test_support.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::peer::remote_files {
namespace {

using namespace std::chrono_literals;

mode_t process_umask() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

class FlamegraphTest : public ::testing::Test {
 protected:
  FlamegraphTest() { EXPECT_TRUE(host_.params->set<bool>("remote_flamegraph_request_enabled", true).has_value()); }
  test_support::TempDir root_{"flamegraph"};
  configuration::test_host::VirtualHost host_;
  FlamegraphFulfiller fulfiller_{root_.path()};
};

TEST_F(FlamegraphTest, WritesAnSvgFileAfterTheDuration) {
  ASSERT_TRUE(test_support::tool_available("xmllint"));
  const auto start = host_.vt.now();
  auto r = sync_docs::engine::testing::drive(host_.vt, fulfiller_.fulfill(host_.registry, FlamegraphParameters{199, 1000}),
                                             sync_docs::engine::testing::Clock::Moves);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_GE(host_.vt.now() - start, 1000ms);
  EXPECT_EQ(r->file.filename(), "zelto-flamegraph.svg");
  EXPECT_EQ(r->file.parent_path(), r->directory.path());
  EXPECT_EQ(r->metadata, types::Value::object());
  struct stat st {};
  ASSERT_EQ(::stat(r->file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~process_umask());
  int status = 0;
  const auto out = test_support::run_status("xmllint --noout " + test_support::shell_quote(r->file.string()) + " 2>&1", &status);
  EXPECT_EQ(test_support::exit_code(status), 0) << out;
  const auto dir = r->directory.path();
  r = std::unexpected(FulfillError{"dropped"});
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(FlamegraphTest, OneProfileAtATimeUntilTheFirstIsDropped) {
  auto first = host_.vt.spawn("first", fulfiller_.fulfill(host_.registry, FlamegraphParameters{100, 5000}));
  host_.vt.run_until_idle();
  host_.vt.advance(100ms);
  ASSERT_FALSE(first.is_finished());
  ASSERT_EQ(entries_in(root_.path()), 1u);

  // Another instance in the same process.
  const FlamegraphFulfiller other(root_.path());
  auto second = host_.vt.run(other.fulfill(host_.registry, FlamegraphParameters{100, 1000}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "starting profile: a CPU profile is already running in this process");
  EXPECT_EQ(entries_in(root_.path()), 1u) << "the refused request leaves no directory";

  first.abort();
  host_.vt.run_until_idle();
  EXPECT_EQ(entries_in(root_.path()), 0u);
  EXPECT_TRUE(profiler::CpuProfile::start(100, 16, {}).has_value()) << "the dropped request stopped its profile";
}

TEST_F(FlamegraphTest, MissingWorkingDirectoryFailsBeforeProfiling) {
  const FlamegraphFulfiller nowhere(root_.path() / "missing");
  auto r = host_.vt.run(nowhere.fulfill(host_.registry, FlamegraphParameters{100, 1000}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message.starts_with("creating tempdir: ")) << r.error().message;
  EXPECT_TRUE(profiler::CpuProfile::start(100, 16, {}).has_value()) << "no profile was left running";
}

}  // namespace
}  // namespace zelto::peer::remote_files
