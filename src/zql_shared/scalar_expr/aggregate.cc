#include "zql_shared/scalar_expr/aggregate.h"

#include <array>

#include "configuration/lowercase.h"
#include "hashio/siphash13.h"

namespace zelto::zql_shared {

namespace {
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
  kind_name[0] = static_cast<char>(kind_name[0] - 'a' + 'A');
  return kind_name + "(" + arg.to_string() + ", " + (distinct ? "true" : "false") + ")";
}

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
  using SE = ScalarExpr;
  if (!target_ && found_) return true;
  const auto walk = [&](const ScalarExpr& x) { extract(x); };
  const auto walk_list = [&](const std::vector<ScalarExpr>& l) {
    for (const auto& x : l) {
      if (!target_ && found_) return;
      extract(x);
    }
  };
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, SE::Aggregate>) {
          if (target_) target_->insert(*n.aggregate);
          found_ = true;
        } else if constexpr (std::is_same_v<T, SE::GetDocumentId> || std::is_same_v<T, SE::BindingRef> ||
                             std::is_same_v<T, SE::MaterializeCrdt> || std::is_same_v<T, SE::Literal> ||
                             std::is_same_v<T, SE::Missing> || std::is_same_v<T, SE::Parameter>) {
        } else if constexpr (std::is_same_v<T, SE::IsMissing> || std::is_same_v<T, SE::IsNotMissing> ||
                             std::is_same_v<T, SE::IsNull> || std::is_same_v<T, SE::IsNotNull> ||
                             std::is_same_v<T, SE::Not> || std::is_same_v<T, SE::ValuePath> ||
                             std::is_same_v<T, SE::AttachmentPath> || std::is_same_v<T, SE::Is>) {
          walk(*n.expr);
        } else if constexpr (std::is_same_v<T, SE::And> || std::is_same_v<T, SE::Or> ||
                             std::is_same_v<T, SE::DynamicObjectLiteral> || std::is_same_v<T, SE::DynamicArrayLiteral>) {
          walk_list(n.list);
        } else if constexpr (std::is_same_v<T, SE::In>) {
          walk(*n.expr);
          walk_list(n.list);
        } else if constexpr (std::is_same_v<T, SE::InExpr>) {
          walk(n.expr());
          walk(n.array_expr());
        } else if constexpr (std::is_same_v<T, SE::Comparison>) {
          walk(*n.lhs);
          walk(*n.rhs);
        } else if constexpr (std::is_same_v<T, SE::Function> || std::is_same_v<T, SE::AsyncFunction>) {
          walk_list(n.args);
        } else if constexpr (std::is_same_v<T, SE::Like>) {
          walk(*n.expr);
          walk(*n.pattern_expr);
          walk(*n.case_insensitive);
          walk(*n.similar);
          if (n.escape_char) walk(**n.escape_char);
        } else if constexpr (std::is_same_v<T, SE::ArraySearch>) {
          walk(*n.expr);
          walk(*n.condition);
        } else if constexpr (std::is_same_v<T, SE::ArrayObjectTransform>) {
          if (n.n_expr) walk(**n.n_expr);
          walk(*n.v_expr);
          walk(*n.source);
          if (n.condition) walk(**n.condition);
        } else if constexpr (std::is_same_v<T, SE::Between>) {
          walk(*n.expr);
          walk(*n.low);
          walk(*n.high);
        } else {
          static_assert(std::is_same_v<T, SE::Case>);
          if (n.simple) walk(**n.simple);
          for (const auto& wt : n.when_then) {
            walk(*wt.when);
            walk(*wt.then);
          }
          if (n.case_else) walk(**n.case_else);
        }
      },
      e.node());
  return found_;
}

bool ScalarExpr::extract_aggregates_to(AggregateSet& set) const {
  AggregateExtractor x(&set);
  return x.extract(*this);
}

}  // namespace zelto::zql_shared
