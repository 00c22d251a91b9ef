/*
 * Feeds INSERT texts through the parser and the resolver and compares the resolved record, or the
 * error text, with tables of expected outcomes. A case goes from its text to a syntax tree, then
 * with parameters and flag bits into resolve_insert, and its documents come back as a map from id
 * to payload. Without legacy DML the payload is compared as a whole value; with it, the payload is
 * first turned into mutators. Where a test needs directives or a mutator document, it parses a
 * plain statement and edits the tree before resolving.
 */
#include "zql/resolver/statements/insert_resolve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/statements/parse_test_util.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::resolver::modification {
namespace {

namespace ast = zql_shared::ast;
namespace mu = zql_shared::mutators;
using flags::FeatureFlags;
using types::DocumentId;
using types::Value;
using zql_shared::MapMutators;
using zql_shared::Mutator;

// Raw bits rather than FeatureFlags objects, so that a case can combine them with |, as in
// kLenient | kObjectMap, and a test can add kLegacy on top before wrapping the result once.
constexpr std::uint64_t kLenient = FeatureFlags::kLenientTypes;
constexpr std::uint64_t kObjectMap = FeatureFlags::kObjectDefaultMap;
constexpr std::uint64_t kLegacy = FeatureFlags::kLegacyDml;

ast::Insert parse_insert(std::string_view text) { return zql::testing::parse_node<ast::Insert>(text); }

std::expected<Insert, errors::ResolverError> resolve(std::string_view text, const Parameters& params = {},
                                                     std::uint64_t flags = 0) {
  return resolve_insert(parse_insert(text), params, FeatureFlags(flags));
}

// Dereferences without a check, so v must be acceptable as a document id: a null, for one, is
// refused as an id and must not be passed here.
DocumentId id(const Value& v) { return *DocumentId::try_from_value(v); }

Mutator set(Value v) { return Mutator{mu::SetValue{std::move(v)}}; }
Mutator map(MapMutators m) { return Mutator{mu::MapUpdate{std::move(m)}}; }

// The limits matter here: big is 2^64 - 1 and edge is 2^63, the smallest unsigned value that no
// longer fits a signed 64-bit integer. In mixed the first element is a good document, so a refusal
// has to name index 1.
const Parameters kParams{
    {"doc", Value::object({{"_id", Value("p")}, {"n", Value(1)}})},
    {"two", Value::array({Value::object({{"_id", Value(7)}}), Value::object({{"_id", Value(8)}})})},
    {"big", Value::u64(std::numeric_limits<std::uint64_t>::max())},
    {"edge", Value::u64(std::uint64_t{1} << 63)},
    {"neg", Value::i64(-3)},
    {"empty", Value::array({})},
    {"mixed", Value::array({Value::object({{"_id", Value(1)}}), Value(5)})},
    {"text", Value("x")},
};

TEST(InsertResolve, DocumentsBecomeIdsAndWholeValues) {
  struct Case {
    const char* text;
    std::vector<std::pair<Value, Value>> want;  // id, payload
  };
  const Value one = Value::object({{"_id", Value(1)}, {"a", Value("x")}});
  const std::vector<Case> cases{
      // The payload keeps "_id".
      {"INSERT INTO c DOCUMENTS ({'_id': 1, 'a': 'x'})", {{Value(1), one}}},
      {"INSERT INTO c VALUES ({'_id': 1, 'a': 'x'})", {{Value(1), one}}},
      {"INSERT INTO c DOCUMENTS (:doc)", {{Value("p"), kParams.at("doc")}}},
      // An array stands for one document per element; entries are keyed and ordered by id.
      {"INSERT INTO c DOCUMENTS (:two), ({'_id': 2})",
       {{Value(2), Value::object({{"_id", Value(2)}})},
        {Value(7), Value::object({{"_id", Value(7)}})},
        {Value(8), Value::object({{"_id", Value(8)}})}}},
      {"INSERT INTO c DOCUMENTS ([{'_id': 'a'}, {'_id': {'k': 1}}])",
       {{Value("a"), Value::object({{"_id", Value("a")}})},
        {Value::object({{"k", Value(1)}}), Value::object({{"_id", Value::object({{"k", Value(1)}})}})}}},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.text, kParams);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    // Built as the same kind of map the resolver returns, so the order in which a case lists its
    // pairs does not matter: ids 7, 8 and 2 would compare equal to 2, 7 and 8. The comparison
    // below also catches entries that should not be there.
    std::map<DocumentId, InsertPayload> want;
    for (const auto& [key, payload] : c.want) want.emplace(id(key), InsertPayload{payload});
    EXPECT_EQ(r->documents, want) << c.text;
    EXPECT_EQ(r->collection.name, "c");
    EXPECT_EQ(r->collection.datasource, "default");
    EXPECT_FALSE(r->select.has_value());
    EXPECT_FALSE(r->returning.first.has_value());
  }
}

