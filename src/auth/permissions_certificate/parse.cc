/*
 * Turns PEM or DER input into a PermissionsCertificate and gives the certificate types their text
 * forms. from_pem picks a block and hands its bytes to try_from, which parses them with OpenSSL,
 * reads the validity times, walks the extensions, then takes the peer key and the names; the first
 * problem ends it with an error. The result is not linked to others: is_enshrined is false and
 * children is empty until the registry fills them in. Missing roles read as Inherit, while an
 * empty roles extension reads as an explicit empty set.
 */
#include "auth/permissions_certificate/parse.h"

#include <algorithm>
#include <ctime>

#include "auth/text/pem.h"
#include "auth/x509/issuing.h"
#include "cbor/codec.h"
#include "text_utils/utf8.h"

namespace zelto::auth {

namespace {

using E = PermissionsCertificateError;

// The span points into memory the ASN.1 string owns, so it must not outlive the certificate it
// came from; callers copy what they keep.
std::span<const std::uint8_t> bytes_of(const ASN1_STRING* s) {
  return {ASN1_STRING_get0_data(s), static_cast<std::size_t>(ASN1_STRING_length(s))};
}

std::optional<CertificateId> first_common_name(const X509_NAME* name) {
  // Takes the first common name only, as stored and without converting its string type, because
  // IDs are compared byte by byte.
  int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return std::nullopt;
  auto raw = bytes_of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
  return CertificateId(std::vector<std::uint8_t>(raw.begin(), raw.end()));
}

std::optional<RoleSet::Roles> read_roles(std::span<const std::uint8_t> value) {
  RoleSet::Roles roles;
  std::size_t at = 0;
  while (at < value.size()) {
    std::size_t n = value[at++];
    // The position never exceeds the size, so the subtraction cannot wrap. For 03 61 62, n is 3
    // with 2 bytes left, and the value is refused. A zero length is refused too, while a repeated
    // role collapses in the set.
    if (n == 0 || n > 64 || value.size() - at < n) return std::nullopt;
    auto role = value.subspan(at, n);
    if (!text_utils::is_utf8(role)) return std::nullopt;
    roles.emplace(reinterpret_cast<const char*>(role.data()), role.size());
    at += n;
  }
  return roles;
}

std::string sorted_roles(const RoleSet::Roles& roles) {
  // An unordered_set has no fixed order, so the names are sorted to give equal sets equal text.
  std::vector<std::string> sorted(roles.begin(), roles.end());
  std::ranges::sort(sorted);
  std::string out = "{";
  for (std::size_t i = 0; i < sorted.size(); ++i) out += (i ? ", \"" : "\"") + sorted[i] + "\"";
  return out + "}";
}

std::string iso_seconds(UtcTime t) {
  std::time_t secs = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm parts{};
  char text[40] = {};
  // gmtime_r fails when the year does not fit, and strftime returns 0 when the text does not fit
  // the buffer; both cases fall back to the bare number of seconds.
  if (::gmtime_r(&secs, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
    return std::to_string(secs);
  return text;
}

}  // namespace

std::string CertificateId::debug() const {
  auto b = bytes();
  if (text_utils::is_utf8(b)) return "CertificateId(" + std::string(b.begin(), b.end()) + ")";
  return "CertificateId(" + issuing::base64_standard(b) + ")";
}

RoleSet RoleSet::union_of(RoleSet a, RoleSet b) {
  if (a.is_inherit()) return b;
  if (b.is_inherit()) return a;
  // Both sides are explicit sets here, so std::get cannot throw. merge moves over the names that
  // are missing and leaves duplicates behind: {x, y} with {y, z} gives {x, y, z}.
  auto& joined = std::get<Roles>(a.value_);
  joined.merge(std::get<Roles>(b.value_));
  return a;
}

std::string RoleSet::debug() const {
  if (const Roles* r = roles()) return "Set(" + sorted_roles(*r) + ")";
  return "Inherit";
}

PermissionsCertificateError PermissionsCertificateError::invalid_id(CertificateId parent, CertificateId cert,
                                                                    CertificateId expected) {
  PermissionsCertificateError e(Kind::InvalidPermissionCertificateId);
  // message() reads these three by index, so an error of this kind has to be built here: through
  // the plain constructor ids_ stays empty and at() throws.
  e.ids_ = {std::move(parent), std::move(cert), std::move(expected)};
  return e;
}

std::string PermissionsCertificateError::message() const {
  switch (kind_) {
    case Kind::InvalidPem: return "Failed to parse PEM: " + detail_;
    case Kind::InvalidX509: return "Invalid X.509 certificate";
    case Kind::InvalidPermissions: return "Couldn't parse permissions";
    case Kind::InvalidRoles: return "Couldn't parse roles";
    case Kind::PeerPubkeyNotFound: return "PeerPubkey could not be extracted";
    case Kind::SubjectCommonNameNotFound: return "Subject Common Name not found";
    case Kind::InvalidPermissionCertificateId: {
      const std::string parent = ids_.at(0).debug();
      return ids_.at(1).debug() + " is not compliant with the ID chain spec, expected " + ids_.at(2).debug() +
             " as child of " + parent + ". This indicates that the issuer of certificate " + parent +
             " is not compliant with the Permissions Certificate ID chain spec.";
    }
    case Kind::InvalidSerialNumber: return "Invalid serial number format, expected a single u64 digit";
  }
  return "Invalid X.509 certificate";
}

std::expected<PermissionsCertificate, PermissionsCertificateError> PermissionsCertificate::from_pem(
    std::string_view pem) {
  auto blocks = text::pem_decode_all(pem);
  if (!blocks) return std::unexpected(E(E::Kind::InvalidPem, blocks.error().message()));
  for (auto& block : *blocks) {
    // The first matching block decides: if it does not parse, later ones are not tried.
    if (block.label == text::kCertificateLabel) return try_from(std::move(block.contents));
  }
  return std::unexpected(E(E::Kind::InvalidPem, text::PemError(text::PemError::Kind::NoBlock).message()));
}

std::expected<PermissionsCertificate, PermissionsCertificateError> PermissionsCertificate::try_from(
    std::vector<std::uint8_t> der) {
  // The whole input is one certificate: bytes after it would travel unseen with the DER kept here.
  auto cert = ossl::from_der(der);
  // Encoding the parsed certificate again must give exactly the input: one stray byte after a
  // 500-byte certificate leaves 501 bytes against 500, and the input is refused.
  if (!cert || ossl::to_der(cert.get()) != der) {
    ossl::clear_errors();
    return std::unexpected(E(E::Kind::InvalidX509));
  }
  auto starts = unix_seconds(X509_get0_notBefore(cert.get()));
  auto expires = unix_seconds(X509_get0_notAfter(cert.get()));
  if (!starts || !expires) return std::unexpected(E(E::Kind::InvalidX509));

  bool unbound = false;
  std::optional<Permission> permission;
  RoleSet roles = RoleSet::inherit();
  std::uint8_t grom_peer = 0;
  const int count = X509_get_ext_count(cert.get());
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert.get(), i);
    const ASN1_OBJECT* oid = X509_EXTENSION_get_object(ext);
    auto value = bytes_of(X509_EXTENSION_get_data(ext));
    if (oid_matches(oid, {2, 33, 46281, 5})) {
      unbound = true;
    } else if (oid_matches(oid, {2, 33, 46281, 3})) {
      auto read = cbor::from_bytes<Permission>(value);
      if (!read) return std::unexpected(E(E::Kind::InvalidPermissions));
      permission = std::move(*read);
    } else if (oid_matches(oid, {2, 33, 46281, 4})) {
      auto read = read_roles(value);
      if (!read) return std::unexpected(E(E::Kind::InvalidRoles));
      roles = RoleSet::set(std::move(*read));
    } else if (oid_matches(oid, {2, 33, 46281, 6})) {
      // Only the lowest bit of the first byte is used below: 0x01 and 0x03 set the flag, 0x02 and
      // an empty value do not. It is only a claim, which the registry clears if the parent lacks
      // the standing.
      if (!value.empty()) grom_peer |= value[0];
    }
  }

