#pragma once
// The older query language evaluated over value views (value_view.h): the same evaluator runs on
// decoded documents, archives read in place and plain values, because all of them are seen
// through views.
//
// The evaluation document is an object made of an overlay value (the store passes the document
// id's overlay) and the document's root: a field is looked up in the overlay first, then in the
// root. Field references inside the document see each map key's variant by the legacy rule (the
// object view of a map), registers as their values, counters as numbers, sets as arrays.
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "crdt/error.h"
#include "crdt/read/value_view.h"
#include "ql/ast.h"
#include "types/value/value.h"

namespace zelto::crdt {

// The plain value a view stands for: maps by their untyped view, attachments as their typed
// object, byte strings as Binary.
types::Value to_value(const ValueLike& v);

// Truthiness of the older query language: numbers when not zero (NaN is true, -0.0 false),
// Booleans by value, strings, arrays, objects and byte strings when not empty, null never;
// maps when a key has a live variant, counters by their sum, attachments always, settable
// counters and sets never; the overlay object by OverlayObject::is_truthy.
bool old_builder_is_truthy(const ValueLike& v);
bool old_builder_is_truthy(const types::Value& v);

// The overlay and the document root seen as one object.
class OverlayObject final : public ObjectLike {
 public:
  // `root` is the document root's view (none for a document without value); both borrow.
  OverlayObject(const types::Value& overlay, std::optional<ValueLike> root) : overlay_(overlay), root_(root) {}
  std::optional<ValueLike> dyn_get(std::string_view key) const override;
  std::unique_ptr<ObjectIter> dyn_iter() const override;
  // True when a member of the overlay (the document id) is true, or else the root is: a document
  // whose id and body are both empty is false. One rule for every stored form (the reads of slim
  // bytes, of archives and of decoded documents share this evaluator), so that whether a
  // document has been decoded yet never changes a query's answer.
  bool is_truthy() const;

 private:
  const types::Value& overlay_;
  std::optional<ValueLike> root_;
};

// The evaluation context of the older language over views (see ql/eval.h).
class ViewEvalContext {
 public:
  using Node = ValueLike;
  using Error = crdt::Error;

  std::expected<Node, Error> field(const Node& n, std::string_view name);
  std::expected<Node, Error> index(const Node& n, std::int32_t i);
  std::expected<Node, Error> literal(const ql::Ast& a);
  // A missing field is InvalidPointer and a field of a non-object WrongType; an index outside
  // the array InvalidIndex and an index into a non-array WrongType; an ordering of incomparable
  // values WrongType; an unknown function InvalidFunction and a failing one FunctionEvalError.
  // A false condition outside a projection is Noop.
  static constexpr bool kRightOverrulesLeftError = true;
  Error condition_false(const ql::Ast&) { return Error::noop(); }
  Node boolean(bool b) { return ValueLike::boolean(b); }
  Node null() { return ValueLike::null(); }
  bool is_truthy(const Node& n) { return old_builder_is_truthy(n); }
  std::expected<std::optional<bool>, Error> compare(ql::Comparator op, const Node& l, const Node& r);
  // A node kind the older language's compiler never builds (a slice, a multi-select) fails the
  // query with InvalidFunction instead of ending the process: a query is input, and input never
  // ends the process.
  Error unsupported(const ql::Ast& a);

  // Projections, flattening and function calls. The elements of a sequence are views into it;
  // a projection of anything else fails (the predicate then does not hold). Functions run on
  // plain copies of their arguments with the older language's runtime; what they compute, and
  // the arrays projections build, are kept by the context for the views that point into them.
  std::expected<std::vector<Node>, Error> elements(const Node& n, const ql::Ast& at);
  std::optional<std::vector<Node>> as_array(const Node& n);
  Node make_array(std::vector<Node> items);
  std::expected<Node, Error> call(const ql::Ast& fn, std::vector<Node> args);

 private:
  // Literals parsed during the evaluation; views point into them.
  std::deque<types::Value> literals_;
};

// Evaluates `expr` against the overlay and the root view; the result as a plain value.
std::expected<types::Value, Error> eval_old_builder_query(const ql::Ast& expr, const types::Value& overlay,
                                                          std::optional<ValueLike> root);

}  // namespace zelto::crdt
