// The structural renderings of debug.h, and the stream forms that tests print nodes in.
#include "zql_shared/ast/debug.h"

#include <array>
#include <map>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "text_utils/debug_text.h"
#include "text_utils/utf8.h"

namespace zelto::zql_shared::ast {

namespace {

// Leaves that are not nodes of the tree. Declared before the templates below, which find the
// node overloads through their namespace.
void debug(std::string& out, bool b) { out += b ? "true" : "false"; }
// Digits without quotes, so the count 3 cannot be confused with the text "3", which the string
// overload quotes.
void debug(std::string& out, std::size_t n) { out += std::to_string(n); }
void debug(std::string& out, const std::string& s) { text_utils::append_debug_quoted(out, s); }
// A quote style or an escape character, between apostrophes.
void debug(std::string& out, char32_t c) {
  // The character is encoded as UTF-8 first because the quoting helper works on strings. Going
  // through that helper gives a single character the same escapes as a character inside a string.
  std::string text;
  text_utils::append_utf8(text, c);
  const std::string quoted = text_utils::debug_quote(text);
  out += '\'';
  // Copies what lies between the helper's own quotes. For x the quoted form has three characters,
  // so one character is taken from position 1 and then set between apostrophes.
  out.append(quoted, 1, quoted.size() - 2);
  out += '\'';
}
// The step through unsigned char stops sign extension. Where char is signed, the byte 0xE9 is -23
// and would widen to 0xFFFFFFE9; this way it becomes 0xE9.
void debug(std::string& out, char c) { debug(out, static_cast<char32_t>(static_cast<unsigned char>(c))); }
void debug(std::string& out, const types::Value& v) { out += v.debug_string(); }
// Written as the direction's name, with no type name around it.
void debug(std::string& out, types::QuerySortDirection d) { out += types::sort_direction_name(d); }

// The containers nest in any order (an optional list, a list of boxes), so each is declared
// before any is defined.
template <class T>
void debug(std::string& out, const Box<T>& b);
template <class T>
void debug(std::string& out, const std::optional<T>& o);
// The optional's body has to find this for a list of standard-library elements, such as strings.
// Argument-dependent lookup searches only std for those, so a declaration further down would not
// be seen.
template <class T>
void debug(std::string& out, const std::vector<T>& items);

template <class T>
void debug(std::string& out, const Box<T>& b) {
  // A box leaves no trace in the output: the child prints as if it were held directly. The box
  // must still own its value, since a moved-from box holds a null pointer.
  debug(out, *b);
}

template <class T>
void debug(std::string& out, const std::optional<T>& o) {
  // Absent and present values stay distinct even when the value itself is false: an empty optional
  // prints None, one holding false prints Some(false).
  if (!o) {
    out += "None";
    return;
  }
  out += "Some(";
  debug(out, *o);
  out += ')';
}

// Elements print in list order, and an empty list prints [].
template <class T>
void debug(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before an element rather than after it, so the last one has no trailing
    // comma.
    if (i != 0) out += ", ";
    debug(out, items[i]);
  }
  out += ']';
}

// Fields print in the map's iteration order, with quoted names. A map with a Counter under a
// prints {"a": Counter}, and an empty one prints {}.
void debug(std::string& out, const CrdtTypeMap& fields) {
  out += '{';
  bool first = true;
  for (const auto& [name, type] : fields) {
    if (!first) out += ", ";
    first = false;
    debug(out, name);
    out += ": ";
    // Leads back to the overload for CrdtType, which prints a Map type through this function
    // again. That is how nested field types are reached.
    ast::debug(out, type);
  }
  out += '}';
}

// Name { field: value, ... }, or the name alone without fields.
class Fields {
 public:
  // The name is written at construction, before any field. The calls are then chained on the
  // temporary and finished with end().
  Fields(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  // The call to debug is resolved for each T, so one chain can mix leaves, containers and nodes.
  // Fields appear in the order of the calls, which makes that order part of the output.
  template <class T>
  Fields& operator()(std::string_view name, const T& value) {
    // The first field opens the brace and later ones add a comma, so a node without fields gets no
    // braces.
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    debug(out_, value);
    return *this;
  }
  // Has to be the last call of a chain that wrote a field, or its brace stays open. With no field
  // written there is nothing to close.
  void end() {
    if (!first_) out_ += " }";
  }

 private:
  // Refers to the caller's string, which must outlive the chain. The pieces of nested nodes are
  // appended to that same string.
  std::string& out_;
  // True until a field is written, so it also tells end() whether a brace was opened.
  bool first_ = true;
};

// Name(value, ...).
template <class... T>
void tuple(std::string& out, std::string_view name, const T&... values) {
  out += name;
  out += '(';
  bool first = true;
  // A generic lambda, so each value picks its own debug overload. The comma fold below runs it
  // from left to right, which keeps the output in argument order: "Number" with the text 1 and
  // false gives Number("1", false).
  const auto one = [&](const auto& value) {
    if (!first) out += ", ";
    first = false;
    debug(out, value);
  };
  (one(values), ...);
  out += ')';
}

template <class E, std::size_t N>
void name_of(std::string& out, E e, const std::array<std::string_view, N>& names) {
  // The enumerator's numeric value is the index into the table. A table must therefore list its
  // names in the order of the enumerators' values, starting at zero, and has to change along with
  // the enumeration.
  const auto i = static_cast<std::size_t>(e);
  // A value beyond the table prints ? instead of reading outside the array. With three names, the
  // values 0 to 2 have a name and 3 does not.
  out += i < N ? names[i] : std::string_view("?");
}

// The visitor for the alternatives of Expr. std::visit needs a callable overload for each of them
// and there is no catch-all here, so a new alternative needs its own line. Child expressions
// return through debug for Expr and are visited in turn, so the call depth follows the depth of
// the tree.
struct ExprDebug {
  std::string& out;

