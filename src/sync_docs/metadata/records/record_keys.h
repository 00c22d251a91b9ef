#pragma once
// What the per-document record families (summaries, summary requests, invalidated ids, id
// subscriptions) share: reading a folder as raw rows, building paths inside coroutines, and the
// key test of a clearing's discard scope.
//
// Stored keys this system never writes (wrong number of segments, a collection name that is not
// UTF-8, an invalid document id) are reported as decoding errors, never end the process.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store_backend/backend.h"
#include "store_backend/lent_writes.h"
#include "store_backend/metadata.h"
#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/metadata/database/session_metadata.h"
#include "types/ids/document_id.h"

namespace zelto::sync_docs::metadata {

using store_backend::Bytes;
using store_backend::ByteView;
using store_backend::Metadata;
using store_backend::MetadataError;
using store_backend::MetadataResult;
using store_backend::OwnedPath;
using store_backend::Path;

// Whether a stored (collection, document id) key lies in a clearing's scope; the segments are
// given as stored. No scope at all is std::nullopt: every key matches without being decoded.
using KeyInScope = std::function<bool(ByteView collection, ByteView doc_id)>;

// The key test of a discard scope: none for no scope or the Everything scope (every key
// matches, nothing is decoded); otherwise a key matches when its collection is UTF-8, its
// document id valid and the scope may contain the document.
std::optional<KeyInScope> key_in_scope(const std::optional<discard_filter::Scope>& scope);

// The most rows the session's backend writes in one batch, which the record families split their
// writes by.
std::uint64_t max_batch_of(const SessionMetadata& session);

// A corrupt stored key or value, as a decoding error naming what was wrong.
MetadataError corrupt(std::string what);

// Every row of the folder [letter, prefix...] in key order.
// (g++ 12 cannot keep a braced list alive in a coroutine frame, so coroutines build paths here.)
runtime::Task<MetadataResult<std::vector<store_backend::Row>>> folder_rows(store_backend::ReadTransaction& txn,
                                                                           const Metadata& meta, OwnedPath folder);
OwnedPath path_of(std::string_view first);
OwnedPath path_of(std::string_view first, ByteView second);
// The key of the path {first, collection, id}, made without an owned path between.
Bytes document_key(std::string_view first, std::string_view collection, ByteView id);
// The keys of {first, collection, id} for a batch of documents, written into one buffer: a read
// that only looks at its keys needs no owned key per document.
class DocumentKeys {
 public:
  DocumentKeys(std::string_view first, std::span<const std::pair<std::string, types::DocumentId>> documents);
  DocumentKeys(std::string_view first, std::span<const DocKeyRef> documents);
  std::span<const ByteView> views() const noexcept { return views_; }

 private:
  void write(std::string_view first, std::span<const DocKeyRef> documents);

  Bytes bytes_;
  std::vector<ByteView> views_;
};

// The values of a batch's rows encoded into one buffer, each lent to the write with a key its
// caller holds: a bulk writes a record for every document, with no owned key or value per row.
class LentValues {
 public:
  explicit LentValues(std::size_t room) { bytes_.reserve(room); }
  // The buffer the next row's value is appended to.
  Bytes& buffer() noexcept { return bytes_; }
  // The value appended since the last row is the value of `key`.
  void end_row(ByteView key) { ends_.emplace_back(bytes_.size(), key); }
  // The rows in order, taken once every value is written: the buffer no longer moves.
  std::vector<store_backend::LentPut> rows() const;

 private:
  Bytes bytes_;
  std::vector<std::pair<std::size_t, ByteView>> ends_;
};

// Writes `rows` in batches of at most `max_batch`.
runtime::Task<MetadataResult<void>> put_lent_in_batches(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                        std::span<const store_backend::LentPut> rows,
                                                        std::uint64_t max_batch);

// Deletes `deletes`, then writes `puts`, each in batches of at most `max_batch`; the first failure
// ends it.
runtime::Task<MetadataResult<void>> delete_then_put(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                    std::span<const Bytes> deletes,
                                                    std::span<const store_backend::LentPut> puts, std::uint64_t max_batch);

// A batch write made in two steps: its rows built and held here, then written (write_held). The
// write may be left going while its maker works on: it owns what the backend reads. Moved, the
// rows stay where they are, so the lent views stay valid; it is never copied.
class HeldRows {
 public:
  HeldRows() = default;
  HeldRows(DocumentKeys keys, LentValues values, std::vector<Bytes> deletes = {});
  HeldRows(HeldRows&&) noexcept = default;
  HeldRows& operator=(HeldRows&&) noexcept = default;
  HeldRows(const HeldRows&) = delete;
  HeldRows& operator=(const HeldRows&) = delete;

  // Deleted first, in batches, then the puts.
  std::span<const Bytes> deletes() const noexcept { return deletes_; }
  std::span<const store_backend::LentPut> puts() const noexcept { return puts_; }
  bool empty() const noexcept { return deletes_.empty() && puts_.empty(); }
  // Whether write_held makes it with one request of the backend, in batches of `max_batch`.
  bool one_request(std::uint64_t max_batch) const noexcept;

 private:
  std::optional<DocumentKeys> keys_;
  std::optional<LentValues> values_;
  std::vector<Bytes> deletes_;
  std::vector<store_backend::LentPut> puts_;
};

// delete_then_put of the held rows.
runtime::Task<MetadataResult<void>> write_held(store_backend::WriteTransaction& txn, const Metadata& meta,
                                               HeldRows rows, std::uint64_t max_batch);

// CollectionMemo and document_id_of_segment decode the segments (session_metadata.h).
bool is_utf8(ByteView bytes) noexcept;
inline std::string_view as_text(ByteView bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace zelto::sync_docs::metadata
