/*
 * Runs FsBlobStore against real directories and checks the results mostly from outside it, by
 * reading files with std::filesystem or external tools. The fixture tests share one pattern: a
 * store is opened on a working and a temporary directory below one scratch directory, tasks are
 * run to completion on the test environment, and the store is shut down at the end. The lifecycle
 * tests open their own stores, because they are about the lock file, leftover temporaries and who
 * owns the directories. The last two tests work as a pair: one is a child process that keeps
 * rewriting a blob, the other kills it and inspects what is left.
 */
#include "blob_storage/fs/fs_blob_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "blob_storage/test_env.h"
#include "logging/test_sink.h"
#include "filelock/test_support.h"
#include "test_support/fsync_count.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "test_support/threads.h"


namespace zelto::blob_storage {
namespace {

using testing::bytes_of;
using testing::text_of;

// Reads the file directly rather than through the store, so a write and a read that are wrong in
// the same way cannot hide each other.
std::string file_text(const std::filesystem::path& p) {
  auto bytes = test_support::read_file(p);
  return text_of(bytes);
}

// A whole-blob write takes its reader over, so build a new one for each call.
BoxedAsyncReader cursor(std::string_view text) { return std::make_unique<CursorReader>(bytes_of(text)); }

// Gives a test one open store whose working and temporary directories are siblings below dir_.
// Being on one device, they let a staged file be renamed into place.
class FsBlobStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = env_.run(FsBlobStore::create(env_.config(dir_ / "wd", dir_ / "tmp")));
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // The optional allows the store to be built here instead of in the constructor, and it stays
    // empty when opening failed.
    store_.emplace(std::move(*store));
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, when there is no store to
    // shut down, hence the check.
    if (store_) env_.run(store_->shutdown()).release();
  }
  template <class T>
  T run(runtime::Task<T> task) {
    return env_.run(std::move(task));
  }
  // Dereferences without a check. That holds inside test bodies, since GoogleTest skips the body
  // when SetUp failed fatally.
  const FsBlobStore& store() const { return *store_; }
  std::filesystem::path wd() const { return dir_ / "wd"; }

  // Declaration order matters: members are destroyed in reverse, so the store goes first, then the
  // environment that runs its tasks, and the directory on disk last.
  test_support::TempDir dir_{"zelto-fs-blob"};
  testing::StoreEnv env_;
  std::optional<FsBlobStore> store_;
};

