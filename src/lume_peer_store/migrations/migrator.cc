/*
 * Brings a store's tables to the current layout inside a transaction the caller owns, and tells
 * beforehand whether that is needed. migrate finds the starting layout from the recorded name or,
 * without one, from the tables present, then runs one step per layout until next_version gives
 * none. The steps depend on each other through the metadata table: the first leaves the epoch
 * there, and the second derives its actor from it. Recording the layout and dropping empty
 * collection tables come last. Each failure returns at once as a DynError, leaving the changes
 * made so far for the caller to discard with the transaction.
 */
#include "lume_peer_store/migrations/migrator.h"

#include <array>
#include <memory>
#include <set>

#include "cbor/codec.h"
#include "crdt/causal/actor_id.h"
#include "logging/log.h"
#include "lume_peer_store/collection/zql_index_definitions.h"
#include "lume_peer_store/lume_peer_store.h"
#include "lume_peer_store/tables/collection_tables.h"
#include "store/document.h"
#include "store_backend/metadata.h"
#include "text_utils/utf8.h"
#include "tlv/envelope.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::migrations {

namespace sb = store_backend;

namespace {

constexpr std::string_view kTarget = "zelto_lume_peer_store::migrations";

// A context in front of an error: its message is the context, its source the error.
class ContextCause final : public tlv::errors::Cause {
 public:
  ContextCause(std::string context, DynError inner) : context_(std::move(context)), inner_(std::move(inner)) {}
  std::string message() const override { return context_; }
  // Debug text nests, so contexts added one after another read from the outermost inwards, while
  // message() shows the outermost alone.
  std::string debug() const override { return context_ + ": " + (inner_ ? inner_->debug() : std::string()); }
  // The pointer is borrowed: it lives as long as this object holds inner_.
  const Cause* source() const override { return inner_.get(); }

 private:
  std::string context_;
  DynError inner_;
};

sb::Path version_path() { return sb::Path{sb::as_bytes(kVersionKey)}; }
sb::Path epoch_path() { return sb::Path{sb::as_bytes("epoch")}; }
sb::Path arkv_mark_path() { return sb::Path{sb::as_bytes(kArkvMarkKey)}; }
sb::Path index_folder_path() { return sb::Path{sb::as_bytes(collection::kZqlIndexFolder)}; }

// Call it only after `r` was found to hold an error. The error is moved out, so `r` has nothing
// useful left afterwards.
template <class T, class E>
MigrationResult fail(std::expected<T, E>& r) {
  return std::unexpected(dyn_of(std::move(r.error())));
}

runtime::Task<std::expected<sb::Metadata, DynError>> open_metadata(sb::ReadTransaction& txn) {
  auto table = co_await txn.open_metadata_table();
  if (!table) co_return std::unexpected(with_context(dyn_of(std::move(table.error())), "Failed to open backend metadata table"));
  co_return sb::Metadata(std::move(*table));
}

// The collections that have at least one index definition (first path component below
// "zql_index_", invalid UTF-8 replaced).
runtime::Task<std::expected<std::set<std::string>, DynError>> indexed_collections(sb::ReadTransaction& txn,
                                                                                  const sb::Metadata& metadata) {
  // Definitions lie below the folder as further path components, so one collection can own several
  // rows; the set folds them into one name.
  const auto range = sb::MetadataRange::folder(index_folder_path());
  auto rows = co_await txn.get_range(metadata.table(), range.key_range(), std::nullopt, std::nullopt);
  if (!rows) co_return std::unexpected(dyn_of(std::move(rows.error())));
  std::set<std::string> out;
  // Two layers are unpacked here: an empty `batch` ends the scan, while a batch holding an error
  // fails the whole call. Returning a partial set instead would let tables of indexed collections
  // be dropped.
  while (auto batch = co_await rows->next_batch()) {
    if (!*batch) co_return std::unexpected(dyn_of(std::move(batch->error())));
    for (const auto& row : **batch) {
      auto path = sb::parse_path(row.key);
      // Component 0 is the folder and component 1 the collection. A key that does not parse, or
      // that has no second component, is passed over without failing.
      if (path && path->size() >= 2) out.insert(text_utils::utf8_lossy((*path)[1]));
    }
  }
  co_return out;
}

}  // namespace

