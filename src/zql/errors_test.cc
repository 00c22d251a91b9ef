/*
 * Pins the exact wording that the ZQL error types produce: the message, the debug form and the
 * text meant for logs. Several tests walk a table of constructed errors and expected strings, so a
 * changed word, quote or space fails here. Errors nest, a ResolverError inside a PrepareError
 * inside an Error, and the tests check that the innermost message comes through unchanged while
 * the debug form shows the layers. The later tests cover texts that helper functions build from a
 * field name, a value, a CRDT type or a statement. No state is shared between tests.
 */
#include "zql/errors.h"

#include <gtest/gtest.h>

#include "zql/resolver/records/statement.h"

namespace zelto::zql::errors {
namespace {

using R = ResolverError;

// One row of the table below. The views point at string literals, so they stay valid for the whole
// loop; a text computed at run time would need an owning string here instead.
struct MessageCase {
  ResolverError error;
  std::string_view message;
  std::string_view debug_name;
};

TEST(ResolverError, EveryVariantDisplaysItsFixedMessage) {
  // Row i must hold the alternative with index i, so a new alternative needs its row at the
  // matching position, not at the end by habit. Quotes come from two places: the duplicate
  // document id carries its own quotes in the argument, while the function name in the not-found
  // message is passed bare and quoted by the message. The argument count is signed and printed as
  // given, which the -1 row shows.
  const MessageCase cases[] = {
      {R::AttachmentConversion{"bad"}, "Attachment input error: bad", "AttachmentConversion"},
      {R::DefineCrdtForId{}, "No CRDT type definition can be specified for the document identifier `_id`",
       "DefineCrdtForId"},
      {R::DuplicateDocumentId{"\"x\""}, "Expected unique document identifiers. Document id \"x\" is a duplicate",
       "DuplicateDocumentId"},
      {R::DuplicateObjectKey{"k"}, "k is a duplicate object key", "DuplicateObjectKey"},
      {R::ExpectedUsizeArgument{"n"}, "Expected parameter n to be a usize", "ExpectedUsizeArgument"},
      {R::ExpectedNumericArgument{"a"}, "Expected a to be a numeric value", "ExpectedNumericArgument"},
      {R::ExpectedIntegerArgument{"a"}, "Expected a to be an integer value", "ExpectedIntegerArgument"},
      {R::ExpectedSystemParameterArgument{"a"}, "Expected a to be a valid value for a system parameter",
       "ExpectedSystemParameterArgument"},
      {R::ExpectedLiteralArgument{"a"}, "Expected a to be a literal or to statically evaluate to a value",
       "ExpectedLiteralArgument"},
      {R::ExpectedStringObjectKey{"1"}, "Expected 1 to be a string because it is an object key",
       "ExpectedStringObjectKey"},
      {R::ExpectedEvalValue{"a"}, "Expected a to evaluate to a value.", "ExpectedEvalValue"},
      {R::ExprEvalFailed{"a + 1", "boom"}, "Evaluation of a + 1 failed: boom", "ExprEvalFailed"},
      {R::Forbidden{"no"}, "Forbidden: no", "Forbidden"},
      {R::ExprConverterMalformed{"a, b"},
       "Some must-have fields without reasonable defaults were missed out while building expression converter: a, b",
       "ExprConverterMalformed"},
      {R::MissingParameterError{"p"}, "Parameter p was not provided", "MissingParameterError"},
      {R::UnimplementedError{"X"}, "X is not supported", "UnimplementedError"},
      {R::UnexpectedError{"e"}, "Unexpected AST expression e", "UnexpectedError"},
      {R::InvalidConflictStrategy{"s"}, "Invalid ON ID CONFLICT strategy s", "InvalidConflictStrategy"},
      {R::InvalidInsert{"e", InvalidInsertASTError::NotALiteral{}},
       "e is an invalid insert expression: Cannot convert to a literal.", "InvalidInsert"},
      {R::WrongArguments{"f", -1}, "Wrong number of arguments for function f(): -1", "WrongArguments"},
      {R::WrongAggregateArguments{"sum", 2}, "Aggregate sum requires one argument, found 2", "WrongAggregateArguments"},
      {R::FunctionNotFound{"f"}, "Function \"f\" not found", "FunctionNotFound"},
      {R::FunctionWithSideEffectsNotAllowed{"f"}, "functions with side effects are not allowed inside expressions: f",
       "FunctionWithSideEffectsNotAllowed"},
      {R::ImmutableDocumentId{}, "The document id `_id` cannot be modified", "ImmutableDocumentId"},
      {R::ConflictingPath{"a.b"}, "More than one modification specified for the path a.b", "ConflictingPath"},
      {R::InvalidMutator{"-> increment(1)", "stcounter"}, "The mutator -> increment(1) is not supported for the STCOUNTER type",
       "InvalidMutator"},
      {R::InvalidDynamicMutator{"m"}, "The mutator m is not supported for fields with unknown type",
       "InvalidDynamicMutator"},
      {R::DuplicateAlias{"a"}, "Duplicate term \"a\" in projection list", "DuplicateAlias"},
      {R::DuplicateCollectionAlias{"c"}, "Duplicate collection alias \"c\"", "DuplicateCollectionAlias"},
      {R::DatasourceDisallowed{"d"}, "Datasource \"d\" not allowed in this statement", "DatasourceDisallowed"},
      {R::ProjectionDependency{"p"}, "Projection \"p\" must depend only on group keys or aggregates",
       "ProjectionDependency"},
      {R::ReturningDependency{"p"}, "Returning projection \"p\" is not permitted with aggregates",
       "ReturningDependency"},
      {R::OrderTermDependency{}, "ORDER BY clause terms must depend only on group keys, aggregates or projections",
       "OrderTermDependency"},
      {R::HavingTermDependency{}, "HAVING clause terms must depend only on group keys or aggregates",
       "HavingTermDependency"},
      {R::AggregatesNotAvailable{}, "Use of aggregates in an ORDER BY clause requires a GROUP BY clause",
       "AggregatesNotAvailable"},
      {R::UnsupportedDML{"a.b", "pn_counter"}, "Unsupported DML operation on PN_COUNTER field \"a.b\"",
       "UnsupportedDML"},
      {R::InvalidIndexDefinition{}, "Invalid index definition", "InvalidIndexDefinition"},
      {R::InvalidHex{"odd"}, "Invalid hexadecimal - odd", "InvalidHex"},
      {R::LikeParsingError{"bad"}, "Error parsing like pattern: bad", "LikeParsingError"},
      {R::AmbiguousFieldReference{"x"}, "Ambiguous reference to field: x", "AmbiguousFieldReference"},
      {R::InvalidFromTerm{}, "Invalid from term", "InvalidFromTerm"},
  };
  // Together with the index check in the loop this proves full coverage: as many rows as
  // alternatives, and row i at index i, means that none is left out or listed twice. Adding an
  // alternative without a row stops the build.
  static_assert(std::size(cases) == std::variant_size_v<ResolverError::Variant>);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.error.index(), i) << "cases follow the variant order";
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.variant_name(), c.debug_name);
    // Only the start is compared, because an alternative with fields goes on with them in
    // parentheses. The full form has its own test further down.
    EXPECT_TRUE(c.error.debug().starts_with(c.debug_name)) << c.error.debug();
  }
}

