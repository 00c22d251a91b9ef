// The RETURNING list of INSERT, UPDATE and the remove statements: what to give back for each
// document written.
#pragma once

#include <expected>
#include <optional>
#include <vector>

#include "zql/errors.h"
#include "zql/resolver/records/collection.h"
#include "zql/resolver/records/insert.h"
#include "zql/resolver/records/parsed.h"
#include "zql_shared/ast/query.h"

namespace zelto::zql::resolver::modification {

// Without a list, both parts are absent. RETURNING * alone gives an empty binding list (the
// whole document); the aggregate set is present only when some column uses an aggregate.
std::expected<Returning, errors::ResolverError> resolve_returning(
    std::optional<std::vector<zql_shared::ast::SelectItem>> items, const Parameters& parameters,
    const Collection& collection, bool unknown_as_latest_variant);

}  // namespace zelto::zql::resolver::modification
