// Two peers in one process for the tests that follow an update from one to the other: each has
// its own runtime and registry (parameter store, executor, a stand-in identity source), a
// document store on SQLite, the doc-sync blob store and a session storage for the other peer.
// Update files move between them as bytes (what the stream would carry), and both stores are
// read back as JSON per collection to compare. The update machinery itself (documents peers,
// creation, integration, acknowledgement) is driven by the tests over these pieces.
//
// The benchmarks of the update machinery (bench/sync_update_bench.cc) run over the same pieces:
// with ZELTO_UPDATE_SUPPORT_BENCH defined nothing here needs GoogleTest, and a step that fails
// ends the run instead of failing a test.
#pragma once

#include <stdlib.h>

#include <sstream>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "auth/identity_source.h"
#include "auth/permissions/compiled_permission.h"
#include "auth/permissions_certificate/registry.h"
#include "configuration/host_test_support.h"
#include "configuration/persistable_file.h"
#include "configuration/store.h"
#include "runtime/runtime.h"
#include "utils/task_executor.h"
#include "blob_storage/config.h"
#include "blob_storage/dynamic/dynamic_blob_store.h"
#include "logging/panic.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/write/write_policy.h"
#include "runtime/channel.h"
#include "shutdown/coordinated_shutdown.h"
#include "store/document.h"
#include "sync_docs/documents_peer/documents_peer.h"
#include "sync_docs/local_subscriptions/local_subscriptions.h"
#include "sync_docs/message/doc_message.h"
#include "sync_docs/metadata/session_metadata.h"
#include "sync_docs/metadata/session_state.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/record/writer.h"
#include "sync_docs/storage/cache.h"
#include "sync_docs/update/create/create.h"
#include "sync_docs/update/create/trigger.h"
#include "sync_docs/update/integrate/receive.h"
#include "sync_docs/storage/layout.h"
#include "sync_docs/storage/session_storage.h"
#include "types/ids/document_id.h"
#include "types/ids/peer_id.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql_shared/mutators.h"

#if defined(ZELTO_UPDATE_SUPPORT_BENCH)
namespace zelto::sync_docs::update::testing::detail {
// A failed step of a benchmark: the message, then the end of the run.
class Failure {
 public:
  explicit Failure(const char* what) { os_ << "update benchmark step failed: " << what << " "; }
  Failure(const Failure&) = delete;
  template <class T>
  Failure& operator<<(const T& v) {
    os_ << v;
    return *this;
  }
  [[noreturn]] ~Failure() { zelto::panic(os_.str()); }

