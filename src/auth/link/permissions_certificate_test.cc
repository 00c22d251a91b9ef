/*
 * Checks how permissions certificates are issued and parsed, and how one ends up in a link
 * configuration, comparing the project's own reader with python3 and openssl run as subprocesses.
 * The certificates come from three sources: a Subauthority granting to a peer key, crafted()
 * writing chosen extension bytes under a fixed issuer name, and the openssl command line. Tests
 * that compare exact validity times pin the clock at kNow before anything is issued. Many cases
 * are rows of a table whose name goes into SCOPED_TRACE, so a failure names its row.
 */
#include <gtest/gtest.h>

#include "auth/keys/peer_key.h"
#include "auth/link/config_issue.h"
#include "auth/link/link_test_util.h"
#include "auth/permissions_certificate/issuing.h"
#include "auth/permissions_certificate/parse.h"
#include "auth/text/pem.h"
#include "auth/x509/issuing.h"

namespace zelto::auth {
namespace {

using namespace link::testing;
using test_support::hex;
using test_support::run_checked;
using test_support::run_python;
using test_support::shell_quote;
using test_support::TempDir;
using Kind = PermissionsCertificateError::Kind;

// The debug text expected in the first issuing test spells out times worked out from this value:
// 09:25:53 is kNow less 60 seconds and 2026-03-21T09:26:53 is kNow plus seven days. Changing it
// means changing that text too.
constexpr UtcTime kNow = at(2026, 3, 14, 9, 26, 53);

// A CA certificate named `common_name`, self-signed by `key`: the subauthority's own certificate.
std::vector<std::uint8_t> ca_certificate(const KeyPair& key, const std::string& common_name) {
  CertificateParams params;
  params.common_name = common_name;
  params.is_ca = true;
  // The window runs from one minute before kNow to a day after it, so that openssl, told to verify
  // at kNow, finds this certificate valid.
  params.not_before = kNow - std::chrono::seconds{60};
  params.not_after = kNow + std::chrono::hours{24};
  // The signer is built from the same params and key as the certificate itself, which makes issuer
  // and subject equal and the signature a self-signature.
  auto signer = CertificateSigner::for_params(params, key);
  // The ASSERT_ macros leave a function with a bare return, so they do not compile in a helper
  // that returns a value. That is why the checks here are EXPECT_ ones.
  EXPECT_TRUE(signer.has_value());
  auto der = write_certificate(key.get(), params, *signer);
  EXPECT_TRUE(der.has_value()) << der.error();
  return *der;
}

// Gives one value under each of the four top-level keys of the encoded record (ql_version,
// remote_query, read and write), so the python check can read one back from each.
Permission sample_permission() {
  Permission p;
  p.ql_version = types::QlKind::Zql;
  p.remote_query = true;
  p.read.queries_by_collection["tasks"] = {"owner = 'me'"};
  p.write.everything = true;
  return p;
}

// The subauthority's key, its certificate and the subauthority made of both.
struct Subauthority {
  explicit Subauthority(const std::string& common_name = "Permission Root")
      : key(new_key()), certificate(ca_certificate(key, common_name)) {
    auto made = PermissionSubauthority::try_from(key, certificate);
    EXPECT_TRUE(made.has_value()) << made.error().message();
    sub.emplace(std::move(*made));
  }
  // Has to stay declared before `certificate`: members are initialised in the order of
  // declaration, and the initializer of `certificate` signs with this key.
  KeyPair key;
  std::vector<std::uint8_t> certificate;
  // Optional because try_from can fail and runs in the constructor's body, after the members are
  // initialised. The tests dereference it without a check and rely on the constructor having
  // filled it.
  std::optional<PermissionSubauthority> sub;
};

std::string read_file_text(const std::string& path) {
  auto bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// Error output is merged into the result, so a failed expectation that prints the text also shows
// what openssl complained about.
std::string openssl(const std::string& args) { return run_checked("openssl " + args + " 2>&1"); }

// ---- Issuing ---------------------------------------------------------------------------------

TEST(PermissionCertificateIssuing, GrantNoRolesAsOutsideReadersSeeIt) {
  // The grant below is given no times, so the clock has to be pinned before it is built and signed
  // for the exact not_before and not_after to hold.
  ClockAt clock(kNow);
  TempDir dir;
  Subauthority sub;
  KeyPair peer = new_key();
  const Permission permission = sample_permission();

  GrantNoRoles grant{*sub.sub, point_of(peer), permission};
  // Just the flag is changed; the validity window in `additional` stays at its default, which the
  // checks on not_before and not_after rely on.
  grant.additional.is_grom_peer = true;
  auto der = grant.with_grant();
  ASSERT_TRUE(der.has_value()) << der.error().message();
  auto path = write_file(dir, "grant.der", *der);

  auto facts = describe(path);
  EXPECT_EQ(line_value(facts, "issuer"), "CN=Permission Root");
  // The default window opens 60 seconds before the clock's time and closes 604800 seconds after
  // it, which is 7 * 86400 or seven days.
  EXPECT_EQ(line_value(facts, "not_before"), std::to_string(unix_of(kNow) - 60));
  EXPECT_EQ(line_value(facts, "not_after"), std::to_string(unix_of(kNow) + 604800));
  EXPECT_EQ(line_value(facts, "key"), "secp256r1 " + hex(*peer.p256_public_point()));
  EXPECT_EQ(line_value(facts, "serial_rule"), "0");
  // The CA pair first, then the custom extensions in their fixed order, raw and never critical.
  auto exts = lines_with(facts, "ext ");
  // Two standard extensions (subject key identifier and basic constraints) and three custom ones:
  // roles, permission and Grom Peer. The count is asserted because the lines below index up to
  // exts[4].
  ASSERT_EQ(exts.size(), 5u) << facts;
  // The key identifier differs with each newly made peer key, so the comparison stops after the
  // OID and the critical flag, the first 16 characters.
  EXPECT_EQ(exts[0].substr(0, 16), "ext 2.5.29.14 0 ");
  // This value is a SEQUENCE (30) of 3 bytes holding a BOOLEAN (01) of 1 byte that is true (ff).
  // No path length follows it, and the search for "pathlen" below confirms that with openssl.
  EXPECT_EQ(exts[1], "ext 2.5.29.19 1 30030101ff");
  // The roles extension is present with an empty value. Leaving it out would change the meaning:
  // without it a certificate parses as Inherit, while an empty value parses as the empty role set.
  EXPECT_EQ(exts[2], "ext 2.33.46281.4 0 ");
  EXPECT_EQ(exts[3], "ext 2.33.46281.3 0 " + hex(cbor::to_bytes(permission)));
  EXPECT_EQ(exts[4], "ext 2.33.46281.6 0 01");

  // The name chain and the permission record, recomputed by python3 (hashlib, cbor2).
  auto chain = run_python(R"(
import sys, hashlib, base64, cbor2
from cryptography import x509
c = x509.load_der_x509_certificate(open(sys.argv[1], 'rb').read())
cn = c.subject.get_attributes_for_oid(x509.oid.NameOID.COMMON_NAME)[0].value
expect = base64.b64encode(hashlib.sha256(b'Permission Root' + c.serial_number.to_bytes(8, 'big')).digest()[:18]).decode()
print('cn_ok', int(cn == expect), len(cn), len(c.subject))
print('serial_fits', int(0 < c.serial_number < 2**64))
for e in c.extensions:
    if e.oid.dotted_string == '2.33.46281.3':
        p = cbor2.loads(e.value.value)
        print('perm', list(p.keys()), p['ql_version'], p['remote_query'], p['read']['queries_by_collection'], p['write']['everything'])
)",
                          shell_quote(path));
  // The three numbers are the match flag, the length of the name and the count of subject
  // attributes. The name is 24 characters because 18 bytes make six groups of three, each written
  // as four base64 characters without padding.
  EXPECT_EQ(line_value(chain, "cn_ok"), "1 24 1");
  EXPECT_EQ(line_value(chain, "serial_fits"), "1");
  // Printing the list of keys also fixes the order in which the record is written, since cbor2
  // keeps the order it reads.
  EXPECT_EQ(line_value(chain, "perm"),
            "['ql_version', 'remote_query', 'read', 'write'] Zql True {'tasks': [\"owner = 'me'\"]} True");

  // openssl agrees on the structure and the CA marking, and verifies the signature under the root.
  auto text = openssl("x509 -inform DER -noout -text -in " + shell_quote(path));
  EXPECT_NE(text.find("CA:TRUE"), std::string::npos) << text;
  EXPECT_EQ(text.find("pathlen"), std::string::npos) << text;
  // `openssl verify` is given PEM files here, so both DER certificates are wrapped first.
  auto root_path = write_text(dir, "root.pem", issuing::certificate_pem(sub.certificate));
  auto leaf_path = write_text(dir, "leaf.pem", issuing::certificate_pem(*der));
  // openssl runs in its own process and knows nothing of the pinned clock. Without -attime the
  // result would depend on the day the test runs.
  EXPECT_NE(openssl("verify -partial_chain -attime " + std::to_string(unix_of(kNow)) + " -CAfile " +
                    shell_quote(root_path) + " " + shell_quote(leaf_path))
                .find(": OK"),
            std::string::npos);

  // asn1parse lists the custom extensions in their order, and the serial as a minimal positive
  // INTEGER of at most 8 bytes (a 9th only for the sign when the top bit is set).
  auto asn1 = openssl("asn1parse -inform DER -in " + shell_quote(path));
  auto roles_at = asn1.find(":2.33.46281.4");
  auto perm_at = asn1.find(":2.33.46281.3");
  auto grom_at = asn1.find(":2.33.46281.6");
  // A missing OID gives npos, the largest value. If the first or second is missing, one of the
  // comparisons fails by itself, but a missing third would satisfy both, so it needs its own
  // check.
  EXPECT_TRUE(roles_at < perm_at && perm_at < grom_at && grom_at != std::string::npos) << asn1;
  auto serial = run_python(R"(
import sys
d = open(sys.argv[1], 'rb').read()
# certificate SEQUENCE, tbsCertificate SEQUENCE, [0] version, then the serial INTEGER
def skip_header(i):
    n = d[i + 1]
    return i + 2 + (n - 0x80 if n & 0x80 else 0)
i = skip_header(0); i = skip_header(i)
i += 2 + d[i + 1]
assert d[i] == 2
n = d[i + 1]; v = d[i + 2:i + 2 + n]
minimal = n == 1 or not ((v[0] == 0 and v[1] < 0x80) or (v[0] == 0xff and v[1] >= 0x80))
print('serial', int(v[0] < 0x80), int(minimal), int(n <= 8 or (n == 9 and v[0] == 0)))
)",
                           shell_quote(path));
  // The flags say that the sign bit is clear, that no leading byte is redundant and that the
  // length is in bounds. A serial whose first byte is 0x80 is stored as nine bytes beginning 00
  // 80, which passes all three: the 00 is needed because the next byte is not below 0x80.
  EXPECT_EQ(line_value(serial, "serial"), "1 1 1");

