// The helpers other tests lean on: a fault here would show up as a wrong verdict elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "test_support/fsync_count.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::test_support {
namespace {

TEST(TestSupportHex, SpacesAnywhereAndEitherCase) {
  const std::vector<std::uint8_t> want = {0xab, 0x01, 0xff};
  // Spaces may even split a byte's two digits, as in "a b01f f", and the odd last digit of
  // "ab01ff0" is dropped, leaving the same three bytes.
  for (const char* text : {"ab01ff", "AB01FF", "ab 01 ff", "a b01f f", " ab01ff ", "ab01ff0"}) {
    EXPECT_EQ(unhex(text), want) << '"' << text << '"';
  }
  EXPECT_EQ(hex(want), "ab01ff");
  EXPECT_TRUE(unhex("").empty());
}

TEST(TestSupportRun, QuotingKeepsOneWordAsItStands) {
  // printf %s adds no newline, so the output must equal the word byte for byte, even where the
  // word itself holds a newline.
  for (std::string word : {"", "plain", "two words", "it's", "'", "$HOME `id` \"x\" \\ *", "a\nb"}) {
    EXPECT_EQ(run_checked("printf %s " + shell_quote(word)), word);
  }
}

TEST(TestSupportRun, InputExitCodeAndToolCheck) {
  int status = 0;
  EXPECT_EQ(run_with_input("tr a-z A-Z", "abc it's\n", &status), "ABC IT'S\n");
  EXPECT_EQ(exit_code(status), 0);
  EXPECT_EQ(run_status("printf out; exit 3", &status), "out");
  EXPECT_EQ(exit_code(status), 3);
  // -1 comes back as -1 instead of being decoded like a wait status.
  EXPECT_EQ(exit_code(-1), -1);

  EXPECT_TRUE(tool_available("sh"));
  EXPECT_FALSE(tool_available("zelto-no-such-tool"));
  // A string that merely starts with an existing tool's name must not count as that tool.
  EXPECT_FALSE(tool_available("sh; false"));

  EXPECT_EQ(run_python_status("import sys\nprint(sys.argv[1])\nsys.exit(2)\n", "x", &status), "x\n");
  EXPECT_EQ(exit_code(status), 2);
}

// Flushes of the watched file (or of any file directly in a watched directory) count, whatever
// descriptor or call made them; others do not.
TEST(TestSupportFsyncCount, CountsFlushesOfItsPathOnly) {
  TempDir dir;
  const auto watched_path = dir.path() / "watched";
  const auto other_path = dir.path() / "other";
  // The watches are set up before either file exists, so they must also match files created later.
  FsyncCount watched(watched_path);
  FsyncCount directory(dir.path());
  auto files = FsyncCount::files_in(dir.path());
  auto elsewhere = FsyncCount::files_in(dir.path() / "sub");
  const int fd = ::open(watched_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  const int other = ::open(other_path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_GE(other, 0);
  EXPECT_EQ(::fsync(fd), 0);
  EXPECT_EQ(::fdatasync(fd), 0);
  EXPECT_EQ(::fsync(other), 0);
  // One fsync and one fdatasync through `fd`; the flush of `other` is not included.
  EXPECT_EQ(watched.count(), 2u);
  // Flushing a file inside the directory is not a flush of the directory itself.
  EXPECT_EQ(directory.count(), 0u);
  // Two flushes of "watched" plus one of "other".
  EXPECT_EQ(files.count(), 3u) << "every file directly in the directory";
  EXPECT_EQ(elsewhere.count(), 0u);
  ::close(fd);
  ::close(other);
  EXPECT_EQ(::fsync(-1), -1) << "a bad descriptor still fails as it would";
}

}  // namespace
}  // namespace zelto::test_support
