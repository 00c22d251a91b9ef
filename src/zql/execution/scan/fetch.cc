#include "zql/execution/scan/fetch.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "runtime/select.h"
#include "utils/task_executor.h"
#include "zql/access/collection_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/scan/scan_support.h"
#include "zql/plan/scan/fetch.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::scan {

namespace {

constexpr std::string_view kTarget = "zql::execution::fetch";
constexpr std::string_view kFetchName = "fetch";
constexpr std::string_view kForwardFailed = "Failed to forward error: ";

using Documents = std::expected<std::vector<value::ScanItem>, errors::Error>;

runtime::Task<Documents> read_documents(std::shared_ptr<access::CollectionAccess> collection,
                                        std::vector<types::Value> ids) {
  co_return co_await collection->get_by_id(std::move(ids));
}

// The running store call of one batch. It runs as a task beside the operator's own, in a span of
// its own linked to the operator's, so that input keeps arriving meanwhile; the handle is scoped:
// a call the operator lets go of without its answer is aborted.
class StoreCall {
 public:
  static constexpr std::string_view kTaskName = "query_engine_fetch_store";

  StoreCall(std::shared_ptr<access::CollectionAccess> collection, std::vector<types::Value> ids)
      : handle_(utils::TaskExecutor::current().spawn_scoped(utils::TaskSpan::named(kTaskName),
                                                            read_documents(std::move(collection), std::move(ids)))) {}
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  bool is_finished() const { return handle_.is_finished(); }
  // Waits for the call's end; safe to abandon. Only one join may ever complete.
  runtime::Task<std::expected<Documents, utils::KronTaskError>> join() { return handle_.join(); }
  // The answer as the operator sees it; a call that did not complete is an internal error.
  static Documents take(std::expected<Documents, utils::KronTaskError> joined) {
    if (joined) return std::move(*joined);
    return std::unexpected(Error(zql_shared::EvalError::internal_execution_error("fetch store call did not complete")));
  }

 private:
  utils::KronTaskHandle<Documents> handle_;
};

}  // namespace

using exchange::SendOutcome;

FetchOperator::FetchOperator(std::shared_ptr<const plan::fetch::FetchOperator> node,
                             std::shared_ptr<access::CollectionAccess> collection, SenderPtr output, ReceiverPtr input)
    : ScanLoop(node->id, kFetchName, kTarget, std::move(output), std::move(input)),
      node_(std::move(node)),
      collection_(std::move(collection)) {}