  // And this system's reader gives back what was granted.
  auto parsed = PermissionsCertificate::try_from(*der);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->peer, peer_pubkey_of_point(point_of(peer)));
  EXPECT_TRUE(parsed->is_grom_peer);
  EXPECT_EQ(parsed->permissions, permission);
  ASSERT_NE(parsed->roles.roles(), nullptr);
  EXPECT_TRUE(parsed->roles.roles()->empty());
  ASSERT_TRUE(parsed->parent.has_value());
  // The parent's id is the issuer's common name. It is known from the certificate alone, with no
  // parent at hand.
  EXPECT_EQ(parsed->parent->debug(), "CertificateId(Permission Root)");
  // Parsing neither verifies nor links. A parsed certificate starts out not enshrined and without
  // children, although it names its parent; the registry is what enshrines it.
  EXPECT_FALSE(parsed->is_enshrined);
  EXPECT_TRUE(parsed->children.empty());
  EXPECT_EQ(parsed->starts_at, kNow - std::chrono::seconds{60});
  EXPECT_EQ(parsed->expires_at, kNow + std::chrono::seconds{604800});
  EXPECT_EQ(parsed->der, *der);
  auto debug = parsed->debug();
  // rfind with position 0 can match at the start alone, so this is a prefix test. The id and the
  // peer differ from run to run, which is why the debug text is checked in pieces around them.
  EXPECT_EQ(debug.rfind("PermissionsCertificate { id: CertificateId(", 0), 0u) << debug;
  EXPECT_NE(debug.find(", is_grom_peer: true, permissions: Some(Permission { ql_version: Some(Zql), remote_query: "
                       "Some(true), read: PermissionRules {"),
            std::string::npos)
      << debug;
  EXPECT_NE(debug.find(", roles: Set({}), is_enshrined: false, parent: Some(CertificateId(Permission Root)), "
                       "children: [], starts_at: 2026-03-14T09:25:53Z, expires_at: 2026-03-21T09:26:53Z }"),
            std::string::npos)
      << debug;
}

