/*
 * Builds small certificate trees in memory, puts them into a PermissionsCertificateRegistry in
 * chosen orders and checks what becomes enshrined, what each peer may do and which change events
 * come out. trust_anchor() makes a root Node, issue() makes a child of a Node, and anchor() and
 * add() register them. A root has to go in through anchor() and before its children, because
 * add_certificate refuses self-signed certificates and a late anchor does not pick up children
 * already waiting. Queries take the time as an argument, so validity can be tested at kNow or
 * hours later.
 */
#include "auth/permissions_certificate/registry.h"

#include <gtest/gtest.h>

#include "auth/link/link_test_util.h"
#include "auth/permissions_certificate/issuing.h"
#include "logging/test_sink.h"
#include "runtime/runtime.h"
#include "runtime/test_util.h"
#include "test_support/run.h"
#include "test_support/temp_dir.h"

// The grants below name only the fields a case changes; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelto::auth {
namespace {

using namespace link::testing;
using test_support::run_checked;
using test_support::shell_quote;
using test_support::TempDir;

constexpr UtcTime kNow = at(2026, 3, 14, 9, 26, 53);

// A certificate with the key that holds its private half: a trust anchor, a subauthority or a leaf.
struct Node {
  KeyPair key;
  std::vector<std::uint8_t> der;
  // Parses the certificate on each call. A Node whose bytes do not parse records a test failure
  // and gives an empty id, so the caller carries on.
  CertificateId id() const {
    auto parsed = PermissionsCertificate::try_from(der);
    if (!parsed) ADD_FAILURE() << parsed.error().message();
    return parsed ? parsed->id : CertificateId({});
  }
  // Taken from the key and not from the certificate, so a Node with no certificate bytes still
  // names a peer. The tests use that for a peer the registry does not know.
  base::PeerPubkey peer() const { return peer_pubkey_of_point(point_of(key)); }
};

// The default key is made anew on each call, so two anchors of the same name have different keys
// unless one is passed in. The window, from a day before kNow to 30 days after, encloses the
// default one of Grant.
Node trust_anchor(const std::string& common_name = "Permission Root", KeyPair key = new_key()) {
  CertificateParams params;
  params.common_name = common_name;
  params.is_ca = true;
  params.not_before = kNow - hours{24};
  params.not_after = kNow + hours{24 * 30};
  auto signer = CertificateSigner::for_params(params, key);
  EXPECT_TRUE(signer.has_value());
  auto der = write_certificate(key.get(), params, *signer);
  EXPECT_TRUE(der.has_value()) << der.error();
  return Node{key, *der};
}

// Describes one certificate for issue(). Tests fill it with designated initializers, which must
// follow the order of declaration, so moving a member breaks the cases that name it beside
// another. Left alone, it means a CA certificate bound to a new key, valid around kNow, that
// states neither roles nor permission.
struct Grant {
  bool bound = true;  // to the new key; otherwise a certificate for the holders of its roles
  std::optional<RoleSet::Roles> roles;
  std::optional<Permission> permission;
  UtcTime not_before = kNow - hours{1};
  UtcTime not_after = kNow + hours{24};
  bool grom = false;
  bool is_ca = true;
  std::optional<std::vector<std::uint8_t>> serial;  // replaces the drawn one, the name stays
  // The initializer runs for each Grant, so certificates belong to different peers unless a test
  // passes one key to several of them.
  KeyPair key = new_key();
  std::optional<KeyPair> signing_key;               // replaces the parent's key as the signer
};

Node issue(const Node& parent, Grant g) {
  // The parent's id is read back from its certificate, because the child's name is hashed from
  // exactly those bytes.
  const std::string parent_name = [&] {
    const CertificateId id = parent.id();
    return std::string(id.bytes().begin(), id.bytes().end());
  }();
  CertificateParams params;
  AdditionalCertificateParams extra{g.not_before, g.not_after, g.grom};
  // Draws the serial and makes the name from it. The overrides come after this call on purpose: a
  // serial replaced here no longer agrees with the name, which is what the mismatch cases need.
  EXPECT_TRUE(PermissionSubauthority::make_permissions_certificate(parent_name, g.roles, g.permission, params, extra));
  params.is_ca = g.is_ca;
  if (g.serial) params.serial = *g.serial;
  // The presence of this extension is what counts, so its value stays empty. It turns the
  // certificate into one for no particular peer.
  if (!g.bound) params.custom_extensions.push_back({kUnboundExtensionOid, {}});
  // The issuer's name comes from the parent's certificate and the key is passed separately. With
  // `signing_key` set, the result names the right parent but carries a signature that does not
  // verify.
  auto signer = CertificateSigner::from_certificate(parent.der, g.signing_key.value_or(parent.key));
  EXPECT_TRUE(signer.has_value());
  auto der = write_certificate(g.key.get(), params, *signer);
  EXPECT_TRUE(der.has_value()) << der.error();
  return Node{g.key, *der};
}

// Builds a permission with read rules per collection and leaves the write side at its default. The
// flag picks the language, which matters when permissions of several chains are joined.
Permission zql_read(const std::map<std::string, std::vector<std::string>>& rules, bool zql = true) {
  Permission p;
  p.ql_version = zql ? types::QlKind::Zql : types::QlKind::OldBuilderQuery;
  p.read.queries_by_collection = rules;
  return p;
}

// A failed ASSERT_ leaves this helper but not the test that called it.
void anchor(PermissionsCertificateRegistry& r, const Node& n) {
  auto parsed = PermissionsCertificate::try_from(n.der);
  ASSERT_TRUE(parsed.has_value());
  r.add_trust_anchor(std::move(*parsed));
}

void add(PermissionsCertificateRegistry& r, const Node& n) {
  auto added = r.add_certificate(n.der);
  ASSERT_TRUE(added.has_value()) << added.error().message();
}

// Gives false for a certificate that is not registered as well as for one that is waiting or
// failed its check. Tests that need the difference also look at certificate() or
// pending_children_of().
bool enshrined(const PermissionsCertificateRegistry& r, const Node& n) {
  const auto* c = r.certificate(n.id());
  return c != nullptr && c->is_enshrined;
}

// Reads until try_recv has nothing more to give. The limit of 1000 keeps a receiver that went on
// yielding events from hanging the test.
std::vector<PermissionsChange> drain(PermissionsChangeReceiver& rx) {
  std::vector<PermissionsChange> out;
  for (int i = 0; i < 1000; ++i) {
    auto e = rx.try_recv();
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

// ---- Enshrinement ----------------------------------------------------------------------------

TEST(PermissionsRegistry, EnshrinesOnlyVerifiedLinksBelowACa) {
  ClockAt clock(kNow);
  const Node root = trust_anchor();
  const Node other_root = trust_anchor("Permission Root");  // same name, other key
  const Node end_entity = issue(root, {.is_ca = false});
  struct Case {
    const char* name;
    const Node* parent;
    Grant grant;
    bool enshrined;
  };
  std::vector<Case> cases;
  cases.push_back({"a child of the root", &root, {}, true});
  cases.push_back({"an expired leaf still links (expiry removes it)", &root,
                   {.not_before = kNow - hours{3}, .not_after = kNow - hours{2}}, true});
  cases.push_back({"a serial other than the one its name was made from", &root, {.serial = std::vector<std::uint8_t>{0x01, 0x02}}, false});
  cases.push_back({"the serial zero", &root, {.serial = std::vector<std::uint8_t>{0x00}}, false});
  // Nine bytes, 01 and eight zeros, are 2^64, one more than the largest serial that fits in 64
  // bits.
  cases.push_back({"a serial past 64 bits", &root, {.serial = std::vector<std::uint8_t>{0x01, 0, 0, 0, 0, 0, 0, 0, 0}}, false});
  cases.push_back({"signed by another key of the same name", &root, {.signing_key = other_root.key}, false});
  cases.push_back({"issued by a certificate that is not a CA", &end_entity, {}, false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A registry for each row, so that certificates left behind by one row cannot affect the next.
    PermissionsCertificateRegistry r;
    anchor(r, root);
    if (c.parent == &end_entity) add(r, end_entity);
    const Node leaf = issue(*c.parent, c.grant);
    add(r, leaf);
    EXPECT_EQ(enshrined(r, leaf), c.enshrined);
    // The index by peer lists enshrined certificates alone, so a leaf that failed its check is not
    // found under its peer although it is registered.
    EXPECT_EQ(r.certificates_of_peer(leaf.peer()).size(), c.enshrined ? 1u : 0u);
    // A certificate that fails its check stays registered: a second copy is refused.
    EXPECT_EQ(r.add_certificate(leaf.der).error().kind(), PermissionRegistryError::Kind::SelfSigned);
  }
}

TEST(PermissionsRegistry, VerificationErrorsNameWhatFailed) {
  const Node root = trust_anchor();
  auto parent = *PermissionsCertificate::try_from(root.der);
  using Kind = PermissionsCertificateError::Kind;
  // Calls the check directly on a leaf and its parent, without a registry, so the reason for a
  // refusal can be seen; add_certificate accepts such a leaf and does not report it.
  auto check = [&](Grant g) {
    auto leaf = *PermissionsCertificate::try_from(issue(root, std::move(g)).der);
    return PermissionsCertificateRegistry::verify_certificate_signature(leaf, parent);
  };
  EXPECT_TRUE(check({}).has_value());
  // The name does not match this serial either, so the expected kind shows that an unusable serial
  // is reported before the name is compared.
  EXPECT_EQ(check({.serial = std::vector<std::uint8_t>{0x00}}).error().kind(), Kind::InvalidSerialNumber);
  EXPECT_EQ(check({.signing_key = new_key()}).error().kind(), Kind::InvalidX509);
  // The one-byte serial 07 is widened to 8 bytes before it is hashed: seven zeros and then 07. The
  // printf below writes these out as octal escapes after the parent's name.
  auto wrong = check({.serial = std::vector<std::uint8_t>{0x07}});
  ASSERT_EQ(wrong.error().kind(), Kind::InvalidPermissionCertificateId);
  // The expected name is the base64 of SHA-256 over the parent's name and the serial 7.
  const std::string expected = run_checked(
      "printf 'Permission Root\\000\\000\\000\\000\\000\\000\\000\\007' | openssl dgst -sha256 -binary | head -c 18 | "
      "base64 | tr -d '\\n'");
  EXPECT_NE(wrong.error().message().find("expected CertificateId(" + expected + ") as child of "
                                         "CertificateId(Permission Root)"),
            std::string::npos)
      << wrong.error().message();
}

TEST(PermissionsRegistry, LinksChildrenThatArriveBeforeTheirParents) {
  ClockAt clock(kNow);
  const Node root = trust_anchor();
  const Node sub = issue(root, {.bound = false});
  const Node mid = issue(sub, {.bound = false});
  const Node leaf = issue(mid, {});
  PermissionsCertificateRegistry r;
  anchor(r, root);
  auto rx = r.subscribe_to_permissions_changes();
  // The line root, sub, mid, leaf is added from its far end. Each certificate must be accepted
  // although its parent is unknown or not yet enshrined.
  add(r, leaf);
  add(r, mid);
  EXPECT_FALSE(enshrined(r, leaf));
  // mid waits under the id of sub, which is not registered yet. leaf is not waiting in that sense:
  // its parent mid is present, so it is linked there and merely lacks enshrinement.
  EXPECT_EQ(r.pending_children_of(sub.id()), std::vector<CertificateId>{mid.id()});
  EXPECT_TRUE(r.pending_children_of(mid.id()).empty());
  // Being registered is no change of permissions. Events start when a certificate is enshrined.
  EXPECT_TRUE(drain(rx).empty());
  add(r, sub);  // its parent is enshrined: the whole waiting line follows in this call
  EXPECT_TRUE(enshrined(r, sub));
  EXPECT_TRUE(enshrined(r, mid));
  EXPECT_TRUE(enshrined(r, leaf));
  auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);  // only the leaf is bound to a peer; the links grant to no role
  EXPECT_EQ(events[0].peer, leaf.peer());
  EXPECT_TRUE(events[0].certificate_enshrined);

  // Trust anchors come first: one added after its child does not take the child over.
  const Node late_root = trust_anchor("Late Root");
  const Node orphan = issue(late_root, {});
  add(r, orphan);
  anchor(r, late_root);
  EXPECT_FALSE(enshrined(r, orphan));
  EXPECT_EQ(r.pending_children_of(late_root.id()), std::vector<CertificateId>{orphan.id()});
}

TEST(PermissionsRegistry, SelfSignedAndDuplicatesAreRefused) {
  ClockAt clock(kNow);
  const Node root = trust_anchor();
  const Node stray = trust_anchor("Stray");
  const Node under_stray = issue(stray, {.bound = false});
  const Node below = issue(under_stray, {});
  PermissionsCertificateRegistry r;
  anchor(r, root);
  add(r, below);
  add(r, under_stray);  // waits for "Stray", with `below` linked under it
  auto refused = r.add_certificate(stray.der);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), PermissionRegistryError::Kind::SelfSigned);
  EXPECT_EQ(refused.error().message(), "Self signed certificates cannot be added to the registry");
  // Refusing a self-signed certificate also bans its id, and the ban spreads to a child that was
  // waiting for that id.
  EXPECT_TRUE(r.is_banned(stray.id()));
  EXPECT_TRUE(r.is_banned(under_stray.id()));
  EXPECT_EQ(r.certificate(under_stray.id()), nullptr);  // taken out with its subtree
  EXPECT_EQ(r.certificate(below.id()), nullptr);
  // A child naming the banned id waits forever.
  const Node late = issue(stray, {});
  add(r, late);
  EXPECT_EQ(r.pending_children_of(stray.id()), std::vector<CertificateId>{late.id()});

  const Node leaf = issue(root, {});
  add(r, leaf);
  // Remembered to show that a refused duplicate leaves no second expiry entry behind.
  const std::size_t expiries = r.expiry_count();
  EXPECT_EQ(r.add_certificate(leaf.der).error().kind(), PermissionRegistryError::Kind::SelfSigned);
  EXPECT_EQ(r.expiry_count(), expiries);
  EXPECT_EQ(r.certificates_of_peer(leaf.peer()).size(), 1u);
  // A duplicate is refused with the same error kind as a self-signed certificate, yet it must not
  // be banned, or adding a certificate twice would revoke it.
  EXPECT_FALSE(r.is_banned(leaf.id()));

  // A well-formed SEQUENCE holding the integer 1, so the refusal is about it not being a
  // certificate and not about broken DER.
  auto garbage = r.add_certificate({0x30, 0x03, 0x02, 0x01, 0x01});
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind(), PermissionRegistryError::Kind::InvalidCertificate);
  EXPECT_EQ(garbage.error().message(), "Certificate is not a valid permissions certificate");
}