 private:
  std::ostringstream os_;
};
}  // namespace zelto::sync_docs::update::testing::detail
#define ZELTO_UPDATE_CHECK(cond) \
  if (cond) {                    \
  } else                         \
    ::zelto::sync_docs::update::testing::detail::Failure(#cond)
#else
#include <gtest/gtest.h>
#define ZELTO_UPDATE_CHECK(cond) EXPECT_TRUE(cond)
#endif

namespace zelto::sync_docs::update::testing {

// A directory of its own under $TMPDIR (or /tmp), removed with everything in it at the end.
class OwnedDir {
 public:
  explicit OwnedDir(std::string_view tag) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) zelto::panic("no temporary directory for an update test");
    path_ = std::filesystem::canonical(pattern);
  }
  ~OwnedDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  OwnedDir(const OwnedDir&) = delete;
  OwnedDir& operator=(const OwnedDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// A runtime with the services a store and a session need: the parameter store and the task
// executor in a registry of its own.
class Host : public configuration::test_host::Host {
 public:
  using configuration::test_host::Host::Host;

  template <class T>
  void set(std::string_view name, T value) {
    ZELTO_UPDATE_CHECK(try_set<T>(name, std::move(value))) << name;
  }
};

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
  // Nothing here changes a granted permission after the fact, so the changes never come; the
  // receiver still ends when the identity does.
  runtime::Task<auth::PermissionsChangeReceiver> subscribe_to_permission_changes() const override {
    co_return permission_changes_.subscribe();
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
    ZELTO_UPDATE_CHECK(compiled.has_value()) << "a test's permission does not compile";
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
  runtime::broadcast::Sender<auth::PermissionsChange> permission_changes_ =
      runtime::broadcast::channel<auth::PermissionsChange>(16).first;
};

// Documents of one store as JSON, by collection and then by id text (live documents only).
using StoreDump = std::map<std::string, std::map<std::string, std::string>>;

// One peer: runtime and registry, store, blob store, and the session storage for `remote`.
class Side {
 public:
  // Under `dir` when given (it outlives the side: a process that reopens it, or a child process
  // that works in it), else under a temporary directory of its own. On a runtime of its own
  // unless `on` names one that the test drives (a virtual clock's).
  Side(std::string name, std::uint8_t seed, std::uint8_t remote_seed, std::filesystem::path dir = {},
       std::optional<configuration::test_host::Host::External> on = std::nullopt)
      : owned_(dir.empty() ? std::optional<OwnedDir>(std::in_place, "zelto-update-" + name) : std::nullopt),
        base_(dir.empty() ? owned_->path() : std::move(dir)),
        name_(std::move(name)),
        id(peer_id(seed)),
        remote(peer_id(remote_seed)),
        inst(3, std::move(on)) {
    std::filesystem::create_directories(base_);
    identity = std::make_shared<FakeIdentity>(id, seed);
    registry = inst.registry();
    (void)registry.register_service(auth::identity_source::IdentitySource(identity));
    open_store();
    blob_storage::BlobStoreConfig c;
    c.working_dir = root();
    c.temp_dir = base_ / "zelto_tmp";
    c.registry = registry;
    auto store = inst.run(blob_storage::DynamicBlobStore::create(
        std::move(c).dyn_storage_choice(blob_storage::DynStorageChoice::fs())));
    ZELTO_UPDATE_CHECK(store.has_value()) << name_ << " blob store: " << store.error().message();
    if (!store) return;
    blob.emplace(std::move(*store));
    open_session_storage();
  }
  ~Side() { close(); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& dir() const noexcept { return base_; }
  std::filesystem::path root() const { return base_ / "zelto_replication"; }
  std::filesystem::path store_dir() const { return base_ / "store"; }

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
      ZELTO_UPDATE_CHECK(value.has_value()) << json;
      if (!value) co_return false;
      auto r = co_await c.insert_value_with_strategy(txn, doc_id(id), std::move(*value),
                                                     lume_peer_store::collection::WriteStrategy::UpdateAll);
      ZELTO_UPDATE_CHECK(r.has_value()) << r.error().message();
      co_return r.has_value();
    }, collection);
  }
  void remove(std::string_view collection, std::string_view id) {
    write([&](lume_peer_store::collection::Collection& c,
              lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
      auto r = co_await c.remove(txn, doc_id(id));
      ZELTO_UPDATE_CHECK(r.has_value()) << r.error().message();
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
      ZELTO_UPDATE_CHECK(r.has_value()) << r.error().message();
      co_return r.has_value();
    }, collection);
  }

  // `n` new documents {"k": k, "name": "doc-<k>"} under the ids "<prefix><k>" (k from `first`,
  // zero-padded so that ids sort as they are made), in one batched write.
  void put_many(std::string_view collection, std::string_view prefix, std::uint64_t first, std::uint64_t n) {
    write([&](lume_peer_store::collection::Collection& c,
              lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
      auto actor = co_await store->actor_id(txn);
      ZELTO_UPDATE_CHECK(actor.has_value());
      if (!actor) co_return false;
      auto prepared = co_await c.prepare_batched_write(txn);
      ZELTO_UPDATE_CHECK(prepared.has_value());
      if (!prepared) co_return false;
      lume_peer_store::collection::BatchedWriteState state;
      for (std::uint64_t k = first; k < first + n; ++k) {
        types::Value::Object o;
        o.insert_or_assign("k", types::Value::u64(k));
        o.insert_or_assign("name", types::Value::string("doc-" + std::to_string(k)));
        auto d = store::document::Document::new_with(doc_id(padded(prefix, k)), *actor, types::Value::object(std::move(o)));
        ZELTO_UPDATE_CHECK(d.has_value());
        if (!d) co_return false;
        auto w = co_await c.accumulate_write(*actor, std::move(*d), nullptr, txn, *prepared, state);
        ZELTO_UPDATE_CHECK(w.has_value());
        if (!w) co_return false;
      }
      auto f = co_await c.finish_batched_write(*prepared, state, txn, true);
      ZELTO_UPDATE_CHECK(f.has_value());
      co_return f.has_value();
    }, collection);
  }
  static std::string padded(std::string_view prefix, std::uint64_t k) {
    std::string digits = std::to_string(k);
    return std::string(prefix) + std::string(digits.size() < 9 ? 9 - digits.size() : 0, '0') + digits;
  }

  // Removes the document locally, leaving no tombstone (nothing of it replicates).
  void evict(std::string_view collection, std::string_view id) {
    write([&](lume_peer_store::collection::Collection& c,
              lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
      auto r = co_await c.evict(txn, doc_id(id));
      ZELTO_UPDATE_CHECK(r.has_value() && r->has_value()) << "eviction of " << id;
      co_return r.has_value();
    }, collection);
  }
  // A new epoch of the store (what a restore from a backup or a local reset gives).
  void bump_epoch() {
    write([&](lume_peer_store::collection::Collection&,
              lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
      auto r = co_await store->bump_epoch(txn);
      ZELTO_UPDATE_CHECK(r.has_value());
      co_return r.has_value();
    }, "cars");
  }

  // ---- reads

  // The live documents of these collections, each as untyped JSON with its id.
  StoreDump dump(const std::vector<std::string>& names) {
    return run([&]() -> runtime::Task<StoreDump> {
      StoreDump out;
      auto txn = co_await store->read_transaction();
      ZELTO_UPDATE_CHECK(txn.has_value());
      if (!txn) co_return out;
      for (const auto& name : names) {
        auto& docs = out[name];
        auto c = lume_peer_store::traits::collection(*store, name);
        if (!c) continue;
        auto stream = co_await c->documents(*txn);
        ZELTO_UPDATE_CHECK(stream.has_value()) << name;
        if (!stream) continue;
        auto all = co_await stream->collect();
        ZELTO_UPDATE_CHECK(all.has_value()) << name;
        if (!all) continue;
        for (const auto& d : *all) docs[d.id().to_string()] = types::to_json_string(d.to_untyped_value_with_id_transient());
      }
      co_return out;
    }());
  }

  // The bytes of a file of this peer's blob store (under its replication root).
  std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
    auto bytes = run(blob->read_blob(path));
    ZELTO_UPDATE_CHECK(bytes.has_value()) << path;
    return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
  }
  // Writes `bytes` as a whole file of this peer's blob store.
  void write_file(const storage::UpdateFile& file, std::span<const std::uint8_t> bytes) {
    ZELTO_UPDATE_CHECK(run(file.create()).has_value());
    ZELTO_UPDATE_CHECK(run(file.write_at(bytes, 0, true)).has_value());
  }

  static types::DocumentId doc_id(std::string_view id) { return *types::DocumentId::try_from_untrusted_str(id); }

 private:
  template <class F>
  void write(F body, std::string_view collection) {
    bool ok = run([&]() -> runtime::Task<bool> {
      auto txn = co_await store->write_transaction(store_write_transaction_context::WriteTransactionContext(
          store_write_transaction_context::TxnOriginator::user()));
      ZELTO_UPDATE_CHECK(txn.has_value());
      if (!txn) co_return false;
      auto c = lume_peer_store::traits::collection(*store, std::string(collection));
      ZELTO_UPDATE_CHECK(c.has_value());
      if (!c) co_return false;
      if (!co_await body(*c, *txn)) co_return false;
      auto committed = co_await std::move(*txn).commit();
      ZELTO_UPDATE_CHECK(committed.has_value());
      co_return committed.has_value();
    }());
    ZELTO_UPDATE_CHECK(ok) << name_ << ": write to " << collection;
  }

  void open_store() {
    auto opened = run(LumePeerStore::open(store_dir(), id_site(), std::nullopt, registry, shutdown_.new_weak_keepalive()));
    ZELTO_UPDATE_CHECK(opened.has_value()) << name_ << " store: " << (opened ? "" : opened.error().message());
    if (!opened) return;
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
    ZELTO_UPDATE_CHECK(opened.has_value()) << name_ << " session storage";
    if (!opened) return;
    session_storage = std::move(*opened);
  }
  void close() {
    session_storage.reset();
    store.reset();
  }
  std::uint64_t id_site() const { return identity->current_site_id(); }

 private:
  // First, so that it goes last: after the runtime and whatever its tasks still hold open.
  std::optional<OwnedDir> owned_;
  std::filesystem::path base_;
  std::string name_;

 public:
  types::PeerId id;
  types::PeerId remote;
  Host inst;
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

