/*
 * Turns a host's query text into a resolved SELECT or a typed refusal, and renders preparation
 * failures through the older language's error type.
 */
#include "core/session/select.h"

#include <utility>

#include "ql/errors.h"
#include "ql_compat/compat.h"

namespace zelto::core::session {

std::string prepare_error_text(const zql::errors::PrepareError& error) {
  return ql_compat::from_prepare_err(error).display();
}

std::expected<zql::resolver::Statement, SelectRefusal> parse_select(std::string_view text, const Arguments& arguments,
                                                                    std::uint64_t feature_flags,
                                                                    std::string_view context) {
  auto statement = zql::resolver::Statement::parse(text, arguments, feature_flags);
  if (!statement) {
    // Only a resolver error of the unimplemented kind becomes Unsupported, with its own text as
    // the message; a failure without a resolver error, or with another kind, falls through to
    // Compilation.
    const auto* resolver = statement.error().resolver_error();
    if (resolver != nullptr) {
      if (const auto* unimplemented = resolver->get_if<zql::errors::ResolverError::UnimplementedError>()) {
        return std::unexpected(SelectRefusal{SelectRefusal::Kind::Unsupported, unimplemented->what});
      }
    }
    return std::unexpected(SelectRefusal{SelectRefusal::Kind::Compilation, prepare_error_text(statement.error())});
  }
  // Reached only after a successful parse, so a non-SELECT that fails to parse is refused above.
  // With the context "observer" the message reads "non-SELECT statement in observer".
  if (statement->as_select() == nullptr) {
    return std::unexpected(
        SelectRefusal{SelectRefusal::Kind::Unsupported, "non-SELECT statement in " + std::string(context)});
  }
  return std::move(*statement);
}

}  // namespace zelto::core::session
