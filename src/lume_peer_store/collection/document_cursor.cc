#include "lume_peer_store/collection/document_cursor.h"

#include <utility>

#include "lume_peer_store/collection/collection_rows.h"
#include "crdt/document/read_in_place.h"
#include "logging/panic.h"
#include "lume_peer_store/tables/undecodable_row.h"
#include "tlv/envelope.h"

namespace zelto::lume_peer_store::collection {

using store_backend::ByteView;

DocumentCursor::DocumentCursor(store_backend::RowCursorPtr rows, std::shared_ptr<const std::string> collection,
                               crdt::CRDTVersion target, std::shared_ptr<const DocumentPredicate> predicate)
    : rows_(std::move(rows)), collection_(std::move(collection)), target_(target), predicate_(std::move(predicate)) {}

// On this way (try_fill, fill) every row is decoded through its container, whose digest is
// checked, before anything reads it, whether the row is then returned, only tested by a filter, a
// sort key or a group, or passed over. A row that answers any part of a statement from bytes the file damaged would answer it
// wrongly and in silence; checked, the row is reported and counted once and left out, as every
// other read leaves it out. The check is a small part of a row's cost (about a twentieth of a
// scan), and what the rows are then evaluated on is the checked member.
void DocumentCursor::take(ByteView key, ByteView value, std::vector<Item>& out) const {
  const std::string_view name = *collection_;
  if (!predicate_) {
    if (auto document = detail::decode_row_direct(detail::kScanSkipMessage, name, key, value, target_)) {
      out.emplace_back(std::move(*document));
    }
    return;
  }
  auto id = detail::row_id(detail::kScanSkipMessage, name, key, value);
  if (!id) return;
  // The predicate sees the document as stored, before any migration, as the backend's filtered
  // scan shows it; the same decoded document then becomes the item, not a second decoding.
  auto undecodable = [&](crdt::Error error) {
    report_undecodable_row(detail::kScanSkipMessage, name, id->to_string(), value,
                           store::document::Error::serialization_error(*id, std::move(error)).log_text());
  };
  auto envelope = tlv::decode_lenient(value);
  if (!envelope) return undecodable(crdt::Error::deserialization_error(envelope.error()));
  auto document = crdt::document::Document::from_tlv(std::move(*envelope));
  if (!document) return undecodable(std::move(document.error()));
  auto matching = predicate_->matches(*id, *document);
  if (!matching) {
    out.emplace_back(std::unexpect, store::error::Error::crdt_document(std::move(*id), std::move(matching.error())));
    return;
  }
  if (!*matching) return;
  if (auto migrated = document->migrate(target_); !migrated) {
    report_undecodable_row(detail::kScanSkipMessage, name, id->to_string(), value,
                           store::document::Error::crdt_error(std::move(migrated.error())).log_text());
    return;
  }
  out.emplace_back(store::document::Document(std::move(*id), std::move(*document)));
}

std::optional<DocumentCursor::Result> DocumentCursor::try_fill(std::vector<Item>& out, std::size_t max) {
  if (!rows_) return Result(false);
  auto got = rows_->try_visit([&](ByteView key, ByteView value) { take(key, value, out); }, max);
  if (!got) return std::nullopt;
  if (!*got) return Result(std::unexpect, store::error::Error(std::move(got->error())));
  return Result(**got);
}

std::optional<store::document::Document> DocumentCursor::Row::take() {
  auto document = detail::decode_direct(id_, value_, cursor_.target_);
  if (document) return std::move(*document);
  report_undecodable_row(detail::kScanSkipMessage, *cursor_.collection_, id_.to_string(), value_,
                         document.error().log_text());
  return std::nullopt;
}

// The digest of a row read in place is checked by Row::take, when the row is wanted: the one
// place where bytes the file damaged could reach an answer. A row the visitor passes over is
// never checked; it would have been left out of the answer whether it matched or not, and a
// slim member's readers stay inside the bytes whatever they hold. So a damaged row that a filter
// or a sort passes over is no longer reported; one that would be returned or kept is reported,
// counted and left out as before.
std::optional<DocumentCursor::Result> DocumentCursor::try_visit(const Visitor& visitor, std::size_t max) {
  if (!rows_) return Result(false);
  if (predicate_) zelto::panic("a scan with a predicate is read with try_fill");
  bool more = true;
  auto got = rows_->try_visit(
      [&](ByteView key, ByteView value) {
        if (!more) return;
        auto id = detail::row_id(detail::kScanSkipMessage, *collection_, key, value);
        if (!id) return;
        Row row(*this, std::move(*id), value);
        crdt::document::DocumentAccess::slim_row_in_place(value, target_, false, row.in_place_);
        more = visitor(row);
      },
      max);
  if (!got) return std::nullopt;
  if (!*got) return Result(std::unexpect, store::error::Error(std::move(got->error())));
  return Result(**got);
}

runtime::Task<DocumentCursor::Result> DocumentCursor::fill(std::vector<Item>& out, std::size_t max) {
  if (!rows_) co_return Result(false);
  auto got = co_await rows_->visit([&](ByteView key, ByteView value) { take(key, value, out); }, max);
  if (!got) co_return Result(std::unexpect, store::error::Error(std::move(got.error())));
  co_return Result(*got);
}

}  // namespace zelto::lume_peer_store::collection
