// The read check of a transfer: whether the remote may receive an attachment through one
// document that links it. The remote's permission must allow the document, and the document as
// stored now must still reference the attachment.
#pragma once

#include <memory>
#include <string>

#include "auth/permissions/compiled_permission.h"
#include "peer/attachments/links/check_doc_has_attachment.h"
#include "peer/transfer/peer/peer_port.h"

namespace zelto::peer::transfer {

class PermissionChecker final : public CheckPermission {
 public:
  PermissionChecker(std::shared_ptr<const auth::PermissionsCheck> permission,
                    std::shared_ptr<const attachments::links::CheckDocHasAttachment> documents)
      : permission_(std::move(permission)), documents_(std::move(documents)) {}

  runtime::Task<PeerResult<bool>> has_read_permission(const std::string& collection, const types::DocumentId& document,
                                                      const AttachmentId& attachment) const override;

 private:
  std::shared_ptr<const auth::PermissionsCheck> permission_;
  std::shared_ptr<const attachments::links::CheckDocHasAttachment> documents_;
};

}  // namespace zelto::peer::transfer
