// Whether a connecting peer's credentials are revoked: the identity context a revocation's filter
// is evaluated against, the filter's evaluation, and the checker the physical connection's
// handshake consults.
//
// An entry applies to a peer when it was created after the peer's certificate became valid (a
// certificate issued after a revocation is not touched by it) and its filter matches the peer's
// identity context. Every failure on the way lets the peer in (fail-open) and is counted.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/revocation/storage.h"
#include "auth/x509/revocation_checker.h"
#include "types/value/value.h"

namespace zelto::auth::revocation {

// What a revocation filter sees of a peer: "userID" when its identity has a user id, and
// "identityServiceMetadata" when its identity service's signed metadata holds a JSON object (the
// metadata's signature is not checked here).
types::Value build_identity_context(const std::optional<std::string>& user_id,
                                    const std::optional<std::vector<std::uint8_t>>& signed_identity_service_metadata);

// Whether `filter` (one ZQL expression over the context's keys) holds for `context`: "Failed to
// parse filter", "Failed to parse filter expression" or "Failed to compile filter" with the
// cause. Parsed afresh on every call.
std::expected<bool, std::string> evaluate_revocation_filter(std::string_view filter, const types::Value& context);

class LumePeerRevocationChecker final : public revocation_checker::RevocationChecker {
 public:
  // Keeps the storage only weakly: once it is gone every check allows the peer.
  explicit LumePeerRevocationChecker(const std::shared_ptr<const RevocationStorage>& storage) : storage_(storage) {}

  // The newest revocation created after the identity's credential became valid whose filter
  // matches it; never an error.
  runtime::Task<std::expected<revocation_checker::RevocationStatus, std::string>> check_revocation(
      revocation_checker::RemoteIdentity identity) const override;
  runtime::Task<shutdown::Residue> shutdown() const override;

 private:
  std::weak_ptr<const RevocationStorage> storage_;
};

}  // namespace zelto::auth::revocation