DynError with_context(DynError inner, std::string context) {
  return std::make_shared<ContextCause>(std::move(context), std::move(inner));
}

// ---- versions

Version latest_version() noexcept { return Version::V3; }

// Drives the loop in migrate: an empty result ends the run. A new layout needs its case here, its
// name in version_name, its entry in decode_version and its step in migrate.
std::optional<Version> next_version(Version v) noexcept {
  switch (v) {
    case Version::V0: return Version::V1;
    case Version::V1: return Version::V2;
    case Version::V2: return Version::V3;
    case Version::V3: return std::nullopt;
  }
  return std::nullopt;
}

std::string_view version_name(Version v) noexcept {
  // Indexed by the enumerator's value, so the names must stay in the order of Version.
  static constexpr std::array<std::string_view, 4> kNames{"V0", "V1", "V2", "V3"};
  return kNames[static_cast<std::size_t>(v)];
}

std::vector<std::uint8_t> encode_version(Version v) { return cbor::to_bytes(std::string(version_name(v))); }

std::optional<Version> decode_version(sb::ByteView bytes) {
  auto text = cbor::from_bytes<std::string>(bytes);
  if (!text) return std::nullopt;
  // The match is exact: "V2" gives V2, while "v2" or "V4" gives none, which migrate treats as an
  // error and not as an absent record.
  for (Version v : {Version::V0, Version::V1, Version::V2, Version::V3}) {
    if (*text == version_name(v)) return v;
  }
  return std::nullopt;
}

// ---- keys of the shared table

std::optional<std::pair<std::string, sb::ByteView>> split_key_raw(sb::ByteView key) {
  // The first zero byte is the separator; later ones belong to the id. The key 61 62 00 05 00
  // splits into "ab" and the bytes 05 00. A key that starts with zero gives an empty collection
  // name.
  auto zero = std::ranges::find(key, std::uint8_t{0});
  if (zero == key.end()) return std::nullopt;
  const auto name = key.first(static_cast<std::size_t>(zero - key.begin()));
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  if (!text_utils::is_utf8(text)) return std::nullopt;
  // The name is copied, but the id part is a view into `key`, which must outlive the result.
  return std::pair(std::string(text), key.subspan(name.size() + 1));
}

namespace {
// The id of the CBOR inside the envelope, canonically encoded, with the stored CBOR.
std::optional<std::pair<types::DocumentId, sb::ByteView>> canonical_id(sb::ByteView id_bytes) {
  auto envelope = tlv::decode_lenient(id_bytes);
  if (!envelope) return std::nullopt;
  const auto stored = envelope->value.bytes();
  auto id = types::DocumentId::try_from_untrusted_cbor(stored);
  if (!id) return std::nullopt;
  return std::pair(std::move(*id), stored);
}
}  // namespace

// Bad means that decoding the id and encoding it canonically gives bytes other than those stored.
// Both failure paths give false, so the V1 to V2 step never touches such rows.
bool is_bad_key(sb::ByteView key) {
  auto split = split_key_raw(key);
  if (!split) return false;
  auto id = canonical_id(split->second);
  return id && !std::ranges::equal(id->first.view().as_cbor_bytes(), id->second);
}

std::optional<types::DocumentId> labelling_id(sb::ByteView id_bytes) {
  // The strict reading goes first; the lenient one is tried only for bytes it refuses.
  if (auto id = types::DocumentId::from_untrusted_tlv(id_bytes)) return std::move(*id);
  if (auto id = canonical_id(id_bytes)) return std::move(id->first);
  return std::nullopt;
}

sb::ByteView v0_epoch_key() noexcept {
  // Static storage keeps the returned view valid after the call.
  static constexpr std::array<std::uint8_t, 8> kKey{0x8D, 0x0D, 0x65, 0x65, 0x70, 0x6F, 0x63, 0x68};
  return kKey;
}

// ---- the run

