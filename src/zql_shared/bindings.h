// The variables that array searches and array and object transforms bind while they run: a
// stack of frames, innermost on top, owned by one evaluator. A name is looked up from the top
// frame down, so an inner variable hides an outer one of the same name until its frame is
// popped, and outer variables stay visible to inner expressions.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "types/value/value.h"

namespace zelto::zql_shared {

class BindingsManager {
 public:
  // Starts with no frame at all.
  BindingsManager() = default;

  void push() { frames_.emplace_back(); }
  // Drops the top frame and its values; nothing on an empty stack.
  void pop() {
    if (!frames_.empty()) frames_.pop_back();
  }

  // Binds `name` in the top frame (making a first frame on an empty stack), replacing an earlier
  // binding of the name in that frame only. Values handed out by get() for the replaced binding
  // are no longer valid.
  void set(std::string_view name, types::Value value);
  void set_str(std::string_view name, std::string_view text) { set(name, types::Value(std::string(text))); }
  void set_usize(std::string_view name, std::size_t number) { set(name, types::Value::u64(number)); }

  // The value bound to `name` in the highest frame that binds it; null when none does. Valid
  // until that frame is changed or popped.
  const types::Value* get(std::string_view name) const;

  std::size_t depth() const noexcept { return frames_.size(); }

 private:
  using Frame = std::map<std::string, types::Value, std::less<>>;
  std::vector<Frame> frames_;
};

}  // namespace zelto::zql_shared
