// Texts of the older query language from hosts and peers: neither the expression parser nor the
// document-path parser ends the process, however deep the nesting; an expression parses the same
// with whitespace around it, and a document path (which admits no whitespace) never does.
#include "harness.h"
#include "ql/jmespath_ext.h"
#include "ql/parser.h"

ZELTO_FUZZ_TARGET(access_expr) {
  using namespace zelto;
  auto text = fuzz::text(data, size);
  const std::string padded = " " + std::string(text) + "\n";

  auto path = ql::non_ambiguous_access_expr(text);
  if (!text.empty()) FUZZ_CHECK(!ql::non_ambiguous_access_expr(padded).has_value());
  if (path) (void)(*path)->debug_string();

  auto e = ql::parse_with_fresh_depth(text, ql::jmespath_ext::Runtime::get());
  auto e_padded = ql::parse_with_fresh_depth(padded, ql::jmespath_ext::Runtime::get());
  FUZZ_CHECK(e.has_value() == e_padded.has_value());
  if (!e) {
    (void)e.error().display();
    return 0;
  }
  const std::string dbg = e->ast->debug_string();
  FUZZ_CHECK_MSG(e_padded->ast->debug_string() == dbg, dbg + " vs " + e_padded->ast->debug_string());
  return 0;
}