TEST(ResolverError, EmptyFieldsRenderAsTheyAreAndUpperCasingIsFullUnicode) {
  // An empty field is neither rejected nor replaced by a placeholder, so the spaces on both sides
  // of it remain and the expected text has two in a row.
  EXPECT_EQ(ResolverError(R::MissingParameterError{""}).message(), "Parameter  was not provided");
  // The stored field keeps its case; only the message is upper-cased.
  ResolverError e = R::UnsupportedDML{"f", "straße"};
  // Upper-casing can lengthen the text: the single letter ß becomes SS. A conversion byte by byte
  // or one character to one character would fail here.
  EXPECT_EQ(e.message(), "Unsupported DML operation on STRASSE field \"f\"");
  EXPECT_EQ(e.get_if<R::UnsupportedDML>()->crdt_type, "straße");
}

TEST(ResolverError, DebugShowsTheFieldsQuoted) {
  // An alternative without fields prints its bare name, with no empty parentheses.
  EXPECT_EQ(ResolverError(R::DefineCrdtForId{}).debug(), "DefineCrdtForId");
  // Strings are printed as quoted literals, so the quote inside the second field comes out
  // escaped. In the next case the number stays unquoted, and in the last one the nested error is
  // printed by the same rules inside its parent.
  EXPECT_EQ(ResolverError(R::ExprEvalFailed{"a", "b\"c"}).debug(), R"(ExprEvalFailed("a", "b\"c"))");
  EXPECT_EQ(ResolverError(R::WrongArguments{"f", 3}).debug(), R"(WrongArguments("f", 3))");
  EXPECT_EQ(ResolverError(R::InvalidInsert{"e", InvalidInsertASTError::InvalidLiteral{"m"}}).debug(),
            R"(InvalidInsert("e", InvalidLiteral("m")))");
}

