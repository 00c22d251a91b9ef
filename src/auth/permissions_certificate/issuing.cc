/*
 * Builds the parameters of permission certificates and has them signed. grant_identity_permission
 * is the whole path: it makes a subauthority from the issuer's key and certificate, converts the
 * peer key, decodes the permission and lets GrantNoRoles::with_grant fill a CertificateParams and
 * sign it. A certificate's name is a hash of its parent's common name and its own serial, so the
 * serial must be drawn before the name is computed. No state is kept between calls; failures come
 * back as values, except a failed SHA-256, which panics.
 */
#include "auth/permissions_certificate/issuing.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "auth/x509/issuing.h"
#include "cbor/codec.h"
#include "logging/panic.h"

namespace zelto::auth {

namespace {

// Eight bytes from the kernel's random source; nothing when it cannot give them.
std::optional<std::uint64_t> random_serial() {
  std::array<std::uint8_t, 8> bytes{};
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from what it has: after 5 bytes the next call asks for 3 at offset 5. Sixteen attempts bound
  // the loop, and an error other than EINTR ends it at once.
  for (int attempt = 0; attempt < 16 && got < bytes.size(); ++attempt) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::nullopt;
    }
  }
  if (got < bytes.size()) return std::nullopt;
  std::uint64_t v = 0;
  for (auto b : bytes) v = (v << 8) | b;
  return v;
}

std::vector<std::uint8_t> big_endian(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  // Fills from the last byte backwards, so 0x0102 gives six zero bytes, then 01 and 02. The width
  // is 8 whatever the value, which the certificate ID hash depends on.
  for (std::size_t i = 8; i-- > 0; v >>= 8) out[i] = static_cast<std::uint8_t>(v & 0xFF);
  return out;
}

}  // namespace

