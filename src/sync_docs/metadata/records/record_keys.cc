#include "sync_docs/metadata/records/record_keys.h"

#include <algorithm>
#include <functional>

#include "cbor/error.h"
#include "ordkey/se.h"
#include "store_backend/lent_reads.h"
#include "sync_docs/metadata/records/rows_at.h"
#include "text_utils/utf8.h"

namespace zelto::sync_docs::metadata {

MetadataError corrupt(std::string what) { return MetadataError::deserialization(cbor::custom(std::move(what))); }

runtime::Task<MetadataResult<std::vector<store_backend::Row>>> folder_rows(store_backend::ReadTransaction& txn,
                                                                           const Metadata& meta, OwnedPath folder) {
  auto range = store_backend::MetadataRange::folder(Path(folder));
  auto rows = co_await txn.get_range(meta.table(), range.key_range(), std::nullopt, false);
  if (!rows) co_return std::unexpected(MetadataError::backend(std::move(rows.error())));
  auto all = co_await rows->collect();
  if (!all) co_return std::unexpected(MetadataError::backend(std::move(all.error())));
  co_return std::move(*all);
}

namespace {

// Batches of fewer keys are only looked up: a walk's start costs about what it would spare.
constexpr std::size_t kWalkFromKeys = 16;
// Rows walked between two looks at how many of them were asked for.
constexpr std::size_t kWalkPiece = 64;

// The stored rows from the first of `sorted` (ascending, a key may repeat) through its last,
// walked in key order while at least half of those walked are asked for: a stored key asked for
// then costs a step of the walk, not a lookup of its own. Each row asked for goes to `found` with
// the index in `sorted` of every key that asks for it. How many keys at the start of `sorted` the
// walk settled (found, or passed and so not stored); the others are for lookups.
runtime::Task<MetadataResult<std::size_t>> walk_stored(store_backend::ReadTransaction& txn, const Metadata& meta,
                                                       std::span<const ByteView> sorted,
                                                       const std::function<void(std::size_t, ByteView)>& found) {
  Bytes until(sorted.back().begin(), sorted.back().end());
  until.push_back(0x00);
  auto cursor = txn.range_cursor(meta.table(), store_backend::KeyRange::between(sorted.front(), until), std::nullopt);
  if (!cursor) co_return std::unexpected(MetadataError::backend(std::move(cursor.error())));
  std::size_t next = 0;
  std::size_t walked = 0;
  std::size_t asked_for = 0;
  const store_backend::RowCursor::Visit each = [&](ByteView key, ByteView value) {
    ++walked;
    while (next < sorted.size() && store_backend::compare_keys(sorted[next], key) < 0) ++next;
    if (next == sorted.size() || store_backend::compare_keys(sorted[next], key) != 0) return;
    ++asked_for;
    for (; next < sorted.size() && store_backend::compare_keys(sorted[next], key) == 0; ++next) found(next, value);
  };
  for (;;) {
    auto more = co_await (*cursor)->visit(each, kWalkPiece);
    if (!more) co_return std::unexpected(MetadataError::backend(std::move(more.error())));
    // The range's end passed every key.
    if (!*more) co_return sorted.size();
    if (next == sorted.size() || 2 * asked_for < walked) co_return next;
  }
}

}  // namespace

runtime::Task<MetadataResult<void>> visit_rows_at(store_backend::ReadTransaction& txn, const Metadata& meta,
                                                  std::span<const ByteView> keys, const RowAt& at) {
  if (keys.empty()) co_return MetadataResult<void>();
  // Rows come in no particular order: each finds its keys' positions by its key bytes.
  auto before = [](ByteView a, ByteView b) { return store_backend::compare_keys(a, b) < 0; };
  std::vector<std::size_t> order(keys.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, before, [&](std::size_t i) { return ByteView(keys[i]); });
  // Keys below the first stored one are absent: not asked.
  std::vector<ByteView> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(keys[i]);
  auto absent = co_await store_backend::absent_before_first_stored(txn, meta.table(), sorted);
  if (!absent) co_return std::unexpected(MetadataError::backend(std::move(absent.error())));
  std::span<const ByteView> asked = std::span<const ByteView>(sorted).subspan(*absent);
  if (asked.empty()) co_return MetadataResult<void>();
  // Keys that lie close together among the stored ones (a batch of documents written one after
  // the other) are walked; the others looked up.
  if (asked.size() >= kWalkFromKeys) {
    const std::size_t first = *absent;
    const std::function<void(std::size_t, ByteView)> found = [&](std::size_t i, ByteView value) {
      at(order[first + i], value);
    };
    auto settled = co_await walk_stored(txn, meta, asked, found);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
    asked = asked.subspan(*settled);
    if (asked.empty()) co_return MetadataResult<void>();
  }
  const store_backend::LentReads::Visit visit = [&](ByteView key, ByteView value) {
    auto it = std::ranges::lower_bound(order, key, before, [&](std::size_t i) { return ByteView(keys[i]); });
    for (; it != order.end() && store_backend::compare_keys(keys[*it], key) == 0; ++it) at(*it, value);
  };
  auto read = co_await store_backend::visit_multiple(txn, meta.table(), asked, /*skip_tombstones=*/false, visit);
  if (!read) co_return std::unexpected(MetadataError::backend(std::move(read.error())));
  co_return MetadataResult<void>();
}

OwnedPath path_of(std::string_view first) {
  OwnedPath p;
  p.push_back(store_backend::to_bytes(first));
  return p;
}

OwnedPath path_of(std::string_view first, ByteView second) {
  OwnedPath p = path_of(first);
  p.emplace_back(second.begin(), second.end());
  return p;
}

namespace {

// The most bytes join_path's key of the three components takes.
std::size_t key_bound(std::string_view first, std::string_view collection, ByteView id) {
  std::size_t room = 0;
  for (std::size_t n : {first.size(), collection.size(), id.size()}) room += n + n / 2 + 2;
  return room;
}

// join_path's key of the three components, serialised straight onto the end of `out`: a Path
// would first copy their views into a list of its own, for every document a sync touches.
void append_document_key(Bytes& out, std::string_view first, std::string_view collection, ByteView id) {
  ordkey::se::Serializer ser(out);
  ser.serialize_bytes(store_backend::as_bytes(first));
  ser.serialize_bytes(store_backend::as_bytes(collection));
  ser.serialize_bytes(id);
}

}  // namespace

Bytes document_key(std::string_view first, std::string_view collection, ByteView id) {
  Bytes key;
  key.reserve(key_bound(first, collection, id));
  append_document_key(key, first, collection, id);
  return key;
}

DocumentKeys::DocumentKeys(std::string_view first,
                           std::span<const std::pair<std::string, types::DocumentId>> documents) {
  std::vector<DocKeyRef> refs;
  refs.reserve(documents.size());
  for (const auto& [collection, id] : documents) refs.push_back(DocKeyRef{collection, id.bytes()});
  write(first, refs);
}

DocumentKeys::DocumentKeys(std::string_view first, std::span<const DocKeyRef> documents) { write(first, documents); }

void DocumentKeys::write(std::string_view first, std::span<const DocKeyRef> documents) {
  std::size_t room = 0;
  for (const auto& doc : documents) room += key_bound(first, doc.collection, doc.document_id);
  bytes_.reserve(room);
  std::vector<std::size_t> ends;
  ends.reserve(documents.size());
  for (const auto& doc : documents) {
    append_document_key(bytes_, first, doc.collection, doc.document_id);
    ends.push_back(bytes_.size());
  }
  // The views are taken once every key is written: the buffer no longer moves.
  views_.reserve(documents.size());
  std::size_t from = 0;
  for (std::size_t end : ends) {
    views_.push_back(ByteView(bytes_).subspan(from, end - from));
    from = end;
  }
}

std::vector<store_backend::LentPut> LentValues::rows() const {
  std::vector<store_backend::LentPut> out;
  out.reserve(ends_.size());
  std::size_t from = 0;
  for (const auto& [end, key] : ends_) {
    out.push_back(store_backend::LentPut{key, ByteView(bytes_).subspan(from, end - from), false});
    from = end;
  }
  return out;
}

runtime::Task<MetadataResult<void>> put_lent_in_batches(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                        std::span<const store_backend::LentPut> rows,
                                                        std::uint64_t max_batch) {
  const auto step = static_cast<std::size_t>(std::max<std::uint64_t>(1, max_batch));
  for (std::size_t i = 0; i < rows.size(); i += step) {
    auto r = co_await store_backend::put_lent(txn, meta.table(), rows.subspan(i, std::min(step, rows.size() - i)));
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  }
  co_return MetadataResult<void>();
}

HeldRows::HeldRows(DocumentKeys keys, LentValues values, std::vector<Bytes> deletes)
    : keys_(std::move(keys)), values_(std::move(values)), deletes_(std::move(deletes)) {
  // Taken once both buffers are in their place here: a move of the holder keeps them there.
  puts_ = values_->rows();
}

bool HeldRows::one_request(std::uint64_t max_batch) const noexcept {
  const auto step = std::max<std::uint64_t>(1, max_batch);
  const std::size_t batches = (deletes_.size() + step - 1) / step + (puts_.size() + step - 1) / step;
  return batches <= 1;
}

runtime::Task<MetadataResult<void>> delete_then_put(store_backend::WriteTransaction& txn, const Metadata& meta,
                                                    std::span<const Bytes> deletes,
                                                    std::span<const store_backend::LentPut> puts, std::uint64_t max_batch) {
  const auto step = static_cast<std::size_t>(std::max<std::uint64_t>(1, max_batch));
  for (std::size_t i = 0; i < deletes.size(); i += step) {
    auto r = co_await txn.del_key_batch(meta.table(), deletes.subspan(i, std::min(step, deletes.size() - i)));
    if (!r) co_return std::unexpected(MetadataError::backend(std::move(r.error())));
  }
  co_return co_await put_lent_in_batches(txn, meta, puts, max_batch);
}

runtime::Task<MetadataResult<void>> write_held(store_backend::WriteTransaction& txn, const Metadata& meta,
                                               HeldRows rows, std::uint64_t max_batch) {
  co_return co_await delete_then_put(txn, meta, rows.deletes(), rows.puts(), max_batch);
}

std::optional<KeyInScope> key_in_scope(const std::optional<discard_filter::Scope>& scope) {
  if (!scope || scope->is_everything()) return std::nullopt;
  return KeyInScope([scope = *scope, memo = std::make_shared<CollectionMemo>()](ByteView collection, ByteView doc_id) {
    return scope_may_contain_metadata_key(collection, doc_id, &scope, *memo).kind != ScopeKeyMatch::Kind::Excluded;
  });
}

bool is_utf8(ByteView b) noexcept { return text_utils::is_utf8(b); }

std::uint64_t max_batch_of(const SessionMetadata& session) { return session.backend()->max_batch_size(); }

}  // namespace zelto::sync_docs::metadata
