// Resolution of a statement's collection term: which datasource and collection it names, its
// alias, the CRDT types it declares, and the document ids of its USE IDS clause.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "types/value/value.h"
#include "zql/errors.h"
#include "zql/resolver/records/collection.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::zql::resolver::collection {

using Parameters = std::map<std::string, types::Value, std::less<>>;

// `parameters` are used only to evaluate USE IDS. Statement resolvers pass LatestVariant when
// the engine's feature flags ask for it, else Register.
std::expected<Collection, errors::ResolverError> try_from_ast(zql_shared::ast::Collection term,
                                                              zql_shared::OnUnknownType on_unknown_field_type,
                                                              const Parameters& parameters);

// A collection known by name only: no alias, no USE IDS, no declared types, LatestVariant.
std::expected<Collection, errors::ResolverError> try_simple(std::string_view datasource, std::string_view name);

// The declared types of a syntax-tree definition as compiled paths read them, and back.
zql_shared::CrdtTypeDef to_type_def(const zql_shared::ast::CrdtTypeMap& def);
zql_shared::ast::CrdtTypeMap to_ast_def(const zql_shared::CrdtTypeDef& def);
inline const zql_shared::CrdtTypeDef& to_type_def(const zql_shared::CrdtTypeDef& def) { return def; }

}  // namespace zelto::zql::resolver::collection

namespace zelto::zql::resolver {
using collection::to_type_def;
using collection::try_from_ast;
using collection::try_simple;
}  // namespace zelto::zql::resolver