// make_permissions_certificate fills in a CertificateParams without signing anything, so the
// extensions, window, serial and name can be looked at directly. A row's OIDs are compared as a
// list, which fixes their order as well: roles, then permission, then Grom Peer.
TEST(PermissionCertificateIssuing, MakeParamsWritesOnlyWhatIsGiven) {
  ClockAt clock(kNow);
  struct Case {
    const char* name;
    std::optional<RoleSet::Roles> roles;
    std::optional<Permission> permission;
    bool grom;
    std::vector<std::string> oids;
  };
  // What counts is whether an optional holds a value, not what the value is: the default
  // Permission{} in the last row still yields an extension. A missing role set yields no roles
  // extension at all, which a reader takes as Inherit.
  const std::vector<Case> cases = {
      {"nothing", std::nullopt, std::nullopt, false, {}},
      {"one role", RoleSet::Roles{"admin"}, std::nullopt, false, {kRolesExtensionOid}},
      {"permission and grom", std::nullopt, sample_permission(), true, {kPermissionExtensionOid, kGromPeerExtensionOid}},
      {"all", RoleSet::Roles{"a"}, Permission{}, true,
       {kRolesExtensionOid, kPermissionExtensionOid, kGromPeerExtensionOid}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CertificateParams params;
    AdditionalCertificateParams additional{kNow, kNow + std::chrono::hours{1}, c.grom};
    ASSERT_TRUE(PermissionSubauthority::make_permissions_certificate("P", c.roles, c.permission, params, additional));
    std::vector<std::string> oids;
    for (const auto& e : params.custom_extensions) oids.push_back(e.oid);
    EXPECT_EQ(oids, c.oids);
    EXPECT_EQ(params.not_before, kNow);
    EXPECT_EQ(params.not_after, kNow + std::chrono::hours{1});
    ASSERT_TRUE(params.serial.has_value());
    // The size matters because the name is hashed over the serial as exactly 8 bytes. The loop
    // below folds them with the highest byte first, so bytes ending in 01 02 after six zeros give
    // 0x0102, or 258.
    ASSERT_EQ(params.serial->size(), 8u);
    std::uint64_t serial = 0;
    for (auto b : *params.serial) serial = (serial << 8) | b;
    std::vector<std::uint8_t> parent{'P'};
    // The name is not free text: it is derived from the parent's name and the serial, so neither
    // can be changed later without breaking the match.
    EXPECT_EQ(params.common_name, issuing::base64_standard(generate_permission_certificate_id(parent, serial)));
    // custom_extensions[0] is the roles extension whenever roles are given, since it is written
    // first. A role is stored as a length byte and its bytes, so "admin" becomes 05 followed by
    // its five letters.
    if (c.roles && !c.roles->empty()) {
      const std::string& role = *c.roles->begin();
      std::vector<std::uint8_t> expected{static_cast<std::uint8_t>(role.size())};
      expected.insert(expected.end(), role.begin(), role.end());
      EXPECT_EQ(params.custom_extensions[0].value, expected);
    }
  }
  // A role the reader would refuse is not written into a certificate.
  for (const std::string& bad : {std::string(), std::string(65, 'r')}) {
    // The two names lie just outside the accepted range of 1 to 64 bytes: the empty one and one of
    // 65. The parsing tests below accept 64 and refuse 65.
    CertificateParams params;
    auto made = PermissionSubauthority::make_permissions_certificate("P", RoleSet::Roles{bad}, std::nullopt, params,
                                                                     AdditionalCertificateParams::defaults());
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), IssuingError::Kind::Generator);
    // The refused call leaves no half-written roles extension behind in the caller's params.
    EXPECT_TRUE(params.custom_extensions.empty());
  }
}

