/*
 * Lines up one leaf's spans with an index's keys, counts the ORDER BY terms a scan of that index
 * leaves unsorted, and prices the pairing. spans_for_desc decides whether the index can serve the
 * leaf at all and yields the key range, while cost() works from a candidate's fields afresh on
 * each call. Much of the logic turns on MISSING: a key whose include_missing is false belongs to
 * an index that lacks some documents, so it needs a span that rules those documents out.
 */
#include "zql/planner/index/candidate.h"

#include <algorithm>
#include <fmt/format.h>
#include <type_traits>
#include <variant>

#include "logging/log.h"

namespace zelto::zql::planner::rule_based {

using zql_shared::IndexDescriptor;
using zql_shared::IndexKey;
using zql_shared::ScalarExpr;
using Kind = access::SpanBound::Kind;

namespace {

bool is_missing_expr(const ScalarExpr& e) { return e.get_if<ScalarExpr::Missing>() != nullptr; }

bool is_null_literal(const ScalarExpr& e) {
  const auto* lit = e.get_if<ScalarExpr::Literal>();
  return lit && lit->value.is_null();
}

// Whether `span` restricts a key whose index leaves MISSING out, to values that index holds: an
// unbounded span restricts nothing, and a span starting at MISSING or just after NULL holds only
// entries such an index lacks.
bool usable_without_missing(const PlannedSpan& s) {
  if (s.is_unbounded()) return false;
  if (!s.low.is_unbounded() && is_missing_expr(s.low.value)) return false;
  if (s.low.kind == Kind::Excluded && is_null_literal(s.low.value)) return false;
  return true;
}

// Whether the span holds no MISSING: its intersection with [MISSING, MISSING] is empty.
bool excludes_missing(const PlannedSpan& s) {
  const PlannedSpan missing{access::SpanBound::included(ScalarExpr::Missing{}),
                            access::SpanBound::included(ScalarExpr::Missing{})};
  // MISSING sorts after every value, so [1, 5] passes here, while [1, +inf) still reaches MISSING
  // and fails.
  return !s.intersect(missing).has_value();
}

const PlannedSpan* find_span(const SpanMap& leaf, const zql_shared::IndexPath& path) {
  const auto it = leaf.find(path);
  return it == leaf.end() ? nullptr : &it->second;
}

// With `withheld`, a bound's value is a user's literal and shows as [REDACTED]; its side and
// whether it is included stay.
void append_bound(std::string& out, const access::SpanBound& b, bool low, bool withheld = false) {
  // An open side returns before its value is read, so it prints as an infinity even in withheld
  // text.
  if (b.is_unbounded()) {
    out += low ? "(-inf" : "+inf)";
    return;
  }
  const bool included = b.kind == Kind::Included;
  if (low) out += included ? "[" : "(";
  out += withheld ? std::string(logging::kRedacted) : b.value.to_string();
  if (!low) out += included ? "]" : ")";
}

}  // namespace

bool is_point_span(const PlannedSpan& s) {
  return s.low.kind == Kind::Included && s.high.kind == Kind::Included && s.low.value == s.high.value;
}

std::string span_debug_text(const PlannedSpan& s) {
  std::string out;
  append_bound(out, s.low, true);
  out += ", ";
  append_bound(out, s.high, false);
  return out;
}

std::string spans_debug_text(const std::vector<PlannedSpan>& spans) {
  std::string out = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i) out += ", ";
    out += span_debug_text(spans[i]);
  }
  out += "]";
  return out;
}

std::optional<std::pair<KeyRange, std::uint64_t>> spans_for_desc(const SpanMap& leaf, const IndexDescriptor& index) {
  KeyRange spans;
  std::uint64_t constrained = 0;
  // Counts the unconstrained keys since the last span. They get unbounded spans only if a later
  // key is constrained: with keys a, b, c and spans on a and c the range is a, unbounded, c, and
  // with a span on a alone it is just a.
  std::size_t pending = 0;
  for (const IndexKey& key : index.keys) {
    const PlannedSpan* s = find_span(leaf, key.key);
    if (!s) {
      // Both breaks in this loop leave the current key at or past spans.size(), so the check after
      // the loop meets its false include_missing and the result is nothing.
      if (!key.include_missing) break;
      ++pending;
      continue;
    }
    if (!key.include_missing && !usable_without_missing(*s)) break;
    spans.insert(spans.end(), pending, PlannedSpan::unbounded());
    pending = 0;
    spans.push_back(*s);
    ++constrained;
  }
  // Keys past the last span read every value; the index holds every document only when each of
  // them keeps MISSING.
  const bool all_kept = std::all_of(index.keys.begin() + static_cast<std::ptrdiff_t>(spans.size()), index.keys.end(),
                                    [](const IndexKey& k) { return k.include_missing; });
  if (!all_kept) return std::nullopt;
  return std::pair{std::move(spans), constrained};
}

