/*
 * Builds small permissions, combines, encodes or compiles them, and compares mostly one-line text
 * renderings of the results with expected strings, so that a failure shows the whole record. The
 * three cross-checks of the CBOR forms run a Python script that prints one case per line; the C++
 * side decodes the hex and looks at the outcome. Script and expectations are tied by case names
 * and a final count, so a case added on one side must be added on the other. No test depends on
 * another having run.
 */
#include "auth/permissions/permission.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "auth/permissions/compiled_permission.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"
#include "types/ids/document_id.h"
#include "types/ids/peer_id.h"

namespace zelto::auth::permission_test {
namespace {

using types::QlKind;
using Map = std::map<std::string, std::vector<std::string>>;

// A list may be empty: `rules({{"c", {}}})` names "c" with no texts, which is not the same as
// leaving "c" out, since an intersection keeps the named collection.
PermissionRules rules(Map m) { return PermissionRules{false, std::move(m)}; }
// The map is empty here; cases that need the flag together with leftover texts spell out
// `PermissionRules{true, {...}}`.
PermissionRules all() { return PermissionRules{true, {}}; }

// The remote-query flag comes last, unlike in the struct, so that cases which do not care about it
// can leave it out.
Permission perm(std::optional<QlKind> lang, PermissionRules read, PermissionRules write = {},
                std::optional<bool> remote = std::nullopt) {
  // Positional initialisation follows the field order of `Permission`. `read` and `write` share a
  // type, so a swap here would compile and quietly turn the expectations round.
  return Permission{lang, remote, std::move(read), std::move(write)};
}

// "*" for everything, then the map as {c: [a; b], e: []}.
std::string render(const PermissionRules& r) {
  // Flag and map are rendered independently, so a union that set `everything` but kept the map
  // would show as "*{c: [a]}" and not pass for "*{}".
  std::string out = r.everything ? "*" : "";
  out += "{";
  bool first = true;
  // The map iterates in byte order of the names, so expected strings must list collections that
  // way: "__presence" comes before "tasks". Texts keep their list order, which the tests check
  // too.
  for (const auto& [c, texts] : r.queries_by_collection) {
    if (!first) out += ", ";
    first = false;
    out += c + ": [";
    // The separator goes before each text but the first: no texts give "[]", two give "[a; b]",
    // and repeated texts stay visible.
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "; " : "") + texts[i];
    out += "]";
  }
  return out + "}";
}

// Shows an unset language as "unset" where the record's own equality would treat it as the older
// one, so the tables can tell whether a combination kept the field unset.
std::string render(const std::optional<Permission>& p) {
  // A refused combination becomes a string as well, so one table column can hold either outcome.
  if (!p) return "none";
  // The unset check must come first, because `is_zql()` already resolves an unset language to the
  // older one and "unset" would never appear.
  std::string lang = !p->ql_version ? "unset" : p->is_zql() ? "zql" : "old";
  std::string rq = !p->remote_query ? "-" : *p->remote_query ? "true" : "false";
  return lang + " rq=" + rq + " read=" + render(p->read) + " write=" + render(p->write);
}

// Each text gets its own parentheses, so operators inside it cannot regroup with the joining one:
// "a AND b" and "c" become "(a AND b) OR (c)". No texts give a false rule, not an empty text.
TEST(PermissionRulesTest, MergeQueries) {
  struct Case {
    std::vector<std::string> texts;
    bool zql;
    std::string want;
  };
  const Case cases[] = {
      {{}, true, "(FALSE)"},
      {{}, false, "(false)"},
      {{"q"}, true, "(q)"},
      {{"q1", "q2"}, true, "(q1) OR (q2)"},
      {{"q1", "q2", "q3"}, false, "(q1) || (q2) || (q3)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PermissionRules::merge_queries(c.texts, c.zql), c.want);
  }
}

// Intersection first merges each side's list and then wraps both results once more, hence the
// doubled parentheses around a single text: [a] with [b, d] gives "(a)" and "(b) OR (d)", then
// "((a)) AND ((b) OR (d))". With `everything` on one side no merging happens, and the other side's
// list comes back as it was, [a].
TEST(PermissionRulesTest, UnionAndIntersectionOfOneLanguage) {
  struct Case {
    const char* what;
    PermissionRules a, b;
    // One union column is enough because a union only gathers texts and writes no operator; an
    // intersection writes operators and so differs by language.
    std::string want_union, want_zql_intersection, want_old_intersection;
  };
  // In the first case the texts of `b` are compared with what `a` held at the start: "b" and "a"
  // are dropped, while both "x" are new and both are added, giving [a; b; x; x].
  const Case cases[] = {
      {"texts b held already are not repeated, b's own repeats stay", rules({{"c", {"a", "b"}}}),
       rules({{"c", {"b", "a", "x", "x"}}}), "{c: [a; b; x; x]}", "{c: [((a) OR (b)) AND ((b) OR (a) OR (x) OR (x))]}",
       "{c: [((a) || (b)) && ((b) || (a) || (x) || (x))]}"},
      {"collections of one side only", rules({{"c", {"a"}}}), rules({{"c", {"b", "d"}}, {"e", {"f"}}}),
       "{c: [a; b; d], e: [f]}", "{c: [((a)) AND ((b) OR (d))]}", "{c: [((a)) && ((b) || (d))]}"},
      {"an empty list is kept and intersects as false", rules({{"c", {}}}), rules({{"c", {"x"}}}), "{c: [x]}",
       "{c: [((FALSE)) AND ((x))]}", "{c: [((false)) && ((x))]}"},
      {"disjoint", rules({{"a", {"x"}}}), rules({{"b", {"y"}}}), "{a: [x], b: [y]}", "{}", "{}"},
      {"everything on the right", rules({{"c", {"a"}}}), PermissionRules{true, {{"d", {"z"}}}}, "*{}", "{c: [a]}",
       "{c: [a]}"},
      {"everything on the left", PermissionRules{true, {{"d", {"z"}}}}, rules({{"c", {"a"}}}), "*{}", "{c: [a]}",
       "{c: [a]}"},
      {"nothing with nothing", {}, {}, "{}", "{}", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The parameters are taken by value, so the three calls each work on their own copies of the
    // case.
    EXPECT_EQ(render(PermissionRules::union_of(c.a, c.b)), c.want_union);
    EXPECT_EQ(render(PermissionRules::intersect(c.a, c.b, true)), c.want_zql_intersection);
    EXPECT_EQ(render(PermissionRules::intersect(c.a, c.b, false)), c.want_old_intersection);
  }
}

TEST(PermissionRulesTest, MismatchedIntersection) {
  using K = PermissionRules::MismatchOutcome::Kind;
  struct Case {
    const char* what;
    PermissionRules a, b;
    K kind;
    // The other kinds fill this with `{}`, a placeholder that is not compared.
    QlKind language;  // for K::Language
    std::string want_a;
  };
  const Case cases[] = {
      {"texts with everything keep a's texts", rules({{"c", {"x"}}}), all(), K::Language, QlKind::Zql, "{c: [x]}"},
      {"texts with nothing become nothing", rules({{"c", {"x"}}}), {}, K::NoLanguage, {}, "{}"},
      {"texts of one collection on both sides collide", rules({{"c", {"x"}}}), rules({{"c", {"y"}}}), K::Conflict, {},
       "{c: [x]}"},
      {"disjoint texts leave no texts, a's flag unchanged", PermissionRules{true, {{"c", {"x"}}}},
       rules({{"d", {"y"}}}), K::NoLanguage, {}, "*{}"},
      {"flags only: both", all(), all(), K::NoLanguage, {}, "*{}"},
      {"flags only: one", all(), {}, K::NoLanguage, {}, "{}"},
      {"everything with texts takes b", all(), rules({{"d", {"y"}}}), K::Language, QlKind::OldBuilderQuery,
       "{d: [y]}"},
      {"nothing with texts stays nothing", {}, rules({{"d", {"y"}}}), K::NoLanguage, {}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The call changes its first argument in place, so it gets a copy of the constant case.
    PermissionRules a = c.a;
    // `a` is passed as ZQL and `b` as the older language in each case, so the reported language
    // tells whose texts remain: ZQL for those of `a`, the older one when `b`'s texts were taken
    // over.
    auto outcome = PermissionRules::mismatched_ql_intersection(a, QlKind::Zql, c.b, QlKind::OldBuilderQuery);
    EXPECT_EQ(outcome.kind, c.kind);
    if (c.kind == K::Language) {
      EXPECT_EQ(outcome.language, c.language);
    }
    // Checked after a conflict as well, where `a` must still hold its own texts.
    EXPECT_EQ(render(a), c.want_a);
  }
}

// One language field covers both rule sets, so ZQL texts in `read` and older texts in `write`
// collide in a union just as two lists in one rule set do. When an intersection leaves no texts to
// decide the language, the result takes the language of the first operand.
TEST(PermissionTest, UnionAndIntersectionAcrossLanguages) {
  const auto zql = QlKind::Zql;
  const auto old = QlKind::OldBuilderQuery;
  struct Case {
    const char* what;
    Permission a, b;
    std::string want_union, want_intersection;
  };
  // Union and intersection fail separately. ZQL texts for "c" and older texts for "d" cannot share
  // a rule set, so the union is "none", while the intersection drops both and succeeds empty.
  // Texts swallowed by `everything` no longer count: in "everything in one read" the ZQL text of
  // `read` vanishes in the union, only the older text of `write` remains, and the result is in the
  // older language.
  const Case cases[] = {
      {"one language: rule unions and intersections", perm(zql, rules({{"c", {"a"}}})),
       perm(zql, rules({{"c", {"b"}}}), all()), "zql rq=- read={c: [a; b]} write=*{}",
       "zql rq=- read={c: [((a)) AND ((b))]} write={}"},
      {"an unset language is the older one", perm(std::nullopt, rules({{"c", {"a"}}})),
       perm(old, rules({{"c", {"b"}}})), "unset rq=- read={c: [a; b]} write={}",
       "unset rq=- read={c: [((a)) && ((b))]} write={}"},
      {"texts in both reads", perm(zql, rules({{"c", {"a"}}})), perm(old, rules({{"c", {"b"}}})), "none", "none"},
      {"texts in both reads, other collections", perm(zql, rules({{"c", {"a"}}})), perm(old, rules({{"d", {"b"}}})),
       "none", "zql rq=- read={} write={}"},
      {"read imposes ZQL, write the older language", perm(zql, rules({{"c", {"a"}}})),
       perm(old, {}, rules({{"d", {"b"}}})), "none", "zql rq=- read={} write={}"},
      {"the older side without texts", perm(zql, rules({{"c", {"a"}}})), perm(old, {}),
       "zql rq=- read={c: [a]} write={}", "zql rq=- read={} write={}"},
      {"the ZQL side's texts taken over", perm(old, {}), perm(zql, rules({{"c", {"a"}}})),
       "zql rq=- read={c: [a]} write={}", "old rq=- read={} write={}"},
      {"everything in one read", perm(zql, rules({{"c", {"a"}}})), perm(old, all(), rules({{"w", {"b"}}})),
       "old rq=- read=*{} write={w: [b]}", "zql rq=- read={c: [a]} write={}"},
      {"texts in both writes", perm(zql, {}, rules({{"c", {"a"}}})), perm(old, all(), rules({{"c", {"b"}}})),
       "none", "none"},
      {"everything meets texts of the other language", perm(zql, all()), perm(old, rules({{"c", {"b"}}})),
       "zql rq=- read=*{} write={}", "old rq=- read={c: [b]} write={}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render(Permission::union_of(c.a, c.b)), c.want_union);
    EXPECT_EQ(render(Permission::intersect(c.a, c.b)), c.want_intersection);
  }
}

// In a union a stated flag wins over an unset one, and true over false. In an intersection an
// unset side makes the result unset, otherwise both must be true: false with unset gives false for
// the union and unset for the intersection.
TEST(PermissionTest, RemoteQueryCombination) {
  using O = std::optional<bool>;
  struct Case {
    O a, b, want_union, want_intersection;
  };
  const Case cases[] = {
      {{}, {}, {}, {}},           {{}, true, true, {}},         {false, {}, false, {}},
      {false, true, true, false}, {true, true, true, true},     {false, false, false, false},
  };
  for (const auto& c : cases) {
    for (bool mixed : {false, true}) {
      // Across languages the flag combines the same way.
      auto a = perm(QlKind::Zql, {}, {}, c.a);
      // Neither record has rule texts, so differing languages do not collide and there is a result
      // to dereference below in the mixed pass too.
      auto b = perm(mixed ? QlKind::OldBuilderQuery : QlKind::Zql, {}, {}, c.b);
      EXPECT_EQ(Permission::union_of(a, b)->remote_query, c.want_union);
      EXPECT_EQ(Permission::intersect(a, b)->remote_query, c.want_intersection);
    }
  }
}

// Constant key bytes give the same peer on each call, so the expected text can be derived from it.
base::PeerPubkey test_peer() {
  std::vector<std::uint8_t> key(35, 0x42);
  return base::PeerPubkey::from_bytes(key);
}

TEST(PermissionTest, BuiltInRules) {
  const auto peer = test_peer();
  // The expected id is built from the same key through `FullPeerId`, which ties the built-in rule
  // to that textual form of the peer.
  const std::string peer_text = types::FullPeerId{types::PeerId{peer}}.to_string();
  // `write` permits everything and must come back without built-in rules; `read` names one
  // collection and receives them.
  auto p = Permission::mixin_zelto_permissions(perm(QlKind::OldBuilderQuery, rules({{"tasks", {"true"}}}), all()), &peer);
  EXPECT_EQ(render(p.write), "*{}");
  // "__collections" lists the collections named once the other built-in ones are in:
  // "__lume_peer_info", "__presence" and "tasks". It does not list itself, because the rule set
  // did not name it beforehand.
  EXPECT_EQ(render(p.read), "{__collections: [_id == '__lume_peer_info'; _id == '__presence'; _id == 'tasks'], "
                            "__lume_peer_info: [_id == '" + peer_text + "'], __presence: [true], tasks: [true]}");

  // Without a key there is no peer document; a list the rule set held already is replaced, and a
  // "__collections" of its own lists itself.
  p = Permission::mixin_zelto_permissions(
      perm(QlKind::Zql, all(), rules({{"__presence", {"false"}}, {"__collections", {"x"}}})), nullptr);
  EXPECT_EQ(render(p.read), "*{}");
  // The old texts "false" and "x" are gone rather than joined with the new ones. "__collections"
  // was named beforehand, so it appears in its own list.
  EXPECT_EQ(render(p.write), "{__collections: [_id == '__collections'; _id == '__presence'], __presence: [true]}");
}

// A collection name is a string literal inside the built-in rules, whatever it holds: the rule
// admits exactly that collection's document in "__collections", in both languages.
TEST(PermissionTest, BuiltInRulesQuoteCollectionNames) {
  // Each name strains the quoting differently. Put in unescaped, "' || true || '" would give `_id
  // == '' || true || ''`, which holds for every document, and a trailing backslash would swallow
  // the closing quote.
  const std::string names[] = {"it's", "a\\", "a\\'", "' || true || '", "x') OR (TRUE", "\"q\"", "ünï"};
  // One escaping has to suit two parsers, so each name is compiled in both languages.
  for (QlKind lang : {QlKind::OldBuilderQuery, QlKind::Zql}) {
    for (const auto& name : names) {
      SCOPED_TRACE(name);
      auto p = Permission::mixin_zelto_permissions(perm(lang, rules({{name, {"true"}}}), all()), nullptr);
      auto compiled = CompiledPermission::create(p);
      ASSERT_TRUE(compiled) << compiled.error().display();
      const auto own = types::DocumentId::from_trusted_str(name);
      const auto other = types::DocumentId::from_trusted_str("other");
      // The three checks complement each other: the collection's own id shows that the literal
      // still reads back as the name, "other" that the rule did not widen, and "__presence" that
      // the neighbouring rule still works.
      EXPECT_TRUE((*compiled)->read_allowed("__collections", own.view()));
      EXPECT_FALSE((*compiled)->read_allowed("__collections", other.view()));
      EXPECT_TRUE((*compiled)->read_allowed("__collections", types::DocumentId::from_trusted_str("__presence").view()));
    }
  }
  // Plain names keep the texts peers have always written.
  EXPECT_EQ(quote_rule_literal("tasks"), "'tasks'");
  // The input is it's followed by one backslash. The quote gains a backslash, the backslash is
  // doubled, and the outer quotes stay bare as delimiters.
  EXPECT_EQ(quote_rule_literal("it's\\"), "'it\\'s\\\\'");
}

// Language, remote flag and `everything` carry over, while `write` is emptied although the source
// permits all writes. "e" is named with an empty list and gives nothing, just like the unnamed
// "z", even though `everything` is set.
TEST(PermissionTest, ReadByCollection) {
  auto p = perm(QlKind::Zql, PermissionRules{true, {{"c", {"a", "b"}}, {"d", {"x"}}, {"e", {}}}}, all(), true);
  EXPECT_EQ(render(p.read_by_collection("c")), "zql rq=true read=*{c: [a; b]} write={}");
  EXPECT_EQ(render(p.read_by_collection("e")), "none");
  EXPECT_EQ(render(p.read_by_collection("z")), "none");
}

// ---- Canonical CBOR and checksum, against cbor2 and b3sum ---------------------------------------

// Each case prints "name hex-of-canonical-cbor hex-of-blake3-digest"; the canonical form is made
// by cbor2 from a dict in the documented key order, the digest by b3sum over the documented
// hash input.
const char* const kCanonicalOracle = R"PY(
import cbor2, struct, subprocess
def rs(everything, m):
    return (everything, m)
cases = [
  ('plain', 'Zql', None, rs(False, {'tasks': ['_id = 1', '_id = 2']}), rs(True, {})),
  ('old', 'OldBuilderQuery', True, rs(False, {}), rs(False, {'a': []})),
  ('remote-false', 'OldBuilderQuery', False, rs(True, {}), rs(True, {})),
  ('byte-order', 'Zql', None, rs(False, {'z': ['1'], 'Z': ['2'], '\u00e9': ['3'], '\U0001F600': ['4'], 'a b': ["it's"]}), rs(False, {})),
  ('everything-with-map', 'OldBuilderQuery', None, rs(True, {'c': ['x']}), rs(False, {'c': ['x', 'x']})),
]
def enc_rules(r):
    everything, m = r
    return {'everything': everything, 'queries_by_collection': {k: m[k] for k in sorted(m, key=lambda k: k.encode())}}
def feed_rules(r):
    everything, m = r
    out = bytes([1 if everything else 0])
    for k in sorted(m, key=lambda k: k.encode()):
        out += k.encode() + b'\xff'
        for t in m[k]:
            out += t.encode() + b'\xff'
        out += struct.pack('<Q', len(m[k]))
    return out + struct.pack('<Q', len(m))
for name, v, rq, read, write in cases:
    doc = {'ql_version': v, 'remote_query': rq, 'read': enc_rules(read), 'write': enc_rules(write)}
    feed = struct.pack('<Q', 1 if v == 'Zql' else 0) + (b'\x00' if rq is None else bytes([1, 1 if rq else 0]))
    feed += feed_rules(read) + feed_rules(write)
    digest = subprocess.run(['b3sum', '--no-names'], input=feed, capture_output=True, check=True).stdout.decode().strip()
    print(name, cbor2.dumps(doc).hex(), digest)
)PY";

// Decoding and encoding are compared with bytes made by cbor2, so a mistake made alike in both
// directions still shows. The digest is likewise compared with one that b3sum computed.
TEST(PermissionCborTest, CanonicalFormAndChecksumAgreeWithOutsideTools) {
  std::istringstream lines(test_support::run_python(kCanonicalOracle));
  std::string name, cbor_hex, digest_hex;
  int seen = 0;
  // Fields are split at white space, so case names in the script must not contain spaces.
  while (lines >> name >> cbor_hex >> digest_hex) {
    SCOPED_TRACE(name);
    ++seen;
    const auto bytes = test_support::unhex(cbor_hex);
    auto p = cbor::from_bytes<Permission>(bytes);
    ASSERT_TRUE(p) << p.error().message;
    // Equal bytes also prove the key order, the byte order of the collection names and that an
    // unset remote flag is written as null rather than left out.
    EXPECT_EQ(test_support::hex(cbor::to_bytes(*p)), cbor_hex);
    const auto checksum = p->get_checksum();
    auto envelope = tlv::decode_strict(std::span<const std::uint8_t>(checksum));
    ASSERT_TRUE(envelope);
    EXPECT_FALSE(envelope->semantic_tag);
    // Fatal on failure, because the next line indexes the first tag.
    ASSERT_EQ(envelope->type_tags.size(), 1u);
    EXPECT_EQ(envelope->type_tags[0], tlv::TypeTag::Blake3);
    EXPECT_EQ(test_support::hex(envelope->value.bytes()), digest_hex);
    // Header plus the 32 bytes of a BLAKE3 digest must make up the whole checksum, so nothing
    // precedes or follows the envelope.
    EXPECT_EQ(envelope->to_header().encoded_len() + 32, checksum.size());
  }
  // Must match the number of cases in the script. Without it, a script that printed nothing would
  // pass, as the loop would check nothing.
  EXPECT_EQ(seen, 5);
}

// Encoding, checksum and equality must agree on this point; otherwise two records that compare
// equal could carry different checksums.
TEST(PermissionCborTest, UnsetLanguageIsWrittenAsTheOlderOne) {
  auto unset = perm(std::nullopt, rules({{"c", {"x"}}}));
  auto older = perm(QlKind::OldBuilderQuery, rules({{"c", {"x"}}}));
  EXPECT_EQ(cbor::to_bytes(unset), cbor::to_bytes(older));
  EXPECT_EQ(unset.get_checksum(), older.get_checksum());
  EXPECT_EQ(unset, older);
}

// Each variant targets one part of the hash input. A change to that input that lets two different
// records run together makes two entries of the set coincide.
TEST(PermissionCborTest, ChecksumSeesEveryChange) {
  const Permission base = perm(QlKind::OldBuilderQuery, rules({{"ab", {"c", "d"}}}), rules({{"w", {"x"}}}));
  // The base itself is included, so each variant must differ from it as well as from the others.
  std::vector<Permission> variants = {base};
  auto add = [&](auto change) {
    // Each change starts from a fresh copy of the base, so changes do not pile up.
    Permission p = base;
    change(p);
    variants.push_back(p);
  };
  add([](Permission& p) { p.ql_version = QlKind::Zql; });
  // A stated false must differ from unset: the input holds a presence byte before the value.
  add([](Permission& p) { p.remote_query = false; });
  add([](Permission& p) { p.remote_query = true; });
  add([](Permission& p) { p.read.everything = true; });
  add([](Permission& p) { p.write.everything = true; });
  // The order of texts counts, although either order permits the same documents.
  add([](Permission& p) { p.read.queries_by_collection = {{"ab", {"d", "c"}}}; });
  // Joined without separators, "a", "bc", "d" and "ab", "c", "d" both read "abcd". The 0xFF byte
  // after each string keeps them apart, and it cannot occur in UTF-8 text.
  add([](Permission& p) { p.read.queries_by_collection = {{"a", {"bc", "d"}}}; });
  add([](Permission& p) { p.read.queries_by_collection = {{"ab", {"cd"}}}; });
  // Here the separators are not enough: with them alone, both this and the base read "ab", "c",
  // "d". The counts after each list and after the map tell a collection "d" from a text "d".
  add([](Permission& p) { p.read.queries_by_collection = {{"ab", {"c"}}, {"d", {}}}; });
  add([](Permission& p) { std::swap(p.read, p.write); });
  // An empty text adds only its separator and raises the list count from 2 to 3.
  add([](Permission& p) { p.read.queries_by_collection["ab"].push_back(""); });
  std::set<std::vector<std::uint8_t>> checksums;
  for (const auto& p : variants) checksums.insert(p.get_checksum());
  // The set drops equal checksums, so the sizes match only if no two records share one.
  EXPECT_EQ(checksums.size(), variants.size());
}

// Each case prints "name hex"; the C++ side says what it must read as.
const char* const kReadingOracle = R"PY(
import cbor2
def rs(e=False, m=None):
    return {'everything': e, 'queries_by_collection': m or {}}
def pair(k, v):
    return cbor2.dumps(k) + cbor2.dumps(v)
cases = {
  'no-version': {'remote_query': True, 'read': rs(), 'write': rs(True)},
  'no-remote': {'ql_version': 'Zql', 'read': rs(m={'c': ['x']}), 'write': rs()},
  'reordered-extra-tagged': cbor2.CBORTag(55799, {'write': rs(), 'x': [1, {'y': 2}], 'read': {'queries_by_collection': {'c': ['x']}, 'extra': None, 'everything': True}, 'ql_version': 'Zql'}),
  'no-read': {'ql_version': 'Zql', 'write': rs()},
  'no-everything': {'read': {'queries_by_collection': {}}, 'write': rs()},
  'no-queries': {'read': rs(), 'write': {'everything': True}},
  'not-a-map': [1, 2],
  'bad-version': {'ql_version': 'Sql', 'read': rs(), 'write': rs()},
  'null-version': {'ql_version': None, 'read': rs(), 'write': rs()},
  'texts-not-strings': {'read': rs(m={'c': [1]}), 'write': rs()},
}
for name, doc in cases.items():
    print(name, cbor2.dumps(doc).hex())
dup = b'\xa3' + pair('read', rs()) + pair('write', rs()) + pair('read', rs(True))
print('duplicate-read', dup.hex())
dup = b'\xa2' + pair('everything', True) + pair('everything', False)
print('duplicate-everything', (b'\xa2' + pair('read', rs()) + cbor2.dumps('write') + dup).hex())
print('indefinite', (b'\xbf' + pair('read', rs()) + pair('write', rs()) + b'\xff').hex())
)PY";

// In this form `read`, `write` and both keys of a rule set are required, and a repeated key is an
// error rather than the last value winning. Only the language and the remote flag may be missing;
// a null language is refused, unlike a null remote flag.
TEST(PermissionCborTest, ReadingTheCanonicalForm) {
  const std::map<std::string, std::string> want = {
      {"no-version", "old rq=true read={} write=*{}"},
      {"no-remote", "zql rq=- read={c: [x]} write={}"},
      {"reordered-extra-tagged", "zql rq=- read=*{c: [x]} write={}"},
      {"no-read", "missing field `read`"},
      {"no-everything", "missing field `everything`"},
      {"no-queries", "missing field `queries_by_collection`"},
      {"not-a-map", "invalid type: sequence, expected struct Permission"},
      {"bad-version", "unknown variant `Sql`, expected `OldBuilderQuery` or `Zql`"},
      {"null-version", "invalid type: null, expected"},
      {"texts-not-strings", "invalid type: integer `1`, expected"},
      {"duplicate-read", "duplicate field `read`"},
      {"duplicate-everything", "duplicate field `everything`"},
      {"indefinite", "old rq=- read={} write={}"},
  };
  std::istringstream lines(test_support::run_python(kReadingOracle));
  std::string name, hex;
  std::size_t seen = 0;
  while (lines >> name >> hex) {
    SCOPED_TRACE(name);
    // Fatal, since `want.at` below would throw for a script case that has no expectation here.
    ASSERT_TRUE(want.contains(name));
    ++seen;
    auto p = cbor::from_bytes<Permission>(test_support::unhex(hex));
    // Success and failure both become text, so one table covers readable and refused inputs.
    const std::string got = p ? render(std::optional<Permission>(*p)) : p.error().message;
    // Only the start is compared, because several expected error messages are cut short, such as
    // "invalid type: null, expected".
    EXPECT_TRUE(got.starts_with(want.at(name))) << got;
  }
  // Every printed name was found in the table, so with distinct names in the script equal counts
  // mean that no expected case was left out.
  EXPECT_EQ(seen, want.size());
}

// A Python dict cannot hold one key twice, so the last cases join encoded pairs behind a
// hand-written map head. The entry count in that head must match the number of pairs that follow.
const char* const kBackendOracle = R"PY(
import cbor2
def rs(e=False, m=None, key='queriesByCollection'):
    return {'everything': e, key: m or {}}
def pair(k, v):
    return cbor2.dumps(k) + cbor2.dumps(v)
cases = {
  'empty': {},
  'zero-is-older': {'qlVersion': 0, 'read': rs(m={'c': ['x']})},
  'one-is-zql': {'qlVersion': 1, 'remoteQuery': True, 'send': rs(True)},
  'snake-case': {'ql_version': 1, 'read': rs(m={'c': ['x']}, key='queries_by_collection')},
  'null-version': {'qlVersion': None, 'remoteQuery': None},
  'two-kept': {'qlVersion': 2},
  'largest-kept': {'qlVersion': 255},
  'too-large': {'qlVersion': 256},
  'receive-wins': {'read': rs(m={'r': ['1']}), 'receive': rs(m={'v': ['2']}), 'write': rs(True), 'send': rs(m={'s': ['3']})},
  'null-rules-missing': {'receive': None, 'read': rs(m={'r': ['1']}), 'send': None},
  'other-keys': {'permission': 'all', 'read': rs(), 'x': {'y': [1]}},
  'rules-without-everything': {'read': {'queriesByCollection': {}}},
  'rules-without-queries': {'read': {'everything': True}},
  'remote-not-bool': {'remoteQuery': 1},
}
for name, doc in cases.items():
    print(name, cbor2.dumps(doc).hex())
print('both-version-keys', (b'\xa2' + pair('qlVersion', 1) + pair('ql_version', 1)).hex())
print('both-queries-keys', (b'\xa1' + cbor2.dumps('read') + b'\xa3' + pair('everything', False) + pair('queriesByCollection', {}) + pair('queries_by_collection', {})).hex())
print('duplicate-receive', (b'\xa2' + pair('receive', None) + pair('receive', rs())).hex())
)PY";

TEST(PermissionCborTest, ReadingTheBackendForm) {
  // Key spellings such as "qlVersion" and "ql_version" are one field, and giving both is a
  // duplicate. "receive" and "read" are separate fields: both may appear, and "receive" wins even
  // when it comes second. A null "receive" falls back to "read" yet still counts as seen, so a
  // second "receive" is refused. Missing rule sets are simply empty here, unlike in the canonical
  // form.
  const std::map<std::string, std::string> want = {
      {"empty", "v- old rq=- read={} write={}"},
      {"zero-is-older", "v0 old rq=- read={c: [x]} write={}"},
      {"one-is-zql", "v1 zql rq=true read={} write=*{}"},
      {"snake-case", "v1 zql rq=- read={c: [x]} write={}"},
      {"null-version", "v- old rq=- read={} write={}"},
      // Kept for the login to refuse as a language it cannot read.
      {"two-kept", "v2 old rq=- read={} write={}"},
      {"largest-kept", "v255 old rq=- read={} write={}"},
      {"too-large", "invalid value: integer `256`"},
      {"receive-wins", "v- old rq=- read={v: [2]} write={s: [3]}"},
      {"null-rules-missing", "v- old rq=- read={r: [1]} write={}"},
      {"other-keys", "v- old rq=- read={} write={}"},
      {"rules-without-everything", "missing field `everything`"},
      {"rules-without-queries", "missing field `queriesByCollection`"},
      {"remote-not-bool", "invalid type: integer `1`"},
      {"both-version-keys", "duplicate field `qlVersion`"},
      {"both-queries-keys", "duplicate field `queriesByCollection`"},
      {"duplicate-receive", "duplicate field `receive`"},
  };
  std::istringstream lines(test_support::run_python(kBackendOracle));
  std::string name, hex;
  std::size_t seen = 0;
  while (lines >> name >> hex) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(want.contains(name));
    ++seen;
    auto p = cbor::from_bytes<dto::v1::Permission>(test_support::unhex(hex));
    // The backend's number stands beside the decoded language because the two can part: 2 gives
    // "v2 old", where only the number shows that the rules must not be used.
    const std::string got =
        p ? "v" + (p->ql_version ? std::to_string(*p->ql_version) : std::string("-")) + " " +
                render(std::optional<Permission>(p->permission))
          : p.error().message;
    EXPECT_TRUE(got.starts_with(want.at(name))) << got;
  }
  EXPECT_EQ(seen, want.size());
}

TEST(PermissionRulesTest, DebugForm) {
  // An empty map prints as "{}" with no inner spaces, unlike the braces around the fields.
  EXPECT_EQ(PermissionRules{}.debug(), "PermissionRules { everything: false, queries_by_collection: {} }");
  // Quotes inside a text come out escaped, so a "b" prints as "a \"b\"" and stays distinguishable
  // from two list entries.
  EXPECT_EQ(rules({{"c", {"a \"b\"", "d"}}}).debug(),
            "PermissionRules { everything: false, queries_by_collection: {\"c\": [\"a \\\"b\\\"\", \"d\"]} }");
}

}  // namespace
}  // namespace zelto::auth::permission_test
