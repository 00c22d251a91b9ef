/*
 * Turns a collection term of the syntax tree into the resolver's Collection record, and converts
 * declared CRDT types between their syntax-tree and compiled forms. try_from_ast fills in the
 * default datasource and alias, evaluates the USE IDS list to literals, and keeps the term itself
 * in the record. try_simple builds a bare term from two names and takes the same path, so both
 * share the naming rules.
 */
#include "zql/resolver/binding/collection_resolve.h"

#include <utility>

#include "zql/resolver/binding/converter.h"

namespace zelto::zql::resolver::collection {

namespace ast = zql_shared::ast;
using errors::ResolverError;
using zql_shared::CrdtTypeDef;
using zql_shared::DeclaredCrdtType;

// A Map recurses into its fields, so nesting is kept at each depth. This mirrors to_ast_def, and a
// new CRDT type needs an arm in both.
zql_shared::CrdtTypeDef to_type_def(const ast::CrdtTypeMap& def) {
  CrdtTypeDef out;
  for (const auto& [name, type] : def) {
    DeclaredCrdtType declared = std::visit(
        [](const auto& t) -> DeclaredCrdtType {
          using T = std::remove_cvref_t<decltype(t)>;
          if constexpr (std::is_same_v<T, ast::CrdtType::Register>) return DeclaredCrdtType::reg();
          if constexpr (std::is_same_v<T, ast::CrdtType::Map>) return DeclaredCrdtType::map(to_type_def(t.fields));
          if constexpr (std::is_same_v<T, ast::CrdtType::Attachment>) return DeclaredCrdtType::attachment();
          if constexpr (std::is_same_v<T, ast::CrdtType::Counter>) return DeclaredCrdtType::counter();
          if constexpr (std::is_same_v<T, ast::CrdtType::StCounter>) return DeclaredCrdtType::st_counter();
        },
        type.node);
    out.emplace(name, std::move(declared));
  }
  return out;
}

ast::CrdtTypeMap to_ast_def(const CrdtTypeDef& def) {
  ast::CrdtTypeMap out;
  for (const auto& [name, type] : def) {
    ast::CrdtType t;
    switch (type.kind) {
      case DeclaredCrdtType::Kind::Register: t = ast::CrdtType::Register{}; break;
      case DeclaredCrdtType::Kind::Map: t = ast::CrdtType::Map{to_ast_def(type.fields)}; break;
      case DeclaredCrdtType::Kind::Attachment: t = ast::CrdtType::Attachment{}; break;
      case DeclaredCrdtType::Kind::Counter: t = ast::CrdtType::Counter{}; break;
      case DeclaredCrdtType::Kind::StCounter: t = ast::CrdtType::StCounter{}; break;
    }
    out.emplace(name, std::move(t));
  }
  return out;
}

std::expected<Collection, ResolverError> try_from_ast(ast::Collection term, zql_shared::OnUnknownType rule,
                                                      const Parameters& parameters) {
  // Refused before USE IDS is evaluated, so this error wins when both are wrong.
  if (term.def.contains("_id")) return std::unexpected(ResolverError(ResolverError::DefineCrdtForId{}));
  Collection c;
  c.datasource = term.datasource ? term.datasource->value : "default";
  c.alias = term.alias ? term.alias->value : term.name.value;
  if (term.ids) {
    // No collections are passed, so the list may use literals and parameters but cannot read a
    // document field.
    auto ids = resolver::convert_to_literal(*term.ids, parameters, {}, rule);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto value = std::move(*ids).into_expr().as_literal();
    if (!value || !value->is_array()) {
      return std::unexpected(ResolverError(ResolverError::Forbidden{"Invalid USE IDS list format"}));
    }
    std::vector<zql_shared::ScalarExpr> list;
    for (types::Value& id : value->array_ref()) list.push_back(zql_shared::ScalarExpr::literal(std::move(id)));
    // An empty list still sets ids, which differs from a term with no USE IDS clause.
    c.ids = std::move(list);
  }
  // system:actives is stored as active_requests; the match is exact in case, and the alias set
  // above keeps the written name.
  c.name = c.datasource == "system" && term.name.value == "actives" ? std::string("active_requests") : term.name.value;
  c.def = term.def;
  c.on_unknown_field_type = rule;
  // Moved last, because the lines above still read from the term.
  c.ast = std::move(term);
  return c;
}

std::expected<Collection, ResolverError> try_simple(std::string_view datasource, std::string_view name) {
  ast::Collection term;
  term.name = ast::Ident::from(name);
  term.datasource = ast::Ident::from(datasource);
  static const Parameters kNone;
  return try_from_ast(std::move(term), zql_shared::OnUnknownType::LatestVariant, kNone);
}

}  // namespace zelto::zql::resolver::collection