TEST(InsertResolve, DocumentsWithoutIdGetFreshDistinctOnes) {
  auto r = resolve("INSERT INTO c DOCUMENTS ({'a': 1}), ({'a': 1})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Entries are keyed by id, so two of them surviving proves that the generated ids differ; equal
  // ids would have been refused as duplicates.
  ASSERT_EQ(r->documents.size(), 2u);
  for (const auto& [key, payload] : r->documents) {
    // The generated id lives in the key alone and is not written into the payload.
    EXPECT_EQ(payload, InsertPayload{Value::object({{"a", Value(1)}})});
    // Works on a copy because the loop's payload is const and the call consumes its object. No
    // mutators come back, since the payload holds a whole value.
    EXPECT_FALSE(std::move(InsertPayload(payload)).into_mutators().has_value());
  }
}

TEST(InsertResolve, ConflictStrategies) {
  const std::pair<const char*, ConflictStrategy> cases[] = {
      {"INSERT INTO c DOCUMENTS ({})", ConflictStrategy::Fail},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT FAIL", ConflictStrategy::Fail},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO NOTHING", ConflictStrategy::InsertIfAbsent},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO UPDATE", ConflictStrategy::UpdateAll},
      {"INSERT INTO c DOCUMENTS ({}) ON ID CONFLICT DO UPDATE_LOCAL_DIFF", ConflictStrategy::UpdateDifferent},
      {"INSERT INTO c INITIAL DOCUMENTS ({})", ConflictStrategy::InsertInitialIfAbsent},
  };
  for (const auto& [text, want] : cases) {
    auto r = resolve(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_EQ(r->conflict_strategy, want) << text;
  }
  // INITIAL wins over any written clause (the parser does not admit both; peers' trees may).
  auto node = parse_insert("INSERT INTO c INITIAL DOCUMENTS ({})");
  node.conflict_strategy = ast::ConflictStrategy::DoUpdate;
  auto r = resolve_insert(std::move(node), {}, FeatureFlags());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->conflict_strategy, ConflictStrategy::InsertInitialIfAbsent);
}

TEST(InsertResolve, SourceQueryReturningAndDirectives) {
  // The four items cover the alias rules: a plain field gives its name, a path its last step (b.c
  // gives c), an expression its position counted from 1 (the third item gives ($3)), and AS gives
  // the written alias.
  auto r = resolve("INSERT INTO c SELECT * FROM d WHERE x > 1 RETURNING a, b.c, a + 1, _id AS k");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->documents.empty());
  ASSERT_TRUE(r->select.has_value());
  ASSERT_EQ(r->select->from.size(), 1u);
  ASSERT_NE(r->select->from[0].from.collection(), nullptr);
  EXPECT_EQ(r->select->from[0].from.collection()->name, "d");
  ASSERT_TRUE(r->returning.first.has_value());
  std::vector<std::string> aliases;
  for (const auto& b : *r->returning.first) aliases.push_back(b.alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"a", "c", "($3)", "k"}));

  auto node = parse_insert("INSERT INTO c DOCUMENTS ({})");
  // A directive with no meaning to the legacy switch has to come through to the resolved record
  // unchanged.
  node.directives = Value::object({{"#x", Value(1)}});
  auto with = resolve_insert(std::move(node), {}, FeatureFlags());
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(with->directives, Value::object({{"#x", Value(1)}}));
}

