// GROUP BY and the aggregates of a SELECT: reads a whole run, sorts its rows into groups by the
// values of the key expressions, feeds each row to its group's aggregates, and at the end of
// the run emits one row per group holding the key values under their aliases and the aggregate
// results under the aggregates' names. Aggregates without GROUP BY make one group of the whole
// run, so an empty run still yields one row when there is any aggregate.
//
// A row whose key fails to evaluate belongs to no group; an aggregate whose argument fails for a
// row keeps its state while the group's other aggregates still take the row. Both failures are
// counted in the profile and logged once per request, never sent on.
//
// Nothing is sent before the run ends. The groups are forgotten at every end of stream and every
// reset, so a later run (a live query's, or a join's inner plan run once per outer row) is
// grouped from scratch.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/task.h"
#include "types/value/value.h"
#include "zql/execution/aggregate/aggregate.h"
#include "zql/execution/concurrency_manager.h"
#include "zql/execution/execution_operator.h"
#include "zql/plan/relational/binding.h"

namespace zelto::zql::plan::group_by {
struct GroupByOperator;
}

namespace zelto::zql::execution::relational {

namespace group_by {

// One entry per key binding, in binding order; nothing where the key was MISSING.
using GroupKey = std::vector<std::optional<types::Value>>;

// Keyed with random keys drawn at construction. Covers the length, then per entry whether it
// is present and the value's stable hash stream, so the variant counts: U64 1 and F64 1.0 are
// two keys.
class GroupKeyHash {
 public:
  GroupKeyHash();
  std::size_t operator()(const GroupKey& key) const;

 private:
  std::uint64_t seed_;
};

// Equal entry by entry: absent on both sides, or values of the same variant and the same value
// (what the hash covers, so equal keys always hash alike).
struct GroupKeyEqual {
  bool operator()(const GroupKey& a, const GroupKey& b) const;
};

using Groups = std::unordered_map<GroupKey, std::vector<aggregate::Aggregate>, GroupKeyHash, GroupKeyEqual>;

// The row of one group. A key aliased "_id" gives the row its id when its value can be one;
// otherwise the row gets a fresh id and still shows the value under "_id".
value::Item group_row(const std::vector<plan::AsyncBinding>& keys, const GroupKey& key,
                      const std::vector<aggregate::Aggregate>& aggregates);

}  // namespace group_by

class GroupByOperator final : public ExecutionOperator {
 public:
  GroupByOperator(std::shared_ptr<const plan::group_by::GroupByOperator> node, SenderPtr output, ReceiverPtr input);

  runtime::Task<void> execute(std::shared_ptr<ExecutionContext> context) override;

  static constexpr std::string_view kName = "group_by";

 private:
  using Groups = group_by::Groups;

  runtime::Task<void> add_row(const value::Item& row, const std::shared_ptr<ExecutionContext>& context,
                              request::OpProfileData& profile);
  // Emits the groups, then forwards the end of stream. Stopped when the loop must end.
  runtime::Task<exchange::SendOutcome> end_run(value::Item eos, request::OpProfileData& profile);
  void note_failure(ExecutionContext& context, request::OpProfileData& profile, std::string_view what,
                    const zql_shared::EvalError& error) const;
  void reset_run();
  // One aggregate per plan aggregate, in the plan map's order, none of which has seen a row.
  std::vector<aggregate::Aggregate> fresh_aggregates() const;

  std::shared_ptr<const plan::group_by::GroupByOperator> node_;
  SenderPtr output_;
  ReceiverPtr input_;
  ConcurrencyManager budget_;
  Groups groups_;
  bool eos_sent_ = false;
};

}  // namespace zelto::zql::execution::relational
