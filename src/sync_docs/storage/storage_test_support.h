// What the session storage tests share: an instance (runtime, parameter store, executor), a
// temporary persistence directory with its "zelto_replication" root, the doc-sync blob store over
// that root, two peers, and the `sqlite3` / `sqlcipher` tools as outside readers of a database.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend_sqlite3/opening/builder_test_support.h"
#include "blob_storage/config.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "store_backend/metadata.h"
#include "sync_docs/storage/cache.h"
#include "configuration/service_names.h"
#include "sync_docs/metadata/records/protocol_meta.h"
#include "sync_docs/metadata/records/scan_markers.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/storage/layout.h"
#include "sync_docs/storage/repo.h"
#include "test_support/hex.h"
#include "test_support/temp_dir.h"
#include "types/ids/peer_id.h"

namespace zelto::sync_docs::storage::testing {

using backend_sqlite3::testing::CliResult;
using backend_sqlite3::testing::MetricsCapture;
using backend_sqlite3::testing::run_cli;

inline types::PeerId peer(std::uint8_t seed) {
  std::array<std::uint8_t, 33> key{};
  key[0] = 0x02;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return types::PeerId{base::PeerPubkey::from_bytes(key)};
}

// One record in "documents_meta" (under a letter no record uses), committed.
inline runtime::Task<bool> put_record(const ClaimableSessionStorage& storage) {
  auto txn = co_await storage.metadata()->write_transaction();
  if (!txn) co_return false;
  const std::vector<std::uint8_t> null_value{0xF6};
  const std::vector<store_backend::Bytes> components{store_backend::to_bytes("z")};
  const store_backend::Path path(components);
  auto put = co_await txn->documents_meta_mut().put_raw(txn->write_backend(), path, null_value);
  if (!put) co_return false;
  co_return (co_await txn->commit()).has_value();
}

// The number of records in "documents_meta".
inline runtime::Task<std::uint64_t> count_records(const ClaimableSessionStorage& storage) {
  auto txn = co_await storage.metadata()->read_transaction();
  if (!txn || !txn->documents_meta()) co_return 0;
  auto n = co_await txn->backend().count_range(txn->documents_meta()->table(), store_backend::KeyRange::all(),
                                               std::nullopt);
  co_return n.value_or(~std::uint64_t{0});
}

class StorageEnv {
 public:
  // `blob_passphrase`: an encrypted doc-sync blob store rather than plain files.
  explicit StorageEnv(std::optional<std::string> blob_passphrase = std::nullopt) {
    blob_storage::BlobStoreConfig c;
    c.working_dir = root;
    c.temp_dir = tmp / "zelto_tmp";
    c.registry = inst.registry();
    auto choice = blob_passphrase ? blob_storage::DynStorageChoice::encrypted(text_utils::Passphrase(*blob_passphrase))
                                  : blob_storage::DynStorageChoice::fs();
    auto store = inst.run(blob_storage::DynamicBlobStore::create(std::move(c).dyn_storage_choice(std::move(choice))));
    if (!store) ADD_FAILURE() << "blob store: " << store.error().message();
    blob.emplace(std::move(*store));
  }

  std::shared_ptr<const SessionStorageConfig> config(std::optional<std::string> passphrase = std::nullopt,
                                                     const types::PeerId& remote_peer = remote) const {
    std::optional<text_utils::Passphrase> key;
    if (passphrase) key.emplace(*passphrase);
    return SessionStorageConfig::make(types::FullPeerId{local}.to_string(), types::FullPeerId{remote_peer}.to_string(),
                                      root, *blob, std::move(key));
  }

  // Opens (recovering a corrupt database) under a claim of `session`; the claim is let go after.
  std::expected<std::shared_ptr<ClaimableSessionStorage>, StorageError> open(
      const CachedSession& session, std::shared_ptr<const SessionStorageConfig> cfg) {
    return inst.run([&]() -> runtime::Task<std::expected<std::shared_ptr<ClaimableSessionStorage>, StorageError>> {
      auto got = co_await session.get_storage_or_claim();
      if (got.is_storage()) co_return *got.storage();
      co_return co_await session.open_storage_with_corruption_recovery(cfg, *got.claim(), inst.registry());
    }());
  }

  template <class T>
  T run(runtime::Task<T> task) {
    return inst.run(std::move(task));
  }

  std::filesystem::path db_file(const SessionStorageConfig& cfg) const { return cfg.metadata_dir() / "db.sql"; }

  // Runs a script on the session database with the command-line tool, keyed when `key` is set.
  CliResult sql(const SessionStorageConfig& cfg, const std::string& script,
                std::optional<std::string> key = std::nullopt) const {
    std::string full = key ? "PRAGMA key = '" + *key + "';\n" + script : script;
    return run_cli(key ? "sqlcipher" : "sqlite3", db_file(cfg), full);
  }

  // Upper-case hex, as SQL's hex() writes it.
  static std::string upper_hex(std::span<const std::uint8_t> bytes) {
    std::string out = test_support::hex(bytes);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }

