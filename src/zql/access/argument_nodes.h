#pragma once
// A statement's arguments by name (`StoreAccess::Arguments`, the resolver's `Parameters`) are made
// and dropped once a call: the host's arguments decoded, and the map an UPDATE evaluates its
// assignments with. A thread keeps the emptied nodes of maps that ended on it for the next map.
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "zql/access/store_access.h"

namespace zelto::zql::access {

namespace detail {
using ArgumentNode = StoreAccess::Arguments::node_type;
inline constexpr std::size_t kKeptArgumentNodes = 8;
// A map emptied after its thread's nodes are gone (in a late destructor) frees its own.
inline thread_local bool t_argument_nodes_gone = false;
struct KeptArgumentNodes {
  std::vector<ArgumentNode> nodes;
  ~KeptArgumentNodes() { t_argument_nodes_gone = true; }
};
inline thread_local KeptArgumentNodes t_kept_argument_nodes;
}  // namespace detail

// Appends `name` and `value` after every key of `map`, which all sort before `name`, in a kept
// node of this thread where it has one.
inline void append_argument(StoreAccess::Arguments& map, std::string_view name, types::Value value) {
  if (detail::t_argument_nodes_gone || detail::t_kept_argument_nodes.nodes.empty()) {
    map.emplace_hint(map.end(), name, std::move(value));
    return;
  }
  auto& kept = detail::t_kept_argument_nodes.nodes;
  detail::ArgumentNode node = std::move(kept.back());
  kept.pop_back();
  node.key().assign(name);
  node.mapped() = std::move(value);
  map.insert(map.end(), std::move(node));
}

// Empties `map`, keeping up to 8 of its nodes a thread with their values dropped and freeing
// the rest.
inline void keep_argument_nodes(StoreAccess::Arguments& map) noexcept {
  if (!detail::t_argument_nodes_gone) {
    auto& kept = detail::t_kept_argument_nodes.nodes;
    try {
      if (kept.capacity() < detail::kKeptArgumentNodes) kept.reserve(detail::kKeptArgumentNodes);
    } catch (...) {
      map.clear();
      return;
    }
    while (!map.empty() && kept.size() < detail::kKeptArgumentNodes) {
      detail::ArgumentNode node = map.extract(map.begin());
      // The value goes now; the name's room stays for the next name.
      node.mapped() = types::Value::null();
      node.key().clear();
      kept.push_back(std::move(node));
    }
  }
  map.clear();
}

}  // namespace zelto::zql::access
