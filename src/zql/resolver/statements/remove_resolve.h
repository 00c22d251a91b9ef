// Resolution of the remove statements (EVICT, DELETE and the tombstone form).
#pragma once

#include <expected>

#include "zql/flags/feature_flags.h"
#include "zql/errors.h"
#include "zql/resolver/records/parsed.h"
#include "zql/resolver/records/remove.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::resolver::modification {

// The default datasource, or one of the system's request collections of any datasource.
std::expected<Remove, errors::ResolverError> resolve_remove(zql_shared::ast::Remove node, const Parameters& parameters,
                                                            flags::FeatureFlags flags);

}  // namespace zelto::zql::resolver::modification
