// Structural renderings of the syntax tree for diagnostics: every node as its type or variant
// name with its fields by name, texts in their debug form:
//
//   BinaryOp { left: Identifier(Ident { value: "a", quote_style: None }), op: Plus, right: ... }
//
// Trees that print alike render apart (a number with and without its long flag, a name bare and
// in grave accents), which is what a failed comparison needs to show; the printed text (print,
// to_string) stays the form for messages. A rendering holds the statement's literals, so it is
// never written to a log line. Nothing depends on its exact text.
#pragma once

#include <string>

#include "zql_shared/ast/expr.h"

namespace zelto::zql_shared::ast {

void debug(std::string& out, const Ident& i);
void debug(std::string& out, const ObjectName& n);
void debug(std::string& out, const NamespacedVariable& v);
void debug(std::string& out, const Value& v);

void debug(std::string& out, BinaryOperator op);
void debug(std::string& out, UnaryOperator op);
void debug(std::string& out, IsOperator op);
void debug(std::string& out, JsonOperator op);
void debug(std::string& out, ArraySearchOp op);
void debug(std::string& out, DataType t);
void debug(std::string& out, TrimWhereField w);
void debug(std::string& out, SearchModifier m);
void debug(std::string& out, WindowFrameUnits u);
void debug(std::string& out, JoinOp op);
void debug(std::string& out, RemoveMode m);
void debug(std::string& out, ConflictStrategy c);

void debug(std::string& out, const Expr& e);
void debug(std::string& out, const PathComponent& c);
void debug(std::string& out, const KeyValuePair& kv);
void debug(std::string& out, const Array& a);
void debug(std::string& out, const Object& o);

void debug(std::string& out, const OrderByExpr& o);
void debug(std::string& out, const FunctionArgExpr& a);
void debug(std::string& out, const FunctionArg& a);
void debug(std::string& out, const WindowFrameBound& b);
void debug(std::string& out, const WindowFrame& f);
void debug(std::string& out, const WindowSpec& w);
void debug(std::string& out, const Function& f);
void debug(std::string& out, const ListAggOnOverflow& o);
void debug(std::string& out, const ListAgg& a);
void debug(std::string& out, const ArrayAgg& a);

void debug(std::string& out, const SelectItem& s);
void debug(std::string& out, const CrdtType& t);
void debug(std::string& out, const Collection& c);
void debug(std::string& out, const Source& s);
void debug(std::string& out, const FromTerm& t);
void debug(std::string& out, const RowsToReturn& r);
void debug(std::string& out, const Query& q);
void debug(std::string& out, const Mutation& m);
void debug(std::string& out, const Mutator& m);
void debug(std::string& out, const Document& d);
void debug(std::string& out, const Insert& i);
void debug(std::string& out, const Update& u);
void debug(std::string& out, const Remove& r);
void debug(std::string& out, const IndexKeySpec& k);
void debug(std::string& out, const CreateIndex& c);
void debug(std::string& out, const DropIndex& d);
void debug(std::string& out, const SyncContext& s);
void debug(std::string& out, const Advise& a);
void debug(std::string& out, const ExecuteFunction& e);
void debug(std::string& out, const Statement& s);

// The rendering of a node as a new text.
template <class T>
  requires requires(std::string& out, const T& t) { debug(out, t); }
std::string debug_string(const T& node) {
  std::string out;
  debug(out, node);
  return out;
}

}  // namespace zelto::zql_shared::ast