std::array<std::uint8_t, 18> generate_permission_certificate_id(std::span<const std::uint8_t> parent_common_name,
                                                                std::uint64_t serial) {
  std::vector<std::uint8_t> input(parent_common_name.begin(), parent_common_name.end());
  auto be = big_endian(serial);
  input.insert(input.end(), be.begin(), be.end());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
    zelto::panic("SHA-256 of a certificate id failed");
  std::array<std::uint8_t, 18> id{};
  // 18 is a multiple of 3, which is why the base64 text needs no padding: 18 / 3 * 4 = 24.
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

AdditionalCertificateParams AdditionalCertificateParams::defaults() {
  auto now = utc_now();
  return AdditionalCertificateParams{now - std::chrono::seconds{60}, now + std::chrono::seconds{604800}, false};
}

std::string SubauthorityConstructionError::message() const {
  switch (kind_) {
    case Kind::NoCommonName: return "Parent certificate did not have a common name";
    case Kind::ParentNotParsed: return "Could not parse parent certificate to extract its common name";
    case Kind::GeneratorFailed: return "The certificate generator failed to parse the parent certificate";
  }
  return "The certificate generator failed to parse the parent certificate";
}

std::expected<PermissionSubauthority, SubauthorityConstructionError> PermissionSubauthority::try_from(
    const KeyPair& key, std::span<const std::uint8_t> certificate_der) {
  using E = SubauthorityConstructionError;
  auto cert = ossl::from_der(certificate_der);
  if (!cert) {
    ossl::clear_errors();
    return std::unexpected(E(E::Kind::ParentNotParsed));
  }
  // The first common name that reads as text; names of other string types that do not convert
  // are passed over.
  std::optional<std::string> common_name;
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  // Each search resumes after index i and ends at -1. A failed conversion gives a negative n and
  // leaves utf8 null, which OPENSSL_free accepts, so the loop moves on to the next name.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0 && !common_name;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    if (n >= 0) common_name.emplace(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  ossl::clear_errors();
  if (!common_name) return std::unexpected(E(E::Kind::NoCommonName));
  auto signer = CertificateSigner::from_certificate(certificate_der, key);
  if (!signer) return std::unexpected(E(E::Kind::GeneratorFailed));
  return PermissionSubauthority(std::move(*common_name), std::move(*signer));
}

std::expected<void, IssuingError> PermissionSubauthority::make_permissions_certificate(
    std::string_view common_name, const std::optional<RoleSet::Roles>& roles,
    const std::optional<Permission>& permission, CertificateParams& params,
    const AdditionalCertificateParams& additional) {
  std::vector<std::uint8_t> roles_value;
  if (roles) {
    for (const auto& role : *roles) {
      // A role the reader would refuse would make the whole certificate unreadable.
      if (role.empty() || role.size() > 64)
        return std::unexpected(IssuingError::generator("a role name must be 1 to 64 bytes long"));
      // The length byte comes before the name: the role dev becomes 03 64 65 76. The limit of 64
      // also keeps the size within one byte.
      roles_value.push_back(static_cast<std::uint8_t>(role.size()));
      roles_value.insert(roles_value.end(), role.begin(), role.end());
    }
  }
  // A zero serial would be refused by every verifier of the chain, so it is drawn again.
  auto serial = random_serial();
  for (int attempt = 0; serial && *serial == 0 && attempt < 4; ++attempt) serial = random_serial();
  if (!serial || *serial == 0)
    return std::unexpected(IssuingError::generator("the random source gave no serial number"));

  // Every error return lies above this point, so a refusal leaves params unchanged. The extensions
  // are appended, so params that already hold them would end up with two of each.
  std::span<const std::uint8_t> name(reinterpret_cast<const std::uint8_t*>(common_name.data()), common_name.size());
  params.common_name = issuing::base64_standard(generate_permission_certificate_id(name, *serial));
  params.serial = big_endian(*serial);
  if (roles) params.custom_extensions.push_back({kRolesExtensionOid, std::move(roles_value)});
  if (permission) params.custom_extensions.push_back({kPermissionExtensionOid, cbor::to_bytes(*permission)});
  params.not_before = additional.not_before;
  params.not_after = additional.not_after;
  if (additional.is_grom_peer) params.custom_extensions.push_back({kGromPeerExtensionOid, {0x01}});
  return {};
}

std::expected<std::vector<std::uint8_t>, IssuingError> GrantNoRoles::with_grant() const {
  CertificateParams params;
  // Roles{} gives an optional that holds an empty set, not an empty optional. Without the
  // extension the certificate would read back as Inherit, which the registry can resolve to every
  // role it knows; the empty extension narrows the chain to none.
  if (auto made = PermissionSubauthority::make_permissions_certificate(subauthority.common_name(), RoleSet::Roles{},
                                                                       permission, params, additional);
      !made)
    return std::unexpected(made.error());
  // The registry accepts a certificate as a parent only if it is a CA, so this lets the peer issue
  // further certificates below its own.
  params.is_ca = true;
  return peer.with(params, subauthority.signer());
}

std::expected<std::vector<std::uint8_t>, std::pair<bool, std::string>> grant_identity_permission(
    const KeyPair& issuer_key, const std::vector<std::uint8_t>& trust_root, const base::PeerPubkey& peer,
    const identity_data::Permission& permission) {
  auto sub = PermissionSubauthority::try_from(issuer_key, trust_root);
  if (!sub) return std::unexpected(std::pair{true, sub.error().message()});
  auto point = point_of_peer_pubkey(peer);
  if (!point) return std::unexpected(std::pair{false, std::string("the peer key is not a P-256 point")});
  // Identity data keeps its permission as the CBOR item it came with; the certificate carries the
  // record itself, so one that does not read as a permission is not granted.
  auto record = cbor::from_bytes<Permission>(permission.cbor);
  if (!record) return std::unexpected(std::pair{false, "the permission cannot be read: " + record.error().message});
  // GrantNoRoles keeps a reference to the subauthority, so sub must stay alive until with_grant
  // returns. The validity window comes from the member's default.
  auto der = GrantNoRoles{*sub, *point, std::move(*record)}.with_grant();
  if (!der) return std::unexpected(std::pair{false, der.error().message()});
  return std::move(*der);
}

}  // namespace zelto::auth
