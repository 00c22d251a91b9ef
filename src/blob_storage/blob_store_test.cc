/*
 * Tests the pieces that stores share, without building a store: joining a relative path to the
 * working directory, the texts of errors, the check that two directories lie on one device, and
 * how a configuration and its passphrase behave when replaced or moved. The path and error tests
 * walk tables, so a new case is one more row.
 */
#include "blob_storage/blob_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob_storage/paths.h"
#include "test_support/temp_dir.h"

namespace zelto::blob_storage {
namespace {

// An accepted path is tidied only by dropping extra separators and inner "." components. A ".." is
// refused wherever it stands in these rows, so even "a/..", which would stay inside the working
// directory, fails.
TEST(JoinWorkingDirTest, SimpleRelativePathsJoinAndOthersAreRefusedAsErrors) {
  const std::filesystem::path wd = "/data/store";
  struct Case {
    std::string path;
    std::string joined;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"", "/data/store"},
      {"a", "/data/store/a"},
      {"a/b", "/data/store/a/b"},
      {"a//b/", "/data/store/a/b"},  // repeated and trailing separators are ignored
      {"a/./b", "/data/store/a/b"},  // "." after the first component is ignored
      {".hidden/x", "/data/store/.hidden/x"},
      {"/etc/passwd", ""},
      {"/", ""},
      {".", ""},
      {"./a", ""},
      {"..", ""},
      {"../outside", ""},
      {"a/../../outside", ""},
      {"a/..", ""},
      {"a/b/..", ""},
  };
  for (const auto& c : cases) {
    auto joined = join_working_dir(wd, c.path);
    if (c.joined.empty()) {
      ASSERT_FALSE(joined.has_value()) << c.path;
      EXPECT_TRUE(joined.error().is<BlobStoreError::Io>()) << c.path;
      EXPECT_EQ(joined.error().io_error()->code, std::errc::invalid_argument);
      EXPECT_EQ(joined.error().message(), "Paths must be simple relative paths: `" + c.path + "`");
    } else {
      // The streamed text is evaluated only when the assertion fails, so `error()` is not called
      // on a result that holds a value.
      ASSERT_TRUE(joined.has_value()) << c.path << ": " << joined.error().message();
      // Compares strings because path equality goes component by component and would let a
      // leftover "a//b" pass as "a/b".
      EXPECT_EQ(joined->string(), c.joined) << c.path;
    }
  }
  // A NUL byte would cut the path short at the system call.
  EXPECT_FALSE(join_working_dir(wd, std::string("a\0b", 3)).has_value());
}

TEST(BlobStoreErrorTest, DisplayTexts) {
  const auto enoent = std::make_error_code(std::errc::no_such_file_or_directory);
  struct Case {
    BlobStoreError error;
    std::string_view variant;
    std::string text;
  };
  // System error wording is taken from `message()` on the same code, since it differs between
  // standard libraries. The lock row expects its own text "gone" instead of the code's message.
  const std::vector<Case> cases = {
      {BlobStoreError::empty_working_dir(), "EmptyWorkingDir", "Working directory cannot be an empty path"},
      {BlobStoreError::file_lock(filelock::FileLockError::io(enoent, "gone")), "FileLock",
       "Failed to create new file lock: gone"},
      {BlobStoreError::io(enoent), "Io", enoent.message()},
      {BlobStoreError::external_io(enoent), "ExternalIo", "I/O error during external operation: " + enoent.message()},
      {BlobStoreError::spawn(utils::KronTaskError::spawn_failed(std::make_error_code(std::errc::resource_unavailable_try_again))),
       "Spawn",
       "Error while executing spawned task: Failed to spawn task: " +
           std::make_error_code(std::errc::resource_unavailable_try_again).message()},
      {BlobStoreError::invalid_config("no choice"), "InvalidConfigProvided",
       "invalid BlobStore config provided: no choice"},
      {BlobStoreError::other_message("back end says no"), "Other", "back end says no"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.variant_name(), c.variant);
    EXPECT_EQ(c.error.message(), c.text) << c.variant;
  }
}

TEST(DenyCrossVolumeTest, SameDeviceMissingDirectoryAndOtherDevice) {
  test_support::TempDir dir("zelto-blob-volume");
  std::filesystem::create_directory(dir / "a");
  std::filesystem::create_directory(dir / "b");
  EXPECT_TRUE(deny_cross_volume_blocking(dir / "a", dir / "b").has_value());

  // A directory that cannot be found is reported as the I/O alternative, which keeps it apart from
  // a real device mismatch.
  auto missing = deny_cross_volume_blocking(dir / "a", dir / "missing");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(std::holds_alternative<IoError>(missing.error()));
  EXPECT_EQ(std::get<IoError>(missing.error()).code, std::errc::no_such_file_or_directory);

  // /proc is a file system of its own wherever the tests run.
  auto other = deny_cross_volume_blocking(dir / "a", "/proc");
  ASSERT_FALSE(other.has_value());
  ASSERT_TRUE(std::holds_alternative<CrossVolume>(other.error()));
  const auto& cv = std::get<CrossVolume>(other.error());
  EXPECT_EQ(cv.first, dir / "a");
  EXPECT_EQ(cv.second, "/proc");
  EXPECT_NE(cv.first_device, cv.second_device);
}

TEST(DynStorageChoiceTest, SettingTheChoiceTwiceKeepsTheSecondAndNeverShowsThePassphrase) {
  BlobStoreConfig config;
  // The setter can be called on an rvalue only and returns the configuration by value, so the
  // result is assigned back; otherwise `config` would stay moved-from.
  config = std::move(config).dyn_storage_choice(DynStorageChoice::encrypted(Passphrase("first secret")));
  EXPECT_EQ(config.storage_choice->debug(), "Encrypted([REDACTED])");
  config = std::move(config).dyn_storage_choice(DynStorageChoice::tiered());
  EXPECT_EQ(config.storage_choice->debug(), "Tiered");
  config = std::move(config).dyn_storage_choice(DynStorageChoice::encrypted(Passphrase("second")));
  const auto& enc = std::get<DynStorageChoice::Encrypted>(config.storage_choice->choice);
  EXPECT_EQ(enc.passphrase.expose(), "second");
  EXPECT_EQ(enc.passphrase.debug(), "[REDACTED]");
}

// The sources are read after the move on purpose: a moved-from `std::string` is only promised to
// be valid, while these moves must leave it empty. At 44 characters the text exceeds the
// small-string buffer of the common standard libraries.
TEST(PassphraseTest, MovingAndReplacingWipeTheSource) {
  std::string text = "a passphrase long enough to live on the heap";
  Passphrase p(std::move(text));
  EXPECT_TRUE(text.empty());
  Passphrase q(std::move(p));
  EXPECT_TRUE(p.expose().empty());
  EXPECT_EQ(q.expose(), "a passphrase long enough to live on the heap");
  Passphrase r("x");
  r = std::move(q);
  EXPECT_TRUE(q.expose().empty());
  EXPECT_EQ(r.expose(), "a passphrase long enough to live on the heap");
}

}  // namespace
}  // namespace zelto::blob_storage
