// The encrypted blob store through its interface, its files read back by an outside AES-GCM and
// HMAC (python3-cryptography, hmac), and a writer killed during whole-blob writes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "blob_storage/encrypted/store.h"
#include "blob_storage/encrypted/test_env.h"
#include "logging/test_sink.h"
#include "test_support/hex.h"
#include "test_support/temp_dir.h"
#include "test_support/threads.h"

namespace zelto::blob_storage::encrypted {
namespace {

namespace fs = std::filesystem;
using testing::StoreEnv;
using test_support::hex;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Kind = EncryptedBlobStoreError::Kind;

// Fills from a generator with a fixed seed, so equal arguments give equal bytes in any test or
// process. A shorter pattern is a prefix of a longer one with the same seed. Tests that must tell
// old bytes from new ones therefore pass different seeds.
std::vector<std::uint8_t> store_pattern(std::size_t n, std::uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// The reader owns its bytes and is used up by the write that takes it, so each write builds a new
// one.
BoxedAsyncReader cursor(std::vector<std::uint8_t> bytes) { return std::make_unique<CursorReader>(std::move(bytes)); }

// The failed expectation does not stop the test, so a result that holds a value is turned into the
// text "(success)" here; calling error() on it would be invalid.
template <class T>
std::string message_of(const BlobResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? std::string("(success)") : r.error().message();
}

// Gives nullopt both for a success and for an error that did not come from the encrypted back end,
// so comparing with a Kind fails in either case.
template <class T>
std::optional<Kind> kind_of(const BlobResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return std::nullopt;
  const auto* e = encrypted_error(r.error());
  return e ? std::optional(e->kind()) : std::nullopt;
}

// A success or an error that is not an I/O error gives the default code with value 0, which
// differs from kNotFound.
template <class T>
std::error_code io_code_of(const BlobResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r || r.error().io_error() == nullptr) return {};
  return r.error().io_error()->code;
}

// Equality of error codes compares the category as well as the number, so the store has to report
// this condition in the generic category.
const std::error_code kNotFound = std::make_error_code(std::errc::no_such_file_or_directory);

// The raw sealed bytes are compared, not the decoded names, so a test notices a change to the file
// even when the same names would come out of it.
std::vector<std::uint8_t> registry_bytes(const fs::path& dir) { return read_file(dir / std::string(kRegistryFileName)); }

// Counts the blob files under the encrypted tree (everything but the store's own files).
std::size_t staged_files(const fs::path& dir) {
  // Looks at the direct entries of the staging directory and counts the regular ones. The iterator
  // throws when that directory does not exist, so a store must have been opened there first.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir / std::string(kStagingDirName))) n += e.is_regular_file();
  return n;
}

// Opens the same directory several times in turn. Each stage shuts its store down before the next
// opens, because a directory admits one store at a time.
TEST(EncryptedBlobStoreTest, SaltKeyAndPassphraseAcrossReopenings) {
  StoreEnv env;
  TempDir dir;
  const auto data = store_pattern(5000);
  {
    auto store = env.open(dir.path());
    EXPECT_EQ(fs::file_size(dir / std::string(kSaltFileName)), 16u);
    ASSERT_TRUE(env.run(store.write_all("a.bin", cursor(data), true)).has_value());
    env.run(store.shutdown());
  }
  // The expected text is one line with the registry's keys, then one line of hex for each blob
  // asked for. Since an outside implementation produces it, this pins the format on disk and not
  // just agreement between the store's own reader and writer.
  EXPECT_EQ(testing::python_read_store(dir.path(), "secret one", "a.bin"),
            "keys filename_translation directory_translation\n" + hex(data) + "\n");
  const auto salt = read_file(dir / std::string(kSaltFileName));
  {
    auto store = env.open(dir.path());
    EXPECT_EQ(env.run(store.read_blob("a.bin")).value(), data);
    env.run(store.shutdown());
  }
  EXPECT_EQ(read_file(dir / std::string(kSaltFileName)), salt) << "the salt is never rewritten";
  {
    // Opening under the wrong passphrase succeeds; the failure shows up at the first operation
    // that has to decrypt something.
    auto store = env.open(dir.path(), "another secret");
    const auto r = env.run(store.read_blob("a.bin"));
    EXPECT_EQ(message_of(r).rfind("Crypto error: ", 0), 0u) << message_of(r);
    env.run(store.shutdown());
  }
  // A longer salt file works with its first 16 bytes; a shorter one is refused.
  auto longer = salt;
  // Grows the 16 salt bytes to 20 and leaves the first 16 as they were, so the derived key must
  // stay the same and the old blob must still open.
  longer.resize(20, 0xEE);
  write_file(dir / std::string(kSaltFileName), longer);
  {
    auto store = env.open(dir.path());
    EXPECT_EQ(env.run(store.read_blob("a.bin")).value(), data);
    env.run(store.shutdown());
  }
  // Ten bytes are fewer than the 16 needed. The store refuses them at creation with an I/O error
  // and does not make a new salt, under which the existing blobs could not be opened.
  write_file(dir / std::string(kSaltFileName), std::span(salt).first(10));
  auto refused = env.run(EncryptedBlobStore::create(env.config(dir.path())));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<BlobStoreError::Io>()) << refused.error().message();
}

// Walks one directory through all four verdicts: no salt yet, a salt with nothing sealed, then the
// right and a wrong passphrase once a name has been registered.
TEST(EncryptedBlobStoreTest, APassphraseIsCheckedAgainstTheSealedRegistryOnly) {
  StoreEnv env;
  TempDir dir;
  // A failed check is recorded by the expectation and then read as NoStore, so the remaining
  // verdicts are still tested.
  const auto verdict = [&](const char* passphrase) {
    auto v = check_passphrase(dir.path(), passphrase);
    EXPECT_TRUE(v.has_value());
    return v.value_or(PassphraseVerdict::NoStore);
  };
  EXPECT_EQ(verdict("secret one"), PassphraseVerdict::NoStore);
  {
    auto store = env.open(dir.path());
    env.run(store.shutdown());
  }
  // A salt with nothing sealed under it takes any passphrase, and proves none.
  ASSERT_TRUE(fs::exists(dir / std::string(kSaltFileName)));
  // The overload with an error code keeps a missing registry from throwing. A missing file and an
  // empty one both count as nothing sealed; the size is asked for only when the file exists.
  std::error_code ec;
  const bool sealed = fs::exists(dir / std::string(kRegistryFileName), ec) &&
                      fs::file_size(dir / std::string(kRegistryFileName)) > 0;
  ASSERT_FALSE(sealed);
  EXPECT_EQ(verdict("secret one"), PassphraseVerdict::Unsealed);
  EXPECT_EQ(verdict("another secret"), PassphraseVerdict::Unsealed);
  {
    auto store = env.open(dir.path());
    // The first write registers the name "a.bin", which seals the registry. From here on a
    // passphrase can be proved or refused.
    ASSERT_TRUE(env.run(store.write_all("a.bin", cursor(store_pattern(10)), true)).has_value());
    env.run(store.shutdown());
  }
  const auto registry = registry_bytes(dir.path());
  EXPECT_EQ(verdict("secret one"), PassphraseVerdict::Opens);
  EXPECT_EQ(verdict("another secret"), PassphraseVerdict::Refused);
  EXPECT_EQ(verdict(""), PassphraseVerdict::Refused);
  // Asking changed nothing.
  EXPECT_EQ(registry_bytes(dir.path()), registry);
}

TEST(EncryptedBlobStoreTest, ConstructionRefusals) {
  StoreEnv env;
  TempDir dir;
  // Storage choices without a passphrase, and below no choice at all, are refused with the same
  // message.
  for (auto choice : {DynStorageChoice::fs(), DynStorageChoice::tiered()}) {
    BlobStoreConfig c{dir.path(), std::nullopt, std::move(choice), env.registry};
    EXPECT_EQ(message_of(env.run(EncryptedBlobStore::create(std::move(c)))), "Passphrase must be set");
  }
  BlobStoreConfig none{dir.path(), std::nullopt, std::nullopt, env.registry};
  EXPECT_EQ(message_of(env.run(EncryptedBlobStore::create(std::move(none)))), "Passphrase must be set");
  // An empty path is an error of its own, unlike an absent one, which makes the store live in a
  // temporary directory.
  EXPECT_TRUE(env.run(EncryptedBlobStore::create(env.config(fs::path()))).error().is<BlobStoreError::EmptyWorkingDir>());

  // One store per directory at a time.
  auto first = env.open(dir.path());
  // The first store is still alive and holds the directory lock, so this creation fails with a
  // FileLock error and does not wait. The first could open although creations in this directory
  // were refused above, so those left no lock behind.
  auto second = env.run(EncryptedBlobStore::create(env.config(dir.path())));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().is<BlobStoreError::FileLock>()) << second.error().message();
}

