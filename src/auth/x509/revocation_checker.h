// Whether peer credentials are tested against revocations: the service holds the checker and
// hands it out only while the system parameter "peer_certificate_revocation_check_enabled" is on
// (read on every call, so that a change holds from the next connection that asks).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/x509/x509_utils.h"
#include "configuration/store.h"
#include "runtime/task.h"
#include "shutdown/shutdown.h"

namespace zelto::auth::revocation_checker {

struct NotRevoked {};
struct Revoked {
  std::string revocation_id;
  std::string reason;
};
using RevocationStatus = std::variant<NotRevoked, Revoked>;

// The remote identity a connection presents: its app, its user, the identity service's signed
// metadata (a TLV envelope around signed info, not verified here), and when its credential
// became valid.
struct RemoteIdentity {
  std::string app_id;
  std::optional<std::string> user_id;
  UtcTime issued_at;
  std::optional<std::vector<std::uint8_t>> signed_identity_service_metadata;
};

class RevocationChecker : public shutdown::Shutdown {
 public:
  virtual runtime::Task<std::expected<RevocationStatus, std::string>> check_revocation(RemoteIdentity identity) const = 0;
};

class RevocationCheckerService {
 public:
  static constexpr std::string_view kServiceName = "zelto_auth::certificate::revocation_checker::RevocationCheckerService";

  RevocationCheckerService(std::shared_ptr<const RevocationChecker> checker,
                           std::optional<configuration::ParameterStore> parameters)
      : checker_(std::move(checker)), parameters_(std::move(parameters)) {}

  // The checker, or nothing while checks are switched off. Without a parameter store the checker
  // is always handed out.
  std::shared_ptr<const RevocationChecker> get() const;
  // Shuts the checker down with the registry that holds the service.
  runtime::Task<shutdown::Residue> shutdown() const;

 private:
  std::shared_ptr<const RevocationChecker> checker_;
  std::optional<configuration::ParameterStore> parameters_;
};

}  // namespace zelto::auth::revocation_checker
