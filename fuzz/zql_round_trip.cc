// Statement and expression texts through the ZQL parser and back through the printer: whatever
// parses prints as a text that parses again into the same tree (see round_trip_test_util.h).
//
// Input: one mode byte and the text. Bit 0 of the mode reads the text as one stand-alone
// expression instead of a statement; bit 1 picks the newer dialect.
#include <string>

#include "harness.h"
#include "zql_parser/lexer/dialect.h"
#include "zql_parser/statement/round_trip_test_util.h"

ZELTO_FUZZ_TARGET(zql_round_trip) {
  using namespace zelto::zql_parser;
  static const ZeltoQLDialect base;
  static const ZeltoQLDialectV4 v4;
  if (size < 1) return 0;
  const Dialect& dialect = (data[0] & 2) != 0 ? static_cast<const Dialect&>(v4) : base;
  const auto text = zelto::fuzz::text(data + 1, size - 1);
  const auto failure =
      (data[0] & 1) != 0 ? round_trip::check_expr(text, dialect) : round_trip::check_statement(text, dialect);
  FUZZ_CHECK_MSG(!failure.has_value(), std::string(text) + "\n  " + failure.value_or(""));
  return 0;
}
