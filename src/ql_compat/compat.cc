/*
 * Recognises older-language texts that are a single zql(...) call and takes out the ZQL statement
 * and arguments they carry. Text is parsed to a tree, the call's literals are read and the
 * arguments decoded; a caller then gets either the raw statement text or a resolved SELECT. Each
 * step returns its failure as the older language's Error, so ZQL preparation errors are converted
 * on the way out. on_document serves the compiled side, fitting a statement's expressions to a
 * single stored document.
 */
#include "ql_compat/compat.h"

#include <fmt/format.h>

#include "ql/jmespath_ext.h"
#include "ql/parser.h"
#include "zql/dto/v0.h"
#include "zql/expression/analysis.h"

namespace zelto::ql_compat {

using ql::errors::Error;

namespace {

// A null arg gives the same error as a non-literal one, so callers can pass nullptr for an
// argument that is not there. The string is copied out, so the result does not depend on the tree.
std::expected<std::string, Error> string_literal_argument(const ql::Ast* arg, std::string_view which) {
  if (arg == nullptr || arg->kind != ql::AstKind::Literal)
    return std::unexpected(Error::corrupt_zql_error(std::string(which) + " argument to function 'zql' is not a literal."));
  const std::string* s = arg->value.if_string();
  if (s == nullptr)
    return std::unexpected(Error::corrupt_zql_error(std::string(which) + " argument to function 'zql' is not a string."));
  return *s;
}

std::expected<std::shared_ptr<const ql::Ast>, Error> parse(std::string_view text) {
  auto parsed = ql::parse_with_fresh_depth(text, ql::jmespath_ext::Runtime::get());
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return std::move(parsed->ast);
}

}  // namespace

namespace detail {

// There are three outcomes: an error when the text does not parse, a null tree for something like
// color == 'red', and the tree itself for a zql call. Callers must test for null before using it.
std::expected<std::shared_ptr<const ql::Ast>, Error> parse_zql_call(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if ((*tree)->kind != ql::AstKind::Function || (*tree)->name != "zql") return nullptr;
  return std::move(*tree);
}

std::shared_ptr<const zql_shared::ScalarExpr> on_document(const zql_shared::ScalarExpr& expr, std::string_view alias) {
  if (!zql::expression::contains_async_function(expr)) {
    auto part = zql::expression::extract_for_collection::extract(expr, alias, std::nullopt, false);
    if (part) return std::make_shared<const zql_shared::ScalarExpr>(std::move(part->expr));
  }
  // Reached for async predicates and also when the extraction yields nothing; the whole expression
  // is then copied with its qualifiers unchanged.
  return std::make_shared<const zql_shared::ScalarExpr>(expr);
}

}  // namespace detail

Error from_prepare_err(const zql::errors::PrepareError& error) { return Error::zql_error(error.message()); }

std::expected<ZqlStatementText, Error> deserialize_zql_stmt_from_ast(std::span<const std::unique_ptr<ql::Ast>> arguments,
                                                                      std::size_t count) {
  // count is checked apart from the span, so the reads below test the span's own size before
  // indexing. A count of 1 with an empty span ends as a "not a literal" error.
  if (count != 1 && count != 2)
    return std::unexpected(Error::corrupt_zql_error(fmt::format("Incorrect number of arguments to 'zql': {}", count)));
  auto statement = string_literal_argument(arguments.size() > 0 ? arguments[0].get() : nullptr, "first");
  if (!statement) return std::unexpected(std::move(statement.error()));
  // With one argument this stays empty and still goes through the same decoding as a written
  // second argument.
  std::string args_text;
  if (count == 2) {
    auto a = string_literal_argument(arguments.size() > 1 ? arguments[1].get() : nullptr, "second");
    if (!a) return std::unexpected(std::move(a.error()));
    args_text = std::move(*a);
  }
  auto args = zql::dto::v0::deserialize_parameters(args_text);
  if (!args) return std::unexpected(from_prepare_err(args.error()));
  return ZqlStatementText{std::move(*statement), std::move(args->values)};
}

std::expected<zql::resolver::Statement, Error> deserialize_and_compile_zql_query(
    std::span<const std::unique_ptr<ql::Ast>> arguments, std::size_t count, std::uint64_t features) {
  auto text = deserialize_zql_stmt_from_ast(arguments, count);
  if (!text) return std::unexpected(std::move(text.error()));
  // The text is passed without being moved, because the refusal of a non-SELECT below still needs
  // it for its error.
  auto statement = zql::resolver::Statement::parse(text->first, text->second, features);
  if (!statement) return std::unexpected(from_prepare_err(statement.error()));
  // compile_with_features panics if it gets a statement that is not a SELECT, so this check has to
  // turn it into an ordinary error first.
  if (statement->as_select() == nullptr) {
    using zql::errors::PrepareError;
    return std::unexpected(from_prepare_err(PrepareError(PrepareError::DeserializeError{std::move(text->first)})));
  }
  return std::move(*statement);
}

std::expected<ZqlStatementText, Error> QueryRef::try_convert_to_zql() const {
  // A limit of 0 is refused too, since only its presence counts, while an offset of 0 means none
  // and passes.
  if (!order_by.empty() || limit.has_value() || offset != 0)
    return std::unexpected(Error::corrupt_zql_error("Order by, limit and offset are expected to be empty for ZQL"));
  // Uses parse rather than parse_zql_call, whose null result would not tell a text that is no call
  // from a call of another function; each has its own error here.
  auto tree = parse(text);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if ((*tree)->kind != ql::AstKind::Function)
    return std::unexpected(Error::corrupt_zql_error("Incorrectly formatted legacy expression: " + std::string(text)));
  if ((*tree)->name != "zql")
    return std::unexpected(
        Error::corrupt_zql_error("Unexpected legacy expression without zql function call: " + std::string(text)));
  // Only the literals and arguments are decoded here. The statement is neither resolved nor
  // required to be a SELECT.
  return deserialize_zql_stmt_from_ast((*tree)->args, (*tree)->args.size());
}

}  // namespace zelto::ql_compat