TEST(InsertResolve, RefusedStatementsAndTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The prefix of a refusal is printed back from the syntax tree, not copied from the text, which
  // is why a lower-case null reads NULL in the expected message. For an element of an array its
  // zero-based index is appended: in [{'_id': 1}, 5] the second element is at fault, giving [1]. A
  // parameter is shown by name, as :mixed[1], and not by its value.
  const std::vector<Case> cases{
      {"INSERT INTO c DOCUMENTS ([])", "[] is an invalid insert expression: Evaluates to an empty array"},
      {"INSERT INTO c DOCUMENTS ([{'_id': 1}, 5])",
       "[{'_id': 1}, 5][1] is an invalid insert expression: Evaluates to a(n) number instead of an object"},
      {"INSERT INTO c DOCUMENTS ('x')", "'x' is an invalid insert expression: Evaluates to a(n) string instead of an object"},
      {"INSERT INTO c DOCUMENTS ([[1]])",
       "[[1]][0] is an invalid insert expression: Evaluates to a(n) array instead of an object"},
      {"INSERT INTO c DOCUMENTS ({'_id': null})",
       "{'_id': NULL} is an invalid insert expression: Invalid document id: `Null document ID not allowed`"},
      // Duplicates within one entry and across entries.
      {"INSERT INTO c DOCUMENTS ({'_id': 1}), ({'_id': 1})",
       "Expected unique document identifiers. Document id 1 is a duplicate"},
      {"INSERT INTO c DOCUMENTS ([{'_id': 'a'}, {'_id': 'a'}])",
       "Expected unique document identifiers. Document id \"a\" is a duplicate"},
      // A value that needs a document cannot be evaluated now.
      {"INSERT INTO c DOCUMENTS ({'a': b})", "{'a': b} is an invalid insert expression: Cannot convert to a literal."},
      // Any other evaluation failure is reported with the evaluator's own text.
      {"INSERT INTO c DOCUMENTS ({'a': deserialize_json(1)})",
       "{'a': deserialize_json(1)} is an invalid insert expression: Function deserialize_json not supported on "
       "argument(s) [U64(1)]"},
      {"INSERT INTO system:c DOCUMENTS ({})", "Datasource \"system\" not allowed in this statement"},
      {"INSERT INTO c DOCUMENTS (:absent)", "Parameter absent was not provided"},
      // A named argument is taken as it stands, and refused as the same literal would be.
      {"INSERT INTO c DOCUMENTS (:empty)", ":empty is an invalid insert expression: Evaluates to an empty array"},
      {"INSERT INTO c DOCUMENTS (:mixed)",
       ":mixed[1] is an invalid insert expression: Evaluates to a(n) number instead of an object"},
      {"INSERT INTO c DOCUMENTS (:text)", ":text is an invalid insert expression: Evaluates to a(n) string instead of an object"},
      {"INSERT INTO c DOCUMENTS (:two), (:two)", "Expected unique document identifiers. Document id 7 is a duplicate"},
      {"INSERT INTO c DOCUMENTS ({}) RETURNING *, a", "unqualified * with other projection elements is not supported"},
  };
  for (const auto& c : cases) {
    auto r = resolve(c.text, kParams);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

// Arguments given up may lose their documents to the statement; it resolves as it would with
// arguments kept, also where it reads one argument more than once.
TEST(InsertResolve, ArgumentsGivenUpResolveAsArgumentsKept) {
  // Documents here carry an explicit _id or are refused: a generated id would differ between the
  // two runs and make equal outcomes look different. The rows that read :two twice would show an
  // argument emptied by its first use, for instance as a lost duplicate error for id 7.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"INSERT INTO c DOCUMENTS (:doc)", 0},
      {"INSERT INTO c DOCUMENTS (:two), ({'_id': 2})", 0},
      {"INSERT INTO c DOCUMENTS (:doc), (:two)", 0},
      {"INSERT INTO c DOCUMENTS (:doc)", kLegacy},
      {"INSERT INTO c DOCUMENTS (:two), (:two)", 0},
      {"INSERT INTO c DOCUMENTS (:two), (:doc), (:two)", 0},
      {"INSERT INTO c DOCUMENTS (:two), ({'_id': 3, 'x': :two})", 0},
      {"INSERT INTO c DOCUMENTS (:doc) RETURNING :doc AS d", 0},
      {"INSERT INTO c DOCUMENTS (:mixed)", 0},
      {"INSERT INTO c DOCUMENTS (:text)", 0},
  };
  // Flattens success and failure into one string, so that both kinds of outcome compare with a
  // single equality. Documents are walked in id order, which makes the text repeatable.
  const auto outcome = [](const std::expected<Insert, errors::ResolverError>& r) {
    if (!r) return "error: " + r.error().message();
    std::string out;
    for (const auto& [key, payload] : r->documents) out += key.to_string() + " " + payload.debug() + "\n";
    return out + returning_debug(r->returning);
  };
  for (const auto& [text, flags] : cases) {
    const auto kept = resolve_insert(parse_insert(text), kParams, FeatureFlags(flags));
    // A separate copy per case, since the statement may take documents out of it; kParams has to
    // stay whole for the kept run and for later cases.
    Parameters given = kParams;
    // Has to be in place before resolve_insert runs and to outlive the call. Declared after the
    // copy it refers to, it is destroyed first.
    const ArgumentsGivenUp scope(given);
    const auto taken = resolve_insert(parse_insert(text), given, FeatureFlags(flags));
    EXPECT_EQ(outcome(taken), outcome(kept)) << text;
  }
}

TEST(InsertResolve, LegacyDmlRefusesSourceQueriesReturningAndMutatorDocuments) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases{
      {"INSERT INTO c SELECT * FROM d RETURNING *", "INSERT-SELECT with legacy DML is not supported"},
      {"INSERT INTO c DOCUMENTS ({}) RETURNING *", "RETURNING clause with legacy DML is not supported"},
  };
  // Three ways to turn legacy DML on: the directive as a boolean, the directive as a string, and
  // no directive at all, where the engine flag does it instead.
  const std::vector<std::optional<Value>> switches{Value::object({{"#disable_dml", Value(true)}}),
                                                   Value::object({{"#disable_dml", Value("true")}}), std::nullopt};
  for (const auto& c : cases) {
    for (const auto& directives : switches) {
      auto node = parse_insert(c.text);
      node.directives = directives;
      // The engine flag is raised just for the case without directives, so in the other two the
      // directive alone must cause the refusal.
      auto r = resolve_insert(std::move(node), {}, FeatureFlags(directives ? 0 : kLegacy));
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
  // Any other value of the directive leaves the current write path on.
  auto node = parse_insert("INSERT INTO c DOCUMENTS ({}) RETURNING *");
  // The RETURNING clause works as the probe: it is refused under legacy DML, so success shows that
  // "yes" did not switch it on.
  node.directives = Value::object({{"#disable_dml", Value("yes")}});
  EXPECT_TRUE(resolve_insert(std::move(node), {}, FeatureFlags()).has_value());

  // Documents given as mutators are refused on either path.
  auto mutators = parse_insert("INSERT INTO c DOCUMENTS ({})");
  // Appended after an ordinary document, so the refusal must come even when the list starts with a
  // valid entry.
  mutators.documents.push_back(ast::Document(ast::Document::Mutators{}));
  auto r = resolve_insert(std::move(mutators), {}, FeatureFlags());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Insert with mutators is not supported");
}

// Legacy payloads: fields typed by the statement's definition.
constexpr const char* kTyped = "INSERT INTO COLLECTION c (s COUNTER, p PN_COUNTER, m MAP (x REGISTER), att ATTACHMENT) ";

TEST(InsertResolve, LegacyPayloadsAreTypedMutatorMaps) {
  // The typed and untyped parameters below are both made from this one handle, so either form has
  // to resolve back to the same handle.
  const auto handle = *types::AttachmentHandle::create({}, 3, Value::object({{"k", Value("v")}}));
  const Parameters params{
      {"big", kParams.at("big")},
      {"edge", kParams.at("edge")},
      {"neg", kParams.at("neg")},
      {"typed", handle.to_typed_value()},
      {"untyped", *handle.to_untyped_value()},
      {"whole", Value::object({{"_id", Value(1)}, {"s", Value(5)}, {"r", Value("x")}})},
  };
  const Value nested = Value::object({{"z", Value(2)}});
  struct Case {
    std::string documents;
    std::uint64_t flags;
    MapMutators want;
  };
  // Both :big (2^64 - 1) and :edge (2^63) must end here, at 2^63 - 1. A plain conversion to signed
  // would give -1 and -2^63 instead.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The id is missing from the expected maps because it becomes the key. Within m, x is declared
  // and y is not: with no extra flags y keeps {'z': 2} as one assigned value, and with both
  // kLenient and kObjectMap it becomes a map that assigns 2 to z. The flags column lists what is
  // added to kLegacy.
  const std::vector<Case> cases{
      {"DOCUMENTS ({'_id': 1, 's': 5, 'r': 'x'})", 0,
       {{"s", Mutator{mu::StCounterSet{5}}}, {"r", set(Value("x"))}}},
      {"DOCUMENTS (:whole)", 0, {{"s", Mutator{mu::StCounterSet{5}}}, {"r", set(Value("x"))}}},
      // A settable counter never wraps: an unsigned amount above the signed range is capped.
      {"DOCUMENTS ({'_id': 1, 's': :big})", 0, {{"s", Mutator{mu::StCounterSet{kMax}}}}},
      {"DOCUMENTS ({'_id': 1, 's': :edge})", 0, {{"s", Mutator{mu::StCounterSet{kMax}}}}},
      {"DOCUMENTS ({'_id': 1, 's': :neg})", 0, {{"s", Mutator{mu::StCounterSet{-3}}}}},
      {"DOCUMENTS ({'_id': 1, 'm': {'x': 1, 'y': {'z': 2}}})", 0,
       {{"m", map({{"x", set(Value(1))}, {"y", set(nested)}})}}},
      // Undeclared objects become maps only when read as latest variants and asked for.
      {"DOCUMENTS ({'_id': 1, 'm': {'y': {'z': 2}}})", kLenient | kObjectMap,
       {{"m", map({{"y", map({{"z", set(Value(2))}})}})}}},
      {"DOCUMENTS ({'_id': 1, 'u': {'z': 2}})", kLenient, {{"u", set(nested)}}},
      {"DOCUMENTS ({'_id': 1, 'u': {'z': 2}})", kObjectMap, {{"u", set(nested)}}},
      {"DOCUMENTS ({'_id': 1, 'u': :typed})", kLenient | kObjectMap,
       {{"u", Mutator{mu::SetAttachment{handle}}}}},
      {"DOCUMENTS ({'_id': 1, 'att': :typed})", 0, {{"att", Mutator{mu::SetAttachment{handle}}}}},
      {"DOCUMENTS ({'_id': 1, 'att': :untyped})", 0, {{"att", Mutator{mu::SetAttachment{handle}}}}},
  };
  for (const auto& c : cases) {
    const std::string text = kTyped + c.documents;
    auto r = resolve(text, params, c.flags | kLegacy);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    ASSERT_EQ(r->documents.size(), 1u) << text;
    const auto& [key, payload] = *r->documents.begin();
    EXPECT_EQ(key, id(Value(1))) << text;
    // Copied first, as into_mutators consumes its object and the map entry is const. An empty
    // result would mean that the legacy path had produced a whole value.
    auto mutators = InsertPayload(payload).into_mutators();
    ASSERT_TRUE(mutators.has_value()) << text;
    EXPECT_EQ(*mutators, c.want) << text << "\n" << payload.debug();
  }
}

TEST(InsertResolve, LegacyPayloadRefusals) {
  struct Case {
    const char* documents;
    const char* message;
  };
  // Typed fields refuse what they cannot hold: for the counter s, 1.5 is refused and not cut to 1.
  // The last two rows show that the general checks still apply: an element that is not an object
  // is named by its index although the one before it is fine, and a null id is refused although s
  // holds a valid amount.
  const std::vector<Case> cases{
      {"DOCUMENTS ({'s': 1.5})",
       "{'s': 1.5} is an invalid insert expression: Expected an integer (not number) value for counter field `s`"},
      {"DOCUMENTS ({'s': '1'})",
       "{'s': '1'} is an invalid insert expression: Expected an integer (not string) value for counter field `s`"},
      {"DOCUMENTS ({'p': 1})",
       "{'p': 1} is an invalid insert expression: Documents with counter CRDT fields are not supported when "
       "inserting with inline expressions"},
      {"DOCUMENTS ({'m': 3})",
       "{'m': 3} is an invalid insert expression: `m` should be MAP type, but the corresponding value passed in is "
       "a(n) number instead of an object"},
      {"DOCUMENTS ({'att': 5})", "{'att': 5} is an invalid insert expression: invalid attachment"},
      {"DOCUMENTS ({'att': {'len': 1}})",
       "{'att': {'len': 1}} is an invalid insert expression: attachment property `id` is missing"},
      {"DOCUMENTS ([{'s': 1}, 2])",
       "[{'s': 1}, 2][1] is an invalid insert expression: Evaluates to a(n) number instead of an object"},
      {"DOCUMENTS ({'_id': null, 's': 1})",
       "{'_id': NULL, 's': 1} is an invalid insert expression: Invalid document id: `Null document ID not allowed`"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(kTyped) + c.documents;
    auto r = resolve(text, {}, kLegacy);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message(), c.message) << text;
  }
}

TEST(InsertResolve, PayloadOfOneRowOfASourceQuery) {
  // Declares s alone, so t follows the rule for undeclared fields and is assigned as it is.
  zql_shared::CrdtTypeDef def{{"s", zql_shared::DeclaredCrdtType::st_counter()}};
  // Called directly and with no legacy flag: this function makes a mutator map whatever the write
  // path. The row has no _id and gets a fresh one, which is why the check looks at the payload
  // alone.
  auto row = resolve_insert_payload(Value::object({{"s", Value(4)}, {"t", Value(true)}}), zql_shared::CrdtMapRef(def),
                                    FeatureFlags());
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->second, (InsertPayload{MapMutators{{"s", Mutator{mu::StCounterSet{4}}}, {"t", set(Value(true))}}}));

  // An id of 300 characters is over the size limit. The error arrives bare, without the text of an
  // insert expression in front, because a row has no such expression.
  auto bad_id = resolve_insert_payload(Value::object({{"_id", Value(std::string(300, 'x'))}}),
                                       zql_shared::CrdtMapRef(def), FeatureFlags());
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_TRUE(bad_id.error().message().starts_with("Invalid document id: `Serialized document ID is too large."))
      << bad_id.error().message();
}

}  // namespace
}  // namespace zelto::zql::resolver::modification
