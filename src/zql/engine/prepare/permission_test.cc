#include "zql/engine/prepare/permission.h"

#include <gtest/gtest.h>

#include <string>

namespace zelto::zql::engine::prepare {
namespace {

// The printed predicate, or "error: " with the kind of failure and its message.
std::string prepared(std::string_view text) {
  const PermissionPreparer preparer;
  const QueryPreparer& as_interface = preparer;
  auto r = as_interface.prepare(text);
  if (!r) {
    const char* kind = r.error().get_if<errors::PrepareError::ParserError>() ? "parser" : "resolver";
    return std::string("error (") + kind + "): " + r.error().message();
  }
  return r->expr().to_string();
}

TEST(PermissionPreparer, CompilesADocumentIdPredicateAndRefusesEverythingElse) {
  struct Case {
    std::string_view text;
    std::string expected;  // a prefix of the outcome
  };
  const Case cases[] = {
      {"_id = 'abc'", "(`_id` = \"abc\")"},
      {"_id IN ['a', 'b'] OR _id = 'c'", "("},
      // The expression must run to the end of the text.
      {"_id = 'abc' 1", "error (parser): "},
      {"_id = 'abc';", "error (parser): "},
      {"", "error (parser): "},
      {"   ", "error (parser): "},
      // A text that does not tokenize.
      {"_id = 'abc", "error (parser): "},
      // Conversion refusals are passed on as the resolver's error.
      {"owner = 'abc'",
       "error (resolver): Forbidden: Path(s) that refer to a field other than the document id are forbidden."},
      {"_id = :who", "error (resolver): Forbidden: Parameters are not supported."},
      {"_id = clock()", "error (resolver): Forbidden: Inconsistent functions"},
      // A statement is not an expression.
      {"SELECT * FROM c", "error (parser): "},
  };
  for (const auto& c : cases) {
    const std::string got = prepared(c.text);
    EXPECT_TRUE(got.starts_with(c.expected)) << "text: '" << c.text << "'\n got: " << got;
  }
}

TEST(PermissionPreparer, KeepsNothingBetweenCalls) {
  // A failure does not leave state behind that changes the next preparation.
  EXPECT_TRUE(prepared("owner = 1").starts_with("error"));
  EXPECT_EQ(prepared("_id = 'x'"), "(`_id` = \"x\")");
  EXPECT_EQ(prepared("_id = 'x'"), prepared("_id = 'x'"));
}

}  // namespace
}  // namespace zelto::zql::engine::prepare
