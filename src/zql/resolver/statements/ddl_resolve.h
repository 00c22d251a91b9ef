// Resolution of the administrative statements: ALTER SYSTEM (its value is evaluated now, once),
// CREATE INDEX and DROP INDEX (their collection, which must be of the default datasource, and the
// index keys).
#pragma once

#include <expected>
#include <map>
#include <string>

#include "types/value/value.h"
#include "zql/flags/feature_flags.h"
#include "zql/errors.h"
#include "zql/resolver/records/alter_system.h"
#include "zql/resolver/records/index_ddl.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::resolver {

using Parameters = std::map<std::string, types::Value, std::less<>>;

namespace system_parameter {
std::expected<AlterSystem, errors::ResolverError> resolve_alter_system(zql_shared::ast::Statement::AlterSystem node,
                                                                        const Parameters& parameters);
}  // namespace system_parameter

namespace index {
std::expected<CreateIndex, errors::ResolverError> resolve_create_index(zql_shared::ast::CreateIndex node,
                                                                       flags::FeatureFlags flags);
std::expected<DropIndex, errors::ResolverError> resolve_drop_index(zql_shared::ast::DropIndex node,
                                                                   flags::FeatureFlags flags);
}  // namespace index

// Unicode lower case (full mappings of the root locale), as parameter names are compared.
std::string lower_case(std::string_view text);

}  // namespace zelto::zql::resolver
