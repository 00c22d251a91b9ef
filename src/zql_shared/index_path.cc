/*
 * Builds index paths and answers questions about them through one uniform view, a span of
 * components. The factories pick which variant alternative is filled; apart from components(), the
 * functions here work on the span, so a TopLevel and a one-name Path behave alike in comparison,
 * coverage and printing. The spans point into the path itself and are valid only while it lives
 * unchanged.
 */
#include "zql_shared/index_path.h"

#include <algorithm>

namespace zelto::zql_shared {

IndexPath IndexPath::top_level(std::string field) {
  IndexPath p;
  // The alternative's index is what kind() casts to Kind, so 0 here and 1 in path() must match the
  // enumerators.
  p.v_.emplace<0>(std::move(field));
  return p;
}

IndexPath IndexPath::path(std::vector<std::string> components) {
  IndexPath p;
  p.v_.emplace<1>(std::move(components));
  return p;
}

IndexPath IndexPath::from_components(std::span<const std::string> components) {
  if (components.size() == 1) return top_level(components.front());
  return path(std::vector<std::string>(components.begin(), components.end()));
}

std::span<const std::string> IndexPath::components() const noexcept {
  // Views the stored string itself as a span of length one, without copying or allocating.
  if (const auto* s = std::get_if<0>(&v_)) return std::span<const std::string>(s, 1);
  return std::get<1>(v_);
}

bool IndexPath::is_id_path() const noexcept {
  auto c = components();
  return c.size() == 1 && c.front() == "_id";
}

bool IndexPath::starts_at_id() const noexcept {
  auto c = components();
  return !c.empty() && c.front() == "_id";
}

std::span<const std::string> IndexPath::id_subpath() const noexcept {
  auto c = components();
  // subspan(1) requires at least one element, so the empty path is returned as it is.
  return c.empty() ? c : c.subspan(1);
}

CrdtPath IndexPath::as_eval_args() const {
  CrdtPath out;
  for (const auto& c : components()) out.push_back(CrdtPathSegment{c, std::nullopt});
  return out;
}

std::string IndexPath::to_string() const {
  std::string out;
  bool first = true;
  for (const auto& c : components()) {
    if (!first) out += '.';
    first = false;
    out += '`';
    out += c;
    out += '`';
  }
  return out;
}

IndexPath IndexPath::join(const IndexPath& prefix, const IndexPath& relative) {
  // Both operands are flattened to components, and the result is a Path even when it has one name
  // or none.
  std::vector<std::string> parts(prefix.components().begin(), prefix.components().end());
  parts.insert(parts.end(), relative.components().begin(), relative.components().end());
  return path(std::move(parts));
}

bool IndexPath::covers(const IndexPath& other) const noexcept {
  auto mine = components();
  auto theirs = other.components();
  // The size test must come first: first(n) is only defined for n up to theirs.size(). {"a","b"}
  // against {"a"} stops at 2 <= 1.
  return mine.size() <= theirs.size() && std::ranges::equal(mine, theirs.first(mine.size()));
}

bool operator==(const IndexPath& a, const IndexPath& b) noexcept { return std::ranges::equal(a.components(), b.components()); }

// The kind plays no part, which keeps this consistent with operator==. Example of the order: {} <
// {"a"} < {"a","b"} < {"b"}.
std::strong_ordering operator<=>(const IndexPath& a, const IndexPath& b) noexcept {
  auto x = a.components();
  auto y = b.components();
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end(),
                                                [](const std::string& l, const std::string& r) {
                                                  // std::string compares as unsigned bytes.
                                                  return l.compare(r) <=> 0;
                                                });
}

}  // namespace zelto::zql_shared
