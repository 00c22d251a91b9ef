/*
 * Gives a float's hash text by letting append_plain_double write into an empty string.
 */
#include "zql/resolver/arguments/select_hash.h"

#include "zql_shared/scalar_expr/functions/functions.h"

namespace zelto::zql::resolver {

std::string float_hash_text(double x) {
  std::string out;
  zql_shared::functions::append_plain_double(out, x);
  return out;
}

}  // namespace zelto::zql::resolver
