/*
 * Keeps variable bindings in a stack of maps: writes touch only the last frame, while lookups run
 * backwards and return a pointer into the stored map.
 */
#include "zql_shared/bindings.h"

#include <ranges>

namespace zelto::zql_shared {

void BindingsManager::set(std::string_view name, types::Value value) {
  if (frames_.empty()) frames_.emplace_back();
  Frame& top = frames_.back();
  // The transparent comparator lets `find` take the view directly; a string is built only for a
  // new name.
  if (auto it = top.find(name); it != top.end()) {
    it->second = std::move(value);
  } else {
    top.emplace(std::string(name), std::move(value));
  }
}

const types::Value* BindingsManager::get(std::string_view name) const {
  for (const Frame& f : std::views::reverse(frames_)) {
    if (auto it = f.find(name); it != f.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace zelto::zql_shared
