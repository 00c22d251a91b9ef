// Evaluation of older-language expressions against plain values, and the predicates built on
// it: an expression against a document, the always-true test of a compiled expression and the
// permission predicate.
//
// Truthiness (older language): objects, arrays, binaries and strings when not empty, numbers
// when not zero (-0.0 is falsy, NaN truthy), true; never null. A ZQL predicate holds only for
// the Boolean true.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ql/ast.h"
#include "ql/expression.h"
#include "ql/jmespath_ext.h"
#include "types/value/value.h"

namespace zelto::ql::eval {

class EvalError {
 public:
  enum class Kind : std::uint8_t {
    ZqlEvaluation,   // a ZQL expression failed; detail holds its error text
    MissingField,    // an object has no member of that name
    IndexOutOfRange,
    TypeMismatch,    // an access or operator on the wrong kind of value, or an ordering of unordered values
    NoDocument,      // the expression reads the document but there is none
    Runtime,         // a function call failed (runtime() holds the record)
    ConditionFalse,  // a filter's predicate was falsy
  };

  static EvalError of(Kind k, std::string detail = {}) { return EvalError(k, std::move(detail)); }
  static EvalError runtime(jmespath_ext::RuntimeError e) {
    EvalError r(Kind::Runtime, e.message());
    r.runtime_ = std::move(e);
    return r;
  }

  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  const std::optional<jmespath_ext::RuntimeError>& runtime_error() const noexcept { return runtime_; }
  // "MissingField", "TypeMismatch: ...", "Runtime: Call to undefined function f", ...
  std::string display() const;

 private:
  EvalError(Kind k, std::string detail) : kind_(k), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::optional<jmespath_ext::RuntimeError> runtime_;
};

std::string_view kind_name(EvalError::Kind k) noexcept;

bool is_truthy_value(const types::Value& v) noexcept;

// What one evaluation shares: the document it started from, the text and runtime for error
// records, and whether there is a real document at all.
struct EvalContext {
  const types::Value* root = nullptr;
  std::string_view expression_text;
  const jmespath_ext::Runtime* runtime = nullptr;
  std::size_t offset = 0;
  bool no_document = false;
};

// Evaluates `node` against `current`. The result is owned (values reached by path are copied
// out of the document once, at the end).
std::expected<types::Value, EvalError> eval_raw_old_builder_query(const types::Value& current, const Ast& node,
                                                                   EvalContext& context);

// The truthiness of the query's value against `document`.
std::expected<bool, EvalError> is_truthy_old_builder_query(const OldBuilderQuery& query, const types::Value& document,
                                                           bool no_document);

// The kind evaluated without any document: NoDocument when it reads one.
std::expected<bool, EvalError> is_truthy_by_kind(const ExpressionKind& kind);

// Whether the expression holds without any document (its conjunct too); errors are false.
bool is_truthy(const Expression& expression);

// The permission predicate over `value` (an object for ZQL kinds); errors are false.
bool eval_permission_is_truthy(const ExpressionKind& kind, const types::Value& value);

// Something an Expression can be evaluated on (a stored document): the expression's value, or
// MISSING, under the caller's collation.
template <class T>
concept Evaluable = requires(const T& t, const Expression& e, types::QlKind collation) {
  t.evaluate(e, collation);
};

}  // namespace zelto::ql::eval
