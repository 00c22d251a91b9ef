/*
 * These tests take UPDATE and remove statements as text, parse and resolve them, and compare the
 * mutators, records or error messages that come out. Most go through convert, which resolves
 * against one typed collection and then turns the assignments into a map of mutators under the
 * definition and policies held in the resolved record. They are written as tables of clause text,
 * flag bits and expected outcome, so covering a further rule usually means adding a row. Messages
 * are compared whole, so rewording one in the resolver fails a row here. The later tests inspect
 * the resolved records directly and convert no assignments.
 */
#include "zql/resolver/statements/update_resolve.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/statements/parse_test_util.h"
#include "zql/resolver/statements/remove_resolve.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::resolver::modification {
namespace {

namespace ast = zql_shared::ast;
namespace mu = zql_shared::mutators;
using flags::FeatureFlags;
using types::CrdtType;
using types::Value;
using zql_shared::MapMutators;
using zql_shared::Mutator;
using zql_shared::RemoveTarget;
using QSD = types::QuerySortDirection;

// These are bit masks, so a row can ask for several at once, as kLenient | kObjectMap does.
constexpr std::uint64_t kLenient = FeatureFlags::kLenientTypes;
constexpr std::uint64_t kObjectMap = FeatureFlags::kObjectDefaultMap;
constexpr std::uint64_t kLegacy = FeatureFlags::kLegacyDml;

// Arrow mutators are read by the V4 dialect only; everything else reads alike in both.
ast::Statement parse(std::string_view text) { return zql::testing::parse_statement(text, /*v4=*/true); }

ast::Update parse_update(std::string_view text) { return zql::testing::parse_node<ast::Update>(text, true); }

ast::Remove parse_remove(std::string_view text) { return zql::testing::parse_node<ast::Remove>(text, true); }

// Both "edge" (2^63, one above the largest signed value) and "big" (2^64 - 1) lie outside the
// signed range, so the capping rows cover its nearest and farthest overflow. "o" feeds an OFFSET,
// and "word" is the non-numeric operand for refusals. No entry may be called "absent": several
// rows rely on that parameter not being provided.
const Parameters kParams{
    {"big", Value::u64(std::numeric_limits<std::uint64_t>::max())},
    {"edge", Value::u64(std::uint64_t{1} << 63)},
    {"neg", Value::i64(-3)},
    {"o", Value(2)},
    {"word", Value("w")},
};

// The trailing space matters, because convert appends the clauses directly. PN_COUNTER is the type
// expected as CrdtType::Counter and COUNTER the settable one expected as CrdtType::StCounter, so p
// and s accept different operations. Names left out here, such as a and u, are the undeclared
// fields on which the register and latest-variant rows depend; declaring one would change what
// those rows test.
constexpr const char* kTyped =
    "UPDATE COLLECTION c (m MAP (x REGISTER, c PN_COUNTER, k COUNTER), p PN_COUNTER, s COUNTER, r REGISTER, att ATTACHMENT) ";

// The statement resolved, then its assignments converted as the update operator converts them.
std::expected<MapMutators, errors::ResolverError> convert(std::string_view clauses, std::uint64_t flags = 0,
                                                          const UpdatedDocument* document = nullptr,
                                                          const Parameters& params = kParams) {
  const std::string text = kTyped + std::string(clauses);
  auto update = resolve_update(parse_update(text), params, FeatureFlags(flags));
  if (!update) return std::unexpected(std::move(update.error()));
  // This is a named local and not a temporary because the CrdtMapRef built on it is in use until
  // from_document_mutators returns.
  const zql_shared::CrdtTypeDef def = collection::to_type_def(update->collection.def);
  // The flags reach the conversion only through the resolved record, so a row that sets them also
  // checks that resolve_update turned them into the right unknown-field policy and default object
  // type.
  return from_document_mutators(document, update->mutators, params, zql_shared::CrdtMapRef(def),
                                update->collection.on_unknown_field_type == zql_shared::OnUnknownType::LatestVariant,
                                update->default_object_type == DefaultObjectType::Map);
}

Mutator set(Value v) { return Mutator{mu::SetValue{std::move(v)}}; }
Mutator map(MapMutators m) { return Mutator{mu::MapUpdate{std::move(m)}}; }
// The amount is a double, so the integer operand in increment(2) is expected as 2.0.
Mutator counter(double amount) { return Mutator{mu::IncrementCounter{amount}}; }
// This builds a removal that names the declared type. Fields read as latest variants have no
// declared type and are expected with RemoveTarget::untyped() instead.
Mutator removed(CrdtType t) { return Mutator{mu::RemoveField{RemoveTarget::typed(t)}}; }

TEST(UpdateMutators, AssignmentsBecomePerPathMutators) {
  // This is the cap for settable counters, 9223372036854775807. Both :edge and :big are expected
  // to become this value, where a plain cast to signed would give negative numbers.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* clauses;
    std::uint64_t flags;
    MapMutators want;
  };
  // default() depends on the declared type: a counter gets an increment of 0, a register gets null
  // and a map gets an empty map update. An object assigned to a declared map becomes one mutator
  // per member, which is why it can merge with other assignments into the same map. For an
  // undeclared field that happens only with both flags set; with either one alone the object is
  // stored whole as a register value.
  const std::vector<Case> cases{
      {"SET a = 1, r = 'x'", 0, {{"a", set(Value(1))}, {"r", set(Value("x"))}}},
      {"SET p -> increment(2)", 0, {{"p", counter(2.0)}}},
      {"APPLY p PN_INCREMENT BY 1.5", 0, {{"p", counter(1.5)}}},
      {"SET p -> default()", 0, {{"p", counter(0)}}},
      {"SET r -> default(), m -> default()", 0, {{"r", set(Value::null())}, {"m", map({})}}},
      {"SET m = {'x': 1}", 0, {{"m", map({{"x", set(Value(1))}})}}},
      // Two assignments into one map merge, whichever way they are written.
      {"SET m -> (x = 1), m -> (y = 2)", 0, {{"m", map({{"x", set(Value(1))}, {"y", set(Value(2))}})}}},
      {"SET m.x = 1, m = {'y': 2}", 0, {{"m", map({{"x", set(Value(1))}, {"y", set(Value(2))}})}}},
      // Only the document's own id is immutable.
      {"SET m._id = 1", 0, {{"m", map({{"_id", set(Value(1))}})}}},
      {"UNSET r, m.x", 0, {{"r", removed(CrdtType::Register)}, {"m", map({{"x", removed(CrdtType::Register)}})}}},
      {"SET p -> tombstone(), s -> tombstone(), att -> tombstone()", 0,
       {{"p", removed(CrdtType::Counter)}, {"s", removed(CrdtType::StCounter)}, {"att", removed(CrdtType::Attachment)}}},
      {"APPLY s RESTART WITH 5", 0, {{"s", Mutator{mu::StCounterSet{5}}}}},
      {"APPLY s RESTART", 0, {{"s", Mutator{mu::StCounterSet{0}}}}},
      {"APPLY s RESTART WITH :neg", 0, {{"s", Mutator{mu::StCounterSet{-3}}}}},
      {"APPLY s INCREMENT BY 2", 0, {{"s", Mutator{mu::StCounterIncrement{2}}}}},
      // A settable counter never wraps: an unsigned amount above the signed range is capped.
      {"APPLY s RESTART WITH :big", 0, {{"s", Mutator{mu::StCounterSet{kMax}}}}},
      {"APPLY s RESTART WITH :edge", 0, {{"s", Mutator{mu::StCounterSet{kMax}}}}},
      {"APPLY s INCREMENT BY :big", 0, {{"s", Mutator{mu::StCounterIncrement{kMax}}}}},
      {"SET m = {'k': :big}", 0, {{"m", map({{"k", Mutator{mu::StCounterSet{kMax}}}})}}},
      // Undeclared fields read as latest variants take any mutation but default().
      {"SET u -> tombstone()", kLenient, {{"u", Mutator{mu::RemoveField{RemoveTarget::untyped()}}}}},
      {"SET u -> increment(1)", kLenient, {{"u", counter(1)}}},
      {"APPLY u RESTART WITH 2", kLenient, {{"u", Mutator{mu::StCounterSet{2}}}}},
      {"SET u.v = 1 UNSET u.w", kLenient,
       {{"u", map({{"v", set(Value(1))}, {"w", Mutator{mu::RemoveField{RemoveTarget::untyped()}}}})}}},
      {"SET u = {'z': 1}", kLenient | kObjectMap, {{"u", map({{"z", set(Value(1))}})}}},
      {"SET u = {'z': 1}", kLenient, {{"u", set(Value::object({{"z", Value(1)}}))}}},
      {"SET u = {'z': 1}", kObjectMap, {{"u", set(Value::object({{"z", Value(1)}}))}}},
      // Without the latest-variant rule an undeclared field is a register.
      {"UNSET u", 0, {{"u", removed(CrdtType::Register)}}},
  };
  for (const auto& c : cases) {
    auto r = convert(c.clauses, c.flags);
    // The message operands are evaluated only when the assertion fails, so r.error() is not
    // touched on a successful result. A failure here ends the whole test, while a mismatch in the
    // comparison below lets the remaining rows run.
    ASSERT_TRUE(r.has_value()) << c.clauses << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.clauses << "\n" << InsertPayload{*r}.debug();
  }
}

