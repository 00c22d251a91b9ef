#pragma once
// The persistent bookkeeping of the attachment store, in a database of its own inside the
// attachments directory: one key-value table "attachments_meta" seen through the backend's
// metadata folders. Keys (each segment a byte string):
//
//   "a", id                             the record (CBOR Attachment)
//   "q", priority key                   a fetch-queue entry (CBOR byte string of the id)
//   "i", id                             in flight: a session took it off the queue; the value is
//                                       the priority key it had (CBOR byte string)
//   "l", id, collection, document id    the document references the attachment (CBOR true)
//   "d", collection, document id, id    the same link seen from the document (CBOR true)
//   "c", id                             how many received files in a row did not match the id
//                                       (CBOR unsigned); absent for none
//   "T"                                 the commit id up to which all links are recorded (CBOR
//                                       unsigned)
//
// Ids and document ids are their TLV bytes, collections their UTF-8 bytes. Every link is written
// and deleted under both of its keys in one transaction.
//
// Every operation runs inside the caller's transaction and adds no locking: the caller opens it
// (read_transaction, write_transaction), combines operations in it and commits. Failures are
// dynamic errors with context messages (AttachmentPeerError::Other); a plain backend failure is
// AttachmentPeerError::Database.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "peer/attachments/model/attachment.h"
#include "peer/attachments/model/dequeue_status.h"
#include "peer/attachments/model/error.h"
#include "peer/attachments/model/priority_key.h"
#include "runtime/task.h"
#include "service_registry/service_registry.h"
#include "store_backend/backend.h"
#include "store_backend/metadata.h"
#include "store_backend/stream.h"
#include "text_utils/passphrase.h"
#include "types/ids/attachment_id.h"
#include "types/ids/document_id.h"

namespace zelto::backend_sqlite3::builder {
class OpeningAhead;
}

namespace zelto::peer::attachments {

inline constexpr std::string_view kAttachmentsMetaTable = "attachments_meta";

template <class T>
using MetaResult = std::expected<T, AttachmentPeerError>;

// One fetch-queue entry.
struct QueueEntry {
  PriorityKey key;
  types::AttachmentId id;
};

// A document that references an attachment. Consecutive links of one collection share the name.
struct DocLink {
  std::shared_ptr<const std::string> collection;
  types::DocumentId document_id;
};

// One link with its attachment: an entry of the scan of all links, and the cursor that resumes it.
struct AttachmentLink {
  types::AttachmentId id;
  std::shared_ptr<const std::string> collection;
  types::DocumentId document_id;
};

// One stored record.
struct StoredRecord {
  types::AttachmentId id;
  Attachment attachment;
};

using QueueStream = store_backend::Stream<QueueEntry, AttachmentPeerError>;
using LinkStream = store_backend::Stream<AttachmentLink, AttachmentPeerError>;
using RecordStream = store_backend::Stream<StoredRecord, AttachmentPeerError>;

class AttachmentMetadata {
 public:
  template <class T>
  using Task = runtime::Task<T>;
  using ReadTransaction = store_backend::ReadTransaction;
  using WriteTransaction = store_backend::WriteTransaction;

  // Opens (creating it when new) the SQLite database in `directory` with default settings,
  // encrypted under the passphrase when one is given, brings its layout up to date and makes sure
  // the table exists, all in one transaction. A database an earlier build wrote in the clear
  // under a passphrase is encrypted where it lies first.
  // With `ahead`, an opening of the same directory started earlier (open_ahead), its database is
  // taken from there.
  static Task<MetaResult<std::shared_ptr<AttachmentMetadata>>> open(
      std::filesystem::path directory, service_registry::ServiceRegistry registry,
      std::optional<text_utils::Passphrase> passphrase = std::nullopt,
      std::shared_ptr<backend_sqlite3::builder::OpeningAhead> ahead = nullptr);
  // Starts the opening of `directory`'s database that `open` makes, beside what its caller does
  // until `open` takes it up.
  static std::shared_ptr<backend_sqlite3::builder::OpeningAhead> open_ahead(
      std::filesystem::path directory, const service_registry::ServiceRegistry& registry,
      std::optional<text_utils::Passphrase> passphrase);
  // The same over a backend that is already open (the in-memory one in tests).
  static Task<MetaResult<std::shared_ptr<AttachmentMetadata>>> over(std::shared_ptr<store_backend::Backend> backend);

  explicit AttachmentMetadata(std::shared_ptr<store_backend::Backend> backend) : backend_(std::move(backend)) {}

  const std::shared_ptr<store_backend::Backend>& backend() const noexcept { return backend_; }
  Task<MetaResult<std::unique_ptr<ReadTransaction>>> read_transaction() const;
  Task<MetaResult<std::unique_ptr<WriteTransaction>>> write_transaction() const;

  // ---- records
  // None when the attachment has no record. A record that does not decode is an error.
  Task<MetaResult<std::optional<Attachment>>> get_attachment(ReadTransaction& txn, const types::AttachmentId& id) const;
  Task<MetaResult<void>> save_attachment(WriteTransaction& txn, const types::AttachmentId& id,
                                         const Attachment& attachment) const;
  // Every record in id order. An entry whose id or record does not decode is left out (with a
  // warning): what reads it (the start-up load of the local availability) can do nothing with it,
  // and get_attachment still reports it.
  Task<RecordStream> records_stream(ReadTransaction& txn) const;

