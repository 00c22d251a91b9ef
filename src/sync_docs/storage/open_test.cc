/*
 * Runs session storage opening against real database files: stamping a fresh one, handling other
 * stored versions, recovering a damaged one and refusing an unreadable encrypted one. Each test
 * opens a storage through a CachedSession and lets it go at the end of a block, so that the
 * database is no longer held when its file is edited or overwritten. It then opens again through a
 * new session and checks the result with SQL, the recovery counter and the files left on disk. The
 * helpers at the top supply the version query, the counter reading, a stored record and the
 * damage.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "sync_docs/diagnostics/metrics.h"
#include "sync_docs/storage/metadata_version.h"
#include "sync_docs/storage/storage_test_support.h"

namespace zelto::sync_docs::storage {
namespace {

using testing::MetricsCapture;
using testing::StorageEnv;

std::vector<std::uint8_t> open_bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Hex, because it is spliced into X'...' blob literals. It has to stay above kReadBack, which is
// built from it during static initialization in order of definition.
const std::string kVersionKey = StorageEnv::key_hex(kMetadataVersionKey);
const std::string kReadBack = "SELECT hex(v) FROM __meta WHERE k = X'" + kVersionKey +
                              "';\nSELECT count(*) FROM documents_meta;\n";

// Reads only the series labelled with this cause. The tests compare it with a value taken just
// before the open under test, so earlier counts don't matter.
std::uint64_t recoveries(const MetricsCapture& m) {
  return m.counter(diagnostics::sync_metrics::METADATA_CORRUPT_RECOVERIES_INFO.key, {{"cause", "metadata_corrupt"}});
}

// A failed ASSERT here returns from this helper only; the calling test records the failure but
// runs on.
void put_record(StorageEnv& env, const ClaimableSessionStorage& storage) {
  ASSERT_TRUE(env.run(testing::put_record(storage)));
}

// Opening with in and out but without trunc keeps the rest of the file: only the first 100 bytes,
// the size of the SQLite header, are replaced. A missing file is not created in this mode, so the
// ASSERT catches a wrong path.
void overwrite_header(const std::filesystem::path& file) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.good()) << file;
  const std::string garbage(100, '\x5a');
  f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST(SessionStorageOpen, AFreshDatabaseIsStampedWithTheCurrentVersion) {
  for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("session key")}) {
    SCOPED_TRACE(key ? "encrypted" : "plain");
    StorageEnv env;
    auto cfg = env.config(key);
    auto session = CachedSession::make_default();
    {
      auto storage = env.open(session, cfg);
      ASSERT_TRUE(storage.has_value()) << storage.error().debug();
      EXPECT_EQ(session.live_storage(), *storage) << "published to the cache entry";
    }
    // The block above held the last strong reference, so the cache entry must not keep the storage
    // alive by itself.
    EXPECT_EQ(session.live_storage(), nullptr) << "published weakly";
    auto read = env.sql(*cfg, kReadBack, key);
    EXPECT_EQ(read.exit_code, 0) << read.output;
    EXPECT_EQ(read.output, "63563237\n0");  // the CBOR text "V27", and an empty table
    if (key) {
      auto unkeyed = env.sql(*cfg, "SELECT count(*) FROM __meta;");
      EXPECT_NE(unkeyed.exit_code, 0) << "readable without the key: " << unkeyed.output;
    }
  }
}

// An older layout is migrated (a record no step knows stays); a missing, unknown or undecodable
// version empties the table; either way the current version is stamped in the same transaction.
TEST(SessionStorageOpen, AnyOtherStoredVersionEndsAtTheCurrentOne) {
  // An empty update leaves the stamped version alone. rows_after is the expected count of
  // documents_meta, where one record was put before the edit.
  struct Case {
    std::string name;
    std::string update;  // SQL that puts the stored version in place
    std::string rows_after;
  };
  // The stored value is CBOR: 63 opens a text of three bytes, so 63563230 reads as 'V', '2', '0'.
  // 62 opens a text of two, 181B is the integer 27, and a lone FF is a break code with no item to
  // end.
  const std::string set = "UPDATE __meta SET v = X'";
  const std::string where = "' WHERE k = X'" + kVersionKey + "';";
  const Case cases[] = {
      {"current", "", "1"},
      {"missing", "DELETE FROM __meta WHERE k = X'" + kVersionKey + "';", "0"},
      {"older layout", set + "63563230" + where, "1"},   // "V20"
      {"newer layout", set + "63563238" + where, "0"},   // "V28"
      {"unknown text", set + "625633" + where, "0"},     // "V3"
      {"not a text", set + "181B" + where, "0"},         // 27
      {"not CBOR", set + "FF" + where, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorageEnv env;
    auto cfg = env.config();
    {
      auto session = CachedSession::make_default();
      auto storage = env.open(session, cfg);
      ASSERT_TRUE(storage.has_value()) << storage.error().debug();
      put_record(env, **storage);
    }
    if (!c.update.empty()) {
      auto edited = env.sql(*cfg, c.update);
      ASSERT_EQ(edited.exit_code, 0) << edited.output;
    }
    {
      // A new session has no storage published yet, so this open has to read the edited version
      // from disk.
      auto session = CachedSession::make_default();
      auto storage = env.open(session, cfg);
      ASSERT_TRUE(storage.has_value()) << storage.error().debug();
    }
    auto read = env.sql(*cfg, kReadBack);
    EXPECT_EQ(read.output, "63563237\n" + c.rows_after);
  }
}

TEST(SessionStorageOpen, ADamagedPlainDatabaseIsDeletedCountedAndReopened) {
  MetricsCapture metrics;
  StorageEnv env;
  auto cfg = env.config();
  {
    auto session = CachedSession::make_default();
    auto storage = env.open(session, cfg);
    ASSERT_TRUE(storage.has_value()) << storage.error().debug();
    put_record(env, **storage);
    // An update file beside the metadata, to show that recovery clears the blob directory as well
    // as the database.
    ASSERT_TRUE(env.run(env.blob->write_all_at(cfg->blob_dir() / "inbound_00001", open_bytes_of("x"), 0, false)));
  }
  overwrite_header(env.db_file(*cfg));
  const auto before = recoveries(metrics);

  auto session = CachedSession::make_default();
  auto storage = env.open(session, cfg);
  ASSERT_TRUE(storage.has_value()) << storage.error().debug();
  EXPECT_EQ(recoveries(metrics), before + 1);
  EXPECT_FALSE(std::filesystem::exists(env.blob->working_dir() / cfg->blob_dir() / "inbound_00001"));
  // Lets the reopened storage go before SQL reads the file. The count of 0 shows that the earlier
  // record went with the damaged database.
  storage->reset();
  EXPECT_EQ(env.sql(*cfg, kReadBack).output, "63563237\n0");
}

// A recovery whose deletion fails stops there: no count, no second open, the error returned.
TEST(SessionStorageOpen, ARecoveryWhoseDeletionFailsIsNotCounted) {
  MetricsCapture metrics;
  StorageEnv env("blob secret");  // update files apart from the database
  auto cfg = env.config();
  {
    auto session = CachedSession::make_default();
    auto storage = env.open(session, cfg);
    ASSERT_TRUE(storage.has_value()) << storage.error().debug();
  }
  // With the update directory already gone, the delete_all() inside the recovery fails. The
  // database lies elsewhere, so its file is still there to be damaged next.
  ASSERT_TRUE(env.run(env.blob->remove_dir_all(cfg->blob_dir())).has_value());
  overwrite_header(env.db_file(*cfg));
  const auto before = recoveries(metrics);

  auto session = CachedSession::make_default();
  auto storage = env.open(session, cfg);
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error().message(),
            "SessionStorage for remote peer " + cfg->remote_peer_text() + " failed to delete_all()");
  EXPECT_EQ(recoveries(metrics), before);
  EXPECT_EQ(session.live_storage(), nullptr);
}

// Under a passphrase a header that does not decrypt means a key that does not fit (or a header
// nobody can tell from one): the open fails and every byte stays where it was.
TEST(SessionStorageOpen, UnderAPassphraseAnUnreadableHeaderDeletesNothing) {
  // open_key is used for the second open only; the storage is always created under "the key". One
  // case therefore varies the key and the other the header.
  struct Case {
    std::string name;
    std::string open_key;
    bool damage_header;
  };
  const Case cases[] = {{"wrong key", "not the key", false}, {"damaged header", "the key", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsCapture metrics;
    StorageEnv env;
    {
      auto session = CachedSession::make_default();
      auto storage = env.open(session, env.config("the key"));
      ASSERT_TRUE(storage.has_value()) << storage.error().debug();
      put_record(env, **storage);
      ASSERT_TRUE(env.run(
          env.blob->write_all_at(env.config()->blob_dir() / "inbound_00001", open_bytes_of("x"), 0, false)));
    }
    auto cfg = env.config(c.open_key);
    std::vector<char> original;
    // The whole file is kept before the damage, so that it can be put back for the final read.
    if (c.damage_header) {
      std::ifstream in(env.db_file(*cfg), std::ios::binary);
      original.assign(std::istreambuf_iterator<char>(in), {});
      overwrite_header(env.db_file(*cfg));
    }
    const auto before = recoveries(metrics);

    auto session = CachedSession::make_default();
    auto storage = env.open(session, cfg);
    ASSERT_FALSE(storage.has_value());
    EXPECT_NE(storage.error().chain_text().find("wrong encryption key"), std::string::npos) << storage.error().chain_text();
    // The same overwritten header that starts a recovery in a plain database must be reported here
    // as a key error and not as corruption.
    EXPECT_FALSE(storage.error().chain_is_corruption());
    EXPECT_EQ(recoveries(metrics), before);
    EXPECT_TRUE(std::filesystem::exists(env.blob->working_dir() / cfg->blob_dir() / "inbound_00001"));
    ASSERT_TRUE(std::filesystem::exists(env.db_file(*cfg)));

    if (c.damage_header) {
      std::ofstream out(env.db_file(*cfg), std::ios::binary | std::ios::trunc);
      out.write(original.data(), static_cast<std::streamsize>(original.size()));
    }
    auto read = env.sql(*cfg, "SELECT count(*) FROM documents_meta;", "the key");
    EXPECT_EQ(read.output, "1") << "the record is still there under the right key";
  }
}

}  // namespace
}  // namespace zelto::sync_docs::storage
