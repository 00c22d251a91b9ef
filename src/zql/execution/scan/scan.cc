#include "zql/execution/scan/scan.h"

#include <optional>
#include <string_view>
#include <variant>
#include <utility>

#include "zql/access/collection_access.h"
#include "zql/execution/execution_context.h"
#include "zql/request/request.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/plan/scan/scan.h"
#include "zql/value/item.h"

namespace zelto::zql::execution::scan {

namespace {
constexpr std::string_view kTarget = "zql::execution::scan";
constexpr std::string_view kScanName = "scan";
}  // namespace

using exchange::SendOutcome;

ScanOperator::ScanOperator(std::shared_ptr<const plan::scan::ScanOperator> node,
                           std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input)
    // The end of stream arriving as input is not special here: it runs a pass too.
    : PassLoop(node->id, kScanName, kTarget, std::move(output), std::move(input), {.forward_input_eos = false}),
      node_(std::move(node)),
      collection_(std::move(collection)) {
  batch_.reserve(kScanBatch);
}

const access::ScanDescriptor& ScanOperator::scan_of(const ExecutionContext* context) {
  if (!scan_chosen_) {
    scan_chosen_ = true;
    if (context != nullptr) bound_scan_ = with_bound_parameters(node_->scan, context->arguments());
  }
  return bound_scan_ ? *bound_scan_ : node_->scan;
}

runtime::Task<PassEnd> ScanOperator::pass(value::Item current, const std::shared_ptr<ExecutionContext>& context,
                                          request::OpProfileData& profile) {
  profile.set_receiving();
  auto opened = co_await collection_->collection_scan(scan_of(context.get()));
  profile.set_executing();
  if (!opened) {
    co_await fail(std::move(opened.error()));
    co_return PassEnd::Failed;
  }
  StoreStream<access::ScanReceiver> store(std::move(*opened));
  for (;;) {
    profile.set_receiving();
    batch_.clear();
    auto answer = co_await store->receive_many(batch_, kScanBatch);
    for (auto& item : batch_) {
      co_await check_budget(profile, store->yields());
      value::Item row = current;
      // An item whose id cannot be a row id still goes out; the row keeps the id it had.
      (void)row.set_scan_item(node_->alias, std::move(item));
      profile.set_sending();
      auto outcome = co_await output().send(std::move(row));
      if (outcome == SendOutcome::Delivered) {
        profile.documents_out.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      batch_.clear();
      // Stopped: the end of stream is still attempted and fails, which ends the operator.
      co_return outcome == SendOutcome::Reset ? PassEnd::Abandoned : PassEnd::Complete;
    }
    batch_.clear();
    if (!answer) {
      co_await fail(std::move(answer.error()));
      co_return PassEnd::Failed;
    }
    if (!*answer) co_return PassEnd::Complete;  // the store stream ended
  }
}

}  // namespace zelto::zql::execution::scan
