/*
 * Keeps the attachment component's bookkeeping in one table, where the first key segment is a
 * letter that picks the folder: records, fetch queue, in-flight markers, both directions of
 * document links, corrupt counts and the linked commit id. Opening goes through over, which
 * migrates and creates the table when needed; the other operations rely on that table being there.
 * Apart from the opening, methods work inside the caller's transaction and leave the commit to it,
 * so several can be joined into one atomic change. An id moves from queue to marker in dequeue,
 * and back in re_enqueue or recover_queue.
 */
#include "peer/attachments/metadata/attachment_metadata.h"

#include <array>
#include <span>

#include "backend_sqlite3/environment.h"
#include "backend_sqlite3/opening/builder.h"
#include "cbor/codec.h"
#include "configuration/service_names.h"
#include "logging/log.h"
#include "peer/attachments/metadata/version.h"
#include "sync_docs/metadata/database/session_metadata.h"

namespace zelto::peer::attachments {

namespace sb = store_backend;
using metadata::LayoutVersion;

// The helpers live in a namespace of their own: the unity build puts other files of this namespace
// in the same translation unit.
namespace metadata_rows {
namespace {

constexpr std::string_view kTarget = "zelto::peer::attachments::metadata";
// The table of layout V0. Its presence in a database without a stored version is what tells V0
// from V1, and the migration deletes it after copying.
constexpr std::string_view kOldMetaTable = "meta";
// This key lives in the backend's own metadata table, not in attachments_meta, so the version can
// be read before the attachment table exists.
constexpr std::string_view kVersionKey = "attachments_meta_version";

// These letters are part of the stored format: each is the whole first segment of a key. Changing
// one leaves the rows already written under the old letter out of reach, and reusing one mixes two
// kinds of rows in a folder scan.
constexpr std::uint8_t kRecord = 'a';
// Queue rows are q / priority key, with the id as the value. The id is not in the key, so one
// attachment can stand in the queue more than once under different keys.
constexpr std::uint8_t kQueue = 'q';
// Marker rows are i / id, with the CBOR priority key the attachment was dequeued under as the
// value. There is at most one marker for an id.
constexpr std::uint8_t kInflight = 'i';
// Link rows are l / id / collection / document id; this is the side that the link readers below
// scan.
constexpr std::uint8_t kAttachmentLink = 'l';
// The mirror of the link rows, d / collection / document id / id. Both sides must be written and
// deleted in the same transaction to stay in step.
constexpr std::uint8_t kDocumentLink = 'd';
// The one entry here without a second segment: the letter is the whole path and there is a single
// value for the store.
constexpr std::uint8_t kLinkedCommit = 'T';
constexpr std::uint8_t kCorruptCount = 'c';

// CBOR true, the value of both link keys.
constexpr std::array<std::uint8_t, 1> kTrue = {0xF5};

// The result views the argument itself, so it must be given one of the constants above. A literal
// would bind to a temporary that is gone at the end of the full expression, while the path built
// from the view is used later.
sb::ByteView letter(const std::uint8_t& l) { return sb::ByteView(&l, 1); }

// Errors come in two kinds: calls on sb::Metadata fail with a MetadataError and go through here,
// while calls on a transaction or a row stream fail with a backend error that AttachmentPeerError
// takes in its constructor.
AttachmentPeerError meta_error(sb::MetadataError e) { return AttachmentPeerError::from_metadata(std::move(e)); }

// The table of this database's entries, inside `txn`.
runtime::Task<MetaResult<sb::Metadata>> table_of(sb::ReadTransaction& txn) {
  // The table is opened anew for each operation and never created here. A missing table is
  // reported as an error, which a store obtained from over does not meet, since over returns only
  // once the table exists.
  auto table = co_await txn.open_table(kAttachmentsMetaTable);
  if (!table) co_return std::unexpected(AttachmentPeerError(std::move(table.error())));
  if (!*table) co_return std::unexpected(AttachmentPeerError::other("The table attachments_meta is missing"));
  co_return sb::Metadata(std::move(**table));
}

// The value under `path`, raw.
runtime::Task<MetaResult<std::optional<sb::Bytes>>> get_raw(sb::ReadTransaction& txn, sb::Path path) {
  auto meta = co_await table_of(txn);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  auto raw = co_await meta->get_raw(txn, std::move(path));
  if (!raw) co_return std::unexpected(meta_error(std::move(raw.error())));
  co_return std::move(*raw);
}

// Reports success only for the write into the transaction; nothing is durable until the caller
// commits.
runtime::Task<MetaResult<void>> put_raw(sb::WriteTransaction& txn, sb::Path path, sb::ByteView value) {
  auto meta = co_await table_of(txn);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  auto put = co_await meta->put_raw(txn, std::move(path), value);
  if (!put) co_return std::unexpected(meta_error(std::move(put.error())));
  co_return MetaResult<void>();
}

// The bool tells whether there was an entry to delete. Most callers drop it, which makes their
// deletes repeatable; dequeue depends on it to notice that another worker took the entry.
runtime::Task<MetaResult<bool>> del_single(sb::WriteTransaction& txn, sb::Path path) {
  auto meta = co_await table_of(txn);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  auto deleted = co_await meta->del_single(txn, std::move(path));
  if (!deleted) co_return std::unexpected(meta_error(std::move(deleted.error())));
  co_return *deleted;
}

// Deletes what lies under the path and gives the number of entries. The callers here first read
// whatever they still need from the folder, because the keys are the only place some of it is
// stored.
runtime::Task<MetaResult<std::uint64_t>> del_folder(sb::WriteTransaction& txn, sb::Path path) {
  auto meta = co_await table_of(txn);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  auto deleted = co_await meta->del_folder(txn, std::move(path));
  if (!deleted) co_return std::unexpected(meta_error(std::move(deleted.error())));
  co_return *deleted;
}

// The rows of a folder range as (path below the folder, raw value).
struct RawEntry {
  // Segments left after the folder's own are cut off. For the folder l / id, a key l / id /
  // collection / document arrives here as collection, document.
  sb::OwnedPath path;
  sb::Bytes value;
};

// Ids have two stored forms: their plain bytes as a key segment, and this CBOR form as the value
// of a queue row. Read the first with from_bytes and the second with decode_id; they are not
// interchangeable.
sb::Bytes encode_id(const types::AttachmentId& id) {
  cbor::Writer w;
  id.write_cbor(w);
  return w.take();
}

// Exactly one CBOR byte string holding a valid id.
std::expected<types::AttachmentId, cbor::Error> decode_id(sb::ByteView bytes) {
  cbor::Reader r(bytes);
  auto id = types::AttachmentId::read_cbor(r);
  if (!id) return std::unexpected(std::move(id.error()));
  // Without this check, bytes that start with a valid id and carry something after it would be
  // accepted.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return std::move(*id);
}

AttachmentPeerError bad_key(std::string_view what) {
  return AttachmentPeerError::other("Malformed attachment metadata key: " + std::string(what));
}

// Every entry of a range, read into memory; for folders this store keeps small (one
// attachment's links, the in-flight markers) or reads once.
runtime::Task<MetaResult<std::vector<RawEntry>>> read_range(sb::ReadTransaction& txn, sb::MetadataRange range) {
  auto meta = co_await table_of(txn);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  const sb::KeyRange keys = range.key_range();
  auto rows = co_await txn.get_range(meta->table(), keys, std::nullopt, false);
  if (!rows) co_return std::unexpected(AttachmentPeerError(std::move(rows.error())));
  std::vector<RawEntry> out;
  while (auto batch = co_await rows->next_batch()) {
    if (!*batch) co_return std::unexpected(AttachmentPeerError(std::move(batch->error())));
    for (auto& row : **batch) {
      auto path = sb::parse_path(row.key);
      // The length is checked before the erase below, which would otherwise run past the end of a
      // short path. A path exactly as long as the folder's passes and leaves an empty remainder,
      // so callers must handle size zero.
      if (!path || path->size() < range.depth) co_return std::unexpected(bad_key("not a path"));
      path->erase(path->begin(), path->begin() + static_cast<std::ptrdiff_t>(range.depth));
      out.push_back(RawEntry{std::move(*path), std::move(row.value)});
    }
  }
  co_return out;
}

// What a row of a mapped folder stream turns into.
template <class T>
struct Mapped {
  // Skip passes over one row and goes on; End stops the stream for good without an error, so the
  // rows after it are not mapped. A failure is not a kind: the map returns it as the error of its
  // result.
  enum class Kind : std::uint8_t { Value, Skip, End };
  Kind kind = Kind::Skip;
  // Set only for Kind::Value, and fill dereferences it only then.
  std::optional<T> value;
  static Mapped of(T v) { return Mapped{Kind::Value, std::move(v)}; }
  static Mapped skip() { return Mapped{Kind::Skip, std::nullopt}; }
  static Mapped end() { return Mapped{Kind::End, std::nullopt}; }
};

// The rows of a folder range, each mapped by `map` from (path below the folder, raw value).
template <class T, class Map>
class MappedSource final : public sb::StreamSource<T, AttachmentPeerError> {
 public:
  MappedSource(sb::RowStream rows, std::size_t depth, Map map)
      : rows_(std::move(rows)), depth_(depth), map_(std::move(map)) {}