TEST(PermissionsRegistry, ATrustAnchorIssuedByItsOwnChildEndsTheChain) {
  // Two CA certificates with one key, each naming the other as issuer: the one trusted as an
  // anchor must not be enshrined again below its child, nor a walk go round forever.
  ClockAt clock(kNow);
  const KeyPair key = new_key();
  const Node a = trust_anchor("A", key);
  CertificateParams params;
  params.common_name = "A";
  params.is_ca = true;
  params.not_before = kNow - hours{1};
  params.not_after = kNow + hours{24};
  // b is issued under the self-signed a, but a itself is not registered. The anchor used instead
  // has the same name and key, so b's name and signature hold under it as well.
  const Node b = issue(a, {.key = key});
  const CertificateId b_id = b.id();
  params.custom_extensions = {};
  auto signer_b = CertificateSigner::from_certificate(b.der, key);
  ASSERT_TRUE(signer_b.has_value());
  auto a_under_b = write_certificate(key.get(), params, *signer_b);
  ASSERT_TRUE(a_under_b.has_value());
  auto a_cert = PermissionsCertificate::try_from(*a_under_b);
  ASSERT_TRUE(a_cert.has_value());
  // Makes sure the loop exists: the anchor names b as its parent, and b names the anchor's id as
  // its own.
  ASSERT_TRUE(a_cert->parent == b_id);
  PermissionsCertificateRegistry r;
  r.add_trust_anchor(std::move(*a_cert));
  add(r, b);
  EXPECT_TRUE(enshrined(r, b));
  auto got = r.get_permissions(b.peer(), kNow);
  // Neither certificate states a permission, which amounts to everything. That the call returns at
  // all shows that the walk upwards ends at the anchor.
  EXPECT_TRUE(got.plain->read.everything);
  EXPECT_TRUE(r.is_grom_peer(b.peer(), kNow));  // the anchor, bound to the same key
}

