/*
 * Turns calls into Aggregate values, gives them their names, hash and order, and collects them
 * from expression trees. A call's name is matched against one table whose index doubles as the
 * Kind. The extractor recurses through for_each_subexpr, and its found_ flag both carries the
 * answer up and ends a walk that has no target set.
 */
#include "zql_shared/scalar_expr/aggregate.h"

#include <array>

#include "configuration/lowercase.h"
#include "hashio/siphash13.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::zql_shared {

namespace {
// Indexed by the numeric value of Kind, and from_call casts an index back to a Kind, so the order
// here must match the enum.
constexpr std::array<std::string_view, 7> kNames = {"count", "sum", "min", "max", "avg", "mid", "median"};
}  // namespace

std::string_view Aggregate::function_name(Kind k) noexcept { return kNames[static_cast<std::size_t>(k)]; }

std::optional<Aggregate> Aggregate::from_call(std::span<const std::string> name_parts, bool distinct) {
  if (name_parts.size() != 1) return std::nullopt;
  const std::string lower = configuration::unicode_lowercase(name_parts.front());
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (lower == kNames[i]) return Aggregate{static_cast<Kind>(i), ScalarExpr(ScalarExpr::Missing{}), distinct};
  }
  return std::nullopt;
}

std::string Aggregate::name() const {
  std::string out(function_name(kind));
  out += '(';
  if (distinct) out += "distinct";
  arg.print(out);
  out += ')';
  return out;
}

std::string Aggregate::debug_string() const {
  std::string kind_name(function_name(kind));
  // Works because the table's names start with a lower-case ASCII letter: 's' - 'a' + 'A' gives
  // 'S', so "sum" becomes "Sum".
  kind_name[0] = static_cast<char>(kind_name[0] - 'a' + 'A');
  return kind_name + "(" + arg.to_string() + ", " + (distinct ? "true" : "false") + ")";
}

// Feeds the same three parts that operator<=> compares, so count(`a`) and count(distinct`a`)
// differ in the last byte hashed.
void Aggregate::hash_into(HashSink& sink) const {
  const std::uint8_t k = static_cast<std::uint8_t>(kind);
  sink.update(std::span<const std::uint8_t>(&k, 1));
  arg.hash_into(sink);
  const std::uint8_t d = distinct ? 1 : 0;
  sink.update(std::span<const std::uint8_t>(&d, 1));
}

std::strong_ordering operator<=>(const Aggregate& a, const Aggregate& b) {
  if (auto c = static_cast<int>(a.kind) <=> static_cast<int>(b.kind); c != 0) return c;
  if (auto c = compare(a.arg, b.arg); c != 0) return c;
  return a.distinct <=> b.distinct;
}

std::size_t AggregateHash::operator()(const Aggregate& a) const {
  hashio::SipHasher13 h;
  HashSinkOf<hashio::SipHasher13> sink(h);
  a.hash_into(sink);
  return h.finish();
}

bool AggregateExtractor::extract(const ScalarExpr& e) {
  if (!target_ && found_) return true;
  if (const auto* a = e.get_if<ScalarExpr::Aggregate>()) {
    if (target_) target_->insert(*a->aggregate);
    found_ = true;
    // Returning here keeps the walk out of the argument: max(min(`a`)) yields the outer aggregate
    // alone.
    return found_;
  }
  for_each_subexpr(e, [&](const ScalarExpr& x) {
    // The recursive result can be dropped because found_ keeps it. Without a target, later
    // siblings are skipped after the first hit.
    if (target_ || !found_) extract(x);
  });
  return found_;
}

bool ScalarExpr::extract_aggregates_to(AggregateSet& set) const {
  // A new extractor per call makes the result speak for this expression alone, even if the set
  // already holds aggregates.
  AggregateExtractor x(&set);
  return x.extract(*this);
}

}  // namespace zelto::zql_shared
