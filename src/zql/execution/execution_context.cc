#include "zql/execution/execution_context.h"

#include <boost/asio/recycling_allocator.hpp>

#include "zql/request/request.h"
#include "zql/access/store_access.h"
#include "zql_shared/eval_context.h"

namespace zelto::zql::execution {

std::shared_ptr<ExecutionContext> ExecutionContext::create(std::shared_ptr<request::Request> request,
                                                           RequestIdentity identity,
                                                           std::shared_ptr<access::StoreAccess> store_access,
                                                           Options options) {
  auto ctx = create(std::move(request), std::move(store_access), std::move(options));
  // The identity given stands in for the request's: the evaluation context takes over its app id
  // and start time, and the statement is its own.
  ctx->eval_context_ = std::make_shared<const zql_shared::EvalContext>(
      request::format_request_id(identity.uuid), std::move(identity.app_id), std::move(identity.start_time),
      ctx->arguments_);
  ctx->identity_ = std::move(identity);
  ctx->statement_of_request_ = false;
  return ctx;
}

std::shared_ptr<ExecutionContext> ExecutionContext::create(std::shared_ptr<request::Request> request,
                                                           std::shared_ptr<access::StoreAccess> store_access,
                                                           Options options) {
  // Both blocks from the thread's recycling cache, like the request's frames: one is made and let
  // go with every statement.
  auto ctx = std::allocate_shared<ExecutionContext>(boost::asio::recycling_allocator<ExecutionContext>(), Key{});
  // The arguments and the evaluation context that reads them, made together: the context points
  // at the arguments beside it without owning them, and both live as long as either is held.
  struct Evaluation {
    Evaluation(types::Value::Object given, zql_shared::EvalContext::Identity identity)
        : arguments(std::move(given)),
          eval(std::move(identity), arguments.empty() ? nullptr
                                                      : std::shared_ptr<const types::Value::Object>(
                                                            std::shared_ptr<const void>(), &arguments)) {}
    const types::Value::Object arguments;
    const zql_shared::EvalContext eval;
  };
  const bool has_arguments = !options.arguments.empty();
  auto evaluation = std::allocate_shared<const Evaluation>(
      boost::asio::recycling_allocator<Evaluation>(), std::move(options.arguments),
      zql_shared::EvalContext::Identity{request->id(), request->shared_database_id(), request->start_millis()});
  if (has_arguments) ctx->arguments_ = std::shared_ptr<const types::Value::Object>(evaluation, &evaluation->arguments);
  const zql_shared::EvalContext* eval = &evaluation->eval;
  ctx->eval_context_ = std::shared_ptr<const zql_shared::EvalContext>(std::move(evaluation), eval);
  ctx->identity_.uuid = request->id();
  ctx->statement_of_request_ = true;
  ctx->request_ = std::move(request);
  // The store access is not handed the evaluation context: it evaluates nothing itself, and the
  // operators evaluate with the context's own.
  ctx->store_access_ = std::move(store_access);
  ctx->batch_size_ = options.batch_size == 0 ? kDefaultBatchSize : options.batch_size;
  ctx->capacity_ = options.capacity == 0 ? kDefaultCapacity : options.capacity;
  ctx->feature_flags_ = options.feature_flags;
  return ctx;
}

ExecutionContext::~ExecutionContext() = default;

const std::string& ExecutionContext::statement() const noexcept {
  return statement_of_request_ ? request_->text() : identity_.statement;
}

const types::Value::Object& ExecutionContext::arguments() const noexcept {
  static const types::Value::Object kNone;
  return arguments_ ? *arguments_ : kNone;
}

runtime::Task<void> ExecutionContext::add_warning(std::string text, types::Value value) {
  std::lock_guard lock(lists_mutex_);
  if (warnings_.size() < kMaxWarnings) {
    warnings_.push_back(Warning{std::move(text), std::move(value)});
  } else {
    warnings_not_kept_.fetch_add(1, std::memory_order_relaxed);
  }
  co_return;
}

runtime::Task<std::vector<Warning>> ExecutionContext::warnings() {
  std::lock_guard lock(lists_mutex_);
  co_return warnings_;
}

runtime::Task<void> ExecutionContext::add_changed_ids(std::vector<types::DocumentId> ids) {
  std::lock_guard lock(lists_mutex_);
  for (auto& id : ids) changed_ids_.push_back(std::move(id));
  co_return;
}

runtime::Task<std::vector<types::DocumentId>> ExecutionContext::changed_ids() {
  std::lock_guard lock(lists_mutex_);
  co_return changed_ids_;
}

ExecutionContext::Lists ExecutionContext::lists() {
  std::lock_guard lock(lists_mutex_);
  return Lists{changed_ids_, warnings_};
}

}  // namespace zelto::zql::execution