// An id is the first 18 bytes of SHA-256 over the parent's name followed by the serial as 8
// big-endian bytes. Python works it out separately, so a change of byte order, of width or of the
// cut shows up here.
TEST(PermissionCertificateIssuing, IdsFollowTheNameChainRule) {
  // Recomputed by hashlib for a few parents and serials, including the extremes of the serial.
  struct Case {
    std::string parent;
    std::uint64_t serial;
  };
  // Besides the two extremes of the serial, the rows cover an empty parent name, where the 8
  // serial bytes are hashed alone, and a UTF-8 name, where bytes count and not characters.
  const std::vector<Case> cases = {{"Permission Root", 1}, {"", 0}, {"fd00::1", 0xFFFFFFFFFFFFFFFFull},
                                   {"\xC3\xA9t\xC3\xA9", 0x0102030405060708ull}};
  for (const auto& c : cases) {
    std::vector<std::uint8_t> name(c.parent.begin(), c.parent.end());
    auto id = generate_permission_certificate_id(name, c.serial);
    auto expected = run_python(R"(
import sys, hashlib
print(hashlib.sha256(bytes.fromhex(sys.argv[1]) + int(sys.argv[2]).to_bytes(8, 'big')).digest()[:18].hex(), end='')
)",
                               shell_quote(hex(name)) + " " + std::to_string(c.serial));
    // The name went to python as hex, so that an empty or non-ASCII one survives the shell, and
    // print ends without a newline, so the output can be compared as it is.
    EXPECT_EQ(hex(id), expected) << c.parent;
    EXPECT_EQ(issuing::base64_standard(id).size(), 24u);
    EXPECT_EQ(generate_permission_certificate_id(name, c.serial), id);
  }
}

TEST(PermissionCertificateIssuing, GrantsAMomentApartDiffer) {
  ClockAt clock(kNow);
  Subauthority sub;
  KeyPair peer = new_key();
  GrantNoRoles grant{*sub.sub, point_of(peer), std::nullopt};
  auto first = grant.with_grant();
  // One grant object is signed twice with a second in between. The two certificates must differ in
  // serial and therefore in id, because the serial goes into the name.
  clock.advance(std::chrono::seconds{1});
  auto second = grant.with_grant();
  ASSERT_TRUE(first && second);
  auto a = PermissionsCertificate::try_from(*first);
  auto b = PermissionsCertificate::try_from(*second);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->id == b->id);
  // A grant given no permission states none, which is not the same as stating an empty one. In the
  // registry, a chain that states none gets everything.
  EXPECT_FALSE(a->permissions.has_value());
  EXPECT_FALSE(a->is_grom_peer);
  auto serial_of = [](const std::vector<std::uint8_t>& der) {
    // X509_get0_serialNumber returns a pointer owned by `cert`, so the bytes have to be turned
    // into hex before `cert` is released at the end of the lambda.
    auto cert = ossl::from_der(der);
    return hex(std::span<const std::uint8_t>(ASN1_STRING_get0_data(X509_get0_serialNumber(cert.get())),
                                             static_cast<std::size_t>(ASN1_STRING_length(X509_get0_serialNumber(cert.get())))));
  };
  EXPECT_NE(serial_of(*first), serial_of(*second));
}

// A subauthority needs its parent's common name, because the ids of all that it issues are hashed
// from it. A parent that does not parse and one that parses but has no such name give different
// errors.
TEST(PermissionSubauthority, RefusesParentsWithoutAReadableName) {
  TempDir dir;
  KeyPair key = new_key();
  auto key_path = write_text(dir, "key.pem", openssl_p256_pem());
  // The "done" is printed if openssl exits with zero, so finding it in the output stands for
  // success.
  auto no_cn = run_checked("openssl req -x509 -new -key " + shell_quote(key_path) +
                           " -subj /O=NoName -days 1 -outform DER -out " + shell_quote(dir.file("o.der").string()) +
                           " 2>&1 && echo done");
  ASSERT_NE(no_cn.find("done"), std::string::npos);
  auto no_cn_der = read_file(dir.file("o.der").string());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> der;
    SubauthorityConstructionError::Kind kind;
    const char* message;
  };
  // The garbage row announces a SEQUENCE of 3 bytes and supplies two, so it is cut short rather
  // than merely not a certificate.
  const std::vector<Case> cases = {
      {"garbage", {0x30, 0x03, 0x02, 0x01}, SubauthorityConstructionError::Kind::ParentNotParsed,
       "Could not parse parent certificate to extract its common name"},
      {"empty", {}, SubauthorityConstructionError::Kind::ParentNotParsed,
       "Could not parse parent certificate to extract its common name"},
      {"no common name", no_cn_der, SubauthorityConstructionError::Kind::NoCommonName,
       "Parent certificate did not have a common name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = PermissionSubauthority::try_from(key, c.der);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().kind(), c.kind);
    EXPECT_EQ(made.error().message(), c.message);
  }

  // A parent made by openssl with a common name serves; its subject becomes the issuer.
  auto ok = run_checked("openssl req -x509 -new -key " + shell_quote(key_path) +
                        " -subj '/O=Org/CN=Outside Root' -days 1 -outform DER -out " +
                        shell_quote(dir.file("r.der").string()) + " 2>&1 && echo done");
  ASSERT_NE(ok.find("done"), std::string::npos);
  auto root = read_file(dir.file("r.der").string());
  // The key is read back from the file openssl signed with, so that the subauthority signs with
  // the key its parent certificate carries.
  auto outside_key = KeyPair::from_pem(read_file_text(key_path));
  ASSERT_TRUE(outside_key.has_value());
  auto sub = PermissionSubauthority::try_from(*outside_key, root);
  ASSERT_TRUE(sub.has_value()) << sub.error().message();
  EXPECT_EQ(sub->common_name(), "Outside Root");
  auto der = GrantNoRoles{*sub, point_of(key), std::nullopt}.with_grant();
  ASSERT_TRUE(der.has_value());
  auto leaf_path = write_file(dir, "leaf.der", *der);
  // The whole subject of the parent becomes the issuer, not just the common name that feeds the
  // ids. It was given as O then CN and is printed from its last part to its first.
  EXPECT_EQ(line_value(describe(leaf_path), "issuer"), "CN=Outside Root,O=Org");
}

