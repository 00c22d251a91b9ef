// Issuing permission certificates: X.509 certificates that grant a peer key a permission record,
// a set of roles and optionally the Grom Peer standing. A permission subauthority (a CA
// certificate with its key) issues them; each certificate's common name is derived from the
// subauthority's common name and the certificate's own random serial, so a verifier can recompute
// every name of a chain from its parent. Custom extensions, raw and never critical, in this order:
//   2.33.46281.4  roles: each role as one length byte and its UTF-8 bytes (empty: no roles)
//   2.33.46281.3  permission: the permission's canonical CBOR
//   2.33.46281.6  Grom Peer: the byte 0x01
// (2.33.46281.5, "not bound to a peer key", is never written here; the reader honours it.)
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/identity_data/permission_slot.h"
#include "auth/permissions/permission.h"
#include "auth/permissions_certificate/parse.h"
#include "auth/x509/x509_utils.h"

namespace zelto::auth {

inline constexpr const char* kPermissionExtensionOid = "2.33.46281.3";
inline constexpr const char* kRolesExtensionOid = "2.33.46281.4";
inline constexpr const char* kUnboundExtensionOid = "2.33.46281.5";
inline constexpr const char* kGromPeerExtensionOid = "2.33.46281.6";

// The first 18 bytes of SHA-256 over the parent's common name bytes and the serial as 8 bytes
// big-endian; its base64 text (24 characters, no padding) is the certificate's common name.
std::array<std::uint8_t, 18> generate_permission_certificate_id(std::span<const std::uint8_t> parent_common_name,
                                                                std::uint64_t serial);

// The validity window and the Grom Peer flag of one grant.
struct AdditionalCertificateParams {
  UtcTime not_before{};
  UtcTime not_after{};
  bool is_grom_peer = false;
  // From 60 seconds ago for 7 days, without the Grom Peer standing.
  static AdditionalCertificateParams defaults();
};

class SubauthorityConstructionError {
 public:
  enum class Kind : std::uint8_t { NoCommonName, ParentNotParsed, GeneratorFailed };
  explicit SubauthorityConstructionError(Kind k) : kind_(k) {}
  Kind kind() const noexcept { return kind_; }
  // "Parent certificate did not have a common name"; "Could not parse parent certificate to
  // extract its common name"; "The certificate generator failed to parse the parent certificate".
  std::string message() const;

 private:
  Kind kind_;
};

// A CA certificate with its key, issuing permission certificates under its subject name.
class PermissionSubauthority {
 public:
  static std::expected<PermissionSubauthority, SubauthorityConstructionError> try_from(
      const KeyPair& key, std::span<const std::uint8_t> certificate_der);

  const std::string& common_name() const noexcept { return common_name_; }
  const CertificateSigner& signer() const noexcept { return signer_; }

  // Fills `params` with the random serial, the derived common name, the roles and permission
  // extensions when given, the validity window and the Grom Peer extension when asked for. When
  // the random source fails the parameters are left as they were.
  static std::expected<void, IssuingError> make_permissions_certificate(std::string_view common_name,
                                                                        const std::optional<RoleSet::Roles>& roles,
                                                                        const std::optional<Permission>& permission,
                                                                        CertificateParams& params,
                                                                        const AdditionalCertificateParams& additional);

 private:
  PermissionSubauthority(std::string common_name, CertificateSigner signer)
      : common_name_(std::move(common_name)), signer_(std::move(signer)) {}
  std::string common_name_;
  CertificateSigner signer_;
};

// The grant of an empty role set (the roles extension written with an empty value) and an
// optional permission to one peer key; the certificate is a CA with no path-length limit.
struct GrantNoRoles {
  const PermissionSubauthority& subauthority;
  EncodedP256 peer;
  std::optional<Permission> permission;
  AdditionalCertificateParams additional = AdditionalCertificateParams::defaults();

  std::expected<std::vector<std::uint8_t>, IssuingError> with_grant() const;
};

// The permission certificate of a locally issued identity: a subauthority made of the issuer key
// and the link trust root grants the peer the identity's permission with no roles and the default
// parameters. The error's first member tells a subauthority that could not be made (true) from a
// grant that could not be signed (false), with the text of why.
std::expected<std::vector<std::uint8_t>, std::pair<bool, std::string>> grant_identity_permission(
    const KeyPair& issuer_key, const std::vector<std::uint8_t>& trust_root, const base::PeerPubkey& peer,
    const identity_data::Permission& permission);

}  // namespace zelto::auth
