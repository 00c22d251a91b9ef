/*
 * Turns a plan into operators connected by exchanges, and into a tree of controllers that can run
 * them. `output_` and `input_` hold the ends meant for the node visited next: a visit takes them,
 * and a compound node sets fresh ones before it walks a child. Simple nodes become one controller;
 * compound nodes usually become a list whose last entry reads what the others produce. Nothing is
 * started during the walk, and the first error ends it and drops what was built so far.
 */
#include "zql/execution/execution_visitor.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "logging/log.h"
#include "zql/access/collection_access.h"
#include "zql/access/store_access.h"
#include "zql/exchange/async_exchange.h"
#include "zql/execution/serial_exchange.h"
#include "zql/exchange/shared_state.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/modification/modification_operators.h"
#include "zql/execution/relational/relational_operators.h"
#include "zql/execution/scan/index_scan.h"
#include "zql/execution/scan/scan_operators.h"
#include "zql/plan/relational/advise.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/plan/modification/create_index.h"
#include "zql/plan/relational/distinct.h"
#include "zql/plan/modification/drop_index.h"
#include "zql/plan/modification/execute_function.h"
#include "zql/plan/relational/explain.h"
#include "zql/plan/scan/fetch.h"
#include "zql/plan/relational/filter.h"
#include "zql/plan/relational/final_projection.h"
#include "zql/plan/relational/group_by.h"
#include "zql/plan/scan/id_scan.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/modification/insert.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/relational/limit.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/plan/relational/offset.h"
#include "zql/plan/relational/projection.h"
#include "zql/plan/relational/raw_projection.h"
#include "zql/plan/modification/remote_query_scan.h"
#include "zql/plan/modification/remote_remove.h"
#include "zql/plan/modification/remove.h"
#include "zql/plan/scan/scan.h"
#include "zql/plan/sequence.h"
#include "zql/plan/modification/update.h"
#include "zql/plan/relational/sort.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/plan/scan/union_scan.h"
#include "zql_parser/lexer/log_text.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution {

namespace {

constexpr std::string_view kTarget = "zql::execution";
// An intersect scan keeps one bit per input in a 64-bit mask.
constexpr std::size_t kMaxIntersectChildren = 64;

Error internal(std::string text) { return Error(zql_shared::EvalError::internal_execution_error(std::move(text))); }

// Operators of later building steps register here; a kind without one is refused.
class BuiltOperators final : public OperatorFactory {
 public:
  // The first family that knows the node builds it. A family that returns null must leave `parts`
  // whole, since the next one is offered the same object. Null from the last one becomes an error
  // in ExecutionVisitor::build.
  std::unique_ptr<ExecutionOperator> build(OperatorParts& parts) const override {
    if (auto op = relational::build_relational_operator(parts)) return op;
    if (auto op = scan::build_scan_operator(parts)) return op;
    return modification::build_modification_operator(parts);
  }
};

// Has to agree with the visit methods that pass true for `may_run_inline`. A kind listed only here
// would get a consumer controller, and link_serially would fail because that gives no operator
// away.
bool runs_inline(plan::PlanKind kind) {
  return kind == plan::PlanKind::Filter || kind == plan::PlanKind::Limit || kind == plan::PlanKind::Offset;
}

std::uint64_t all_inputs_mask(std::size_t n) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case. Three inputs give (1 <<
  // 3) - 1 = 7, one bit for each; no inputs give 0.
  return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

template <class Node>
plan::PlanOperator::Node node_of(const std::shared_ptr<const Node>& node) {
  // Shares ownership of the plan node with the operator's parts instead of copying the node.
  return plan::PlanOperator::Node(node);
}

// The fetch at `stage` when the stage before it is the index scan whose ids it loads: the scan
// then reads each entry's document itself, with no fetch of its own between them.
std::shared_ptr<const plan::fetch::FetchOperator> fetch_after_index_scan(
    const std::vector<plan::PlanOperator>& stages, std::size_t stage) {
  // The first stage has none before it, and `stage - 1` would wrap.
  if (stage == 0) return nullptr;
  // Asks the variant for the shared pointer itself, because the result has to share ownership of
  // the fetch.
  const auto* fetch = std::get_if<std::shared_ptr<const plan::fetch::FetchOperator>>(&stages[stage].node());
  const auto* scan = stages[stage - 1].get_if<plan::index_scan::IndexScanOperator>();
  if (fetch == nullptr || scan == nullptr || !scan::fetch_loads_scan(*scan, **fetch)) return nullptr;
  return *fetch;
}

}  // namespace

const OperatorFactory& default_operator_factory() {
  // A function-local static is initialised once, even with concurrent callers, so each caller gets
  // a reference to the same factory.
  static const BuiltOperators factory;
  return factory;
}

std::pair<SenderPtr, ReceiverPtr> new_exchange() {
  auto exchange = exchange::make_async_exchange<value::Item, Error>(kExchangeCapacity,
                                                                    exchange::default_heartbeat_threshold());
  return {std::move(exchange.sender), std::move(exchange.receiver)};
}

ExecutionVisitor::ExecutionVisitor(std::shared_ptr<ExecutionContext> context, const access::StoreAccess& store_access,
                                   SenderPtr output, ReceiverPtr input, const OperatorFactory& factory)
    : context_(std::move(context)),
      store_access_(store_access),
      factory_(factory),
      output_(std::move(output)),
      input_(std::move(input)) {}

ExecutionVisitor::~ExecutionVisitor() = default;

// Expects `output_` and `input_` to hold the ends for this node. A successful visit has moved them
// out, so they must be set again before the next walk.
VisitResult ExecutionVisitor::walk_plan(const plan::PlanOperator& node) { return node.accept(*this); }

// Not through the store access's own line: that would carry the statement text whole, literals
// included. The statement goes out as a field of its own, without them.
Error ExecutionVisitor::logged(Error error) const {
  ZLOG_INFO(kTarget, fmt::format("{} in statement", errors::log_text(error)),
            logging::schema_name("statement", zql_parser::without_literals(context_->statement())));
  return error;
}

std::expected<SenderPtr, Error> ExecutionVisitor::take_sender() {
  // A taken sender leaves a null pointer behind, so walking a second node without setting a new
  // end is reported here as an error.
  if (!output_) return std::unexpected(logged(internal("Sender not set")));
  return std::move(output_);
}

std::expected<ReceiverPtr, Error> ExecutionVisitor::take_receiver() {
  if (!input_) return std::unexpected(logged(internal("Receiver not set")));
  return std::move(input_);
}

std::expected<ExecutionVisitor::Ends, Error> ExecutionVisitor::take_ends() {
  auto output = take_sender();
  if (!output) return std::unexpected(std::move(output.error()));
  auto input = take_receiver();
  if (!input) return std::unexpected(std::move(input.error()));
  Ends ends;
  // The controllers are fetched while the ends are still at hand. The ends go into the operator,
  // and its controller keeps these to stop the exchanges from outside.
  ends.output_controller = (*output)->controller();
  ends.input_controller = (*input)->controller();
  ends.output = std::move(*output);
  ends.input = std::move(*input);
  return ends;
}

std::expected<std::unique_ptr<ExecutionOperator>, Error> ExecutionVisitor::build(OperatorParts& parts) {
  auto op = factory_.build(parts);
  // Null means that no builder knows this kind; the error names the kind so that the gap can be
  // found from the message.
  if (!op) {
    return std::unexpected(
        logged(internal(fmt::format("no execution operator for plan node {}", plan::plan_kind_name(parts.kind())))));
  }
  return op;
}

// `datasource` and `descriptor` go together: both null for a node that needs no collection, both
// set otherwise, because the descriptor is dereferenced whenever a datasource is given.
VisitResult ExecutionVisitor::visit_leaf(plan::PlanOperator::Node node, const std::string* datasource,
                                         const plan::DescriptorPtr* descriptor, bool may_run_inline) {
  auto ends = take_ends();
  if (!ends) return std::unexpected(std::move(ends.error()));
  OperatorParts parts;
  if (datasource != nullptr) {
    auto access = access::to_collection_access(store_access_, *datasource, *descriptor);
    if (!access) return std::unexpected(Error(std::move(access.error())));
    parts.collection = std::move(*access);
  }
  parts.node = std::move(node);
  parts.output = std::move(ends->output);
  parts.input = std::move(ends->input);
  // Works once: visit_sequence sets the fetch just before it walks the index scan, and the
  // exchange clears it so that no later node picks it up.
  parts.fused_fetch = std::exchange(fused_fetch_, nullptr);
  auto op = build(parts);
  if (!op) return std::unexpected(std::move(op.error()));
  // Both conditions are needed. A filter that is the first stage of its sequence, or that runs
  // while serial links are switched off, is built here too but gets a task of its own.
  if (may_run_inline && inline_stage_) {
    return std::make_unique<InlineOperatorController>(std::move(ends->output_controller),
                                                      std::move(ends->input_controller), std::move(*op));
  }
  return std::make_unique<ConsumerOperatorController>(std::move(ends->output_controller),
                                                      std::move(ends->input_controller), std::move(*op));
}

VisitResult ExecutionVisitor::visit_fan_in(plan::PlanOperator::Node node, const std::vector<plan::PlanOperator>& children,
                                           bool with_mask) {
  // Refused before any child is built: a 65th input would have no bit left in the mask.
  if (with_mask && children.size() > kMaxIntersectChildren) {
    return std::unexpected(internal("Intersect scan operator has too many children"));
  }
  // The node's own ends are taken first, because the loop below reuses `output_` and `input_` for
  // the children.
  auto output = take_sender();
  if (!output) return std::unexpected(std::move(output.error()));
  auto input = take_receiver();
  if (!input) return std::unexpected(std::move(input.error()));
  OperatorParts parts;
  std::vector<ControllerPtr> controllers;
  for (const auto& child : children) {
    // Each child gets two exchanges. The child receives the reading end of its input and the
    // writing end of its output; the opposite ends stay with this node's operator.
    auto [child_input_sender, child_input_receiver] = new_exchange();
    auto [child_output_sender, child_output_receiver] = new_exchange();
    input_ = std::move(child_input_receiver);
    output_ = std::move(child_output_sender);
    auto controller = walk_plan(child);
    if (!controller) return std::unexpected(std::move(controller.error()));
    // Senders and receivers are added in step, so the same index in both belongs to the same
    // child.
    parts.child_senders.push_back(std::move(child_input_sender));
    parts.child_receivers.push_back(std::move(child_output_receiver));
    controllers.push_back(std::move(*controller));
  }
  auto output_controller = (*output)->controller();
  auto input_controller = (*input)->controller();
  // Left at its default for a union, which does not ask for a mask.
  if (with_mask) parts.all_inputs_mask = all_inputs_mask(children.size());
  parts.node = std::move(node);
  parts.output = std::move(*output);
  parts.input = std::move(*input);
  auto op = build(parts);
  if (!op) return std::unexpected(std::move(op.error()));
  // The node's own controller goes last. A list starts from its back, so this operator is started
  // before the children that write to it.
  controllers.push_back(std::make_unique<ConsumerOperatorController>(std::move(output_controller),
                                                                    std::move(input_controller), std::move(*op)));
  return std::make_unique<OperatorListController>(std::move(controllers));
}

VisitResult ExecutionVisitor::visit_remote(plan::PlanOperator::Node node, std::string_view datasource) {
  auto ends = take_ends();
  if (!ends) return std::unexpected(std::move(ends.error()));
  auto found = store_access_.datasource(datasource);
  // The name comes from the plan, and the store may not know it; that is an error of its own,
  // apart from a datasource that exists but offers no remote access.
  if (!found) return std::unexpected(Error(zql_shared::EvalError::missing_datasource(std::string(datasource))));
  auto remote = found->to_remote_query_access();
  if (!remote) return std::unexpected(internal("unsupported: remote query access"));
  OperatorParts parts;
  parts.node = std::move(node);
  parts.output = std::move(ends->output);
  parts.input = std::move(ends->input);
  parts.remote = std::move(remote);
  auto op = build(parts);
  if (!op) return std::unexpected(std::move(op.error()));
  return std::make_unique<ConsumerOperatorController>(std::move(ends->output_controller),
                                                      std::move(ends->input_controller), std::move(*op));
}

// Scan kinds.

VisitResult ExecutionVisitor::visit_scan(const std::shared_ptr<const plan::scan::ScanOperator>& node) {
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_id_scan(const std::shared_ptr<const plan::id_scan::IdScanOperator>& node) {
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_index_scan(const std::shared_ptr<const plan::index_scan::IndexScanOperator>& node) {
  // When the next stage is a fetch that this scan absorbs, visit_leaf also hands over that fetch,
  // and `output_` is then the one meant for the fetch.
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_count_scan(const std::shared_ptr<const plan::count_scan::CountScanOperator>& node) {
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_fetch(const std::shared_ptr<const plan::fetch::FetchOperator>& node) {
  // Reached only for a fetch that keeps its own operator; visit_sequence passes over one that was
  // merged into the index scan before it.
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_value_scan(const std::shared_ptr<const plan::value_scan::ValueScanOperator>& node) {
  // Null for both means that no collection is looked up, so a missing datasource cannot fail this
  // node.
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_union_scan(const std::shared_ptr<const plan::union_scan::UnionScanOperator>& node) {
  return visit_fan_in(node_of(node), node->children, false);
}
VisitResult ExecutionVisitor::visit_intersect_scan(
    const std::shared_ptr<const plan::intersect_scan::IntersectScanOperator>& node) {
  // The one kind that asks for the mask, and so the one limited in its number of children.
  return visit_fan_in(node_of(node), node->children, true);
}
VisitResult ExecutionVisitor::visit_remote_query_scan(
    const std::shared_ptr<const plan::remote_query_scan::RemoteQueryScanOperator>& node) {
  return visit_remote(node_of(node), node->datasource);
}

// Relational and modification kinds.

VisitResult ExecutionVisitor::visit_explain(const std::shared_ptr<const plan::explain::ExplainOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_filter(const std::shared_ptr<const plan::filter::FilterOperator>& node) {
  // Allows the inline form but does not force it: the sequence decides through `inline_stage_`.
  return visit_leaf(node_of(node), nullptr, nullptr, true);
}
VisitResult ExecutionVisitor::visit_group_by(const std::shared_ptr<const plan::group_by::GroupByOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_limit(const std::shared_ptr<const plan::limit::LimitOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, true);
}
VisitResult ExecutionVisitor::visit_offset(const std::shared_ptr<const plan::offset::OffsetOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, true);
}
VisitResult ExecutionVisitor::visit_projection(const std::shared_ptr<const plan::projection::ProjectionOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_raw_projection(
    const std::shared_ptr<const plan::raw_projection::RawProjectionOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_sort(const std::shared_ptr<const plan::sort::SortOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_final_projection(
    const std::shared_ptr<const plan::final_projection::FinalProjectionOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_distinct(const std::shared_ptr<const plan::distinct::DistinctOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_create_index(
    const std::shared_ptr<const plan::create_index::CreateIndexOperator>& node) {
  // Takes the same path as a scan, so the collection is resolved while the plan is walked and a
  // failure shows before anything runs.
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_drop_index(const std::shared_ptr<const plan::drop_index::DropIndexOperator>& node) {
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_execute_function(
    const std::shared_ptr<const plan::execute_function::ExecuteFunctionOperator>& node) {
  return visit_leaf(node_of(node), nullptr, nullptr, false);
}
VisitResult ExecutionVisitor::visit_insert(const std::shared_ptr<const plan::insert::InsertOperator>& node) {
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_update(const std::shared_ptr<const plan::update::UpdateOperator>& node) {
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_remove(const std::shared_ptr<const plan::remove::RemoveOperator>& node) {
  return visit_leaf(node_of(node), &node->datasource, &node->descriptor, false);
}
VisitResult ExecutionVisitor::visit_remote_remove(
    const std::shared_ptr<const plan::remote_remove::RemoteRemoveOperator>& node) {
  // Shares the remote path with the remote query scan; the node kind carried in the parts is what
  // lets the factory tell them apart.
  return visit_remote(node_of(node), node->datasource);
}

// Compound kinds.

VisitResult ExecutionVisitor::visit_sequence(const std::shared_ptr<const plan::sequence::SequenceOperator>& node) {
  const auto& stages = node->children;
  if (stages.empty()) return std::unexpected(logged(internal("Sequence operator has no children")));
  // With a single stage there is nothing to connect: it takes the ends of the sequence directly,
  // and no list is wrapped around it.
  if (stages.size() == 1) return walk_plan(stages.front());

  // Set aside because `input_` is overwritten for each later stage; it belongs to the first stage,
  // which is built last.
  ReceiverPtr sequence_input = std::move(input_);
  std::vector<ControllerPtr> controllers;
  // When this bit is set, filter, limit and offset run as tasks with exchanges like other stages.
  const bool serial_allowed = (store_access_.current_feature_flags().bits() & kNoSerialStagesBit) == 0;
  std::shared_ptr<const plan::fetch::FetchOperator> fused;
  // Goes from the last stage to the second, because a stage needs its output before it is built,
  // and that output leads to the stage after it. For scan, filter, sort: sort takes the sequence's
  // output and reads a new exchange, the filter writes to that exchange, and the scan writes to
  // the filter's serial sender. Stage 0 is built after the loop since it reads the sequence's own
  // input.
  for (std::size_t i = stages.size() - 1; i >= 1; --i) {
    const auto& stage = stages[i];
    if (fused) {
      // The index scan before a fused fetch: it sends on to the fetch's output itself.
      fused_fetch_ = std::exchange(fused, nullptr);
    } else if (auto fetch = fetch_after_index_scan(stages, i)) {
      // The fetch gets no operator and no exchange of its own: its scan takes its output.
      fused = std::move(fetch);
      continue;
    }
    // The stage before this one will push rows into the operator, so an inline stage needs a
    // predecessor; the loop guarantees one by stopping at stage 1.
    if (serial_allowed && runs_inline(stage.kind())) {
      auto linked = link_serially(stage, controllers);
      if (!linked) return std::unexpected(std::move(linked.error()));
    } else {
      inline_stage_ = false;
      auto [sender, receiver] = new_exchange();
      input_ = std::move(receiver);
      auto controller = walk_plan(stage);
      if (!controller) return std::unexpected(std::move(controller.error()));
      controllers.push_back(std::move(*controller));
      // Assigned only after the walk: until then `output_` still holds the end that the stage
      // itself writes to.
      output_ = std::move(sender);
    }
  }
  input_ = std::move(sequence_input);
  // Covers an index scan at stage 0 whose fetch was stage 1: the loop ended before the fetch could
  // be handed on.
  if (fused) fused_fetch_ = std::exchange(fused, nullptr);
  auto first = walk_plan(stages.front());
  if (!first) return std::unexpected(std::move(first.error()));
  controllers.push_back(std::move(*first));
  // Collected from last to first, but the list expects plan order: it starts from the back and
  // stops from the front.
  std::reverse(controllers.begin(), controllers.end());
  return std::make_unique<OperatorListController>(std::move(controllers));
}

std::expected<void, Error> ExecutionVisitor::link_serially(const plan::PlanOperator& stage,
                                                           std::vector<ControllerPtr>& controllers) {
  // Makes visit_leaf build an inline controller, the only kind that gives its operator away below.
  inline_stage_ = true;
  // The stage's input and the sender built for the stage before it share one stop flag.
  const execution::SerialReceiver link(context_);
  input_ = std::make_unique<execution::SerialReceiver>(link);
  auto controller = walk_plan(stage);
  // Cleared before the error check, so the flag is down again on both paths out of this method.
  inline_stage_ = false;
  if (!controller) return std::unexpected(std::move(controller.error()));
  // The operator leaves its controller, which stays in the list so that the stage's exchange ends
  // can still be stopped.
  auto op = (*controller)->execution_operator();
  if (!op) return std::unexpected(logged(internal("Inline controller has no operator")));
  // The stage before writes into this sender, which owns the operator. Inline stages nest this
  // way: for scan, filter, limit the limit sits in the filter's output and the filter in the
  // scan's, so all three run in the scan's task.
  output_ = std::make_unique<execution::SerialSender>(std::move(op), link);
  controllers.push_back(std::move(*controller));
  return {};
}

VisitResult ExecutionVisitor::visit_nl_join(const std::shared_ptr<const plan::nl_join::NlJoinOperator>& node) {
  auto ends = take_ends();
  if (!ends) return std::unexpected(std::move(ends.error()));
  auto [inner_input_sender, inner_input_receiver] = new_exchange();
  auto [inner_output_sender, inner_output_receiver] = new_exchange();
  // The inner plan works on two exchanges of its own. The join keeps the writing end of its input
  // and the reading end of its output, while the ends taken above remain the join's own.
  output_ = std::move(inner_output_sender);
  input_ = std::move(inner_input_receiver);
  auto inner = walk_plan(node->inner);
  if (!inner) return std::unexpected(std::move(inner.error()));
  OperatorParts parts;
  parts.node = node_of(node);
  parts.output = std::move(ends->output);
  parts.input = std::move(ends->input);
  parts.child_senders.push_back(std::move(inner_input_sender));
  parts.child_receivers.push_back(std::move(inner_output_receiver));
  auto op = build(parts);
  if (!op) return std::unexpected(std::move(op.error()));
  std::vector<ControllerPtr> controllers;
  // The inner plan comes before the join, so that the list starts the join first and stops it
  // last.
  controllers.push_back(std::move(*inner));
  controllers.push_back(std::make_unique<ConsumerOperatorController>(std::move(ends->output_controller),
                                                                    std::move(ends->input_controller), std::move(*op)));
  return std::make_unique<OperatorListController>(std::move(controllers));
}

VisitResult ExecutionVisitor::visit_advise(const std::shared_ptr<const plan::advise::AdviseOperator>& node) {
  auto ends = take_ends();
  if (!ends) return std::unexpected(std::move(ends.error()));
  OperatorParts parts;
  std::vector<ControllerPtr> controllers;
  for (const auto& child : node->children) {
    // The children run on no input of their own: theirs is closed before they start.
    auto [child_input_sender, child_input_receiver] = new_exchange();
    // The child keeps the receiver of this closed exchange, since a visit fails without an input
    // to take.
    child_input_sender->close();
    child_input_sender.reset();
    auto [child_output_sender, child_output_receiver] = new_exchange();
    input_ = std::move(child_input_receiver);
    output_ = std::move(child_output_sender);
    auto controller = walk_plan(child);
    if (!controller) return std::unexpected(std::move(controller.error()));
    // Only the receivers are passed on. Unlike in visit_fan_in there are no child senders, because
    // this operator feeds its children nothing.
    parts.child_receivers.push_back(std::move(child_output_receiver));
    controllers.push_back(std::move(*controller));
  }
  parts.node = node_of(node);
  parts.output = std::move(ends->output);
  parts.input = std::move(ends->input);
  auto op = build(parts);
  if (!op) return std::unexpected(std::move(op.error()));
  auto own = std::make_unique<ConsumerOperatorController>(std::move(ends->output_controller),
                                                          std::move(ends->input_controller), std::move(*op));
  // Without children there is nothing to stagger, and the operator's own controller is enough.
  if (controllers.empty()) return own;
  // Must be last: the staggered list treats its last entry as the consumer and starts it ahead of
  // all batches.
  controllers.push_back(std::move(own));
  // One child at a time: with three children the second starts only after the first has completed,
  // and the third after the second.
  return std::make_unique<StaggeredOperatorListController>(std::move(controllers), 1);
}

std::expected<Instantiated, Error> instantiate(const plan::PlanOperator& plan, const access::StoreAccess& store_access,
                                               std::shared_ptr<ExecutionContext> context,
                                               const OperatorFactory& factory) {
  // The two exchanges are split crosswise: the plan gets the writing end of the output and the
  // reading end of the input, the caller the other two.
  auto output = exchange::make_async_exchange<value::Item, Error>(kExchangeCapacity,
                                                                  exchange::default_heartbeat_threshold());
  auto input = exchange::make_async_exchange<value::Item, Error>(kExchangeCapacity,
                                                                 exchange::default_heartbeat_threshold());
  ExecutionVisitor visitor(std::move(context), store_access, std::move(output.sender), std::move(input.receiver),
                           factory);
  auto controller = visitor.walk_plan(plan);
  // On failure the caller's two ends are destroyed on return together with everything built for
  // the plan.
  if (!controller) return std::unexpected(std::move(controller.error()));
  // The plan is wired but idle: the caller has to start the controller, and it owns the sender
  // that feeds the input and the receiver that reads the rows.
  return Instantiated{std::move(*controller), std::move(output.receiver), std::move(input.sender)};
}

}  // namespace zelto::zql::execution