// ---- Parsing ---------------------------------------------------------------------------------

// A certificate written by this system's writer for `subject` (a P-256 peer key unless given),
// carrying exactly `extensions`, issued by "Permission Root".
std::vector<std::uint8_t> crafted(const std::vector<CustomExtension>& extensions, const std::string& common_name = "leaf") {
  // One issuer key serves all calls in the process. No certificate is written for it, because
  // try_from takes the leaf's bytes alone and so cannot check the signature against a parent.
  static const KeyPair issuer = new_key();
  CertificateParams params;
  // The default name "leaf" does not follow the chain rule, and parsing accepts it. The rule is
  // checked where the parent is known, by the registry's verify_certificate_signature.
  params.common_name = common_name;
  params.not_before = kNow;
  params.not_after = kNow + std::chrono::hours{1};
  params.custom_extensions = extensions;
  CertificateParams issuer_params;
  issuer_params.common_name = "Permission Root";
  auto signer = CertificateSigner::for_params(issuer_params, issuer);
  EXPECT_TRUE(signer.has_value());
  auto der = write_certificate(new_key().get(), params, *signer);
  EXPECT_TRUE(der.has_value()) << der.error();
  return *der;
}

// Reads two digits at a time, so "0aff" gives 10 and 255. Empty text gives an empty vector, and a
// last digit without a partner is left out.
std::vector<std::uint8_t> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string roles_text(const RoleSet& roles) { return roles.debug(); }