  // Gives true when out has received values, false at the end, or the error. Rows A, B, bad, C in
  // one batch show the order: the first call hands out A and B and stores the error, the next call
  // returns that error, and C is never mapped.
  runtime::Task<std::expected<bool, AttachmentPeerError>> fill(std::vector<T>& out) override {
    for (;;) {
      // Checked before a new batch is fetched, so an error kept back by the previous call is
      // reported before anything further is read.
      if (pending_) co_return std::unexpected(std::move(*pending_));
      if (ended_) co_return false;
      auto batch = co_await rows_.next_batch();
      if (!batch) co_return false;
      // This error can be returned at once: the loop only comes back here when the earlier batches
      // gave no values, so none are waiting to be delivered.
      if (!*batch) co_return std::unexpected(AttachmentPeerError(std::move(batch->error())));
      for (auto& row : **batch) {
        auto path = sb::parse_path(row.key);
        if (!path || path->size() < depth_) {
          pending_ = bad_key("not a path");
          break;
        }
        path->erase(path->begin(), path->begin() + static_cast<std::ptrdiff_t>(depth_));
        MetaResult<Mapped<T>> mapped = map_(*path, row.value);
        if (!mapped) {
          pending_ = std::move(mapped.error());
          break;
        }
        if (mapped->kind == Mapped<T>::Kind::End) {
          // The rest of this batch is dropped, and the flag stops later calls from reading on. If
          // nothing was mapped before it, the loop turns once more and ends with false.
          ended_ = true;
          break;
        }
        if (mapped->kind == Mapped<T>::Kind::Value) out.push_back(std::move(*mapped->value));
      }
      // Values mapped before an error or the end come first.
      if (!out.empty()) co_return true;
    }
  }

