// The statement syntax tree of ZQL: `Statement`, the SELECT node `Query` with its projection,
// FROM terms and collection references, the INSERT, UPDATE and remove nodes with their documents
// and mutators, collection definitions, and the index and system statements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types/ids/sort_direction.h"
#include "types/value/value.h"
#include "zql_shared/ast/expr.h"

namespace zelto::zql_shared::ast {

// One item of a SELECT list or a RETURNING clause.
struct SelectItem {
  struct UnnamedExpr {
    Expr expr;
    friend bool operator==(const UnnamedExpr&, const UnnamedExpr&) = default;
  };
  struct ExprWithAlias {
    Expr expr;
    Ident alias;
    friend bool operator==(const ExprWithAlias&, const ExprWithAlias&) = default;
  };
  struct RawExpr {  // RAW, VALUE or ELEMENT
    Expr expr;
    friend bool operator==(const RawExpr&, const RawExpr&) = default;
  };
  struct QualifiedWildcard {  // expr.*
    Expr expr;
    friend bool operator==(const QualifiedWildcard&, const QualifiedWildcard&) = default;
  };
  struct Wildcard {
    friend bool operator==(const Wildcard&, const Wildcard&) = default;
  };
  using Node = std::variant<UnnamedExpr, ExprWithAlias, RawExpr, QualifiedWildcard, Wildcard>;
  Node node;

  SelectItem() : node(Wildcard{}) {}
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  SelectItem(A&& a) : node(std::forward<A>(a)) {}
  SelectItem(Expr e) : node(UnnamedExpr{std::move(e)}) {}

  friend bool operator==(const SelectItem&, const SelectItem&) = default;
};

// The declared CRDT type of a field in a collection definition.
struct CrdtType;
// Field name -> declared type, in byte order of the names.
using CrdtTypeMap = std::map<std::string, CrdtType>;

struct CrdtType {
  struct Register {
    friend bool operator==(const Register&, const Register&) = default;
  };
  struct Map {
    CrdtTypeMap fields;
    friend bool operator==(const Map&, const Map&);
  };
  struct Attachment {
    friend bool operator==(const Attachment&, const Attachment&) = default;
  };
  struct Counter {  // declared PN_COUNTER
    friend bool operator==(const Counter&, const Counter&) = default;
  };
  struct StCounter {  // declared COUNTER
    friend bool operator==(const StCounter&, const StCounter&) = default;
  };
  using Node = std::variant<Register, Map, Attachment, Counter, StCounter>;
  Node node;

  CrdtType() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  CrdtType(A&& a) : node(std::forward<A>(a)) {}

  friend bool operator==(const CrdtType&, const CrdtType&) = default;
};

// A collection reference: [datasource:]name [AS alias] [USE IDS ids], with an optional
// definition of its fields' CRDT types.
struct Collection {
  Ident name;
  std::optional<Ident> alias;
  std::optional<Ident> datasource;
  CrdtTypeMap def;
  std::optional<Expr> ids;  // the USE IDS array literal
  friend bool operator==(const Collection&, const Collection&) = default;
};

enum class JoinOp : std::uint8_t { Inner, LeftOuter, RightOuter };

struct Source {
  // A parenthesised expression used as a source, with its alias.
  struct Expr {
    ast::Expr expr;
    Ident alias;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  using Node = std::variant<Collection, Expr>;
  Node node;

  Source() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  Source(A&& a) : node(std::forward<A>(a)) {}

  friend bool operator==(const Source&, const Source&) = default;
};

// One FROM term; a term with `on` joins its source to the terms before it.
struct FromTerm {
  Source from;
  std::optional<Expr> on;
  JoinOp op = JoinOp::Inner;
  friend bool operator==(const FromTerm&, const FromTerm&) = default;
};

// A LIMIT or OFFSET value.
struct RowsToReturn {
  struct Fixed {
    std::size_t count = 0;
    friend bool operator==(const Fixed&, const Fixed&) = default;
  };
  struct Parameter {  // :name
    Ident name;
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  using Node = std::variant<Fixed, Parameter>;
  Node node;

  RowsToReturn() : node(Fixed{}) {}
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  RowsToReturn(A&& a) : node(std::forward<A>(a)) {}

