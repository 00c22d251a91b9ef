// Turns a plan into running operators: one execution operator and one controller per plan node,
// wired together with exchanges of rows.
//
// A node finds its own ends waiting in the visitor's slots: the parent (or `instantiate`, for the
// root) leaves there the sender the node writes to and the receiver it reads from. A node with
// sub-plans creates the exchanges to them, visits them and builds its own operator last, so that
// its controller comes after its children's in a list that starts from the last entry: every
// consumer runs before its producers.
//
// Visiting is synchronous and starts nothing; operators run once the root controller is started.
// Operators come from an OperatorFactory; a node kind it has no operator for is refused with an
// internal error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <tuple>
#include <vector>

#include "zql/exchange/exchange.h"
#include "zql/execution/execution_operator.h"
#include "zql/plan/plan_operator.h"

namespace zelto::zql::access {
class CollectionAccess;
class CollectionDescriptor;
class RemoteNodeAccess;
class StoreAccess;
}

namespace zelto::zql::execution {

using VisitResult = std::expected<ControllerPtr, Error>;

// Slots of every exchange the visitor creates.
inline constexpr std::size_t kExchangeCapacity = 256;
// Feature bit that puts every stage on an exchange of its own: no serial linking of filter, limit
// and offset stages, and no local road.
inline constexpr std::uint64_t kNoSerialStagesBit = std::uint64_t{1} << 63;

// What a node's operator is built from: the node, its own ends and, by kind, its collection, the
// ends of the exchanges to its sub-plans and the intersect scan's all-inputs mask.
struct OperatorParts {
  plan::PlanOperator::Node node;
  SenderPtr output;
  ReceiverPtr input;
  // Collection-reading and modifying kinds.
  std::shared_ptr<access::CollectionAccess> collection;
  // Union and intersect scans: the sender into each child's input. Nested-loop join: the sender
  // into the inner plan's input.
  std::vector<SenderPtr> child_senders;
  // Union and intersect scans, ADVISE: the receiver of each child's output, in child order.
  // Nested-loop join: the receiver of the inner plan's output.
  std::vector<ReceiverPtr> child_receivers;
  // Intersect scan: the lowest n bits set for n children.
  std::uint64_t all_inputs_mask = 0;
  // Remote query scan and remote remove: the datasource's access to remote nodes.
  std::shared_ptr<access::RemoteNodeAccess> remote;
  // Index scan: the fetch right after it in its sequence, whose work it does itself.
  std::shared_ptr<const plan::fetch::FetchOperator> fused_fetch;

  plan::PlanKind kind() const noexcept { return static_cast<plan::PlanKind>(node.index()); }
};

// Builds the execution operator of one plan node; null when there is no operator of that kind.
class OperatorFactory {
 public:
  virtual ~OperatorFactory() = default;
  virtual std::unique_ptr<ExecutionOperator> build(OperatorParts& parts) const = 0;
};

// The operators this build provides.
const OperatorFactory& default_operator_factory();

class ExecutionVisitor final : public plan::Visitor<VisitResult> {
 public:
  ExecutionVisitor(std::shared_ptr<ExecutionContext> context, const access::StoreAccess& store_access,
                   SenderPtr output, ReceiverPtr input, const OperatorFactory& factory = default_operator_factory());
  ~ExecutionVisitor() override;

  VisitResult walk_plan(const plan::PlanOperator& node);

  // The slot's end, leaving the slot empty; "Sender not set" / "Receiver not set" when empty.
  std::expected<SenderPtr, Error> take_sender();
  std::expected<ReceiverPtr, Error> take_receiver();

  bool has_output() const noexcept { return output_ != nullptr; }
  bool has_input() const noexcept { return input_ != nullptr; }

#define ZELTO_ZQL_EXECUTION_VISIT(K, s) \
  VisitResult visit_##s(const std::shared_ptr<const plan::s::K##Operator>& node) override;
  ZELTO_ZQL_PLAN_KINDS(ZELTO_ZQL_EXECUTION_VISIT)
#undef ZELTO_ZQL_EXECUTION_VISIT

 private:
  struct Ends {
    SenderPtr output;
    ReceiverPtr input;
    ExchangeControllerPtr output_controller;
    ExchangeControllerPtr input_controller;
  };

  // Logs the error with the statement it happened in, as the visitor's own failures are.
  Error logged(Error error) const;
  std::expected<Ends, Error> take_ends();
  // Builds the node's operator from its parts; refuses a kind without an operator.
  std::expected<std::unique_ptr<ExecutionOperator>, Error> build(OperatorParts& parts);
  VisitResult visit_leaf(plan::PlanOperator::Node node, const std::string* datasource,
                         const plan::DescriptorPtr* descriptor, bool may_run_inline);
  VisitResult visit_fan_in(plan::PlanOperator::Node node, const std::vector<plan::PlanOperator>& children,
                           bool with_mask);
  VisitResult visit_remote(plan::PlanOperator::Node node, std::string_view datasource);
  // Visits a filter, limit or offset stage to run inside the task of the stage before it.
  std::expected<void, Error> link_serially(const plan::PlanOperator& stage, std::vector<ControllerPtr>& controllers);

  std::shared_ptr<ExecutionContext> context_;
  const access::StoreAccess& store_access_;
  const OperatorFactory& factory_;
  SenderPtr output_;
  ReceiverPtr input_;
  bool inline_stage_ = false;
  // Set while the index scan that a fetch follows is walked: the scan reads the documents itself.
  std::shared_ptr<const plan::fetch::FetchOperator> fused_fetch_;
};

// The root controller, the receiver of the root operator's output and the sender of the plan's
// input.
struct Instantiated {
  ControllerPtr controller;
  ReceiverPtr output;
  SenderPtr input;
};

std::expected<Instantiated, Error> instantiate(const plan::PlanOperator& plan, const access::StoreAccess& store_access,
                                               std::shared_ptr<ExecutionContext> context,
                                               const OperatorFactory& factory = default_operator_factory());

// A new exchange of 256 slots with the default heartbeat: its sender and its receiver.
std::pair<SenderPtr, ReceiverPtr> new_exchange();

}  // namespace zelto::zql::execution
