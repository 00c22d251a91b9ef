// The plan tree: what the planner builds from a resolved statement, what the operator framework
// instantiates (one execution operator per node) and what EXPLAIN renders.
//
// A PlanOperator is a kind tag with a shared pointer to an immutable node record of that kind.
// Copying a plan copies the pointer, so one node can sit in several plans at once (the planner's
// operator list, a sequence, a cached plan) and running operators, request listings and EXPLAIN
// read it from any thread without locks. Changed plans (as_covering) are built from new records.
//
// Each kind has its own file: the record `<Kind>Operator` in namespace plan::<kind>, its
// constructor PlanOperator::new_<kind> and its EXPLAIN rendering.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/ids/sort_direction.h"
#include "types/value/value.h"
#include "types/value/value_cbor_prefix.h"
#include "zql/flags/feature_flags.h"
#include "zql/plan/run_statistics.h"
#include "zql/resolver/records/modification.h"
#include "zql_shared/ast/query.h"
#include "zql_shared/index.h"
#include "zql_shared/scalar_expr/compiled_expr.h"
#include "zql_shared/scalar_expr/scalar_expr.h"

namespace zelto::zql::access {
class CollectionDescriptor;
struct ScanDescriptor;
}
namespace zelto::zql::resolver::select {
struct Binding;
}

// Every kind in tag order: X(Kind, snake_case_name).
#define ZELTO_ZQL_PLAN_KINDS(X)                                                                                  \
  X(Advise, advise)                                                                                              \
  X(Explain, explain)                                                                                            \
  X(Filter, filter)                                                                                              \
  X(GroupBy, group_by)                                                                                           \
  X(Limit, limit)                                                                                                \
  X(Offset, offset)                                                                                              \
  X(Projection, projection)                                                                                      \
  X(RawProjection, raw_projection)                                                                               \
  X(Scan, scan)                                                                                                  \
  X(IdScan, id_scan)                                                                                             \
  X(Sequence, sequence)                                                                                          \
  X(Sort, sort)                                                                                                  \
  X(FinalProjection, final_projection)                                                                           \
  X(Distinct, distinct)                                                                                          \
  X(CreateIndex, create_index)                                                                                   \
  X(DropIndex, drop_index)                                                                                       \
  X(ExecuteFunction, execute_function)                                                                           \
  X(IndexScan, index_scan)                                                                                       \
  X(Fetch, fetch)                                                                                                \
  X(IntersectScan, intersect_scan)                                                                               \
  X(UnionScan, union_scan)                                                                                       \
  X(NlJoin, nl_join)                                                                                             \
  X(CountScan, count_scan)                                                                                       \
  X(RemoteQueryScan, remote_query_scan)                                                                          \
  X(ValueScan, value_scan)                                                                                       \
  X(Insert, insert)                                                                                              \
  X(Update, update)                                                                                              \
  X(Remove, remove)                                                                                              \
  X(RemoteRemove, remote_remove)

