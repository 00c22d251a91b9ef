/*
 * Turns each input row into one count request to the store. The base loop hands a row to pass(),
 * which awaits the count, writes it into that same row and sends it on. The PassEnd that pass()
 * returns tells the loop whether the consumer is still owed an end of stream. A failed count puts
 * an error on the output in place of the row.
 */
#include "zql/execution/scan/count_scan.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/plan/scan/count_scan.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::count_scan";
constexpr std::string_view kCountScanName = "count_scan";

// The debug format quotes and escapes: c is logged as "c", and a line break inside a name cannot
// split the log entry.
std::string debug_text(std::string_view s) { return fmt::format("{:?}", s); }
}  // namespace

using exchange::SendOutcome;

// The base is initialised before the members, so node->id is read while node still holds the plan;
// node must not be null.
CountScanOperator::CountScanOperator(std::shared_ptr<const plan::count_scan::CountScanOperator> node,
                                     std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                                     ReceiverPtr input)
    : PassLoop(node->id, kCountScanName, kTarget, std::move(output), std::move(input), {.eos_restart_resets_input = true}),
      node_(std::move(node)),
      collection_(std::move(collection)) {}

runtime::Task<PassEnd> CountScanOperator::pass(value::Item row, const std::shared_ptr<ExecutionContext>& context,
                                               request::OpProfileData& profile) {
  profile.set_receiving();
  auto count = co_await collection_->collection_count(node_->filter);
  profile.set_executing();
  if (count) {
    // An alias that names an existing part replaces it: {"k":1} with alias k and count 7 goes out
    // as k=7. Without aliases the row leaves unchanged.
    for (const auto& alias : node_->count_aliases) row.set_value(alias, types::Value::u64(*count));
    profile.set_sending();
    auto outcome = co_await output().send(std::move(row));
    if (outcome == SendOutcome::Delivered) {
      profile.documents_out.fetch_add(1, std::memory_order_relaxed);
    } else if (outcome == SendOutcome::Reset) {
      // The consumer gave up this pass, so it must not get an end of stream for it; the loop goes
      // on with the next row.
      co_return PassEnd::Abandoned;
    }
    // Stopped: the end of stream is still attempted and fails, which ends the operator.
    co_return PassEnd::Complete;
  }
  // The request ends with an evaluation error that carries the store's own text; the pass still
  // ends with its end of stream.
  const auto* store = count.error().get_if<Error::Store>();
  // A store error contributes its bare text, any other error its full message, so the latter's own
  // prefix appears inside the new one.
  std::string failure = store != nullptr ? store->text : count.error().message();
  ZLOG_DEBUG(kTarget, "Count scan failed", logging::field("err", errors::log_text(count.error())),
             logging::schema_name("__self.plan.name", debug_text(node_->collection)),
             logging::field("context.request.id", debug_text(request::format_request_id(context->identity().uuid))));
  auto error = Error(zql_shared::EvalError::internal_execution_error(fmt::format("count scan failed: {}", failure)));
  (void)co_await send_error(output(), std::move(error), "Failed to send error: ", kTarget);
  co_return PassEnd::Complete;
}

}  // namespace zelto::zql::execution::scan
