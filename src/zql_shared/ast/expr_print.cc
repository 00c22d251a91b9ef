// Canonical ZQL text of expressions and function-call nodes.
#include <vector>

#include "text_utils/utf8.h"
#include "zql_shared/ast/expr.h"

namespace zelto::zql_shared::ast {

namespace {

// Writes the NOT with its trailing space, so callers append the next keyword directly whether or
// not the test is negated.
void print_not_if(std::string& out, bool negated) {
  if (negated) out += "NOT ";
}

// Shared by LIKE, ILIKE and SIMILAR TO, whose nodes have the same field names. The keyword must
// end in a space because the pattern is printed straight after it, as in `a NOT LIKE 'x%' ESCAPE
// '!'`.
template <class L>
void print_like(std::string& out, const L& l, std::string_view keyword) {
  print(out, *l.expr);
  out += ' ';
  print_not_if(out, l.negated);
  out += keyword;
  print(out, *l.pattern);
  // The escape character is held as a single code point, so it is first encoded as UTF-8 into a
  // string that the literal escaper can take. The surrounding quotes are added here.
  if (l.escape_char) {
    std::string c;
    text_utils::append_utf8(c, *l.escape_char);
    out += " ESCAPE '";
    print(out, EscapeEscapedStringLiteral{c});
    out += '\'';
  }
}

template <class C>
void print_cast(std::string& out, const C& c, std::string_view keyword) {
  out += keyword;
  out += '(';
  print(out, *c.expr);
  out += " AS ";
  print(out, c.data_type);
  out += ')';
}

// CUBE and ROLLUP: a one-expression set prints bare, larger sets in parentheses.
void print_sets_bare_singles(std::string& out, const std::vector<std::vector<Expr>>& sets, std::string_view keyword) {
  out += keyword;
  out += " (";
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i != 0) out += ", ";
    // With sets {a} and {b, c} and the keyword CUBE, this gives `CUBE (a, (b, c))`.
    if (sets[i].size() == 1) {
      print(out, sets[i][0]);
    } else if (sets[i].size() > 1) {
      out += '(';
      print(out, DisplaySeparated{sets[i], ", "});
      out += ')';
    }
  }
  out += ')';
}

// The whole chain of same-operator BinaryOp nodes prints in one pair of parentheses, operands in
// left-to-right order whatever their nesting. The work stack keeps a long chain off the call
// stack.
void print_binary_chain(std::string& out, const Expr::BinaryOp& root) {
  // The right operand goes in first so that the left one is popped first. For `(a + b) + c` the
  // stack goes from [c, a + b] to [c, b, a], and the text is `(a + b + c)`.
  std::vector<const Expr*> stack{root.right.get(), root.left.get()};
  out += '(';
  bool first = true;
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    // Only a node with the root's operator is unfolded. An operand with another operator goes back
    // through print and gets its own parentheses, as in `(a + (b * c))`, so the call stack grows
    // with changes of operator, not with the length of a chain.
    if (const auto* b = e->get_if<Expr::BinaryOp>(); b != nullptr && b->op == root.op) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    // The operator is written before each operand but the first, which keeps it off both ends of
    // the chain.
    if (!first) {
      out += ' ';
      out += as_str(root.op);
      out += ' ';
    }
    first = false;
    print(out, *e);
  }
  out += ')';
}

// Whether the text of `e` right after IN reads back as `e` alone. IN takes one prefix form there:
// a parenthesis starts a list, and an operator, an IS or an index after a bare name goes to the
// whole IN; anything else prints inside UNNEST(...), which holds a whole expression.
bool reads_back_after_in(const Expr& e) {
  if (e.is<Array>() || e.is<Object>() || e.is<Value>() || e.is<Ident>() || e.is<Function>()) return true;
  const auto* p = e.get_if<Expr::Path>();
  // A path qualifies only when a bare name is followed by a field first: `a.b` can stand right
  // after IN, while `a[0]` cannot and takes the UNNEST form.
  return p != nullptr && p->expr->is<Ident>() && !p->components.empty() &&
         std::holds_alternative<PathComponent::Field>(p->components.front().node);
}