namespace zelto::zql::plan {

#define ZELTO_ZQL_PLAN_DECLARE(K, s) \
  namespace s {                      \
  struct K##Operator;                \
  }
ZELTO_ZQL_PLAN_KINDS(ZELTO_ZQL_PLAN_DECLARE)
#undef ZELTO_ZQL_PLAN_DECLARE

namespace advise {
struct SuggestedIndex;
}
namespace update {
struct MutationFlags;
}
struct AsyncBinding;

enum class PlanKind : std::uint8_t {
#define ZELTO_ZQL_PLAN_TAG(K, s) K,
  ZELTO_ZQL_PLAN_KINDS(ZELTO_ZQL_PLAN_TAG)
#undef ZELTO_ZQL_PLAN_TAG
};
inline constexpr std::size_t kPlanKinds = static_cast<std::size_t>(PlanKind::RemoteRemove) + 1;

// "Advise", "Explain", ...
std::string_view plan_kind_name(PlanKind kind) noexcept;

// A shared, immutable collection descriptor as plan nodes hold it.
using DescriptorPtr = std::shared_ptr<const access::CollectionDescriptor>;
// The expression form that projections, grouping and sorting evaluate with the store context, so
// that store-backed functions can run.
using AsyncScalarExpr = zql_shared::ScalarExpr;
// An ORDER BY term of a sort node.
using SortTerm = std::pair<AsyncScalarExpr, types::QuerySortDirection>;

template <class R>
class Visitor;

namespace detail {
// The variant of shared records; the leading void only lets the kind list start with a comma.
template <class Void, class... Records>
struct SharedRecords {
  using type = std::variant<std::shared_ptr<const Records>...>;
};
}  // namespace detail

class PlanOperator {
 public:
#define ZELTO_ZQL_PLAN_RECORD(K, s) , s::K##Operator
  using Node = detail::SharedRecords<void ZELTO_ZQL_PLAN_KINDS(ZELTO_ZQL_PLAN_RECORD)>::type;
#undef ZELTO_ZQL_PLAN_RECORD

  PlanKind kind() const noexcept { return static_cast<PlanKind>(node_.index()); }
  const Node& node() const noexcept { return node_; }
  // The record when the plan is of that kind, else null.
  template <class T>
  const T* get_if() const noexcept {
    auto* p = std::get_if<std::shared_ptr<const T>>(&node_);
    return p ? p->get() : nullptr;
  }
  // The operator id of the node.
  std::uint64_t id() const noexcept;

  // Constructors; each takes its arguments over and builds a new record.
  static PlanOperator new_advise(std::uint64_t id, std::string statement, std::string note,
                                 std::vector<advise::SuggestedIndex> suggested_indexes,
                                 std::vector<advise::SuggestedIndex> existing_indexes,
                                 std::vector<PlanOperator> children);
  static PlanOperator new_explain(std::uint64_t id, PlanOperator plan);
  static PlanOperator new_filter(std::uint64_t id, zql_shared::ScalarExpr condition);
  static PlanOperator new_group_by(std::uint64_t id, std::vector<resolver::select::Binding> keys,
                                   zql_shared::AggregateSet aggregates);
  static PlanOperator new_limit(std::uint64_t id, std::uint64_t limit);
  static PlanOperator new_offset(std::uint64_t id, std::uint64_t offset);
  static PlanOperator new_projection(std::uint64_t id, std::vector<resolver::select::Binding> projections,
                                     bool keep_input);
  static PlanOperator new_raw_projection(std::uint64_t id, zql_shared::ScalarExpr expression);
  static PlanOperator new_scan(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                               std::string collection, std::string alias, access::ScanDescriptor scan, types::Value path);
  static PlanOperator new_id_scan(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                  std::string collection, std::string alias, std::vector<zql_shared::ScalarExpr> ids);
  static PlanOperator new_sequence(std::uint64_t id, std::vector<PlanOperator> children);
  // An absent offset is kept as 0.
  static PlanOperator new_sort(std::uint64_t id, std::vector<SortTerm> order_by, std::optional<std::uint64_t> limit,
                               std::optional<std::uint64_t> offset);
  static PlanOperator new_final_projection(std::uint64_t id, std::optional<std::string> part);
  static PlanOperator new_distinct(std::uint64_t id);
  static PlanOperator new_create_index(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                       std::string collection, std::string name,
                                       std::vector<zql_shared::IndexKey> keys, bool fail_if_exists);
  static PlanOperator new_drop_index(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                     std::string collection, std::string name, bool fail_if_not_exists);
  static PlanOperator new_execute_function(std::uint64_t id, zql_shared::ast::Ident function,
                                           std::vector<zql_shared::CompiledExpr> args);
  static PlanOperator new_index_scan(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                     std::string collection, std::string alias, access::ScanDescriptor scan,
                                     std::string directives);
  static PlanOperator new_fetch(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                std::string collection, std::string alias);
  // Starts not covering.
  static PlanOperator new_intersect_scan(std::uint64_t id, std::string alias, std::vector<PlanOperator> children,
                                         bool early_out);
  static PlanOperator new_union_scan(std::uint64_t id, std::vector<PlanOperator> children, bool all);
  static PlanOperator new_nl_join(std::uint64_t id, bool outer, PlanOperator inner,
                                  std::optional<zql_shared::ScalarExpr> condition);
  static PlanOperator new_count_scan(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                     std::string collection, std::string alias,
                                     std::span<const std::string> count_aliases,
                                     std::optional<zql_shared::ScalarExpr> filter);
  static PlanOperator new_remote_query_scan(std::uint64_t id, std::string datasource, std::string alias,
                                            access::ScanDescriptor scan);
  static PlanOperator new_value_scan(std::uint64_t id, std::optional<std::string> alias,
                                     std::vector<types::Value> values, bool insert_source);
  // The documents of an INSERT, read in place; `owner` holds them for the plan's life.
  // A null document is the one `bytes` holds at its place (ValueScanOperator::bytes).
  static PlanOperator new_borrowed_value_scan(std::uint64_t id, std::vector<const types::Value*> documents,
                                              std::shared_ptr<const void> owner, bool given_up = false,
                                              std::vector<types::CheckedObject> bytes = {});
  static PlanOperator new_insert(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                 std::string collection, resolver::modification::ConflictStrategy strategy,
                                 zql_shared::ast::CrdtTypeMap def, bool returning, flags::FeatureFlags feature_flags);
  static PlanOperator new_update(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                 std::string collection, std::string alias, zql_shared::ast::CrdtTypeMap def,
                                 update::MutationFlags mutation_flags,
                                 std::vector<zql_shared::ast::Mutator> mutators, bool returning);
  static PlanOperator new_remove(std::uint64_t id, DescriptorPtr descriptor, std::string datasource,
                                 std::string collection, zql_shared::ast::RemoveMode mode, bool returning);
  static PlanOperator new_remote_remove(std::uint64_t id, std::string datasource, std::string collection,
                                        std::string alias, std::string auth, std::vector<std::string> nodes,
                                        std::optional<zql_shared::ScalarExpr> node_filter,
                                        zql_shared::ast::RemoveMode mode, bool returning);

