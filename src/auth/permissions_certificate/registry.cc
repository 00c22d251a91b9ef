/*
 * Keeps linked permission certificates and works out what a peer may do. add_certificate stores
 * certificates even before their parents arrive; enshrine walks down from a trust anchor, checks
 * signatures and files accepted certificates by peer, or by role when they have no peer.
 * get_permissions walks filed certificates back up, intersecting permissions within a chain and
 * joining them across chains, and caches the result. A change to these indexes must drop the
 * affected cache entries and send a PermissionsChange, or stale answers remain. Nothing here takes
 * a lock, so callers must keep changes from overlapping with other calls.
 */
#include "auth/permissions_certificate/registry.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "auth/permissions_certificate/issuing.h"
#include "auth/text/base64.h"
#include "auth/x509/ossl.h"
#include "logging/panic.h"
#include "logging/log.h"

namespace zelto::auth {
namespace {

constexpr const char* kTarget = "zelto::auth::permissions_certificate::registry";

// The window is half-open: with a start of 100 and an end of 200, a certificate counts at 100 and
// 199 but not at 200.
bool valid_at(const PermissionsCertificate& c, UtcTime now) { return c.starts_at <= now && now < c.expires_at; }

// The roles of a chain so far narrowed by one certificate's stated set.
RoleSet narrow(const RoleSet& so_far, const RoleSet& stated) {
  const auto* roles = stated.roles();
  if (roles == nullptr) return so_far;
  const auto* have = so_far.roles();
  if (have == nullptr) return stated;
  // From here the set can only shrink: {a, b} with {b, c} gives {b}. An empty result stays an
  // explicit empty set and does not turn back into Inherit.
  RoleSet::Roles both;
  for (const auto& r : *have)
    if (roles->contains(r)) both.insert(r);
  return RoleSet::set(std::move(both));
}

void erase_id(std::vector<CertificateId>& ids, const CertificateId& id) { std::erase(ids, id); }

}  // namespace

// ---- PermissionSet ----------------------------------------------------------------------------

PermissionSet PermissionSet::union_of(PermissionSet a, PermissionSet b) {
  if (a.is_nothing()) return b;
  if (b.is_nothing()) return a;
  if (a.is_everything() || b.is_everything()) return everything();
  Permission& pa = std::get<Permission>(a.value_);
  Permission& pb = std::get<Permission>(b.value_);
  std::optional<Permission> zql_side;
  // Remembered in case the two cannot be united: when only one side is ZQL, that side is kept and
  // the other's grants are lost.
  if (pa.is_zql() != pb.is_zql()) zql_side = pa.is_zql() ? pa : pb;
  auto united = Permission::union_of(pa, pb);
  if (united) return of(std::move(*united));
  ZLOG_WARN(kTarget, "Failed to compute union of permissions, dropping non-ZQL permissions",
            logging::field("error", std::string("the permissions' query languages cannot be combined")));
  // Both in one language always unite; keep the first side should that ever change.
  return zql_side ? of(std::move(*zql_side)) : of(std::move(pa));
}

Permission PermissionSet::to_permission() const {
  if (const auto* p = permission()) return *p;
  Permission out;
  out.ql_version = types::QlKind::Zql;
  out.read.everything = out.write.everything = is_everything();
  return out;
}

std::shared_ptr<const CompiledPermission> PermissionSet::compile() const {
  auto compiled = CompiledPermission::create(to_permission());
  if (compiled) return std::move(*compiled);
  ZLOG_WARN(kTarget, "Failed to compile permissions", logging::field("error", compiled.error().display()));
  // A permission that does not compile is replaced by one that allows nothing, so an unusable rule
  // denies access instead of granting it. If even that fails there is no answer to give, hence the
  // panic.
  auto none = CompiledPermission::create(nothing().to_permission());
  if (!none) zelto::panic("the permission that permits nothing failed to compile");
  return std::move(*none);
}

// ---- Errors -----------------------------------------------------------------------------------

std::string PermissionRegistryError::message() const {
  switch (kind_) {
    case Kind::InvalidCertificate: return "Certificate is not a valid permissions certificate";
    case Kind::SelfSigned: return "Self signed certificates cannot be added to the registry";
  }
  return {};
}

// ---- Maintenance ------------------------------------------------------------------------------

PermissionsCertificateRegistry::PermissionsCertificateRegistry(std::optional<UtcTime> created_at)
    : created_at_(created_at.value_or(utc_now())),
      changes_(runtime::broadcast::channel<PermissionsChange>(kChangeCapacity).first) {}

PermissionsCertificateRegistry::Key PermissionsCertificateRegistry::key_of(const CertificateId& id) {
  auto b = id.bytes();
  return Key(b.begin(), b.end());
}

void PermissionsCertificateRegistry::send(PermissionsChange change) {
  // Nobody listening is fine: the next subscriber reads the registry as it then is.
  (void)changes_.send(std::move(change));
}

void PermissionsCertificateRegistry::add_trust_anchor(PermissionsCertificate cert) {
  // Copied before cert is moved into the map. Passing no parent to enshrine_certificate skips the
  // signature check and gives the Grom Peer standing. No entry is made in expiries_ here, so an
  // anchor's window is checked when a chain is walked.
  CertificateId id = cert.id;
  trust_anchor_ids_.push_back(id);
  certificates_.insert_or_assign(key_of(id), std::move(cert));
  enshrine_certificate(id, std::nullopt);
}

std::expected<void, PermissionRegistryError> PermissionsCertificateRegistry::add_certificate(
    std::vector<std::uint8_t> der) {
  auto parsed = PermissionsCertificate::try_from(std::move(der));
  if (!parsed) return std::unexpected(PermissionRegistryError::invalid(std::move(parsed.error())));
  PermissionsCertificate cert = std::move(*parsed);
  // A certificate naming itself as its parent could only ever be checked against itself.
  if (!cert.parent || *cert.parent == cert.id) return std::unexpected(ban(cert.id));
  const CertificateId id = cert.id;
  const CertificateId parent = *cert.parent;
  const Key key = key_of(id);
  if (banned_.contains(key_of(parent)) && banned_.contains(key)) return std::unexpected(ban(id));

  std::vector<CertificateId> waiting;
  // Children that arrived before this certificate wait under its ID. They leave the waiting map
  // and become its children, so enshrining it also reaches them.
  if (auto it = pending_children_.find(key); it != pending_children_.end()) {
    waiting = std::move(it->second);
    pending_children_.erase(it);
  }
  if (certificates_.contains(key)) return std::unexpected(PermissionRegistryError::self_signed());
  cert.children.insert(cert.children.end(), waiting.begin(), waiting.end());

  const UtcTime expires = cert.expires_at;
  certificates_.emplace(key, std::move(cert));
  // upper_bound places the entry after those with the same time and keeps the list sorted: a new
  // 200 goes last into 100, 200. clear_expiries and try_get_cached_permissions rely on the
  // earliest being first.
  auto at = std::upper_bound(expiries_.begin(), expiries_.end(), expires,
                             [](UtcTime t, const auto& e) { return t < e.first; });
  expiries_.insert(at, {expires, id});

  if (auto p = certificates_.find(key_of(parent)); p != certificates_.end()) {
    p->second.children.push_back(id);
    // An accepted parent lets the new certificate be checked at once, along with what waits below
    // it. Under a parent that is not enshrined it is only linked, and takes effect when enshrining
    // reaches it through that parent.
    if (p->second.is_enshrined) enshrine_certificate(id, parent);
  } else {
    // With the parent unknown, the certificate is stored but grants nothing; it waits here until
    // add_certificate receives the parent.
    pending_children_[key_of(parent)].push_back(id);
  }
  return {};
}

void PermissionsCertificateRegistry::remove_certificate(const CertificateId& id) {
  std::erase(trust_anchor_ids_, id);
  auto it = certificates_.find(key_of(id));
  // An unknown ID is normal here: expiries_ may still name a certificate that went earlier with
  // its parent.
  if (it == certificates_.end()) return;
  // Moved out so that its peer, roles and children can still be read once the entry is erased. The
  // id argument is also used after that, so callers must pass one that does not live inside the
  // stored certificate.
  PermissionsCertificate cert = std::move(it->second);
  certificates_.erase(it);
  if (cert.peer) {
    if (auto list = certificates_by_peer_.find(*cert.peer); list != certificates_by_peer_.end()) {
      erase_id(list->second, id);
      if (list->second.empty()) certificates_by_peer_.erase(list);
    }
    cached_permissions_.erase(*cert.peer);
    send(PermissionsChange{cert.peer, true, false});
  } else if (const auto* roles = cert.roles.roles()) {
    // A role certificate can affect any peer holding the role, and the registry keeps no list of
    // those peers, so the whole cache is dropped and the change names no peer.
    cached_permissions_.clear();
    send(PermissionsChange{std::nullopt, true, false});
    for (const auto& role : *roles) {
      if (auto list = certificates_by_role_.find(role); list != certificates_by_role_.end()) {
        erase_id(list->second, id);
        if (list->second.empty()) certificates_by_role_.erase(list);
      }
    }
  }
  if (cert.parent) {
    if (auto p = certificates_.find(key_of(*cert.parent)); p != certificates_.end()) erase_id(p->second.children, id);
  }
  // The certificate is gone from the map first, so a loop of children ends here.
  for (const auto& child : cert.children) remove_certificate(child);
}

PermissionRegistryError PermissionsCertificateRegistry::ban(const CertificateId& id) {
  // Iterative over the waiting descendants, so no chain of them can exhaust the stack.
  std::vector<CertificateId> todo{id};
  while (!todo.empty()) {
    CertificateId next = std::move(todo.back());
    todo.pop_back();
    remove_certificate(next);
    const Key key = key_of(next);
    // An ID already banned had its waiting children queued at that time, so it is passed over,
    // which also ends a loop. If B waits for A and C waits for B, banning A bans all three.
    if (!banned_.insert(key).second) continue;
    if (auto it = pending_children_.find(key); it != pending_children_.end()) {
      todo.insert(todo.end(), it->second.begin(), it->second.end());
      pending_children_.erase(it);
    }
  }
  return PermissionRegistryError::self_signed();
}

void PermissionsCertificateRegistry::enshrine_certificate(const CertificateId& id,
                                                          const std::optional<CertificateId>& parent) {
  std::unordered_set<Key> path;
  enshrine(id, parent, path);
}

void PermissionsCertificateRegistry::enshrine(const CertificateId& id, const std::optional<CertificateId>& parent,
                                              std::unordered_set<Key>& path) {
  const Key key = key_of(id);
  // A certificate met again below itself would enshrine its own ancestors: a loop grants nothing.
  if (path.contains(key)) return;
  auto it = certificates_.find(key);
  if (it == certificates_.end()) return;
  PermissionsCertificate& cert = it->second;
  if (parent) {
    if (*parent == id) return;
    auto p = certificates_.find(key_of(*parent));
    if (p == certificates_.end()) return;
    const PermissionsCertificate& parent_cert = p->second;
    // A newly added certificate that fails stays in the map but is not indexed, and its children
    // are not visited, so the branch grants nothing.
    if (auto verified = verify_certificate_signature(cert, parent_cert); !verified) {
      ZLOG_DEBUG(kTarget, "Failed to verify signature", logging::field("certificate", cert.id.debug()),
                 logging::field("parent_certificate", parent_cert.id.debug()),
                 logging::field("error", verified.error().message()));
      return;
    }
    // The standing passes only from parent to child. A parent is handled before its children, so a
    // flag cleared here also denies it to those further down.
    if (cert.is_grom_peer && !parent_cert.is_grom_peer) {
      ZLOG_WARN(kTarget,
                "Found a certificate attempting to grant Grom Peer permissions without the parent having them; "
                "overriding it to not be a Grom Peer to avoid breakage, but this should never happen in practice, "
                "and indicates a misconfiguration or an attack",
                logging::field("certificate", cert.id.debug()),
                logging::field("parent_certificate", parent_cert.id.debug()));
      cert.is_grom_peer = false;
    }
  } else {
    // No parent means a trust anchor, which holds the standing whether or not its extension says
    // so.
    cert.is_grom_peer = true;
  }
  const bool was_enshrined = cert.is_enshrined;
  cert.is_enshrined = true;
  if (cert.peer) {
    cached_permissions_.erase(*cert.peer);
    send(PermissionsChange{cert.peer, false, true});
    auto& list = certificates_by_peer_[*cert.peer];
    // Enshrined again under a replaced trust anchor: indexed once.
    if (!was_enshrined || std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  } else if (const auto* roles = cert.roles.roles()) {
    cached_permissions_.clear();
    send(PermissionsChange{std::nullopt, false, true});
    for (const auto& role : *roles) {
      auto& list = certificates_by_role_[role];
      if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
    }
  }
  const std::vector<CertificateId> children = cert.children;  // `cert` may move as the map grows
  // The path holds only the certificates between the start and the current one, and each is taken
  // off again on the way back. So a certificate met below itself counts as a loop, but one met
  // twice on separate branches does not.
  path.insert(key);
  for (const auto& child : children) enshrine(child, id, path);
  path.erase(key);
}

std::expected<void, PermissionsCertificateError> PermissionsCertificateRegistry::verify_certificate_signature(
    const PermissionsCertificate& cert, const PermissionsCertificate& parent) {
  // Both are parsed again from their stored DER, which try_from accepted before, so a failure here
  // is a broken invariant and not bad input. X509_check_ca returns other non-zero values for older
  // or partial CA markings; only 1 is accepted below.
  auto x = ossl::from_der(cert.der);
  auto px = ossl::from_der(parent.der);
  if (!x || !px) zelto::panic("Failed to parse a certificate that was previously parsed");
  using Kind = PermissionsCertificateError::Kind;
  // Only a CA issues: an end certificate's holder must not extend the chain below itself.
  if (X509_check_ca(px.get()) != 1) {
    ossl::clear_errors();
    return std::unexpected(PermissionsCertificateError(Kind::InvalidX509));
  }
  EVP_PKEY* key = X509_get0_pubkey(px.get());
  if (key == nullptr || X509_verify(x.get(), key) != 1) {
    ossl::clear_errors();
    return std::unexpected(PermissionsCertificateError(Kind::InvalidX509));
  }
  std::uint64_t serial = 0;
  const ASN1_INTEGER* raw = X509_get0_serialNumber(x.get());
  // ASN1_INTEGER_get_uint64 fails for a negative number or one wider than 64 bits, so the serial
  // hashed below is exactly the one in the certificate.
  if (raw == nullptr || ASN1_INTEGER_get_uint64(&serial, raw) != 1 || serial == 0) {
    ossl::clear_errors();
    return std::unexpected(PermissionsCertificateError(Kind::InvalidSerialNumber));
  }
  // The ID is rebuilt from the parent's ID and the serial, as issuing does. Another name is
  // refused, so a certificate cannot choose its ID freely or hang under a parent whose ID does not
  // lead to it.
  auto expected_bytes = generate_permission_certificate_id(parent.id.bytes(), serial);
  std::string text = text::base64_encode(expected_bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  CertificateId expected(std::vector<std::uint8_t>(text.begin(), text.end()));
  if (!(expected == cert.id)) {
    return std::unexpected(PermissionsCertificateError::invalid_id(parent.id, cert.id, std::move(expected)));
  }
  return {};
}

void PermissionsCertificateRegistry::clear_expiries(UtcTime now) {
  // The list is sorted, so the due entries form a prefix. Their IDs are collected and the entries
  // erased first; each removal then takes the descendants too.
  auto end = std::lower_bound(expiries_.begin(), expiries_.end(), now,
                              [](const auto& e, UtcTime t) { return e.first < t; });
  std::vector<CertificateId> due;
  for (auto it = expiries_.begin(); it != end; ++it) due.push_back(it->second);
  expiries_.erase(expiries_.begin(), end);
  for (const auto& id : due) remove_certificate(id);
}

runtime::Task<bool> PermissionsCertificateRegistry::wait_for_permissions_change(PermissionsChangeReceiver& receiver,
                                                                                base::PeerPubkey peer) {
  using RecvKind = runtime::broadcast::RecvError::Kind;
  auto concerns = [&](const PermissionsChange& c) { return !c.peer || *c.peer == peer; };
  for (;;) {
    auto event = co_await receiver.recv();
    if (!event) {
      // True means the channel is closed and waiting again is pointless; false means the
      // permissions may have changed and should be read again.
      if (event.error().kind == RecvKind::closed) co_return true;
      co_return false;  // lagged: something was missed, so count it as a change
    }
    bool removed = false, enshrined = false;
    if (concerns(*event)) {
      removed = event->certificate_removed;
      enshrined = event->certificate_enshrined;
    }
    // Drains what is already queued, so a burst of changes wakes the caller once. Changes for
    // other peers are consumed on the way; if nothing concerned this peer, the outer loop waits
    // again.
    for (;;) {
      auto more = receiver.try_recv();
      if (!more) {
        if (more.error().kind == RecvKind::lagged) removed = enshrined = true;
        break;
      }
      if (concerns(*more)) {
        removed = removed || more->certificate_removed;
        enshrined = enshrined || more->certificate_enshrined;
      }
    }
    if (removed || enshrined) co_return false;
  }
}

// ---- Permissions ------------------------------------------------------------------------------

ChainProperties PermissionsCertificateRegistry::get_cert_chain_properties(const PermissionsCertificate& start,
                                                                          UtcTime now, const CertificateId& leaf,
                                                                          ChainProperties acc) const {
  // The answer when a chain fails as a whole. Its role set is explicitly empty because
  // get_permissions would take Inherit to mean every role.
  const ChainProperties invalid{PermissionSet::nothing(), RoleSet::set({})};
  std::unordered_set<Key> seen;
  const PermissionsCertificate* cert = &start;
  // Every step visits a new registered certificate, so the walk ends within the map's size.
  for (;;) {
    if (!seen.insert(key_of(cert->id)).second) return invalid;
    // Each link is checked, not just the leaf: one expired issuer voids the chain.
    if (!valid_at(*cert, now)) return invalid;
    if (cert->permissions) {
      // The first stated permission replaces everything, and later ones can only intersect with
      // it. Once the result is nothing, neither branch applies, so no certificate higher up can
      // bring access back.
      if (acc.permissions.is_everything()) {
        acc.permissions = PermissionSet::of(*cert->permissions);
      } else if (const auto* have = acc.permissions.permission()) {
        auto both = Permission::intersect(*have, *cert->permissions);
        if (both) {
          acc.permissions = PermissionSet::of(std::move(*both));
        } else {
          ZLOG_WARN(kTarget, "Failed to intersect permissions for certificate chain, ignoring the chain",
                    logging::field("leaf", leaf.debug()),
                    logging::field("error", std::string("the permissions' query languages collide")));
          acc.permissions = PermissionSet::nothing();
        }
      }
    }
    acc.roles = narrow(acc.roles, cert->roles);
    // A trust anchor ends the chain even when its own issuer names another certificate.
    if (!cert->parent || std::find(trust_anchor_ids_.begin(), trust_anchor_ids_.end(), cert->id) !=
                             trust_anchor_ids_.end())
      return acc;
    auto p = certificates_.find(key_of(*cert->parent));
    if (p == certificates_.end()) return invalid;
    cert = &p->second;
  }
}

PeerPermissions PermissionsCertificateRegistry::get_permissions(const base::PeerPubkey& peer, UtcTime now) {
  // Expired certificates must go before the cache is read, since removing them is what drops the
  // entries that rest on them.
  if (now > created_at_) clear_expiries(now);
  if (auto it = cached_permissions_.find(peer); it != cached_permissions_.end()) return it->second;
  auto build = [](const PermissionSet& set) {
    return PeerPermissions{set.compile(), std::make_shared<const Permission>(set.to_permission())};
  };
  auto mine = certificates_by_peer_.find(peer);
  // This answer is not cached, so asking about unknown peers does not grow the cache.
  if (mine == certificates_by_peer_.end()) return build(PermissionSet::nothing());

  PermissionSet acc = PermissionSet::nothing();
  RoleSet roles = RoleSet::inherit();
  bool all_roles = false;
  // Each chain is narrowed on its own and the results are then joined, so a failed chain does not
  // reduce what another one grants.
  for (const auto& id : mine->second) {
    auto c = certificates_.find(key_of(id));
    if (c == certificates_.end()) continue;
    ChainProperties chain = get_cert_chain_properties(c->second, now, id, ChainProperties{});
    acc = PermissionSet::union_of(std::move(acc), std::move(chain.permissions));
    if (all_roles) continue;
    // No certificate in this chain limits roles, so the peer holds every role that has an indexed
    // certificate. Another chain could add none, which is why later roles are skipped while their
    // permissions still count.
    if (chain.roles.is_inherit()) {
      RoleSet::Roles every;
      for (const auto& [role, _] : certificates_by_role_) every.insert(role);
      roles = RoleSet::set(std::move(every));
      all_roles = true;
    } else {
      roles = RoleSet::union_of(std::move(roles), std::move(chain.roles));
    }
  }
  if (const auto* held = roles.roles()) {
    for (const auto& role : *held) {
      auto list = certificates_by_role_.find(role);
      if (list == certificates_by_role_.end()) continue;
      for (const auto& id : list->second) {
        auto c = certificates_.find(key_of(id));
        if (c == certificates_.end()) continue;
        ChainProperties chain = get_cert_chain_properties(c->second, now, id, ChainProperties{});
        const auto* stated = chain.roles.roles();
        // The role must survive the role certificate's own chain: if the issuer allows only {b}, a
        // certificate for {a, b} adds its permissions through b but not through a.
        if (stated == nullptr || !stated->contains(role)) continue;
        acc = PermissionSet::union_of(std::move(acc), std::move(chain.permissions));
      }
    }
  }
  PeerPermissions out = build(acc);
  cached_permissions_.insert_or_assign(peer, out);
  return out;
}

std::optional<PeerPermissions> PermissionsCertificateRegistry::try_get_cached_permissions(const base::PeerPubkey& peer,
                                                                                          UtcTime now) const {
  // The front entry expires first. Once it is due, a cached answer may rest on it, and this const
  // method cannot sweep, so the caller has to use get_permissions.
  if (!expiries_.empty() && expiries_.front().first <= now) return std::nullopt;
  auto it = cached_permissions_.find(peer);
  if (it == cached_permissions_.end()) return std::nullopt;
  return it->second;
}

bool PermissionsCertificateRegistry::is_grom_peer(const base::PeerPubkey& peer, UtcTime now) const {
  auto mine = certificates_by_peer_.find(peer);
  if (mine == certificates_by_peer_.end()) return false;
  for (const auto& id : mine->second) {
    auto c = certificates_.find(key_of(id));
    // enshrine clears the flag when the parent lacks the standing, so the walk below tests only
    // validity windows and links.
    if (c == certificates_.end() || !c->second.is_grom_peer) continue;
    // An expired or not yet valid link anywhere up the chain withdraws the standing, as it
    // withdraws every permission the chain grants.
    const PermissionsCertificate* cert = &c->second;
    std::unordered_set<Key> seen;
    bool valid = true;
    for (;;) {
      if (!seen.insert(key_of(cert->id)).second || !valid_at(*cert, now)) {
        valid = false;
        break;
      }
      if (!cert->parent || std::find(trust_anchor_ids_.begin(), trust_anchor_ids_.end(), cert->id) !=
                               trust_anchor_ids_.end())
        break;
      auto p = certificates_.find(key_of(*cert->parent));
      if (p == certificates_.end()) {
        valid = false;
        break;
      }
      cert = &p->second;
    }
    if (valid) return true;
  }
  return false;
}

// ---- Read access ------------------------------------------------------------------------------

const PermissionsCertificate* PermissionsCertificateRegistry::certificate(const CertificateId& id) const {
  // The pointer leads into the map, so it must not be kept across a call that changes the
  // registry.
  auto it = certificates_.find(key_of(id));
  return it == certificates_.end() ? nullptr : &it->second;
}

std::vector<CertificateId> PermissionsCertificateRegistry::certificates_of_peer(const base::PeerPubkey& peer) const {
  auto it = certificates_by_peer_.find(peer);
  return it == certificates_by_peer_.end() ? std::vector<CertificateId>{} : it->second;
}

std::vector<CertificateId> PermissionsCertificateRegistry::certificates_of_role(const std::string& role) const {
  auto it = certificates_by_role_.find(role);
  return it == certificates_by_role_.end() ? std::vector<CertificateId>{} : it->second;
}

std::vector<CertificateId> PermissionsCertificateRegistry::pending_children_of(const CertificateId& parent) const {
  auto it = pending_children_.find(key_of(parent));
  return it == pending_children_.end() ? std::vector<CertificateId>{} : it->second;
}

bool PermissionsCertificateRegistry::is_banned(const CertificateId& id) const { return banned_.contains(key_of(id)); }

}  // namespace zelto::auth