// Visitor for the alternatives of Expr::node, with one overload for each kind. It holds a
// reference to the output string, so const methods can append to it, and child expressions recurse
// through print(Expr). std::visit needs an overload for every alternative, so a new node kind
// without one fails to compile.
struct ExprPrinter {
  std::string& out;

  void operator()(const Ident& i) const { print(out, i); }
  void operator()(const Expr::Path& p) const {
    // Only a leading field step starts with a period. An index step starts with `[`, which cannot
    // merge with a number, so it needs no space before it.
    print_base(*p.expr, !p.components.empty() &&
                            std::holds_alternative<PathComponent::Field>(p.components.front().node));
    for (const PathComponent& c : p.components) print(out, c);
  }
  void operator()(const Expr::DynamicPath& p) const {
    print_base(*p.path, true);
    out += ".[";
    print(out, *p.field);
    out += ']';
  }
  void operator()(const Expr::WildcardPath& p) const {
    print_base(*p.expr, true);
    out += ".*";
  }
  void operator()(const Expr::JsonAccess& j) const {
    print(out, *j.left);
    // The colon form is written tight, as in `a:b`; the other JSON operators get a space on both
    // sides.
    if (j.operator_ == JsonOperator::Colon) {
      out += ':';
    } else {
      out += ' ';
      print(out, j.operator_);
      out += ' ';
    }
    print(out, *j.right);
  }
  void operator()(const Expr::IsOp& i) const {
    print(out, *i.expr);
    out += ' ';
    print(out, i.op);
  }
  void operator()(const Expr::IsNull& i) const { suffix(*i.expr, " IS NULL"); }
  void operator()(const Expr::IsNotNull& i) const { suffix(*i.expr, " IS NOT NULL"); }
  void operator()(const Expr::IsMissing& i) const { suffix(*i.expr, " IS MISSING"); }
  void operator()(const Expr::IsNotMissing& i) const { suffix(*i.expr, " IS NOT MISSING"); }
  void operator()(const Expr::IsDistinctFrom& i) const { infix(*i.left, " IS DISTINCT FROM ", *i.right); }
  void operator()(const Expr::IsNotDistinctFrom& i) const { infix(*i.left, " IS NOT DISTINCT FROM ", *i.right); }
  void operator()(const Expr::InList& i) const {
    in_head(*i.expr, i.negated, "IN (");
    print(out, DisplaySeparated{i.list, ", "});
    out += ')';
  }
  void operator()(const Expr::InSubquery& i) const {
    in_head(*i.expr, i.negated, "IN (");
    print(out, *i.subquery);
    out += ')';
  }
  void operator()(const Expr::InUnnest& i) const {
    in_head(*i.expr, i.negated, "IN UNNEST(");
    print(out, *i.array_expr);
    out += ')';
  }
  void operator()(const Expr::InExpr& i) const {
    // Chooses the shorter spelling only where it keeps its meaning: a plain name gives `x IN arr`,
    // and an indexed one gives `x IN UNNEST(arr[0])`.
    if (reads_back_after_in(*i.array_expr)) {
      in_head(*i.expr, i.negated, "IN ");
      print(out, *i.array_expr);
      return;
    }
    in_head(*i.expr, i.negated, "IN UNNEST(");
    print(out, *i.array_expr);
    out += ')';
  }
  void operator()(const Expr::Between& b) const {
    // A bound that is itself a BinaryOp with AND arrives in parentheses from print_binary_chain,
    // so it cannot be confused with the AND that separates low from high.
    in_head(*b.expr, b.negated, "BETWEEN ");
    print(out, *b.low);
    out += " AND ";
    print(out, *b.high);
  }
  void operator()(const Expr::BinaryOp& b) const { print_binary_chain(out, b); }
  void operator()(const Expr::Like& l) const { print_like(out, l, "LIKE "); }
  void operator()(const Expr::ILike& l) const { print_like(out, l, "ILIKE "); }
  void operator()(const Expr::SimilarTo& l) const { print_like(out, l, "SIMILAR TO "); }
  void operator()(const Expr::AnyOp& a) const { call("ANY(", *a.expr); }
  void operator()(const Expr::AllOp& a) const { call("ALL(", *a.expr); }
  void operator()(const Expr::UnaryOp& u) const {
    switch (u.op) {
      case UnaryOperator::Not:
        // NOT brings its own space, so its operand can't run into it and doesn't need print_apart.
        out += "NOT ";
        print(out, *u.expr);
        return;
      case UnaryOperator::PGPostfixFactorial:
        print(out, *u.expr);
        out += '!';
        return;
      default:
        // Other operators are written as a prefix with no space, so `-` applied to `a` gives `-a`.
        // print_apart adds a space only when the operand's first character would join with the
        // operator.
        print(out, u.op);
        print_apart(*u.expr);
    }
  }
  void operator()(const Expr::Cast& c) const { print_cast(out, c, "CAST"); }
  void operator()(const Expr::TryCast& c) const { print_cast(out, c, "TRY_CAST"); }
  void operator()(const Expr::SafeCast& c) const { print_cast(out, c, "SAFE_CAST"); }
  void operator()(const Expr::AtTimeZone& a) const {
    print(out, *a.timestamp);
    out += " AT TIME ZONE '";
    out += a.time_zone;
    out += '\'';
  }
  void operator()(const Expr::Position& p) const {
    out += "POSITION(";
    infix(*p.expr, " IN ", *p.in);
    out += ')';
  }
  void operator()(const Expr::Substring& s) const {
    out += "SUBSTRING(";
    print(out, *s.expr);
    optional(" FROM ", s.substring_from);
    optional(" FOR ", s.substring_for);
    out += ')';
  }
  void operator()(const Expr::Trim& t) const {
    out += "TRIM(";
    if (t.trim_where) {
      print(out, *t.trim_where);
      out += ' ';
    }
    // FROM is written only when there is something to trim: `TRIM('x' FROM s)` against `TRIM(s)`.
    if (t.trim_what) {
      infix(**t.trim_what, " FROM ", *t.expr);
    } else {
      print(out, *t.expr);
    }
    out += ')';
  }
  void operator()(const Expr::Overlay& o) const {
    out += "OVERLAY(";
    infix(*o.expr, " PLACING ", *o.overlay_what);
    out += " FROM ";
    print(out, *o.overlay_from);
    optional(" FOR ", o.overlay_for);
    out += ')';
  }
  void operator()(const Expr::Collate& c) const {
    print(out, *c.expr);
    out += " COLLATE ";
    print(out, c.collation);
  }
  void operator()(const Expr::Nested& n) const { call("(", *n.expr); }
  void operator()(const Value& v) const { print(out, v); }
  void operator()(const Expr::TypedString& t) const {
    print(out, t.data_type);
    out += " '";
    print(out, EscapeQuotedString{t.value, '\''});
    out += '\'';
  }
  void operator()(const Function& f) const { print(out, f); }
  void operator()(const Expr::AggregateExpressionWithFilter& a) const {
    print(out, *a.expr);
    out += " FILTER (WHERE ";
    print(out, *a.filter);
    out += ')';
  }
  void operator()(const Expr::Case& c) const {
    out += "CASE";
    optional(" ", c.simple);
    // when_then is a flat list that alternates condition and result, so {a, 1, b, 2} gives `WHEN a
    // THEN 1 WHEN b THEN 2`. Testing i + 1 against the size keeps the result index in range and
    // handles an empty list without unsigned underflow.
    for (std::size_t i = 0; i + 1 < c.when_then.size(); i += 2) {
      out += " WHEN ";
      infix(c.when_then[i], " THEN ", c.when_then[i + 1]);
    }
    optional(" ELSE ", c.case_else);
    out += " END";
  }
  void operator()(const Expr::Exists& e) const {
    print_not_if(out, e.negated);
    out += "EXISTS (";
    print(out, *e.subquery);
    out += ')';
  }
  void operator()(const Expr::Subquery& s) const {
    out += '(';
    print(out, *s.query);
    out += ')';
  }
  void operator()(const Expr::ArraySubquery& s) const {
    out += "ARRAY(";
    print(out, *s.query);
    out += ')';
  }
  void operator()(const ListAgg& a) const { print(out, a); }
  void operator()(const ArrayAgg& a) const { print(out, a); }
  void operator()(const Expr::GroupingSets& g) const {
    out += "GROUPING SETS (";
    for (std::size_t i = 0; i < g.sets.size(); ++i) {
      if (i != 0) out += ", ";
      // Unlike CUBE and ROLLUP, each set keeps its parentheses whatever its size, so {a} and an
      // empty set give `GROUPING SETS ((a), ())`.
      out += '(';
      print(out, DisplaySeparated{g.sets[i], ", "});
      out += ')';
    }
    out += ')';
  }
  void operator()(const Expr::Cube& c) const { print_sets_bare_singles(out, c.sets, "CUBE"); }
  void operator()(const Expr::Rollup& r) const { print_sets_bare_singles(out, r.sets, "ROLLUP"); }
  void operator()(const Expr::Tuple& t) const {
    out += '(';
    print(out, DisplaySeparated{t.exprs, ", "});
    out += ')';
  }
  void operator()(const Array& a) const { print(out, a); }
  void operator()(const Object& o) const { print(out, o); }
  void operator()(const Expr::MatchAgainst& m) const {
    out += "MATCH (";
    print(out, DisplaySeparated{m.columns, ", "});
    out += ") AGAINST (";
    print(out, m.match_value);
    if (m.opt_search_modifier) {
      out += ' ';
      print(out, *m.opt_search_modifier);
    }
    out += ')';
  }
  void operator()(const Expr::ArraySearch& s) const {
    print(out, s.op);
    out += ' ';
    // Gives text such as `i:v IN src SATISFIES cond END` after the operator; the name and its
    // colon disappear when no name is set.
    variables(s.name, s.var, s.nested);
    print(out, *s.expr);
    out += " SATISFIES ";
    print(out, *s.condition);
    out += " END";
  }
  void operator()(const Expr::ArrayObjectTransform& t) const {
    // The presence of a name expression selects the OBJECT form, `OBJECT n:v FOR ...`; without it
    // the result is `ARRAY v FOR ...`. In the OBJECT form the value follows the colon directly,
    // hence print_apart.
    if (t.n_expr) {
      out += "OBJECT ";
      print(out, **t.n_expr);
      out += ':';
      print_apart(*t.v_expr);
    } else {
      out += "ARRAY ";
      print(out, *t.v_expr);
    }
    out += " FOR ";
    variables(t.index, t.var, t.nested);
    print(out, *t.source);
    optional(" WHEN ", t.condition);
    out += " END";
  }

