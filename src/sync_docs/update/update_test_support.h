// Two peers in one process for the tests that follow an update from one to the other: each has
// its own runtime and registry (parameter store, executor, a stand-in identity source), a
// document store on SQLite, the doc-sync blob store and a session storage for the other peer.
// Update files move between them as bytes (what the stream would carry), and both stores are
// read back as JSON per collection to compare. The update machinery itself (documents peers,
// creation, integration, acknowledgement) is driven by the tests over these pieces.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "auth/permissions/compiled_permission.h"
#include "auth/permissions_certificate/registry.h"
#include "backend_sqlite3/opening/builder_test_support.h"
#include "blob_storage/config.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "logging/panic.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/write/write_policy.h"
#include "runtime/channel.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "sync_docs/storage/cache.h"
#include "sync_docs/storage/layout.h"
#include "sync_docs/storage/session_storage.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"
#include "types/ids/document_id.h"
#include "types/ids/peer_id.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql_shared/mutators.h"

namespace zelto::sync_docs::update::testing {

using LumePeerStore = lume_peer_store::lume_peer_store::LumePeerStore;

// A peer id from one seed byte (a valid compressed-key shape, distinct per seed).
inline types::PeerId peer_id(std::uint8_t seed) {
  std::array<std::uint8_t, 33> key{};
  key[0] = 0x02;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return types::PeerId{base::PeerPubkey::from_bytes(key)};
}

// Read and write of every document.
inline auth::Permission everything() {
  auth::Permission p;
  p.read.everything = true;
  p.write.everything = true;
  return p;
}

// Read and write limited to whole collections.
inline auth::Permission collections(std::vector<std::string> readable, std::vector<std::string> writable) {
  auth::Permission p;
  for (auto& c : readable) p.read.queries_by_collection[c] = {"true"};
  for (auto& c : writable) p.write.queries_by_collection[c] = {"true"};
  return p;
}

[[noreturn]] inline void unused_identity_call() {
  zelto::panic("an update test called a part of the stand-in identity that it does not provide");
}

// The local identity as the update machinery reads it: the peer id, the site id, the local
// permission and the permissions granted to other peers (settable while a test runs; a change
// is announced to the subscribers of permission changes).
class FakeIdentity final : public auth::identity_source::IdentitySourceIfc {
 public:
  FakeIdentity(types::PeerId id, std::uint64_t site) : id_(std::move(id)), site_(site) {}

  void set_local_permission(auth::Permission p) {
    std::lock_guard lock(mutex_);
    local_ = std::move(p);
  }
  void set_peer_permission(const types::PeerId& peer, auth::Permission p) {
    std::lock_guard lock(mutex_);
    peers_.insert_or_assign(peer, std::move(p));
  }