runtime::Task<MigrationResult> Migrator::migrate(std::uint64_t site_id, Txn& txn, bool enable_arkv) {
  const logging::Span span(logging::Level::Info, "migrate", logging::field("site_id", site_id),
                           logging::field("kind", "database"));
  auto metadata = co_await open_metadata(txn);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));

  // Three outcomes are kept apart: a failed read ends the run, an absent record leaves `stored`
  // empty, and a present one must decode.
  auto raw = co_await metadata->get_raw(txn, version_path());
  if (!raw) co_return std::unexpected(with_context(dyn_of(std::move(raw.error())), "Failed to determine Backend version"));
  std::optional<Version> stored;
  if (*raw) {
    stored = decode_version(**raw);
    // An unknown name must stop the run. Taken as absent, it would be settled from the tables
    // below and then overwritten with the latest name.
    if (!stored) {
      co_return std::unexpected(with_context(store::error::dyn_error("stored version is not a known layout name"),
                                             "Failed to determine Backend version"));
    }
  }
  span.in_scope([&] {
    ZLOG_TRACE(kTarget, "retrieved stored version",
               logging::field("stored_version", stored ? std::string(version_name(*stored)) : std::string("None")));
  });

  // Used only when no layout is recorded: either old table marks the store as V0, so the search
  // stops at the first one found.
  bool old_tables = false;
  for (std::string_view name : {kCustomerTable, kInternalTable}) {
    auto table = co_await txn.open_table(name);
    if (!table) co_return fail(table);
    if (table->has_value()) {
      old_tables = true;
      break;
    }
  }
  // A recorded layout wins over what the tables suggest. With neither a record nor an old table,
  // the store starts at the latest layout, so no step runs and only the record is written.
  Version current = stored ? *stored : old_tables ? Version::V0 : latest_version();
  span.in_scope([&] { ZLOG_DEBUG(kTarget, "determined current version", logging::field("current_version", version_name(current))); });

  // A store recorded as V1 passes through here twice, V1 to V2 and V2 to V3, and then next_version
  // gives none.
  while (auto next = next_version(current)) {
    span.in_scope([&] { ZLOG_INFO(kTarget, "starting migration", logging::field("next_version", version_name(*next))); });
    MigrationResult step;
    switch (current) {
      case Version::V0: step = co_await migrate_v0_to_v1(txn); break;
      case Version::V1: step = co_await migrate_v1_to_v2(site_id, txn, enable_arkv); break;
      case Version::V2: step = co_await migrate_v2_to_v3(txn); break;
      // Not reached, since the loop condition has already ended the run at V3.
      case Version::V3: break;
    }
    // Leaving here skips the version record, so a failed step is never recorded as done.
    if (!step) co_return step;
    current = *next;
    span.in_scope([&] { ZLOG_INFO(kTarget, "migration complete!", logging::field("next_version", version_name(current))); });
  }

  // `stored` still holds what was read at the start. An empty optional compares unequal too, so a
  // new store gets its record, while a store already recorded as V3 is not written again.
  if (stored != latest_version()) {
    span.in_scope([&] {
      ZLOG_TRACE(kTarget, "setting stored version", logging::field("new_stored_version", version_name(latest_version())));
    });
    const auto bytes = encode_version(latest_version());
    auto put = co_await metadata->put_raw(txn, version_path(), bytes);
    if (!put) co_return fail(put);
  }
  // Runs even when no step did, because tables can become empty between openings.
  co_return co_await drop_empty_collection_tables(txn);
}

// ---- V0 -> V1: the epoch moves into the metadata table

runtime::Task<MigrationResult> Migrator::migrate_v0_to_v1(Txn& txn) {
  auto internal = co_await txn.open_table(kInternalTable);
  if (!internal) co_return fail(internal);
  auto metadata = co_await open_metadata(txn);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));

  bool carried = false;
  // The table can be absent: the customer table alone is enough for migrate to choose V0.
  if (*internal) {
    auto value = co_await txn.get(**internal, v0_epoch_key());
    if (!value) co_return fail(value);
    if (*value) {
      auto epoch = cbor::from_bytes<std::uint64_t>(**value);
      if (!epoch) co_return std::unexpected(with_context(dyn_of(std::move(epoch.error())), "failed to decode 'epoch' from v0 internal db"));
      auto put = co_await metadata->put_vesk(txn, epoch_path(), *epoch);
      if (!put) co_return std::unexpected(with_context(dyn_of(std::move(put.error())), "failed to put epoch to metadata"));
      carried = true;
    }
    // The epoch must be read and stored before this, as the table holding it goes away. The table
    // is deleted whether or not it held an epoch.
    auto deleted = co_await txn.delete_table(kInternalTable);
    if (!deleted) co_return fail(deleted);
  }

  // A V0 store that kept no epoch would fail the next step for good ("Unable to get epoch from
  // metadata"): it starts with a new one instead, which only gives its writes a new actor id.
  if (!carried) {
    // An epoch already in the metadata is kept; a new one is drawn only when neither place has
    // one.
    auto present = co_await metadata->get_vesk<std::uint64_t>(txn, epoch_path());
    if (!present) co_return fail(present);
    if (!*present) {
      const std::uint64_t epoch = lume_peer_store::new_random_epoch();
      ZLOG_WARN(kTarget, "the V0 store holds no epoch; it starts with a new one", logging::field("epoch", epoch));
      auto put = co_await metadata->put_vesk(txn, epoch_path(), epoch);
      if (!put) co_return std::unexpected(with_context(dyn_of(std::move(put.error())), "failed to put epoch to metadata"));
    }
  }
  co_return MigrationResult{};
}