TEST(UpdateMutators, AttachmentsAreAssignedInEitherForm) {
  // The handle is dereferenced without a check, so its arguments have to be ones that create
  // accepts.
  const auto handle = *types::AttachmentHandle::create({}, 3, Value::object({{"k", Value("v")}}));
  // The two attachment parameters go into a copy, which leaves the shared kParams as the other
  // tests expect it.
  Parameters params = kParams;
  params.emplace("typed", handle.to_typed_value());
  params.emplace("untyped", *handle.to_untyped_value());
  // The typed value, the untyped value and the arrow form must all give the same SetAttachment on
  // a field declared as ATTACHMENT.
  for (const char* clauses : {"SET att = :typed", "SET att = :untyped", "SET att -> set(:typed)"}) {
    auto r = convert(clauses, 0, nullptr, params);
    ASSERT_TRUE(r.has_value()) << clauses << ": " << r.error().message();
    EXPECT_EQ(*r, (MapMutators{{"att", Mutator{mu::SetAttachment{handle}}}})) << clauses;
  }
  // With no declared type to go by, the typed value alone marks this as an attachment. It must
  // stay one even though both flags are set, the combination under which a plain object would
  // become a map.
  auto unknown = convert("SET u = :typed", kLenient | kObjectMap, nullptr, params);
  ASSERT_TRUE(unknown.has_value()) << unknown.error().message();
  EXPECT_EQ(*unknown, (MapMutators{{"u", Mutator{mu::SetAttachment{handle}}}}));
}

