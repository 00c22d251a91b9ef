#include "zql/execution/scan/count_scan.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/plan/count_scan.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::count_scan";
constexpr std::string_view kName = "count_scan";

std::string debug_text(std::string_view s) { return fmt::format("{:?}", s); }
}  // namespace

using exchange::SendOutcome;

CountScanOperator::CountScanOperator(std::shared_ptr<const plan::count_scan::CountScanOperator> node,
                                     std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                                     ReceiverPtr input)
    : node_(std::move(node)), collection_(std::move(collection)), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<void> CountScanOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  bool eos_sent = false;
  const bool closed_at_start = input_->is_closed();
  for (;;) {
    profile->set_receiving();
    auto next = co_await next_row(*output_, *input_, budget_, *profile, kTarget);
    if (!next) break;
    value::Item row = std::move(*next);
    if (!row.is_eos() && !closed_at_start) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    eos_sent = false;

    if (row.is_eos()) {
      auto outcome = co_await output_->send(std::move(row));
      if (outcome == SendOutcome::Stopped) {
        ZLOG_DEBUG(kTarget, "Failed to forward EOS");
        break;
      }
      output_->reset();
      continue;
    }

    profile->set_receiving();
    auto count = co_await collection_->collection_count(node_->filter);
    profile->set_executing();
    if (count) {
      for (const auto& alias : node_->count_aliases) row.set_value(alias, types::Value::u64(*count));
      profile->set_sending();
      auto outcome = co_await output_->send(std::move(row));
      if (outcome == SendOutcome::Delivered) {
        profile->documents_out.fetch_add(1, std::memory_order_relaxed);
      } else if (outcome == SendOutcome::Reset) {
        input_->reset();
        continue;
      }
    } else {
      // The request ends with an evaluation error that carries the store's own text.
      const auto* store = count.error().get_if<Error::Store>();
      std::string failure = store != nullptr ? store->text : count.error().message();
      ZLOG_DEBUG(kTarget, "Count scan failed", logging::field("err", debug_text(failure)),
                 logging::field("__self.plan.name", debug_text(node_->collection)),
                 logging::field("context.request.id", debug_text(request::format_request_id(context->identity().uuid))));
      auto error = Error(
          zql_shared::EvalError::internal_execution_error(fmt::format("count scan failed: {}", failure)));
      (void)co_await send_error(*output_, std::move(error), "Failed to send error: ", kTarget);
    }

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
  co_await finish_operator(*output_, *input_, eos_sent, kName, kTarget);
}

}  // namespace zelto::zql::execution::scan