TEST(PermissionsRegistry, RemovalTakesTheSubtreeAndTellsEachPeer) {
  ClockAt clock(kNow);
  const Node root = trust_anchor();
  const Node sub = issue(root, {.bound = false});
  const Node one = issue(sub, {});
  const Node two = issue(sub, {});
  const Node role = issue(sub, {.bound = false, .roles = RoleSet::Roles{"admin"}});
  PermissionsCertificateRegistry r;
  anchor(r, root);
  // sub goes in first, so the other three are enshrined at once when they follow.
  for (const Node* n : {&sub, &one, &two, &role}) add(r, *n);
  EXPECT_EQ(r.certificates_of_role("admin"), std::vector<CertificateId>{role.id()});
  (void)r.get_permissions(one.peer(), kNow);
  EXPECT_TRUE(r.has_cached(one.peer()));
  auto rx = r.subscribe_to_permissions_changes();
  r.remove_certificate(sub.id());
  for (const Node* n : {&sub, &one, &two, &role}) EXPECT_EQ(r.certificate(n->id()), nullptr);
  EXPECT_TRUE(r.certificates_of_peer(one.peer()).empty());
  EXPECT_TRUE(r.certificates_of_role("admin").empty());
  // A result left in the cache would go on granting what the removed certificate gave.
  EXPECT_FALSE(r.has_cached(one.peer()));
  auto events = drain(rx);
  // Four certificates go but three events come. sub is bound to no peer and states no role, so its
  // removal by itself changes nobody's permissions; the role certificate does, and its event names
  // no peer.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].peer, one.peer());
  EXPECT_EQ(events[1].peer, two.peer());
  EXPECT_EQ(events[2].peer, std::nullopt);
  for (const auto& e : events) EXPECT_TRUE(e.certificate_removed && !e.certificate_enshrined);
  r.remove_certificate(sub.id());  // unknown now: nothing
  EXPECT_TRUE(drain(rx).empty());
}

