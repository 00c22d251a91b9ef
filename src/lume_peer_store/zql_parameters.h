// What SHOW and ALTER SYSTEM answer, for the store accesses that run them over the parameter
// store: the parameters by name, and the one result item they become. The accesses differ only in
// whether a change is persisted and in their own errors.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "configuration/error.h"
#include "configuration/layer.h"
#include "configuration/store.h"
#include "types/value/value.h"
#include "zql/resolver/records/alter_system.h"
#include "zql/resolver/records/statement.h"
#include "zql/value/item.h"

namespace zelto::lume_peer_store::zql_parameters {

using Values = std::map<std::string, types::Value>;

// SHOW ALL, SHOW name, or every parameter whose name matches the LIKE pattern.
std::expected<Values, configuration::Error> shown(const configuration::ParameterStore& params,
                                                  const zql::resolver::Show& what);
// Applies SET, RESET or RESET ALL in `mode`; the changed parameter with its value after the
// change, or every parameter after RESET ALL.
std::expected<Values, configuration::Error> altered(const configuration::ParameterStore& params,
                                                    const zql::resolver::system_parameter::AlterSystem& statement,
                                                    configuration::PersistMode mode);
// The values as one object item; none when a parameter would be named "_id".
std::optional<std::vector<zql::value::Item>> one_object(Values values);

}  // namespace zelto::lume_peer_store::zql_parameters
