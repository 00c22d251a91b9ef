#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync_docs/storage/layout.h"
#include "sync_docs/storage/storage_test_support.h"

namespace zelto::sync_docs::storage {
namespace {

using testing::StorageEnv;

std::vector<std::uint8_t> layout_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(UpdateFileName, FiveDigitsOfTheIndexModuloOneHundredThousand) {
  struct Case {
    std::string_view prefix;
    std::uint64_t index;
    std::string_view name;
  };
  const Case cases[] = {
      {kInboundPrefix, 0, "inbound_00000"},       {kInboundPrefix, 7, "inbound_00007"},
      {kInboundPrefix, 100000, "inbound_00000"},  {kInboundPrefix, 123456, "inbound_23456"},
      {kOutboundPrefix, 99999, "outbound_99999"}, {kOutboundPrefix, 18446744073709551615ull, "outbound_51615"},
  };
  for (const auto& c : cases) EXPECT_EQ(update_file_name(c.prefix, message::UpdateFileIndex(c.index)), c.name) << c.index;
}

TEST(SessionStorageConfig, JoinsTheMetadataDirectoryAndTheBlobDirectory) {
  StorageEnv env;
  auto cfg = env.config();
  const auto local = types::FullPeerId{StorageEnv::local}.to_string();
  const auto remote = types::FullPeerId{StorageEnv::remote}.to_string();
  EXPECT_EQ(cfg->metadata_dir(), env.root / local / remote);
  EXPECT_EQ(cfg->blob_dir().string(), local + "/" + remote);
  EXPECT_EQ(cfg->remote_peer_text(), remote);
  // With plain files the update files and the database share one directory.
  EXPECT_EQ(env.blob->working_dir() / cfg->blob_dir(), cfg->metadata_dir());
}

// A file of the same name left by an index 100000 apart (or by a transfer cut short) must not
// lend its tail to the next file: on plain and on encrypted blob stores alike.
TEST(UpdateFile, CreatingReplacesALeftoverOfTheSameName) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted blob store" : "plain blob store");
    StorageEnv env(encrypted ? std::optional<std::string>("blob secret") : std::nullopt);
    auto cfg = env.config();
    ASSERT_TRUE(env.run(env.blob->create_dir_all(cfg->blob_dir())).has_value());
    const UpdateFile first(*env.blob, cfg->blob_dir() / update_file_name(kInboundPrefix, message::UpdateFileIndex(5)));
    const UpdateFile second(*env.blob, cfg->blob_dir() / update_file_name(kInboundPrefix, message::UpdateFileIndex(100005)));
    ASSERT_EQ(first.path(), second.path());

    const auto long_bytes = layout_bytes_of("the first file, long and never finished");
    ASSERT_TRUE(env.run(first.create()).has_value());
    ASSERT_TRUE(env.run(first.write_at(long_bytes, 0, false)).has_value());

    const auto short_bytes = layout_bytes_of("second");
    ASSERT_TRUE(env.run(second.create()).has_value());
    EXPECT_EQ(env.run(second.size()), std::optional<std::uint64_t>(0));
    ASSERT_TRUE(env.run(second.write_at(short_bytes, 0, false)).has_value());
    auto read = env.run(env.blob->read_blob(second.path()));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, short_bytes);
  }
}

TEST(SessionStorageConfig, DeleteAllRemovesTheDatabaseAndTheUpdateDirectory) {
  StorageEnv env;
  auto cfg = env.config();
  auto session = CachedSession::make_default();
  {
    auto storage = env.open(session, cfg);
    ASSERT_TRUE(storage.has_value()) << storage.error().debug();
    ASSERT_TRUE(env.run(env.blob->write_all_at(cfg->blob_dir() / "outbound_00001", layout_bytes_of("x"), 0, false)));
  }
  EXPECT_EQ(env.run(cfg->metadata_db_exists()), store_backend::Result<bool>(true));
  auto deleted = env.run(cfg->do_delete_all());
  ASSERT_TRUE(deleted.has_value()) << deleted.error().debug();
  EXPECT_EQ(env.run(cfg->metadata_db_exists()), store_backend::Result<bool>(false));
  EXPECT_FALSE(std::filesystem::exists(env.blob->working_dir() / cfg->blob_dir()));
}

// Both steps run whatever the first one did; the combined error lists what failed, one line
// each, the database first.
TEST(SessionStorageConfig, DeleteAllTriesBothStepsAndCombinesTheFailures) {
  StorageEnv env;
  auto cfg = env.config();
  const std::string expected_message =
      "SessionStorage for remote peer " + cfg->remote_peer_text() + " failed to delete_all()";

  // The database is still open (in use); the directory goes all the same.
  auto session = CachedSession::make_default();
  auto storage = env.open(session, cfg);
  ASSERT_TRUE(storage.has_value()) << storage.error().debug();
  auto deleted = env.run(cfg->do_delete_all());
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().message(), expected_message);
  ASSERT_EQ(deleted.error().chain().size(), 2u);
  EXPECT_EQ(deleted.error().chain()[1].message, "BackendInUse");
  EXPECT_FALSE(std::filesystem::exists(env.blob->working_dir() / cfg->blob_dir()));

  // Now the directory is already gone as well: two lines, the database's first.
  deleted = env.run(cfg->do_delete_all());
  ASSERT_FALSE(deleted.has_value());
  const std::string cause = deleted.error().chain()[1].message;
  const auto newline = cause.find('\n');
  ASSERT_NE(newline, std::string::npos) << cause;
  EXPECT_EQ(cause.substr(0, newline), "BackendInUse");
  EXPECT_TRUE(cause.substr(newline + 1).starts_with("Io(")) << cause;
  EXPECT_EQ(cause.find('\n', newline + 1), std::string::npos) << cause;
}

}  // namespace
}  // namespace zelto::sync_docs::storage
