/*
 * Pins down the texts and numbers of evaluation errors. Display texts are compared word for word
 * for each variant, and the debug forms are sampled for zero, one and three text fields and for
 * the variant with an id. The last test wraps an error as the cause of another and expects both
 * texts to come through unchanged.
 */
#include "zql_shared/eval_error.h"

#include <gtest/gtest.h>

#include "tlv/errors.h"

namespace zelto::zql_shared {
namespace {

TEST(EvalErrorTest, DisplayTexts) {
  // Display texts show this id in quotes, as "abc", while ordinary text fields are inserted just
  // as they were given.
  const auto id = types::DocumentId::from_trusted_str("abc");
  const std::pair<EvalError, std::string> cases[] = {
      {EvalError::internal_func_not_found("lower"),
       "Internal unexpected ZQL evaluation error: Could not find function \"lower\""},
      {EvalError::internal_no_document("_id"),
       "Internal unexpected ZQL evaluation error: Tried to access field _id in a nonexistent document."},
      {EvalError::internal_bad_traversal("no stack"), "Internal unexpected ZQL evaluation error: no stack"},
      {EvalError::wrong_arguments("abs", "[\"x\"]"), "Function abs not supported on argument(s) [\"x\"]"},
      {EvalError::insert_conflict(id, "exists"), "ZQL evaluation error: Identifier conflict on document \"abc\": exists"},
      {EvalError::overflow("+", "[1, 2]"), "Result of + on arguments [1, 2] does not fit in result type"},
      {EvalError::internal_execution_error("async"), "ZQL Internal execution error: async"},
      {EvalError::parsing_error("date", "input", "TooShort"), "Error in date when parsing input: TooShort"},
      {EvalError::missing_datasource("cars"), "Datasource \"cars\" not available"},
      {EvalError::mismatching_datasource("cars"), "Internal error: unexpected Datasource \"cars\""},
      {EvalError::invalid_system_collection_mutation(), "Invalid SYSTEM collection mutation"},
      {EvalError::no_index_ddl(), "Index DDL is not supported"},
      {EvalError::inconsistent_function_not_permitted("random"), "Inconsistent function \"random\" is not permitted"},
      {EvalError::entry_timeout(), "Request timed out waiting to be serviced."},
      {EvalError::mutator_error("bad"), "Error resolving mutator: bad"},
      {EvalError::request_timeout(), "Request exceeded maximum permitted execution time."},
      {EvalError::too_many_joins(), "Too many joins: the number of joined terms exceeds the maximum permitted."},
      {EvalError::joins_restricted("cars"),
       "Joining to cars disallowed without appropriate index support. Please run ADVISE for recommendations."},
  };
  // Ties each table position to the enumerator's number, so the cases must stay in declaration
  // order. Inserting or reordering enumerators fails here; one appended at the end needs a case of
  // its own, since the loop sees only the cases listed.
  int n = 0;
  for (const auto& [e, text] : cases) {
    EXPECT_EQ(static_cast<int>(e.kind()), n++) << text;  // one case per variant, in order
    EXPECT_EQ(e.message(), text);
  }
}

TEST(EvalErrorTest, EmptyDocumentIdShowsAsEmpty) {
  // The id is present but holds no bytes, so "<empty>" comes from DocumentId's own text and not
  // from the fallback in message() for an unset id.
  const auto e = EvalError::insert_conflict(types::DocumentId::from_tlv_unchecked({}), "exists");
  EXPECT_EQ(e.message(), "ZQL evaluation error: Identifier conflict on document <empty>: exists");
}

TEST(EvalErrorTest, DateTimeParseFailuresBecomeParsingErrors) {
  const std::pair<DateTimeParseErrorKind, std::string_view> kinds[] = {
      {DateTimeParseErrorKind::OutOfRange, "OutOfRange"}, {DateTimeParseErrorKind::Impossible, "Impossible"},
      {DateTimeParseErrorKind::NotEnough, "NotEnough"},   {DateTimeParseErrorKind::Invalid, "Invalid"},
      {DateTimeParseErrorKind::TooShort, "TooShort"},     {DateTimeParseErrorKind::TooLong, "TooLong"},
      {DateTimeParseErrorKind::BadFormat, "BadFormat"},
  };
  for (const auto& [kind, name] : kinds) {
    const EvalError e = EvalError::from_datetime_parse_error(kind);
    // Equality covers the kind, all three texts and the id, so this checks where each text is
    // stored, and the message below checks how it reads.
    EXPECT_EQ(e, EvalError::parsing_error("date", "input", std::string(name)));
    EXPECT_EQ(e.message(), "Error in date when parsing input: " + std::string(name));
  }
}

TEST(EvalErrorTest, DebugForms) {
  EXPECT_EQ(EvalError::no_index_ddl().debug(), "NoIndexDDL");
  EXPECT_EQ(EvalError::internal_no_document("a").debug(), "InternalNoDocument(\"a\")");
  // The quote inside the second field must come out escaped, or it would look like the end of that
  // field.
  EXPECT_EQ(EvalError::parsing_error("date", "in\"put", "Invalid").debug(), "ParsingError(\"date\", \"in\\\"put\", \"Invalid\")");
  // The id appears in its own debug form ahead of the description, although the description is
  // field(0).
  EXPECT_EQ(EvalError::insert_conflict(types::DocumentId::from_trusted_str("abc"), "x").debug(),
            "InsertConflict(DocumentId(\"abc\"), \"x\")");
}

// Other errors keep it as their cause and show its display text.
TEST(EvalErrorTest, AsACause) {
  // The wrapper takes its texts from the error's message() and debug(), so both must match what
  // the error gives by itself.
  tlv::errors::CauseOf<EvalError> cause(EvalError::mutator_error("bad"));
  EXPECT_EQ(cause.message(), "Error resolving mutator: bad");
  EXPECT_EQ(cause.debug(), "MutatorError(\"bad\")");
  EXPECT_EQ(cause.get().kind(), EvalErrorKind::MutatorError);
  // An evaluation error has no further cause beneath it, so the chain ends here.
  EXPECT_EQ(cause.source(), nullptr);
}

}  // namespace
}  // namespace zelto::zql_shared
