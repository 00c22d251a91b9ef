// The encrypted name registry: registering, forgetting and listing names, its sealed JSON read by
// an outside AES-GCM, and its survival of concurrent writers and of a writer killed half-way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "blob_storage/encrypted/filename_store.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::blob_storage::encrypted {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using Kind = EncryptedBlobStoreError::Kind;

// The key bytes count up from the seed and wrap at 256, so seed 9 gives 9, 10, 11 and so on, and
// seed 10 gives a key that differs in every byte. Equal seeds give equal keys, which lets separate
// stores, and the Python script, open the same registry.
StoreKey key_of(std::uint8_t seed) {
  std::array<std::uint8_t, kKeyLength> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return StoreKey(k);
}

// Each call builds a store object with a cipher of its own. Calls that leave the seed at 1 share a
// key, so they can work on one directory together.
EncryptedFileNameStore names(const fs::path& dir, std::uint8_t seed = 1) {
  return EncryptedFileNameStore(dir, Cipher(key_of(seed)));
}

// A result that unexpectedly succeeds, or an error that carries no encrypted-store part, comes
// back as InvalidArguments. No test here expects that kind, so the caller's comparison fails too
// instead of reading an error that is not there.
template <class T>
Kind kind_of(const FileResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r.has_value() || r.error().encrypted() == nullptr) return Kind::InvalidArguments;
  return r.error().encrypted()->kind();
}