 private:
  // The base of a path step. A period right after the digits of a whole number would read back
  // as its decimal point (`0.s` is the number 0. and then s): a space keeps them apart.
  void print_base(const Expr& base, bool period_follows) const {
    // Remembers where the base starts so that only its own text is tested for digits, not what was
    // written earlier. `10` followed by a field gives `10 .s`, while `1.5` already contains a
    // non-digit and gets no space. The size check keeps an empty base from counting as all digits.
    const std::size_t at = out.size();
    print(out, base);
    if (period_follows && out.size() > at && out.find_first_not_of("0123456789", at) == std::string::npos) out += ' ';
  }
  void suffix(const Expr& e, std::string_view text) const {
    print(out, e);
    out += text;
  }
  // Prints `e` right after what is already written, with a space where the two would otherwise
  // read back as another token: `- -5` is not the comment `--5`, and `n: :p` not `n::p`.
  void print_apart(const Expr& e) const {
    // The operand's first character is known only after printing, so the space is inserted
    // afterwards at the remembered position. The early return covers the cases where there is no
    // character before the operand or the operand printed nothing, which would make the two index
    // reads invalid.
    const std::size_t at = out.size();
    print(out, e);
    if (at == 0 || at >= out.size()) return;
    const char before = out[at - 1], first = out[at];
    // The third pair keeps a `/` followed by `*` from opening a block comment.
    if ((before == '-' && first == '-') || (before == ':' && first == ':') || (before == '/' && first == '*')) {
      out.insert(at, 1, ' ');
    }
  }
  void infix(const Expr& a, std::string_view text, const Expr& b) const {
    print(out, a);
    out += text;
    print(out, b);
  }
  void call(std::string_view open, const Expr& e) const {
    out += open;
    print(out, e);
    out += ')';
  }
  // Common start of the IN and BETWEEN forms. The keyword carries whatever must follow it, a space
  // or an opening parenthesis, because callers print the next operand at once.
  void in_head(const Expr& e, bool negated, std::string_view keyword) const {
    print(out, e);
    out += ' ';
    print_not_if(out, negated);
    out += keyword;
  }
  void optional(std::string_view prefix, const std::optional<Box<Expr>>& e) const {
    // The prefix is written together with the expression or not at all, so an absent clause leaves
    // no stray keyword. The first dereference opens the optional, the second the Box.
    if (e) {
      out += prefix;
      print(out, **e);
    }
  }
  // [second:]var IN|WITHIN, then the space before the source.
  void variables(const std::optional<Ident>& second, const Ident& var, bool nested) const {
    if (second) {
      print(out, *second);
      out += ':';
    }
    print(out, var);
    out += nested ? " WITHIN " : " IN ";
  }
};

}  // namespace