  runtime::Task<shutdown::Residue> shutdown() const override { co_return shutdown::Residue(); }
  std::uint64_t current_site_id() const override { return site_; }
  runtime::watch::Receiver<std::uint64_t> site_id() const override { return site_cell_.first.subscribe(); }
  types::PeerId peer_id() const override { return id_; }
  std::optional<std::string> user_id() const override { return std::nullopt; }
  tlv::TLV peer_public_key_tlv() const override { unused_identity_call(); }
  runtime::watch::Receiver<base::PeerPubkey> peer_public_key() const override { unused_identity_call(); }
  std::optional<auth::identity_source::CertificateResolver> get_cert_resolver(
      std::vector<std::vector<std::uint8_t>>) const override {
    unused_identity_call();
  }
  const std::string& app_id() const override { return app_id_; }
  std::expected<std::vector<std::uint8_t>, auth::AuthClientError> x509_public_key() const override {
    unused_identity_call();
  }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::X509Config>>> x509() const override {
    unused_identity_call();
  }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::WebConfig>>> web() const override {
    unused_identity_call();
  }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::link::ZsoqCertificateConfig>>>
  zsoq_certificate_chain() const override {
    unused_identity_call();
  }
  auth::Permission local_permission() const override {
    std::lock_guard lock(mutex_);
    return local_;
  }
  auth::client::IdentityType identity_type() const override { return auth::client::IdentityType::OfflinePlayground; }
  runtime::Task<void> set_and_sign_peer_info(std::vector<std::uint8_t>) const override { unused_identity_call(); }
  runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>> signed_peer_metadata() const override {
    unused_identity_call();
  }
  runtime::watch::Receiver<std::optional<auth::keys::SignedInfo>> signed_identity_service_metadata() const override {
    unused_identity_call();
  }
  runtime::Task<void> force_login_refresh(auth::client::RejectionReason) const override { co_return; }
  std::optional<auth::identity_data::IdentityData> default_identity_data() const override { return std::nullopt; }
  std::optional<std::vector<std::uint8_t>> default_identity_data_encoded() const override { return std::nullopt; }
  runtime::watch::Receiver<std::optional<auth::client::Identity<auth::InBandConfig>>> in_band() const override {
    unused_identity_call();
  }
  runtime::watch::Receiver<std::vector<auth::keys::RemotePeerKey>> in_band_verifying_keys() const override {
    unused_identity_call();
  }
  auth::keys::Signature peer_key_sign(auth::keys::SignaturePurpose, std::span<const std::uint8_t>) const override {
    unused_identity_call();
  }
  std::expected<auth::keys::SignedInfo, auth::AuthClientError> verify_identity_service_metadata(
      std::span<const std::uint8_t>) const override {
    unused_identity_call();
  }
  void set_validity_listener(std::shared_ptr<const auth::client::SdkValidityListener>) const override {
    unused_identity_call();
  }
  runtime::Task<std::expected<void, auth::AuthClientError>> login(auth::identity_source::Credentials,
                                                                  std::string) const override {
    unused_identity_call();
  }
  runtime::Task<std::expected<void, auth::AuthClientError>> logout() const override { unused_identity_call(); }
  runtime::Task<void> set_login_provider(std::shared_ptr<const auth::client::SdkLoginProvider>) const override {
    unused_identity_call();
  }
  bool is_login_provider_set() const override { return false; }
  runtime::Task<std::expected<void, auth::AuthClientError>> set_peer_key(std::vector<std::uint8_t>) const override {
    unused_identity_call();
  }
  runtime::Task<std::expected<void, auth::AuthClientError>> reset_peer_key_identity() const override {
    unused_identity_call();
  }
  // A peer no test granted anything gets nothing.
  runtime::Task<std::optional<auth::PeerPermissions>> get_peer_permissions(base::PeerPubkey peer) const override {
    auth::Permission p;
    {
      std::lock_guard lock(mutex_);
      auto it = peers_.find(types::PeerId{peer});
      if (it != peers_.end()) p = it->second;
    }
    co_return make_peer_permissions(std::move(p));
  }
  runtime::Task<auth::PermissionsChangeReceiver> subscribe_to_permission_changes() const override {
    unused_identity_call();
  }
  runtime::Task<std::expected<void, auth::PermissionRegistryError>> add_permission_certificate(
      std::vector<std::uint8_t>) const override {
    unused_identity_call();
  }
  runtime::Task<bool> is_grom_peer(base::PeerPubkey) const override { co_return false; }
  std::mutex& zelto_metadata_mutex() const override { unused_identity_call(); }
  types::ZeltoMetadata& zelto_metadata() const override { unused_identity_call(); }

  // How a granted permission reaches the machinery; the compiled form is the permission
  // module's own.
  static std::optional<auth::PeerPermissions> make_peer_permissions(auth::Permission p) {
    auto compiled = auth::CompiledPermission::create(p);
    EXPECT_TRUE(compiled.has_value()) << "a test's permission does not compile";
    if (!compiled) return std::nullopt;
    return auth::PeerPermissions{*compiled, std::make_shared<const auth::Permission>(std::move(p))};
  }