  // ---- fetch queue
  // Queues the attachment in the background class.
  Task<MetaResult<void>> enqueue(WriteTransaction& txn, const types::AttachmentId& id) const;
  // Queues the attachment in the host class; an earlier background entry of it stays.
  Task<MetaResult<void>> prioritize(WriteTransaction& txn, const types::AttachmentId& id) const;
  // The queue in key order, after `start` when given; without `auto_fetch` it ends at the first
  // background entry. A key of the wrong length ends the stream with its error.
  Task<QueueStream> queue_stream(ReadTransaction& txn, std::optional<PriorityKey> start, bool auto_fetch) const;
  // Takes the entry off the queue and marks the attachment in flight under its key (Success);
  // AlreadyInflight when another entry of it is in flight already (this entry is gone then too);
  // AlreadyInflightRaced when the entry was gone.
  Task<MetaResult<DequeueStatus>> dequeue(WriteTransaction& txn, const PriorityKey& key,
                                          const types::AttachmentId& id) const;
  // Puts an in-flight attachment back under the key it had; false (nothing written) when it was
  // not in flight.
  Task<MetaResult<bool>> re_enqueue(WriteTransaction& txn, const types::AttachmentId& id) const;
  // Whether it is in flight; a marker that is not one whole CBOR item is an error.
  Task<MetaResult<bool>> is_inflight(ReadTransaction& txn, const types::AttachmentId& id) const;
  Task<MetaResult<void>> del_inflight(WriteTransaction& txn, const types::AttachmentId& id) const;
  // Puts every in-flight attachment back in the queue under its key and clears the markers; how
  // many went back. For the start, before any session exists. A marker whose id or key does not
  // decode is dropped with a warning.
  Task<MetaResult<std::uint64_t>> recover_queue(WriteTransaction& txn) const;
  // Whether recover_queue would find anything to put back or clear.
  Task<MetaResult<bool>> has_inflight(ReadTransaction& txn) const;
  // Drops the queue entry when the attachment has no record, is complete, or is in flight (under
  // another entry); keeps it otherwise.
  Task<MetaResult<void>> del_stale_queue_entry(WriteTransaction& txn, const PriorityKey& key,
                                               const types::AttachmentId& id) const;

  // ---- document links
  Task<MetaResult<void>> add_link(WriteTransaction& txn, const types::AttachmentId& id, std::string_view collection,
                                  const types::DocumentId& document_id) const;
  // The documents that reference the attachment. A link key whose collection is not UTF-8 or
  // whose document id does not decode is an error, not a link skipped: an attachment must never
  // look unreferenced because one of its links could not be read.
  Task<MetaResult<std::vector<DocLink>>> get_attachment_links(ReadTransaction& txn,
                                                              const types::AttachmentId& id) const;
  // Every link in key order (attachment, collection, document), from `cursor` on (included).
  // A link key that does not decode ends the stream with an error.
  Task<LinkStream> get_all_links(ReadTransaction& txn, std::optional<AttachmentLink> cursor) const;
  Task<MetaResult<void>> del_link(WriteTransaction& txn, const types::AttachmentId& id, std::string_view collection,
                                  const types::DocumentId& document_id) const;
  Task<MetaResult<void>> del_attachment_links(WriteTransaction& txn, const types::AttachmentId& id) const;
  // The marker, the links, the corrupt count and the record; queue entries are left to the queue
  // clean-up.
  Task<MetaResult<void>> del_attachment(WriteTransaction& txn, const types::AttachmentId& id) const;

  // ---- corrupt completions
  // How many times in a row the attachment's whole file did not hash to its id (0 without an
  // entry). Whoever verifies completions counts them here and stops fetching at its limit; a new
  // link of the attachment clears the count and lets it be fetched again.
  Task<MetaResult<std::uint64_t>> get_corrupt_count(ReadTransaction& txn, const types::AttachmentId& id) const;
  Task<MetaResult<void>> set_corrupt_count(WriteTransaction& txn, const types::AttachmentId& id,
                                           std::uint64_t count) const;
  Task<MetaResult<void>> del_corrupt_count(WriteTransaction& txn, const types::AttachmentId& id) const;

  // ---- the linked commit id
  Task<MetaResult<void>> set_last_doc_link_commit_id(WriteTransaction& txn, std::uint64_t commit_id) const;
  Task<MetaResult<std::optional<std::uint64_t>>> get_last_doc_link_commit_id(ReadTransaction& txn) const;

 private:
  std::shared_ptr<store_backend::Backend> backend_;
};

// Brings the layout of a database to the current one inside the caller's write transaction.
// Without a stored version a table "meta" means the first layout; otherwise (a new database, or one
// holding only "attachments_meta") the layout is the current one. Nothing is committed here.
class Migrator {
 public:
  static runtime::Task<MetaResult<void>> migrate(store_backend::WriteTransaction& txn);
  // Whether the database already has the current layout and its table, so that opening it has
  // nothing to write. A read that fails answers false: the write path reports the failure.
  static runtime::Task<bool> is_current(store_backend::ReadTransaction& txn);
  // Moves every entry of "meta" unchanged into "attachments_meta" and deletes "meta". A database
  // without "meta" has nothing to move.
  static runtime::Task<MetaResult<void>> migrate_v0_to_v1(store_backend::WriteTransaction& txn);
};

}  // namespace zelto::peer::attachments