TEST(UpdateMutators, RefusedAssignmentsAndTheirMessages) {
  struct Case {
    const char* clauses;
    std::uint64_t flags;
    const char* message;
  };
  // The wording depends on how the assignment was written. A duplicate reports the full dotted
  // path, so x inside m is m.x, while a type refusal gives the last field name or the text of the
  // mutation. A direct assignment to p says COUNTER, but a member of an assigned object says
  // PN_COUNTER. Setting m to an object and then removing it is a duplicate on m itself, since only
  // two maps can merge.
  const std::vector<Case> cases{
      {"SET _id = 1", 0, "The document id `_id` cannot be modified"},
      {"UNSET _id", 0, "The document id `_id` cannot be modified"},
      {"SET a = 1, a = 2", 0, "More than one modification specified for the path a"},
      {"SET m -> (x = 1), m -> (x = 2)", 0, "More than one modification specified for the path m.x"},
      {"SET m.x = 1, m = {'x': 2}", 0, "More than one modification specified for the path m.x"},
      {"SET m = {'x': 1}, m -> tombstone()", 0, "More than one modification specified for the path m"},
      // Top-level assignments name the field; those inside an arrow list name the mutation.
      {"SET p = 5", 0, "Unsupported DML operation on COUNTER field \"p\""},
      {"SET m.c = 5", 0, "Unsupported DML operation on COUNTER field \"c\""},
      {"SET m -> (c = 5)", 0, "The mutator = 5 is not supported for the COUNTER type"},
      {"SET m = 3", 0, "Unsupported DML operation on MAP field \"m\""},
      {"SET m -> set({'x': 1})", 0, "The mutator -> set({'x': 1}) is not supported for the MAP type"},
      {"SET m = {'c': 5}", 0, "Unsupported DML operation on PN_COUNTER field \"c\""},
      {"SET m = {'k': 1.5}", 0, "Unsupported DML operation on STCOUNTER field \"k\""},
      {"SET s = 1", 0, "Unsupported DML operation on STCOUNTER field \"s\""},
      {"SET s -> increment(1)", 0, "The mutator -> increment(1) is not supported for the STCOUNTER type"},
      {"SET r -> increment(1)", 0, "The mutator -> increment(1) is not supported for the REGISTER type"},
      {"SET u -> increment(1)", 0, "The mutator -> increment(1) is not supported for the REGISTER type"},
      {"APPLY r RESTART WITH 1", 0, "Unsupported DML operation on REGISTER field \"r\""},
      {"SET att -> default()", 0, "The mutator -> default() is not supported for the ATTACHMENT type"},
      {"SET r -> (x = 1)", 0, "The mutator -> (x = 1) is not supported for the REGISTER type"},
      {"SET u -> default()", kLenient, "The mutator -> default() is not supported for fields with unknown type"},
      // Operands.
      {"APPLY s RESTART WITH 1.5", 0, "Expected 1.5 to be an integer value"},
      {"APPLY s INCREMENT BY '1'", 0, "Expected '1' to be an integer value"},
      {"APPLY p PN_INCREMENT BY :word", 0, "Expected :word to be a numeric value"},
      {"SET a = b", 0, "Forbidden: Document references in mutation values"},
      {"SET a = :absent", 0, "Parameter absent was not provided"},
      {"SET a = deserialize_json(1)", 0,
       "Evaluation of deserialize_json(1) failed: Function deserialize_json not supported on argument(s) [U64(1)]"},
      {"SET a = MISSING", 0, "Expected MISSING to evaluate to a value."},
      {"SET att = 5", 0, "Attachment input error: invalid attachment"},
      {"SET att = {'len': 1}", 0, "Attachment input error: attachment property `id` is missing"},
  };
  for (const auto& c : cases) {
    auto r = convert(c.clauses, c.flags);
    // A row that converts has no error to read, so the test must stop here before it calls
    // error().
    ASSERT_FALSE(r.has_value()) << c.clauses;
    EXPECT_EQ(r.error().message(), c.message) << c.clauses;
  }
}