// The path is copied out of the inner scope so that the directory can be looked for after the
// store is destroyed. No shutdown is called: letting go of the store is enough to remove the
// directory.
TEST(EncryptedBlobStoreTest, WithoutAWorkingDirectoryTheStoreLivesInATemporaryOne) {
  StoreEnv env;
  fs::path where;
  {
    auto store = env.run(EncryptedBlobStore::create(env.config(std::nullopt))).value();
    where = store.working_dir();
    ASSERT_TRUE(env.run(store.write_all("x", cursor(store_pattern(10)), false)).has_value());
    EXPECT_TRUE(fs::exists(where / std::string(kSaltFileName)));
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(EncryptedBlobStoreTest, WholeBlobWrites) {
  StoreEnv env;
  TempDir dir;
  // Declared after the environment and the directory, so it is destroyed before them.
  auto store = env.open(dir.path());
  // The sizes below depend on this value: 10000 bytes make two full blocks and one of 1872 bytes,
  // and the slice of 4064 bytes is exactly one full block.
  ASSERT_EQ(store.block_size(), 4064u);
  const auto data = store_pattern(10000);
  EXPECT_EQ(env.run(store.write_all("big", cursor(data), false)).value(), 10000u);
  EXPECT_EQ(env.run(store.size("big")), std::optional<std::uint64_t>(10000));
  EXPECT_EQ(env.run(store.read_blob("big")).value(), data);
  // From a borrowed slice and from a file outside the store.
  EXPECT_EQ(env.run(store.write_all("slice", std::make_unique<SliceReader>(std::span(data).first(4064)), true)).value(),
            4064u);
  EXPECT_EQ(env.run(store.read_blob("slice")).value(), std::vector(data.begin(), data.begin() + 4064));
  write_file(dir / "outside", data);
  // This operation comes from the shared defaults and runs through write_all, so it returns the
  // byte count in the same way.
  EXPECT_EQ(env.run(store.copy_external_file_to(dir / "outside", "copied", false)).value(), 10000u);
  EXPECT_EQ(env.run(store.read_blob("copied")).value(), data);

  // An empty source leaves a header-only file.
  EXPECT_EQ(env.run(store.write_all("big", cursor({}), false)).value(), 0u);
  EXPECT_EQ(env.run(store.read_blob("big")).value(), std::vector<std::uint8_t>{});
  // The blob held 10000 bytes before, so a size of 0 shows that the write replaced the content and
  // did not merely write over its front.
  EXPECT_EQ(env.run(store.size("big")), std::optional<std::uint64_t>(0));
  EXPECT_EQ(staged_files(dir.path()), 0u);
  // The outside reader is given the names separated by a space and prints the contents in that
  // order. It reads the directory while the store is still open.
  EXPECT_EQ(testing::python_read_store(dir.path(), "secret one", "copied slice"),
            "keys filename_translation directory_translation\n" + hex(data) + "\n" +
                hex(std::span(data).first(4064)) + "\n");
}

// A source that fails part-way, after several batches of blocks reached the new file: the write
// fails and the blob keeps its old content.
class FailingReader final : public AsyncReader {
 public:
  // Calls 1 to 200 fill the whole buffer and call 201 fails. It never returns 0, so a writer
  // cannot take the failure for the end of the source.
  runtime::Task<std::expected<std::size_t, IoError>> read(std::span<std::uint8_t> buf) override {
    if (calls_++ < 200) {
      std::fill(buf.begin(), buf.end(), std::uint8_t{0xAB});
      co_return buf.size();
    }
    co_return std::unexpected(IoError{std::make_error_code(std::errc::connection_reset), "source went away"});
  }

 private:
  int calls_ = 0;
};

TEST(EncryptedBlobStoreTest, AFailedWholeWriteKeepsTheOldContent) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  const auto old = store_pattern(9000);
  ASSERT_TRUE(env.run(store.write_all("blob", cursor(old), true)).has_value());
  // The message must arrive exactly as the source gave it. The staged file has to be gone right
  // after the failure, without waiting for the next opening to clear it.
  const auto r = env.run(store.write_all("blob", std::make_unique<FailingReader>(), true));
  EXPECT_EQ(message_of(r), "source went away");
  EXPECT_EQ(env.run(store.read_blob("blob")).value(), old);
  EXPECT_EQ(staged_files(dir.path()), 0u);
}

TEST(EncryptedBlobStoreTest, WritesAtOffsets) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  // An empty write at position 0 still creates the blob, as the read after it shows.
  EXPECT_EQ(env.run(store.write_all_at("empty", {}, 0, true)).value(), 0u);
  EXPECT_EQ(env.run(store.read_blob("empty")).value(), std::vector<std::uint8_t>{});
  const auto ten = store_pattern(10);
  // The returned number is the size of the blob after the write, not the count of bytes written:
  // 10 bytes at 5000 give 5010. The gap must read as zeros, through all of block 0 and the first
  // 936 bytes of block 1.
  EXPECT_EQ(env.run(store.write_all_at("gap", ten, 5000, false)).value(), 5010u);
  auto all = env.run(store.read_blob("gap")).value();
  ASSERT_EQ(all.size(), 5010u);
  EXPECT_TRUE(std::all_of(all.begin(), all.begin() + 5000, [](auto b) { return b == 0; }));
  EXPECT_TRUE(std::equal(ten.begin(), ten.end(), all.begin() + 5000));
  EXPECT_EQ(env.run(store.write_all_at("gap", {}, 0, false)).value(), 5010u) << "an empty write keeps the data";
  // Crosses the boundary at 4064, with 4 bytes going into block 0 and 6 into block 1. The write
  // ends at 4070, inside the data, so the size stays 5010.
  EXPECT_EQ(env.run(store.write_all_at("gap", ten, 4060, true)).value(), 5010u);
  EXPECT_EQ(env.run(store.read_exact_at_vec("gap", 4060, 10)).value(), ten);
}

