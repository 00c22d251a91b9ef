// The registry of permission certificates an instance has learnt: trust anchors at the roots,
// subauthorities below them, leaves bound to a peer key or granting to the holders of a role. A
// certificate is enshrined once every link of its path to a trust anchor was verified (signature
// by the parent's key, a CA parent, the serial and the name chain rule); only enshrined
// certificates are indexed by peer and by role, and only they grant anything. From those indexes
// the registry computes each peer's permission, caches it, and broadcasts a change whenever a
// peer's permission may have changed.
//
// The registry has no lock of its own: its owner holds it behind an asynchronous read-write lock
// (reads: the cache lookup, the Grom Peer question, subscribing; everything else writes).
//
//   PermissionsCertificateRegistry registry;
//   registry.add_trust_anchor(std::move(*root));
//   if (auto added = registry.add_certificate(der); !added) log(added.error().message());
//   auto [compiled, plain] = registry.get_permissions(peer, utc_now());
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "auth/permissions/compiled_permission.h"
#include "auth/permissions/permission.h"
#include "auth/permissions_certificate/parse.h"
#include "auth/x509/x509_utils.h"
#include "base/peer_pubkey.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace zelto::auth {

// The permission accumulated along a chain or across a peer's chains.
class PermissionSet {
 public:
  static PermissionSet nothing() { return PermissionSet(Nothing{}); }
  static PermissionSet everything() { return PermissionSet(Everything{}); }
  static PermissionSet of(Permission p) { return PermissionSet(std::move(p)); }

  bool is_nothing() const noexcept { return std::holds_alternative<Nothing>(value_); }
  bool is_everything() const noexcept { return std::holds_alternative<Everything>(value_); }
  const Permission* permission() const noexcept { return std::get_if<Permission>(&value_); }

  // Nothing yields to the other side, Everything absorbs; two permissions of different languages
  // that cannot be united keep the ZQL one (with a warning).
  static PermissionSet union_of(PermissionSet a, PermissionSet b);

  // The plain permission: Nothing and Everything as rule sets without texts, in ZQL.
  Permission to_permission() const;
  // The compiled form; a permission that does not compile permits nothing (with a warning).
  std::shared_ptr<const CompiledPermission> compile() const;

 private:
  struct Nothing {};
  struct Everything {};
  explicit PermissionSet(std::variant<Nothing, Everything, Permission> v) : value_(std::move(v)) {}
  std::variant<Nothing, Everything, Permission> value_;
};

// What one chain grants: the intersection of its permissions and of the role sets it states
// (Inherit when none states one).
struct ChainProperties {
  PermissionSet permissions = PermissionSet::everything();
  RoleSet roles = RoleSet::inherit();
};

// One change notification: `peer` absent means any peer's permission may have changed.
struct PermissionsChange {
  std::optional<base::PeerPubkey> peer;
  bool certificate_removed = false;
  bool certificate_enshrined = false;
};

class PermissionRegistryError {
 public:
  enum class Kind : std::uint8_t { InvalidCertificate, SelfSigned };
  static PermissionRegistryError invalid(PermissionsCertificateError e) {
    return PermissionRegistryError(Kind::InvalidCertificate, std::move(e));
  }
  static PermissionRegistryError self_signed() { return PermissionRegistryError(Kind::SelfSigned, std::nullopt); }
  Kind kind() const noexcept { return kind_; }
  // The parse error of InvalidCertificate.
  const std::optional<PermissionsCertificateError>& cause() const noexcept { return cause_; }
  // "Certificate is not a valid permissions certificate"; "Self signed certificates cannot be
  // added to the registry".
  std::string message() const;

 private:
  PermissionRegistryError(Kind k, std::optional<PermissionsCertificateError> c) : kind_(k), cause_(std::move(c)) {}
  Kind kind_;
  std::optional<PermissionsCertificateError> cause_;
};

// A peer's computed permission: the compiled form for checks and the plain one for rule texts.
struct PeerPermissions {
  std::shared_ptr<const CompiledPermission> compiled;
  std::shared_ptr<const Permission> plain;
};

using PermissionsChangeReceiver = runtime::broadcast::Receiver<PermissionsChange>;