TEST(ResolverError, InvalidMutatorNamesThePrintedMutationAndTheUpperCasedType) {
  zql_shared::ast::Mutation m = zql_shared::ast::Mutation::Tombstone{};
  // The factory turns the mutation into its printed text and stores the type name in lower case.
  // Upper-casing happens when the message is built, so the field reads counter while the message
  // says COUNTER.
  ResolverError e = ResolverError::invalid_mutator(m, types::CrdtType::Counter);
  ASSERT_NE(e.get_if<R::InvalidMutator>(), nullptr);
  EXPECT_EQ(e.get_if<R::InvalidMutator>()->crdt_type, "counter");
  EXPECT_EQ(e.message(), "The mutator -> tombstone() is not supported for the COUNTER type");
  EXPECT_TRUE(ResolverError::invalid_mutator(m, types::CrdtType::StCounter).message().ends_with("STCOUNTER type"));
}

TEST(InvalidInsertASTError, Messages) {
  // The expected text is an owning string because one row takes it from a temporary EvalError,
  // which is gone before the loop reads it.
  const std::pair<InvalidInsertASTError, std::string> cases[] = {
      {InvalidInsertASTError::NotALiteral{}, "Cannot convert to a literal."},
      {InvalidInsertASTError::InvalidLiteral{"as is"}, "as is"},
      {InvalidInsertASTError::UnresolvableExpression{zql_shared::EvalError::internal_execution_error("x")},
       zql_shared::EvalError::internal_execution_error("x").message()},
      {InvalidInsertASTError::InvalidDocumentId{"m"}, "Invalid document id: `m`"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.message(), text);
}

TEST(PrepareError, MessagesAndDebugForms) {
  EXPECT_EQ(PrepareError(PrepareError::DeserializeError{"d"}).message(), "d");
  EXPECT_EQ(PrepareError(PrepareError::ParameterDeserializationError{"p"}).message(), "p");
  EXPECT_EQ(PrepareError(PrepareError::PlannerModeNotSet{}).message(), "Planner mode not set");
  auto parser = zql_parser::ParserError::parser("oops");
  // The parser's text passes through with no prefix added.
  EXPECT_EQ(PrepareError(parser).message(), parser.to_string());
  // The name appears twice because there are two layers: the outer one is the PrepareError
  // alternative, the inner one the parser error's own debug form.
  EXPECT_EQ(PrepareError(parser).debug(), R"(ParserError(ParserError("oops")))");
  PrepareError r = ResolverError(R::InvalidFromTerm{});
  EXPECT_EQ(r.message(), "Invalid from term");
  EXPECT_EQ(r.debug(), "ResolverError(InvalidFromTerm)");
  ASSERT_NE(r.resolver_error(), nullptr);
}

TEST(Error, UnimplementedIsAResolverErrorInsideAPrepareError) {
  // The factory builds all three layers at once. The message shows nothing of them, so the debug
  // form of the held PrepareError is needed to see that the error is an UnimplementedError.
  Error e = Error::unimplemented("Explain DML");
  EXPECT_EQ(e.message(), "Explain DML is not supported");
  const auto* prepare = e.get_if<Error::Prepare>();
  // Must be an ASSERT: the pointer is dereferenced next, and an EXPECT would carry on with null.
  ASSERT_NE(prepare, nullptr);
  EXPECT_EQ(prepare->error.debug(), R"(ResolverError(UnimplementedError("Explain DML")))");

  // A store error gets a prefix, unlike the evaluation error below, whose message is passed on as
  // it is.
  EXPECT_EQ(Error(Error::Store{"disk"}).message(), "Store error: disk");
  auto eval = zql_shared::EvalError::request_timeout();
  EXPECT_EQ(Error(eval).message(), eval.message());
}

// A log line tells an error by its kinds, or by the engine's and the store's own texts with
// whatever they quote withheld; never by the values, ids or expressions a message shows.
TEST(Error, LogTextsShowNoValueOfTheStatementOrTheRows) {
  struct Case {
    Error error;
    std::string log_text;
  };
  // Each row plants a value containing the marker zqx. Argument, conflict, resolver and parser
  // errors are reduced to their kinds. Internal execution and store errors keep their wording, but
  // what they quote is replaced: in the JSON object both key and value go, and the whole
  // backticked part becomes one [REDACTED].
  const std::vector<Case> cases = {
      {Error(zql_shared::EvalError::wrong_arguments("length", "'zqxvalue', 7")), "WrongArguments"},
      {Error(zql_shared::EvalError::insert_conflict(types::DocumentId::from_trusted_str("zqxid"), "exists")),
       "InsertConflict"},
      {Error(zql_shared::EvalError::internal_execution_error("Fetch result not in input: {\"a\": \"zqxvalue\"}")),
       "ZQL Internal execution error: Fetch result not in input: {[REDACTED]: [REDACTED]}"},
      {Error(Error::Store{"Document `_id = \"zqxid\"` is gone"}), "Store error: Document [REDACTED] is gone"},
      {Error(PrepareError(ResolverError(R::DuplicateDocumentId{"zqxid"}))), "Prepare(ResolverError(DuplicateDocumentId))"},
      {Error(PrepareError(zql_parser::ParserError::parser("near 'zqxvalue'"))), "Prepare(ParserError)"},
  };
  for (const Case& c : cases) {
    // Keeps the test meaningful: if the marker were not in the message, its absence from the log
    // text would prove nothing.
    EXPECT_NE(c.error.message().find("zqx"), std::string::npos) << "the message itself names it";
    // Comparing the whole text, rather than searching for the marker, also catches a change in the
    // wording that is kept.
    EXPECT_EQ(log_text(c.error), c.log_text) << c.error.message();
  }
}

TEST(Error, CopiesAreDeep) {
  Error a = Error::unimplemented("X");
  Error b = a;
  EXPECT_EQ(a, b);
  const auto* pa = a.get_if<Error::Prepare>()->error.resolver_error();
  const auto* pb = b.get_if<Error::Prepare>()->error.resolver_error();
  // Equal contents were checked above, so differing addresses show that the copy owns its own
  // nested error. A copy that shared the inner object would compare equal but fail here.
  EXPECT_NE(pa, pb);
}

TEST(PeerUnsupportedQueryError, Messages) {
  PrepareError inner = ResolverError(R::InvalidFromTerm{});
  // Without a minor message the inner text stands alone, with no trailing newline; when there is
  // one, it follows on a line of its own.
  PeerUnsupportedQueryError without = PeerUnsupportedQueryError::PrepareMinorBehindError{inner, std::nullopt};
  EXPECT_EQ(without.message(), "Invalid from term");
  PeerUnsupportedQueryError with = PeerUnsupportedQueryError::PrepareMinorBehindError{inner, "newer"};
  EXPECT_EQ(with.message(), "Invalid from term\nnewer");

  // The version comes first in the initializer and the statement second, but the message prints
  // them the other way round. The expected text spells out the local version 1.6 and ends in a
  // space, and both are part of the comparison.
  PeerUnsupportedQueryError dto = PeerUnsupportedQueryError::DtoError{{"2.6", "SELECT 1"}};
  EXPECT_EQ(dto.message(),
            "The received ZQL statement is incompatible due to breaking changes in ZQL between sending and receiving "
            "peers. Statement: SELECT 1\n Debug info: internal ZQL version of the serialized statement 2.6, while the "
            "actual local ZQL version is 1.6. ");

  EXPECT_EQ(PeerUnsupportedQueryError(PeerUnsupportedQueryError::UnsupportedStatement{"mutation"}).message(),
            "Expected SELECT statement, found mutation");
  // This type prints its fields by name inside braces and an absent optional as None, unlike the
  // positional form of the resolver errors.
  EXPECT_EQ(without.debug(),
            "PrepareMinorBehindError { prepare_error: ResolverError(InvalidFromTerm), minor_message: None }");
}

TEST(ValueResolverError, ResolverErrorForm) {
  using VR = resolver::modification::ValueResolverError<ResolverError>;
  // In this form the offending value does not appear in the text; only the type name and the field
  // do.
  EXPECT_EQ(VR::on_invalid_counter_value("a.b", types::Value(1.5)).message(),
            "Unsupported DML operation on STCOUNTER field \"a.b\"");
  EXPECT_EQ(VR::on_map_update_with_non_map("m", types::Value(true)).message(),
            "Unsupported DML operation on MAP field \"m\"");
  // The names here differ from those of the mutator error: Counter is PN_COUNTER and StCounter is
  // COUNTER, where the mutator error says COUNTER and STCOUNTER. Don't merge the two mappings
  // without changing these texts.
  const std::pair<types::CrdtType, std::string_view> zql_names[] = {
      {types::CrdtType::Map, "MAP"},           {types::CrdtType::Register, "REGISTER"},
      {types::CrdtType::Counter, "PN_COUNTER"}, {types::CrdtType::Attachment, "ATTACHMENT"},
      {types::CrdtType::StCounter, "COUNTER"},  {types::CrdtType::Set, "SET"},
  };
  for (const auto& [type, upper] : zql_names) {
    EXPECT_EQ(VR::on_unsupported_crdt_type("f", type).message(),
              "Unsupported DML operation on " + std::string(upper) + " field \"f\"");
  }
}

TEST(ValueResolverError, PlainTextForm) {
  using VT = resolver::modification::ValueResolverError<std::string>;
  // Unsigned, signed and floating-point values all count as number, binary is kept apart from
  // string, and a default-constructed value is null.
  const std::pair<types::Value, std::string_view> kinds[] = {
      {types::Value(types::Value::Object{}), "object"}, {types::Value(types::Value::Array{}), "array"},
      {types::Value(std::uint64_t{1}), "number"},       {types::Value(std::int64_t{-1}), "number"},
      {types::Value(1.5), "number"},                    {types::Value(true), "boolean"},
      {types::Value("s"), "string"},                    {types::Value::binary("b"), "binary"},
      {types::Value(), "null"},
  };
  // Both helpers only format and do not check whether the value really is unsuitable, so each kind
  // can go through both. The unsigned 1, for example, still gives "Expected an integer (not
  // number) value for counter field `c`".
  for (const auto& [v, kind] : kinds) {
    EXPECT_EQ(VT::on_invalid_counter_value("c", v),
              "Expected an integer (not " + std::string(kind) + ") value for counter field `c`");
    EXPECT_EQ(VT::on_map_update_with_non_map("m", v),
              "`m` should be MAP type, but the corresponding value passed in is a(n) " + std::string(kind) +
                  " instead of an object");
  }
  // The type name stays in lower case here, and the field name passed in does not appear in the
  // text.
  EXPECT_EQ(VT::on_unsupported_crdt_type("f", types::CrdtType::StCounter),
            "Documents with stcounter CRDT fields are not supported when inserting with inline expressions");
}

TEST(MutationUnsupportedInSdkV3, NamesTheStatementType) {
  using namespace resolver;
  // Evict, delete and tombstone share one Remove statement type and differ only in the mode, from
  // which the reported word is taken.
  auto remove = [](zql_shared::ast::RemoveMode mode) {
    // The initializer is positional, with the mode sixth of eight, so a member added or moved in
    // Remove must be matched here.
    modification::Remove r{{}, {{}, zql_shared::CompiledExpr::true_expr()}, {}, {}, {}, mode, {}, {}};
    return Statement(std::move(r));
  };
  const std::pair<Statement, std::string_view> cases[] = {
      {Statement(select::Select{}), "SELECT"},
      {remove(zql_shared::ast::RemoveMode::Evict), "EVICT"},
      {remove(zql_shared::ast::RemoveMode::Delete), "DELETE"},
      {remove(zql_shared::ast::RemoveMode::Tombstone), "TOMBSTONE"},
      {Statement(system_parameter::AlterSystem{system_parameter::AlterSystem::ResetAll{}}), "ALTER"},
      {Statement(Show{Show::All{}}), "SHOW"},
      {Statement(ExecuteFunction{zql_shared::ast::Ident::from("f"), {}}), "EXECUTE_FUNCTION"},
      {Statement(Statement::Explain{Statement(select::Select{})}), "EXPLAIN"},
  };
  for (const auto& [statement, word] : cases) {
    // The word names the outermost statement: an EXPLAIN around a SELECT reports EXPLAIN. The
    // helper does not test whether the statement mutates anything, so SELECT and SHOW get the same
    // sentence as the rest.
    EXPECT_EQ(mutation_unsupported_in_sdk_v3_error(statement),
              "Encountered `" + std::string(word) +
                  "` statement. Mutating ZQL statements require that your application is updated to the latest "
                  "version. Please configure your app to disable sync with V3 to use ZQL");
  }
}

}  // namespace
}  // namespace zelto::zql::errors