// Writes at every kind of place, many runs of blocks long, against a byte model: each case's blob
// is read back whole, in unaligned windows and through a reader with an unaligned buffer.
TEST(EncryptedBlobStoreTest, LargeWritesAndReadsAtUnalignedPlacesMatchAModel) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  constexpr std::size_t kB = 4064;
  constexpr std::size_t kRun = 256;  // blocks moved with one call at this block size
  // One and a half runs and a little more: 384 full blocks and 123 bytes, 1560699 in all. The
  // existing data thus ends inside a block and inside a run.
  constexpr std::size_t kBase = 3 * kRun * kB / 2 + 123;
  struct Case {
    std::string name;
    std::size_t base;  // bytes already in the blob
    std::size_t position;
    std::size_t length;
  };
  // The last three cases leave gaps of growing size. The first gap is 5 bytes inside the last
  // block; the aligned one starts the write at block 684, so the zeros cover 299 whole blocks,
  // more than one run.
  const std::vector<Case> cases = {
      {"nothing", 0, 0, 0},
      {"one byte", 0, 0, 1},
      {"a block less one, ending on a boundary", 0, 1, kB - 1},
      {"one block", 0, 0, kB},
      {"a block and one across a boundary", 0, kB - 1, kB + 1},
      {"runs and a part, unaligned", 0, 5, 2 * kRun * kB + 3 * kB + 77},
      {"whole runs, aligned", 0, 0, 2 * kRun * kB},
      {"overwrite inside the data", kBase, 1000, kRun * kB + 5},
      {"overwrite across the end", kBase, kBase - 2 * kB - 9, kRun * kB + 11},
      {"past the end, in the last block", kBase, kBase + 5, kRun * kB},
      {"past the end, unaligned", kBase, kBase + 3 * kB + 17, kRun * kB + 2 * kB + 1},
      {"past the end, aligned", kBase, (kBase / kB + 300) * kB, 2 * kB},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A blob of its own for each case, so no case sees bytes left by another.
    const std::string path = "case" + std::to_string(i);
    // The old content uses seed 99 and the new data the case number, which stays far below it.
    // Stale bytes therefore cannot pass for written ones.
    std::vector<std::uint8_t> model = store_pattern(c.base, 99);
    // With nothing in the blob beforehand this write is skipped, so write_all_at has to create the
    // blob itself.
    if (c.base > 0) {
      ASSERT_TRUE(env.run(store.write_all(path, cursor(model), false)).has_value()) << c.name;
    }
    const auto data = store_pattern(c.length, static_cast<std::uint32_t>(i));
    // Grows the model with zeros, which is what a gap must read as. A write that ends inside the
    // data leaves the length alone, because write_all_at does not truncate.
    if (model.size() < c.position + c.length) model.resize(c.position + c.length, 0);
    std::copy(data.begin(), data.end(), model.begin() + static_cast<std::ptrdiff_t>(c.position));
    EXPECT_EQ(env.run(store.write_all_at(path, data, c.position, false)).value(), model.size()) << c.name;
    EXPECT_EQ(env.run(store.read_blob(path)).value(), model) << c.name;

    // Starts three bytes before the write to catch damage to its neighbours. The test against 3
    // keeps the unsigned subtraction from wrapping: position 5 gives 2, position 1 gives 0.
    const std::size_t from = c.position > 3 ? c.position - 3 : 0;
    // The middle window takes the last byte of block 0, 256 whole blocks and the first byte of
    // block 257, so both its ends need a partial block.
    const std::pair<std::size_t, std::size_t> windows[] = {
        {from, c.length + 6}, {kB - 1, kRun * kB + 2}, {0, model.size()}};
    for (auto [offset, len] : windows) {
      // An exact read past the end fails, so each window is cut to the data. The offset is tested
      // first because the subtraction would wrap otherwise. In the case "one byte" the window at
      // 4063 is dropped.
      len = offset >= model.size() ? 0 : std::min(len, model.size() - offset);
      if (len == 0) continue;
      EXPECT_EQ(env.run(store.read_exact_at_vec(path, offset, len)).value(),
                std::vector(model.begin() + static_cast<std::ptrdiff_t>(offset),
                            model.begin() + static_cast<std::ptrdiff_t>(offset + len)))
          << c.name << " at " << offset;
    }

    // Reads that end inside blocks and reads that end on their boundaries.
    for (std::size_t buffer : {std::size_t{100'003}, 30 * kB}) {
      // 100003 bytes are 24 blocks and 2467 bytes, so reads stop inside a block and the next one
      // must go on from there. The other size ends on a boundary each time.
      auto blob = env.run(store.open_blob(path)).value();
      std::vector<std::uint8_t> got;
      std::vector<std::uint8_t> buf(buffer);
      // Allows the full reads, one partial read and the final one that returns 0. A reader that
      // never reports its end cannot hang the test, and one that returns short reads too often
      // fails the comparison.
      for (std::size_t round = 0; round <= model.size() / buf.size() + 1; ++round) {
        const auto n = blob.read(buf).value();
        if (n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      }
      EXPECT_EQ(got, model) << c.name << " in reads of " << buffer;
    }
  }
}

TEST(EncryptedBlobStoreTest, ExactReadsAndTheirRefusals) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  const auto data = store_pattern(100);
  ASSERT_TRUE(env.run(store.write_all("d", cursor(data), false)).has_value());
  EXPECT_EQ(env.run(store.read_exact_at_vec("d", 10, 20)).value(), std::vector(data.begin() + 10, data.begin() + 30));
  // A length of zero inside the blob is a valid read. For an absent blob it is still an error, as
  // the second case below shows.
  EXPECT_EQ(env.run(store.read_exact_at_vec("d", 50, 0)).value(), std::vector<std::uint8_t>{});
  struct Case {
    std::string path;
    std::uint64_t offset;
    std::size_t len;
    std::string message;
  };
  // The blob has 100 bytes. Offset 100 is a valid place with nothing left to read, so it fails as
  // a short read, like 90 with 20; offset 101 lies beyond the end and gets a different message.
  const std::vector<Case> cases = {
      {"absent", 0, 1, "File not found"},
      {"absent", 0, 0, "File not found"},
      {"d", 100, 1, "Failed to fill buffer"},
      {"d", 90, 20, "Failed to fill buffer"},
      {"d", 101, 1, "Invalid offset in a block"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(message_of(env.run(store.read_exact_at_vec(c.path, c.offset, c.len))), c.message) << c.offset;
  EXPECT_EQ(io_code_of(env.run(store.read_exact_at_vec("absent", 0, 1))), kNotFound);
}

// Large reads are decrypted in pieces at once: the pieces meet at block boundaries whatever the
// offset, and a file that ends inside a later piece fails the read as one that ends in the first.
TEST(EncryptedBlobStoreTest, LargeExactReadsInPieces) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  const std::size_t size = (3u << 20) + 123;
  const auto data = store_pattern(size, 7);
  ASSERT_TRUE(env.run(store.write_all("big", cursor(data), false)).has_value());
  // The second read starts on the last byte of block 0, and the third starts one byte after 1 MiB
  // and ends exactly at the end of the blob. None but the first starts on a block boundary.
  const std::pair<std::size_t, std::size_t> reads[] = {
      {0, size}, {4063, (2u << 20) + 5}, {(1u << 20) + 1, size - (1u << 20) - 1}, {17, (512u << 10) + 3}};
  for (auto [offset, len] : reads) {
    const std::vector want(data.begin() + static_cast<std::ptrdiff_t>(offset),
                           data.begin() + static_cast<std::ptrdiff_t>(offset + len));
    EXPECT_EQ(env.run(store.read_exact_at_vec("big", offset, len)).value(), want) << offset << "+" << len;
    // The pieces decrypted in parallel land behind the room, as in the vector.
    auto roomy = env.run(store.read_exact_at_room("big", offset, len, 100)).value();
    // The room is reported apart from the data, and the view compared below holds just the bytes
    // read.
    EXPECT_EQ(roomy.room(), 100u);
    EXPECT_TRUE(std::ranges::equal(roomy.view(), want)) << offset << "+" << len;
  }
  // Asks for one byte more than the blob has after 1 MiB, so the shortage shows only at the very
  // end of the read.
  EXPECT_EQ(message_of(env.run(store.read_exact_at_vec("big", 1u << 20, size - (1u << 20) + 1))),
            "Failed to fill buffer");
  EXPECT_EQ(message_of(env.run(store.read_exact_at_room("big", 1u << 20, size - (1u << 20) + 1, 100))),
            "Failed to fill buffer");
  // Asks for 2 MiB beyond the end, so a later piece may lie wholly past it. The caller must still
  // see the short-read message and not the one for an invalid offset.
  EXPECT_EQ(message_of(env.run(store.read_exact_at_vec("big", 0, size + (2u << 20)))), "Failed to fill buffer");
}

TEST(EncryptedBlobStoreTest, TestsAndReadsOfAbsentNamesRegisterNothing) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  ASSERT_TRUE(env.run(store.create_dir_all("d")).has_value());
  // Taken after create_dir_all, which registers a name, so the comparison covers the lookups and
  // the failed removal that follow.
  const auto before = registry_bytes(dir.path());
  EXPECT_FALSE(env.run(store.exist("d/absent")));
  EXPECT_FALSE(env.run(store.exist("nodir/absent")));
  EXPECT_TRUE(env.run(store.exist("d"))) << "directories exist too";
  EXPECT_TRUE(env.run(store.exist("")));
  EXPECT_EQ(message_of(env.run(store.read_exact_at_vec("d", 0, 1))), "File not found");
  EXPECT_EQ(env.run(store.size("d/absent")), std::nullopt);
  EXPECT_EQ(io_code_of(env.run(store.read_blob("d/absent"))), kNotFound);
  EXPECT_EQ(io_code_of(env.run(store.open_blob("d/absent"))), kNotFound);
  EXPECT_EQ(io_code_of(env.run(store.remove("d/absent"))), kNotFound);
  EXPECT_EQ(registry_bytes(dir.path()), before);
  // Stands after the registry comparison, because this is a write and not a lookup. A blob cannot
  // be written into a directory that was not created first.
  EXPECT_EQ(kind_of(env.run(store.write_all("nodir/x", cursor({1}), false))), Kind::InvalidFilename);
  // Paths other than simple relative ones are refused.
  for (const char* bad : {"/etc/passwd", "../x", "./x", "d/../x"})
    EXPECT_FALSE(env.run(store.read_blob(bad)).has_value()) << bad;
}

TEST(EncryptedBlobStoreTest, DirectoriesListRemoveAndForget) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  ASSERT_TRUE(env.run(store.create_dir_all("d/sub")).has_value());
  ASSERT_TRUE(env.run(store.write_all("d/x", cursor({1}), false)).has_value());
  ASSERT_TRUE(env.run(store.write_all("d/y", cursor({2}), false)).has_value());
  auto files = env.run(store.get_child_files("d")).value();
  // The listing promises no order, so it is sorted before it is compared. The entries carry the
  // parent's path, not bare names.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{"d/x", "d/y"}));
  EXPECT_EQ(env.run(store.get_child_dirs("d")).value(), (std::vector<fs::path>{"d/sub"}));
  EXPECT_EQ(message_of(env.run(store.get_child_files(""))), "Invalid filename") << "the store's own files";
  // The staging directory also lies in the working directory but must not appear among the
  // children.
  EXPECT_EQ(env.run(store.get_child_dirs("")).value(), (std::vector<fs::path>{"d"}));
  EXPECT_EQ(message_of(env.run(store.get_child_dirs("nowhere"))), "Invalid filename");

  const auto before = registry_bytes(dir.path());
  // The directory still has entries, so the file system refuses. The registry must stay as it was,
  // or the blobs inside would lose the names that lead to them.
  EXPECT_TRUE(env.run(store.remove_dir("d")).error().is<BlobStoreError::Io>());
  EXPECT_EQ(registry_bytes(dir.path()), before);
  ASSERT_TRUE(env.run(store.remove_dir("d/sub")).has_value());
  ASSERT_TRUE(env.run(store.remove("d/y")).has_value());
  EXPECT_FALSE(env.run(store.exist("d/y")));
  EXPECT_TRUE(env.run(store.exist("d/x")));
  // Removes the blob "d/x" along with the directory and forgets the names, so "d" is afterwards
  // refused like a directory that was never created.
  ASSERT_TRUE(env.run(store.remove_dir_all("d")).has_value());
  EXPECT_FALSE(env.run(store.exist("d/x")));
  EXPECT_EQ(message_of(env.run(store.get_child_files("d"))), "Invalid filename");
  EXPECT_EQ(message_of(env.run(store.remove_dir_all("d"))), "Invalid filename");
}