std::uint64_t missed_order_for_desc(const SpanMap& leaf, const IndexDescriptor& index,
                                    const std::vector<IndexKey>& order_keys) {
  const std::size_t n = order_keys.size();
  const std::size_t k = index.keys.size();
  if (n == 0) return 0;
  // Starts with every term missed and takes one off for each term served. The first mismatch ends
  // the walk, since later terms are ordered only within equal earlier ones.
  std::uint64_t missed = n;
  const auto same_order = [](const IndexKey& key, const IndexKey& term) {
    return key.key == term.key && key.direction == term.direction;
  };
  if (leaf.empty()) {
    for (std::size_t j = 0; j < n && j < k; ++j) {
      const IndexKey& key = index.keys[j];
      if (!same_order(key, order_keys[j]) || !key.include_missing) break;
      --missed;
    }
  } else {
    std::size_t skipped = 0;
    // j counts served terms and skipped counts pinned keys, so j + skipped is the key under test.
    // For keys a, b with a = 5 and ORDER BY b, a is skipped, b then matches and nothing is missed.
    for (std::size_t j = 0; j < n;) {
      if (j + skipped >= k) break;
      const IndexKey& key = index.keys[j + skipped];
      const PlannedSpan* s = find_span(leaf, key.key);
      // Tested before the pin, so a term on a pinned key is served and used up instead of being
      // skipped.
      if (same_order(key, order_keys[j])) {
        // An index without MISSING entries delivers the order only when the leaf keeps MISSING
        // out anyway.
        if (!key.include_missing && !(s && excludes_missing(*s))) break;
        --missed;
        ++j;
      } else if (s && is_point_span(*s)) {
        ++skipped;
      } else {
        break;
      }
    }
  }
  // Any key from position n on that drops MISSING voids the terms already served: keys a and b, b
  // dropping MISSING, with ORDER BY a and no spans, give 1 and not 0.
  if (n < k && !std::all_of(index.keys.begin() + static_cast<std::ptrdiff_t>(n), index.keys.end(),
                            [](const IndexKey& key) { return key.include_missing; })) {
    return n;
  }
  return missed;
}

double IndexCandidate::cost() const {
  const std::size_t k = index->keys.size();
  const std::size_t m = spans.size();
  // b starts at 1000 and shrinks with each bounded key; w grows by 0.2 per position, so the same
  // bound narrows less further back. Points on two keys give 1000 * 0.24 = 240, then 240 * 0.24 *
  // 1.2 = 69.12.
  double b = 1000.0;
  double w = 1.0;
  bool bounded = false;
  for (std::size_t i = 0; i < k && i < m; ++i) {
    const PlannedSpan& s = spans[i];
    const bool low_open = s.low.is_unbounded();
    const bool high_open = s.high.is_unbounded();
    if (low_open && high_open) {
      // An open key before the first bounded one adds 10 percent; after it, open keys leave b
      // alone.
      b *= bounded ? 1.0 : 1.1;
    } else {
      if (low_open) {
        b *= 0.49 * w;
      } else if (high_open) {
        b *= 0.51 * w;
      } else if (s.low.kind == Kind::Excluded || s.high.kind == Kind::Excluded || !(s.low.value == s.high.value)) {
        b *= 0.25 * w;
      } else {
        const auto* lit = s.low.value.get_if<ScalarExpr::Literal>();
        b *= (lit && lit->value.is_bool() ? 0.52 : 0.24) * w;
      }
      bounded = true;
    }
    w += 0.2;
  }
  const double cover = covers_all_paths ? 0.0 : b * 1.2;
  // For one key with a point span and no misses, b is 240: 288 for the fetch plus 240 * 1 for the
  // key is 528.
  return cover + ((b * (order_factor * static_cast<double>(missed_order) + static_cast<double>(k))) +
                  ((b * static_cast<double>(missed_filters)) * 1.1));
}

std::weak_ordering IndexCandidate::cmp_cost(const IndexCandidate& a, const IndexCandidate& b) {
  const double ca = a.cost();
  const double cb = b.cost();
  if (ca < cb) return std::weak_ordering::less;
  // A NaN cost fails the first test and passes this one, so the result is greater whichever side
  // it is on.
  if (ca != cb) return std::weak_ordering::greater;
  return a.index->keys.size() <=> b.index->keys.size();
}

std::string IndexCandidate::text(bool for_log) const {
  std::string out = "CANDIDATE:[";
  // Beside an encrypted instance the index and its keys are withheld as one.
  std::string index_text;
  const auto quoted = [&](std::string_view name) {
    index_text += '`';
    index_text += name;
    index_text += '`';
  };
  quoted(index->collection);
  index_text += '.';
  quoted(index->index_name);
  index_text += '(';
  for (std::size_t i = 0; i < index->keys.size(); ++i) {
    if (i) index_text += ',';
    const IndexKey& key = index->keys[i];
    index_text += key.key.to_string();
    index_text += key.direction == zql_shared::QuerySortDirection::Descending ? " Descending" : " Ascending";
  }
  index_text += ')';
  out += for_log ? logging::schema_text(index_text) : index_text;
  std::string spans_text = "[";
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (i) spans_text += ", ";
    append_bound(spans_text, spans[i].low, true, for_log);
    spans_text += ", ";
    append_bound(spans_text, spans[i].high, false, for_log);
  }
  spans_text += "]";
  out += fmt::format(", cost: {}, spans: {}, missed: [f:{}, o:{}, oc:{}], covers: {}]", cost(), spans_text,
                     missed_filters, missed_order, order_factor, covers_all_paths);
  return out;
}

std::string IndexCandidate::to_string() const { return text(false); }

std::string IndexCandidate::log_text() const { return text(true); }

std::ostream& operator<<(std::ostream& os, const IndexCandidate& c) { return os << c.to_string(); }

void get_interesting_keys(std::set<zql_shared::IndexPath>& keys, const SpanSet& spans) {
  std::visit(
      [&](const auto& node) {
        using T = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<T, SpanMap>) {
          for (const auto& entry : node) keys.insert(entry.first);
        } else {
          // Nodes that are not leaves are read through their list. The recursion ends at the
          // leaves, and a path met twice enters the set once.
          for (const SpanSet& member : node.list) get_interesting_keys(keys, member);
        }
      },
      spans.node());
}

}  // namespace zelto::zql::planner::rule_based