bool is_random_name(const std::string& s) {
  // isalnum is undefined for negative values, hence the cast for a char that may be signed.
  return s.size() == kRandomNameLength &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// Purely lexical, so it also works for registered names that have no file on disk. The store
// returns paths under its directory, while decrypt is given paths relative to it.
fs::path rel(const fs::path& p, const fs::path& dir) { return p.lexically_relative(dir); }

TEST(EncryptedFileNameStoreTest, FilesGetOneRandomNameEachAndReadsChangeNothing) {
  TempDir dir;
  auto store = names(dir.path());
  EXPECT_EQ(store.find_filename("a.txt").value(), std::nullopt);
  ASSERT_TRUE(fs::exists(dir / std::string(kRegistryFileName)));
  EXPECT_EQ(fs::file_size(dir / std::string(kRegistryFileName)), 0u) << "first use creates an empty registry";

  const auto a = store.encrypt_filename("a.txt").value();
  EXPECT_EQ(a.parent_path(), dir.path());
  EXPECT_TRUE(is_random_name(a.filename().string())) << a;
  // Taken after the registration, so the comparison below covers the repeated registration, both
  // lookups and the removal of an unknown name.
  const auto before = read_file(dir / std::string(kRegistryFileName));
  EXPECT_EQ(store.encrypt_filename("a.txt").value(), a);
  EXPECT_EQ(store.find_filename("a.txt").value(), a);
  EXPECT_EQ(store.decrypt(rel(a, dir.path())).value(), "a.txt");
  EXPECT_TRUE(store.remove_filename("unknown").has_value());
  EXPECT_EQ(read_file(dir / std::string(kRegistryFileName)), before) << "lookups and no-op removals rewrite nothing";

  EXPECT_NE(store.encrypt_filename("b.txt").value(), a);
  ASSERT_TRUE(store.remove_filename("a.txt").has_value());
  EXPECT_EQ(store.find_filename("a.txt").value(), std::nullopt);
  // The registry still opens, so a forgotten name is reported as an invalid filename and not as a
  // crypto failure.
  EXPECT_EQ(kind_of(store.decrypt(rel(a, dir.path()))), Kind::InvalidFilename);
  // The byte 0xff never occurs in UTF-8, so this name is not valid text.
  EXPECT_EQ(kind_of(store.encrypt_filename(fs::path(std::string("bad\xff")))), Kind::InvalidFilename);
}

TEST(EncryptedFileNameStoreTest, DirectoriesNestTheirRandomNames) {
  TempDir dir;
  auto store = names(dir.path());
  // Registering a file needs its parent directory registered first, whereas looking one up under
  // an unknown directory just finds nothing.
  EXPECT_EQ(kind_of(store.encrypt_filename("d/a")), Kind::InvalidFilename);
  EXPECT_EQ(store.find_filename("d/a").value(), std::nullopt);
  for (const char* wd : {"", "."}) EXPECT_EQ(store.encrypt_directory(wd).value(), dir.path()) << wd;
  // encrypt_directory looks a directory up and fails when it is unknown; create_directory is the
  // call that registers.
  EXPECT_EQ(kind_of(store.encrypt_directory("a")), Kind::InvalidFilename);

  // One call registers the missing ancestors as well: "a" and "a/b" resolve below without a
  // create_directory of their own.
  const auto abc = rel(store.create_directory("a/b/c").value(), dir.path());
  const auto a = rel(store.encrypt_directory("a").value(), dir.path());
  const auto ab = rel(store.encrypt_directory("a/b").value(), dir.path());
  std::vector<std::string> parts;
  for (const auto& c : abc) parts.push_back(c.string());
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(fs::path(parts[0]), a);
  EXPECT_EQ(fs::path(parts[0]) / parts[1], ab);
  for (const auto& p : parts) EXPECT_TRUE(is_random_name(p)) << p;
  // Registering a known directory again keeps its name and leaves the registry file as it was
  // (a rewrite replaces the file); a new one beneath it is written.
  const auto registry = dir.path() / std::string(kRegistryFileName);
  // A file created while the old registry still exists must have a different inode number, so
  // replacing the registry shows here even if the contents were equal.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(registry.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  EXPECT_EQ(rel(store.create_directory("a/b/c").value(), dir.path()), abc) << "registering again keeps the name";
  EXPECT_EQ(rel(store.create_directory("a").value(), dir.path()), a);
  EXPECT_EQ(inode(), before);
  ASSERT_TRUE(store.create_directory("a/d").has_value());
  EXPECT_NE(inode(), before);

  const auto file = rel(store.encrypt_filename("a/b/c.txt").value(), dir.path());
  EXPECT_EQ(file.parent_path(), ab);
  EXPECT_EQ(store.decrypt(ab).value(), "a/b");
  // Answers come back in the order of the arguments, with files and directories mixed.
  EXPECT_EQ(store.decrypt_all({ab, file, a}).value(), (std::vector<std::string>{"a/b", "a/b/c.txt", "a"}));
  // One unknown path fails the whole call, although "a/b" on its own would decrypt.
  EXPECT_EQ(kind_of(store.decrypt_all({ab, "nothing"})), Kind::InvalidFilename);
}

TEST(EncryptedFileNameStoreTest, DeletingADirectoryForgetsWhatLiesBeneathByWholeComponents) {
  TempDir dir;
  auto store = names(dir.path());
  const auto a = store.create_directory("a/b").value();
  ASSERT_TRUE(store.encrypt_filename("a/b/c.txt").has_value());
  // "ab" begins with the same letter as "a" but is a different component, so a plain string-prefix
  // match would wrongly remove it and "ab/x".
  ASSERT_TRUE(store.create_directory("ab").has_value());
  ASSERT_TRUE(store.encrypt_filename("ab/x").has_value());
  ASSERT_TRUE(store.encrypt_filename("top").has_value());

  // The path held in `a` is that of "a/b", so its parent is the random path of "a", which the
  // deletion returns.
  EXPECT_EQ(store.delete_directory("a").value(), a.parent_path());
  EXPECT_EQ(kind_of(store.encrypt_directory("a")), Kind::InvalidFilename);
  EXPECT_EQ(kind_of(store.encrypt_directory("a/b")), Kind::InvalidFilename);
  EXPECT_EQ(store.find_filename("a/b/c.txt").value(), std::nullopt);
  EXPECT_TRUE(store.encrypt_directory("ab").has_value());
  EXPECT_NE(store.find_filename("ab/x").value(), std::nullopt);
  EXPECT_NE(store.find_filename("top").value(), std::nullopt);
  // Unlike remove_filename on an unknown name, deleting an unknown directory is an error.
  EXPECT_EQ(kind_of(store.delete_directory("a")), Kind::InvalidFilename);
}

// The registry's bytes: nonce, AES-256-GCM of compact JSON under the registry's relative path, tag.
TEST(EncryptedFileNameStoreTest, RegistryOpensWithAnOutsideAesGcmAndOnlyUnderItsKey) {
  TempDir dir;
  auto store = names(dir.path(), 9);
  const auto d = rel(store.create_directory("photos").value(), dir.path());
  const auto f = rel(store.encrypt_filename("photos/cat.jpg").value(), dir.path());
  // AESGCM expects the tag appended to the ciphertext, so everything after the 12 nonce bytes goes
  // in as one piece. The pairs hook keeps objects as lists, which makes the order of the two
  // top-level members part of the check.
  const std::string script = R"PY(
import sys, json
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
reg = open(sys.argv[1], 'rb').read()
text = AESGCM(bytes.fromhex(sys.argv[2])).decrypt(reg[:12], reg[12:], b'__zelto_filename_registry_V1')
assert b' ' not in text and b'\n' not in text
pairs = json.loads(text, object_pairs_hook=lambda p: p)
print(pairs[0][0], pairs[1][0])
print(dict(pairs[0][1])['photos/cat.jpg'], dict(pairs[1][1])['photos'])
)PY";
  const std::string key = test_support::hex(key_of(9).bytes());
  EXPECT_EQ(test_support::run_python(script, (dir / std::string(kRegistryFileName)).string() + " " + key),
            "filename_translation directory_translation\n" + f.string() + " " + d.string() + "\n");

  // The whole store may move; under another key the registry does not open.
  TempDir elsewhere;
  fs::copy(dir.path(), elsewhere / "moved", fs::copy_options::recursive);
  EXPECT_EQ(names(elsewhere / "moved", 9).decrypt(f).value(), "photos/cat.jpg");
  EXPECT_EQ(kind_of(names(dir.path(), 10).decrypt(f)), Kind::Crypto);

  // Damaged bytes, or sealed text that is not the registry's JSON.
  auto bytes = read_file(dir / std::string(kRegistryFileName));
  bytes[bytes.size() / 2] ^= 1;
  test_support::write_file(dir / std::string(kRegistryFileName), bytes);
  // This store object used the registry before the damage, so the failure also shows that it reads
  // the file again instead of relying on a copy in memory.
  EXPECT_EQ(kind_of(store.encrypt_filename("x")), Kind::Crypto);
  // In turn: an array instead of an object, a missing member, a number where a name belongs, and a
  // valid object with trailing text. Each is sealed correctly, so decryption succeeds and the
  // refusal comes from parsing.
  for (const char* text : {"[]", R"({"filename_translation":{}})", R"({"filename_translation":{"a":1},"directory_translation":{}})",
                           R"({"filename_translation":{},"directory_translation":{}} x)"}) {
    test_support::run_python(R"PY(
import sys, os
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
n = os.urandom(12)
open(sys.argv[1], 'wb').write(n + AESGCM(bytes.fromhex(sys.argv[2])).encrypt(n, sys.argv[3].encode(), b'__zelto_filename_registry_V1'))
)PY",
                             (dir / std::string(kRegistryFileName)).string() + " " + key + " " +
                                 test_support::shell_quote(text));
    EXPECT_EQ(kind_of(store.encrypt_filename("x")), Kind::InvalidFilename) << text;
  }
}

