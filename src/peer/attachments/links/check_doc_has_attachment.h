#pragma once
// How attachment code asks the document store whether a document still references an
// attachment: garbage collection before it deletes a link, and the read check of a transfer
// before it serves an attachment. `StoreDocChecker` is the document store's answer; tests put
// their own in its place.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "lume_peer_store/lume_peer_store.h"
#include "runtime/task.h"
#include "store/error.h"
#include "types/ids/attachment_id.h"
#include "types/ids/document_id.h"

namespace zelto::peer::attachments::links {

// One (collection, document, attachment) triple to check.
struct DocLink {
  std::shared_ptr<const std::string> collection;
  types::DocumentId doc_id;
  types::AttachmentId id;
  friend bool operator==(const DocLink& a, const DocLink& b) {
    return *a.collection == *b.collection && a.doc_id == b.doc_id && a.id == b.id;
  }
};

// The answer for one link: whether the document exists and references the attachment.
struct DocLinkAnswer {
  DocLink link;
  bool has = false;
};

class CheckDocHasAttachment {
 public:
  virtual ~CheckDocHasAttachment() = default;
  virtual runtime::Task<std::expected<bool, store::error::Error>> has(std::shared_ptr<const std::string> collection,
                                                                      types::DocumentId doc_id,
                                                                      types::AttachmentId id) const = 0;
  // One answer per given link, in no promised order, all read in one store read transaction.
  virtual runtime::Task<std::expected<std::vector<DocLinkAnswer>, store::error::Error>> has_batched(
      std::vector<DocLink> links) const = 0;
};

class StoreDocChecker final : public CheckDocHasAttachment {
 public:
  explicit StoreDocChecker(lume_peer_store::lume_peer_store::LumePeerStore store) : store_(std::move(store)) {}

  runtime::Task<std::expected<bool, store::error::Error>> has(std::shared_ptr<const std::string> collection,
                                                              types::DocumentId doc_id,
                                                              types::AttachmentId id) const override;
  runtime::Task<std::expected<std::vector<DocLinkAnswer>, store::error::Error>> has_batched(
      std::vector<DocLink> links) const override;

 private:
  lume_peer_store::lume_peer_store::LumePeerStore store_;
};

}  // namespace zelto::peer::attachments::links