 private:
  types::PeerId id_;
  std::uint64_t site_;
  std::string app_id_ = "zelto-update-test";
  std::pair<runtime::watch::Sender<std::uint64_t>, runtime::watch::Receiver<std::uint64_t>> site_cell_ =
      runtime::watch::channel<std::uint64_t>(site_);
  mutable std::mutex mutex_;
  auth::Permission local_ = everything();
  std::map<types::PeerId, auth::Permission> peers_;
};

// Documents of one store as JSON, by collection and then by id text (live documents only).
using StoreDump = std::map<std::string, std::map<std::string, std::string>>;

// One peer: runtime and registry, store, blob store, and the session storage for `remote`.
class Side {
 public:
  Side(std::string name, std::uint8_t seed, std::uint8_t remote_seed)
      : tmp("zelto-update-" + name), name_(std::move(name)), id(peer_id(seed)), remote(peer_id(remote_seed)), inst(3) {
    identity = std::make_shared<FakeIdentity>(id, seed);
    registry = inst.registry();
    (void)registry.register_service(auth::identity_source::IdentitySource(identity));
    open_store();
    blob_storage::BlobStoreConfig c;
    c.working_dir = root();
    c.temp_dir = tmp / "zelto_tmp";
    c.registry = registry;
    auto store = inst.run(blob_storage::DynamicBlobStore::create(
        std::move(c).dyn_storage_choice(blob_storage::DynStorageChoice::fs())));
    if (!store) ADD_FAILURE() << name_ << " blob store: " << store.error().message();
    blob.emplace(std::move(*store));
    open_session_storage();
  }
  ~Side() { close(); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  const std::string& name() const noexcept { return name_; }
  std::filesystem::path root() const { return tmp / "zelto_replication"; }
  std::filesystem::path store_dir() const { return tmp / "store"; }

  template <class T>
  T run(runtime::Task<T> task) {
    return inst.run(std::move(task));
  }

  // The session storage claimed for one session; the claim is let go when it is dropped.
  storage::ClaimedSessionStorage claim() { return run(session_storage->claim()); }

  // Drops the store and the session storage and opens both again from their files (what a
  // restart of the process sees).
  void reopen() {
    close();
    open_store();
    open_session_storage();
  }

  // ---- writes, each its own committed store transaction

  void put(std::string_view collection, std::string_view id, std::string_view json) {
    write([&](lume_peer_store::collection::Collection& c,
              lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
      auto value = types::Value::from_json_str(json);
      EXPECT_TRUE(value.has_value()) << json;
      if (!value) co_return false;
      auto r = co_await c.insert_value_with_strategy(txn, doc_id(id), std::move(*value),
                                                     lume_peer_store::collection::WriteStrategy::UpdateAll);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      co_return r.has_value();
    }, collection);
  }
  void remove(std::string_view collection, std::string_view id) {
    write([&](lume_peer_store::collection::Collection& c,
              lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
      auto r = co_await c.remove(txn, doc_id(id));
      EXPECT_TRUE(r.has_value()) << r.error().message();
      co_return r.has_value();
    }, collection);
  }
  // Adds `amount` to the counter at `field` (creating the document when missing).
  void count(std::string_view collection, std::string_view id, std::string_view field, double amount) {
    write([&](lume_peer_store::collection::Collection& c,
              lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
      zql_shared::MapMutators m;
      m.emplace(std::string(field), zql_shared::Mutator{zql_shared::mutators::IncrementCounter{amount}});
      auto r = co_await c.exec_mutation(txn, doc_id(id), std::move(m),
                                        zql::resolver::modification::ConflictStrategy::UpdateAll,
                                        crdt::CRDTVersion::V6);
      EXPECT_TRUE(r.has_value()) << r.error().message();
      co_return r.has_value();
    }, collection);
  }

  // ---- reads

  // The live documents of these collections, each as untyped JSON with its id.
  StoreDump dump(const std::vector<std::string>& names) {
    return run([&]() -> runtime::Task<StoreDump> {
      StoreDump out;
      auto txn = co_await store->read_transaction();
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return out;
      for (const auto& name : names) {
        auto& docs = out[name];
        auto c = lume_peer_store::traits::collection(*store, name);
        if (!c) continue;
        auto stream = co_await c->documents(*txn);
        EXPECT_TRUE(stream.has_value()) << name;
        if (!stream) continue;
        auto all = co_await stream->collect();
        EXPECT_TRUE(all.has_value()) << name;
        if (!all) continue;
        for (const auto& d : *all) docs[d.id().to_string()] = types::to_json_string(d.to_untyped_value_with_id_transient());
      }
      co_return out;
    }());
  }

  // The bytes of a file of this peer's blob store (under its replication root).
  std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    auto bytes = run(blob->read_blob(path));
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
  }
  // Writes `bytes` as a whole file of this peer's blob store.
  void write_file(const storage::UpdateFile& file, std::span<const std::uint8_t> bytes) {
    EXPECT_TRUE(run(file.create()).has_value());
    EXPECT_TRUE(run(file.write_at(bytes, 0, true)).has_value());
  }