TEST(EncryptedBlobStoreTest, BlobsAndTemporaryBlobs) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  const auto data = store_pattern(9000);
  auto temp = env.run(store.new_temp_blob()).value();
  // A copy, because the temporary blob is moved into the persist call and cannot be asked for its
  // directory afterwards.
  const fs::path temp_dir = temp.directory();
  // The two writes meet at byte 5000, inside block 1, so a block has to be carried over from one
  // write to the next.
  ASSERT_TRUE(write_all_to(temp, std::span(data).first(5000)).has_value());
  ASSERT_TRUE(write_all_to(temp, std::span(data).subspan(5000)).has_value());
  ASSERT_TRUE(temp.flush().has_value());
  EXPECT_TRUE(fs::exists(temp_dir));
  EXPECT_EQ(env.run(store.persist_temp_blob(std::move(temp), "kept", true)).value(), 9000u);
  EXPECT_FALSE(fs::exists(temp_dir));
  EXPECT_EQ(env.run(store.read_blob("kept")).value(), data);

  auto blob = env.run(store.open_blob("kept")).value();
  std::vector<std::uint8_t> got, buf(1000);
  // Nine reads bring the data and a tenth returns 0; the bound of 100 just keeps a faulty reader
  // from looping for ever.
  for (int i = 0; i < 100; ++i) {
    auto n = blob.read(buf).value();
    if (n == 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  EXPECT_EQ(got, data);

  // Dropped unpersisted, a temporary blob leaves nothing.
  fs::path dropped;
  {
    auto t = env.run(store.new_temp_blob()).value();
    dropped = t.directory();
    ASSERT_TRUE(write_all_to(t, data).has_value());
  }
  EXPECT_FALSE(fs::exists(dropped));
}

// The blob files on disk: the regular files under the working directory with a random name.
std::vector<fs::path> blob_files(const fs::path& dir) {
  // Files are chosen by the length of their name alone, at any depth, and those directly in the
  // staging directory are left out. The caller checks the count before it relies on the pick.
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string().size() == kRandomNameLength &&
        e.path().parent_path().filename() != kStagingDirName)
      out.push_back(e.path());
  return out;
}