// Entry point for any expression. The visitor calls back here for children, so apart from
// same-operator chains, nesting depth in the tree becomes call depth.
void print(std::string& out, const Expr& e) { std::visit(ExprPrinter{out}, e.node); }

void print(std::string& out, const PathComponent& c) {
  if (const auto* f = std::get_if<PathComponent::Field>(&c.node)) {
    out += '.';
    print(out, f->ident);
  } else {
    // Anything that isn't a field is taken to be an index element; std::get would throw if the
    // variant held something else.
    out += '[';
    print(out, *std::get<PathComponent::Element>(c.node).expr);
    out += ']';
  }
}

void print(std::string& out, const KeyValuePair& kv) {
  print(out, *kv.key);
  // The space after the colon also keeps a value that starts with `:` from forming `::`.
  out += ": ";
  print(out, *kv.value);
}

void print(std::string& out, const Array& a) {
  out += '[';
  print(out, DisplaySeparated{a.elements, ", "});
  out += ']';
}

void print(std::string& out, const Object& o) {
  out += '{';
  print(out, DisplaySeparated{o.members, ", "});
  out += '}';
}

// ---------------------------------------------------------------------------------------------
// Function-call nodes.

void print(std::string& out, const OrderByExpr& o) {
  print(out, *o.expr);
  // asc has three states: unset prints no direction at all, which keeps an unstated order distinct
  // from an explicit ASC.
  if (o.asc) out += *o.asc ? " ASC" : " DESC";
}