  friend bool operator==(const RowsToReturn&, const RowsToReturn&) = default;
};

// A SELECT.
struct Query {
  bool distinct = false;
  std::vector<SelectItem> projection;
  std::vector<FromTerm> from;
  std::optional<Expr> selection;  // WHERE
  std::vector<OrderByExpr> order_by;
  std::optional<RowsToReturn> limit;
  std::optional<RowsToReturn> offset;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  // A copy of the parser's directive map, always an Object when present. Not printed.
  std::optional<types::Value> directives;
  friend bool operator==(const Query&, const Query&) = default;
};

// ---------------------------------------------------------------------------------------------
// Modifications.

struct Mutator;

// What a mutator does to its target field.
struct Mutation {
  struct Set {
    Expr expr;
    bool assignment = true;  // written path = expr rather than path -> set(expr)
    friend bool operator==(const Set&, const Set&) = default;
  };
  struct Default {
    friend bool operator==(const Default&, const Default&) = default;
  };
  struct Increment {
    Expr expr;
    friend bool operator==(const Increment&, const Increment&) = default;
  };
  struct Tombstone {
    friend bool operator==(const Tombstone&, const Tombstone&) = default;
  };
  struct Bulk {  // changes inside the target field
    std::vector<Mutator> mutators;
    friend bool operator==(const Bulk&, const Bulk&) = default;
  };
  struct PNIncrement {
    Expr expr;
    friend bool operator==(const PNIncrement&, const PNIncrement&) = default;
  };
  struct SetStCounter {
    Expr expr;
    friend bool operator==(const SetStCounter&, const SetStCounter&) = default;
  };
  struct IncStCounter {
    Expr expr;
    friend bool operator==(const IncStCounter&, const IncStCounter&) = default;
  };
  using Node = std::variant<Set, Default, Increment, Tombstone, Bulk, PNIncrement, SetStCounter, IncStCounter>;
  Node node;

  Mutation();
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  Mutation(A&& a) : node(std::forward<A>(a)) {}

  friend bool operator==(const Mutation&, const Mutation&) = default;
};

struct Mutator {
  Ident path;
  Mutation mutation;
  bool new_syntax = true;  // the assignment syntax rather than the arrow syntax
  friend bool operator==(const Mutator&, const Mutator&) = default;
};

// One document of an INSERT.
struct Document {
  struct Expr {
    ast::Expr expr;
    friend bool operator==(const Expr&, const Expr&) = default;
  };
  struct Mutators {
    std::vector<Mutator> mutators;
    friend bool operator==(const Mutators&, const Mutators&) = default;
  };
  using Node = std::variant<Expr, Mutators>;
  Node node;

  Document() = default;
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  Document(A&& a) : node(std::forward<A>(a)) {}

  friend bool operator==(const Document&, const Document&) = default;
};

// The ON ID CONFLICT action of an INSERT.
enum class ConflictStrategy : std::uint8_t { DoNothing, DoUpdate, DoUpdateLocalDiff, Fail };

struct Insert {
  Collection collection;
  std::vector<Document> documents;
  std::optional<std::vector<SelectItem>> returning;
  std::optional<types::Value> directives;
  std::optional<Box<Query>> select;  // INSERT from a query
  bool initial = false;
  std::optional<ConflictStrategy> conflict_strategy;
  friend bool operator==(const Insert&, const Insert&) = default;
};

struct Update {
  Collection collection;
  std::vector<Mutator> mutators;
  std::optional<Expr> selection;
  std::vector<OrderByExpr> order_by;
  std::optional<RowsToReturn> limit;
  std::optional<RowsToReturn> offset;
  std::optional<std::vector<SelectItem>> returning;
  std::optional<types::Value> directives;
  friend bool operator==(const Update&, const Update&) = default;
};

enum class RemoveMode : std::uint8_t { Evict, Delete, Tombstone };

// EVICT, DELETE or TOMBSTONE.
struct Remove {
  Collection collection;
  std::optional<Expr> selection;
  std::vector<OrderByExpr> order_by;
  std::optional<RowsToReturn> limit;
  std::optional<RowsToReturn> offset;
  std::optional<std::vector<SelectItem>> returning;
  std::optional<types::Value> directives;
  RemoveMode remove_mode = RemoveMode::Evict;
  friend bool operator==(const Remove&, const Remove&) = default;
};

// One key of CREATE INDEX: the dotted path, ASC/DESC and INCLUDE/EXCLUDE MISSING when written.
struct IndexKeySpec {
  std::vector<Ident> path;
  std::optional<types::QuerySortDirection> direction;
  std::optional<bool> include_missing;
  friend bool operator==(const IndexKeySpec&, const IndexKeySpec&) = default;
};

struct CreateIndex {
  Collection collection;
  Ident name;
  std::vector<IndexKeySpec> keys;
  std::optional<types::Value> directives;
  bool fail_if_exists = true;
  friend bool operator==(const CreateIndex&, const CreateIndex&) = default;
};

struct DropIndex {
  Collection collection;
  Ident name;
  std::optional<types::Value> directives;
  bool fail_if_not_exists = true;
  friend bool operator==(const DropIndex&, const DropIndex&) = default;
};

struct SyncContext;
struct Advise;
struct ExecuteFunction;

// One parsed statement.
struct Statement {
  struct Explain {
    Box<Statement> statement;
    friend bool operator==(const Explain&, const Explain&) = default;
  };
  struct AlterSystem {
    std::optional<Ident> name;  // absent only for RESET ALL
    std::optional<Expr> value;  // present only for SET with a value
    friend bool operator==(const AlterSystem&, const AlterSystem&) = default;
  };
  struct Show {
    std::optional<Ident> name;  // absent for SHOW ALL
    std::optional<std::string> pattern;
    std::optional<char32_t> escape_char;
    bool case_insensitive = false;
    friend bool operator==(const Show&, const Show&) = default;
  };
  using Node = std::variant<Explain, Box<Query>, Box<Insert>, Box<Update>, Box<Remove>, AlterSystem, Show,
                            Box<SyncContext>, Box<CreateIndex>, Box<DropIndex>, Box<Advise>, Box<ExecuteFunction>>;
  Node node;