// ---- V1 -> V2: commit ids, and non-canonical ids become removals

runtime::Task<MigrationResult> Migrator::migrate_v1_to_v2(std::uint64_t site_id, Txn& txn, bool enable_arkv) {
  auto opened = co_await txn.open_table(kCustomerTable);
  if (!opened) co_return fail(opened);
  // Without a customer table there are no rows to rewrite, and the step succeeds without asking
  // for the epoch.
  if (!*opened) co_return MigrationResult{};
  // From here on the step works through the handle returned by this call, not the one opened
  // above.
  auto table = co_await txn.add_commit_id_index(**opened);
  if (!table) co_return fail(table);

  // Keys are gathered first and rows rewritten after the scan has gone out of scope, so the table
  // is not modified while it is being read.
  std::vector<sb::Bytes> bad;
  {
    auto rows = co_await txn.get_range(*table, sb::KeyRange::all(), std::nullopt, std::nullopt);
    if (!rows) co_return fail(rows);
    while (auto batch = co_await rows->next_batch()) {
      if (!*batch) co_return std::unexpected(dyn_of(std::move(batch->error())));
      for (auto& row : **batch) {
        if (is_bad_key(row.key)) bad.push_back(std::move(row.key));
      }
    }
  }

  auto metadata = co_await txn.open_metadata_table();
  if (!metadata) co_return fail(metadata);
  const sb::Metadata md(std::move(*metadata));
  auto epoch = co_await md.get_vesk<std::uint64_t>(txn, epoch_path());
  if (!epoch) co_return fail(epoch);
  // The V0 to V1 step leaves an epoch in place, but a run that starts at a recorded V1 relies on
  // the one already stored.
  if (!*epoch) co_return std::unexpected(store::error::dyn_error("Unable to get epoch from metadata"));
  const auto actor = crdt::ActorId::from_siteid64_epoch64(site_id, **epoch);
  // Removals are made under an actor derived from the store's own for this purpose, which keeps
  // them distinct from its ordinary writes.
  const auto deleting = crdt::ActorId::from_actor_id_special_descriptor(
      actor, crdt::SpecialActorDescriptor::NonCanonicalDocumentIdRemoval);
  if (!deleting) co_return std::unexpected(store::error::dyn_error("cannot derive the removing actor of the store"));

  for (const auto& key : bad) {
    auto value = co_await txn.get(*table, key);
    if (!value) co_return fail(value);
    if (!*value) continue;
    // The id the non-canonical bytes stand for: its canonical form (is_bad_key decoded it).
    const auto split = split_key_raw(key);
    // Both optionals are dereferenced unchecked, which holds only because `bad` contains nothing
    // but keys is_bad_key accepted.
    const auto id = canonical_id(split->second)->first;
    ZLOG_INFO(kTarget, "found non-canonically identified document; removing it", logging::redacted("doc_id", id),
              logging::schema_name("collection", split->first));
    auto document = store::document::Document::from_raw_data(id, **value, std::nullopt);
    if (!document) {
      // Not a document of the V1 layout: nothing can be merged into it, so it stays as it is.
      ZLOG_WARN(kTarget, "leaving an undecodable non-canonically identified row as it is",
                logging::schema_name("collection", split->first), logging::field("key_len", key.size()));
      continue;
    }
    // The deletion is built as a second document with the same id and merged into the stored one,
    // so it enters as a CRDT change by the deleting actor and the row is not simply erased.
    auto removal = document->crdt();
    if (auto r = removal.set_actor_id(*deleting); !r) co_return fail(r);
    if (auto r = removal.delete_document(); !r) co_return fail(r);
    if (auto merged = document->merge(store::document::Document(id, std::move(removal))); !merged) co_return fail(merged);
    auto bytes = document->serialize_latest_version_state(enable_arkv);
    if (!bytes) co_return fail(bytes);
    if (enable_arkv) {
      // The mark goes into the same transaction as the row it describes, so the two are committed
      // or lost together. Repeating it for each row writes the same value.
      auto marked = co_await md.put_vesk(txn, arkv_mark_path(), true);
      if (!marked) co_return fail(marked);
    }
    // The flag stored with the row comes from the merged document itself, not from the assumption
    // that the deletion won.
    auto tombstone = document->is_tombstone();
    if (!tombstone) co_return fail(tombstone);
    // Written back under the original key. Using the canonical key could overwrite a separate row
    // that already holds the document under its proper id.
    auto put = co_await txn.put(*table, key, *bytes, *tombstone);
    if (!put) co_return fail(put);
  }
  co_return MigrationResult{};
}