TEST(PermissionsRegistry, GromPeerStandingNeedsAnUnbrokenValidLine) {
  ClockAt clock(kNow);
  // Captures the log, because the one refused claim to Grom Peer standing is reported as a
  // warning, counted at the end.
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  const Node root = trust_anchor();
  const Node grom_sub = issue(root, {.bound = false, .grom = true});
  const Node plain_sub = issue(root, {.bound = false});
  // The anchor carries no Grom Peer extension itself, yet a child right below it may hold the
  // standing. Every certificate between the anchor and the leaf has to carry it.
  const Node direct = issue(root, {.grom = true});
  const Node through = issue(grom_sub, {.grom = true});
  const Node broken = issue(plain_sub, {.grom = true});
  const Node short_sub = issue(root, {.bound = false, .not_after = kNow + hours{1}, .grom = true});
  const Node under_short = issue(short_sub, {.grom = true});
  PermissionsCertificateRegistry r;
  anchor(r, root);
  for (const Node* n : {&grom_sub, &plain_sub, &direct, &through, &broken, &short_sub, &under_short}) add(r, *n);
  EXPECT_TRUE(r.is_grom_peer(direct.peer(), kNow));
  EXPECT_TRUE(r.is_grom_peer(through.peer(), kNow));
  EXPECT_FALSE(r.is_grom_peer(broken.peer(), kNow));
  EXPECT_TRUE(enshrined(r, broken));
  // The claim alone is dropped. The certificate still enshrines, with its flag cleared, so its
  // other grants are unaffected.
  EXPECT_FALSE(r.certificate(broken.id())->is_grom_peer);
  EXPECT_FALSE(r.is_grom_peer(Node{new_key(), {}}.peer(), kNow));
  // Once the intermediate has expired, its leaf stands no more, even before expiry removes it.
  EXPECT_TRUE(r.is_grom_peer(under_short.peer(), kNow));
  // Nothing has been cleared from the registry at this point: the answer comes from the time
  // passed in. short_sub ended an hour earlier, while the leaf's own window is still open.
  EXPECT_FALSE(r.is_grom_peer(under_short.peer(), kNow + hours{2}));
  EXPECT_TRUE(r.is_grom_peer(direct.peer(), kNow + hours{2}));
  std::size_t warnings = 0;
  for (const auto& e : sink->events())
    if (e.message.starts_with("Found a certificate attempting to grant Grom Peer")) ++warnings;
  EXPECT_EQ(warnings, 1u);
}

