#include "zql/execution/execution_context.h"

#include "zql/request/request.h"
#include "zql/access/store_access.h"
#include "zql_shared/eval_context.h"

namespace zelto::zql::execution {

std::shared_ptr<ExecutionContext> ExecutionContext::create(std::shared_ptr<request::Request> request,
                                                           RequestIdentity identity,
                                                           std::shared_ptr<access::StoreAccess> store_access,
                                                           Options options) {
  std::shared_ptr<ExecutionContext> ctx(new ExecutionContext());
  if (!options.arguments.empty()) {
    ctx->arguments_ = std::make_shared<const types::Value::Object>(std::move(options.arguments));
  }
  // The evaluation context is the one reader of the app id and the start time: it takes them over.
  ctx->eval_context_ = std::make_shared<const zql_shared::EvalContext>(
      request::format_request_id(identity.uuid), std::move(identity.app_id), std::move(identity.start_time),
      ctx->arguments_);
  // The store access is not handed this evaluation context: it evaluates nothing itself, and the
  // operators evaluate with the context's own.
  ctx->request_ = std::move(request);
  ctx->identity_ = std::move(identity);
  ctx->store_access_ = std::move(store_access);
  ctx->batch_size_ = options.batch_size == 0 ? kDefaultBatchSize : options.batch_size;
  ctx->capacity_ = options.capacity == 0 ? kDefaultCapacity : options.capacity;
  ctx->feature_flags_ = options.feature_flags;
  return ctx;
}

ExecutionContext::~ExecutionContext() = default;

const types::Value::Object& ExecutionContext::arguments() const noexcept {
  static const types::Value::Object kNone;
  return arguments_ ? *arguments_ : kNone;
}

runtime::Task<void> ExecutionContext::add_warning(std::string text, types::Value value) {
  auto guard = co_await warnings_.lock();
  if (guard->size() < kMaxWarnings) {
    guard->push_back(Warning{std::move(text), std::move(value)});
  } else {
    warnings_not_kept_.fetch_add(1, std::memory_order_relaxed);
  }
}

runtime::Task<std::vector<Warning>> ExecutionContext::warnings() {
  auto guard = co_await warnings_.lock();
  co_return *guard;
}

runtime::Task<void> ExecutionContext::add_changed_ids(std::vector<types::DocumentId> ids) {
  auto guard = co_await changed_ids_.lock();
  for (auto& id : ids) guard->push_back(std::move(id));
}

runtime::Task<std::vector<types::DocumentId>> ExecutionContext::changed_ids() {
  auto guard = co_await changed_ids_.lock();
  co_return *guard;
}

std::optional<std::vector<types::DocumentId>> ExecutionContext::try_changed_ids() {
  auto guard = changed_ids_.try_lock();
  if (!guard) return std::nullopt;
  return **guard;
}

std::optional<std::vector<Warning>> ExecutionContext::try_warnings() {
  auto guard = warnings_.try_lock();
  if (!guard) return std::nullopt;
  return **guard;
}

}  // namespace zelto::zql::execution
