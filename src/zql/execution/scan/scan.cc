#include "zql/execution/scan/scan.h"

#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.h"
#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/plan/scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::scan";
constexpr std::string_view kName = "scan";
constexpr std::string_view kForwardFailed = "Failed to forward error: ";

// How one pass over the collection ended.
enum class PassEnd {
  // The store stream ended, or the consumer stopped: the end of stream is due.
  Complete,
  // The consumer asked for a restart; the pass gets no end of stream.
  Abandoned,
  // An error went downstream and the operator is done.
  Failed,
};
}  // namespace

using exchange::SendOutcome;

ScanOperator::ScanOperator(std::shared_ptr<const plan::scan::ScanOperator> node,
                           std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input)
    : node_(std::move(node)), collection_(std::move(collection)), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<void> ScanOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  std::vector<value::ScanItem> scan_batch;
  scan_batch.reserve(kScanBatch);
  bool eos_sent = false;
  const bool closed_at_start = input_->is_closed();
  for (;;) {
    profile->set_receiving();
    auto next = co_await next_row(*output_, *input_, budget_, *profile, kTarget);
    if (!next) break;
    const value::Item current = std::move(*next);
    if (!current.is_eos() && !closed_at_start) profile->documents_in.fetch_add(1, std::memory_order_relaxed);

    eos_sent = false;
    profile->set_receiving();
    auto opened = co_await collection_->collection_scan(node_->scan);
    profile->set_executing();
    if (!opened) {
      bool delivered = co_await send_error(*output_, std::move(opened.error()), kForwardFailed, kTarget);
      if (delivered) {
        output_->close();
      } else {
        end_without_consumer(*output_, *input_);
      }
      profile->set_idle();
      co_return;
    }

    PassEnd end = PassEnd::Complete;
    {
      StoreStream<access::ScanReceiver> store(std::move(*opened));
      for (;;) {
        profile->set_receiving();
        scan_batch.clear();
        auto answer = co_await store->receive_many(scan_batch, kScanBatch);
        bool done = false;
        for (auto& item : scan_batch) {
          auto heartbeat_yields = output_->heartbeat_yields();
          auto sender_yields = output_->yields();
          auto store_yields = store->yields();
          co_await budget_.check_budget(*profile, heartbeat_yields, sender_yields, store_yields);
          value::Item row = current;
          // An item whose id cannot be a row id still goes out; the row keeps the id it had.
          (void)row.set_scan_item(node_->alias, std::move(item));
          profile->set_sending();
          auto outcome = co_await output_->send(std::move(row));
          if (outcome == SendOutcome::Delivered) {
            profile->documents_out.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
          if (outcome == SendOutcome::Reset) {
            input_->reset();
            end = PassEnd::Abandoned;
          }
          // Stopped: the end of stream is still attempted and fails, which ends the operator.
          done = true;
          break;
        }
        scan_batch.clear();
        if (done) break;
        if (!answer) {
          bool delivered = co_await send_error(*output_, std::move(answer.error()), kForwardFailed, kTarget);
          if (delivered) {
            output_->close();
          } else {
            end_without_consumer(*output_, *input_);
          }
          end = PassEnd::Failed;
          break;
        }
        if (!*answer) break;  // the store stream ended
      }
    }
    if (end == PassEnd::Failed) {
      profile->set_idle();
      co_return;
    }
    if (end == PassEnd::Abandoned) continue;

    eos_sent = true;
    auto outcome = co_await output_->send(value::Item::new_eos());
    if (outcome == SendOutcome::Stopped) {
      ZLOG_DEBUG(kTarget, "Failed to send EOS");
      ZLOG_DEBUG(kTarget, "Failed to send EOS item");
      break;
    }
    output_->reset();
  }
  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent, kName, kTarget);
}

}  // namespace zelto::zql::execution::scan