  std::optional<base::PeerPubkey> peer;
  // An unbound certificate skips the key lookup, so peer stays empty and the registry files it by
  // its stated roles instead.
  if (!unbound) {
    peer = peer_pubkey(cert.get());
    ossl::clear_errors();
    if (!peer) return std::unexpected(E(E::Kind::PeerPubkeyNotFound));
  }
  auto id = first_common_name(X509_get_subject_name(cert.get()));
  if (!id) return std::unexpected(E(E::Kind::SubjectCommonNameNotFound));
  std::optional<CertificateId> parent = first_common_name(X509_get_issuer_name(cert.get()));
  // A certificate that names itself as issuer has no parent, so a chain walk ends at it and
  // add_certificate refuses it.
  if (parent && *parent == *id) parent.reset();

  // The values are given by position and must stay in the field order of the struct.
  return PermissionsCertificate{std::move(*id),
                                std::move(peer),
                                (grom_peer & 1) != 0,
                                std::move(permission),
                                std::move(roles),
                                false,
                                std::move(parent),
                                {},
                                UtcTime{std::chrono::seconds{*starts}},
                                UtcTime{std::chrono::seconds{*expires}},
                                std::move(der)};
}

std::string PermissionsCertificate::debug() const {
  std::string out = "PermissionsCertificate { id: " + id.debug() + ", peer: ";
  out += peer ? "Some(" + peer->to_string() + ")" : std::string("None");
  out += ", is_grom_peer: " + std::string(is_grom_peer ? "true" : "false") + ", permissions: ";
  if (permissions) {
    out += "Some(Permission { ql_version: ";
    out += permissions->ql_version ? (*permissions->ql_version == types::QlKind::Zql ? "Some(Zql)" : "Some(OldBuilderQuery)")
                                   : "None";
    out += ", remote_query: ";
    out += permissions->remote_query ? (*permissions->remote_query ? "Some(true)" : "Some(false)") : "None";
    out += ", read: " + permissions->read.debug() + ", write: " + permissions->write.debug() + " })";
  } else {
    out += "None";
  }
  out += ", roles: " + roles.debug() + ", is_enshrined: " + (is_enshrined ? "true" : "false") + ", parent: ";
  out += parent ? "Some(" + parent->debug() + ")" : std::string("None");
  out += ", children: [";
  for (std::size_t i = 0; i < children.size(); ++i) out += (i ? ", " : "") + children[i].debug();
  out += "], starts_at: " + iso_seconds(starts_at) + ", expires_at: " + iso_seconds(expires_at) + " }";
  return out;
}

}  // namespace zelto::auth