TEST(UpdateMutators, ValuesReadTheDocumentBeingUpdated) {
  // The expected values follow from these members: b + 1 is 41 + 1 = 42, and n * 2 is 3 * 2 = 6.
  const Value::Object object{{"_id", Value(1)}, {"b", Value(41)}, {"n", Value(3)}};
  const zql_shared::ObjectEvalDocument document(object);
  struct Case {
    const char* clauses;
    MapMutators want;
  };
  const std::vector<Case> cases{
      {"SET a = b + 1", {{"a", set(Value(42))}}},
      {"SET p -> increment(n)", {{"p", counter(3)}}},
      // Inside a nested list values still read the whole document.
      {"SET m.x = b", {{"m", map({{"x", set(Value(41))}})}}},
      {"APPLY s RESTART WITH n * 2", {{"s", Mutator{mu::StCounterSet{6}}}}},
  };
  for (const auto& c : cases) {
    auto r = convert(c.clauses, 0, &document);
    ASSERT_TRUE(r.has_value()) << c.clauses << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.clauses;
  }
  // Given a document, a reference to a field is allowed, but a field the document lacks yields no
  // value. The message therefore differs from the one for a reference made without any document.
  auto absent = convert("SET a = nothing", 0, &document);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().message(), "Expected nothing to evaluate to a value.");
}

// Answers every read with the code of the type declared for the path's first field, so a test
// sees which definition an operand was compiled against.
class DeclaredTypeDocument final : public UpdatedDocument {
 public:
  // The operands in this test read only p, so a constant id is enough.
  std::expected<types::EvalValue<Value>, zql_shared::EvalError> get_document_id() const override { return Value(1); }
  std::expected<types::EvalValue<Value>, zql_shared::EvalError> materialize_crdt_path(
      std::span<const zql_shared::CrdtPathSegment> path, zql_shared::CrdtMapRef,
      zql_shared::OnUnknownType) const override {
    // An empty path has no first segment, so it must be answered before path[0] is indexed.
    return Value(path.empty() ? 99 : path[0].declared_code());
  }
};

