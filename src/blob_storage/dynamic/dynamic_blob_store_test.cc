#include "blob_storage/dynamic/dynamic_blob_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <sys/stat.h>

#include "blob_storage/encrypted/filename_store.h"
#include "blob_storage/test_env.h"
#include "test_support/temp_dir.h"

namespace zelto::blob_storage {
namespace {

using testing::bytes_of;
using testing::text_of;

// Whether any file under `dir` holds `needle`.
bool some_file_holds(const std::filesystem::path& dir, std::string_view needle) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto bytes = test_support::read_file(entry.path());
    if (text_of(bytes).find(needle) != std::string::npos) return true;
  }
  return false;
}

// The value of `r`, or a failure naming the operation and the back end's message.
template <class T>
T must(BlobResult<T> r, std::string_view what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().message();
    return T{};
  }
  return std::move(*r);
}

TEST(DynamicBlobStoreTest, AConfigurationWithoutAChoiceIsRefused) {
  testing::StoreEnv env;
  test_support::TempDir dir("zelto-dyn-blob");
  auto store = env.run(DynamicBlobStore::create(env.config(dir / "wd")));
  ASSERT_FALSE(store.has_value());
  EXPECT_TRUE(store.error().is<BlobStoreError::InvalidConfigProvided>());
  EXPECT_EQ(store.error().message(),
            "invalid BlobStore config provided: unspecified `DynStorageChoice` for `DynamicBlobStore`");
  EXPECT_FALSE(std::filesystem::exists(dir / "wd"));
}

struct ChoiceCase {
  std::string name;
  DynStorageChoice choice;
  std::size_t backend;  // index into DynamicBlobStore::Inner
  bool plain_on_disk;
};