// ---- sessions and the exchange of update files

using documents_peer::DocumentsPeer;
using protocol::ProtocolVersion;

// What a side subscribes to, as the local-subscriptions manager would publish it.
struct Subscriptions {
  Subscriptions() : channel(runtime::watch::channel<local_subscriptions::LocalSubscriptions>({})) {}
  // Every document of `collection` (the older query language's "true"), at `priority`.
  void subscribe(std::string_view collection, std::string_view query = "true", types::Priority priority = types::Priority{600}) {
    channel.first.send_modify([&](local_subscriptions::LocalSubscriptions& s) {
      (void)s.add_subscription_impl(std::make_shared<const std::string>(collection),
                                    subscription::Query(subscription::LegacyBuilderQuery(std::string(query))), true,
                                    priority);
    });
  }
  std::pair<runtime::watch::Sender<local_subscriptions::LocalSubscriptions>,
            runtime::watch::Receiver<local_subscriptions::LocalSubscriptions>>
      channel;
};

// One side's session with the other: the documents peer over the claimed session storage.
class Session {
 public:
  // `settings` gives the session's setting bytes (record writer, session-sync mode, document
  // version) and its flags; its version is replaced by `version`.
  Session(Side& side, Subscriptions& subs, ProtocolVersion version, SessionProtocolSettings settings = {})
      : side_(side),
        engine_(runtime::watch::channel<subscription::RemoteSubscriptionRestrictions>({})) {
    auto components = documents_peer::DocsComponents::over(side.store->retain(), *side.blob);
    documents_peer::PermissionSource source(documents_peer::PermissionSource::PeerIdWithIdentitySource{
        side.remote.key, auth::identity_source::IdentitySource(side.identity)});
    auto peer = side.run(DocumentsPeer::create(std::move(components), side.claim(), with_version(settings, version),
                                               subs.channel.second, engine_.second, {}, side.registry,
                                               std::move(source), std::nullopt));
    ZELTO_UPDATE_CHECK(peer.has_value()) << side.name() << ": documents peer: " << (peer ? "" : peer.error().message());
    if (peer) peer_.emplace(std::move(*peer));
  }
  DocumentsPeer& peer() { return *peer_; }
  Side& side() { return side_; }
  static SessionProtocolSettings with_version(SessionProtocolSettings s, ProtocolVersion v) {
    s.version = v;
    return s;
  }
  bool ok() const { return peer_.has_value(); }
  std::uint64_t next_index = 0;

