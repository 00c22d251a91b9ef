/*
 * Links two operators without a queue: each row sent becomes a direct call into the inline
 * operator that the sender owns, and the operator's answer travels straight back. The sender takes
 * its context and stop flag from the receiver it is built with, so the receiver has to exist
 * first.
 */
#include "zql/execution/serial_exchange.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "logging/log.h"
#include "zql/execution/execution_context.h"
#include "zql_parser/lexer/log_text.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution {

namespace {

constexpr std::string_view kTarget = "zql::exchange";

// Nothing is ever received through a serial link; asking is a fault of the caller, reported in
// band and logged with the statement it happened in, without its literals (as the visitor logs).
Error refusal(std::string_view text, const ExecutionContext& context) {
  Error err(zql_shared::EvalError::internal_execution_error(std::string(text)));
  ZLOG_INFO(kTarget, fmt::format("{} in statement", errors::log_text(err)),
            logging::schema_name("statement", zql_parser::without_literals(context.statement())));
  return err;
}

}  // namespace

SerialReceiver::SerialReceiver(std::shared_ptr<ExecutionContext> context)
    : context_(std::move(context)), stopped_(std::make_shared<std::atomic<bool>>(false)) {}

runtime::Task<exchange::ReceiveResult<value::Item, Error>> SerialReceiver::receive() {
  // The outer optional is filled and the error sits inside it, since an empty optional would read
  // as the end of the stream.
  co_return exchange::ReceiveResult<value::Item, Error>(std::in_place, std::unexpect,
                                              refusal("Serial receive() should never be called", *context_));
}

runtime::Task<exchange::ReceiveManyResult<Error>> SerialReceiver::receive_many(std::vector<value::Item>&, std::size_t) {
  co_return std::unexpected(refusal("Serial receive_many() should never be called", *context_));
}

SerialSender::SerialSender(std::unique_ptr<ExecutionOperator> inline_operator, const SerialReceiver& paired)
    : op_(std::move(inline_operator)), context_(paired.context_), stopped_(paired.stopped_) {}

SerialSender::~SerialSender() {
  // A moved-from sender holds a null op_, so only the current owner closes the operator.
  if (op_ && !closed_) close();
}

runtime::Task<exchange::SendOutcome> SerialSender::send(value::Item row) {
  if (closed_) co_return exchange::SendOutcome::Stopped;
  auto context = context_;
  co_return co_await op_->process_item(std::move(row), std::move(context));
}

runtime::Task<exchange::ErrorResult<Error>> SerialSender::error(Error err) {
  co_return co_await op_->process_error(std::move(err));
}

void SerialSender::close() {
  // Every call is forwarded; closed_ only turns away later rows and keeps the destructor from
  // closing again.
  op_->close();
  closed_ = true;
}

void SerialSender::stop() {
  // Set before the call, so the operator's stop already finds the link marked as stopped.
  stopped_->store(true, std::memory_order_release);
  op_->stop();
}

runtime::Task<exchange::SendOutcome> SerialSender::send_batch(std::vector<value::Item> rows) {
  for (auto& row : rows) {
    auto outcome = co_await send(std::move(row));
    // Reset ends the batch just as Stopped does, and the rows not yet sent are dropped with the
    // vector.
    if (outcome != exchange::SendOutcome::Delivered) co_return outcome;
  }
  co_return exchange::SendOutcome::Delivered;
}

}  // namespace zelto::zql::execution
