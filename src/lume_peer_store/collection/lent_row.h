#pragma once
// A row a cursor lends to its reader while the backend's step holds the row's bytes: its id, its
// stored value and, where the stored form allows, its document read where it lies. Each cursor's
// row adds how it reads the owned document.
#include <optional>
#include <utility>

#include "crdt/document/document.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::collection {

class LentRow {
 public:
  const types::DocumentId& id() const noexcept { return id_; }
  // The document read where it lies: its member borrows the backend's bytes. The reader may move
  // it away, but must not keep it past the call. Null for the forms that only an owned read reads.
  crdt::document::Document* in_place() noexcept { return in_place_ ? &*in_place_ : nullptr; }

 protected:
  LentRow(types::DocumentId id, store_backend::ByteView value) : id_(std::move(id)), value_(value) {}
  ~LentRow() = default;

  types::DocumentId id_;
  store_backend::ByteView value_;
  std::optional<crdt::document::Document> in_place_;
};

}  // namespace zelto::lume_peer_store::collection
