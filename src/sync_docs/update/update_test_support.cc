/*
 * Runs two document-sync peers inside one test process and passes update files between them by
 * hand. A Side holds one peer's identity, store, blob store and session storage on its own
 * runtime, and a Session puts a documents peer on top of them. An exchange goes in a fixed order:
 * the receiver's progress reaches the sender, the sender creates a file, the receiver integrates
 * it, and the answer goes back to the sender. Each step runs on the runtime of the side it belongs
 * to and commits its own transaction, so a test can stop between steps or alter the bytes on the
 * way.
 */
#include "sync_docs/update/update_test_support.h"

#include "sync_docs/update/ack/companion.h"

#include <stdlib.h>

#include <string>
#include <system_error>
#include <tuple>

#include "auth/permissions/compiled_permission.h"
#include "blob_storage/config.h"
#include "logging/panic.h"
#include "lume_peer_store/collection/collection.h"
#include "lume_peer_store/write/batched_write.h"
#include "lume_peer_store/write/write_policy.h"
#include "store/document.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "sync_docs/metadata/records/session_state.h"
#include "sync_docs/record/trailer.h"
#include "sync_docs/update/ack/companion.h"
#include "sync_docs/storage/cache.h"
#include "sync_docs/update/create/trigger.h"
#include "types/value/value.h"
#include "types/value/value_json.h"
#include "zql_shared/mutators.h"

namespace zelto::sync_docs::update::testing {

// mkdtemp replaces the six trailing X characters inside the buffer it is given, so the pattern has
// to be a mutable string and is read again afterwards as the real name. canonical then resolves
// symbolic links, as the system's temporary directory may itself be one.
OwnedDir::OwnedDir(std::string_view tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) zelto::panic("no temporary directory for an update test");
  path_ = std::filesystem::canonical(pattern);
}

// The error_code overload keeps a failed removal from throwing out of the destructor; the result
// is ignored.
OwnedDir::~OwnedDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Builds the same key for the same seed every time, so one side can work out the other's id from
// its seed alone. Seed 1 gives bytes 2, 3, up to 33 after the fixed first byte; seed 2 gives 3 up
// to 34. The sum wraps at 256, so different seeds still differ in every byte after the first.
types::PeerId peer_id(std::uint8_t seed) {
  std::array<std::uint8_t, 33> key{};
  key[0] = 0x02;
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + i);
  return types::PeerId{base::PeerPubkey::from_bytes(key)};
}

auth::Permission everything() {
  auth::Permission p;
  p.read.everything = true;
  p.write.everything = true;
  return p;
}

// Each listed collection gets the single query "true". A collection missing from a list gets no
// entry for that direction, and neither of the everything flags is touched.
auth::Permission collections(std::vector<std::string> readable, std::vector<std::string> writable) {
  auth::Permission p;
  for (auto& c : readable) p.read.queries_by_collection[c] = {"true"};
  for (auto& c : writable) p.write.queries_by_collection[c] = {"true"};
  return p;
}

// ---- the stand-in identity

FakeIdentity::FakeIdentity(types::PeerId id, std::uint64_t site) : id_(std::move(id)) {
  site_cell.first.send_replace(site);
  app = "zelto-update-test";
}

// Replaces the stored value under the lock. Neither this setter nor the one for peers sends on
// permission_changes_, so a subscriber is not woken by them; the new value shows up at the next
// lookup.
void FakeIdentity::set_local_permission(auth::Permission p) {
  std::lock_guard lock(mutex_);
  local_ = std::move(p);
}
void FakeIdentity::set_peer_permission(const types::PeerId& peer, auth::Permission p) {
  std::lock_guard lock(mutex_);
  peers_.insert_or_assign(peer, std::move(p));
}

auth::Permission FakeIdentity::local_permission() const {
  std::lock_guard lock(mutex_);
  return local_;
}
runtime::Task<std::optional<auth::PeerPermissions>> FakeIdentity::get_peer_permissions(base::PeerPubkey peer) const {
  // A peer with no entry keeps this default-constructed permission, which is still compiled and
  // returned. An unknown peer is thus answered with default permissions, not with nullopt.
  auth::Permission p;
  {
    // The inner scope releases the lock once the copy is made, so compiling runs outside it.
    std::lock_guard lock(mutex_);
    auto it = peers_.find(types::PeerId{peer});
    if (it != peers_.end()) p = it->second;
  }
  co_return make_peer_permissions(std::move(p));
}
runtime::Task<auth::PermissionsChangeReceiver> FakeIdentity::subscribe_to_permission_changes() const {
  co_return permission_changes_.subscribe();
}

