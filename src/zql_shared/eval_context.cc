#include "zql_shared/eval_context.h"

#include <mutex>

namespace zelto::zql_shared {

EvalContext::EvalContext(std::string request_id, std::string app_id, std::string start_time)
    : request_id_(std::move(request_id)), app_id_(std::move(app_id)), start_time_(std::move(start_time)) {}

std::optional<bool> EvalContext::match_in_list(std::uint64_t key, const types::Value& value) const {
  std::shared_lock lock(in_lists_lock_);
  if (!in_lists_) return std::nullopt;
  const auto it = in_lists_->find(key);
  if (it == in_lists_->end()) return std::nullopt;
  return it->second.contains(types::ValueOrd(value));
}

void EvalContext::add_in_list(std::uint64_t key, std::vector<types::Value> values) const {
  std::unordered_set<types::ValueOrd> set;
  set.reserve(values.size());
  for (auto& v : values) set.emplace(std::move(v));
  std::unique_lock lock(in_lists_lock_);
  if (!in_lists_) in_lists_.emplace();
  (*in_lists_)[key] = std::move(set);
}

}  // namespace zelto::zql_shared