 private:
  Side& side_;
  std::pair<runtime::watch::Sender<subscription::RemoteSubscriptionRestrictions>,
            runtime::watch::Receiver<subscription::RemoteSubscriptionRestrictions>>
      engine_;
  std::optional<DocumentsPeer> peer_;
};

// A created update file in the sender's outbound directory, finished with its hash record.
struct SentFile {
  storage::UpdateFile file;
  message::UpdateFileIndex index;
  update::CreatedUpdate created;
  tlv::TLV checksum;
  std::uint64_t size = 0;
};

// Creates the next update of `from` for its remote, commits the creation's transaction and
// finishes the file; none when there was nothing to send. A creation error is returned as is.
inline error::Result<std::optional<SentFile>> create_update(Session& from) {
  Side& side = from.side();
  auto index = message::UpdateFileIndex(from.next_index);
  return side.run([&]() -> runtime::Task<error::Result<std::optional<SentFile>>> {
    auto temp = co_await side.blob->new_temp_blob();
    ZELTO_UPDATE_CHECK(temp.has_value());
    if (!temp) co_return std::optional<SentFile>{};
    record::HashedTempBlob<blob_storage::DynamicTempBlob> sink(std::move(*temp));
    record::RecordWriter writer(sink, from.peer().protocol_version(),
                                record::EncodingOptions::derive_from(from.peer().protocol_flags()), true,
                                record::UpdateFlavor::DiffSync);
    auto made = co_await from.peer().create_sending_update_if_needed(writer, update::CreationContext{index});
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (!made->created) {
      auto c = co_await made->txn.commit();
      ZELTO_UPDATE_CHECK(c.has_value());
      co_return std::optional<SentFile>{};
    }
    auto size = std::move(writer).finalize();
    ZELTO_UPDATE_CHECK(size.has_value());
    auto finished = record::append_hash_trailer(std::move(sink));
    ZELTO_UPDATE_CHECK(finished.has_value());
    if (!size || !finished) co_return std::optional<SentFile>{};
    auto file = from.peer().session_storage().outbound_update(index);
    auto persisted = co_await file.persist(std::move(finished->blob), true);
    ZELTO_UPDATE_CHECK(persisted.has_value());
    auto c = co_await made->txn.commit();
    ZELTO_UPDATE_CHECK(c.has_value());
    ++from.next_index;
    co_return std::optional<SentFile>(SentFile{file, index, *made->created, finished->checksum, finished->total_size});
  }());
}