  // The label differs from the payload's type name, so a name prints as Identifier(Ident { ... }).
  void operator()(const Ident& i) const { tuple(out, "Identifier", i); }
  // The base expression comes first, then its steps in order, each as Field(...) or Element(...).
  void operator()(const Expr::Path& p) const {
    Fields(out, "Path")("expr", p.expr)("components", p.components).end();
  }
  void operator()(const Expr::DynamicPath& p) const { Fields(out, "DynamicPath")("path", p.path)("field", p.field).end(); }
  void operator()(const Expr::WildcardPath& p) const { tuple(out, "WildcardPath", p.expr); }
  // The member has a trailing underscore because operator is a C++ keyword; the label leaves it
  // out.
  void operator()(const Expr::JsonAccess& j) const {
    Fields(out, "JsonAccess")("left", j.left)("operator", j.operator_)("right", j.right).end();
  }
  // Tests against true and false share this node and differ in op. The null and missing tests are
  // separate alternatives with a separate one for each negation, so they need no flag.
  void operator()(const Expr::IsOp& i) const { Fields(out, "IsOp")("expr", i.expr)("op", i.op).end(); }
  void operator()(const Expr::IsNull& i) const { tuple(out, "IsNull", i.expr); }
  void operator()(const Expr::IsNotNull& i) const { tuple(out, "IsNotNull", i.expr); }
  void operator()(const Expr::IsMissing& i) const { tuple(out, "IsMissing", i.expr); }
  void operator()(const Expr::IsNotMissing& i) const { tuple(out, "IsNotMissing", i.expr); }
  // The operands have no labels here, so their position is what tells left from right.
  void operator()(const Expr::IsDistinctFrom& i) const { tuple(out, "IsDistinctFrom", i.left, i.right); }
  void operator()(const Expr::IsNotDistinctFrom& i) const { tuple(out, "IsNotDistinctFrom", i.left, i.right); }
  // The negated form is the same node with negated set to true, not another alternative. The other
  // IN forms, Between, the LIKE family and Exists carry the same flag.
  void operator()(const Expr::InList& i) const {
    Fields(out, "InList")("expr", i.expr)("list", i.list)("negated", i.negated).end();
  }
  void operator()(const Expr::InSubquery& i) const {
    Fields(out, "InSubquery")("expr", i.expr)("subquery", i.subquery)("negated", i.negated).end();
  }
  void operator()(const Expr::InUnnest& i) const { in_array("InUnnest", i); }
  void operator()(const Expr::InExpr& i) const { in_array("InExpr", i); }
  void operator()(const Expr::Between& b) const {
    Fields(out, "Between")("expr", b.expr)("negated", b.negated)("low", b.low)("high", b.high).end();
  }
  // The tree of 2-@S prints as BinaryOp { left: Value(Number("2", false)), op: Minus, right:
  // Value(Variable(NamespacedVariable { name: "S", namespace: None })) }. Nesting shows the
  // grouping, so no parentheses are needed for precedence.
  void operator()(const Expr::BinaryOp& b) const {
    Fields(out, "BinaryOp")("left", b.left)("op", b.op)("right", b.right).end();
  }
  void operator()(const Expr::Like& l) const { match("Like", l); }
  void operator()(const Expr::ILike& l) const { match("ILike", l); }
  void operator()(const Expr::SimilarTo& l) const { match("SimilarTo", l); }
  void operator()(const Expr::AnyOp& a) const { tuple(out, "AnyOp", a.expr); }
  void operator()(const Expr::AllOp& a) const { tuple(out, "AllOp", a.expr); }
  void operator()(const Expr::UnaryOp& u) const { Fields(out, "UnaryOp")("op", u.op)("expr", u.expr).end(); }
  // The three casts have the same layout and differ in the name they print.
  void operator()(const Expr::Cast& c) const { cast("Cast", c); }
  void operator()(const Expr::TryCast& c) const { cast("TryCast", c); }
  void operator()(const Expr::SafeCast& c) const { cast("SafeCast", c); }
  void operator()(const Expr::AtTimeZone& a) const {
    Fields(out, "AtTimeZone")("timestamp", a.timestamp)("time_zone", a.time_zone).end();
  }
  void operator()(const Expr::Position& p) const { Fields(out, "Position")("expr", p.expr)("in", p.in).end(); }
  void operator()(const Expr::Substring& s) const {
    Fields(out, "Substring")("expr", s.expr)("substring_from", s.substring_from)("substring_for", s.substring_for).end();
  }
  void operator()(const Expr::Trim& t) const {
    Fields(out, "Trim")("expr", t.expr)("trim_where", t.trim_where)("trim_what", t.trim_what).end();
  }
  void operator()(const Expr::Overlay& o) const {
    Fields(out, "Overlay")("expr", o.expr)("overlay_what", o.overlay_what)("overlay_from", o.overlay_from)(
        "overlay_for", o.overlay_for)
        .end();
  }
  void operator()(const Expr::Collate& c) const {
    Fields(out, "Collate")("expr", c.expr)("collation", c.collation).end();
  }
  // Parentheses from the text are a node of their own, so a grouped operation prints as
  // Nested(BinaryOp { ... }) and differs visibly from the same operation without them.
  void operator()(const Expr::Nested& n) const { tuple(out, "Nested", n.expr); }
  // Adds the layer of the expression around the literal's own kind: a null literal prints
  // Value(Null).
  void operator()(const Value& v) const { tuple(out, "Value", v); }
  void operator()(const Expr::TypedString& t) const {
    Fields(out, "TypedString")("data_type", t.data_type)("value", t.value).end();
  }
  // The payload types that share the variant's name render alone: Function { ... }, not
  // Function(Function { ... }).
  void operator()(const Function& f) const { ast::debug(out, f); }
  void operator()(const Expr::AggregateExpressionWithFilter& a) const {
    Fields(out, "AggregateExpressionWithFilter")("expr", a.expr)("filter", a.filter).end();
  }
  void operator()(const Expr::Case& c) const {
    Fields(out, "Case")("simple", c.simple)("when_then", c.when_then)("case_else", c.case_else).end();
  }
  void operator()(const Expr::Exists& e) const {
    Fields(out, "Exists")("subquery", e.subquery)("negated", e.negated).end();
  }
  void operator()(const Expr::Subquery& s) const { tuple(out, "Subquery", s.query); }
  void operator()(const Expr::ArraySubquery& s) const { tuple(out, "ArraySubquery", s.query); }
  void operator()(const ListAgg& a) const { ast::debug(out, a); }
  void operator()(const ArrayAgg& a) const { ast::debug(out, a); }
  void operator()(const Expr::GroupingSets& g) const { tuple(out, "GroupingSets", g.sets); }
  void operator()(const Expr::Cube& c) const { tuple(out, "Cube", c.sets); }
  void operator()(const Expr::Rollup& r) const { tuple(out, "Rollup", r.sets); }
  // The list is a single value of the tuple form, so brackets appear inside the parentheses:
  // Tuple([...]).
  void operator()(const Expr::Tuple& t) const { tuple(out, "Tuple", t.exprs); }
  void operator()(const Array& a) const { ast::debug(out, a); }
  void operator()(const Object& o) const { ast::debug(out, o); }
  void operator()(const Expr::MatchAgainst& m) const {
    Fields(out, "MatchAgainst")("columns", m.columns)("match_value", m.match_value)(
        "opt_search_modifier", m.opt_search_modifier)
        .end();
  }
  void operator()(const Expr::ArraySearch& s) const {
    Fields(out, "ArraySearch")("op", s.op)("name", s.name)("var", s.var)("nested", s.nested)("expr", s.expr)(
        "condition", s.condition)
        .end();
  }
  void operator()(const Expr::ArrayObjectTransform& t) const {
    Fields(out, "ArrayObjectTransform")("n_expr", t.n_expr)("v_expr", t.v_expr)("index", t.index)("var", t.var)(
        "source", t.source)("condition", t.condition)("nested", t.nested)
        .end();
  }