// Writers with store objects of their own (as in separate processes) lose none of each other's
// names: each rewrite happens under the lock, from the registry as the previous writer left it.
TEST(EncryptedFileNameStoreTest, ConcurrentWritersLoseNoName) {
  TempDir dir;
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads run; `dir` may be a
    // reference since it outlives the joins.
    threads.emplace_back([&, t] {
      auto store = names(dir.path());
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(store.encrypt_filename("t" + std::to_string(t) + "-" + std::to_string(i)).has_value());
    });
  }
  for (auto& th : threads) th.join();
  auto store = names(dir.path());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_NE(store.find_filename("t" + std::to_string(t) + "-" + std::to_string(i)).value(), std::nullopt);
}

// A writer killed at any moment leaves a registry that opens, holding every name it registered
// before the last one it started.
TEST(EncryptedFileNameStoreTest, AWriterKilledHalfWayLeavesTheRegistryWhole) {
  TempDir dir;
  // The rounds share one directory, so later rounds start from whatever a killed writer left
  // behind. The prefix keeps their names apart.
  for (int round = 0; round < 3; ++round) {
    const std::string prefix = "r" + std::to_string(round) + "-";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = names(dir.path());
      // Far more names than the parent waits for, so that the kill lands while the child is still
      // writing.
      for (int i = 0; i < 100000; ++i) (void)store.encrypt_filename(prefix + std::to_string(i));
      ::_exit(0);
    }
    auto store = names(dir.path());
    // Wait until the child is well under way (bounded), then kill it wherever it is.
    for (int i = 0; i < 20000; ++i) {
      // Waits for name 20, 27 or 34, depending on the round. A failed lookup is tolerated here and
      // tried again.
      auto found = store.find_filename(prefix + std::to_string(20 + 7 * round));
      if (found && *found) break;
    }
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Once the child is reaped it can add no more names, so the count below is stable.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    int present = 0;
    while (store.find_filename(prefix + std::to_string(present)).value() != std::nullopt) ++present;
    // Names are registered in order from 0, so having seen number 20 in round 0 means at least 21
    // are present.
    EXPECT_GE(present, 21 + 7 * round);
    // `present` is the first missing number; finding the one after it would mean an earlier name
    // was lost while a later one survived.
    EXPECT_EQ(store.find_filename(prefix + std::to_string(present + 1)).value(), std::nullopt);
  }
}

}  // namespace
}  // namespace zelto::blob_storage::encrypted