// The directives a Progress of `to` would carry to `from`, applied there.
inline error::Result<void> deliver_progress(Session& to, Session& from, bool nack = false) {
  auto directives = to.side().run(to.peer().infer_directives(nack));
  if (!directives) return std::unexpected(std::move(directives.error()));
  auto applied = from.side().run(from.peer().apply_directives(*directives));
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

// `to` receives the sent file (its bytes copied into its inbound directory under the same
// index), integrates it and commits what the receipt left open.
// `bytes` replaces what arrives (a test that damages a file in transit); the sent file otherwise.
inline error::Result<update::UpdateReceipt> receive_update(Session& from, Session& to, const SentFile& sent,
                                                           std::optional<std::vector<std::uint8_t>> arrived = {}) {
  auto bytes = arrived ? std::move(*arrived) : from.side().read_file(sent.file.path());
  auto inbound = to.peer().session_storage().inbound_update(sent.index);
  to.side().write_file(inbound, bytes);
  return to.side().run([&]() -> runtime::Task<error::Result<update::UpdateReceipt>> {
    auto got = co_await to.peer().update_received(inbound);
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (auto txn = got->second.take()) {
      auto c = co_await txn->commit();
      ZELTO_UPDATE_CHECK(c.has_value()) << "commit of the receipt";
    }
    co_return std::move(got->first);
  }());
}

// `from` takes the answer to its sent file: the acknowledgement or the refusal, with the
// directives of the Progress that carried it; then its file goes.
inline error::Result<void> answer_update(Session& from, Session& to, const SentFile& sent,
                                         const update::UpdateReceipt& receipt, bool remove_file = true) {
  auto directives = to.side().run(to.peer().infer_directives(receipt.is_nack()));
  if (!directives) return std::unexpected(std::move(directives.error()));
  return from.side().run([&]() -> runtime::Task<error::Result<void>> {
    // (No co_await inside a conditional expression: the compiler mishandles its temporaries.)
    std::optional<error::Result<metadata::Transaction>> answered;
    if (receipt.is_ack()) {
      answered.emplace(co_await from.peer().update_acked(sent.file, *directives));
    } else {
      answered.emplace(co_await from.peer().update_nacked(receipt.as_nack()->reason, *directives));
    }
    auto& txn = *answered;
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    auto c = co_await txn->commit();
    ZELTO_UPDATE_CHECK(c.has_value()) << "commit of the answer";
    if (remove_file) {
      auto removed = co_await from.side().blob->remove(sent.file.path());
      ZELTO_UPDATE_CHECK(removed.has_value()) << "removal of the sent file";
    }
    co_return error::Result<void>{};
  }());
}

// One step of `from` towards `to`: the Progress of `to`, then the next update file of `from`
// (if any) received and answered.
struct Step {
  std::optional<record::UpdateFlavor> flavor;
  std::optional<update::UpdateReceipt> receipt;
};
// Sees the bytes of every file sent, with the sender's name, and may change what arrives.
using SentObserver = std::function<void(std::string_view from, std::vector<std::uint8_t>& bytes)>;

inline error::Result<Step> exchange_one(Session& from, Session& to, const SentObserver& observe = {}) {
  if (auto p = deliver_progress(to, from); !p) return std::unexpected(std::move(p.error()));
  auto sent = create_update(from);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) return Step{};
  std::optional<std::vector<std::uint8_t>> arrived;
  if (observe) {
    arrived = from.side().read_file((*sent)->file.path());
    observe(from.side().name(), *arrived);
  }
  auto receipt = receive_update(from, to, **sent, std::move(arrived));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (auto a = answer_update(from, to, **sent, *receipt); !a) return std::unexpected(std::move(a.error()));
  return Step{(*sent)->created.flavor, std::move(*receipt)};
}

