/*
 * Compiles a permission text in stages, tokenizer and parser first, then conversion; the first
 * stage to fail ends the call, its error moved into a PrepareError.
 */
#include "zql/engine/prepare/permission.h"

#include "zql/resolver/binding/converter.h"
#include "zql_parser/frame/parser.h"
#include "zql_parser/lexer/dialect.h"
#include "zql_shared/ast/expr.h"

namespace zelto::zql::engine::prepare {

std::expected<zql_shared::CompiledExpr, errors::PrepareError> PermissionPreparer::prepare(std::string_view text) const {
  // Built once, on the first call, even when threads race; being const and static, it outlives
  // each parser made from it.
  static const zql_parser::ZeltoQLDialect dialect;
  auto parser = zql_parser::Parser(dialect).try_with_sql(text);
  if (!parser) return std::unexpected(errors::PrepareError(std::move(parser.error())));
  auto expr = parser->parse_isolated_expr();
  if (!expr) return std::unexpected(errors::PrepareError(std::move(expr.error())));
  auto compiled = resolver::from_permission(*expr);
  if (!compiled) return std::unexpected(errors::PrepareError(std::move(compiled.error())));
  return std::move(*compiled);
}

}  // namespace zelto::zql::engine::prepare