// The whole interface through the dynamic store over the back end of `c`.
void check_choice(ChoiceCase& c) {
  SCOPED_TRACE(c.name);
  testing::StoreEnv env;
  test_support::TempDir dir("zelto-dyn-blob");
  auto config = env.config(dir / "wd", dir / "tmp");
  auto created = env.run(DynamicBlobStore::create(std::move(config).dyn_storage_choice(std::move(c.choice))));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  const DynamicBlobStore& store = *created;
  EXPECT_EQ(store.inner().index(), c.backend);
  EXPECT_EQ(store.working_dir(), dir / "wd");

  const std::string secret = "the content nobody may read off the disk";
  ASSERT_TRUE(env.run(store.create_dir_all("docs")).has_value());
  auto written = env.run(store.write_all("docs/a", std::make_unique<CursorReader>(bytes_of(secret)), true));
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, secret.size());
  EXPECT_EQ(text_of(must(env.run(store.read_blob("docs/a")), "read_blob")), secret);
  EXPECT_EQ(env.run(store.size("docs/a")), std::optional<std::uint64_t>(secret.size()));
  EXPECT_TRUE(env.run(store.exist("docs")));
  EXPECT_FALSE(env.run(store.exist("docs/none")));
  EXPECT_EQ(text_of(must(env.run(store.read_exact_at_vec("docs/a", 4, 7)), "read_exact_at_vec")), "content");
  const auto tail = bytes_of("!!");
  EXPECT_EQ(must(env.run(store.write_all_at("docs/a", tail, secret.size(), false)), "write_all_at"), secret.size() + 2);

  // A run in pieces lands as the same bytes joined would: pieces of every size, empty ones, more
  // pieces than one gathered write takes, past the end with a gap that reads as zeros.
  {
    std::vector<std::uint8_t> model;
    auto owned = std::make_shared<std::vector<std::vector<std::uint8_t>>>();
    for (std::size_t i = 0; i < 150; ++i) owned->emplace_back(i % 7 == 3 ? 0 : i % 13 + 1, std::uint8_t(i + 1));
    owned->emplace_back(5000, std::uint8_t{0xab});
    std::vector<std::span<const std::uint8_t>> spans;
    for (const auto& piece : *owned) spans.emplace_back(piece);
    const std::uint64_t at = 10;
    model.resize(at);
    for (const auto& piece : *owned) model.insert(model.end(), piece.begin(), piece.end());
    BytePieces pieces(std::move(spans), owned);
    EXPECT_EQ(pieces.size(), model.size() - at);
    EXPECT_EQ(must(env.run(store.write_pieces_at("docs/p", pieces, at, true)), "write_pieces_at"), model.size());
    EXPECT_EQ(must(env.run(store.read_blob("docs/p")), "read_blob"), model);
    // Over the start of what is there, keeping the rest.
    BytePieces over(bytes_of("xyz"));
    std::copy_n(bytes_of("xyz").begin(), 3, model.begin() + 2);
    EXPECT_EQ(must(env.run(store.write_pieces_at("docs/p", over, 2, false)), "write_pieces_at"), model.size());
    EXPECT_EQ(must(env.run(store.read_blob("docs/p")), "read_blob"), model);
    // No bytes at all: the blob stays as it is.
    EXPECT_EQ(must(env.run(store.write_pieces_at("docs/p", BytePieces{}, 0, false)), "write_pieces_at"), model.size());
    ASSERT_TRUE(env.run(store.remove("docs/p")).has_value());
  }

  auto blob = env.run(store.open_blob("docs/a"));
  ASSERT_TRUE(blob.has_value()) << blob.error().message();
  EXPECT_EQ(blob->inner().index(), c.backend);
  std::vector<std::uint8_t> buf(3);
  EXPECT_EQ(blob->read(buf).value(), 3u);
  EXPECT_EQ(text_of(buf), "the");

  auto temp = env.run(store.new_temp_blob());
  ASSERT_TRUE(temp.has_value()) << temp.error().message();
  EXPECT_EQ(temp->inner().index(), c.backend);
  ASSERT_TRUE(write_all_to(*temp, bytes_of("temporary")).has_value());
  ASSERT_TRUE(temp->flush().has_value());
  EXPECT_EQ(must(env.run(store.persist_temp_blob(std::move(*temp), "docs/b", true)), "persist_temp_blob"), 9u);
  EXPECT_EQ(text_of(must(env.run(store.read_blob("docs/b")), "read_blob")), "temporary");
  // One that keeps at most 4 bytes in memory: the same back end's, and a tiered one has moved to
  // its file by the time it holds 9; the blob holds the same bytes either way.
  auto within = env.run(store.new_temp_blob_within(4));
  ASSERT_TRUE(within.has_value()) << within.error().message();
  EXPECT_EQ(within->inner().index(), c.backend);
  ASSERT_TRUE(write_all_to(*within, bytes_of("temporary")).has_value());
  if (const auto* t = std::get_if<tiered::TieredTempBlob>(&within->inner())) {
    EXPECT_FALSE(t->in_memory());
  }
  EXPECT_EQ(must(env.run(store.persist_temp_blob(std::move(*within), "docs/c", false)), "persist_temp_blob"), 9u);
  EXPECT_EQ(text_of(must(env.run(store.read_blob("docs/c")), "read_blob")), "temporary");
  ASSERT_TRUE(env.run(store.remove("docs/c")).has_value());

  auto files = must(env.run(store.get_child_files("docs")), "get_child_files");
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{"docs/a", "docs/b"}));
  EXPECT_EQ(must(env.run(store.get_child_dirs("")), "get_child_dirs"), (std::vector<std::filesystem::path>{"docs"}));

  // A refused path is the back end's error, passed through.
  EXPECT_FALSE(env.run(store.read_blob("../outside")).has_value());

  EXPECT_EQ(some_file_holds(dir / "wd", "nobody may read"), c.plain_on_disk);

  // The batch forms: a removal of many blobs stops at the first failure, every directory gets a
  // result of its own, and a listing of many directories fails with its first failure.
  ASSERT_TRUE(env.run(store.create_dir_all("many/x")).has_value());
  ASSERT_TRUE(env.run(store.create_dir_all("many/y")).has_value());
  for (const char* path : {"many/x/1", "many/x/2", "many/y/3"}) {
    ASSERT_TRUE(env.run(store.write_all(path, std::make_unique<CursorReader>(bytes_of(path)), false)).has_value());
  }
  auto listed = must(env.run(store.get_child_files_of_each({"many/x", "many/y"})), "get_child_files_of_each");
  for (auto& files : listed) std::sort(files.begin(), files.end());
  EXPECT_EQ(listed, (std::vector<std::vector<std::filesystem::path>>{{"many/x/1", "many/x/2"}, {"many/y/3"}}));
  EXPECT_FALSE(env.run(store.get_child_files_of_each({"many/x", "many/none"})).has_value());
  auto stopped = env.run(store.remove_each({"many/x/1", "many/x/none", "many/x/2"}));
  EXPECT_EQ(stopped.removed, 1u);
  EXPECT_FALSE(stopped.result.has_value());
  EXPECT_FALSE(env.run(store.exist("many/x/1")));
  EXPECT_TRUE(env.run(store.exist("many/x/2")));
  auto all = env.run(store.remove_each({"many/x/2", "many/y/3"}));
  EXPECT_EQ(all.removed, 2u);
  EXPECT_TRUE(all.result.has_value());
  ASSERT_TRUE(env.run(store.write_all("many/y/4", std::make_unique<CursorReader>(bytes_of("4")), false)).has_value());
  auto dirs = env.run(store.remove_dirs({"many/x", "many/none", "many/y"}));
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_TRUE(dirs[0].has_value());
  EXPECT_FALSE(dirs[1].has_value());
  EXPECT_FALSE(dirs[2].has_value());  // not empty
  EXPECT_FALSE(env.run(store.exist("many/x")));
  EXPECT_TRUE(env.run(store.exist("many/y/4")));
  ASSERT_TRUE(env.run(store.remove_dir_all("many")).has_value());

  ASSERT_TRUE(env.run(store.remove("docs/b")).has_value());
  ASSERT_TRUE(env.run(store.remove_dir_all("docs")).has_value());
  EXPECT_FALSE(env.run(store.exist("docs")));

  // Shutting down releases the held back end's directory lock.
  env.run(store.shutdown()).release();
  auto again = env.run(DynamicBlobStore::create(
      env.config(dir / "wd", dir / "tmp")
          .dyn_storage_choice(c.backend == 1 ? DynStorageChoice::encrypted(Passphrase("correct horse battery staple"))
                                             : DynStorageChoice::fs())));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  env.run(again->shutdown()).release();
}