TEST_F(FsBlobStoreTest, WritesReadsSizesAndExistence) {
  ASSERT_TRUE(run(store().create_dir_all("a/b")).has_value());
  auto written = run(store().write_all("a/b/blob", cursor("hello world"), false));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  // The result is the number of bytes written: 11 for "hello world", and 3 for the replacement
  // below.
  EXPECT_EQ(*written, 11u);
  EXPECT_EQ(file_text(wd() / "a/b/blob"), "hello world");
  // Replaced whole by a shorter content, with the flushes asked for.
  EXPECT_EQ(run(store().write_all("a/b/blob", cursor("bye"), true)).value(), 3u);
  EXPECT_EQ(text_of(run(store().read_blob("a/b/blob")).value()), "bye");

  // size has no error channel. It answers with an optional, so a missing blob is nullopt rather
  // than an Io error.
  EXPECT_EQ(run(store().size("a/b/blob")), std::optional<std::uint64_t>(3));
  EXPECT_EQ(run(store().size("a/b/missing")), std::nullopt);
  EXPECT_TRUE(run(store().exist("a/b/blob")));
  EXPECT_TRUE(run(store().exist("a/b")));  // a directory exists too
  // The empty path names the working directory itself, which exists as long as the store is open.
  EXPECT_TRUE(run(store().exist("")));
  EXPECT_FALSE(run(store().exist("a/b/missing")));

  auto blob = run(store().open_blob("a/b/blob"));
  ASSERT_TRUE(blob.has_value());
  // The buffer is larger than the 3-byte blob, so the first read comes back short with 3 and the
  // second reports the end with 0.
  std::vector<std::uint8_t> buf(16);
  EXPECT_EQ(blob->read(buf).value(), 3u);
  EXPECT_EQ(blob->read(buf).value(), 0u);

  // Reading a missing blob, unlike asking for its size, is an error that carries the system's
  // code.
  auto missing = run(store().read_blob("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<BlobStoreError::Io>());
  EXPECT_EQ(missing.error().io_error()->code, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(run(store().open_blob("nope")).has_value());
  // A blob in a directory that does not exist is an error, not a directory made on the way.
  EXPECT_FALSE(run(store().write_all("nodir/blob", cursor("x"), false)).has_value());
  EXPECT_FALSE(std::filesystem::exists(wd() / "nodir"));
}

// Yields `good` bytes, then fails.
class FailingReader final : public AsyncReader {
 public:
  // With 0 the very first read fails. With 5 and a buffer of at least 5 bytes, the first read
  // gives 5 and the second one fails.
  explicit FailingReader(std::size_t good) : left_(good) {}
  runtime::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    // An error is returned instead of 0, because 0 means the end of the data and would make the
    // truncated content look complete.
    if (left_ == 0) co_return std::unexpected(IoError::from(std::make_error_code(std::errc::connection_reset)));
    // Never hands out more than the buffer holds, so a large count is spread over as many reads as
    // the caller's buffer size requires.
    const std::size_t n = std::min(left_, buf.size());
    std::fill_n(buf.begin(), n, std::uint8_t{'n'});
    left_ -= n;
    co_return n;
  }

 private:
  std::size_t left_;
};

TEST_F(FsBlobStoreTest, AWholeBlobWriteThatFailsKeepsTheOldContent) {
  ASSERT_TRUE(run(store().write_all("kept", cursor("old content"), false)).has_value());
  // The source breaks before any byte, after a short prefix, and after a larger amount, so the
  // failure is met both with an empty and with a partly filled staging file.
  for (std::size_t good : {std::size_t{0}, std::size_t{5}, std::size_t{100'000}}) {
    SCOPED_TRACE(good);
    auto failed = run(store().write_all("kept", std::make_unique<FailingReader>(good), true));
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().is<BlobStoreError::Io>());
    EXPECT_EQ(failed.error().io_error()->code, std::errc::connection_reset);
    // The destination may be replaced only after the source has been read to its end, so each
    // failed attempt must leave the first content in place.
    EXPECT_EQ(file_text(wd() / "kept"), "old content");
    // Nothing of the attempt stays behind.
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
  }
  // A blob that did not exist stays absent.
  EXPECT_FALSE(run(store().write_all("fresh", std::make_unique<FailingReader>(10), false)).has_value());
  // Without an old blob to fall back on, a failed write must not leave an empty or partial one
  // under the name.
  EXPECT_FALSE(run(store().exist("fresh")));
}

TEST_F(FsBlobStoreTest, PositionalWritesAndReads) {
  // One write and the state expected after it. The rows run in order on the same blob, so each row
  // starts from the content the previous one left.
  struct Step {
    std::string data;
    std::uint64_t offset;
    std::uint64_t size_after;
    std::string content_after;
  };
  // In the last row the blob "aXY" has 3 bytes and the write starts at 6, so bytes 3 to 5 become
  // zeros and the size is 6 + 3 = 9. The explicit length 9 is needed there because a string built
  // from the bare literal would stop at its first zero byte.
  const std::vector<Step> steps = {
      {"", 0, 0, ""},                                      // an empty write creates an empty blob
      {"abc", 0, 3, "abc"},
      {"", 10, 3, "abc"},                                  // an empty write changes nothing
      {"XY", 1, 3, "aXY"},                                 // inside: other bytes kept
      {"end", 6, 9, std::string("aXY\0\0\0end", 9)},       // beyond the end: the gap reads as zeros
  };
  for (const auto& s : steps) {
    const auto data = bytes_of(s.data);
    // Only the row at offset 6 asks for a flush, which covers both values of the flag in one pass.
    auto size = run(store().write_all_at("pos", data, s.offset, s.offset == 6));
    ASSERT_TRUE(size.has_value()) << size.error().message();
    // The result is the size of the whole blob after the write, not the bytes written: "XY" at
    // offset 1 returns 3, and the empty write at offset 10 returns 3 as well.
    EXPECT_EQ(*size, s.size_after) << s.data << "@" << s.offset;
    EXPECT_EQ(file_text(wd() / "pos"), s.content_after) << s.data << "@" << s.offset;
  }
  EXPECT_EQ(text_of(run(store().read_exact_at_vec("pos", 1, 2)).value()), "XY");
  // Offset 9 is exactly the end of the 9-byte blob. Reading nothing there succeeds with an empty
  // result.
  EXPECT_EQ(run(store().read_exact_at_vec("pos", 9, 0)).value().size(), 0u);
  auto roomy = run(store().read_exact_at_room("pos", 1, 2, 8)).value();
  // The last argument comes back as room() and is independent of the length read: the view holds 2
  // bytes while the room is 8.
  EXPECT_EQ(roomy.room(), 8u);
  EXPECT_EQ(text_of(std::vector(roomy.view().begin(), roomy.view().end())), "XY");
  // An exact read never returns less than was asked for. Bytes 8 and 9 are wanted in the first
  // case but the blob ends after byte 8, so it fails although one byte was available; the second
  // case starts far beyond the end.
  for (auto [offset, len] : {std::pair<std::uint64_t, std::size_t>{8, 2}, {100, 1}}) {
    auto past = run(store().read_exact_at_vec("pos", offset, len));
    ASSERT_FALSE(past.has_value());
    EXPECT_TRUE(past.error().is<BlobStoreError::Io>()) << past.error().variant_name();
    auto past_room = run(store().read_exact_at_room("pos", offset, len, 8));
    ASSERT_FALSE(past_room.has_value());
    EXPECT_TRUE(past_room.error().is<BlobStoreError::Io>()) << past_room.error().variant_name();
  }
}

TEST_F(FsBlobStoreTest, ListingsKeepTheirKindAndLeaveTheLockFileOut) {
  ASSERT_TRUE(run(store().create_dir_all("d/sub")).has_value());
  ASSERT_TRUE(run(store().write_all("d/f1", cursor("1"), false)).has_value());
  ASSERT_TRUE(run(store().write_all("top", cursor("t"), false)).has_value());
  // Symbolic links must appear in neither listing, whether they point to a file or to a directory.
  std::filesystem::create_symlink(wd() / "d/f1", wd() / "d/link_to_file");
  std::filesystem::create_symlink(wd() / "d/sub", wd() / "d/link_to_dir");
  // Makes sure the lock file is really there, as otherwise its absence from the listing of the
  // root below would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(wd() / kStoreLockFileName));

  // Directory iteration has no defined order, so results are sorted before they are compared.
  const auto sorted = [](std::vector<std::filesystem::path> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  using P = std::vector<std::filesystem::path>;
  EXPECT_EQ(sorted(run(store().get_child_files("")).value()), (P{"top"}));
  EXPECT_EQ(sorted(run(store().get_child_dirs("")).value()), (P{"d"}));
  // Entries are relative to the working directory, not to the listed one: "d/f1" instead of "f1".
  // They can be passed back to the store as they are.
  EXPECT_EQ(sorted(run(store().get_child_files("d")).value()), (P{"d/f1"}));
  EXPECT_EQ(sorted(run(store().get_child_dirs("d")).value()), (P{"d/sub"}));
  EXPECT_TRUE(run(store().get_child_dirs("d/sub")).value().empty());
  EXPECT_FALSE(run(store().get_child_files("missing")).has_value());
}

TEST_F(FsBlobStoreTest, Removals) {
  ASSERT_TRUE(run(store().create_dir_all("x/y")).has_value());
  ASSERT_TRUE(run(store().write_all("x/y/f", cursor("f"), false)).has_value());
  EXPECT_FALSE(run(store().remove_dir("x/y")).has_value());  // not empty
  EXPECT_FALSE(run(store().remove("x/y")).has_value());      // not a file
  EXPECT_FALSE(run(store().remove_dir_all("x/y/f")).has_value());  // not a directory
  ASSERT_TRUE(run(store().remove("x/y/f")).has_value());
  // Removing is not idempotent: a second removal of the same blob is an error.
  EXPECT_FALSE(run(store().remove("x/y/f")).has_value());
  ASSERT_TRUE(run(store().remove_dir("x/y")).has_value());
  ASSERT_TRUE(run(store().create_dir_all("x/z/deep")).has_value());
  ASSERT_TRUE(run(store().write_all("x/z/deep/f", cursor("f"), false)).has_value());
  // A link inside goes with the directory, what it points to stays.
  test_support::write_file(dir_ / "outside", "keep");
  // The link points out of the working directory, so following it during the recursive removal
  // would destroy a file the store does not own.
  std::filesystem::create_symlink(dir_ / "outside", wd() / "x/z/link");
  ASSERT_TRUE(run(store().remove_dir_all("x")).has_value());
  EXPECT_FALSE(std::filesystem::exists(wd() / "x"));
  EXPECT_EQ(file_text(dir_ / "outside"), "keep");
}

TEST_F(FsBlobStoreTest, PathsThatAreNotSimpleRelativeAreRefusedByEveryOperation) {
  // The file sits next to wd, exactly where "../secret", its absolute path and "a/../../secret"
  // lead if they are resolved. An operation that lets one of them through would read, change or
  // delete it.
  test_support::write_file(dir_ / "secret", "s");
  // "./x" never leaves the working directory and is refused all the same: the rule is about the
  // form of the path, not about where it ends up.
  const std::vector<std::string> bad = {"../secret", (dir_ / "secret").string(), "./x", "a/../../secret", ".."};
  // A generic lambda, since the operations return different value types. The error must be
  // invalid_argument, so a mere "not found" from the system does not pass as a refusal.
  const auto refused = [](const auto& r) {
    return !r.has_value() && r.error().template is<BlobStoreError::Io>() &&
           r.error().io_error()->code == std::errc::invalid_argument;
  };
  const auto data = bytes_of("overwrite");
  for (const auto& p : bad) {
    SCOPED_TRACE(p);
    // exist and size cannot report an error, so for them a refused path looks like a missing blob.
    EXPECT_FALSE(run(store().exist(p)));
    EXPECT_EQ(run(store().size(p)), std::nullopt);
    EXPECT_TRUE(refused(run(store().create_dir_all(p))));
    EXPECT_TRUE(refused(run(store().remove(p))));
    EXPECT_TRUE(refused(run(store().remove_dir(p))));
    EXPECT_TRUE(refused(run(store().remove_dir_all(p))));
    EXPECT_TRUE(refused(run(store().write_all(p, cursor("overwrite"), false))));
    EXPECT_TRUE(refused(run(store().write_all_at(p, data, 0, false))));
    EXPECT_TRUE(refused(run(store().read_exact_at_vec(p, 0, 1))));
    EXPECT_TRUE(refused(run(store().open_blob(p))));
    EXPECT_TRUE(refused(run(store().read_blob(p))));
    EXPECT_TRUE(refused(run(store().get_child_dirs(p))));
    EXPECT_TRUE(refused(run(store().get_child_files(p))));
    EXPECT_TRUE(refused(run(store().file_metadata(p))));
    EXPECT_TRUE(refused(run(store().write_all_owned(p, data))));
    // Persisting consumes the handle even when it is refused, so every path needs a new temporary
    // blob.
    auto temp = store().new_temp_blob_sync();
    ASSERT_TRUE(temp.has_value());
    EXPECT_TRUE(refused(run(std::move(*temp).persist_to_path(p, false))));
  }
  EXPECT_EQ(file_text(dir_ / "secret"), "s");
  // The refused temporary blobs were deleted with their handles.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
}

TEST_F(FsBlobStoreTest, TheEmptyPathIsTheWorkingDirectory) {
  EXPECT_TRUE(run(store().exist("")));
  EXPECT_TRUE(run(store().create_dir_all("")).has_value());
  auto meta = run(store().file_metadata(""));
  // There are two layers to check: the outer one tells whether the query failed, the inner one
  // whether there was anything at the path.
  ASSERT_TRUE(meta.has_value() && meta->has_value());
  EXPECT_TRUE((*meta)->is_dir);
  // Blob operations on a directory fail as the system refuses them, and change nothing.
  const auto data = bytes_of("x");
  EXPECT_FALSE(run(store().write_all("", cursor("x"), false)).has_value());
  EXPECT_FALSE(run(store().write_all_at("", data, 0, false)).has_value());
  EXPECT_FALSE(run(store().read_blob("")).has_value());
  EXPECT_FALSE(run(store().remove("")).has_value());
  EXPECT_FALSE(run(store().remove_dir("")).has_value());  // the lock file is in it
  auto temp = store().new_temp_blob_sync();
  ASSERT_TRUE(temp.has_value());
  EXPECT_FALSE(run(std::move(*temp).persist_to_path("", false)).has_value());
  EXPECT_TRUE(std::filesystem::is_directory(wd()));
  // The lock file still holds this process's id and a newline, so none of the refused operations
  // touched it.
  EXPECT_EQ(file_text(wd() / kStoreLockFileName), std::to_string(::getpid()) + "\n");
}

TEST_F(FsBlobStoreTest, TemporaryBlobsPersistByRenameAndVanishWhenDropped) {
  ASSERT_TRUE(run(store().write_all("dest", cursor("old content"), false)).has_value());
  auto temp = run(store().new_temp_blob());
  ASSERT_TRUE(temp.has_value());
  const auto temp_path = temp->path();
  // The temporary is created in the store's temporary directory, not beside its destination.
  EXPECT_EQ(temp_path.parent_path(), dir_ / "tmp");
  // A name is ".tmp", six random characters, then the tag. The fixed part is 4 + 6 = 10 characters
  // long, which is why the tag is taken from position 10 below.
  EXPECT_EQ(temp_path.filename().string().substr(0, 4), ".tmp");
  // Then the tag every temporary of this store shares.
  EXPECT_GT(temp_path.filename().string().size(), 10u);
  {
    auto sibling = store().new_temp_blob_sync();
    ASSERT_TRUE(sibling.has_value());
    EXPECT_EQ(sibling->path().filename().string().substr(10), temp_path.filename().string().substr(10));
  }
  ASSERT_TRUE(write_all_to(*temp, bytes_of("new")).has_value());
  ASSERT_TRUE(temp->flush().has_value());
  // The handle is moved in and its file becomes the blob, so the temporary name is gone
  // afterwards. The 11 bytes of the old content are replaced, and the result is the new size, 3.
  auto size = run(store().persist_temp_blob(std::move(*temp), "dest", true));
  ASSERT_TRUE(size.has_value()) << size.error().message();
  EXPECT_EQ(*size, 3u);
  EXPECT_EQ(file_text(wd() / "dest"), "new");
  EXPECT_FALSE(std::filesystem::exists(temp_path));

  {
    auto dropped = store().new_temp_blob_sync();
    ASSERT_TRUE(dropped.has_value());
    ASSERT_TRUE(write_all_to(*dropped, bytes_of("lost")).has_value());
    EXPECT_TRUE(std::filesystem::exists(dropped->path()));
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));

  // A rename that fails (onto a directory that holds something) leaves the destination as it
  // was and deletes the temporary file.
  ASSERT_TRUE(run(store().create_dir_all("full/inner")).has_value());
  auto failing = store().new_temp_blob_sync();
  ASSERT_TRUE(failing.has_value());
  // The path is copied now because persisting consumes the handle, on failure too.
  const auto failing_path = failing->path();
  auto refused = run(std::move(*failing).persist_to_path("full", false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<BlobStoreError::Io>());
  EXPECT_TRUE(std::filesystem::is_directory(wd() / "full/inner"));
  EXPECT_FALSE(std::filesystem::exists(failing_path));
}

TEST_F(FsBlobStoreTest, APersistedTemporaryIsFlushedUnderItsOwnNameBeforeTheRenameThenItsDirectory) {
  // The number of flushes expected for the staged file and likewise for the directory that
  // receives it.
  struct Case {
    bool sync_data;
    std::size_t flushes;
  };
  for (const Case c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.sync_data);
    // Each case has its own destination, so the second one creates its blob just as the first did.
    const std::string dest = c.sync_data ? "synced" : "unsynced";
    auto temp = store().new_temp_blob_sync();
    ASSERT_TRUE(temp.has_value());
    ASSERT_TRUE(write_all_to(*temp, bytes_of("durable")).has_value());
    // A flush counts for the name its descriptor has at that moment.
    test_support::FsyncCount staged(temp->path()), blob(wd() / dest), directory(wd());
    // The counters have to exist before this call. A flush made after the rename would be counted
    // for the destination's name, so 1 for the staged name and 0 for the destination shows that
    // the data was flushed first. The directory's own flush makes the rename durable.
    auto size = run(store().persist_temp_blob(std::move(*temp), dest, c.sync_data));
    ASSERT_TRUE(size.has_value()) << size.error().message();
    EXPECT_EQ(file_text(wd() / dest), "durable");
    EXPECT_EQ(staged.count(), c.flushes);
    EXPECT_EQ(blob.count(), 0u);
    EXPECT_EQ(directory.count(), c.flushes);
  }
}

TEST_F(FsBlobStoreTest, DefaultOperationsOnExternalFiles) {
  test_support::TempDir outside("zelto-fs-blob-outside");
  std::string big(100'000, '\0');
  // A repeating alphabet instead of one byte, so misplaced data changes the digest: 4096 leaves 14
  // when divided by 26, so byte 4096 is 'o' and a shift by one such block is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  test_support::write_file(outside / "src", big);

  auto copied = run(store().copy_external_file_to(outside / "src", "copy", false));
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(*copied, big.size());
  // sha256sum as the judge of the copy.
  const auto digest = [](const std::filesystem::path& p) {
    auto out = test_support::run_checked("sha256sum " + test_support::shell_quote(p.string()));
    // sha256sum prints 64 hex digits and then the file name. Only the digits are kept, as the
    // names differ.
    return out.substr(0, 64);
  };
  EXPECT_EQ(digest(wd() / "copy"), digest(outside / "src"));

  auto missing = run(store().copy_external_file_to(outside / "missing", "m", false));
  ASSERT_FALSE(missing.has_value());
  // The variant tells which side failed: ExternalIo for the file outside the store, Io for the
  // blob, as with the missing directory further down.
  EXPECT_TRUE(missing.error().is<BlobStoreError::ExternalIo>());
  // rfind with position 0 can match only at the start, so comparing it with 0 is a prefix test.
  EXPECT_EQ(missing.error().message().rfind("I/O error during external operation: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(wd() / "m"));

  // A move is a copy into the store followed by a delete of the source, and the two failures below
  // hit one step each.
  ASSERT_TRUE(run(store().move_external_file_to(outside / "src", "moved", true)).has_value());
  EXPECT_FALSE(std::filesystem::exists(outside / "src"));
  EXPECT_EQ(digest(wd() / "moved"), digest(wd() / "copy"));

  // A copy that fails leaves the external file where it was.
  test_support::write_file(outside / "stays", "s");
  auto copy_failed = run(store().move_external_file_to(outside / "stays", "nodir/x", false));
  ASSERT_FALSE(copy_failed.has_value());
  EXPECT_TRUE(copy_failed.error().is<BlobStoreError::Io>());
  EXPECT_EQ(file_text(outside / "stays"), "s");

  // A delete that fails leaves both files: nobody, root included, unlinks a file of /proc.
  auto delete_failed = run(store().move_external_file_to("/proc/self/cmdline", "cmdline", false));
  ASSERT_FALSE(delete_failed.has_value());
  EXPECT_TRUE(delete_failed.error().is<BlobStoreError::ExternalIo>()) << delete_failed.error().message();
  // The copy was complete when the delete failed, so a caller that gets this error still has the
  // new blob in the store.
  EXPECT_TRUE(std::filesystem::exists(wd() / "cmdline"));

  auto reader = run(store().open_external_file(outside / "stays"));
  ASSERT_TRUE(reader.has_value());
  std::vector<std::uint8_t> buf(8);
  EXPECT_EQ(run((*reader)->read(buf)).value(), 1u);
}

TEST_F(FsBlobStoreTest, WholeBlobWritesStageBesideTheBlobWhenTheTempDirIsOnAnotherDevice) {
  if (!std::filesystem::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // This directory only lends its unique name to the one under /dev/shm, which therefore has to be
  // removed by hand.
  test_support::TempDir shm_parent("zelto-fs-blob-shm");
  std::filesystem::path shm_tmp = "/dev/shm/" + shm_parent.path().filename().string();
  std::filesystem::create_directory(shm_tmp);
  // Opening with two devices is allowed here; only the explicit check and create_on_one_volume
  // refuse it.
  auto other = env_.run(FsBlobStore::create(env_.config(dir_ / "wd2", shm_tmp)));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  auto refused = env_.run(FsBlobStore::deny_cross_volume_temp_blobs(*other));
  // Acceptance means both paths are on one device, and then there is no cross-device case to test.
  if (refused.has_value()) {
    std::filesystem::remove_all(shm_tmp);
    GTEST_SKIP() << "/dev/shm shares the device of the test directory";
  }
  EXPECT_TRUE(refused.error().is<BlobStoreError::Other>());
  EXPECT_EQ(refused.error().message().rfind("Working dir and temp dir are not on the same device: " +
                                                (dir_ / "wd2").string() + " (",
                                            0),
            0u)
      << refused.error().message();
  EXPECT_NE(refused.error().message().find(") vs " + shm_tmp.string() + " ("), std::string::npos);
  // A rename cannot cross file systems, so a file staged in the temporary directory could not be
  // renamed onto the blob. The write must succeed nevertheless.
  EXPECT_TRUE(run(other->write_all("blob", cursor("crosses no device"), true)).has_value());
  EXPECT_EQ(file_text(dir_ / "wd2/blob"), "crosses no device");
  EXPECT_TRUE(run(other->write_all_owned("owned", bytes_of("owned bytes"))).has_value());
  EXPECT_EQ(file_text(dir_ / "wd2/owned"), "owned bytes");
  // The fixture's store has both directories below one parent, so the same check accepts it.
  EXPECT_TRUE(env_.run(FsBlobStore::deny_cross_volume_temp_blobs(store())).has_value());

  // An opening that refuses two devices says the same, and leaves its lock free again.
  auto refused_open = env_.run(FsBlobStore::create_on_one_volume(env_.config(dir_ / "wd3", shm_tmp)));
  ASSERT_FALSE(refused_open.has_value());
  EXPECT_TRUE(refused_open.error().is<BlobStoreError::Other>());
  EXPECT_EQ(refused_open.error().message().rfind("Working dir and temp dir are not on the same device: " +
                                                     (dir_ / "wd3").string() + " (",
                                                 0),
            0u)
      << refused_open.error().message();
  EXPECT_TRUE(filelock::testing::flock_tool_can_lock(dir_ / "wd3" / kStoreLockFileName));
  auto one_volume = env_.run(FsBlobStore::create_on_one_volume(env_.config(dir_ / "wd4", dir_ / "tmp4")));
  ASSERT_TRUE(one_volume.has_value()) << one_volume.error().message();
  env_.run(one_volume->shutdown()).release();

  // The store is shut down before its temporary directory is taken away.
  env_.run(other->shutdown()).release();
  std::filesystem::remove_all(shm_tmp);
}

TEST(FsBlobStoreLifecycleTest, FreshTemporaryDirectoriesAreOwnedAndRemovedWithTheStore) {
  testing::StoreEnv env;
  std::filesystem::path wd, tmp;
  {
    // Without a working directory in the configuration, the store creates both directories itself
    // and owns them.
    auto created = env.run(FsBlobStore::create(env.config(std::nullopt)));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // Held in an optional so that the store can be destroyed early, while the temporary blob below
    // lives on.
    std::optional<FsBlobStore> store(std::move(*created));
    wd = store->working_dir();
    tmp = store->temp_dir();
    EXPECT_NE(wd, tmp);
    EXPECT_TRUE(std::filesystem::is_directory(wd));
    EXPECT_TRUE(std::filesystem::is_directory(tmp));
    ASSERT_TRUE(env.run(store->write_all("f", std::make_unique<CursorReader>(bytes_of("x")), false)).has_value());
    auto temp = store->new_temp_blob_sync();
    ASSERT_TRUE(temp.has_value());
    // A temporary blob keeps the directories alive after the store handle went.
    store.reset();
    EXPECT_TRUE(std::filesystem::is_directory(tmp));
  }
  // The temporary blob was the last thing keeping the directories alive, and it went at the end of
  // the block.
  EXPECT_FALSE(std::filesystem::exists(wd));
  EXPECT_FALSE(std::filesystem::exists(tmp));

  // An empty path is not the same as none: nullopt asks for fresh directories, while an empty path
  // is rejected.
  auto empty = env.run(FsBlobStore::create(env.config(std::filesystem::path())));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Working directory cannot be an empty path");
}

TEST(FsBlobStoreLifecycleTest, OneStorePerWorkingDirectoryAcrossStoresAndProcesses) {
  test_support::TempDir dir("zelto-fs-blob-lock");
  testing::StoreEnv env;
  auto first = env.run(FsBlobStore::create(env.config(dir / "wd")));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto lock_file = dir / "wd" / kStoreLockFileName;
  EXPECT_EQ(file_text(lock_file), std::to_string(::getpid()) + "\n");
  EXPECT_FALSE(filelock::testing::flock_tool_can_lock(lock_file));

  // Time is virtual, so the retries cost no real waiting. Five retries of 200 ms add up to the
  // 1000 ms expected below.
  const auto start = env.vt.now();
  // The second store is in the same process, so the lock must also exclude stores that share a
  // process id.
  auto second = env.run(FsBlobStore::create(env.config(dir / "wd")));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<BlobStoreError::FileLock>());
  EXPECT_EQ(second.error().message().rfind("Failed to create new file lock: File already locked, working dir = " +
                                               (dir / "wd").string() + ", retried 5 times.",
                                           0),
            0u)
      << second.error().message();
  // The default retries waited one virtual second.
  EXPECT_EQ(env.vt.now() - start, std::chrono::milliseconds(1000));

  env.run(first->shutdown()).release();
  // Shutdown empties the lock file but does not delete it. The file alone does not block the next
  // store, only a held lock does.
  EXPECT_EQ(file_text(lock_file), "");
  auto third = env.run(FsBlobStore::create(env.config(dir / "wd")));
  ASSERT_TRUE(third.has_value()) << third.error().message();
  // The lock has to be given up here so that the other process can take it next.
  env.run(third->shutdown()).release();

  // A lock held by another process refuses the store in the same way.
  filelock::testing::PythonLockHolder holder(lock_file);
  auto refused = env.run(FsBlobStore::create(env.config(dir / "wd")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<BlobStoreError::FileLock>());
}

TEST(FsBlobStoreLifecycleTest, OpeningRemovesOnlyTheTemporariesACrashedStoreOfItsDirectoryLeft) {
  test_support::TempDir dir("zelto-fs-blob-stale");
  testing::StoreEnv env;
  const auto tmp = dir / "tmp";
  // Uses EXPECT because a fatal assertion returns void, which does not fit a lambda that returns a
  // store.
  const auto open = [&](const char* wd) {
    auto created = env.run(FsBlobStore::create(env.config(dir / wd, tmp)));
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return std::move(*created);
  };
  // What a crash leaves: the temporary's file without the store that would have deleted it.
  const auto leave_behind = [&](const FsBlobStore& store) {
    std::filesystem::path path;
    {
      auto temp = store.new_temp_blob_sync();
      EXPECT_TRUE(temp.has_value());
      EXPECT_TRUE(write_all_to(*temp, bytes_of("partial")).has_value());
      path = temp->path();
      // The handle will delete its file by name when it goes. A second hard link keeps the content
      // alive beyond that.
      std::filesystem::create_hard_link(path, dir / "saved");
    }
    // Puts the content back under the original name, now that no handle owns it. Both names are
    // below the same scratch directory, so the rename stays on one file system.
    std::filesystem::rename(dir / "saved", path);
    return path;
  };
  // Two stores share the temporary-files directory, as an instance's replication and attachment
  // stores do.
  FsBlobStore a = open("a");
  FsBlobStore b = open("b");
  const auto a_stale = leave_behind(a);
  const auto b_stale = leave_behind(b);
  // Belongs to a store that is still open, so opening the other store must not take it for a
  // leftover.
  auto b_live = b.new_temp_blob_sync();
  ASSERT_TRUE(b_live.has_value());
  // Skips ".tmp" and the six random characters, 10 in all, and keeps what marks a file as a
  // temporary of this store's directory.
  const std::string a_tag = a_stale.filename().string().substr(10);
  // Names that are not a's temporaries, or entries that are no regular files.
  test_support::write_file(tmp / ".tmpAbC123", "another writer's");
  test_support::write_file(tmp / (".tmpAbC1234" + a_tag), "seven random characters");
  test_support::write_file(tmp / ("tmpAbC123" + a_tag), "no dot");
  // "DirDir" here and "LinkLk" below are six characters long, so both names match in full and only
  // the kind of entry can spare them.
  std::filesystem::create_directory(tmp / (".tmpDirDir" + a_tag));
  test_support::write_file(dir / "target", "pointed at");
  std::filesystem::create_symlink(dir / "target", tmp / (".tmpLinkLk" + a_tag));

  // Shutdown releases the lock; without it, reopening the same directory would be refused.
  env.run(a.shutdown()).release();
  FsBlobStore reopened = open("a");
  // The new store recognised the leftover of its predecessor, so the tag stays the same from one
  // opening of a directory to the next.
  EXPECT_FALSE(std::filesystem::exists(a_stale));
  for (const auto& kept : {b_stale, b_live->path(), tmp / ".tmpAbC123", tmp / (".tmpAbC1234" + a_tag),
                           tmp / ("tmpAbC123" + a_tag), tmp / (".tmpDirDir" + a_tag), tmp / (".tmpLinkLk" + a_tag),
                           dir / "target"}) {
    // Looks at the entry itself without following links, so a removed link is noticed even though
    // its target still exists.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(kept))) << kept;
  }
  // b's live temporary still persists.
  ASSERT_TRUE(write_all_to(*b_live, bytes_of("whole")).has_value());
  ASSERT_TRUE(env.run(b.persist_temp_blob(std::move(*b_live), "blob", false)).has_value());
  EXPECT_EQ(file_text(dir / "b/blob"), "whole");

  env.run(b.shutdown()).release();
  FsBlobStore b_again = open("b");
  // Opening the first directory again had left this file alone; its own store removes it, while
  // the other one is open.
  EXPECT_FALSE(std::filesystem::exists(b_stale));
  env.run(b_again.shutdown()).release();
  env.run(reopened.shutdown()).release();
}

// Lets another process's lock go at the first retry the lock's acquisition logs, so that the
// second attempt finds it free.
class ReleaseAtFirstRetry final : public logging::Sink {
 public:
  // Keeps only a reference, so the holder must outlive the sink. The test declares the holder
  // first for that reason.
  explicit ReleaseAtFirstRetry(filelock::testing::PythonLockHolder& holder) : holder_(holder) {}
  bool observes_spans() const noexcept override { return false; }
  void on_event(const logging::Event& event) override {
    // Tied to the exact text the lock's retry loop logs. If that text changes, the lock is never
    // released and the reopening fails.
    if (event.message != "retry loop: waiting for advisory lock") return;
    // fetch_add returns the count before the increment, so only the first event sees 0 and
    // releases. Later retries are still counted, which lets the test require exactly one.
    if (retries_.fetch_add(1) == 0) holder_.release();
  }
  int retries() const { return retries_.load(); }

 private:
  filelock::testing::PythonLockHolder& holder_;
  std::atomic<int> retries_{0};
};

TEST(FsBlobStoreLifecycleTest, AStoreWhoseLockIsTakenOnARetryStillRemovesWhatItsCrashLeft) {
  test_support::TempDir dir("zelto-fs-blob-retry");
  testing::StoreEnv env;
  const auto tmp = dir / "tmp";
  std::filesystem::path stale;
  {
    auto created = env.run(FsBlobStore::create(env.config(dir / "wd", tmp)));
    ASSERT_TRUE(created.has_value()) << created.error().message();
    // What a crash leaves: the temporary's file without the store that would have deleted it.
    {
      auto temp = created->new_temp_blob_sync();
      ASSERT_TRUE(temp.has_value());
      ASSERT_TRUE(write_all_to(*temp, bytes_of("partial")).has_value());
      stale = temp->path();
      std::filesystem::create_hard_link(stale, dir / "saved");
    }
    std::filesystem::rename(dir / "saved", stale);
    env.run(created->shutdown()).release();
  }
  ASSERT_TRUE(std::filesystem::exists(stale));

  filelock::testing::PythonLockHolder holder(dir / "wd" / kStoreLockFileName);
  auto sink = std::make_shared<ReleaseAtFirstRetry>(holder);
  // Adds the sink to those already installed instead of replacing them, for the duration of the
  // test.
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  const auto start = env.vt.now();
  auto reopened = env.run(FsBlobStore::create(env.config(dir / "wd", tmp)));
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  // The first attempt finds the lock taken and logs, the sink releases it, and the second attempt
  // succeeds after one 200 ms wait in virtual time.
  EXPECT_EQ(sink->retries(), 1);
  EXPECT_EQ(env.vt.now() - start, std::chrono::milliseconds(200));
  // Cleaning up must not depend on getting the lock at the first attempt.
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(file_text(dir / "wd" / kStoreLockFileName), std::to_string(::getpid()) + "\n");
  env.run(reopened->shutdown()).release();
}

// The child of the crash test: writes two alternating contents to one blob until killed (at
// most 60 s), writing the number of completed writes to "progress" after each one.
TEST(FsBlobStoreCrashChild, WritesUntilKilled) {
  // The variable is set by the crash test when it starts this test as a child. In an ordinary run
  // it is absent and the test skips itself.
  const char* dir = std::getenv("ZELTO_BLOB_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by the crash test only";
  testing::StoreEnv env;
  auto store = env.run(FsBlobStore::create(env.config(std::filesystem::path(dir) / "wd")));
  ASSERT_TRUE(store.has_value()) << store.error().message();
  // The contents differ in every byte and in length, 1048576 against 1052672, so a mix or a
  // truncated file matches neither.
  const std::vector<std::uint8_t> a(1 << 20, 'a');
  const std::vector<std::uint8_t> b((1 << 20) + 4096, 'b');
  // A real clock, unlike the virtual one used elsewhere, so the child ends by itself if nobody
  // kills it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    const auto& content = i % 2 == 0 ? a : b;
    // Flushes are asked for at i = 0, 4, 8 and so on, so the kill can land in writes with and
    // without them.
    auto written = env.run(store->write_all("blob", std::make_unique<SliceReader>(content), i % 4 == 0));
    ASSERT_TRUE(written.has_value()) << written.error().message();
    // Written only after the blob write has returned, so a count of n means that n writes are
    // complete.
    test_support::write_file(std::filesystem::path(dir) / "progress", std::to_string(i + 1));
  }
}

TEST(FsBlobStoreCrashTest, AKilledWriterLeavesTheOldOrTheNewContentNeverAMix) {
  // The rounds wait for 4, 6 and 8 completed writes. The blob therefore exists in each round and
  // has held both contents before the kill.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    test_support::TempDir dir("zelto-fs-blob-crash");
    // A few writes in, later in each round, then somewhere in the middle of the next one.
    test_support::kill_child_after_writes("FsBlobStoreCrashChild.WritesUntilKilled",
                                          "ZELTO_BLOB_CRASH_DIR=" + dir.path().string(), dir / "progress",
                                          4 + 2 * round);
    // A fatal assertion inside the helper returns only from the helper, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;

    // python3 judges the blob: one of the two contents, whole.
    const auto verdict = test_support::run_python(
        "import sys\n"
        "data = open(sys.argv[1], 'rb').read()\n"
        "a = b'a' * (1 << 20)\n"
        "b = b'b' * ((1 << 20) + 4096)\n"
        "print('whole' if data in (a, b) else 'mixed %d' % len(data))\n",
        test_support::shell_quote((dir / "wd/blob").string()));
    // print adds the newline. For a mix the script reports the length found, which then shows up
    // in the failure message.
    EXPECT_EQ(verdict, "whole\n");
    // The dead writer's lock went with it.
    testing::StoreEnv env;
    // The killed child never ran its shutdown. The kernel closes a dead process's descriptors and
    // drops the lock with them, so opening succeeds although the lock file is still there.
    auto reopened = env.run(FsBlobStore::create(env.config(dir / "wd")));
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    env.run(reopened->shutdown()).release();
  }
}

}  // namespace
}  // namespace zelto::blob_storage