  // The plan with every index scan under it (through unions and intersections) covering. Other
  // nodes are kept, not copied.
  PlanOperator as_covering() const;

  // The EXPLAIN object of the plan. With a request, every node shows its profile under "#stats"
  // when the request has a record for its id. An Explain node renders the plan it explains,
  // always without profile.
  types::Value::Object to_value_object(const RunStatistics* profile = nullptr) const;

  template <class R>
  R accept(Visitor<R>& visitor) const;

 private:
  template <class T>
  explicit PlanOperator(std::shared_ptr<const T> node) : node_(std::move(node)) {}

  Node node_;
};

// A walk over plans, one operation per kind; each receives the node's shared pointer.
template <class R = void>
class Visitor {
 public:
  virtual ~Visitor() = default;
#define ZELTO_ZQL_PLAN_VISIT(K, s) virtual R visit_##s(const std::shared_ptr<const s::K##Operator>& node) = 0;
  ZELTO_ZQL_PLAN_KINDS(ZELTO_ZQL_PLAN_VISIT)
#undef ZELTO_ZQL_PLAN_VISIT
};

template <class R>
R PlanOperator::accept(Visitor<R>& visitor) const {
  switch (kind()) {
#define ZELTO_ZQL_PLAN_DISPATCH(K, s) \
  case PlanKind::K:                   \
    return visitor.visit_##s(std::get<static_cast<std::size_t>(PlanKind::K)>(node_));
    ZELTO_ZQL_PLAN_KINDS(ZELTO_ZQL_PLAN_DISPATCH)
#undef ZELTO_ZQL_PLAN_DISPATCH
  }
  std::unreachable();
}

}  // namespace zelto::zql::plan