TEST(PermissionsRegistry, ExpiryRemovesDueCertificatesOnly) {
  ClockAt clock(kNow);
  const Node root = trust_anchor();
  const Node early = issue(root, {.not_after = kNow + hours{1}});
  const Node late = issue(root, {.not_after = kNow + hours{5}});
  PermissionsCertificateRegistry r;
  anchor(r, root);
  // The later expiry is added first, so the test fails if due entries are found by order of
  // insertion and not by time.
  add(r, late);
  add(r, early);
  r.clear_expiries(kNow);
  // Two entries for three certificates: the trust anchor has no expiry entry.
  EXPECT_EQ(r.expiry_count(), 2u);
  EXPECT_NE(r.certificate(early.id()), nullptr);
  // The cache is refused while an expiry is due, until the computation removed it.
  (void)r.get_permissions(late.peer(), kNow);
  EXPECT_TRUE(r.try_get_cached_permissions(late.peer(), kNow).has_value());
  clock.advance(hours{2});
  const UtcTime later = utc_now();
  // late's own certificate is valid for three more hours. Its cached result is refused all the
  // same, because early has been due for an hour and has not been cleared yet.
  EXPECT_FALSE(r.try_get_cached_permissions(late.peer(), later).has_value());
  auto got = r.get_permissions(late.peer(), later);
  EXPECT_TRUE(got.plain->read.everything);
  EXPECT_EQ(r.certificate(early.id()), nullptr);
  EXPECT_NE(r.certificate(late.id()), nullptr);
  EXPECT_EQ(r.expiry_count(), 1u);
  EXPECT_TRUE(r.try_get_cached_permissions(late.peer(), later).has_value());
  // With its one certificate removed, this peer is back to having nothing.
  EXPECT_FALSE(r.get_permissions(early.peer(), later).plain->read.everything);
}

// ---- Permissions -----------------------------------------------------------------------------

