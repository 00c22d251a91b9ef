// Pieces shared by the EXPLAIN renderings of the node kinds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "types/value/value.h"
#include "zql/expression/analysis.h"
#include "zql/plan/plan_operator.h"

namespace zelto::zql::plan::render {

// The expression's ZQL text as a string value.
inline types::Value expr_text(const zql_shared::ScalarExpr& e) { return expression::to_value(e); }
// A list of texts as an array of strings.
types::Value texts(std::span<const std::string> items);
// Child plans in list order, each rendered with the same profile.
types::Value nodes(std::span<const PlanOperator> children, const RunStatistics* profile);
// The object of a node: "#operator" = name, then the fields.
types::Value::Object node_object(std::string_view name);
// "datasource", "collection" and "alias", which most collection-reading nodes show.
void add_collection(types::Value::Object& o, const std::string& datasource, const std::string& collection,
                    const std::string& alias);
// Adds "#stats" when the request has a profile record for the id. Never waits for the request's
// lock: when a writer holds it the node shows no "#stats".
void add_stats(types::Value::Object& o, std::uint64_t id, const RunStatistics* profile);

}  // namespace zelto::zql::plan::render