// Feeds raw extension values through crafted() to pin down the three custom formats, including
// what repeated, empty and cut-off values mean. The OIDs get short names to keep the rows of the
// table readable.
TEST(PermissionCertificateParsing, ExtensionValues) {
  const std::string roles = kRolesExtensionOid;
  const std::string grom = kGromPeerExtensionOid;
  const std::string perm = kPermissionExtensionOid;
  const std::string sixty_four(64, 'x');
  // The braces make a vector with the single element 64, the length byte, and not one of 64
  // elements. The role's bytes are appended after it.
  std::vector<std::uint8_t> long_role{64};
  long_role.insert(long_role.end(), sixty_four.begin(), sixty_four.end());
  std::vector<std::uint8_t> too_long{65};
  // This insert takes a count and a value, so it appends 65 copies of 'y' behind the length byte
  // 65: the format is right and the role is one byte too long.
  too_long.insert(too_long.end(), 65, 'y');
  // Permission records written by cbor2: with an unknown key (skipped), without "write", and with
  // "read" twice (cbor2 writes a dict once, so that one is spliced by hand).
  auto cbor2 = [](const std::string& expr) {
    // The script prints hex because its output comes back as text, which raw CBOR bytes would not
    // survive reliably.
    return from_hex(run_python("import cbor2\nprint(cbor2.dumps(" + expr + ").hex(), end='')"));
  };
  const std::string rules = "{'everything': True, 'queries_by_collection': {}}";
  auto extra_key = cbor2("{'read': " + rules + ", 'write': " + rules + ", 'extra': [1, 2]}");
  auto no_write = cbor2("{'read': " + rules + "}");
  auto one_rules = cbor2(rules);
  // 0xA3 opens a map of three pairs, and 0x64 and 0x65 open texts of 4 and 5 bytes. The repeated
  // "read" counts as a pair, and "write" is there too, so that the refusal comes from the
  // repetition and not from a missing key.
  std::vector<std::uint8_t> twice_read{0xA3, 0x64, 'r', 'e', 'a', 'd'};
  twice_read.insert(twice_read.end(), one_rules.begin(), one_rules.end());
  twice_read.insert(twice_read.end(), {0x64, 'r', 'e', 'a', 'd'});
  twice_read.insert(twice_read.end(), one_rules.begin(), one_rules.end());
  twice_read.insert(twice_read.end(), {0x65, 'w', 'r', 'i', 't', 'e'});
  twice_read.insert(twice_read.end(), one_rules.begin(), one_rules.end());

  // Without an `error` a row must parse. The defaults of `roles` and `grom` are what a certificate
  // without those extensions gives, so rows about other extensions can leave them out.
  struct Case {
    const char* name;
    std::vector<CustomExtension> extensions;
    std::optional<Kind> error;
    std::string roles = "Inherit";
    bool grom = false;
  };
  // A roles value is a run of length-prefixed names. In {2, 'a', 'b', 0} the role "ab" is read and
  // then a zero length, which is refused; {3, 'a', 'b'} asks for three bytes where two are left.
  // Repeats inside one value collapse, while a second roles extension replaces the first. Unknown
  // OIDs are passed over, even one whose last arc does not fit in 64 bits.
  const std::vector<Case> cases = {
      {"no extensions", {}, std::nullopt},
      {"empty roles", {{roles, {}}}, std::nullopt, "Set({})"},
      {"one two-byte role", {{roles, {2, 'a', 'b'}}}, std::nullopt, "Set({\"ab\"})"},
      {"role then zero length", {{roles, {2, 'a', 'b', 0}}}, Kind::InvalidRoles},
      {"length past the end", {{roles, {3, 'a', 'b'}}}, Kind::InvalidRoles},
      {"not UTF-8", {{roles, {1, 0xFF}}}, Kind::InvalidRoles},
      {"64-byte role", {{roles, long_role}}, std::nullopt, "Set({\"" + sixty_four + "\"})"},
      {"65-byte role", {{roles, too_long}}, Kind::InvalidRoles},
      {"repeated role once", {{roles, {1, 'a', 1, 'b', 1, 'a'}}}, std::nullopt, "Set({\"a\", \"b\"})"},
      {"later roles replace", {{roles, {1, 'a'}}, {roles, {1, 'b'}}}, std::nullopt, "Set({\"b\"})"},
      {"grom 01", {{grom, {0x01}}}, std::nullopt, "Inherit", true},
      {"grom 02", {{grom, {0x02}}}, std::nullopt, "Inherit", false},
      {"grom 03", {{grom, {0x03}}}, std::nullopt, "Inherit", true},
      {"grom empty", {{grom, {}}}, std::nullopt, "Inherit", false},
      {"grom bytes OR together", {{grom, {0x02}}, {grom, {0x01}}}, std::nullopt, "Inherit", true},
      {"grom reads only its first byte", {{grom, {0x00, 0x01}}}, std::nullopt, "Inherit", false},
      {"permission not CBOR", {{perm, {0xFF}}}, Kind::InvalidPermissions},
      {"permission empty", {{perm, {}}}, Kind::InvalidPermissions},
      {"permission without write", {{perm, no_write}}, Kind::InvalidPermissions},
      {"permission with read twice", {{perm, twice_read}}, Kind::InvalidPermissions},
      {"permission with an unknown key", {{perm, extra_key}}, std::nullopt},
      {"unknown custom extension", {{"2.33.46281.99", {0xFF}}}, std::nullopt},
      {"arc past 64 bits is not ours", {{"2.33.46281.18446744073709551620", {0xFF}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PermissionsCertificate::try_from(crafted(c.extensions));
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), *c.error);
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(roles_text(parsed->roles), c.roles);
    // The rows agree with a test of the lowest bit of the first byte: 01 and 03 have it, 02 and 00
    // do not. Two extensions holding 02 and 01 combine to 03, which counts.
    EXPECT_EQ(parsed->is_grom_peer, c.grom);
    EXPECT_TRUE(parsed->peer.has_value());
  }

  // The record with an unknown key keeps what it says and leaves the rest unset.
  auto parsed = PermissionsCertificate::try_from(crafted({{perm, extra_key}}));
  ASSERT_TRUE(parsed && parsed->permissions);
  // The record has no ql_version, and its absence reads as the old language, not as ZQL.
  EXPECT_EQ(parsed->permissions->language(), types::QlKind::OldBuilderQuery);
  EXPECT_FALSE(parsed->permissions->remote_query.has_value());
  EXPECT_TRUE(parsed->permissions->read.everything && parsed->permissions->write.everything);

  // Error texts.
  const std::vector<std::pair<Kind, const char*>> messages = {
      {Kind::InvalidX509, "Invalid X.509 certificate"},
      {Kind::InvalidPermissions, "Couldn't parse permissions"},
      {Kind::InvalidRoles, "Couldn't parse roles"},
      {Kind::PeerPubkeyNotFound, "PeerPubkey could not be extracted"},
      {Kind::SubjectCommonNameNotFound, "Subject Common Name not found"},
      {Kind::InvalidSerialNumber, "Invalid serial number format, expected a single u64 digit"},
  };
  // These kinds have fixed texts. The error for a broken id chain names three certificates, so it
  // is built by invalid_id and checked in a test of its own.
  for (const auto& [kind, text] : messages) EXPECT_EQ(PermissionsCertificateError(kind).message(), text);
}

// Certificates made by the openssl tool, and byte strings that are no certificate at all.
TEST(PermissionCertificateParsing, ForeignAndMalformedCertificates) {
  TempDir dir;
  auto make = [&](const std::string& name, const std::string& keyalg, const std::string& subject,
                  const std::string& extensions) {
    auto key = dir.file(name + ".key").string();
    auto out = dir.file(name + ".der").string();
    // -nodes leaves the new key unencrypted, so openssl does not stop to ask for a passphrase. Its
    // chatter is discarded, and `done` is left as the sign of success.
    auto done = run_checked("openssl req -x509 -new -newkey " + keyalg + " -nodes -keyout " + shell_quote(key) +
                            " -subj " + shell_quote(subject) + " -days 1 " + extensions + " -outform DER -out " +
                            shell_quote(out) + " >/dev/null 2>&1 && echo done");
    EXPECT_NE(done.find("done"), std::string::npos) << name;
    return read_file(out);
  };
  const std::string p256 = "ec -pkeyopt ec_paramgen_curve:P-256";
  auto self_signed = make("self", p256, "/CN=Self", "");
  auto good = crafted({});
  auto trailing = good;
  // The certificate is still complete, with one byte after it. A decoder that stops at the end of
  // the outer SEQUENCE would accept this, so the row requires the reader to account for the rest
  // of the input as well.
  trailing.push_back(0x00);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> der;
    std::optional<Kind> error;
    bool has_peer = true;
    bool has_parent = false;
  };
  // A peer key must be P-256, so RSA, P-384 and Ed25519 keys are refused unless the 2.33.46281.5
  // extension marks the certificate as unbound, in which case it has no peer. The row with both an
  // RSA key and broken roles fixes the order of checks: the extensions are read before the key, so
  // the roles error is the one reported.
  const std::vector<Case> cases = {
      {"RSA key", make("rsa", "rsa:2048", "/CN=Rsa", ""), Kind::PeerPubkeyNotFound},
      {"P-384 key", make("p384", "ec -pkeyopt ec_paramgen_curve:P-384", "/CN=P384", ""), Kind::PeerPubkeyNotFound},
      {"Ed25519 key", make("ed", "ed25519", "/CN=Ed", ""), Kind::PeerPubkeyNotFound},
      {"RSA key, unbound", make("unbound", "rsa:2048", "/CN=Unbound", "-addext 2.33.46281.5=DER:00"), std::nullopt,
       false},
      {"RSA key, broken roles first", make("rr", "rsa:2048", "/CN=R", "-addext 2.33.46281.4=DER:02616200"),
       Kind::InvalidRoles},
      {"no common name", make("nocn", p256, "/O=Org", ""), Kind::SubjectCommonNameNotFound},
      {"self-issued", self_signed, std::nullopt, true, false},
      {"roles from openssl", make("roles", p256, "/CN=Roles", "-addext 2.33.46281.4=DER:026162"), std::nullopt},
      {"empty", {}, Kind::InvalidX509},
      {"garbage", {0x30, 0x82, 0x01}, Kind::InvalidX509},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1), Kind::InvalidX509},
      {"trailing byte", trailing, Kind::InvalidX509},
      {"ours", good, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PermissionsCertificate::try_from(c.der);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), *c.error) << parsed.error().message();
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->peer.has_value(), c.has_peer);
    // A certificate whose issuer equals its subject has no parent. That is why the openssl ones
    // here have none, while the crafted one, "leaf" under "Permission Root", has one.
    EXPECT_EQ(parsed->parent.has_value(), c.has_parent);
  }
  // openssl's own view of the key of the self-issued certificate is the peer key read here.
  auto parsed = PermissionsCertificate::try_from(self_signed);
  ASSERT_TRUE(parsed && parsed->peer);
  // A P-256 public key in DER ends with the uncompressed point: the byte 04 and two coordinates of
  // 32 bytes, 65 in all. tail cuts it out, and od and tr turn it into plain hex.
  auto point = run_checked("openssl x509 -inform DER -noout -pubkey -in " + shell_quote(dir.file("self.der").string()) +
                           " | openssl ec -pubin -outform DER 2>/dev/null | tail -c 65 | od -An -tx1 | tr -d ' \\n'");
  auto ours = point_of_peer_pubkey(*parsed->peer);
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(hex(ours->bytes()), point);
  EXPECT_EQ(parsed->id.debug(), "CertificateId(Self)");
}