void print(std::string& out, const FunctionArgExpr& a) {
  // FunctionArgExpr::Expr is a wrapper struct nested in the argument type, not the ast Expr; the
  // expression itself is its expr member.
  if (const auto* e = std::get_if<FunctionArgExpr::Expr>(&a.node)) {
    print(out, *e->expr);
  } else if (const auto* q = std::get_if<FunctionArgExpr::QualifiedWildcard>(&a.node)) {
    print(out, *q->expr);
    out += ".*";
  } else {
    out += '*';
  }
}

void print(std::string& out, const FunctionArg& a) {
  if (const auto* n = std::get_if<FunctionArg::Named>(&a.node)) {
    print(out, n->name);
    out += " => ";
    print(out, n->arg);
  } else {
    print(out, std::get<FunctionArg::Unnamed>(a.node).arg);
  }
}

void print(std::string& out, const WindowFrameBound& b) {
  // A missing expression means an unbounded side: with 1 the text is `1 PRECEDING`, without it
  // `UNBOUNDED PRECEDING`.
  const auto bound = [&out](const std::optional<Box<Expr>>& e, std::string_view direction) {
    if (e) {
      print(out, **e);
      out += ' ';
    } else {
      out += "UNBOUNDED ";
    }
    out += direction;
  };
  if (const auto* p = std::get_if<WindowFrameBound::Preceding>(&b.node)) {
    bound(p->expr, "PRECEDING");
  } else if (const auto* f = std::get_if<WindowFrameBound::Following>(&b.node)) {
    bound(f->expr, "FOLLOWING");
  } else {
    out += "CURRENT ROW";
  }
}