  static types::DocumentId doc_id(std::string_view id) { return *types::DocumentId::try_from_untrusted_str(id); }

 private:
  template <class F>
  void write(F body, std::string_view collection) {
    bool ok = run([&]() -> runtime::Task<bool> {
      auto txn = co_await store->write_transaction(store_write_transaction_context::WriteTransactionContext(
          store_write_transaction_context::TxnOriginator::user()));
      EXPECT_TRUE(txn.has_value());
      if (!txn) co_return false;
      auto c = lume_peer_store::traits::collection(*store, std::string(collection));
      EXPECT_TRUE(c.has_value());
      if (!c) co_return false;
      if (!co_await body(*c, *txn)) co_return false;
      auto committed = co_await std::move(*txn).commit();
      EXPECT_TRUE(committed.has_value());
      co_return committed.has_value();
    }());
    EXPECT_TRUE(ok) << name_ << ": write to " << collection;
  }

  void open_store() {
    auto opened = run(LumePeerStore::open(store_dir(), id_site(), std::nullopt, registry, shutdown_.new_weak_keepalive()));
    ASSERT_TRUE(opened.has_value()) << name_ << " store: " << opened.error().message();
    store.emplace(std::move(*opened));
  }
  void open_session_storage() {
    config = storage::SessionStorageConfig::make(types::FullPeerId{id}.to_string(), types::FullPeerId{remote}.to_string(),
                                                 root(), *blob, std::nullopt);
    auto session = storage::CachedSession::make_default();
    auto opened = run([&]() -> runtime::Task<std::expected<std::shared_ptr<storage::ClaimableSessionStorage>,
                                                           storage::StorageError>> {
      auto got = co_await session.get_storage_or_claim();
      if (got.is_storage()) co_return *got.storage();
      co_return co_await session.open_storage_with_corruption_recovery(config, *got.claim(), registry);
    }());
    ASSERT_TRUE(opened.has_value()) << name_ << " session storage";
    session_storage = std::move(*opened);
  }
  void close() {
    session_storage.reset();
    store.reset();
  }
  std::uint64_t id_site() const { return identity->current_site_id(); }

 public:
  // First, so that it goes last: after the runtime and whatever its tasks still hold open.
  test_support::TempDir tmp;

 private:
  std::string name_;

 public:
  types::PeerId id;
  types::PeerId remote;
  backend_sqlite3::testing::Instance inst;
  std::shared_ptr<FakeIdentity> identity;
  service_registry::ServiceRegistry registry;
  shutdown::ShutdownCompletionHandle shutdown_;
  std::optional<LumePeerStore> store;
  std::optional<blob_storage::DynamicBlobStore> blob;
  std::shared_ptr<const storage::SessionStorageConfig> config;
  std::shared_ptr<storage::ClaimableSessionStorage> session_storage;
};

// Two peers that sync with each other: A (seed 1) and B (seed 2), each allowed everything by
// the other unless a test says otherwise.
struct TwoSides {
  TwoSides() {
    a.identity->set_peer_permission(b.id, everything());
    b.identity->set_peer_permission(a.id, everything());
  }
  Side a{"a", 1, 2};
  Side b{"b", 2, 1};
};

}  // namespace zelto::sync_docs::update::testing