// ---- the cleanup of every open

runtime::Task<std::expected<std::vector<std::string>, DynError>> Migrator::empty_collection_tables(
    store_backend::ReadTransaction& txn) {
  using Names = std::expected<std::vector<std::string>, DynError>;
  auto tables = co_await txn.list_tables_with_prefix(kCollectionTablePrefix);
  if (!tables) co_return std::unexpected(with_context(dyn_of(std::move(tables.error())), "Failed to list collection tables"));
  auto metadata = co_await txn.open_metadata_table();
  if (!metadata) co_return Names(std::unexpect, dyn_of(std::move(metadata.error())));
  const sb::Metadata md(std::move(*metadata));
  auto indexed = co_await indexed_collections(txn, md);
  if (!indexed) co_return std::unexpected(std::move(indexed.error()));
  std::vector<std::string> candidates;
  for (auto& name : *tables) {
    auto collection = decode_collection_table_name(name);
    // Table names that do not decode to a collection are left alone, and an indexed collection
    // keeps its table even when it is empty.
    if (!collection || indexed->contains(*collection)) continue;
    candidates.push_back(std::move(name));
  }
  // One question for all of them: every opening asks it of each collection table.
  auto empty = co_await txn.empty_tables(candidates);
  if (!empty) co_return Names(std::unexpect, dyn_of(std::move(empty.error())));
  co_return std::move(*empty);
}

// The list is complete before the first deletion, so dropping a table cannot disturb the search. A
// failed deletion ends the run with its error.
runtime::Task<MigrationResult> Migrator::drop_empty_collection_tables(Txn& txn) {
  auto empty = co_await empty_collection_tables(txn);
  if (!empty) co_return std::unexpected(std::move(empty.error()));
  for (const auto& name : *empty) {
    ZLOG_DEBUG(kTarget, "dropping empty collection table", logging::schema_name("table", name));
    auto deleted = co_await txn.delete_table(name);
    if (!deleted) co_return fail(deleted);
  }
  co_return MigrationResult{};
}

// Asks the same two questions as migrate, the recorded layout and the tables to drop, without
// writing. False also covers a record that does not decode; migrate then reports it.
runtime::Task<std::expected<bool, DynError>> Migrator::is_current(store_backend::ReadTransaction& txn) {
  auto metadata = co_await open_metadata(txn);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  auto raw = co_await metadata->get_raw(txn, version_path());
  if (!raw) co_return std::unexpected(with_context(dyn_of(std::move(raw.error())), "Failed to determine Backend version"));
  // An unknown or absent layout is the run's to report or to settle.
  if (!*raw || decode_version(**raw) != latest_version()) co_return false;
  // Reached only when the latest layout is recorded, so an outdated store is answered without
  // looking through its collection tables.
  auto empty = co_await empty_collection_tables(txn);
  if (!empty) co_return std::unexpected(std::move(empty.error()));
  // True when the list of droppable tables has no entries; a single empty table without an index
  // definition is enough for false.
  co_return empty->empty();
}

}  // namespace zelto::lume_peer_store::migrations