 private:
  // Relies on the member names alone: a type passed here needs expr, array_expr and negated. The
  // name given by the caller is what keeps InUnnest and InExpr apart in the output.
  template <class I>
  void in_array(std::string_view name, const I& i) const {
    Fields(out, name)("expr", i.expr)("array_expr", i.array_expr)("negated", i.negated).end();
  }
  // Shared by Like, ILike and SimilarTo. The flag is printed ahead of the operands here, while the
  // IN forms print it last.
  template <class M>
  void match(std::string_view name, const M& m) const {
    Fields(out, name)("negated", m.negated)("expr", m.expr)("pattern", m.pattern)("escape_char", m.escape_char).end();
  }
  template <class C>
  void cast(std::string_view name, const C& c) const {
    Fields(out, name)("expr", c.expr)("data_type", c.data_type).end();
  }
};

}  // namespace

// ---- Leaves ---------------------------------------------------------------------------------

void debug(std::string& out, const Ident& i) { Fields(out, "Ident")("value", i.value)("quote_style", i.quote_style).end(); }
// A qualified name stays a list of its parts and is not joined with dots, so a dot inside a part
// cannot be mistaken for a separator.
void debug(std::string& out, const ObjectName& n) { tuple(out, "ObjectName", n.parts); }
// The member is namespace_ because namespace is a C++ keyword; the label is the plain word. A
// variable without a namespace shows None.
void debug(std::string& out, const NamespacedVariable& v) {
  Fields(out, "NamespacedVariable")("name", v.name)("namespace", v.namespace_).end();
}

// Prints the kind of literal along with its content. The same text in single and in double quotes
// therefore gives two different outputs.
void debug(std::string& out, const Value& v) {
  struct Visitor {
    std::string& out;
    // The text is the stored spelling, so 1 and 1.0 stay different; is_long follows without a
    // label.
    void operator()(const Value::Number& n) const { tuple(out, "Number", n.text, n.is_long); }
    void operator()(const Value::HexNumber& n) const { tuple(out, "HexNumber", n.text); }
    void operator()(const Value::SingleQuotedString& s) const { tuple(out, "SingleQuotedString", s.text); }
    void operator()(const Value::EscapedStringLiteral& s) const { tuple(out, "EscapedStringLiteral", s.text); }
    void operator()(const Value::HexStringLiteral& s) const { tuple(out, "HexStringLiteral", s.text); }
    void operator()(const Value::DoubleQuotedString& s) const { tuple(out, "DoubleQuotedString", s.text); }
    void operator()(const Value::Boolean& b) const { tuple(out, "Boolean", b.value); }
    // Null and Missing carry no payload and print as bare words, without parentheses.
    void operator()(const Value::Null&) const { out += "Null"; }
    void operator()(const Value::Missing&) const { out += "Missing"; }
    void operator()(const Value::Placeholder& p) const { tuple(out, "Placeholder", p.name); }
    void operator()(const Value::UnQuotedString& s) const { tuple(out, "UnQuotedString", s.text); }
    // The payload is a node with a form of its own, so the result is Variable(NamespacedVariable {
    // ... }).
    void operator()(const Value::Variable& v) const { tuple(out, "Variable", v.var); }
  };
  std::visit(Visitor{out}, v.node);
}

// ---- Enumerations ---------------------------------------------------------------------------

void debug(std::string& out, BinaryOperator op) {
  // Plus is at 0 and Or at 13, so the value 6 prints Gt. The size is spelled out in the type: too
  // many names do not compile, but too few leave empty entries at the end, which print as nothing
  // rather than as ?.
  static constexpr std::array<std::string_view, 14> names{"Plus", "Minus", "Multiply", "Divide", "Modulo",
                                                          "StringConcat", "Gt", "Lt", "GtEq", "LtEq",
                                                          "Eq", "NotEq", "And", "Or"};
  name_of(out, op, names);
}
void debug(std::string& out, UnaryOperator op) {
  // Prefix and postfix factorial are separate operators, so the output shows on which side the
  // sign stood.
  static constexpr std::array<std::string_view, 9> names{"Plus", "Minus", "Not", "PGBitwiseNot", "PGSquareRoot",
                                                         "PGCubeRoot", "PGPostfixFactorial", "PGPrefixFactorial",
                                                         "PGAbs"};
  name_of(out, op, names);
}
void debug(std::string& out, IsOperator op) {
  static constexpr std::array<std::string_view, 4> names{"IsFalse", "IsNotFalse", "IsTrue", "IsNotTrue"};
  name_of(out, op, names);
}
void debug(std::string& out, JsonOperator op) {
  // Names the operator instead of repeating its symbol. The order matters here as in the other
  // tables: Arrow is 0 and AtAt is 9.
  static constexpr std::array<std::string_view, 10> names{"Arrow",   "LongArrow", "HashArrow", "HashLongArrow",
                                                          "Colon",   "AtArrow",   "ArrowAt",   "HashMinus",
                                                          "AtQuestion", "AtAt"};
  name_of(out, op, names);
}
void debug(std::string& out, ArraySearchOp op) {
  static constexpr std::array<std::string_view, 3> names{"Any", "Every", "AnyAndEvery"};
  name_of(out, op, names);
}
void debug(std::string& out, DataType t) {
  static constexpr std::array<std::string_view, 7> names{"Boolean", "Float", "Integer", "String",
                                                         "Array",   "Object", "Binary"};
  name_of(out, t, names);
}
void debug(std::string& out, TrimWhereField w) {
  // Both is at 0, so it is what a value-initialised field prints.
  static constexpr std::array<std::string_view, 3> names{"Both", "Leading", "Trailing"};
  name_of(out, w, names);
}
void debug(std::string& out, SearchModifier m) {
  // Two of the names end in WithQueryExpansion: index 1 combines it with natural language mode,
  // index 3 stands alone.
  static constexpr std::array<std::string_view, 4> names{"InNaturalLanguageMode",
                                                         "InNaturalLanguageModeWithQueryExpansion", "InBooleanMode",
                                                         "WithQueryExpansion"};
  name_of(out, m, names);
}
void debug(std::string& out, WindowFrameUnits u) {
  static constexpr std::array<std::string_view, 3> names{"Rows", "Range", "Groups"};
  name_of(out, u, names);
}
void debug(std::string& out, JoinOp op) {
  // Inner is at 0. A FromTerm prints its op even when it is the first term and joins nothing, so
  // Inner there does not prove that a join was written.
  static constexpr std::array<std::string_view, 3> names{"Inner", "LeftOuter", "RightOuter"};
  name_of(out, op, names);
}
void debug(std::string& out, RemoveMode m) {
  // Remove is one node for these three modes, so this name is what tells the statements apart.
  static constexpr std::array<std::string_view, 3> names{"Evict", "Delete", "Tombstone"};
  name_of(out, m, names);
}
void debug(std::string& out, ConflictStrategy c) {
  static constexpr std::array<std::string_view, 4> names{"DoNothing", "DoUpdate", "DoUpdateLocalDiff", "Fail"};
  name_of(out, c, names);
}

// ---- Expressions ----------------------------------------------------------------------------

void debug(std::string& out, const Expr& e) { std::visit(ExprDebug{out}, e.node); }

void debug(std::string& out, const PathComponent& c) {
  // Field is tested first and what remains is taken as Element. A third alternative would make
  // std::get throw std::bad_variant_access, so it needs a branch here.
  if (const auto* f = std::get_if<PathComponent::Field>(&c.node)) {
    tuple(out, "Field", f->ident);
  } else {
    tuple(out, "Element", std::get<PathComponent::Element>(c.node).expr);
  }
}

// Key and value are both printed as nodes of their own. An Object lists its pairs in member order
// and does not merge repeated keys.
void debug(std::string& out, const KeyValuePair& kv) { Fields(out, "KeyValuePair")("key", kv.key)("value", kv.value).end(); }
void debug(std::string& out, const Array& a) { tuple(out, "Array", a.elements); }
void debug(std::string& out, const Object& o) { tuple(out, "Object", o.members); }

// ---- Function-call nodes --------------------------------------------------------------------

void debug(std::string& out, const OrderByExpr& o) { Fields(out, "OrderByExpr")("expr", o.expr)("asc", o.asc).end(); }

// The wildcard has no payload and is the fall-through: whatever is neither an expression nor a
// qualified wildcard prints Wildcard. A new alternative without a branch would be reported under
// that name.
void debug(std::string& out, const FunctionArgExpr& a) {
  if (const auto* e = std::get_if<FunctionArgExpr::Expr>(&a.node)) {
    tuple(out, "Expr", e->expr);
  } else if (const auto* q = std::get_if<FunctionArgExpr::QualifiedWildcard>(&a.node)) {
    tuple(out, "QualifiedWildcard", q->expr);
  } else {
    out += "Wildcard";
  }
}

// Wraps the form above, so an ordinary positional argument reads Unnamed(Expr(...)), while a named
// one shows its name beside the value.
void debug(std::string& out, const FunctionArg& a) {
  if (const auto* n = std::get_if<FunctionArg::Named>(&a.node)) {
    Fields(out, "Named")("name", n->name)("arg", n->arg).end();
  } else {
    tuple(out, "Unnamed", std::get<FunctionArg::Unnamed>(a.node).arg);
  }
}

// CurrentRow is the fall-through and has no payload. The two other bounds print the expression
// they hold.
void debug(std::string& out, const WindowFrameBound& b) {
  if (const auto* p = std::get_if<WindowFrameBound::Preceding>(&b.node)) {
    tuple(out, "Preceding", p->expr);
  } else if (const auto* f = std::get_if<WindowFrameBound::Following>(&b.node)) {
    tuple(out, "Following", f->expr);
  } else {
    out += "CurrentRow";
  }
}

void debug(std::string& out, const WindowFrame& f) {
  Fields(out, "WindowFrame")("units", f.units)("start_bound", f.start_bound)("end_bound", f.end_bound).end();
}

void debug(std::string& out, const WindowSpec& w) {
  Fields(out, "WindowSpec")("partition_by", w.partition_by)("order_by", w.order_by)("window_frame", w.window_frame)
      .end();
}

// over and distinct belong to the call, so a window call and a plain call of the same function
// differ in those fields and not in the node's name.
void debug(std::string& out, const Function& f) {
  Fields(out, "Function")("name", f.name)("args", f.args)("over", f.over)("distinct", f.distinct)("special",
                                                                                                  f.special)
      .end();
}

// Error is the fall-through without a payload; Truncate shows its filler and whether a count is
// added.
void debug(std::string& out, const ListAggOnOverflow& o) {
  if (const auto* t = std::get_if<ListAggOnOverflow::Truncate>(&o.node)) {
    Fields(out, "Truncate")("filler", t->filler)("with_count", t->with_count).end();
  } else {
    out += "Error";
  }
}

void debug(std::string& out, const ListAgg& a) {
  Fields(out, "ListAgg")("distinct", a.distinct)("expr", a.expr)("separator", a.separator)("on_overflow",
                                                                                           a.on_overflow)(
      "within_group", a.within_group)
      .end();
}

void debug(std::string& out, const ArrayAgg& a) {
  Fields(out, "ArrayAgg")("distinct", a.distinct)("expr", a.expr)("order_by", a.order_by)("limit", a.limit)(
      "within_group", a.within_group)
      .end();
}

// ---- Queries and statements -----------------------------------------------------------------

void debug(std::string& out, const SelectItem& s) {
  // Takes the alternatives one by one. An item with an alias has a form of its own, so an
  // UnnamedExpr prints no empty alias field.
  struct Visitor {
    std::string& out;
    void operator()(const SelectItem::UnnamedExpr& e) const { tuple(out, "UnnamedExpr", e.expr); }
    void operator()(const SelectItem::ExprWithAlias& e) const {
      Fields(out, "ExprWithAlias")("expr", e.expr)("alias", e.alias).end();
    }
    void operator()(const SelectItem::RawExpr& e) const { tuple(out, "RawExpr", e.expr); }
    void operator()(const SelectItem::QualifiedWildcard& e) const { tuple(out, "QualifiedWildcard", e.expr); }
    void operator()(const SelectItem::Wildcard&) const { out += "Wildcard"; }
  };
  std::visit(Visitor{out}, s.node);
}

void debug(std::string& out, const CrdtType& t) {
  // Chooses by position in the variant, not by type, so reordering the alternatives of CrdtType
  // would change the names printed here without a compile error.
  switch (t.node.index()) {
    case 0: out += "Register"; return;
    // Index 1 has to be Map, or std::get throws. A map with one counter field a prints Map({"a":
    // Counter}).
    case 1: tuple(out, "Map", std::get<CrdtType::Map>(t.node).fields); return;
    case 2: out += "Attachment"; return;
    case 3: out += "Counter"; return;
    // Covers index 4 and whatever lies beyond it, so an alternative added at the end would print
    // as StCounter until it gets a case.
    default: out += "StCounter"; return;
  }
}

void debug(std::string& out, const Collection& c) {
  Fields(out, "Collection")("name", c.name)("alias", c.alias)("datasource", c.datasource)("def", c.def)("ids", c.ids)
      .end();
}

void debug(std::string& out, const Source& s) {
  if (const auto* c = std::get_if<Collection>(&s.node)) {
    // Both the alternative and its payload print a name, which gives Collection(Collection { ...
    // }). The return keeps the std::get below from running on this alternative.
    tuple(out, "Collection", *c);
    return;
  }
  const auto& e = std::get<Source::Expr>(s.node);
  // This Expr is a source with an optional alias and prints labelled fields. The Expr of a
  // function argument or a document prints in the tuple form.
  Fields(out, "Expr")("expr", e.expr)("alias", e.alias).end();
}

void debug(std::string& out, const FromTerm& t) { Fields(out, "FromTerm")("from", t.from)("on", t.on)("op", t.op).end(); }

// A literal count prints as Fixed with its number, a parameter as Parameter with its name; the
// value behind the name is not known in the tree.
void debug(std::string& out, const RowsToReturn& r) {
  if (const auto* f = std::get_if<RowsToReturn::Fixed>(&r.node)) {
    tuple(out, "Fixed", f->count);
  } else {
    tuple(out, "Parameter", std::get<RowsToReturn::Parameter>(r.node).name);
  }
}

// Clauses that were not written still appear with their empty value, so two dumps line up field by
// field. The directives are shown here although the SQL text of a query leaves them out, so
// queries with the same SQL can differ in this form.
void debug(std::string& out, const Query& q) {
  Fields(out, "Query")("distinct", q.distinct)("projection", q.projection)("from", q.from)("selection", q.selection)(
      "order_by", q.order_by)("limit", q.limit)("offset", q.offset)("group_by", q.group_by)("having", q.having)(
      "directives", q.directives)
      .end();
}

// Increment, PNIncrement and IncStCounter are separate kinds and keep separate names, although
// each holds a single expression.
void debug(std::string& out, const Mutation& m) {
  struct Visitor {
    std::string& out;
    void operator()(const Mutation::Set& s) const { Fields(out, "Set")("expr", s.expr)("assignment", s.assignment).end(); }
    void operator()(const Mutation::Default&) const { out += "Default"; }
    void operator()(const Mutation::Increment& i) const { tuple(out, "Increment", i.expr); }
    void operator()(const Mutation::Tombstone&) const { out += "Tombstone"; }
    // Bulk holds mutators, and a mutator holds a mutation, so the output can nest through this
    // line.
    void operator()(const Mutation::Bulk& b) const { tuple(out, "Bulk", b.mutators); }
    void operator()(const Mutation::PNIncrement& i) const { tuple(out, "PNIncrement", i.expr); }
    void operator()(const Mutation::SetStCounter& i) const { tuple(out, "SetStCounter", i.expr); }
    void operator()(const Mutation::IncStCounter& i) const { tuple(out, "IncStCounter", i.expr); }
  };
  std::visit(Visitor{out}, m.node);
}

// new_syntax is printed as well, so two mutators with the same path and mutation can still differ
// in the dump.
void debug(std::string& out, const Mutator& m) {
  Fields(out, "Mutator")("path", m.path)("mutation", m.mutation)("new_syntax", m.new_syntax).end();
}

void debug(std::string& out, const Document& d) {
  if (const auto* e = std::get_if<Document::Expr>(&d.node)) {
    tuple(out, "Expr", e->expr);
  } else {
    tuple(out, "Mutators", std::get<Document::Mutators>(d.node).mutators);
  }
}

// Both possible origins of the data, documents and select, are printed whichever one the statement
// used; the empty one shows that it was not used.
void debug(std::string& out, const Insert& i) {
  Fields(out, "Insert")("collection", i.collection)("documents", i.documents)("returning", i.returning)(
      "directives", i.directives)("select", i.select)("initial", i.initial)("conflict_strategy", i.conflict_strategy)
      .end();
}

void debug(std::string& out, const Update& u) {
  Fields(out, "Update")("collection", u.collection)("mutators", u.mutators)("selection", u.selection)(
      "order_by", u.order_by)("limit", u.limit)("offset", u.offset)("returning", u.returning)("directives",
                                                                                              u.directives)
      .end();
}

// Follows the layout of Update without mutators, and ends with the mode that separates the three
// kinds of removal.
void debug(std::string& out, const Remove& r) {
  Fields(out, "Remove")("collection", r.collection)("selection", r.selection)("order_by", r.order_by)(
      "limit", r.limit)("offset", r.offset)("returning", r.returning)("directives", r.directives)("remove_mode",
                                                                                                  r.remove_mode)
      .end();
}

// The direction prints as its name and the missing-value choice as true or false, so index keys on
// the same path can be told apart.
void debug(std::string& out, const IndexKeySpec& k) {
  Fields(out, "IndexKeySpec")("path", k.path)("direction", k.direction)("include_missing", k.include_missing).end();
}

void debug(std::string& out, const CreateIndex& c) {
  Fields(out, "CreateIndex")("collection", c.collection)("name", c.name)("keys", c.keys)("directives", c.directives)(
      "fail_if_exists", c.fail_if_exists)
      .end();
}

void debug(std::string& out, const DropIndex& d) {
  Fields(out, "DropIndex")("collection", d.collection)("name", d.name)("directives", d.directives)(
      "fail_if_not_exists", d.fail_if_not_exists)
      .end();
}

void debug(std::string& out, const SyncContext& s) {
  Fields(out, "SyncContext")("predicate", s.predicate)("statement", s.statement)("text", s.text).end();
}

void debug(std::string& out, const Advise& a) {
  Fields(out, "Advise")("statement", a.statement)("offset", a.offset)("provision", a.provision).end();
}

void debug(std::string& out, const ExecuteFunction& e) {
  Fields(out, "ExecuteFunction")("name", e.name)("args", e.args).end();
}

// The kind of statement is printed around the node, so a SELECT reads Query(Query { ... }). The
// boxes the alternatives are held in do not show.
void debug(std::string& out, const Statement& s) {
  struct Visitor {
    std::string& out;
    // The explained statement prints in full inside the parentheses, through this same function.
    void operator()(const Statement::Explain& e) const { tuple(out, "Explain", e.statement); }
    void operator()(const Box<Query>& q) const { tuple(out, "Query", q); }
    void operator()(const Box<Insert>& i) const { tuple(out, "Insert", i); }
    void operator()(const Box<Update>& u) const { tuple(out, "Update", u); }
    void operator()(const Box<Remove>& r) const { tuple(out, "Remove", r); }
    // Has no node type of its own outside Statement, so its fields are written here directly and
    // the name appears once. Show is handled the same way.
    void operator()(const Statement::AlterSystem& a) const {
      Fields(out, "AlterSystem")("name", a.name)("value", a.value).end();
    }
    void operator()(const Statement::Show& s) const {
      Fields(out, "Show")("name", s.name)("pattern", s.pattern)("escape_char", s.escape_char)("case_insensitive",
                                                                                               s.case_insensitive)
          .end();
    }
    void operator()(const Box<SyncContext>& s) const { tuple(out, "SyncContext", s); }
    void operator()(const Box<CreateIndex>& c) const { tuple(out, "CreateIndex", c); }
    void operator()(const Box<DropIndex>& d) const { tuple(out, "DropIndex", d); }
    void operator()(const Box<Advise>& a) const { tuple(out, "Advise", a); }
    void operator()(const Box<ExecuteFunction>& e) const { tuple(out, "ExecuteFunction", e); }
  };
  std::visit(Visitor{out}, s.node);
}

// ---- Stream forms ---------------------------------------------------------------------------

std::ostream& operator<<(std::ostream& os, const Expr& e) { return os << debug_string(e); }
// GoogleTest uses these operators to print values in a failed comparison. The structural form
// shows differences that the SQL text hides, such as a query's directives.
std::ostream& operator<<(std::ostream& os, const Query& q) { return os << debug_string(q); }
// Lets a test stream a statement straight into its message, as the refusal tests do when a text
// parses that should not.
std::ostream& operator<<(std::ostream& os, const Statement& s) { return os << debug_string(s); }

}  // namespace zelto::zql_shared::ast
