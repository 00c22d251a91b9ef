// Planner tests: resolved SELECTs from ZQL text, a planner over the in-memory store access, and
// plans rendered compactly (node kinds in pipeline order, inner plans of joins in brackets).
#pragma once

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/test_util.h"
#include "types/value/value_json.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/plan/relational/filter.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/sequence.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/planner/planner.h"
#include "zql/resolver/statements/select_resolve.h"
#include "zql/resolver/statements/parse_test_util.h"

namespace zelto::zql::planner::testing {

inline resolver::select::Select resolved_select(std::string_view text, std::uint64_t flags = 0x800 | 0x8) {
  const auto query = zql::testing::parse_node<zql_shared::ast::Query>(text);
  auto select = resolver::select::resolve_select(text, query, {}, flags);
  EXPECT_TRUE(select) << text << ": " << (select ? "" : select.error().message());
  return select ? std::move(*select) : resolver::select::Select{};
}

// Directives from JSON text.
inline directives::Directives directives_from(std::string_view json) {
  if (json.empty()) return std::nullopt;
  const types::Value v = types::from_json_value(boost::json::parse(json));
  EXPECT_TRUE(v.if_object()) << json;
  if (!v.if_object()) return std::nullopt;
  return *v.if_object();
}

// Kinds in order; a sort shows its LIMIT and OFFSET, limit and offset nodes their counts, a join
// its inner plan and whether it has a condition, a value scan its alias.
inline std::string render(const plan::PlanOperator& op) {
  using plan::PlanKind;
  std::string name(plan::plan_kind_name(op.kind()));
  switch (op.kind()) {
    case PlanKind::Sequence: {
      std::string out;
      for (const auto& child : op.get_if<plan::sequence::SequenceOperator>()->children) {
        if (!out.empty()) out += ' ';
        out += render(child);
      }
      return out;
    }
    case PlanKind::NlJoin: {
      const auto* j = op.get_if<plan::nl_join::NlJoinOperator>();
      return std::string(j->outer ? "OuterJoin" : "Join") + (j->condition ? "?" : "") + "[" + render(j->inner) +
             "]";
    }
    case PlanKind::Sort: {
      const auto* s = op.get_if<plan::sort::SortOperator>();
      if (!s->limit && s->offset == 0) return name;
      return name + "(" + (s->limit ? std::to_string(*s->limit) : "-") + "," + std::to_string(s->offset) + ")";
    }
    case PlanKind::Limit: return name + "(" + std::to_string(op.get_if<plan::limit::LimitOperator>()->limit) + ")";
    case PlanKind::Offset: return name + "(" + std::to_string(op.get_if<plan::offset::OffsetOperator>()->offset) + ")";
    case PlanKind::ValueScan: {
      const auto* v = op.get_if<plan::value_scan::ValueScanOperator>();
      return name + "(" + v->alias.value_or("") + ")";
    }
    default: return name;
  }
}

// A planner over a fake store for one SELECT.
struct PlannerFixture {
  access::testing::FakeStoreAccess store;
  runtime::Runtime rt = runtime::testing::make_runtime(1);

  std::expected<plan::PlanOperator, errors::Error> plan(const resolver::select::Select& select,
                                                        directives::Directives dirs = std::nullopt,
                                                        bool explain = false) {
    resolver::Statement statement(select);
    Planner planner(statement, store, nullptr, explain, "", std::move(dirs));
    return rt.block_on(planner.plan_select(*statement.as_select()));
  }
  std::string rendered(std::string_view text, std::string_view directive_json = "") {
    auto p = plan(resolved_select(text), directives_from(directive_json));
    return p ? render(*p) : "error: " + p.error().message();
  }
};

}  // namespace zelto::zql::planner::testing