TEST(PermissionsRegistry, PeerPermissionsAlongAndAcrossChains) {
  ClockAt clock(kNow);
  auto sink = std::make_shared<logging::CaptureSink>();
  logging::ScopedSinks sinks({sink});
  const Node root = trust_anchor();
  PermissionsCertificateRegistry r;
  anchor(r, root);

  // No certificate: nothing, not cached.
  const base::PeerPubkey nobody = Node{new_key(), {}}.peer();
  auto none = r.get_permissions(nobody, kNow);
  EXPECT_FALSE(none.plain->read.everything || none.plain->write.everything);
  EXPECT_FALSE(none.plain->remote_query.has_value());
  EXPECT_TRUE(none.plain->is_zql());
  // Asking about unknown keys leaves nothing in the cache, so such questions cannot make it grow.
  EXPECT_FALSE(r.has_cached(nobody));

  // No permission anywhere: everything.
  const Node free_leaf = issue(root, {});
  add(r, free_leaf);
  auto all = r.get_permissions(free_leaf.peer(), kNow);
  EXPECT_TRUE(all.plain->read.everything && all.plain->write.everything);
  EXPECT_TRUE(r.has_cached(free_leaf.peer()));

  // Along a chain: intersection.
  const Node sub = issue(root, {.bound = false, .permission = zql_read({{"c", {"b"}}, {"d", {"e"}}})});
  add(r, sub);
  // The leaf has a rule for "c" alone, while its parent has rules for "c" and "d". In the
  // intersection "c" keeps both conditions, the leaf's first, and "d" falls away because the leaf
  // does not grant it.
  const Node narrow = issue(sub, {.permission = zql_read({{"c", {"a"}}})});
  add(r, narrow);
  auto both = r.get_permissions(narrow.peer(), kNow);
  EXPECT_TRUE(both.plain->is_zql());
  EXPECT_EQ(both.plain->read.queries_by_collection,
            (std::map<std::string, std::vector<std::string>>{{"c", {"((a)) AND ((b))"}}}));

  // Across chains of two languages: the ZQL side, with a warning.
  const KeyPair shared = new_key();
  const Node zql_leaf = issue(root, {.permission = zql_read({{"z", {"true"}}}), .key = shared});
  const Node old_leaf = issue(root, {.permission = zql_read({{"o", {"true"}}}, false), .key = shared});
  // The certificate in the old language goes in first, so the ZQL side has to win by its language
  // and not by coming first.
  add(r, old_leaf);
  add(r, zql_leaf);
  auto mixed = r.get_permissions(zql_leaf.peer(), kNow);
  EXPECT_EQ(mixed.plain->read.queries_by_collection,
            (std::map<std::string, std::vector<std::string>>{{"z", {"true"}}}));
  std::size_t warned = 0;
  for (const auto& e : sink->events())
    if (e.message == "Failed to compute union of permissions, dropping non-ZQL permissions") ++warned;
  EXPECT_EQ(warned, 1u);

  // A leaf not yet valid grants nothing, beside a valid one of the same peer.
  const KeyPair twice = new_key();
  const Node valid = issue(root, {.permission = zql_read({{"v", {"true"}}}), .key = twice});
  // States no permission, which would mean everything once valid. If it counted already, the union
  // would open all collections, not just "v".
  const Node future = issue(root, {.not_before = kNow + hours{1}, .key = twice});
  add(r, future);
  add(r, valid);
  auto one = r.get_permissions(valid.peer(), kNow);
  EXPECT_EQ(one.plain->read.queries_by_collection,
            (std::map<std::string, std::vector<std::string>>{{"v", {"true"}}}));
}