void print(std::string& out, const WindowFrame& f) {
  print(out, f.units);
  // The end bound decides the form: with one, `BETWEEN 1 PRECEDING AND CURRENT ROW`; without one,
  // just the start bound after the units.
  if (f.end_bound) {
    out += " BETWEEN ";
    print(out, f.start_bound);
    out += " AND ";
    print(out, *f.end_bound);
  } else {
    out += ' ';
    print(out, f.start_bound);
  }
}

void print(std::string& out, const WindowSpec& w) {
  bool any = false;
  // Called before each clause that is present, it writes a space only if another clause came
  // earlier. An empty specification therefore prints nothing, and its caller produces `OVER ()`.
  const auto part = [&out, &any] {
    if (any) out += ' ';
    any = true;
  };
  if (!w.partition_by.empty()) {
    part();
    out += "PARTITION BY ";
    print(out, DisplaySeparated{w.partition_by, ", "});
  }
  if (!w.order_by.empty()) {
    part();
    out += "ORDER BY ";
    print(out, DisplaySeparated{w.order_by, ", "});
  }
  if (w.window_frame) {
    part();
    print(out, *w.window_frame);
  }
}

void print(std::string& out, const Function& f) {
  print(out, f.name);
  // A special function is its name alone: no parentheses are written, and arguments, DISTINCT and
  // the window are not looked at.
  if (f.special) return;
  out += '(';
  if (f.distinct) out += "DISTINCT ";
  print(out, DisplaySeparated{f.args, ", "});
  out += ')';
  if (f.over) {
    out += " OVER (";
    print(out, *f.over);
    out += ')';
  }
}

void print(std::string& out, const ListAggOnOverflow& o) {
  // The text starts with its own space, so the LISTAGG printer calls this directly after the
  // separator or the expression.
  out += " ON OVERFLOW";
  if (const auto* t = std::get_if<ListAggOnOverflow::Truncate>(&o.node)) {
    out += " TRUNCATE";
    if (t->filler) {
      out += ' ';
      print(out, **t->filler);
    }
    // The count clause is written for every truncation, with or without a filler, so both settings
    // of with_count are explicit in the text.
    out += t->with_count ? " WITH" : " WITHOUT";
    out += " COUNT";
  } else {
    out += " ERROR";
  }
}

void print(std::string& out, const ListAgg& a) {
  out += "LISTAGG(";
  if (a.distinct) out += "DISTINCT ";
  print(out, *a.expr);
  if (a.separator) {
    out += ", ";
    print(out, **a.separator);
  }
  if (a.on_overflow) print(out, *a.on_overflow);
  out += ')';
  // The ordering goes after the closing parenthesis, as in `LISTAGG(a, ',') WITHIN GROUP (ORDER BY
  // b)`. An empty list means there is no such clause.
  if (!a.within_group.empty()) {
    out += " WITHIN GROUP (ORDER BY ";
    print(out, DisplaySeparated{a.within_group, ", "});
    out += ')';
  }
}

void print(std::string& out, const ArrayAgg& a) {
  out += "ARRAY_AGG(";
  if (a.distinct) out += "DISTINCT ";
  print(out, *a.expr);
  // within_group is a flag for where the ordering goes. When it is off, ORDER BY and LIMIT stay
  // inside the call, as in `ARRAY_AGG(a ORDER BY b LIMIT 3)`.
  if (!a.within_group) {
    if (a.order_by) {
      out += " ORDER BY ";
      print(out, **a.order_by);
    }
    if (a.limit) {
      out += " LIMIT ";
      print(out, **a.limit);
    }
  }
  out += ')';
  // With the flag on, the same order_by moves behind the call: `ARRAY_AGG(a) WITHIN GROUP (ORDER
  // BY b)`. The two tests on the flag exclude each other, so the ordering is printed at most once.
  if (a.within_group && a.order_by) {
    out += " WITHIN GROUP (ORDER BY ";
    print(out, **a.order_by);
    out += ')';
  }
}

}  // namespace zelto::zql_shared::ast
