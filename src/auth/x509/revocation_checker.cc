/*
 * Hands out the checker according to the parameter store, and forwards shutdown to it whether or
 * not the switch is on.
 */
#include "auth/x509/revocation_checker.h"

namespace zelto::auth::revocation_checker {

std::shared_ptr<const RevocationChecker> RevocationCheckerService::get() const {
  if (parameters_ && !parameters_->get<bool>("peer_certificate_revocation_check_enabled")) return nullptr;
  return checker_;
}

runtime::Task<shutdown::Residue> RevocationCheckerService::shutdown() const {
  // A service built without a checker answers with an empty residue.
  if (!checker_) co_return shutdown::Residue();
  co_return co_await checker_->shutdown();
}

}  // namespace zelto::auth::revocation_checker