class PermissionsCertificateRegistry {
 public:
  static constexpr std::size_t kChangeCapacity = 128;

  // `created_at` is the clock's now unless given.
  explicit PermissionsCertificateRegistry(std::optional<UtcTime> created_at = std::nullopt);

  // Trusted as it is: no signature, ban or expiry; replaces a certificate of the same id.
  void add_trust_anchor(PermissionsCertificate cert);
  // Parses, registers and (when its parent is enshrined and it verifies) enshrines the
  // certificate. A certificate that fails verification stays registered and grants nothing.
  std::expected<void, PermissionRegistryError> add_certificate(std::vector<std::uint8_t> der);
  // Takes the certificate and its registered subtree out; nothing for an unknown id.
  void remove_certificate(const CertificateId& id);
  // Removes the certificate, bans its id and its waiting descendants; always the SelfSigned value.
  PermissionRegistryError ban(const CertificateId& id);
  void enshrine_certificate(const CertificateId& id, const std::optional<CertificateId>& parent);
  // The parent is a CA, its key signed the certificate, the serial is one non-zero 64-bit value
  // and the id follows from the parent's id and the serial.
  static std::expected<void, PermissionsCertificateError> verify_certificate_signature(
      const PermissionsCertificate& cert, const PermissionsCertificate& parent);
  // Removes every certificate added with add_certificate that expired before `now`.
  void clear_expiries(UtcTime now);

  PermissionsChangeReceiver subscribe_to_permissions_changes() const { return changes_.subscribe(); }
  // False once a change that may concern `peer` was seen (or events were lost); true when the
  // channel closed.
  static runtime::Task<bool> wait_for_permissions_change(PermissionsChangeReceiver& receiver, base::PeerPubkey peer);

  // Walks `start`'s chain up to its trust anchor; an invalid chain (a certificate not valid at
  // `now`, a missing parent, a loop) gives Nothing and an empty role set.
  ChainProperties get_cert_chain_properties(const PermissionsCertificate& start, UtcTime now, const CertificateId& leaf,
                                            ChainProperties accumulator) const;
  // Removes due certificates, then computes (or takes from the cache) the peer's permission.
  PeerPermissions get_permissions(const base::PeerPubkey& peer, UtcTime now);
  // The cached permission, unless an expiry is due at `now`.
  std::optional<PeerPermissions> try_get_cached_permissions(const base::PeerPubkey& peer, UtcTime now) const;
  // The peer holds a Grom Peer certificate whose whole chain is valid at `now`.
  bool is_grom_peer(const base::PeerPubkey& peer, UtcTime now) const;

  // Read access for the owner and tests.
  const PermissionsCertificate* certificate(const CertificateId& id) const;
  std::vector<CertificateId> certificates_of_peer(const base::PeerPubkey& peer) const;
  std::vector<CertificateId> certificates_of_role(const std::string& role) const;
  std::vector<CertificateId> pending_children_of(const CertificateId& parent) const;
  bool is_banned(const CertificateId& id) const;
  std::size_t expiry_count() const noexcept { return expiries_.size(); }
  bool has_cached(const base::PeerPubkey& peer) const { return cached_permissions_.contains(peer); }

 private:
  using Key = std::string;  // a certificate id's bytes
  static Key key_of(const CertificateId& id);
  void send(PermissionsChange change);
  void enshrine(const CertificateId& id, const std::optional<CertificateId>& parent,
                std::unordered_set<Key>& path);
  void unite_chain(PermissionSet& into, PermissionSet chain);

  std::vector<std::pair<UtcTime, CertificateId>> expiries_;
  std::vector<CertificateId> trust_anchor_ids_;
  UtcTime created_at_;
  std::unordered_map<Key, PermissionsCertificate> certificates_;
  std::unordered_map<base::PeerPubkey, std::vector<CertificateId>> certificates_by_peer_;
  std::unordered_map<std::string, std::vector<CertificateId>> certificates_by_role_;
  std::unordered_map<Key, std::vector<CertificateId>> pending_children_;
  std::unordered_set<Key> banned_;
  std::unordered_map<base::PeerPubkey, PeerPermissions> cached_permissions_;
  runtime::broadcast::Sender<PermissionsChange> changes_;
};

}  // namespace zelto::auth
