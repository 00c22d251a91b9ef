// The per-request evaluation state shared by every evaluator and function call of one ZQL
// request. Only what the operators use is declared here: the IN-list cache.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "types/value/value.h"
#include "types/value/value_ord.h"

namespace zelto::zql_shared {

class EvalContext {
 public:
  EvalContext(std::string request_id, std::string app_id, std::string start_time);

  // Whether the set stored under `key` holds a value equal to `value` (numbers by numeric
  // value); nothing when no set is stored under the key. Only lists that are the same for every
  // row of the request (constants, parameters) may be stored: the caller decides.
  std::optional<bool> match_in_list(std::uint64_t key, const types::Value& value) const;
  // Stores the set of `values` under `key`, replacing any set stored there.
  void add_in_list(std::uint64_t key, std::vector<types::Value> values) const;

 private:
  std::string request_id_, app_id_, start_time_;
  mutable std::shared_mutex in_lists_lock_;
  mutable std::optional<std::unordered_map<std::uint64_t, std::unordered_set<types::ValueOrd>>> in_lists_;
};

}  // namespace zelto::zql_shared
