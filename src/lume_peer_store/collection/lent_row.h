#pragma once
// A row a cursor lends to its reader while the backend's step holds the row's bytes: its id, its
// stored value and, where the stored form allows, its document read where it lies. Each cursor's
// row adds how it reads the owned document.
#include <optional>
#include <utility>

#include "crdt/document/document.h"
#include "crdt/document/read_in_place.h"
#include "store_backend/backend.h"
#include "types/ids/document_id.h"

namespace zelto::lume_peer_store::collection {

class LentRow {
 public:
  const types::DocumentId& id() const noexcept { return id_; }
  // The document read where it lies: its member borrows the backend's bytes. The reader may move
  // it away, but must not keep it past the call. Null for the forms that only an owned read reads.
  crdt::document::Document* in_place() {
    if (in_place_target_) {
      crdt::document::DocumentAccess::slim_row_in_place(value_, *in_place_target_, in_place_checked_, in_place_);
      in_place_target_.reset();
    }
    return in_place_ ? &*in_place_ : nullptr;
  }

 protected:
  LentRow(types::DocumentId id, store_backend::ByteView value) : id_(std::move(id)), value_(value) {}
  ~LentRow() = default;

  // The slim form read where it lies only once the reader asks for it (with its digest checked
  // when `checked`): a reader that takes the owned document would otherwise pay for both reads.
  void read_in_place_when_asked(crdt::CRDTVersion target, bool checked) {
    in_place_target_ = target;
    in_place_checked_ = checked;
  }

  types::DocumentId id_;
  store_backend::ByteView value_;
  std::optional<crdt::document::Document> in_place_;
  std::optional<crdt::CRDTVersion> in_place_target_;
  bool in_place_checked_ = false;
};

}  // namespace zelto::lume_peer_store::collection
