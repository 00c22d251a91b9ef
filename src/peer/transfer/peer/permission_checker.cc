/*
 * Answers one read question by asking the remote's permission first and then the document store,
 * so a refused document costs no store lookup.
 */
#include "peer/transfer/peer/permission_checker.h"

namespace zelto::peer::transfer {

runtime::Task<PeerResult<bool>> PermissionChecker::has_read_permission(const std::string& collection,
                                                                      const types::DocumentId& document,
                                                                      const AttachmentId& attachment) const {
  // No permission, no document store: nothing is readable.
  if (!permission_ || !documents_) co_return false;
  if (!permission_->read_allowed(collection, document.view())) co_return false;
  auto name = std::make_shared<const std::string>(collection);
  types::DocumentId doc = document;
  AttachmentId id = attachment;
  auto has = co_await documents_->has(std::move(name), std::move(doc), std::move(id));
  // A store failure is passed on as an Other error rather than as false, so the caller can tell it
  // from a refusal.
  if (!has) co_return std::unexpected(PeerError::other(has.error().message()));
  co_return *has;
}

}  // namespace zelto::peer::transfer
