/*
 * Runs the generic evaluator over a small in-memory value, so the language's rules are checked
 * apart from real documents. ToyCtx supplies the positions and primitive steps, evaluate walks
 * trees built by hand, and results are compared as whole values. The context has no collection
 * steps, so a projection ends in its unsupported error.
 */
#include "ql/eval.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zelto::ql {
namespace {

// A toy value: null, an integer, a list or a record; literals are unsigned integers.
struct Toy;
using ToyList = std::vector<Toy>;
using ToyRecord = std::map<std::string, Toy, std::less<>>;
struct Toy {
  std::variant<std::monostate, long, ToyList, ToyRecord> v;
  friend bool operator==(const Toy&, const Toy&) = default;
};

// Nodes are whole Toy values, so a step returns a copy and nothing borrows from the document.
// Absent fields and indexes give null here, where ValueContext gives errors; the evaluator leaves
// that choice to the context.
struct ToyCtx {
  using Node = Toy;
  using Error = std::string;
  std::expected<Node, Error> field(const Node& n, std::string_view name) {
    const auto* r = std::get_if<ToyRecord>(&n.v);
    if (!r) return Toy{};
    auto it = r->find(name);
    return it == r->end() ? Toy{} : it->second;
  }
  std::expected<Node, Error> index(const Node& n, std::int32_t i) {
    const auto* l = std::get_if<ToyList>(&n.v);
    if (!l) return Toy{};
    // Widened to 64 bits so the signed index is not mixed with the unsigned size. With three
    // elements, -1 gives 2, the last one, while -4 gives -1, which the check below turns into
    // null.
    const std::int64_t at = i < 0 ? static_cast<std::int64_t>(l->size()) + i : i;
    if (at < 0 || at >= static_cast<std::int64_t>(l->size())) return Toy{};
    return (*l)[static_cast<std::size_t>(at)];
  }
  std::expected<Node, Error> literal(const Ast& a) {
    std::expected<Node, Error> out{std::in_place};
    // Precondition: the literal holds an unsigned integer, as it does in the trees evaluated here.
    out->v.emplace<long>(static_cast<long>(*a.value.if_u64()));
    return out;
  }
  Node boolean(bool b) { return Toy{b ? 1L : 0L}; }
  Node null() { return Toy{}; }
  // Lists and records count as truthy even when empty, which differs from is_truthy_value.
  bool is_truthy(const Node& n) {
    if (const long* x = std::get_if<long>(&n.v)) return *x != 0;
    return !std::holds_alternative<std::monostate>(n.v);
  }
  std::expected<std::optional<bool>, Error> compare(Comparator op, const Node& l, const Node& r) {
    const long* a = std::get_if<long>(&l.v);
    const long* b = std::get_if<long>(&r.v);
    // Equality answers for operands of any kind, so it comes before the integer check. An ordering
    // of anything but two integers returns an empty optional, which evaluate turns into null.
    if (op == Comparator::Eq) return std::optional<bool>(l == r);
    if (op == Comparator::Ne) return std::optional<bool>(!(l == r));
    if (!a || !b) return std::optional<bool>();
    switch (op) {
      case Comparator::Lt: return std::optional<bool>(*a < *b);
      case Comparator::Le: return std::optional<bool>(*a <= *b);
      case Comparator::Gt: return std::optional<bool>(*a > *b);
      default: return std::optional<bool>(*a >= *b);
    }
  }
  Error unsupported(const Ast& a) { return "unsupported " + a.debug_string(); }
};

static_assert(EvalContext<ToyCtx>);

TEST(QlEvalTest, LanguageRules) {
  const Toy doc{ToyRecord{{"a", Toy{ToyList{Toy{1L}, Toy{2L}, Toy{3L}}}}, {"z", Toy{0L}}}};
  auto a = [] { return Ast::field("a", 0); };
  struct Case {
    std::unique_ptr<Ast> expr;
    Toy want;
  };
  std::vector<Case> cases;
  cases.push_back({Ast::subexpr(a(), Ast::index_of(-1, 0)), Toy{3L}});
  cases.push_back({Ast::subexpr(a(), Ast::index_of(3, 0)), Toy{}});
  cases.push_back({Ast::subexpr(a(), Ast::index_of(-4, 0)), Toy{}});
  cases.push_back({Ast::subexpr(Ast::field("z", 0), Ast::field("q", 0)), Toy{}});  // a field of a non-record
  cases.push_back({Ast::identity(0), doc});
  // && and || give one of their operands; ! a truth value.
  cases.push_back({Ast::and_of(Ast::field("z", 0), Ast::literal_value(types::Value::u64(5))), Toy{0L}});
  cases.push_back({Ast::and_of(Ast::literal_value(types::Value::u64(4)), Ast::literal_value(types::Value::u64(5))), Toy{5L}});
  cases.push_back({Ast::or_of(Ast::field("missing", 0), Ast::literal_value(types::Value::u64(7))), Toy{7L}});
  cases.push_back({Ast::or_of(Ast::literal_value(types::Value::u64(6)), Ast::literal_value(types::Value::u64(7))), Toy{6L}});
  cases.push_back({Ast::not_of(Ast::field("z", 0)), Toy{1L}});
  // Comparisons: a truth value, or null when the operands do not compare.
  cases.push_back({Ast::comparison(Comparator::Lt, Ast::field("z", 0), Ast::literal_value(types::Value::u64(1))), Toy{1L}});
  // A list has no order against 1, so Ge gives null, while Ne on the same operands still answers.
  cases.push_back({Ast::comparison(Comparator::Ge, a(), Ast::literal_value(types::Value::u64(1))), Toy{}});
  cases.push_back({Ast::comparison(Comparator::Ne, a(), Ast::literal_value(types::Value::u64(1))), Toy{1L}});
  ToyCtx ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr->debug_string());
    auto r = evaluate(ctx, *c.expr, doc);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(QlEvalTest, UnsupportedNodesAreTheContextsError) {
  ToyCtx ctx;
  // The node has no children, yet that is not what fails: ToyCtx does not meet CollectionContext,
  // so evaluate refuses the kind without looking at lhs or rhs.
  Ast projection;
  projection.kind = AstKind::Projection;
  auto r = evaluate(ctx, projection, Toy{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "unsupported Projection(None, None)");
  // An error inside a sub-expression ends the evaluation.
  auto nested = Ast::and_of(Ast::literal_value(types::Value::u64(1)), std::make_unique<Ast>(std::move(projection)));
  // The literal 1 is truthy, so the And goes on to its right operand and meets the error; a 0
  // there would have been returned first.
  EXPECT_FALSE(evaluate(ctx, *nested, Toy{}).has_value());
}

TEST(QlEvalTest, DebugTextOfBuiltNodes) {
  auto e = Ast::or_of(Ast::comparison(Comparator::Eq, Ast::field("a", 0), Ast::literal_value(types::Value("x"))),
                      Ast::not_of(Ast::field("b", 0)));
  EXPECT_EQ(e->debug_string(), R"(Or(Comparison(==, Field("a"), Literal(String("x"))), Not(Field("b"))))");
}

}  // namespace
}  // namespace zelto::ql