TEST(PermissionsRegistry, RolesIntersectAlongAChainAndUniteAcross) {
  ClockAt clock(kNow);
  const Node root = trust_anchor();
  const Node grants = issue(root, {.bound = false});
  // Makes a certificate for the holders of one role, bound to no peer, that lets them read one
  // collection. The collection's name then shows which role reached a peer.
  auto role_cert = [&](const char* role, const char* collection) {
    return issue(grants, {.bound = false, .roles = RoleSet::Roles{role}, .permission = zql_read({{collection, {"true"}}})});
  };
  const Node admin = role_cert("admin", "secrets");
  const Node viewer = role_cert("viewer", "reports");
  // A role certificate under a line that restricts roles to a set without its role grants nothing.
  // The lines that restrict roles are bound to their holders' keys: a certificate for no peer
  // that states roles would itself grant to them.
  const Node narrow_line = issue(root, {.roles = RoleSet::Roles{"viewer"}});
  // "stray" appears in none of the expected results: the line above allows "viewer" alone, so a
  // certificate for "admin" below it has no effect.
  const Node stray_admin =
      issue(narrow_line, {.bound = false, .roles = RoleSet::Roles{"admin"}, .permission = zql_read({{"stray", {"true"}}})});

  const Node viewer_line = issue(root, {.roles = RoleSet::Roles{"viewer", "editor"}});
  const Node no_roles = issue(root, {.roles = RoleSet::Roles{}, .permission = zql_read({{"own", {"true"}}})});
  // The issuer holds {viewer, editor} and this leaf claims {admin, viewer}. What remains is
  // {viewer}, so the peer gets "reports" beside its own rule but not "secrets".
  const Node claims_admin = issue(viewer_line, {.roles = RoleSet::Roles{"admin", "viewer"},
                                               .permission = zql_read({{"own", {"true"}}})});
  const Node inherits = issue(root, {.permission = zql_read({{"own", {"true"}}})});
  // A subauthority granted no roles mints itself a leaf claiming every role: it gets none.
  const Node minted_by = issue(root, {.roles = RoleSet::Roles{}});
  const Node minted = issue(minted_by, {.roles = RoleSet::Roles{"admin", "viewer"},
                                        .permission = zql_read({{"own", {"true"}}})});

  PermissionsCertificateRegistry r;
  anchor(r, root);
  for (const Node* n : {&grants, &admin, &viewer, &narrow_line, &stray_admin, &viewer_line, &no_roles, &claims_admin,
                        &inherits, &minted_by, &minted})
    add(r, *n);
  using Rules = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* name;
    const Node* leaf;
    Rules read;
  };
  // The second leaf and the last claim the same roles; the sets above them make the difference.
  // Stating no set and stating an empty one are opposites here: the first holds every role, the
  // second none.
  const std::vector<Case> cases = {
      {"an empty role set holds no role", &no_roles, {{"own", {"true"}}}},
      {"a role outside the issuer's set is dropped", &claims_admin, {{"own", {"true"}}, {"reports", {"true"}}}},
      {"a chain stating no set holds every role", &inherits,
       {{"own", {"true"}}, {"reports", {"true"}}, {"secrets", {"true"}}}},
      {"no roles above, none below", &minted, {{"own", {"true"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = r.get_permissions(c.leaf->peer(), kNow).plain;
    EXPECT_EQ(got->read.queries_by_collection, c.read) << got->read.debug();
  }
  // A new role certificate drops every cached result.
  const Node editor = role_cert("editor", "drafts");
  add(r, editor);
  // This peer does not hold "editor" and its result stays the same, as the next check shows. Its
  // entry is dropped nevertheless, since a role certificate does not say which peers it concerns.
  EXPECT_FALSE(r.has_cached(claims_admin.peer()));
  EXPECT_EQ(r.get_permissions(claims_admin.peer(), kNow).plain->read.queries_by_collection,
            (Rules{{"own", {"true"}}, {"reports", {"true"}}}));
}

TEST(PermissionsRegistry, WaitingForAChangeOfOnePeer) {
  ClockAt clock(kNow);
  auto rt = runtime::testing::make_runtime();
  const Node root = trust_anchor();
  const Node mine = issue(root, {});
  const Node theirs = issue(root, {});
  const Node role = issue(root, {.bound = false, .roles = RoleSet::Roles{"r"}});
  // Held by pointer so that the last block can destroy the registry while its receiver lives on.
  auto r = std::make_unique<PermissionsCertificateRegistry>();
  anchor(*r, root);
  {
    auto rx = r->subscribe_to_permissions_changes();
    add(*r, theirs);
    add(*r, mine);
    // False means that a change may concern this peer, and true that the channel closed without
    // one. The event for `theirs` comes first and has to be passed over.
    EXPECT_FALSE(rt.block_on(PermissionsCertificateRegistry::wait_for_permissions_change(rx, mine.peer())));
  }
  {
    auto rx = r->subscribe_to_permissions_changes();
    add(*r, role);  // for no peer: every peer's may have changed
    EXPECT_FALSE(rt.block_on(PermissionsCertificateRegistry::wait_for_permissions_change(rx, mine.peer())));
  }
  {
    auto rx = r->subscribe_to_permissions_changes();
    // None of these events concerns the peer of `mine`, yet a change is expected to be reported.
    // The receiver reads nothing until the loop is done, so about 200 events pile up; the single
    // foreign event in the next block is skipped.
    for (int i = 0; i < 200; ++i) r->remove_certificate(theirs.id()), add(*r, issue(root, {}));
    EXPECT_FALSE(rt.block_on(PermissionsCertificateRegistry::wait_for_permissions_change(rx, mine.peer())));
  }
  {
    // Events for other peers only, then the channel closes: true.
    auto rx = r->subscribe_to_permissions_changes();
    add(*r, issue(root, {}));
    // Has to come before the wait. Destroying the registry closes the channel, and without that
    // the wait would have nothing to end it after the foreign event.
    r.reset();
    EXPECT_TRUE(rt.block_on(PermissionsCertificateRegistry::wait_for_permissions_change(rx, mine.peer())));
  }
}

// ---- Chains with foreign keys and certificates made by openssl -------------------------------

TEST(PermissionsRegistry, ChainsWithRsaAndEd25519KeysAndOpensslCertificates) {
  ClockAt clock(kNow);
  TempDir dir;
  // Returns the path along with the key: openssl signs with the file, and the project's own writer
  // signs with the KeyPair.
  auto make_key = [&](const std::string& name, const std::string& algorithm) {
    const std::string path = dir.file(name).string();
    run_checked("openssl genpkey " + algorithm + " -out " + shell_quote(path) + " 2>&1");
    auto text = run_checked("cat " + shell_quote(path));
    auto key = KeyPair::from_pem(text);
    EXPECT_TRUE(key.has_value());
    return std::pair{path, *key};
  };
  auto [rsa_path, rsa] = make_key("rsa.pem", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  auto [ed_path, ed] = make_key("ed.pem", "-algorithm ED25519");
  // An RSA trust anchor made by openssl; below it an Ed25519 subauthority of our writer.
  const std::string root_path = dir.file("root.pem").string();
  // An RSA key cannot be a peer key, so the root needs the 2.33.46281.5 extension, which marks it
  // as unbound; without it the certificate would not parse as a permissions certificate.
  run_checked("openssl req -x509 -new -key " + shell_quote(rsa_path) +
              " -subj '/CN=Outside Root' -days 3650 -addext basicConstraints=critical,CA:TRUE -addext 2.33.46281.5=DER:05:00 -out " +
              shell_quote(root_path) + " 2>&1");
  const std::string root_der_path = dir.file("root.der").string();
  run_checked("openssl x509 -in " + shell_quote(root_path) + " -outform DER -out " + shell_quote(root_der_path));
  const Node root{rsa, read_file(root_der_path)};
  // An Ed25519 key cannot name a peer either, hence `bound = false`. Its signature is made with
  // the RSA key, so the chain mixes two algorithms.
  const Node ed_sub = issue(root, {.bound = false, .key = ed});

  PermissionsCertificateRegistry r;
  anchor(r, root);
  add(r, ed_sub);
  EXPECT_TRUE(enshrined(r, ed_sub));

  // Leaves made by openssl under the RSA root: the name is computed here from the serial.
  auto leaf_by_openssl = [&](std::uint64_t serial, std::uint64_t named_serial, bool ca) {
    // Keeps the files of the cases apart in the shared directory.
    const std::string tag = std::to_string(serial) + "-" + std::to_string(named_serial) + (ca ? "ca" : "ee");
    const std::string key_path = dir.file("k" + tag).string();
    run_checked("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + shell_quote(key_path));
    char be[40];
    // Sixteen digits with leading zeros make up the 8 bytes of the hash input: 4242 becomes
    // 0000000000001092. xxd then turns the digits into bytes.
    std::snprintf(be, sizeof be, "%016llx", static_cast<unsigned long long>(named_serial));
    const std::string name = run_checked("{ printf 'Outside Root'; printf '" + std::string(be) +
                                         "' | xxd -r -p; } | openssl dgst -sha256 -binary | head -c 18 | base64 | "
                                         "tr -d '\\n'");
    const std::string ext = dir.file("e" + tag).string();
    run_checked("printf 'basicConstraints=" + std::string(ca ? "CA:TRUE" : "CA:FALSE") + "\\n' > " + shell_quote(ext));
    const std::string out = dir.file("c" + tag).string();
    std::string subject = "/CN=";
    for (char ch : name) {  // both separate names in openssl's subject text
      if (ch == '/' || ch == '+') subject += '\\';
      subject += ch;
    }
    // The request supplies the subject, and so the name made from `named_serial`, while
    // -set_serial puts in `serial`. Passing two different numbers gives a certificate with a valid
    // signature and a name that does not match.
    run_checked("openssl req -new -key " + shell_quote(key_path) + " -subj " + shell_quote(subject) +
                " | openssl x509 -req -CA " + shell_quote(root_path) + " -CAkey " + shell_quote(rsa_path) +
                " -set_serial " + std::to_string(serial) + " -days 2 -extfile " + shell_quote(ext) +
                " -outform DER -out " + shell_quote(out) + " 2>&1");
    auto key = KeyPair::from_pem(run_checked("cat " + shell_quote(key_path)));
    EXPECT_TRUE(key.has_value());
    return Node{*key, read_file(out)};
  };
  struct Case {
    const char* name;
    std::uint64_t serial, named_serial;
    bool enshrined;
  };
  const std::vector<Case> cases = {
      {"serial and name agree", 4242, 4242, true},
      {"the name was made from another serial", 4242, 4243, false},
      {"the serial zero", 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Node leaf = leaf_by_openssl(c.serial, c.named_serial, true);
    add(r, leaf);
    EXPECT_EQ(enshrined(r, leaf), c.enshrined);
    // openssl dates its certificates from the real time: ask within their window.
    ASSERT_NE(r.certificate(leaf.id()), nullptr);
    const UtcTime inside = r.certificate(leaf.id())->starts_at + minutes{1};
    // A leaf that was not enshrined grants nothing even within its window. One that was states no
    // permission and gets everything, so both outcomes come down to the same flag.
    EXPECT_EQ(r.get_permissions(leaf.peer(), inside).plain->read.everything, c.enshrined);
  }
  // An end-entity certificate made by openssl enshrines, but nothing below it does.
  const Node end_entity = leaf_by_openssl(77, 77, false);
  add(r, end_entity);
  EXPECT_TRUE(enshrined(r, end_entity));
  // Name, serial and signature are all right here. The CA:FALSE of its issuer is what keeps it
  // from being enshrined.
  const Node below = issue(end_entity, {});
  add(r, below);
  EXPECT_FALSE(enshrined(r, below));
}

}  // namespace
}  // namespace zelto::auth
