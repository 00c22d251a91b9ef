// Statement constructors and the canonical ZQL text of query and modification nodes.
#include "zql_shared/ast/query.h"

#include <array>
#include <ostream>

namespace zelto::zql_shared::ast {

// Defaulted here, where CrdtType is complete: the fields of a Map hold CrdtType values, the very
// type that encloses Map. Comparison recurses through nested maps.
bool operator==(const CrdtType::Map&, const CrdtType::Map&) = default;

// Default is named explicitly because the variant on its own would start as its first alternative,
// Set.
Mutation::Mutation() : node(Default{}) {}

Statement::Statement() : node(Box<Query>()) {}
// This and the constructors below take the node by value and move it into a Box, so an lvalue
// argument costs one copy and the caller keeps its own node. Explain, AlterSystem and Show are
// direct alternatives of the variant and use the template constructor instead.
Statement::Statement(Query q) : node(Box<Query>(std::move(q))) {}
Statement::Statement(Insert i) : node(Box<Insert>(std::move(i))) {}
Statement::Statement(Update u) : node(Box<Update>(std::move(u))) {}
Statement::Statement(Remove r) : node(Box<Remove>(std::move(r))) {}
Statement::Statement(SyncContext s) : node(Box<SyncContext>(std::move(s))) {}
Statement::Statement(CreateIndex c) : node(Box<CreateIndex>(std::move(c))) {}
Statement::Statement(DropIndex d) : node(Box<DropIndex>(std::move(d))) {}
Statement::Statement(Advise a) : node(Box<Advise>(std::move(a))) {}
Statement::Statement(ExecuteFunction e) : node(Box<ExecuteFunction>(std::move(e))) {}

// The views point at string literals, so they stay valid for the whole run. A value outside the
// enumerators gives an empty view.
std::string_view as_str(JoinOp op) noexcept {
  switch (op) {
    case JoinOp::Inner: return "INNER";
    case JoinOp::LeftOuter: return "LEFT OUTER";
    case JoinOp::RightOuter: return "RIGHT OUTER";
  }
  return {};
}

void print(std::string& out, JoinOp op) { out += as_str(op); }

void print(std::string& out, const SelectItem& s) {
  // One overload per alternative: std::visit does not compile if an alternative has no matching
  // overload, so a new kind of item cannot be left out unnoticed.
  struct Printer {
    std::string& out;
    void operator()(const SelectItem::UnnamedExpr& e) const { print(out, e.expr); }
    void operator()(const SelectItem::ExprWithAlias& e) const {
      print(out, e.expr);
      out += " AS ";
      print(out, e.alias);
    }
    void operator()(const SelectItem::RawExpr& e) const {
      // RAW is the one canonical spelling, also for items written with VALUE or ELEMENT.
      out += "RAW ";
      print(out, e.expr);
    }
    void operator()(const SelectItem::QualifiedWildcard& e) const {
      print(out, e.expr);
      out += ".*";
    }
    void operator()(const SelectItem::Wildcard&) const { out += '*'; }
  };
  std::visit(Printer{out}, s.node);
}

namespace {

// A definition's entries: `name` TYPE, joined by ", ", names in grave accents with any grave
// accent in them doubled so the name reads back whole.
void print_definition(std::string& out, const CrdtTypeMap& def) {
  bool first = true;
  for (const auto& [name, type] : def) {
    if (!first) out += ", ";
    first = false;
    out += '`';
    print(out, EscapeQuotedString{name, '`'});
    out += "` ";
    // A nested MAP comes back into this function through the CrdtType printer, one level deeper
    // each time.
    print(out, type);
  }
}

}  // namespace

// The case numbers are positions in CrdtType::Node, with StCounter, at 4, handled by default.
// Reordering the variant would still compile but pair types with the wrong keywords, so both must
// change together. Note the crossed names: Counter prints PN_COUNTER and StCounter prints COUNTER.
void print(std::string& out, const CrdtType& t) {
  switch (t.node.index()) {
    case 0: out += "REGISTER"; return;
    case 1: {
      out += "MAP";
      const CrdtTypeMap& fields = std::get<CrdtType::Map>(t.node).fields;
      // A map without declared fields prints as plain MAP, with no empty parentheses.
      if (!fields.empty()) {
        out += '(';
        print_definition(out, fields);
        out += ')';
      }
      return;
    }
    case 2: out += "ATTACHMENT"; return;
    case 3: out += "PN_COUNTER"; return;
    default: out += "COUNTER"; return;
  }
}

// A non-empty def selects the definition form, which adds the COLLECTION prefix and puts the field
// list between name and alias, as in COLLECTION cars(`b` COUNTER) AS k. Without one only the
// reference prints, as in sys:peers AS p.
void print(std::string& out, const Collection& c) {
  if (!c.def.empty()) out += "COLLECTION ";
  if (c.datasource) {
    print(out, *c.datasource);
    out += ':';
  }
  print(out, c.name);
  if (!c.def.empty()) {
    out += '(';
    print_definition(out, c.def);
    out += ')';
  }
  if (c.alias) {
    out += " AS ";
    print(out, *c.alias);
  }
  if (c.ids) {
    // The expression that yields the ids: a bare list after USE IDS would read back as a list
    // holding this one expression.
    out += " USE IDS LIST ";
    print(out, *c.ids);
  }
}

void print(std::string& out, const Source& s) {
  if (const auto* c = std::get_if<Collection>(&s.node)) {
    print(out, *c);
    return;
  }
  // Only two alternatives exist, so a source that is not a Collection must be an Expr and std::get
  // cannot pick the wrong one.
  const auto& e = std::get<Source::Expr>(s.node);
  out += '(';
  print(out, e.expr);
  out += ") AS ";
  print(out, e.alias);
}

void print(std::string& out, const FromTerm& t) {
  // The presence of on decides the form; without it op is ignored, even when it names an outer
  // join.
  if (!t.on) {
    print(out, t.from);
    return;
  }
  out += ' ';
  print(out, t.op);
  out += " JOIN ";
  print(out, t.from);
  out += " ON ";
  print(out, *t.on);
}

void print(std::string& out, const RowsToReturn& r) {
  if (const auto* f = std::get_if<RowsToReturn::Fixed>(&r.node)) {
    out += std::to_string(f->count);
  } else {
    out += ':';
    print(out, std::get<RowsToReturn::Parameter>(r.node).name);
  }
}

// Clauses follow the order of the syntax, not of the struct, which declares group_by and having
// after offset. Optional clauses are tested for presence and not for value, so an offset of 0
// still prints OFFSET 0. SELECT and FROM are written even for an empty query.
void print(std::string& out, const Query& q) {
  out += q.distinct ? "SELECT DISTINCT " : "SELECT ";
  print(out, DisplaySeparated{q.projection, ", "});
  out += " FROM ";
  // No separator is needed: the first term prints bare and each joined term brings its own leading
  // space.
  for (const FromTerm& t : q.from) print(out, t);
  if (q.selection) {
    out += " WHERE ";
    print(out, *q.selection);
  }
  if (!q.group_by.empty()) {
    out += " GROUP BY ";
    print(out, DisplaySeparated{q.group_by, ", "});
  }
  if (q.having) {
    out += " HAVING ";
    print(out, *q.having);
  }
  if (!q.order_by.empty()) {
    out += " ORDER BY ";
    print(out, DisplaySeparated{q.order_by, ", "});
  }
  if (q.limit) {
    out += " LIMIT ";
    print(out, *q.limit);
  }
  if (q.offset) {
    out += " OFFSET ";
    print(out, *q.offset);
  }
}

// new_syntax is not read here. For a Set, its assignment flag alone chooses between color = 'red'
// and color -> set('red').
void print(std::string& out, const Mutator& m) {
  print(out, m.path);
  out += ' ';
  print(out, m.mutation);
}

void print(std::string& out, const Mutation& m) {
  struct Printer {
    std::string& out;
    // The opening text carries the arrow, the function name and the left parenthesis; only the
    // right one is added here.
    void call(std::string_view open, const Expr& e) const {
      out += open;
      print(out, e);
      out += ')';
    }
    void operator()(const Mutation::Set& s) const {
      if (s.assignment) {
        out += "= ";
        print(out, s.expr);
      } else {
        call("-> set(", s.expr);
      }
    }
    void operator()(const Mutation::Default&) const { out += "-> default()"; }
    void operator()(const Mutation::Increment& i) const { call("-> increment(", i.expr); }
    void operator()(const Mutation::Tombstone&) const { out += "-> tombstone()"; }
    void operator()(const Mutation::Bulk& b) const {
      out += "-> (";
      // Each inner mutator prints through the Mutator overload, so bulks nest to any depth, as in
      // a -> (b -> tombstone(), c -> ()). An empty bulk gives -> ().
      print(out, DisplaySeparated{b.mutators, ", "});
      out += ')';
    }
    void operator()(const Mutation::PNIncrement& i) const { call("-> PNIncrement(", i.expr); }
    void operator()(const Mutation::SetStCounter& i) const { call("-> SetStCounter(", i.expr); }
    void operator()(const Mutation::IncStCounter& i) const { call("-> IncStCounter(", i.expr); }
  };
  std::visit(Printer{out}, m.node);
}

std::string_view variant_name(const Statement& s) noexcept {
  // Entries must stand in the order of Statement::Node, since the variant index selects the name.
  // The array takes its size from the variant, so an extra name fails to compile, but a missing
  // one would leave an empty view at the end.
  static constexpr std::array<std::string_view, std::variant_size_v<Statement::Node>> names{
      "Explain",     "Query",     "Insert",    "Update", "Remove",        "AlterSystem",
      "Show",        "SyncContext", "CreateIndex", "DropIndex", "Advise", "ExecuteFunction"};
  return names[s.index()];
}

}  // namespace zelto::zql_shared::ast
