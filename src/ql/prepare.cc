/*
 * Checks every argument first and then copies the text from left to right, replacing placeholders
 * on the way. An argument that cannot be written as JSON is therefore refused even when the text
 * never names it.
 */
#include "ql/prepare.h"

#include <cmath>
#include <optional>

#include "types/value/value_json.h"

namespace zelto::ql::prepare {
namespace {

constexpr std::string_view kPlaceholder = "$args.";

bool continues_name(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool finite_throughout(const types::Value& v) {
  if (const double* x = v.if_f64()) return std::isfinite(*x);
  if (const auto* a = v.if_array()) {
    for (const auto& e : *a)
      if (!finite_throughout(e)) return false;
  }
  if (const auto* o = v.if_object()) {
    for (const auto& [k, e] : *o)
      if (!finite_throughout(e)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, errors::Error> prepare(std::string_view text, const Arguments& arguments) {
  // Holds each argument's JSON text from its first use, so repeated placeholders render it once.
  // The keys view names owned by `arguments`, which outlives the map.
  std::map<std::string_view, std::string> json;
  for (const auto& [name, value] : arguments) {
    if (!finite_throughout(value))
      return std::unexpected(errors::Error::query_args_error("argument '" + name + "' holds a float that is not finite"));
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Has to come before the placeholder test: a backslash copied as an ordinary character would
    // leave the `$args.` after it to be replaced.
    if (text[i] == '\\' && text.substr(i + 1).starts_with(kPlaceholder)) {
      out += kPlaceholder;
      i += 1 + kPlaceholder.size();
      continue;
    }
    if (text.substr(i).starts_with(kPlaceholder)) {
      const std::string_view after = text.substr(i + kPlaceholder.size());
      const std::string* best = nullptr;
      for (const auto& [name, value] : arguments) {
        if (!after.starts_with(name)) continue;
        if (name.size() < after.size() && continues_name(after[name.size()]) && (name.empty() || continues_name(name.back())))
          continue;
        // Two different names that both start `after` differ in length, so there are no ties to
        // settle.
        if (!best || name.size() > best->size()) best = &name;
      }
      if (best) {
        auto [it, fresh] = json.try_emplace(*best);
        if (fresh) it->second = types::to_json_string(arguments.find(*best)->second);
        out += it->second;
        i += kPlaceholder.size() + best->size();
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

}  // namespace zelto::ql::prepare