TEST(DynamicBlobStoreTest, ThePlainAndTieredChoicesAreServedByTheirStores) {
  std::vector<ChoiceCase> cases;
  cases.push_back({"Fs", DynStorageChoice::fs(), 0, true});
  cases.push_back({"Tiered", DynStorageChoice::tiered(), 2, true});
  for (auto& c : cases) check_choice(c);
}

TEST(DynamicBlobStoreTest, TheEncryptedChoiceIsServedByTheEncryptedStore) {
  ChoiceCase c{"Encrypted", DynStorageChoice::encrypted(Passphrase("correct horse battery staple")), 1, false};
  check_choice(c);
}

// The modes of the blob files under `dir` (the encrypted store's own bookkeeping files left out).
std::vector<unsigned> blob_file_modes(const std::filesystem::path& dir) {
  const std::vector<std::string> own = {std::string(encrypted::kSaltFileName), std::string(encrypted::kStoreLockFileName),
                                        std::string(encrypted::kRegistryFileName),
                                        std::string(encrypted::kRegistryLockFileName), "__zelto_store_lock_file"};
  std::vector<unsigned> modes;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (std::find(own.begin(), own.end(), entry.path().filename().string()) != own.end()) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0) modes.push_back(st.st_mode & 0777);
  }
  return modes;
}

// Blobs of a store made for secrets are created for their owner only, whichever way they are
// written; other stores keep the mode the process's mask gives.
TEST(DynamicBlobStoreTest, AnOwnerOnlyStoreCreatesBlobFilesReadableByTheOwnerAlone) {
  const mode_t previous = ::umask(022);
  for (bool owner_only : {true, false}) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(std::string(owner_only ? "owner only" : "default") + (encrypted ? ", encrypted" : ", plain"));
      testing::StoreEnv env;
      test_support::TempDir dir;
      auto config = env.config(dir / "wd", dir / "tmp");
      config.owner_only = owner_only;
      auto choice = encrypted ? DynStorageChoice::encrypted(Passphrase("correct horse battery staple")) : DynStorageChoice::fs();
      auto created = env.run(DynamicBlobStore::create(std::move(config).dyn_storage_choice(std::move(choice))));
      ASSERT_TRUE(created) << created.error().message();
      auto& store = *created;
      ASSERT_TRUE(env.run(store.write_all("whole", std::make_unique<CursorReader>(bytes_of("whole blob")), true)));
      const auto part = bytes_of("part");
      ASSERT_TRUE(env.run(store.write_all_at("at", part, 0, false)));
      if (owner_only) {
        auto temp = env.run(store.new_temp_blob());
        ASSERT_TRUE(temp);
        ASSERT_TRUE(write_all_to(*temp, bytes_of("temporary")));
        ASSERT_TRUE(env.run(store.persist_temp_blob(std::move(*temp), "persisted", false)));
      }
      const auto modes = blob_file_modes(dir / "wd");
      EXPECT_EQ(modes, std::vector<unsigned>(owner_only ? 3 : 2, owner_only ? 0600u : 0644u));
    }
  }
  ::umask(previous);
}

}  // namespace
}  // namespace zelto::blob_storage