  // An empty SELECT: the first variant would hold a statement of its own.
  Statement();
  template <class A>
    requires variant_alternative_of<std::remove_cvref_t<A>, Node>
  Statement(A&& a) : node(std::forward<A>(a)) {}
  Statement(Query q);
  Statement(Insert i);
  Statement(Update u);
  Statement(Remove r);
  Statement(SyncContext s);
  Statement(CreateIndex c);
  Statement(DropIndex d);
  Statement(Advise a);
  Statement(ExecuteFunction e);

  std::size_t index() const noexcept { return node.index(); }
  template <class A>
  bool is() const noexcept {
    return get_if<A>() != nullptr;
  }
  // The payload of a variant by its node type (Query, Insert, ..., or Explain, AlterSystem,
  // Show), nothing when the statement is another variant.
  template <class A>
  const A* get_if() const noexcept {
    if constexpr (variant_alternative_of<A, Node>) {
      return std::get_if<A>(&node);
    } else {
      const Box<A>* b = std::get_if<Box<A>>(&node);
      return b ? b->get() : nullptr;
    }
  }
  template <class A>
  A* get_if() noexcept {
    return const_cast<A*>(std::as_const(*this).template get_if<A>());
  }

  friend bool operator==(const Statement&, const Statement&) = default;
};

// A statement under a sync predicate (never produced by the parser).
struct SyncContext {
  Expr predicate;
  Statement statement;
  std::string text;
  friend bool operator==(const SyncContext&, const SyncContext&) = default;
};

struct Advise {
  Box<Statement> statement;
  std::size_t offset = 0;  // byte offset of the advised statement in the statement text
  bool provision = false;
  friend bool operator==(const Advise&, const Advise&) = default;
};

struct ExecuteFunction {
  Ident name;
  std::vector<FunctionArg> args;
  friend bool operator==(const ExecuteFunction&, const ExecuteFunction&) = default;
};

// ---------------------------------------------------------------------------------------------
// Canonical ZQL text of the nodes that print (statements themselves have no printed form).

std::string_view as_str(JoinOp op) noexcept;
void print(std::string& out, JoinOp op);
void print(std::string& out, const Query& q);
void print(std::string& out, const SelectItem& s);
void print(std::string& out, const FromTerm& t);
void print(std::string& out, const Source& s);
void print(std::string& out, const Collection& c);
void print(std::string& out, const RowsToReturn& r);
void print(std::string& out, const Mutator& m);
void print(std::string& out, const Mutation& m);
void print(std::string& out, const CrdtType& t);

// The name of a statement's variant ("Query", "Insert", ...), for diagnostics; the stream forms
// are the structural renderings of debug.h, as tests print nodes.
std::string_view variant_name(const Statement& s) noexcept;
std::ostream& operator<<(std::ostream& os, const Query& q);
std::ostream& operator<<(std::ostream& os, const Statement& s);

}  // namespace zelto::zql_shared::ast
