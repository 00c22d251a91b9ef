/*
 * Runs a remote statement once per input row and joins each returned document to a copy of that
 * row. The outer loop reads the input, applies the node filter and opens the remote stream; the
 * inner loop drains that stream into the output. A cycle that runs to its end sends an end of
 * stream and then resets the output for the next one. `eos_sent` carries across the loop and tells
 * finish_operator whether the latest cycle was ended. Remote failures skip finish_operator,
 * because finish_on_remote_error has already closed the output and stopped the input.
 */
#include "zql/execution/modification/remote_query_scan.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "logging/log.h"
#include "zql/access/remote_node_access.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/execution/operator_protocol.h"
#include "zql/execution/modification/remote_node.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/modification/remote_query_scan.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::modification {

namespace {

constexpr std::string_view kTarget = "zql::execution::modification::remote_query_scan";
constexpr std::string_view kRemoteQueryScanName = "remote_query_scan";

using exchange::SendOutcome;
using types::Value;

// What ends a cycle's streaming.
enum class CycleEnd { NextRow, Finish, Closed };

}  // namespace

RemoteQueryScanOperator::RemoteQueryScanOperator(
    std::shared_ptr<const plan::remote_query_scan::RemoteQueryScanOperator> node,
    std::shared_ptr<access::RemoteNodeAccess> remote, SenderPtr output, ReceiverPtr input)
    : node_(std::move(node)), remote_(std::move(remote)), output_(std::move(output)), input_(std::move(input)) {}