TEST(UpdateMutators, NestedValuesReadFieldsWithTheCollectionsTypes) {
  const DeclaredTypeDocument document;
  // p is declared at the top level and not inside m. An operand compiled against m's own
  // definition would not find it declared, so all three assignments must be compiled against the
  // collection's definition, however deep their target lies.
  auto r = convert("SET a = p, m.x = p, m -> (c -> increment(p))", 0, &document);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The document answers with type codes, so the code of p's type is both the value set in a and
  // m.x and the amount by which m.c is incremented.
  const auto pn_counter = static_cast<std::uint8_t>(CrdtType::Counter);
  EXPECT_EQ(*r, (MapMutators{{"a", set(Value(pn_counter))},
                             {"m", map({{"x", set(Value(pn_counter))}, {"c", counter(pn_counter)}})}}));
}

TEST(UpdateResolve, RecordHoldsTheClauses) {
  // ":o" is 2 in kParams, which gives the expected offset. k is the alias, so k.c is a field of
  // the same collection.
  auto r = resolve_update(
      parse_update("UPDATE c AS k SET a = 1, b = 2 WHERE x > 1 ORDER BY a DESC, b ASC, k.c LIMIT 5 OFFSET :o RETURNING *"),
      kParams, FeatureFlags(kObjectMap));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->collection.name, "c");
  EXPECT_EQ(r->collection.alias, "k");
  // This has to be an ASSERT, because the next check indexes the second mutator.
  ASSERT_EQ(r->mutators.size(), 2u);
  EXPECT_EQ(r->mutators[1].path.value, "b");
  ASSERT_TRUE(r->predicate.raw.ast.has_value());
  // The expression is printed back from its syntax tree, which adds the parentheses that the
  // statement does not have.
  EXPECT_EQ(ast::to_string(*r->predicate.raw.ast), "(x > 1)");
  std::vector<QSD> directions;
  for (const auto& term : r->order_by) directions.push_back(term.direction);
  // The third term, k.c, names no direction and so must come out ascending.
  EXPECT_EQ(directions, (std::vector<QSD>{QSD::Descending, QSD::Ascending, QSD::Ascending}));
  EXPECT_EQ(r->limit, 5u);
  EXPECT_EQ(r->offset, 2u);
  // RETURNING * is recorded as a list that is present but empty. A statement without the clause
  // has no list at all, as the plain statement below shows, so testing only for emptiness would
  // confuse the two.
  ASSERT_TRUE(r->returning.first.has_value());
  EXPECT_TRUE(r->returning.first->empty());
  EXPECT_EQ(r->default_object_type, DefaultObjectType::Map);

  auto plain = resolve_update(parse_update("UPDATE c SET a = 1"), {}, FeatureFlags());
  ASSERT_TRUE(plain.has_value());
  // Without WHERE the compiled predicate is the constant true, so it can be evaluated like any
  // other. The raw syntax tree stays absent and still shows that no condition was written.
  EXPECT_EQ(plain->predicate.compiled, zql_shared::CompiledExpr::true_expr());
  EXPECT_FALSE(plain->predicate.raw.ast.has_value());
  EXPECT_TRUE(plain->order_by.empty());
  EXPECT_FALSE(plain->limit.has_value());
  EXPECT_FALSE(plain->offset.has_value());
  EXPECT_FALSE(plain->returning.first.has_value());
  // No flag is set, so objects default to registers and undeclared fields are read as registers.
  EXPECT_EQ(plain->default_object_type, DefaultObjectType::Register);
  EXPECT_EQ(plain->collection.on_unknown_field_type, zql_shared::OnUnknownType::Register);
}

TEST(RemoveResolve, ModesAndClauses) {
  // The three statements differ only in their verb, so a clause that resolves differently for one
  // of them shows up here.
  const std::pair<const char*, ast::RemoveMode> cases[] = {
      {"EVICT FROM c WHERE a = 1 ORDER BY a DESC LIMIT 2 OFFSET 1", ast::RemoveMode::Evict},
      {"DELETE FROM c WHERE a = 1 ORDER BY a DESC LIMIT 2 OFFSET 1", ast::RemoveMode::Delete},
      {"TOMBSTONE FROM c WHERE a = 1 ORDER BY a DESC LIMIT 2 OFFSET 1", ast::RemoveMode::Tombstone},
  };
  for (const auto& [text, mode] : cases) {
    auto r = resolve_remove(parse_remove(text), {}, FeatureFlags());
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_EQ(r->remove_mode, mode) << text;
    ASSERT_EQ(r->order_by.size(), 1u);
    EXPECT_EQ(r->order_by[0].direction, QSD::Descending);
    EXPECT_EQ(r->limit, 2u);
    EXPECT_EQ(r->offset, 1u);
  }
  auto returning = resolve_remove(parse_remove("DELETE FROM c RETURNING a, b AS x"), {}, FeatureFlags());
  ASSERT_TRUE(returning.has_value());
  // These checks must stop the test on failure, since the list is dereferenced and its second
  // element indexed afterwards.
  ASSERT_TRUE(returning->returning.first.has_value());
  ASSERT_EQ(returning->returning.first->size(), 2u);
  EXPECT_EQ((*returning->returning.first)[1].alias, "x");
}

