// Access expressions of the older query language from hosts: parsing never ends the process,
// and a parsed expression parses the same when read twice or with whitespace around it.
#include "harness.h"
#include "ql/access_expr.h"

ZELTO_FUZZ_TARGET(access_expr) {
  using namespace zelto;
  auto text = fuzz::text(data, size);
  auto e = ql::non_ambiguous_access_expr(text);
  if (!e) {
    (void)e.error().what();
    return 0;
  }
  std::string dbg = (*e)->debug_string();
  // The empty text is the current node by itself; whitespace alone is no expression.
  if (text.empty()) return 0;
  auto padded = ql::non_ambiguous_access_expr(" " + std::string(text) + "\n");
  FUZZ_CHECK(padded.has_value());
  FUZZ_CHECK_MSG((*padded)->debug_string() == dbg, dbg + " vs " + (*padded)->debug_string());
  return 0;
}