TEST(PermissionCertificateParsing, FromPem) {
  auto der = crafted({{kRolesExtensionOid, {1, 'r'}}});
  const std::string cert = issuing::certificate_pem(der);
  const std::string key = openssl_p256_pem();
  std::string crlf;
  // Turns each line end into CR LF and copies the other characters as they are.
  for (char ch : cert) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
  auto broken = cert;
  // The first line end closes the BEGIN line, so this hits the fifth character of the body. The
  // block is still recognised, and the failure comes from '*', which is not in the base64
  // alphabet.
  broken[broken.find('\n') + 5] = '*';

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;
  };
  // Blocks of another type are skipped, so a key before the certificate does no harm. For the same
  // reason a text with nothing but a key reports that no block was found, just like plain text.
  const std::vector<Case> cases = {
      {"certificate", cert, std::nullopt},
      {"key first, then certificate", key + cert, std::nullopt},
      {"CR LF", crlf, std::nullopt},
      {"key only", key, "Failed to parse PEM: no PEM block found"},
      {"no block", "hello", "Failed to parse PEM: no PEM block found"},
      {"broken base64", broken, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = PermissionsCertificate::from_pem(c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().kind(), Kind::InvalidPem);
      // An empty expected text means that the kind alone is checked, as in the row with broken
      // base64.
      if (!c.error->empty()) {
        EXPECT_EQ(parsed.error().message(), *c.error);
      }
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(parsed->der, der);
    EXPECT_EQ(parsed->roles.debug(), "Set({\"r\"})");
  }
  // A PEM block that holds no certificate is refused as a certificate.
  auto not_x509 = PermissionsCertificate::from_pem(text::pem_encode("CERTIFICATE", std::vector<std::uint8_t>{1, 2, 3}));
  // The PEM layer succeeds here and yields the bytes 1, 2, 3. The failure belongs to the next
  // step, hence InvalidX509 and not InvalidPem.
  ASSERT_FALSE(not_x509.has_value());
  EXPECT_EQ(not_x509.error().kind(), Kind::InvalidX509);
}

