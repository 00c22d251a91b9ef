#include "zql/execution/relational/joins/value_scan.h"

#include <string_view>
#include <utility>

#include "logging/log.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/plan/relational/value_scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::relational {

namespace {
constexpr std::string_view kTarget = "zql::execution::value_scan";
constexpr std::string_view kValueScanName = "value_scan";
}  // namespace

using exchange::SendOutcome;

ValueScanOperator::ValueScanOperator(std::shared_ptr<const plan::value_scan::ValueScanOperator> node,
                                     SenderPtr output, ReceiverPtr input)
    : node_(std::move(node)), output_(std::move(output)), input_(std::move(input)) {}

value::Item value_scan_row(const value::Item& input, const plan::value_scan::ValueScanOperator& node,
                           std::size_t index) {
  types::Value holder;
  const types::Value& value = node.value(index, holder);
  const auto* object = value.if_object();
  if (node.insert_source && !node.alias && object != nullptr && input.parts().empty()) {
    // The insert writes the document whole: one part holds it, for the insert to take over, and
    // its members are not spread into parts only to be gathered again.
    value::Item row = input;
    row.set_value(std::string(value::kUnnested), value);
    return row;
  }
  if (!node.alias && object != nullptr && input.parts().empty()) {
    // A row that names a document by a valid "_id" is that document's row, as if read from its
    // collection: a removal by ids takes each document's id from its row, and with the start
    // row's id every row would name one document that does not exist.
    if (object->contains(value::kIdField)) {
      if (auto named = value::Item::from_object(*object)) return std::move(*named);
    }
    // The members become the parts in one pass: set one by one, each would search the parts
    // before it. "_id" keeps its own value, not the row id put in its place.
    value::Item row = value::Item::from_object_with_id(input.id(), *object);
    if (auto id = object->find(value::kIdField); id != object->end()) {
      row.set_value(std::string(value::kIdField), id->second);
    }
    return row;
  }
  value::Item row = input;
  if (node.alias) {
    row.set_value(*node.alias, value);
  } else if (object != nullptr) {
    for (const auto& [key, member] : *object) row.set_value(key, member);
  } else {
    row.set_value("($1)", value);
  }
  return row;
}

runtime::Task<void> ValueScanOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  bool eos_sent = false;
  profile->set_executing();
  const bool closed_at_start = input_->is_closed();
  for (;;) {
    profile->set_receiving();
    auto next = co_await next_row(*output_, *input_, budget_, *profile, kTarget);
    if (!next) break;
    value::Item item = std::move(*next);
    if (!item.is_eos() && !closed_at_start) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    eos_sent = false;

    if (item.is_eos()) {
      auto outcome = co_await output_->send(std::move(item));
      if (outcome == SendOutcome::Stopped) {
        ZLOG_DEBUG(kTarget, "Failed to forward EOS");
        break;
      }
      output_->reset();
      continue;
    }

    bool abandoned = false;
    bool stopped = false;
    for (std::size_t i = 0; i < node_->size(); ++i) {
      auto row = value_scan_row(item, *node_, i);
      profile->set_sending();
      auto outcome = co_await output_->send(std::move(row));
      if (outcome == SendOutcome::Delivered) {
        profile->documents_out.fetch_add(1, std::memory_order_relaxed);
        profile->set_executing();
        continue;
      }
      if (outcome == SendOutcome::Reset) {
        input_->reset();
        abandoned = true;
        break;
      }
      // The consumer is gone. The stop still goes on upstream (the finishing rules stop the
      // input), or a producer feeding this operator could wait for room that never comes.
      stopped = true;
      break;
    }
    if (stopped) break;
    if (abandoned) continue;

    profile->set_sending();
    eos_sent = true;
    auto outcome = co_await output_->send(value::Item::new_eos());
    if (outcome == SendOutcome::Delivered) {
      output_->reset();
    } else if (outcome == SendOutcome::Reset) {
      input_->reset();
    } else {
      ZLOG_DEBUG(kTarget, "Failed to send EOS");
      ZLOG_DEBUG(kTarget, "Failed to send EOS item");
      break;
    }
  }
  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent, kValueScanName, kTarget);
}

}  // namespace zelto::zql::execution::relational
