/*
 * Checks the boundary where host bytes become statement arguments and parsed SELECTs, and where
 * engine errors become host error records. CBOR inputs come from a Python process that encodes a
 * readable expression, so the tests need a Python with cbor2 installed; malformed inputs are
 * written as hex instead. Most cases are table rows run through one loop, with the row's input
 * streamed into the assertions so that a failure names its row. Codes and description texts are
 * both compared, so rewording an error message fails here too.
 */
#include "ffi/store/zql/ffi_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffi/errors/legacy_error.h"
#include "test_support/hex.h"
#include "test_support/run.h"
#include "zql/errors.h"

namespace zelto::ffi {
namespace {

using core::store_access::CoreError;

// CBOR written by python3-cbor2 from a Python expression.
std::vector<std::uint8_t> cbor_of(const std::string& python_value) {
  // The expression travels as one quoted shell argument and is evaluated in Python, so it may
  // contain spaces and quotes. The bytes come back as hex because the result is read as text.
  const auto out = test_support::run_python("import sys, cbor2\nprint(cbor2.dumps(eval(sys.argv[1])).hex())\n",
                                            test_support::shell_quote(python_value));
  // Python's print ends the hex with a newline, which is cut off before decoding.
  return test_support::unhex(out.substr(0, out.find('\n')));
}

TEST(ArgsFromCbor, AMapIsTheArguments) {
  // The doubled backslash leaves the escape for Python to read, so the nested value is a one-byte
  // byte string.
  auto args = args_from_cbor_bytes(cbor_of("{'id': 7, 'name': 'x', 'list': [1, None], 'nested': {'k': b'\\x01'}}"));
  ASSERT_TRUE(args.has_value()) << args.error().message();
  ASSERT_EQ(args->size(), 4u);
  EXPECT_EQ(args->at("id"), types::Value::u64(7));
  EXPECT_EQ(args->at("name"), types::Value::string("x"));
  EXPECT_TRUE(args->at("list").if_array() != nullptr);
  EXPECT_TRUE(args->at("nested").is_object());
  // An empty map succeeds with no arguments; it is not treated as a failure.
  auto empty = args_from_cbor_bytes(cbor_of("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// Anything but a map is refused, naming what arrived; the older interface tells the two failures
// apart by status.
TEST(ArgsFromCbor, AnythingElseIsRefused) {
  struct Row {
    std::string python;
    std::string kind;
  };
  // Each expression encodes to well-formed CBOR, so decoding succeeds and the refusal comes from
  // the later is_object check. Integers of either sign and floats share the word "number".
  const std::vector<Row> rows = {{"[1, 2]", "array"},   {"5", "number"},     {"-5", "number"},
                                 {"1.5", "number"},     {"True", "boolean"}, {"'text'", "string"},
                                 {"b'\\x00'", "binary"}, {"None", "null"}};
  for (const auto& row : rows) {
    auto args = args_from_cbor_bytes(cbor_of(row.python));
    ASSERT_FALSE(args.has_value()) << row.python;
    const auto e = FfiError::zql_invalid_query_args(args.error());
    EXPECT_EQ(e.code(), FfiErrorCode::ZqlInvalidQueryArgs);
    EXPECT_EQ(e.description(), "<zql> Invalid query arguments: expected a JSON object but received `" + row.kind + "`");
    EXPECT_EQ(legacy_error(e).code, kStatusArgsNotAMap) << row.python;
  }
  // These inputs fail in the decoder, before the map check, hence the other legacy status. Only
  // the start of the description is compared, as the rest is the decoder's own wording.
  for (const std::string hex : {"", "ff", "a1", "a16169", "bf6169"}) {
    auto args = args_from_cbor_bytes(test_support::unhex(hex));
    ASSERT_FALSE(args.has_value()) << hex;
    const auto e = FfiError::zql_invalid_query_args(args.error());
    // Searching backwards from position 0 can match only at 0, so this is a starts-with test.
    EXPECT_EQ(e.description().rfind("<zql> Invalid query arguments: ", 0), 0u) << e.description();
    EXPECT_EQ(legacy_error(e).code, kStatusArgsNotCbor) << hex;
  }
}

// The conversion of a statement's failure into the host's record, one row per source.
TEST(StatementErrors, EveryFailureBecomesItsRecord) {
  const auto eval = zql_shared::EvalError::internal_no_document("field");
  const auto store = store::error::Error::database_message("disk gone");
  const auto parameter = configuration::Error::unknown_parameter("no_such");
  // A misspelt keyword yields a genuine preparation error; the assertion below must hold before
  // parse.error() may be read.
  const auto parse = zql::resolver::Statement::parse("SELEKT 1", {}, 0);
  ASSERT_FALSE(parse.has_value());
  struct Row {
    zql::access::AllErrors error;
    FfiErrorCode code;
    std::string description;
  };
  using zql::access::StoreError;
  // The first three rows are the engine's own errors; those wrapped in StoreError go on through
  // from_core_error. The same eval error gives the same record by either route. A store error
  // splits by kind: a missing write transaction reports read-only, another one a database failure.
  // "Counting sheep" gains "is not supported" and a compilation code, while "vitals" keeps the
  // separate unsupported code.
  const std::vector<Row> rows = {
      {zql::errors::Error(parse.error()), FfiErrorCode::ZqlQueryCompilation, "<zql> " + parse.error().message()},
      {zql::errors::Error(eval), FfiErrorCode::ZqlEvaluationError, "<zql> " + eval.message()},
      {zql::errors::Error::store_failure(zql::errors::Error::StoreFailure::Other, "broken"),
       FfiErrorCode::ZqlEmbeddedStoreError, "<zql> store error: broken"},
      {StoreError(CoreError::store(store::error::Error::no_write_transaction_active())),
       FfiErrorCode::StoreTransactionReadOnly,
       "<store> A mutating ZQL query was attempted using a read-only transaction."},
      {StoreError(CoreError::store(store)), FfiErrorCode::StoreDatabase, "<store> " + store.message()},
      {StoreError(CoreError::no_transaction()), FfiErrorCode::StoreNoTransaction, "<store> No transaction"},
      {StoreError(CoreError::eval(eval)), FfiErrorCode::ZqlEvaluationError, "<zql> " + eval.message()},
      {StoreError(CoreError::prepare_unsupported("Counting sheep")), FfiErrorCode::ZqlQueryCompilation,
       "<zql> Counting sheep is not supported"},
      {StoreError(CoreError::unsupported("vitals")), FfiErrorCode::ZqlUnsupported,
       "<zql> Unsupported feature: vitals"},
      {StoreError(CoreError::parameter(parameter)), FfiErrorCode::ParameterQuery,
       "<configuration> query error: " + parameter.to_string()},
  };
  for (const auto& row : rows) {
    const auto e = from_all_errors(row.error);
    EXPECT_EQ(e.code(), row.code) << row.error.message();
    EXPECT_EQ(e.description(), row.description) << row.error.message();
  }
}

TEST(FfiParseZql, OnlySelectsOfValidTextAreAccepted) {
  auto select = ffi_parse_zql("SELECT * FROM cars WHERE color = 'blue'", nullptr, 0, "store observer");
  ASSERT_TRUE(select.has_value()) << select.error().description();
  EXPECT_NE(select->as_select(), nullptr);

  const auto args = cbor_of("{'c': 'blue'}");
  // The span only views the vector, so args must outlive the call. The key is "c", without the
  // colon that marks the parameter in the statement.
  const std::span<const std::uint8_t> args_span(args);
  EXPECT_TRUE(ffi_parse_zql("SELECT * FROM cars WHERE color = :c", &args_span, 0, "sync subscription").has_value());

  struct Row {
    std::string text;
    std::vector<std::uint8_t> args;
    FfiErrorCode code;
    std::string description;  // a prefix
  };
  // Arguments are decoded first, then the text is checked as UTF-8, then the statement is parsed.
  // The row with `[1]` therefore pairs bad arguments with a valid statement, and the last row is
  // refused before the parser sees it. The UPDATE row shows the context string ending up in the
  // message.
  const std::vector<Row> rows = {
      {"UPDATE cars SET color = 'red'", {}, FfiErrorCode::ZqlUnsupported,
       "<zql> Unsupported feature: non-SELECT statement in store observer"},
      {"SELECT * FROM", {}, FfiErrorCode::ZqlQueryCompilation, "<zql> "},
      {"SELECT * FROM cars WHERE color = :c", {}, FfiErrorCode::ZqlQueryCompilation,
       "<zql> Parameter c was not provided"},
      {"SELECT * FROM cars", cbor_of("[1]"), FfiErrorCode::ZqlInvalidQueryArgs,
       "<zql> Invalid query arguments: expected a JSON object but received `array`"},
      {"SELECT * FROM cars WHERE x = '\xff'", {}, FfiErrorCode::ZqlQueryCompilation,
       "<zql> the statement text is not valid UTF-8"},
  };
  for (const auto& row : rows) {
    const std::span<const std::uint8_t> a(row.args);
    // An empty vector in a row stands for absent arguments: a null pointer skips decoding, whereas
    // an empty span would be refused as invalid CBOR.
    auto parsed = ffi_parse_zql(row.text, row.args.empty() ? nullptr : &a, 0, "store observer");
    ASSERT_FALSE(parsed.has_value()) << row.text;
    EXPECT_EQ(parsed.error().code(), row.code) << row.text;
    EXPECT_EQ(parsed.error().description().rfind(row.description, 0), 0u) << parsed.error().description();
  }
}

}  // namespace
}  // namespace zelto::ffi
