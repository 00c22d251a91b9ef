// Reading permission certificates (see issuing.h for the format). Parsing checks the structure,
// the custom extensions, the peer key and the subject common name, in that order; it verifies
// no signature, validity window, name chain or serial, which the registry of certificates does.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "auth/permissions/permission.h"
#include "auth/x509/x509_utils.h"
#include "base/peer_pubkey.h"

namespace zelto::auth {

// A certificate's subject common name as its raw bytes, shared and immutable.
class CertificateId {
 public:
  explicit CertificateId(std::vector<std::uint8_t> bytes)
      : bytes_(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes))) {}
  std::span<const std::uint8_t> bytes() const noexcept { return *bytes_; }
  // "CertificateId(<text>)" for UTF-8 bytes, else their padded base64 inside the parentheses.
  std::string debug() const;
  friend bool operator==(const CertificateId& a, const CertificateId& b) { return *a.bytes_ == *b.bytes_; }

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// The roles of a certificate: none of its own (no roles extension), or an explicit set of role
// names, each 1 to 64 bytes of UTF-8.
class RoleSet {
 public:
  using Roles = std::unordered_set<std::string>;
  static RoleSet inherit() { return RoleSet(std::monostate{}); }
  static RoleSet set(Roles roles) { return RoleSet(std::move(roles)); }

  bool is_inherit() const noexcept { return std::holds_alternative<std::monostate>(value_); }
  // The explicit roles; null for Inherit.
  const Roles* roles() const noexcept { return std::get_if<Roles>(&value_); }
  // Inherit yields to the other side; two sets join.
  static RoleSet union_of(RoleSet a, RoleSet b);
  // "Inherit", or "Set({...})" with the roles in sorted order.
  std::string debug() const;
  friend bool operator==(const RoleSet&, const RoleSet&) = default;

 private:
  explicit RoleSet(std::variant<std::monostate, Roles> v) : value_(std::move(v)) {}
  std::variant<std::monostate, Roles> value_;
};

class PermissionsCertificateError {
 public:
  enum class Kind : std::uint8_t {
    InvalidPem,
    InvalidX509,
    InvalidPermissions,
    InvalidRoles,
    PeerPubkeyNotFound,
    SubjectCommonNameNotFound,
    InvalidPermissionCertificateId,
    InvalidSerialNumber,
  };
  explicit PermissionsCertificateError(Kind k, std::string pem_detail = {}) : kind_(k), detail_(std::move(pem_detail)) {}
  static PermissionsCertificateError invalid_id(CertificateId parent, CertificateId cert, CertificateId expected);
  Kind kind() const noexcept { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
  std::vector<CertificateId> ids_;  // parent, cert, expected (InvalidPermissionCertificateId only)
};

struct PermissionsCertificate {
  CertificateId id;
  // Absent for a certificate not bound to a peer key.
  std::optional<base::PeerPubkey> peer;
  bool is_grom_peer = false;
  std::optional<Permission> permissions;
  RoleSet roles = RoleSet::inherit();
  bool is_enshrined = false;
  // The issuer's common name when it differs from `id`.
  std::optional<CertificateId> parent;
  std::vector<CertificateId> children;
  UtcTime starts_at{};
  UtcTime expires_at{};
  std::vector<std::uint8_t> der;

  // The first CERTIFICATE block of the text; blocks with other labels are skipped.
  static std::expected<PermissionsCertificate, PermissionsCertificateError> from_pem(std::string_view pem);
  static std::expected<PermissionsCertificate, PermissionsCertificateError> try_from(std::vector<std::uint8_t> der);

  // PermissionsCertificate { id: ..., peer: ..., ... } without the DER.
  std::string debug() const;
};

}  // namespace zelto::auth