std::optional<auth::PeerPermissions> FakeIdentity::make_peer_permissions(auth::Permission p) {
  // Compiling has to come before p is moved into the shared pointer below. A permission that does
  // not compile records a test failure and yields nullopt.
  auto compiled = auth::CompiledPermission::create(p);
  ZELTO_UPDATE_CHECK(compiled.has_value()) << "a test's permission does not compile";
  if (!compiled) return std::nullopt;
  return auth::PeerPermissions{*compiled, std::make_shared<const auth::Permission>(std::move(p))};
}

// ---- one peer

Side::Side(std::string name, std::uint8_t seed, std::uint8_t remote_seed, std::filesystem::path dir,
           std::optional<configuration::test_host::Host::External> on, runtime::Flavor flavor)
    : owned_(dir.empty() ? std::optional<OwnedDir>(std::in_place, "zelto-update-" + name) : std::nullopt),
      base_(dir.empty() ? owned_->path() : std::move(dir)),
      name_(std::move(name)),
      id(peer_id(seed)),
      remote(peer_id(remote_seed)),
      inst(3, std::move(on), flavor) {
  // An empty dir makes the side own a temporary directory that goes away with it; a given dir is
  // used as it is and left behind, so its contents can outlive the side. base_ reads owned_, so
  // owned_ must be initialised first.
  std::filesystem::create_directories(base_);
  identity = std::make_shared<FakeIdentity>(id, seed);
  // The registry is filled before the store opens, because the store, the blob store and the
  // documents peer are all handed this same registry.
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
  // Leaves blob and session_storage empty. The session storage cannot be opened without the blob
  // store, which its configuration refers to.
  if (!store) return;
  blob.emplace(std::move(*store));
  open_session_storage();
}

// The body runs before any member is destroyed, so this side lets go of its session storage and
// store before an owned directory is deleted.
Side::~Side() { close(); }

storage::ClaimedSessionStorage Side::claim() { return run(session_storage->claim()); }

// Imitates a restart of the peer on the same directories. The blob store, identity and registry
// are kept, while the store and the session storage are opened anew.
void Side::reopen() {
  close();
  open_store();
  open_session_storage();
}

