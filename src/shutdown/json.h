#pragma once
// Shutdown of JSON values: a JSON value is plain (nested arrays and objects are not walked);
// a JSON object map is walked entry by entry as (key, value) pairs in ascending byte-wise key
// order, like an ordered map. Include where a component holding JSON is shut down (the user
// links Boost::json).

#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "shutdown/shutdown.h"

namespace zelto::shutdown {

template <>
struct IsPlain<boost::json::value> : std::true_type {};
template <>
struct IsPlain<boost::json::string> : std::true_type {};

template <>
struct ShutdownTraits<boost::json::object> {
  static Task<Residue> shutdown(const boost::json::object& object) {
    std::vector<const boost::json::key_value_pair*> entries;
    entries.reserve(object.size());
    for (const auto& entry : object) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
      return a->key() < b->key();  // string_view comparison is byte-wise
    });
    std::vector<Residue> items;
    for (const auto* entry : entries) {
      const std::string_view key = entry->key();
      items.push_back(co_await shutdown_fields(key, entry->value()));
    }
    co_return make_list(std::move(items));
  }
};

}  // namespace zelto::shutdown
