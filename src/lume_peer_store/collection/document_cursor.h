#pragma once
// DocumentCursor: a collection scan that its reader steps, on the backend's range cursor. It
// yields what the streamed scans yield, in the same order: every live document, or with a
// predicate those it matches, an undecodable row skipped (logged and counted once) and a document
// the predicate fails to evaluate on as an error item in its place. Where the transaction's
// connection is free on the reader's thread, a fill is a plain call there: no task, no hand-over
// per batch. It must not outlive its transaction.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crdt/document/version.h"
#include "lume_peer_store/collection/document_predicate.h"
#include "lume_peer_store/collection/lent_row.h"
#include "lume_peer_store/tables/document_stream.h"
#include "runtime/task.h"
#include "store/error.h"
#include "store_backend/backend.h"

namespace zelto::lume_peer_store::collection {

class DocumentCursor {
 public:
  using Item = DocumentStream::Item;
  using Result = store::error::Result<bool>;

  // A cursor that yields nothing (the collection has no table yet).
  DocumentCursor() = default;
  DocumentCursor(store_backend::RowCursorPtr rows, std::shared_ptr<const std::string> collection,
                 crdt::CRDTVersion target, std::shared_ptr<const DocumentPredicate> predicate);
  DocumentCursor(DocumentCursor&&) noexcept = default;
  DocumentCursor& operator=(DocumentCursor&&) noexcept = default;

  // Items of up to `max` rows appended to `out` (fewer items where rows were left out): false
  // once the scan is complete. A backend failure comes after the items read before it and ends
  // the scan. On the caller's thread; std::nullopt, with nothing appended, when the connection is
  // in use elsewhere at the moment (`fill` then waits for it).
  std::optional<Result> try_fill(std::vector<Item>& out, std::size_t max);
  runtime::Task<Result> fill(std::vector<Item>& out, std::size_t max);

  // One row of try_visit, valid only during the visitor's call. Its in_place() document is read
  // when its form allows (a slim member, stored in the store's version), for deciding whether the
  // row is wanted: its digest is not checked yet.
  class Row : public LentRow {
   public:
    // The row's document read again from its bytes with every check a scan makes (the digest
    // among them), in the store's version and owned; none when they fail, after the row is
    // reported and counted as undecodable as every scan reports it.
    std::optional<store::document::Document> take();

   private:
    friend class DocumentCursor;
    Row(const DocumentCursor& cursor, types::DocumentId id, store_backend::ByteView value)
        : LentRow(std::move(id), value), cursor_(cursor) {}
    const DocumentCursor& cursor_;
  };
  // Answers whether more rows are wanted.
  using Visitor = std::function<bool(Row&)>;

  // The rows of a scan without a predicate, each handed to `visitor` while the backend's step
  // holds its bytes: a row that is not wanted is never copied or checked. Up to `max` rows;
  // false once the scan is complete, and nothing more is handed over once the visitor has
  // answered false. A row whose key is damaged is reported and left out, as try_fill leaves it.
  // std::nullopt, with nothing visited, when the connection is in use elsewhere (`fill` then
  // reads the rows).
  std::optional<Result> try_visit(const Visitor& visitor, std::size_t max);

 private:
  // The row's item, if it has one.
  void take(store_backend::ByteView key, store_backend::ByteView value, std::vector<Item>& out) const;

  store_backend::RowCursorPtr rows_;
  std::shared_ptr<const std::string> collection_;
  crdt::CRDTVersion target_ = crdt::CRDTVersion::V6;
  std::shared_ptr<const DocumentPredicate> predicate_;
};

}  // namespace zelto::lume_peer_store::collection