TEST(EncryptedBlobStoreTest, DamageBehindAnOpenBlobSurfacesAsAReadError) {
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  ASSERT_TRUE(env.run(store.write_all("b", cursor(store_pattern(3 * 4064)), false)).has_value());
  // Opened before the damage is done, so the error has to come from decrypting a block and not
  // from opening the blob.
  auto blob = env.run(store.open_blob("b")).value();
  const auto files = blob_files(dir.path());
  ASSERT_EQ(files.size(), 1u);
  auto bytes = read_file(files[0]);
  // One flipped bit is enough for the authentication of that block to fail. Block 0 is untouched,
  // so the first read of 4064 bytes succeeds and the second fails.
  bytes[7 + 4096 + 100] ^= 1;  // inside block 1
  write_file(files[0], bytes);
  std::vector<std::uint8_t> buf(4064);
  ASSERT_EQ(blob.read(buf).value(), 4064u);
  const auto r = blob.read(buf);
  ASSERT_FALSE(r.has_value());
  // The open blob reports plain I/O errors and puts its own prefix before the back end's message;
  // read_blob below gives that message without the prefix.
  EXPECT_EQ(r.error().message.rfind("Failed to read from encrypted blob: Crypto error: ", 0), 0u) << r.error().message;
  EXPECT_EQ(message_of(env.run(store.read_blob("b"))).rfind("Crypto error: ", 0), 0u);
  EXPECT_EQ(env.run(store.size("b")), std::optional<std::uint64_t>(3 * 4064)) << "the size needs only the lengths";
}

