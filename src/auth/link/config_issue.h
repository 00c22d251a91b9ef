// Making the link configuration of a locally issued identity (shared-key, offline-playground and
// unit-test identities): one link certificate for the peer key, the trust root of the issuing key,
// and one permission certificate granted under that root.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "auth/identity_data/identity_data.h"
#include "auth/link/config.h"
#include "auth/link/issuing.h"
#include "auth/permissions_certificate/issuing.h"
#include "auth/x509/certificate_config.h"
#include "base/peer_pubkey.h"

namespace zelto::auth::link {

// The failures of making a link configuration, with the texts the authentication client shows.
class ZsoqConfigError {
 public:
  enum class Kind : std::uint8_t { InvalidPrivateKey, UnableToResetPeerKey, PeerKey, CertificateConfig, IssueCertificateFailed };
  ZsoqConfigError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind() const noexcept { return kind_; }
  // "Invalid Private Key"; "Peer Key cannot be reset for a Manual or Unit Test identity because it
  // is specified directly"; "Peer key error: ..."; "Certificate config error: ..."; "Failed to
  // obtain X.509 certificate from remote server".
  std::string message() const;

 private:
  Kind kind_;
  std::string detail_;
};

using Der = std::vector<std::uint8_t>;

// The issuer key as DER (PKCS#8), PEM text or a loaded key pair.
using IssuerKey = std::variant<std::vector<std::uint8_t>, std::string, KeyPair>;

// Grants the permission to the peer key under a permission subauthority made of the issuer key
// and the trust root, with no roles and the default parameters; the DER of the permission
// certificate, or the text of why the subauthority could not be made or the grant signed (the
// first member tells which: true for the subauthority).
using PermissionGrant = std::function<std::expected<Der, std::pair<bool, std::string>>(
    const KeyPair& issuer_key, const Der& trust_root, const base::PeerPubkey& peer, const identity_data::Permission&)>;

// The link configuration of the identity: the identity's app name is the app id of the issuer
// and of the link certificate, its user id and the payload of its signed identity information the
// two hashed inputs. Identity data bound to another peer key is refused. The grant is the
// permission certificate issuer's unless a caller brings its own.
std::expected<ZsoqCertificateConfig, ZsoqConfigError> make_zsoq_certificate_config(
    const identity_data::IdentityData& identity, const IssuerKey& issuer_key, const base::PeerPubkey& peer_pubkey,
    const PermissionGrant& grant = grant_identity_permission);

// The link issuer key of the development identities: a setting whose built-in default (PKCS#8 DER
// of a P-256 key) serves them only.
const std::vector<std::uint8_t>& builtin_dev_link_issuer_key();

}  // namespace zelto::auth::link