// Steps in both directions in turn until neither side sends anything in a whole round, at most
// `max_rounds` rounds. The flavors sent, as "a:session_sync", "b:diff_sync", ..., and the first
// error or refusal as the last entry ("a:error ..." / "b:nack ...").
inline std::vector<std::string> converge(Session& a, Session& b, int max_rounds = 12, const SentObserver& observe = {}) {
  std::vector<std::string> log;
  for (int round = 0; round < max_rounds; ++round) {
    bool sent_any = false;
    for (auto [from, to, name] : {std::tuple{&a, &b, "a"}, std::tuple{&b, &a, "b"}}) {
      auto step = exchange_one(*from, *to, observe);
      if (!step) {
        log.push_back(std::string(name) + ":error " + step.error().message());
        return log;
      }
      if (!step->flavor) continue;
      sent_any = true;
      log.push_back(std::string(name) + ":" + std::string(update::update_type_label(*step->flavor)));
      if (step->receipt && step->receipt->is_nack()) {
        log.push_back(std::string(name) + ":nack " + std::string(step->receipt->as_nack()->reason.str()));
        return log;
      }
    }
    if (!sent_any) return log;
  }
  log.push_back("no convergence");
  return log;
}

// The session-sync bookkeeping of a session sync completed and acknowledged each way at `epoch`
// (marker 1, local subscriptions `local`, the remote's `remote`): the next update is a diff sync.
inline runtime::Task<void> write_completed_session_sync(metadata::Transaction& txn, std::uint64_t epoch,
                                                        subscription::SyncQuerySet local,
                                                        subscription::SyncQuerySet remote) {
  metadata::SessionSyncMeta m;
  m.last_initiated = metadata::LastInitiatedSessionSync{message::SessionSyncMarker(1), epoch, 0, std::nullopt};
  m.last_integrated_complete = message::SessionSyncMarker(1);
  { auto done = co_await metadata::set_session_sync_meta(txn, m); ZELTO_UPDATE_CHECK(done.has_value()); }
  { auto done = co_await metadata::set_acked_local_epoch(txn, epoch); ZELTO_UPDATE_CHECK(done.has_value()); }
  { auto done = co_await metadata::set_local_subscriptions(txn, local); ZELTO_UPDATE_CHECK(done.has_value()); }
  { auto done = co_await metadata::set_local_subscriptions_acked(txn, 2); ZELTO_UPDATE_CHECK(done.has_value()); }
  { auto done = co_await metadata::set_remote_subscriptions(txn, remote); ZELTO_UPDATE_CHECK(done.has_value()); }
}

}  // namespace zelto::sync_docs::update::testing
