/*
 * Both methods ask local() first; when it is null the variant holds the peer's payload, so
 * remote() can be dereferenced without a check.
 */
#include "sync_docs/error/reset_cause.h"

namespace zelto::sync_docs::error {

std::string_view ResetCause::metric_label() const noexcept {
  if (const ResetRequired* l = local()) return l->metric_label();
  return "remote_reset";
}

std::string ResetCause::debug() const {
  if (const ResetRequired* l = local()) return "Local(" + l->debug() + ")";
  return "Remote(" + message::DocMessage(*remote()).debug() + ")";
}

}  // namespace zelto::sync_docs::error