runtime::Task<bool> FetchOperator::run(const std::shared_ptr<ExecutionContext>& context,
                                       request::OpProfileData& profile) {
  profile.set_executing();
  const std::size_t batch_size = context->batch_size();
  const std::string& alias = node_->alias;
  bool input_ended = false;
  bool eos_received = false;
  bool reset_pending = false;
  // Whether this pass took any row: an input that closes without an end of stream still owes
  // the consumer the end of a pass that had rows, whether or not they are all delivered yet.
  bool rows_in_pass = false;

  for (;;) {
    // The loop's head: take input while there is room for it.
    bool receive = true;
    if (reset_pending) {
      pending_.clear();
      reset_pending = input_ended = eos_received = rows_in_pass = false;
    } else if (input_ended) {
      receive = false;
    }
    if (receive && pending_.size() < batch_size) {
      const std::size_t n = std::min(batch_size - pending_.size(), kReceiveChunk);
      std::vector<value::Item> chunk;
      chunk.reserve(n);
      profile.set_receiving();
      auto got = co_await input().receive_many(chunk, n);
      profile.set_executing();
      if (output().maybe_reset()) {
        input().reset();
        reset_pending = true;
        continue;
      }
      if (!got) {
        (void)co_await send_error(output(), std::move(got.error()), kForwardFailed, kTarget);
        break;
      }
      if (!*got) input_ended = true;
      co_await check_budget(profile, input().yields());
      bool stopped = false;
      for (auto& row : chunk) {
        if (output().is_stopped()) {
          stopped = true;
          break;
        }
        if (output().maybe_reset()) {
          input().reset();
          reset_pending = true;
          break;
        }
        if (row.is_eos()) {
          eos_received = input_ended = true;
          continue;
        }
        profile.documents_in.fetch_add(1, std::memory_order_relaxed);
        rows_in_pass = true;
        pending_.push_back(std::move(row));
      }
      if (stopped) break;
      if (reset_pending) continue;
    }

    // A batch.
    if (pending_.empty()) {
      if (!eos_received && !(input_ended && rows_in_pass)) break;
      if (!co_await end_pass(profile)) break;
      reset_pending = true;
      continue;
    }
    std::vector<value::Item> batch = std::move(pending_);
    pending_ = {};
    std::vector<types::Value> ids;
    ids.reserve(batch.size());
    for (const auto& row : batch) ids.push_back(row.id_as_value_for(alias));
    profile.set_store_executing();
    StoreCall call(collection_, std::move(ids));

    // Receive the next batch's rows while the store works, its answer taking precedence.
    std::optional<Documents> answer;
    bool abandoned = false;
    bool finish = false;
    while (!input_ended && pending_.size() < batch_size && !call.is_finished()) {
      auto joining = call.join();
      auto receiving = input().receive();
      auto first = co_await runtime::select(std::move(joining), std::move(receiving));
      if (first.first) answer = call.take(std::move(*first.first));
      if (!first.second) continue;
      // A row taken by the receive is never dropped, even when the store answered too.
      auto received = std::move(*first.second);
      profile.set_receiving();
      if (received && !received->has_value()) {
        (void)co_await send_error(output(), std::move(received->error()), kForwardFailed, kTarget);
        input_ended = true;
      } else if (output().is_stopped()) {
        input_ended = true;
      } else if (output().maybe_reset()) {
        input().reset();
        reset_pending = true;
        abandoned = true;
      } else if (!received) {
        input_ended = true;
        profile.set_store_executing();
      } else {
        co_await check_budget(profile, input().yields());
        value::Item row = std::move(**received);
        if (row.is_eos()) {
          input_ended = true;
        } else {
          profile.documents_in.fetch_add(1, std::memory_order_relaxed);
          rows_in_pass = true;
          pending_.push_back(std::move(row));
        }
        profile.set_store_executing();
      }
      if (abandoned || answer) break;
    }
    // Dropping the call without its answer aborts it.
    if (abandoned) continue;
    if (!answer) {
      auto joined = co_await call.join();
      answer = call.take(std::move(joined));
    }
    profile.set_executing();

    if (!*answer) {
      bool delivered = co_await send_error(output(), std::move(answer->error()), kForwardFailed, kTarget);
      if (delivered) output().close();
      break;
    }

    // The store answers in the order of the ids, so one forward walk pairs documents and rows.
    std::size_t cursor = 0;
    for (auto& document : **answer) {
      const types::Value id = document.id_as_value();
      while (cursor < batch.size() && !(batch[cursor].id_as_value_for(alias) == id)) ++cursor;
      if (cursor == batch.size()) {
        std::string text = fmt::format("Fetch result not in input: {}", document.debug_string());
        ZLOG_DEBUG(kTarget, "Fetch result not in input", logging::redacted("document", text));
        auto error = Error(zql_shared::EvalError::internal_execution_error(std::move(text)));
        bool delivered = co_await send_error(output(), std::move(error), "Failed to send error: ", kTarget);
        if (delivered) output().close();
        finish = true;
        break;
      }
      value::Item row = std::move(batch[cursor++]);
      (void)row.set_scan_item(alias, std::move(document));
      profile.set_sending();
      auto outcome = co_await output().send(std::move(row));
      if (outcome == SendOutcome::Delivered) {
        profile.documents_out.fetch_add(1, std::memory_order_relaxed);
        co_await check_budget(profile, input().yields());
        continue;
      }
      if (outcome == SendOutcome::Reset) {
        input().reset();
        reset_pending = true;
        abandoned = true;
      } else {
        finish = true;
      }
      break;
    }
    if (finish) break;
    if (abandoned) continue;
    if (input_ended && pending_.empty()) {
      if (!co_await end_pass(profile)) break;
      reset_pending = true;
    }
  }
  co_return true;
}

}  // namespace zelto::zql::execution::scan