// Runs body inside one write transaction and commits only if it returns true. On false the
// transaction is dropped uncommitted and the final check fails the test, so bodies need only
// report their own error and return false. The collection is opened in every case, even for a body
// that ignores it.
template <class F>
void Side::write(F body, std::string_view collection) {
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

void Side::put(std::string_view collection, std::string_view id, std::string_view json) {
  write([&](lume_peer_store::collection::Collection& c,
            lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
    // Text that does not parse returns false here, so write() ends without a commit.
    auto value = types::Value::from_json_str(json);
    ZELTO_UPDATE_CHECK(value.has_value()) << json;
    if (!value) co_return false;
    auto r = co_await c.insert_value_with_strategy(txn, doc_id(id), std::move(*value),
                                                   lume_peer_store::collection::WriteStrategy::UpdateAll);
    ZELTO_UPDATE_CHECK(r.has_value()) << r.error().message();
    co_return r.has_value();
  }, collection);
}

void Side::remove(std::string_view collection, std::string_view id) {
  write([&](lume_peer_store::collection::Collection& c,
            lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
    auto r = co_await c.remove(txn, doc_id(id));
    ZELTO_UPDATE_CHECK(r.has_value()) << r.error().message();
    co_return r.has_value();
  }, collection);
}

// Adds to the counter through a mutation instead of storing a value, so the result builds on what
// the document already holds.
void Side::count(std::string_view collection, std::string_view id, std::string_view field, double amount) {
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

// Writes ids first up to but not including first + n in one transaction: first 10 and n 3 give k =
// 10, 11 and 12. If one document fails, the whole batch is left uncommitted.
void Side::put_many(std::string_view collection, std::string_view prefix, std::uint64_t first, std::uint64_t n) {
  write([&](lume_peer_store::collection::Collection& c,
            lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
    auto actor = co_await store->actor_id(txn);
    ZELTO_UPDATE_CHECK(actor.has_value());
    if (!actor) co_return false;
    auto prepared = co_await c.prepare_batched_write(txn);
    ZELTO_UPDATE_CHECK(prepared.has_value());
    if (!prepared) co_return false;
    // One state is shared by every accumulate_write call and handed to finish_batched_write, which
    // has to run after the loop and before write() commits.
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

// Pads to nine digits so that ids sort as text in the same order as their numbers: 42 becomes
// 000000042 and comes before 000000100. Longer numbers are kept whole, and the size test keeps the
// unsigned subtraction from wrapping for them.
std::string Side::padded(std::string_view prefix, std::uint64_t k) {
  std::string digits = std::to_string(k);
  return std::string(prefix) + std::string(digits.size() < 9 ? 9 - digits.size() : 0, '0') + digits;
}

void Side::evict(std::string_view collection, std::string_view id) {
  write([&](lume_peer_store::collection::Collection& c,
            lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
    auto r = co_await c.evict(txn, doc_id(id));
    // The check also demands an inner value, so an eviction that returns none fails the test,
    // whereas the commit depends on the outer result alone.
    ZELTO_UPDATE_CHECK(r.has_value() && r->has_value()) << "eviction of " << id;
    co_return r.has_value();
  }, collection);
}

// The body does not use the collection; "cars" is there because write() has to open one.
void Side::bump_epoch() {
  write([&](lume_peer_store::collection::Collection&,
            lume_peer_store::transaction::WriteTransaction& txn) -> runtime::Task<bool> {
    auto r = co_await store->bump_epoch(txn);
    ZELTO_UPDATE_CHECK(r.has_value());
    co_return r.has_value();
  }, "cars");
}

StoreDump Side::dump(const std::vector<std::string>& names) {
  return run([&]() -> runtime::Task<StoreDump> {
    StoreDump out;
    auto txn = co_await store->read_transaction();
    ZELTO_UPDATE_CHECK(txn.has_value());
    if (!txn) co_return out;
    for (const auto& name : names) {
      // The entry is created before the collection is opened, so one that cannot be opened appears
      // as an empty map, just like one without documents. Dumps of two sides taken with the same
      // names therefore have the same keys.
      auto& docs = out[name];
      auto c = lume_peer_store::traits::collection(*store, name);
      if (!c) continue;
      auto stream = co_await c->documents(*txn);
      ZELTO_UPDATE_CHECK(stream.has_value()) << name;
      if (!stream) continue;
      auto all = co_await stream->collect();
      ZELTO_UPDATE_CHECK(all.has_value()) << name;
      if (!all) continue;
      // Keyed by document id, which makes the dump independent of the order in which the stream
      // delivers documents.
      for (const auto& d : *all) docs[d.id().to_string()] = types::to_json_string(d.to_untyped_value_with_id_transient());
    }
    co_return out;
  }());
}

// A failed read records a test failure and returns an empty vector, which a caller cannot tell
// from an empty file.
std::vector<std::uint8_t> Side::read_file(const std::filesystem::path& path) {
  auto bytes = run(blob->read_blob(path));
  ZELTO_UPDATE_CHECK(bytes.has_value()) << path;
  return bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
}

void Side::write_file(const storage::UpdateFile& file, std::span<const std::uint8_t> bytes) {
  ZELTO_UPDATE_CHECK(run(file.create()).has_value());
  ZELTO_UPDATE_CHECK(run(file.write_at(bytes, 0, true)).has_value());
}

// The id must be valid, as the parse result is dereferenced directly.
types::DocumentId Side::doc_id(std::string_view id) { return *types::DocumentId::try_from_untrusted_str(id); }

void Side::open_store() {
  auto opened = run(LumePeerStore::open(store_dir(), id_site(), std::nullopt, registry, shutdown_.new_weak_keepalive()));
  ZELTO_UPDATE_CHECK(opened.has_value()) << name_ << " store: " << (opened ? "" : opened.error().message());
  if (!opened) return;
  store.emplace(std::move(*opened));
}

// Needs blob to be set, because the configuration is built from it. The local peer's id comes
// first and the remote's second.
void Side::open_session_storage() {
  config = storage::SessionStorageConfig::make(types::FullPeerId{id}.to_string(), types::FullPeerId{remote}.to_string(),
                                               root(), *blob, std::nullopt);
  auto session = storage::CachedSession::make_default();
  auto opened = run([&]() -> runtime::Task<std::expected<std::shared_ptr<storage::ClaimableSessionStorage>,
                                                         storage::StorageError>> {
    // The cached session hands out either a storage that is already open or a claim to open it.
    // Only with a claim is the storage opened here.
    auto got = co_await session.get_storage_or_claim();
    if (got.is_storage()) co_return *got.storage();
    co_return co_await session.open_storage_with_corruption_recovery(config, *got.claim(), registry);
  }());
  ZELTO_UPDATE_CHECK(opened.has_value()) << name_ << " session storage";
  if (!opened) return;
  session_storage = std::move(*opened);
}

// Drops the session storage first, then the store. Resetting an empty member does nothing, so
// calling this twice, as reopen() and then the destructor may, is fine.
void Side::close() {
  session_storage.reset();
  store.reset();
}

// Each side looks the other up in its own identity, so both directions must be set. With one
// missing, that side would see only default permissions for its peer.
TwoSides::TwoSides() {
  a.identity->set_peer_permission(b.id, everything());
  b.identity->set_peer_permission(a.id, everything());
}

// Side a takes seed 1 and expects its peer under seed 2. The flavor applies to a only.
TwoSides::TwoSides(runtime::Flavor a_flavor) : a("a", 1, 2, {}, std::nullopt, a_flavor) {
  a.identity->set_peer_permission(b.id, everything());
  b.identity->set_peer_permission(a.id, everything());
}

// ---- sessions and the exchange of update files

Subscriptions::Subscriptions() : channel(runtime::watch::channel<local_subscriptions::LocalSubscriptions>({})) {}

// send_modify edits the watched value in place and notifies receivers, so a Session already built
// on this channel sees the addition, and earlier subscriptions remain.
void Subscriptions::subscribe(std::string_view collection, std::string_view query, types::Priority priority) {
  channel.first.send_modify([&](local_subscriptions::LocalSubscriptions& s) {
    (void)s.add_subscription_impl(std::make_shared<const std::string>(collection),
                                  subscription::Query(subscription::LegacyBuilderQuery(std::string(query))), true,
                                  priority);
  });
}

// Claims the side's session storage and builds the documents peer over it. The remote's
// permissions are looked up through the side's own identity, so a test sets them there. If
// creation fails, the check reports it and peer_ stays empty.
Session::Session(Side& side, Subscriptions& subs, ProtocolVersion version, SessionProtocolSettings settings)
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

// Returns an error when the peer fails to create the update, and an empty optional when there is
// nothing to send or a local step failed its check. The early exits leave next_index alone, so the
// next attempt uses the same index.
error::Result<std::optional<SentFile>> create_update(Session& from) {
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
    update::AckCompanionBuilder companion;
    // Attached before creation starts, so that the builder sees every record from the first. It is
    // passed by address and has to stay in place while the writer is in use.
    writer.observe_written(&companion);
    auto made = co_await from.peer().create_sending_update_if_needed(writer, update::CreationContext{index});
    if (!made) co_return std::unexpected(std::move(made.error()));
    if (!made->created) {
      // The transaction is committed even though no file results, so metadata changed while
      // deciding is kept.
      auto c = co_await made->txn.commit();
      ZELTO_UPDATE_CHECK(c.has_value());
      co_return std::optional<SentFile>{};
    }
    // The writer works through sink, so it has to be finalized before the sink is moved away to
    // receive its trailer.
    auto size = std::move(writer).finalize();
    ZELTO_UPDATE_CHECK(size.has_value());
    auto finished = record::append_hash_trailer(std::move(sink));
    ZELTO_UPDATE_CHECK(finished.has_value());
    if (!size || !finished) co_return std::optional<SentFile>{};
    auto file = from.peer().session_storage().outbound_update(index);
    // As the outbound side does: the companion first, bound to the file's hash record.
    if (auto bytes = std::move(companion).finish(record::encode_hash_trailer(finished->checksum))) {
      auto written = co_await file.write_companion(*bytes, true);
      ZELTO_UPDATE_CHECK(written.has_value());
    }
    auto persisted = co_await file.persist(std::move(finished->blob), true);
    ZELTO_UPDATE_CHECK(persisted.has_value());
    // The commit follows persist, so the metadata does not record an update as sent before its
    // file is in place.
    auto c = co_await made->txn.commit();
    ZELTO_UPDATE_CHECK(c.has_value());
    ++from.next_index;
    co_return std::optional<SentFile>(SentFile{file, index, *made->created, finished->checksum, finished->total_size});
  }());
}

// Encodes the trailer checksum just as create_update does for the companion, so the
// acknowledgement carries the same bytes the companion is bound to.
metadata::Checksum sent_checksum(const SentFile& sent) {
  return metadata::Checksum(record::encode_hash_trailer(sent.checksum));
}

// The arguments run against the update's direction: to is the receiver, whose directives are
// inferred on its own runtime, and from is the sender that applies them.
error::Result<void> deliver_progress(Session& to, Session& from, bool nack) {
  auto directives = to.side().run(to.peer().infer_directives(nack));
  if (!directives) return std::unexpected(std::move(directives.error()));
  auto applied = from.side().run(from.peer().apply_directives(*directives));
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

error::Result<update::UpdateReceipt> receive_update(Session& from, Session& to, const SentFile& sent,
                                                    std::optional<std::vector<std::uint8_t>> arrived) {
  // Bytes passed in arrived replace the sender's file, which lets a test deliver altered or cut
  // content. Otherwise the file is read from the sender's blob store.
  auto bytes = arrived ? std::move(*arrived) : from.side().read_file(sent.file.path());
  auto inbound = to.peer().session_storage().inbound_update(sent.index);
  to.side().write_file(inbound, bytes);
  return to.side().run([&]() -> runtime::Task<error::Result<update::UpdateReceipt>> {
    auto got = co_await to.peer().update_received(inbound);
    if (!got) co_return std::unexpected(std::move(got.error()));
    // Some receipts carry a transaction and some do not. When there is one it is committed before
    // the receipt is returned, so the receiver's state is stored before any answer goes out.
    if (auto txn = got->second.take()) {
      auto c = co_await txn->commit();
      ZELTO_UPDATE_CHECK(c.has_value()) << "commit of the receipt";
    }
    co_return std::move(got->first);
  }());
}

error::Result<void> answer_update(Session& from, Session& to, const SentFile& sent,
                                  const update::UpdateReceipt& receipt, bool remove_file,
                                  std::optional<documents_peer::CompanionCheck> early) {
  // Inferred after the update was received, so the directives reflect the receiver's state
  // including it, and the nack flag follows the receipt.
  auto directives = to.side().run(to.peer().infer_directives(receipt.is_nack()));
  if (!directives) return std::unexpected(std::move(directives.error()));
  return from.side().run([&]() -> runtime::Task<error::Result<void>> {
    // (No co_await inside a conditional expression: the compiler mishandles its temporaries.)
    std::optional<error::Result<metadata::Transaction>> answered;
    if (receipt.is_ack()) {
      // early is used only for an ack; on a nack it is ignored.
      answered.emplace(co_await from.peer().update_acked(sent.file, sent_checksum(sent), *directives, std::move(early)));
    } else {
      answered.emplace(co_await from.peer().update_nacked(receipt.as_nack()->reason, *directives));
    }
    auto& txn = *answered;
    if (!txn) co_return std::unexpected(std::move(txn.error()));
    auto c = co_await txn->commit();
    ZELTO_UPDATE_CHECK(c.has_value()) << "commit of the answer";
    // Removal waits until the answer is committed, because update_acked is still given the file.
    // It applies to acks and nacks alike and takes the companion along; passing false keeps both
    // for a test to use again.
    if (remove_file) {
      auto removed = co_await from.side().blob->remove(sent.file.path());
      ZELTO_UPDATE_CHECK(removed.has_value()) << "removal of the sent file";
      auto companion = co_await sent.file.remove_companion();
      ZELTO_UPDATE_CHECK(companion.has_value()) << "removal of the sent file's companion";
    }
    co_return error::Result<void>{};
  }());
}

// One full trip from sender to receiver and back. A Step without a flavor means the sender had
// nothing to send; a nack is not an error and comes back inside the receipt.
error::Result<Step> exchange_one(Session& from, Session& to, const SentObserver& observe) {
  if (auto p = deliver_progress(to, from); !p) return std::unexpected(std::move(p.error()));
  auto sent = create_update(from);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) return Step{};
  std::optional<std::vector<std::uint8_t>> arrived;
  if (observe) {
    // Read once and then handed on, so the observer sees exactly the bytes that are delivered.
    arrived = from.side().read_file((*sent)->file.path());
    observe(from.side().name(), *arrived);
  }
  auto receipt = receive_update(from, to, **sent, std::move(arrived));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  if (auto a = answer_update(from, to, **sent, *receipt); !a) return std::unexpected(std::move(a.error()));
  return Step{(*sent)->created.flavor, std::move(*receipt)};
}

// Alternates the sides, a first, until a whole round passes in which neither sends. That quiet
// round counts towards max_rounds: with 3, two busy rounds and a silent one return normally, while
// a third busy round adds "no convergence". An error or a nack is logged as the last entry and
// ends the run at once.
std::vector<std::string> converge(Session& a, Session& b, int max_rounds, const SentObserver& observe) {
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

// Writes the metadata of a finished session sync directly, without an exchange. Marker 1 is both
// the last initiated and the last integrated one, and the same epoch is stored as initiated and as
// acknowledged. Committing is left to the caller.
runtime::Task<void> write_completed_session_sync(metadata::Transaction& txn, std::uint64_t epoch,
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