 private:
  // Owned here, so the stream goes on reading after the coroutine that made it has finished.
  sb::RowStream rows_;
  std::size_t depth_;
  Map map_;
  // The error met while mapping a batch, held until the values before it have been handed over.
  std::optional<AttachmentPeerError> pending_;
  bool ended_ = false;
};

// The stream comes back even when opening fails: the error then sits inside a failed stream, so
// callers have one place to look for errors, the stream itself.
template <class T, class Map>
runtime::Task<sb::Stream<T, AttachmentPeerError>> mapped_stream(sb::ReadTransaction& txn, sb::MetadataRange range,
                                                               Map map) {
  using Out = sb::Stream<T, AttachmentPeerError>;
  auto meta = co_await table_of(txn);
  if (!meta) co_return Out::failed(std::move(meta.error()));
  const sb::KeyRange keys = range.key_range();
  auto rows = co_await txn.get_range(meta->table(), keys, std::nullopt, false);
  if (!rows) co_return Out::failed(AttachmentPeerError(std::move(rows.error())));
  // The map moves into the source and runs long after this call returns, so a map must own what it
  // captures; references to a caller's locals would dangle.
  co_return Out(std::make_unique<MappedSource<T, Map>>(std::move(*rows), range.depth, std::move(map)));
}

MetaResult<types::AttachmentId> id_of_segment(sb::ByteView segment) {
  auto id = types::AttachmentId::from_bytes(segment);
  if (!id) return std::unexpected(AttachmentPeerError(std::move(id.error())));
  return std::move(*id);
}

MetaResult<types::DocumentId> document_id_of(sb::ByteView segment) {
  auto id = sync_docs::metadata::document_id_of_segment(segment);
  if (!id) return std::unexpected(bad_key("a link's document id does not decode"));
  return std::move(*id);
}

MetaResult<std::shared_ptr<const std::string>> collection_of(sync_docs::metadata::CollectionMemo& memo,
                                                             sb::ByteView segment) {
  // The memo is changed by the call, so the caller keeps one for a whole scan and passes it by
  // reference.
  auto name = memo.collection(segment);
  if (!name) return std::unexpected(bad_key("a link's collection is not UTF-8"));
  return std::move(*name);
}

std::string id_context(std::string_view what, const types::AttachmentId& id) {
  return std::string(what) + " for attachment ID (" + id.to_string() + ")";
}

// Writes q / key = id. Both parameters are references, so callers must await this before their key
// goes out of scope, as enqueue does with its local one. The key decides the place in the queue;
// passing a key from a marker puts the id back where it was.
runtime::Task<MetaResult<void>> queue_under(sb::WriteTransaction& txn, const PriorityKey& key,
                                            const types::AttachmentId& id) {
  const auto value = encode_id(id);
  const sb::Path path{letter(kQueue), key.bytes()};
  co_return co_await put_raw(txn, path, value);
}

// The marker of an in-flight attachment: none, or whether it is one whole CBOR item.
runtime::Task<MetaResult<std::optional<sb::Bytes>>> marker_of(sb::ReadTransaction& txn, const types::AttachmentId& id) {
  const sb::Path path{letter(kInflight), id.bytes()};
  co_return co_await get_raw(txn, path);
}

// Presence asks only that the value be well-formed CBOR, not that it be a priority key. An id can
// therefore count as in flight here while re_enqueue, which needs the key, fails on the same
// marker.
MetaResult<bool> marker_present(const std::optional<sb::Bytes>& raw) {
  if (!raw) return false;
  auto item = cbor::from_bytes<cbor::Raw>(*raw);
  if (!item) return std::unexpected(AttachmentPeerError(dyn_of(std::move(item.error()))));
  return true;
}

}  // namespace
}  // namespace metadata_rows

// ---------------------------------------------------------------- opening

namespace {

// Used both for the opening started ahead and for the one made in open, so the two are configured
// alike. Without a passphrase no encryption is set up.
backend_sqlite3::builder::Builder metadata_builder(std::filesystem::path directory, service_registry::ServiceRegistry registry,
                                                   std::optional<text_utils::Passphrase> passphrase) {
  auto builder = backend_sqlite3::builder::Builder(std::move(directory), std::move(registry));
  // The builder wipes the text it is handed; the other copy is a wiping Passphrase.
  if (passphrase) {
    builder = std::move(builder).with_encryption(std::string(passphrase->expose())).encrypt_plain_in_place();
  }
  return builder;
}

}  // namespace

// Starts the opening before anyone needs the store. The result is meant for open, which takes it
// over when it is given the same directory; migration and table creation are still left to that
// call.
std::shared_ptr<backend_sqlite3::builder::OpeningAhead> AttachmentMetadata::open_ahead(
    std::filesystem::path directory, const service_registry::ServiceRegistry& registry,
    std::optional<text_utils::Passphrase> passphrase) {
  return backend_sqlite3::builder::OpeningAhead::start(metadata_builder(std::move(directory), registry, std::move(passphrase)),
                                                       registry, "attachments_database_opening");
}

// Takes the prepared opening when there is one for this directory, otherwise builds the backend
// here; both ways end in over, so the layout is checked either way.
runtime::Task<MetaResult<std::shared_ptr<AttachmentMetadata>>> AttachmentMetadata::open(
    std::filesystem::path directory, service_registry::ServiceRegistry registry,
    std::optional<text_utils::Passphrase> passphrase, std::shared_ptr<backend_sqlite3::builder::OpeningAhead> ahead) {
  std::optional<store_backend::Result<backend_sqlite3::builder::Prepared>> prepared;
  // Only the directory is compared. An opening made for another one is left untouched and prepared
  // stays empty, which selects the build below.
  if (ahead && ahead->dir() == directory) prepared = co_await ahead->take();
  // Starts as a success holding null merely to have a value; both branches assign it before it is
  // read.
  store_backend::Result<std::shared_ptr<backend_sqlite3::Backend>> built = nullptr;
  if (prepared) {
    // The opening ahead was given its own passphrase, so this copy has no further use and is
    // dropped before the work goes on.
    passphrase.reset();
    if (!*prepared) co_return std::unexpected(AttachmentPeerError(std::move(prepared->error())));
    // Its opening reports to nobody, as the one built here.
    built = std::move(**prepared).finish(std::nullopt);
  } else {
    // Moving from an optional leaves it engaged, with a moved-from passphrase inside. The exchange
    // leaves it empty instead for as long as this coroutine's frame lives.
    built = co_await metadata_builder(std::move(directory), std::move(registry), std::exchange(passphrase, std::nullopt)).build();
  }
  if (!built) co_return std::unexpected(AttachmentPeerError(std::move(built.error())));
  std::shared_ptr<sb::Backend> backend = std::move(*built);
  co_return co_await over(std::move(backend));
}

// First tries a read-only look at the layout, and only if that is not current does the migration,
// table creation and commit in one write transaction. An error on the way returns before the
// commit, so a half-done migration is not committed.
runtime::Task<MetaResult<std::shared_ptr<AttachmentMetadata>>> AttachmentMetadata::over(
    std::shared_ptr<sb::Backend> backend) {
  auto store = std::make_shared<AttachmentMetadata>(std::move(backend));
  // Every write transaction's commit writes the backend's commit counter: an opening that finds
  // the layout current reads only, so that an instance opened and closed without an attachment
  // leaves this database's files unwritten (no log file to sync now, nothing to checkpoint at
  // its close).
  {
    auto read = co_await store->read_transaction();
    // A failed read transaction is no error yet: the code falls through to the write transaction,
    // which then does the full work or reports its own failure.
    if (read) {
      // Kept in a local because the transaction has to be finished before acting on the answer:
      // the rollback ends the read both when returning early and when a write transaction is
      // opened next.
      const bool current = co_await Migrator::is_current(**read);
      (void)co_await (*read)->rollback();
      if (current) co_return store;
    }
  }
  auto txn = co_await store->write_transaction();
  if (!txn) co_return std::unexpected(std::move(txn.error()));
  auto migrated = co_await Migrator::migrate(**txn);
  if (!migrated) co_return std::unexpected(std::move(migrated.error()));
  // A new database has nothing to migrate and so no table yet, while a migrated one already got
  // its table in migrate_v0_to_v1. Opening or creating covers both. The table joins the version in
  // one commit, and is_current asks for both.
  auto entry = co_await (*txn)->table_entry(kAttachmentsMetaTable);
  if (!entry) co_return std::unexpected(AttachmentPeerError(std::move(entry.error())));
  auto table = co_await entry->or_create();
  if (!table) co_return std::unexpected(AttachmentPeerError(std::move(table.error())));
  auto committed = co_await (*txn)->commit();
  if (!committed) co_return std::unexpected(AttachmentPeerError(std::move(committed.error())));
  co_return store;
}

runtime::Task<MetaResult<std::unique_ptr<sb::ReadTransaction>>> AttachmentMetadata::read_transaction() const {
  auto txn = co_await backend_->read_transaction();
  if (!txn) co_return std::unexpected(AttachmentPeerError(std::move(txn.error())));
  co_return std::move(*txn);
}

runtime::Task<MetaResult<std::unique_ptr<sb::WriteTransaction>>> AttachmentMetadata::write_transaction() const {
  auto txn = co_await backend_->write_transaction();
  if (!txn) co_return std::unexpected(AttachmentPeerError(std::move(txn.error())));
  co_return std::move(*txn);
}

// ---------------------------------------------------------------- records

runtime::Task<MetaResult<std::optional<Attachment>>> AttachmentMetadata::get_attachment(
    ReadTransaction& txn, const types::AttachmentId& id) const {
  ZLOG_TRACE(metadata_rows::kTarget, "Get attachment " + id.to_string());
  const sb::Path path{metadata_rows::letter(metadata_rows::kRecord), id.bytes()};
  auto raw = co_await metadata_rows::get_raw(txn, path);
  if (!raw) co_return std::unexpected(std::move(raw.error()).context(metadata_rows::id_context("Failed to get attachment metadata", id)));
  if (!*raw) co_return std::optional<Attachment>();
  auto record = cbor::from_bytes<Attachment>(**raw);
  if (!record)
    co_return std::unexpected(AttachmentPeerError(with_context(dyn_of(std::move(record.error())),
                                                               metadata_rows::id_context("Failed to get attachment metadata", id))));
  co_return std::optional<Attachment>(std::move(*record));
}

// Writes the whole record under r-independent key a / id, so a change to one field means reading
// the record, changing it and saving it in the same transaction.
runtime::Task<MetaResult<void>> AttachmentMetadata::save_attachment(WriteTransaction& txn, const types::AttachmentId& id,
                                                                    const Attachment& attachment) const {
  ZLOG_DEBUG(metadata_rows::kTarget, "Save attachment " + id.to_string() + " " + attachment.debug());
  const auto value = cbor::to_bytes(attachment);
  const sb::Path path{metadata_rows::letter(metadata_rows::kRecord), id.bytes()};
  auto put = co_await metadata_rows::put_raw(txn, path, value);
  if (!put) co_return std::unexpected(std::move(put.error()).context(metadata_rows::id_context("Failed to save attachment metadata", id)));
  co_return MetaResult<void>();
}

// A scan over all records that tolerates damage: a row with a bad id or a bad record is logged and
// skipped, so one of them does not hide the rest. Failures of the database itself still end the
// stream with an error.
runtime::Task<RecordStream> AttachmentMetadata::records_stream(ReadTransaction& txn) const {
  auto map = [](const sb::OwnedPath& path, const sb::Bytes& value) -> MetaResult<metadata_rows::Mapped<StoredRecord>> {
    // Passes over the folder's own entry, which arrives with no segments, and anything nested
    // deeper than a / id.
    if (path.size() != 1) return metadata_rows::Mapped<StoredRecord>::skip();
    auto id = types::AttachmentId::from_bytes(path[0]);
    if (!id) {
      ZLOG_WARN(metadata_rows::kTarget, "skipping an attachment record whose id does not decode",
                logging::field("error", id.error().message()));
      return metadata_rows::Mapped<StoredRecord>::skip();
    }
    auto record = cbor::from_bytes<Attachment>(value);
    if (!record) {
      ZLOG_WARN(metadata_rows::kTarget, "skipping an attachment record that does not decode", logging::field("id", id->to_string()),
                logging::field("error", record.error().message));
      return metadata_rows::Mapped<StoredRecord>::skip();
    }
    return metadata_rows::Mapped<StoredRecord>::of(StoredRecord{std::move(*id), std::move(*record)});
  };
  const sb::Path folder{metadata_rows::letter(metadata_rows::kRecord)};
  sb::MetadataRange range = sb::MetadataRange::folder(folder);
  co_return co_await metadata_rows::mapped_stream<StoredRecord>(txn, std::move(range), std::move(map));
}

// ---------------------------------------------------------------- fetch queue

runtime::Task<MetaResult<void>> AttachmentMetadata::enqueue(WriteTransaction& txn, const types::AttachmentId& id) const {
  const auto key = PriorityKey::create(PriorityKey::kBackgroundClass);
  ZLOG_DEBUG(metadata_rows::kTarget, "enqueueing id " + id.to_string() + ", prio " + key.to_string() + ".");
  co_return co_await metadata_rows::queue_under(txn, key, id);
}

// Adds a second entry in the host class and leaves a background entry in place, since finding that
// one by id would need a queue scan. Whichever is dequeued first sets the marker, and the other
// then gives AlreadyInflight while that marker stands.
runtime::Task<MetaResult<void>> AttachmentMetadata::prioritize(WriteTransaction& txn,
                                                               const types::AttachmentId& id) const {
  const auto key = PriorityKey::create(PriorityKey::kHostClass);
  ZLOG_DEBUG(metadata_rows::kTarget, "prioritizing id " + id.to_string() + ", prio " + key.to_string() + ".");
  co_return co_await metadata_rows::queue_under(txn, key, id);
}

// Yields queue entries in key order after start, or from the beginning without one. Unlike the
// record scan, an entry that does not decode ends the stream with an error.
runtime::Task<QueueStream> AttachmentMetadata::queue_stream(ReadTransaction& txn, std::optional<PriorityKey> start,
                                                            bool auto_fetch) const {
  // Both values are captured by copy, since the map lives in the returned stream and outlasts this
  // call.
  auto map = [start, auto_fetch](const sb::OwnedPath& path, const sb::Bytes& value) -> MetaResult<metadata_rows::Mapped<QueueEntry>> {
    if (path.size() != 1) return metadata_rows::Mapped<QueueEntry>::skip();
    auto key = PriorityKey::from_bytes(path[0]);
    if (!key) return std::unexpected(AttachmentPeerError(dyn_message(key.error().message())));
    // The range begins at the start key itself, and the caller has already seen that entry.
    // Comparing keys keeps the cursor exclusive, and still works if the entry has been deleted
    // meanwhile, when the first row is simply a later key.
    if (start && *key == *start) return metadata_rows::Mapped<QueueEntry>::skip();
    // Ending here rather than skipping relies on background keys sorting after the host ones: from
    // the first background key on, nothing is left for a caller without auto fetch. With host keys
    // H1, H2 and background key B1, the stream gives H1, H2 and stops.
    if (!auto_fetch && key->priority_class() == PriorityKey::kBackgroundClass) return metadata_rows::Mapped<QueueEntry>::end();
    auto id = metadata_rows::decode_id(value);
    if (!id) return std::unexpected(AttachmentPeerError(dyn_of(std::move(id.error()))));
    return metadata_rows::Mapped<QueueEntry>::of(QueueEntry{*key, std::move(*id)});
  };
  const sb::Path folder{metadata_rows::letter(metadata_rows::kQueue)};
  sb::MetadataRange range = sb::MetadataRange::folder(folder);
  if (start) {
    // The sub-path is given relative to the folder, and the rows still lose only the folder's
    // segment, which is why the map expects one segment with or without a start.
    const sb::Path sub{start->bytes()};
    range = sb::MetadataRange::folder_from(folder, sub);
  }
  co_return co_await metadata_rows::mapped_stream<QueueEntry>(txn, std::move(range), std::move(map));
}

// Takes an entry off the queue and marks its id in flight. Say an id is queued under B by enqueue
// and under H by prioritize: dequeuing H removes it, writes the marker with H and gives Success;
// dequeuing B then removes B, finds the marker and gives AlreadyInflight, so the attachment is not
// fetched twice. The id is taken from the caller and not compared with the stored value.
runtime::Task<MetaResult<DequeueStatus>> AttachmentMetadata::dequeue(WriteTransaction& txn, const PriorityKey& key,
                                                                     const types::AttachmentId& id) const {
  const sb::Path queue_path{metadata_rows::letter(metadata_rows::kQueue), key.bytes()};
  auto removed = co_await metadata_rows::del_single(txn, queue_path);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  // The entry was gone before this transaction got to it, so another caller has dealt with it.
  // Nothing has been changed at this point.
  if (!*removed) co_return DequeueStatus::AlreadyInflightRaced;
  const sb::Path marker_path{metadata_rows::letter(metadata_rows::kInflight), id.bytes()};
  auto marker = co_await metadata_rows::get_raw(txn, marker_path);
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  // The duplicate entry stays deleted if the caller commits, and the existing marker keeps its own
  // key.
  if (*marker) co_return DequeueStatus::AlreadyInflight;
  // The marker remembers the key because the queue row that held it has just been deleted;
  // re_enqueue and recover_queue need it to restore the place in the queue.
  const auto value = cbor::to_bytes(key);
  auto put = co_await metadata_rows::put_raw(txn, marker_path, value);
  if (!put) co_return std::unexpected(std::move(put.error()));
  co_return DequeueStatus::Success;
}

// Puts an in-flight id back under the key it was dequeued with, so it keeps its class and position
// instead of getting a new key. Gives false and changes nothing when there is no marker.
runtime::Task<MetaResult<bool>> AttachmentMetadata::re_enqueue(WriteTransaction& txn,
                                                               const types::AttachmentId& id) const {
  auto raw = co_await metadata_rows::marker_of(txn, id);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (!*raw) co_return false;
  auto key = cbor::from_bytes<PriorityKey>(**raw);
  if (!key)
    co_return std::unexpected(AttachmentPeerError(
        with_context(dyn_of(std::move(key.error())), metadata_rows::id_context("Failed to read the in-flight marker", id))));
  ZLOG_DEBUG(metadata_rows::kTarget, "re-enqueueing id " + id.to_string() + ": Some(" + key->debug() + ").");
  // The new queue row and the removed marker belong together: committing only the first would
  // leave an entry that dequeue answers with AlreadyInflight, committing only the second would
  // lose the id from both.
  auto queued = co_await metadata_rows::queue_under(txn, *key, id);
  if (!queued) co_return std::unexpected(std::move(queued.error()));
  auto removed = co_await del_inflight(txn, id);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return true;
}

runtime::Task<MetaResult<bool>> AttachmentMetadata::is_inflight(ReadTransaction& txn,
                                                                const types::AttachmentId& id) const {
  auto raw = co_await metadata_rows::marker_of(txn, id);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  co_return metadata_rows::marker_present(*raw);
}

// Succeeds whether or not a marker was there, so it can be called for an id that was never
// dequeued.
runtime::Task<MetaResult<void>> AttachmentMetadata::del_inflight(WriteTransaction& txn,
                                                                 const types::AttachmentId& id) const {
  const sb::Path path{metadata_rows::letter(metadata_rows::kInflight), id.bytes()};
  auto removed = co_await metadata_rows::del_single(txn, path);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return MetaResult<void>();
}

// Moves the in-flight markers back to the queue under their old keys and gives the number moved.
// It makes no distinction between markers, so it must run while no fetch is under way. With three
// markers of which one does not decode, it queues two, returns 2 and leaves the folder empty.
runtime::Task<MetaResult<std::uint64_t>> AttachmentMetadata::recover_queue(WriteTransaction& txn) const {
  const sb::Path folder{metadata_rows::letter(metadata_rows::kInflight)};
  sb::MetadataRange range = sb::MetadataRange::folder(folder);
  // Read into memory first, so the writes below do not change a range that is still being read.
  auto entries = co_await metadata_rows::read_range(txn, std::move(range));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::uint64_t moved = 0;
  for (const metadata_rows::RawEntry& entry : *entries) {
    if (entry.path.size() != 1) continue;
    auto id = types::AttachmentId::from_bytes(entry.path[0]);
    auto key = cbor::from_bytes<PriorityKey>(entry.value);
    if (!id || !key) {
      ZLOG_WARN(metadata_rows::kTarget, "dropping an in-flight marker that does not decode");
      continue;
    }
    ZLOG_DEBUG(metadata_rows::kTarget, "Recovering attachment " + id->to_string() + " from inflight");
    auto queued = co_await metadata_rows::queue_under(txn, *key, *id);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    ++moved;
  }
  // Clears the whole folder rather than the ids moved, which is how markers that could not be
  // decoded disappear as well.
  auto cleared = co_await metadata_rows::del_folder(txn, folder);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return moved;
}

// Counts rows without decoding them, so it is also true for a marker that recover_queue would
// drop.
runtime::Task<MetaResult<bool>> AttachmentMetadata::has_inflight(ReadTransaction& txn) const {
  const sb::Path folder{metadata_rows::letter(metadata_rows::kInflight)};
  sb::MetadataRange range = sb::MetadataRange::folder(folder);
  auto entries = co_await metadata_rows::read_range(txn, std::move(range));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  co_return !entries->empty();
}

// Removes a queue entry only if fetching it would be pointless. The state is read again within
// this write transaction, because what the caller saw when it judged the entry may have changed
// since.
runtime::Task<MetaResult<void>> AttachmentMetadata::del_stale_queue_entry(WriteTransaction& txn, const PriorityKey& key,
                                                                          const types::AttachmentId& id) const {
  auto record = co_await get_attachment(txn, id);
  if (!record) co_return std::unexpected(std::move(record.error()));
  // Stale means the record is gone, as after del_attachment, which leaves queue rows behind, or
  // the attachment is already complete. The in-flight check comes after, as it needs another read.
  bool stale = !*record || (*record)->is_complete();
  if (!stale) {
    auto inflight = co_await is_inflight(txn, id);
    if (!inflight) co_return std::unexpected(std::move(inflight.error()));
    // With a marker present, this entry is a duplicate of the one already dequeued; if the fetch
    // is put back, the marker's own key is used, so deleting this row loses nothing.
    stale = *inflight;
  }
  if (!stale) co_return MetaResult<void>();
  const sb::Path path{metadata_rows::letter(metadata_rows::kQueue), key.bytes()};
  auto removed = co_await metadata_rows::del_single(txn, path);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return MetaResult<void>();
}

// ---------------------------------------------------------------- document links

runtime::Task<MetaResult<void>> AttachmentMetadata::add_link(WriteTransaction& txn, const types::AttachmentId& id,
                                                             std::string_view collection,
                                                             const types::DocumentId& document_id) const {
  // The order of segments decides what one folder scan can answer: this side groups links by
  // attachment, the other side groups them by document within a collection.
  const sb::Path attachment_side{metadata_rows::letter(metadata_rows::kAttachmentLink), id.bytes(), sb::as_bytes(collection), document_id.bytes()};
  auto first = co_await metadata_rows::put_raw(txn, attachment_side, metadata_rows::kTrue);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const sb::Path document_side{metadata_rows::letter(metadata_rows::kDocumentLink), sb::as_bytes(collection), document_id.bytes(), id.bytes()};
  auto second = co_await metadata_rows::put_raw(txn, document_side, metadata_rows::kTrue);
  if (!second) co_return std::unexpected(std::move(second.error()));
  co_return MetaResult<void>();
}

// Decodes one attachment's links strictly: a malformed row fails the whole call rather than giving
// a shorter list, which a caller could take for an attachment with fewer or no links.
runtime::Task<MetaResult<std::vector<DocLink>>> AttachmentMetadata::get_attachment_links(
    ReadTransaction& txn, const types::AttachmentId& id) const {
  const sb::Path folder{metadata_rows::letter(metadata_rows::kAttachmentLink), id.bytes()};
  sb::MetadataRange range = sb::MetadataRange::folder(folder);
  auto entries = co_await metadata_rows::read_range(txn, std::move(range));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<DocLink> out;
  sync_docs::metadata::CollectionMemo memo;
  for (const metadata_rows::RawEntry& entry : *entries) {
    if (entry.path.empty()) continue;  // the folder's own entry: never written
    if (entry.path.size() != 2) co_return std::unexpected(metadata_rows::bad_key("a link has " + std::to_string(entry.path.size()) + " segments"));
    auto collection = metadata_rows::collection_of(memo, entry.path[0]);
    if (!collection) co_return std::unexpected(std::move(collection.error()));
    auto document = metadata_rows::document_id_of(entry.path[1]);
    if (!document) co_return std::unexpected(std::move(document.error()));
    out.push_back(DocLink{std::move(*collection), std::move(*document)});
  }
  co_return out;
}

runtime::Task<LinkStream> AttachmentMetadata::get_all_links(ReadTransaction& txn,
                                                            std::optional<AttachmentLink> cursor) const {
  // The lambda is mutable because the memo it owns changes as collections are looked up. Link
  // values are ignored: the key holds the whole link.
  auto map = [memo = sync_docs::metadata::CollectionMemo()](const sb::OwnedPath& path,
                                                            const sb::Bytes&) mutable -> MetaResult<metadata_rows::Mapped<AttachmentLink>> {
    // Here only the letter is cut off, so three segments must remain: id, collection, document id.
    // In get_attachment_links the id belongs to the folder and two remain.
    if (path.size() != 3) return std::unexpected(metadata_rows::bad_key("a link has " + std::to_string(path.size()) + " segments"));
    auto id = metadata_rows::id_of_segment(path[0]);
    if (!id) return std::unexpected(std::move(id.error()));
    auto collection = metadata_rows::collection_of(memo, path[1]);
    if (!collection) return std::unexpected(std::move(collection.error()));
    auto document = metadata_rows::document_id_of(path[2]);
    if (!document) return std::unexpected(std::move(document.error()));
    return metadata_rows::Mapped<AttachmentLink>::of(AttachmentLink{std::move(*id), std::move(*collection), std::move(*document)});
  };
  const sb::Path folder{metadata_rows::letter(metadata_rows::kAttachmentLink)};
  sb::MetadataRange range = sb::MetadataRange::folder(folder);
  if (cursor) {
    // The three segments must follow the stored key order for the scan to resume at the right
    // place. The cursor's collection is dereferenced, so it must not be null.
    const sb::Path sub{cursor->id.bytes(), sb::as_bytes(*cursor->collection), cursor->document_id.bytes()};
    range = sb::MetadataRange::folder_from(folder, sub);
  }
  co_return co_await metadata_rows::mapped_stream<AttachmentLink>(txn, std::move(range), std::move(map));
}

// Undoes add_link by removing both keys. A side that is already missing is no error.
runtime::Task<MetaResult<void>> AttachmentMetadata::del_link(WriteTransaction& txn, const types::AttachmentId& id,
                                                             std::string_view collection,
                                                             const types::DocumentId& document_id) const {
  const sb::Path document_side{metadata_rows::letter(metadata_rows::kDocumentLink), sb::as_bytes(collection), document_id.bytes(), id.bytes()};
  auto first = co_await metadata_rows::del_single(txn, document_side);
  if (!first) co_return std::unexpected(std::move(first.error()));
  const sb::Path attachment_side{metadata_rows::letter(metadata_rows::kAttachmentLink), id.bytes(), sb::as_bytes(collection), document_id.bytes()};
  auto second = co_await metadata_rows::del_single(txn, attachment_side);
  if (!second) co_return std::unexpected(std::move(second.error()));
  co_return MetaResult<void>();
}

runtime::Task<MetaResult<void>> AttachmentMetadata::del_attachment_links(WriteTransaction& txn,
                                                                         const types::AttachmentId& id) const {
  const sb::Path folder{metadata_rows::letter(metadata_rows::kAttachmentLink), id.bytes()};
  sb::MetadataRange range = sb::MetadataRange::folder(folder);
  // The links must be read before the folder is cleared, since the collection and document id
  // needed for the mirror keys are found only in these rows.
  auto entries = co_await metadata_rows::read_range(txn, std::move(range));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // The mirror keys are made from the segments as stored, so a link that would not decode goes too.
  for (const metadata_rows::RawEntry& entry : *entries) {
    // Such a row has no mirror key to delete; it still goes with the folder below.
    if (entry.path.size() != 2) continue;
    const sb::Path document_side{metadata_rows::letter(metadata_rows::kDocumentLink), entry.path[0], entry.path[1], id.bytes()};
    auto removed = co_await metadata_rows::del_single(txn, document_side);
    if (!removed) co_return std::unexpected(std::move(removed.error()));
  }
  auto cleared = co_await metadata_rows::del_folder(txn, folder);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  co_return MetaResult<void>();
}

// Removes the marker, the links on both sides, the corrupt count and the record. Queue rows stay,
// as their keys do not follow from the id; they are recognised later by the missing record. The
// caller should commit only on success, since an error can come after some of the deletes.
runtime::Task<MetaResult<void>> AttachmentMetadata::del_attachment(WriteTransaction& txn,
                                                                   const types::AttachmentId& id) const {
  ZLOG_DEBUG(metadata_rows::kTarget, "Del attachment " + id.to_string());
  auto marker = co_await del_inflight(txn, id);
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  auto links = co_await del_attachment_links(txn, id);
  if (!links) co_return std::unexpected(std::move(links.error()));
  auto count = co_await del_corrupt_count(txn, id);
  if (!count) co_return std::unexpected(std::move(count.error()));
  const sb::Path path{metadata_rows::letter(metadata_rows::kRecord), id.bytes()};
  auto removed = co_await metadata_rows::del_single(txn, path);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return MetaResult<void>();
}

// ---------------------------------------------------------------- corrupt completions

runtime::Task<MetaResult<std::uint64_t>> AttachmentMetadata::get_corrupt_count(ReadTransaction& txn,
                                                                               const types::AttachmentId& id) const {
  const sb::Path path{metadata_rows::letter(metadata_rows::kCorruptCount), id.bytes()};
  auto raw = co_await metadata_rows::get_raw(txn, path);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // No row means zero, so an attachment needs no counter until its first corrupt completion.
  if (!*raw) co_return std::uint64_t{0};
  auto value = cbor::from_bytes<std::uint64_t>(**raw);
  if (!value)
    co_return std::unexpected(AttachmentPeerError(
        with_context(dyn_of(std::move(value.error())), metadata_rows::id_context("Failed to read the corrupt count", id))));
  co_return *value;
}

// Stores the count as given and does not add to the old one; to increment, read and set within the
// same write transaction. A count of 0 is stored as a row, while del_corrupt_count removes it, and
// both read back as 0.
runtime::Task<MetaResult<void>> AttachmentMetadata::set_corrupt_count(WriteTransaction& txn,
                                                                      const types::AttachmentId& id,
                                                                      std::uint64_t count) const {
  const auto value = cbor::to_bytes(count);
  const sb::Path path{metadata_rows::letter(metadata_rows::kCorruptCount), id.bytes()};
  co_return co_await metadata_rows::put_raw(txn, path, value);
}

runtime::Task<MetaResult<void>> AttachmentMetadata::del_corrupt_count(WriteTransaction& txn,
                                                                      const types::AttachmentId& id) const {
  const sb::Path path{metadata_rows::letter(metadata_rows::kCorruptCount), id.bytes()};
  auto removed = co_await metadata_rows::del_single(txn, path);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  co_return MetaResult<void>();
}

// ---------------------------------------------------------------- the linked commit id

runtime::Task<MetaResult<void>> AttachmentMetadata::set_last_doc_link_commit_id(WriteTransaction& txn,
                                                                                std::uint64_t commit_id) const {
  const auto value = cbor::to_bytes(commit_id);
  const sb::Path path{metadata_rows::letter(metadata_rows::kLinkedCommit)};
  co_return co_await metadata_rows::put_raw(txn, path, value);
}

runtime::Task<MetaResult<std::optional<std::uint64_t>>> AttachmentMetadata::get_last_doc_link_commit_id(
    ReadTransaction& txn) const {
  const sb::Path path{metadata_rows::letter(metadata_rows::kLinkedCommit)};
  auto raw = co_await metadata_rows::get_raw(txn, path);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  // Never set is kept apart from a stored 0: the first gives an empty optional, the second an
  // optional holding 0.
  if (!*raw) co_return std::optional<std::uint64_t>();
  auto value = cbor::from_bytes<std::uint64_t>(**raw);
  if (!value)
    co_return std::unexpected(AttachmentPeerError(
        with_context(dyn_of(std::move(value.error())), "Failed to read the last doc link commit id")));
  co_return std::optional<std::uint64_t>(*value);
}

// ---------------------------------------------------------------- migration

runtime::Task<MetaResult<void>> Migrator::migrate(sb::WriteTransaction& txn) {
  const logging::Span span(logging::Level::Info, "migrate");
  auto backend_table = co_await txn.open_metadata_table();
  if (!backend_table)
    co_return std::unexpected(AttachmentPeerError(std::move(backend_table.error())).context("Failed to open backend metadata table"));
  const sb::Metadata backend_meta(std::move(*backend_table));
  const sb::Path version_path{sb::as_bytes(metadata_rows::kVersionKey)};
  auto raw = co_await backend_meta.get_raw(txn, version_path);
  if (!raw) co_return std::unexpected(metadata_rows::meta_error(std::move(raw.error())).context("Failed to determine Backend version"));
  std::optional<LayoutVersion> stored;
  if (*raw) {
    auto decoded = cbor::from_bytes<LayoutVersion>(**raw);
    // An unreadable version stops the opening. Treating it as absent would lead to guessing the
    // layout from the tables below.
    if (!decoded)
      co_return std::unexpected(
          AttachmentPeerError(with_context(dyn_of(std::move(decoded.error())), "Failed to determine Backend version")));
    stored = *decoded;
  }
  // The span is entered only around the log call and never across a co_await, so it does not cover
  // whatever else runs on the thread while this coroutine is suspended.
  span.in_scope([&] {
    ZLOG_TRACE(metadata_rows::kTarget, "retrieved stored backend version",
               logging::field("stored_version", stored ? std::string(metadata::to_string(*stored)) : std::string("None")));
  });

  // The default for a database without a stored version. A new database has neither table and
  // stays V1, so no rows move; one with "meta" becomes V0 and is migrated. In both cases the
  // version is written below.
  LayoutVersion current = LayoutVersion::V1;
  if (stored) {
    current = *stored;
  } else {
    // Only the first layout kept its entries in "meta"; a database that has just
    // "attachments_meta" was written by this layout before its version was stored.
    auto old = co_await txn.open_table(metadata_rows::kOldMetaTable);
    if (!old) co_return std::unexpected(AttachmentPeerError(std::move(old.error())));
    if (*old) current = LayoutVersion::V0;
  }
  span.in_scope([&] {
    ZLOG_DEBUG(metadata_rows::kTarget, "determined current version",
               logging::field("current_version", std::string(metadata::to_string(current))));
  });

  // The loop knows a single step, from V0 to V1. A further layout needs its own step chosen by
  // current, because this one would set current back to V1 and the loop would not end.
  while (current < metadata::kCurrentLayout) {
    span.in_scope([&] { ZLOG_DEBUG(metadata_rows::kTarget, "starting migration"); });
    auto step = co_await migrate_v0_to_v1(txn);
    if (!step) co_return std::unexpected(std::move(step.error()));
    span.in_scope([&] { ZLOG_DEBUG(metadata_rows::kTarget, "migration complete!"); });
    current = LayoutVersion::V1;
  }

  // An empty optional compares unequal to a value, so this also writes the version for a new
  // database and for one written before versions were stored. When it is already current, nothing
  // is written.
  if (stored != metadata::kCurrentLayout) {
    span.in_scope([&] { ZLOG_TRACE(metadata_rows::kTarget, "setting stored version"); });
    const auto encoded = cbor::to_bytes(metadata::kCurrentLayout);
    auto put = co_await backend_meta.put_raw(txn, version_path, encoded);
    if (!put) co_return std::unexpected(metadata_rows::meta_error(std::move(put.error())));
  }
  co_return MetaResult<void>();
}

// Answers with a plain bool: any failure to read or decode counts as not current. That hides no
// error, because over then runs migrate, which reads the same version and reports what goes wrong.
runtime::Task<bool> Migrator::is_current(sb::ReadTransaction& txn) {
  auto backend_table = co_await txn.open_metadata_table();
  if (!backend_table) co_return false;
  const sb::Metadata backend_meta(std::move(*backend_table));
  // Named first, as in migrate: g++ 12 mishandles a path built inside the awaited call.
  const sb::Path version_path{sb::as_bytes(metadata_rows::kVersionKey)};
  auto raw = co_await backend_meta.get_raw(txn, version_path);
  if (!raw || !*raw) co_return false;
  auto decoded = cbor::from_bytes<LayoutVersion>(**raw);
  if (!decoded || *decoded != metadata::kCurrentLayout) co_return false;
  auto table = co_await txn.open_table(kAttachmentsMetaTable);
  // The version alone is not enough. If the table is missing, the answer is false and over goes on
  // to create it, where an early return would give a store whose operations all fail.
  co_return table && table->has_value();
}

// Copies the rows of "meta" into attachments_meta and deletes the old table. It does not store the
// version; that is left to migrate.
runtime::Task<MetaResult<void>> Migrator::migrate_v0_to_v1(sb::WriteTransaction& txn) {
  auto old = co_await txn.open_table(metadata_rows::kOldMetaTable);
  if (!old) co_return std::unexpected(AttachmentPeerError(std::move(old.error())));
  if (!*old) {
    // A version that names the first layout over a database that lacks its table: nothing to
    // move, and what "attachments_meta" holds stays as it is.
    ZLOG_WARN(metadata_rows::kTarget, "the first attachment metadata layout has no table \"meta\"; nothing to move");
    co_return MetaResult<void>();
  }
  auto entry = co_await txn.table_entry(kAttachmentsMetaTable);
  if (!entry) co_return std::unexpected(AttachmentPeerError(std::move(entry.error())));
  auto target = co_await entry->or_create();
  if (!target) co_return std::unexpected(AttachmentPeerError(std::move(target.error())));

  // Holds the whole old table in memory. The inner scope destroys the read stream before the first
  // put, so no scan is open while the same transaction writes.
  std::vector<sb::Row> rows;
  {
    const sb::KeyRange all = sb::KeyRange::all();
    auto stream = co_await txn.get_range(**old, all, std::nullopt, std::nullopt);
    if (!stream) co_return std::unexpected(AttachmentPeerError(std::move(stream.error())));
    auto collected = co_await stream->collect();
    if (!collected) co_return std::unexpected(AttachmentPeerError(std::move(collected.error())));
    rows = std::move(*collected);
  }
  for (const sb::Row& row : rows) {
    // Keys and values are copied byte for byte: the two layouts differ in the table, not in the
    // format of the rows.
    auto put = co_await txn.put(*target, row.key, row.value, false);
    if (!put) co_return std::unexpected(AttachmentPeerError(std::move(put.error())));
  }
  // Comes after the copy, as the rows exist nowhere else in the database until then. With the old
  // table gone, a database without a stored version is no longer taken for V0.
  auto dropped = co_await txn.delete_table(metadata_rows::kOldMetaTable);
  if (!dropped) co_return std::unexpected(AttachmentPeerError(std::move(dropped.error())));
  co_return MetaResult<void>();
}

}  // namespace zelto::peer::attachments