// Inherit is the neutral element of the union and does not stand for every role: joined with {"a"}
// it gives {"a"}, and joined with the empty set it gives the empty set.
TEST(RoleSet, Union) {
  auto set = [](RoleSet::Roles r) { return RoleSet::set(std::move(r)); };
  struct Case {
    RoleSet a, b;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {RoleSet::inherit(), RoleSet::inherit(), "Inherit"},
      {RoleSet::inherit(), set({"a"}), "Set({\"a\"})"},
      {set({"a"}), RoleSet::inherit(), "Set({\"a\"})"},
      {set({"a"}), set({"b"}), "Set({\"a\", \"b\"})"},
      {set({"a", "b"}), set({"b"}), "Set({\"a\", \"b\"})"},
      {set({}), RoleSet::inherit(), "Set({})"},
      {set({}), set({}), "Set({})"},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleSet::union_of(c.a, c.b).debug(), c.expected);
}

TEST(CertificateId, DebugFormsAndTheChainError) {
  EXPECT_EQ(CertificateId({'a', 'b'}).debug(), "CertificateId(ab)");
  // An id that is not valid UTF-8 is shown in base64. The bytes FF FE give the six-bit groups 63,
  // 63 and 56, written as "//4" and one padding character.
  EXPECT_EQ(CertificateId({0xFF, 0xFE}).debug(), "CertificateId(//4=)");
  // The arguments are the parent, the offending child and the id that was expected, in that order;
  // the message names the child first.
  auto e = PermissionsCertificateError::invalid_id(CertificateId({'P'}), CertificateId({'C'}), CertificateId({'X'}));
  EXPECT_EQ(e.kind(), Kind::InvalidPermissionCertificateId);
  EXPECT_EQ(e.message(),
            "CertificateId(C) is not compliant with the ID chain spec, expected CertificateId(X) as child of "
            "CertificateId(P). This indicates that the issuer of certificate CertificateId(P) is not compliant with "
            "the Permissions Certificate ID chain spec.");
}

// ---- The link configuration of a locally issued identity --------------------------------------

TEST(PermissionCertificateGrant, LinkConfigurationCarriesTheIdentitysPermission) {
  ClockAt clock(kNow);
  TempDir dir;
  auto peer = keys::LocalPeerKey::random();
  const Permission permission = sample_permission();
  // The identity holds its permission as encoded CBOR bytes, so the configuration code has to
  // decode it before it can grant it. The last part of this test depends on that step.
  auto identity = identity_data::IdentityData::create("app.one", 5, peer.public_key(), std::nullopt,
                                                      identity_data::Permission{cbor::to_bytes(permission)}, {});
  auto issuer_der = issuing::generate_key().value();
  auto config = link::make_zsoq_certificate_config(identity, issuer_der, peer.public_key());
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // Both lists are indexed at 0 further down, so their sizes have to be asserted first.
  ASSERT_EQ(config->permission_certificates.size(), 1u);
  ASSERT_EQ(config->trust_anchors_pem.size(), 1u);
  const auto& der = config->permission_certificates[0];

  auto parsed = PermissionsCertificate::try_from(der);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(parsed->peer, peer.public_key());
  EXPECT_EQ(parsed->permissions, permission);
  ASSERT_NE(parsed->roles.roles(), nullptr);
  EXPECT_TRUE(parsed->roles.roles()->empty());
  EXPECT_FALSE(parsed->is_grom_peer);
  EXPECT_EQ(parsed->starts_at, kNow - std::chrono::seconds{60});
  EXPECT_EQ(parsed->expires_at, kNow + std::chrono::seconds{604800});

  // The parent is the trust root: openssl verifies the grant under it, and the name follows the
  // chain rule from the root's common name.
  auto root_path = write_text(dir, "root.pem", config->trust_anchors_pem[0]);
  auto leaf_path = write_text(dir, "leaf.pem", issuing::certificate_pem(der));
  // The anchor arrives as PEM and is written out unchanged, while the grant is DER and had to be
  // wrapped. As above, openssl has to be told the pinned time.
  EXPECT_NE(openssl("verify -partial_chain -attime " + std::to_string(unix_of(kNow)) + " -CAfile " +
                    shell_quote(root_path) + " " + shell_quote(leaf_path))
                .find(": OK"),
            std::string::npos);
  // The root's name is chosen inside the configuration code, so the script reads it from the
  // anchor and recomputes the leaf's name from it and the leaf's serial. The second flag requires
  // the leaf's issuer to equal the root's subject.
  auto chain = run_python(R"(
import sys, hashlib, base64
from cryptography import x509
root = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read())
leaf = x509.load_pem_x509_certificate(open(sys.argv[2], 'rb').read())
name = lambda c, n: c.get_attributes_for_oid(x509.oid.NameOID.COMMON_NAME)[0].value
rcn = name(root.subject, 0)
expect = base64.b64encode(hashlib.sha256(rcn.encode() + leaf.serial_number.to_bytes(8, 'big')).digest()[:18]).decode()
print('chain', int(name(leaf.subject, 0) == expect), int(leaf.issuer == root.subject))
)",
                          shell_quote(root_path) + " " + shell_quote(leaf_path));
  EXPECT_EQ(line_value(chain, "chain"), "1 1");

  // A permission that does not read as a record is not granted.
  auto unreadable = identity_data::IdentityData::create("app.one", 5, peer.public_key(), std::nullopt,
                                                        identity_data::Permission{{0xA0}}, {});
  // 0xA0 is a well-formed, empty CBOR map. It lacks `read` and `write`, so the failure comes from
  // the content of the record, and it must stop the whole configuration rather than yield one
  // without a permission.
  auto refused = link::make_zsoq_certificate_config(unreadable, issuer_der, peer.public_key());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), link::ZsoqConfigError::Kind::CertificateConfig);
}

}  // namespace
}  // namespace zelto::auth