TEST(ModificationResolve, DatasourcesLegacyDmlAndClauseErrors) {
  struct Case {
    const char* text;
    std::uint64_t flags;
    const char* message;  // nullptr: resolves
  };
  // UPDATE is refused for the system datasource whatever the collection. The remove statements are
  // refused for system:c but resolve for active_requests and request_history, so there the
  // collection name decides. With legacy DML on, a plain UPDATE still resolves; only RETURNING and
  // USE IDS are refused, and a statement with both reports RETURNING.
  const std::vector<Case> cases{
      {"UPDATE system:c SET a = 1", 0, "Datasource \"system\" not allowed in this statement"},
      {"UPDATE system:active_requests SET a = 1", 0, "Datasource \"system\" not allowed in this statement"},
      {"DELETE FROM system:c", 0, "Datasource \"system\" not allowed in this statement"},
      {"DELETE FROM system:active_requests", 0, nullptr},
      {"EVICT FROM system:request_history", 0, nullptr},
      {"DELETE FROM other:shared_statements WHERE a = 1", 0, nullptr},
      // Legacy DML: RETURNING is reported before USE IDS.
      {"UPDATE c USE IDS 'a' SET a = 1 RETURNING *", kLegacy, "RETURNING clause with legacy DML is not supported"},
      {"UPDATE c USE IDS 'a' SET a = 1", kLegacy, "USE IDS clause with legacy DML is not supported"},
      {"DELETE FROM c USE IDS 'a' RETURNING *", kLegacy, "RETURNING clause with legacy DML is not supported"},
      {"DELETE FROM c USE IDS 'a'", kLegacy, "USE IDS clause with legacy DML is not supported"},
      {"UPDATE c USE IDS 'a' SET a = 1 RETURNING *", 0, nullptr},
      {"UPDATE c SET a = 1", kLegacy, nullptr},
      // The clauses' own refusals.
      {"UPDATE c SET a = 1 LIMIT :word", 0, "Expected parameter word to be a usize"},
      {"DELETE FROM c OFFSET :absent", 0, "Parameter absent was not provided"},
      {"DELETE FROM c RETURNING *, a", 0, "unqualified * with other projection elements is not supported"},
      {"UPDATE c SET a = 1 RETURNING a, a", 0, "Duplicate term \"a\" in projection list"},
      {"DELETE FROM c WHERE :absent", 0, "Parameter absent was not provided"},
  };
  for (const auto& c : cases) {
    // The table mixes UPDATE and remove statements, so each is parsed without a fixed type and
    // sent to the resolver for the node it holds.
    auto statement = parse(c.text);
    std::string message;
    if (auto* update = statement.get_if<ast::Update>()) {
      auto r = resolve_update(std::move(*update), kParams, FeatureFlags(c.flags));
      if (!r) message = r.error().message();
    } else if (auto* remove = statement.get_if<ast::Remove>()) {
      auto r = resolve_remove(std::move(*remove), kParams, FeatureFlags(c.flags));
      if (!r) message = r.error().message();
    } else {
      // A row that parses to some other statement fails the test instead of passing without having
      // been resolved.
      ADD_FAILURE() << c.text;
    }
    // The message stays empty when the statement resolves, so a null expectation is compared as an
    // empty string.
    EXPECT_EQ(message, c.message ? c.message : "") << c.text;
  }
  // The statement's own switch turns legacy DML on too.
  for (const Value& on : {Value(true), Value("true")}) {
    auto node = parse_update("UPDATE c USE IDS 'a' SET a = 1");
    // The switch is accepted as a boolean and as the text "true". No feature flags are passed
    // below, so the refusal can come only from this directive.
    node.directives = Value::object({{"#disable_dml", on}});
    auto r = resolve_update(std::move(node), {}, FeatureFlags());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "USE IDS clause with legacy DML is not supported");
  }
}

}  // namespace
}  // namespace zelto::zql::resolver::modification