// A child process writes whole blobs over and over and is killed at some moment; every blob then
// reads back whole, as one of the contents it was given.
TEST(EncryptedBlobStoreTest, AWriterKilledDuringWholeWritesLeavesWholeBlobs) {
  TempDir dir;
  // The path of the running test binary, which the child executes again with a filter that selects
  // KilledWriterChild.
  const std::string self = fs::read_symlink("/proc/self/exe");
  for (int round = 0; round < 3; ++round) {
    // Without this, the count left by the previous round could end the wait before the new child
    // has written anything.
    fs::remove(dir / "progress");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Executing the binary afresh gives the child its own runtime and store instead of a forked
    // copy of the parent's state. If that fails, _exit leaves without running the parent's
    // cleanup, and the wait below times out because no progress appears.
    if (child == 0) {
      ::setenv("ZELTO_ENCRYPTED_KILL_DIR", dir.path().c_str(), 1);
      ::execl(self.c_str(), self.c_str(), "--gtest_filter=EncryptedBlobStoreTest.KilledWriterChild", nullptr);
      ::_exit(127);
    }
    // Once the child has finished a few writes (more in each round), kill it in whichever comes next.
    const auto marker = dir / "progress";
    const int target = 2 + round;
    ASSERT_TRUE(test_support::eventually([&] { return test_support::completed_writes(marker) >= target; }, std::chrono::seconds(30)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping the child makes sure that the process is gone before the parent opens the store,
    // which needs the directory lock the child held.
    ASSERT_EQ(::waitpid(child, &status, 0), child);

    // Made anew in each round and destroyed at its end, so no environment from an earlier round is
    // alive when the next child is forked.
    StoreEnv env;
    auto store = env.open(dir.path());
    for (int b = 0; b < 3; ++b) {
      auto content = env.run(store.read_blob("blob" + std::to_string(b)));
      ASSERT_TRUE(content.has_value()) << content.error().message();
      ASSERT_FALSE(content->empty());
      // The first byte tells which content this should be. Each content repeats one value v over
      // 3000 + 1000 * v bytes, so a mixture fails the first comparison and a truncated blob the
      // second.
      const std::uint8_t v = (*content)[0];
      EXPECT_EQ(*content, std::vector<std::uint8_t>(content->size(), v));
      EXPECT_EQ(content->size(), 3000u + 1000u * v);
    }
    EXPECT_EQ(staged_files(dir.path()), 0u) << "leftovers are cleared when a store opens";
    env.run(store.shutdown());
  }
}

// In an ordinary run the variable is not set and the test skips itself. As the child it writes
// until it is killed.
TEST(EncryptedBlobStoreTest, KilledWriterChild) {
  const char* where = std::getenv("ZELTO_ENCRYPTED_KILL_DIR");
  if (where == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
  StoreEnv env;
  auto store = env.open(where);
  // All three blobs exist before any progress is reported, so the parent finds each of them
  // whenever it kills. Value 0 with 3000 bytes already follows the size rule that the parent
  // checks.
  for (int b = 0; b < 3; ++b)
    ASSERT_TRUE(env.run(store.write_all("blob" + std::to_string(b), cursor(std::vector<std::uint8_t>(3000, 0)), false)));
  // The limit ends the child by itself should the parent never kill it.
  for (int i = 1; i < 100000; ++i) {
    // Because 3 and 7 have no common factor, each blob gets each value in turn. For example, i = 8
    // writes 4000 bytes of value 1 to "blob2".
    const std::uint8_t v = static_cast<std::uint8_t>(i % 7);
    (void)env.run(store.write_all("blob" + std::to_string(i % 3), cursor(std::vector<std::uint8_t>(3000 + 1000 * v, v)), false));
    // Written after the blob's write has returned, so the number counts finished writes and the
    // kill can land in a later one.
    test_support::write_file(fs::path(where) / "progress", std::to_string(i));
  }
}

// Every operation runs in a trace span of its own name, and the provided operations go through
// them.
TEST(EncryptedBlobStoreTest, OperationsRunInTheirSpans) {
  if (logging::kStaticMaxLevel < logging::Level::Trace) GTEST_SKIP() << "trace spans are compiled out";
  StoreEnv env;
  TempDir dir;
  auto store = env.open(dir.path());
  auto sink = std::make_shared<logging::CaptureSink>(logging::Level::Trace);
  // Installed after the store was opened, so the log holds the spans of the operations below and
  // not those of opening.
  logging::ScopedSinks sinks(logging::installed_sinks_and(sink));
  const std::vector<std::uint8_t> data = store_pattern(100);
  ASSERT_TRUE(env.run(store.create_dir_all("secretdir")).has_value());
  ASSERT_TRUE(env.run(store.write_all("secretdir/secretname", cursor(data), false)).has_value());
  // Writes right behind the first 100 bytes, which is why the size below is 200.
  ASSERT_TRUE(env.run(store.write_all_at("secretdir/secretname", data, 100, false)).has_value());
  EXPECT_TRUE(env.run(store.exist("secretdir/secretname")));
  EXPECT_EQ(env.run(store.size("secretdir/secretname")), std::optional<std::uint64_t>(200));
  ASSERT_TRUE(env.run(store.read_blob("secretdir/secretname")).has_value());
  ASSERT_TRUE(env.run(store.read_exact_at_vec("secretdir/secretname", 1, 2)).has_value());
  ASSERT_TRUE(env.run(store.open_blob("secretdir/secretname")).has_value());
  ASSERT_TRUE(env.run(store.get_child_files("secretdir")).has_value());
  ASSERT_TRUE(env.run(store.get_child_dirs("")).has_value());
  write_file(dir / "outside", data);
  ASSERT_TRUE(env.run(store.copy_external_file_to(dir / "outside", "secretdir/copied", false)).has_value());
  ASSERT_TRUE(env.run(store.new_temp_blob()).has_value());
  ASSERT_TRUE(env.run(store.remove("secretdir/secretname")).has_value());
  ASSERT_TRUE(env.run(store.remove_dir_all("secretdir")).has_value());
  // "secretdir" is already gone and remove_dir needs an empty directory, so a new one is made for
  // it.
  ASSERT_TRUE(env.run(store.create_dir_all("empty")).has_value());
  ASSERT_TRUE(env.run(store.remove_dir("empty")).has_value());

  const auto log = sink->span_log();
  for (const char* name :
       {"create_dir_all", "write_all", "write_all_at", "exist", "size", "read_blob", "read_exact_at_vec", "open_blob",
        "get_child_files", "get_child_dirs", "new_temp_blob", "remove", "remove_dir_all", "remove_dir"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), std::string("new ") + name), log.end()) << name;
  }
  // write_all twice: once directly, once under copy_external_file_to.
  EXPECT_EQ(std::count(log.begin(), log.end(), std::string("new write_all")), 2);
}

}  // namespace
}  // namespace zelto::blob_storage::encrypted