runtime::Task<void> RemoteQueryScanOperator::execute(std::shared_ptr<ExecutionContext> context) {
  auto profile = context->request()->get_op_profile(node_->id);
  profile->set_executing();
  const auto* remote = node_->scan.operation.if_remote_query();
  if (remote == nullptr) {
    ZLOG_DEBUG(kTarget, "Invalid descriptor for remote query scan",
               logging::redacted("desc", node_->scan),
               logging::field("context.request.id", request::format_request_id(context->identity().uuid)));
    auto error = Error(zql_shared::EvalError::internal_execution_error("invalid scan descriptor"));
    auto sent = co_await output_->error(std::move(error));
    // The output is closed only when the error got through; a refused error is logged and the
    // output is left open, while the input is stopped either way.
    if (sent) {
      output_->close();
    } else {
      ZLOG_DEBUG(kTarget, fmt::format("Failed to send error: {}", sent.error() ? errors::log_text(*sent.error())
                                                                              : std::string("(error unavailable)")));
    }
    // Nothing of the input will be read.
    input_->stop();
    profile->set_idle();
    co_return;
  }

  const std::string label = node_label(remote->node);
  const auto filter = remote->node_filter;
  // Sampled once, before the first receive: rows of an input that was already closed here are left
  // out of documents_in for the whole run.
  const bool input_closed_at_start = input_->is_closed();
  bool eos_sent = false;

  for (;;) {
    profile->set_receiving();
    auto received = co_await input_->receive();
    profile->set_executing();
    // The stop is looked at before the received value, so a row or an error that arrives after the
    // consumer has gone is dropped, not forwarded.
    if (output_->is_stopped()) break;
    if (!received) break;
    if (!received->has_value()) {
      co_await forward_error(*output_, std::move(received->error()), kTarget);
      break;
    }
    value::Item row = std::move(**received);
    {
      auto heartbeat_yields = output_->heartbeat_yields();
      auto sender_yields = output_->yields();
      auto receiver_yields = input_->yields();
      co_await budget_.check_budget(*profile, heartbeat_yields, sender_yields, receiver_yields);
    }
    if (!row.is_eos() && !input_closed_at_start) profile->documents_in.fetch_add(1, std::memory_order_relaxed);
    eos_sent = false;

    if (row.is_eos()) {
      // Set before the send, so a consumer that stops on this very item does not count as a
      // missing end of stream.
      eos_sent = true;
      auto outcome = co_await output_->send(std::move(row));
      if (outcome == SendOutcome::Stopped) {
        ZLOG_DEBUG(kTarget, "Failed to forward EOS");
        break;
      }
      // Readies the output for another cycle after an end of stream. Two input rows and an EOS
      // thus lead to three resets: one per cycle and one for the forwarded item.
      output_->reset();
      continue;
    }

    if (filter) {
      // The filter sees the row with the node's label under the alias: {"_node": label}.
      value::Item probe = row;
      // Set on a copy, so the label stays out of the emitted rows, which start from `row`.
      probe.set_value(node_->alias, Value(Value::Object{{"_node", Value(label)}}));
      auto document = async_expression::document_of(probe);
      bool passes = co_await node_filter_passes(*filter, document, context, *profile, kTarget);
      if (!passes) {
        // A node left out still makes a cycle, only an empty one: the consumer gets one end of
        // stream for this input row and no call is made.
        eos_sent = true;
        auto outcome = co_await output_->send(value::Item::new_eos());
        if (outcome == SendOutcome::Stopped) {
          ZLOG_DEBUG(kTarget, "Failed to send EOS");
          ZLOG_DEBUG(kTarget, "Failed to send EOS item");
          break;
        }
        output_->reset();
        continue;
      }
    }

    profile->set_receiving();
    auto request_id = request::format_request_id(context->identity().uuid);
    auto opened = co_await remote_->execute_remote(std::move(request_id), node_->scan);
    profile->set_executing();
    if (!opened) {
      co_await finish_on_remote_error(*output_, *input_, std::move(opened.error()), *profile, kTarget);
      co_return;
    }
    access::ScanReceiverPtr stream = std::move(*opened);

    CycleEnd end = CycleEnd::NextRow;
    for (;;) {
      profile->set_receiving();
      auto next = co_await stream->receive();
      {
        auto heartbeat_yields = output_->heartbeat_yields();
        auto sender_yields = output_->yields();
        auto receiver_yields = stream->yields();
        co_await budget_.check_budget(*profile, heartbeat_yields, sender_yields, receiver_yields);
      }
      if (!next) {
        stream->stop();
        eos_sent = true;
        auto outcome = co_await output_->send(value::Item::new_eos());
        if (outcome == SendOutcome::Stopped) {
          ZLOG_DEBUG(kTarget, "Failed to send EOS");
          ZLOG_DEBUG(kTarget, "Failed to send EOS item");
          end = CycleEnd::Finish;
        } else {
          output_->reset();
        }
        break;
      }
      // An error inside the stream ends the whole operator, not only this cycle, and no end of
      // stream follows it.
      if (!next->has_value()) {
        stream->stop();
        co_await finish_on_remote_error(*output_, *input_, std::move(next->error()), *profile, kTarget);
        end = CycleEnd::Closed;
        break;
      }
      value::ScanItem document = std::move(**next);
      if (auto refused = refuse_remote_row(document)) {
        stream->stop();
        co_await finish_on_remote_error(*output_, *input_, std::move(*refused), *profile, kTarget);
        end = CycleEnd::Closed;
        break;
      }
      // Copied, not moved, because the same input row is needed for the next document: one row and
      // two documents give two items.
      value::Item emitted = row;
      if (auto set = emitted.set_scan_item(node_->alias, std::move(document)); !set) {
        stream->stop();
        auto error = Error(value::id_eval_error(set.error()));
        co_await finish_on_remote_error(*output_, *input_, std::move(error), *profile, kTarget);
        end = CycleEnd::Closed;
        break;
      }
      profile->set_sending();
      auto outcome = co_await output_->send(std::move(emitted));
      if (outcome == SendOutcome::Delivered) {
        profile->documents_out.fetch_add(1, std::memory_order_relaxed);
        profile->set_executing();
        continue;
      }
      stream->stop();
      // A reset abandons the cycle without an end of stream. It is passed up to the input, and
      // `end` stays NextRow, so the outer loop goes on to receive another row.
      if (outcome == SendOutcome::Reset) {
        input_->reset();
      } else {
        end = CycleEnd::Finish;
      }
      break;
    }
    if (end == CycleEnd::Closed) co_return;
    if (end == CycleEnd::Finish) break;
  }

  profile->set_idle();
  co_await finish_operator(*output_, *input_, eos_sent, kRemoteQueryScanName, kTarget);
}

}  // namespace zelto::zql::execution::modification
