// Statement-planning tests: resolved statements of every kind from ZQL text, a planner over the
// in-memory store access, and plans rendered compactly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/test_util.h"
#include "zql/access/testing/fake_store_access.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/plan/sequence.h"
#include "zql/planner/planner.h"
#include "zql/planner/planner_test_util.h"
#include "zql/resolver/records/statement.h"

namespace zelto::zql::planner::testing {

inline constexpr std::uint64_t kResolveFlags = 0x800 | 0x8;

// The resolved statement of `text`.
inline std::optional<resolver::Statement> resolve(std::string_view text, std::uint64_t flags = kResolveFlags) {
  auto statement = resolver::Statement::parse(text, {}, flags);
  EXPECT_TRUE(statement) << text << ": " << (statement ? "" : statement.error().message());
  if (!statement) return std::nullopt;
  return std::move(*statement);
}

// Node kinds in pipeline order with their ids ("Kind#id"); an id scan and a value scan show how
// many rows they name, a sort its LIMIT and OFFSET, limit and offset nodes their counts, a join
// its inner plan.
inline std::string show(const plan::PlanOperator& op) {
  using plan::PlanKind;
  std::string name = std::string(plan::plan_kind_name(op.kind())) + "#" + std::to_string(op.id());
  switch (op.kind()) {
    case PlanKind::Sequence: {
      std::string out;
      for (const auto& child : op.get_if<plan::sequence::SequenceOperator>()->children) out += show(child) + " ";
      return out + name;
    }
    case PlanKind::NlJoin: return name + "[" + show(op.get_if<plan::nl_join::NlJoinOperator>()->inner) + "]";
    case PlanKind::Sort: {
      const auto* s = op.get_if<plan::sort::SortOperator>();
      return name + "(" + (s->limit ? std::to_string(*s->limit) : "-") + "," + std::to_string(s->offset) + ")";
    }
    case PlanKind::Limit: return name + "(" + std::to_string(op.get_if<plan::limit::LimitOperator>()->limit) + ")";
    case PlanKind::Offset:
      return name + "(" + std::to_string(op.get_if<plan::offset::OffsetOperator>()->offset) + ")";
    case PlanKind::ValueScan:
      return name + "(" + std::to_string(op.get_if<plan::value_scan::ValueScanOperator>()->size()) + ")";
    case PlanKind::IdScan:
      return name + "(" + std::to_string(op.get_if<plan::id_scan::IdScanOperator>()->ids.size()) + ")";
    default: return name;
  }
}

// A planner over a fake store for one statement.
struct StatementFixture {
  access::testing::FakeStoreAccess store;
  runtime::Runtime rt = runtime::testing::make_runtime(1);

  std::unique_ptr<Planner> planner_for(const resolver::Statement& statement, std::string_view directive_json = "",
                                       bool explain = false, std::string auth = "") {
    return std::make_unique<Planner>(statement, store, nullptr, explain, std::move(auth),
                                     directives_from(directive_json));
  }
};

}  // namespace zelto::zql::planner::testing