  // The hex of the stored key of a one-component metadata path.
  static std::string key_hex(std::string_view component) {
    auto key = store_backend::join_path(store_backend::Path{store_backend::as_bytes(component)});
    return upper_hex(key);
  }

  backend_sqlite3::testing::Instance inst{3};
  test_support::TempDir tmp{"zelto-session-storage"};
  std::filesystem::path root = tmp / "zelto_replication";
  std::optional<blob_storage::DynamicBlobStore> blob;
  static inline const types::PeerId local = peer(1);
  static inline const types::PeerId remote = peer(50);
};

// What a stored session holds for the listing and the cleanup.
struct StoredSession {
  std::optional<std::uint64_t> last_seen;
  std::optional<bool> wildcard{};
  // The protocol version in the stored protocol metadata; none stores no protocol metadata.
  std::optional<std::uint64_t> protocol_version{};
  std::optional<std::uint64_t> last_update_received{};
  // The scan the remote acknowledged, stored as both the sending and the synced record.
  std::optional<metadata::ScanContinuityRecord> synced{};
  std::optional<subscription::SyncQuerySet> remote_subscriptions{};
};

// A repository over the environment's root and blob store, and stored sessions in it.
class RepoEnv : public StorageEnv {
 public:
  RepoEnv() : repo(make_repo()) {}

  // `passphrase`: session databases under that key.
  std::shared_ptr<SessionStorageRepo> make_repo(std::optional<std::string> passphrase = std::nullopt) const {
    std::optional<text_utils::Passphrase> key;
    if (passphrase) key.emplace(*passphrase);
    return std::make_shared<SessionStorageRepo>(SessionStorageRepo::Parts{
        .local_peer_id = local, .local_site_id = std::nullopt, .local_peer_storage_root = root,
        .blob_store = *blob, .service_registry = inst.registry(), .passphrase = std::move(key)});
  }

  // Writes a session storage for `remote` through a repository of its own, so that `repo`
  // meets it only on disk.
  void store(const types::PeerId& remote, const StoredSession& s, std::optional<std::string> passphrase = std::nullopt) {
    auto other = make_repo(std::move(passphrase));
    auto config = other->session_storage_config(remote);
    auto cached = run(other->cache().get_or_create_cached(remote));
    auto storage = open(cached, config);
    ASSERT_TRUE(storage.has_value()) << storage.error().chain_text();
    bool ok = run([&]() -> runtime::Task<bool> {
      auto txn = co_await (*storage)->metadata()->write_transaction();
      if (!txn) co_return false;
      if (s.last_seen && !co_await metadata::set_last_seen(*txn, *s.last_seen)) co_return false;
      if (s.wildcard && !co_await metadata::set_remote_is_wildcard(*txn, *s.wildcard)) co_return false;
      if (s.protocol_version) {
        metadata::ProtocolMeta meta;
        meta.version = *s.protocol_version;
        if (!co_await metadata::set_protocol_meta(*txn, meta)) co_return false;
      }
      if (s.last_update_received && !co_await metadata::set_last_update_received_time(*txn, *s.last_update_received)) {
        co_return false;
      }
      if (s.synced && !co_await metadata::set_last_scan_continuity(*txn, s.synced->seq, s.synced->continuity, true)) {
        co_return false;
      }
      if (s.remote_subscriptions && !co_await metadata::set_remote_subscriptions(*txn, *s.remote_subscriptions)) {
        co_return false;
      }
      co_return (co_await txn->commit()).has_value();
    }());
    ASSERT_TRUE(ok);
  }

  std::shared_ptr<const configuration::ParameterStore> params() const {
    return inst.registry().get<configuration::ParameterStore>();
  }

  bool stored(const types::PeerId& remote) const {
    return std::filesystem::exists(repo->session_storage_config(remote)->metadata_dir() / "db.sql");
  }

  // Every item of one listing.
  std::vector<SessionStreamItem> list() {
    return run([&]() -> runtime::Task<std::vector<SessionStreamItem>> {
      std::vector<SessionStreamItem> out;
      auto stream = repo->session_stream();
      for (int i = 0; i < 100000; ++i) {
        auto item = co_await stream.next();
        if (!item) break;
        out.push_back(std::move(*item));
      }
      co_return out;
    }());
  }

  // The storage of `remote` opened through `repo` and claimed, as a live session holds it.
  std::optional<ClaimedSessionStorage> claim(const types::PeerId& remote, SyncSessionStatus status) {
    auto cached = run(repo->cache().get_or_create_cached(remote));
    auto storage = open(cached, repo->session_storage_config(remote));
    if (!storage) return std::nullopt;
    auto claimed = (*storage)->try_claim();
    if (claimed) claimed->set_status(status);
    return claimed;
  }

  std::shared_ptr<SessionStorageRepo> repo;
};

}  // namespace zelto::sync_docs::storage::testing
