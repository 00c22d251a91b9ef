// Conversion of a parsed ZQL expression into the compiled expression that the evaluator runs on
// rows. Identifiers are resolved against the statement's collections, the variables of enclosing
// array searches and transforms and the names a caller hands in; named arguments become
// literals (parameters inside a ParameterScope); function names are resolved and their arity
// checked; a few constant forms fold; what
// the language does not support is refused with a resolver error.
//
// The converter walks the syntax tree with its visitor: every node is converted after its
// children, whose converted forms it finds on top of an output stack.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "types/value/value.h"
#include "zql/errors.h"
#include "zql/expression/binding_context.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/records/collection.h"
#include "zql_shared/ast/visitor.h"
#include "zql_shared/crdt_type_def.h"
#include "zql_shared/scalar_expr/compiled_expr.h"

namespace zelto::zql::resolver {

// The statement's named arguments.
using Parameters = std::map<std::string, types::Value, std::less<>>;

// While a scope lives on a thread, the statement resolved there keeps its named arguments as
// parameters that the evaluator reads from the request's arguments, so that the resolved
// statement serves other arguments too. Where resolution depends on an argument's value (a
// constant that must be a literal, a constant array or object, a negated number) the value is
// folded, and the statement then serves these arguments only. A comparison with NULL, and an
// AND with false, resolve to constants: a statement kept with such a parameter serves only
// arguments that are neither.
class ParameterScope {
 public:
  ParameterScope();
  ~ParameterScope();
  ParameterScope(const ParameterScope&) = delete;
  ParameterScope& operator=(const ParameterScope&) = delete;

  // The innermost scope of this thread; none outside one.
  static ParameterScope* current() noexcept;

  // Whether the statement holds no argument value and so serves any arguments that name its
  // parameters and keep the guarded ones neither NULL nor false.
  bool reusable() const noexcept { return !folded_; }
  const std::set<std::string, std::less<>>& names() const noexcept { return names_; }
  const std::set<std::string, std::less<>>& guarded() const noexcept { return guarded_; }

  void use(std::string_view name) { names_.emplace(name); }
  void guard(std::string_view name) { guarded_.emplace(name); }
  void fold() noexcept { folded_ = true; }

 private:
  ParameterScope* previous_;
  std::set<std::string, std::less<>> names_;
  std::set<std::string, std::less<>> guarded_;
  bool folded_ = false;
};
using Collections = std::span<const resolver::Collection>;
using TopPaths = std::unordered_map<std::string, std::optional<types::CrdtType>>;

class ExprConverter final : public zql_shared::ast::Visitor<errors::ResolverError> {
 public:
  using Flow = zql_shared::ast::ControlFlow<errors::ResolverError>;

  Flow pre_visit_expr(const zql_shared::ast::Expr& node) override;
  Flow post_visit_expr(const zql_shared::ast::Expr& node) override;

  // The compiled expression the walk left; an empty stack is a broken invariant.
  zql_shared::CompiledExpr consume();

  const expression::BindingContext& bindings() const noexcept { return bindings_; }

  // Walks `e` and consumes the result.
  std::expected<zql_shared::CompiledExpr, errors::ResolverError> run(const zql_shared::ast::Expr& e);

 private:
  friend class ExprConverterBuilder;
  ExprConverter(const Parameters& parameters, Collections collections, zql_shared::OnUnknownType rule,
                std::optional<std::string> alias, expression::BindingContext bindings)
      : all_parameters_(parameters),
        collections_(collections),
        collection_alias_(std::move(alias)),
        on_unknown_field_type_(rule),
        bindings_(std::move(bindings)) {
    defs_.reserve(collections_.size());
    for (const resolver::Collection& c : collections_) defs_.push_back(resolver::collection::to_type_def(c.def));
  }

  using Result = std::expected<zql_shared::ScalarExpr, errors::ResolverError>;

  Result convert_node(const zql_shared::ast::Expr& node);
  Result identifier(const zql_shared::ast::Ident& ident);
  Result path(const zql_shared::ast::Expr::Path& p);
  Result dynamic_path(const zql_shared::ast::Expr& node);
  Result literal(const zql_shared::ast::Expr& node, const zql_shared::ast::Value& v);
  Result binary(const zql_shared::ast::Expr& node, zql_shared::ast::BinaryOperator op);
  Result unary(const zql_shared::ast::Expr& node, const zql_shared::ast::Expr::UnaryOp& u);
  Result call(const zql_shared::ast::Expr& node, const zql_shared::ast::Function& f);
  Result aggregate(const zql_shared::ast::Function& f, zql_shared::Aggregate agg);
  Result case_expr(const zql_shared::ast::Expr::Case& c);
  Result array(const zql_shared::ast::Array& a);
  Result object(const zql_shared::ast::Object& o);
  Result text_call(const zql_shared::ast::Expr& node, std::string_view name, std::vector<zql_shared::ScalarExpr> args);

  zql_shared::ScalarExpr pop();
  std::vector<zql_shared::ScalarExpr> pop_n(std::size_t n);  // in push order

  // The definition of the first collection, none without collections.
  zql_shared::CrdtMapRef first_def() const;

  std::vector<zql_shared::ScalarExpr> stack_;
  const Parameters& all_parameters_;
  Collections collections_;
  // The collections' definitions as compiled paths read them, in collection order.
  std::vector<zql_shared::CrdtTypeDef> defs_;
  TopPaths top_paths_;
  std::optional<std::string> collection_alias_;
  zql_shared::OnUnknownType on_unknown_field_type_;
  expression::BindingContext bindings_;

 public:
  bool deterministic_only = false;
  bool document_id_only = false;
  bool allow_parameters = true;
  bool allow_aggregates = false;
  bool allow_missing = true;
  // Named arguments stay parameters inside a ParameterScope (a constant that must be a literal
  // folds them).
  bool keep_parameters = true;

 private:
  // A parameter operand as the literal of its argument, marking the statement as holding it.
  void fold_parameter(zql_shared::ScalarExpr& e);
  // A parameter operand of an operator that folds NULL or false operands: folded when its
  // argument is one of them, else guarded so that the statement is kept only for arguments that
  // are neither.
  void guard_parameter(zql_shared::ScalarExpr& e);
  void guard_parameters(zql_shared::ScalarExpr& left, zql_shared::ScalarExpr& right) {
    guard_parameter(left);
    guard_parameter(right);
  }
};

// Settings of a converter. The named arguments, the collections, the rule for undeclared field
// types and the collection alias (which may be set to none) must be given.
class ExprConverterBuilder {
 public:
  ExprConverterBuilder& all_parameters(const Parameters& p) {
    parameters_ = &p;
    return *this;
  }
  ExprConverterBuilder& collections(Collections c) {
    collections_ = c;
    return *this;
  }
  ExprConverterBuilder& on_unknown_field_type(zql_shared::OnUnknownType rule) {
    rule_ = rule;
    return *this;
  }
  ExprConverterBuilder& collection_alias(std::optional<std::string> alias) {
    alias_ = std::move(alias);
    return *this;
  }
  ExprConverterBuilder& scopes(std::vector<std::vector<expression::NameBinding>> scopes) {
    scopes_ = std::move(scopes);
    return *this;
  }
  // Borrowed: must outlive the converter.
  ExprConverterBuilder& outer_bindings(const expression::NameIndex* outer) {
    outer_ = outer;
    return *this;
  }
  ExprConverterBuilder& deterministic_only(bool on) {
    deterministic_only_ = on;
    return *this;
  }
  ExprConverterBuilder& document_id_only(bool on) {
    document_id_only_ = on;
    return *this;
  }
  ExprConverterBuilder& allow_parameters(bool on) {
    allow_parameters_ = on;
    return *this;
  }
  ExprConverterBuilder& allow_aggregates(bool on) {
    allow_aggregates_ = on;
    return *this;
  }
  ExprConverterBuilder& allow_missing(bool on) {
    allow_missing_ = on;
    return *this;
  }
  ExprConverterBuilder& keep_parameters(bool on) {
    keep_parameters_ = on;
    return *this;
  }

  // ExprConverterMalformed naming the first required setting left out.
  std::expected<ExprConverter, errors::ResolverError> build();

 private:
  const Parameters* parameters_ = nullptr;
  std::optional<Collections> collections_;
  std::optional<zql_shared::OnUnknownType> rule_;
  std::optional<std::optional<std::string>> alias_;
  std::vector<std::vector<expression::NameBinding>> scopes_;
  const expression::NameIndex* outer_ = nullptr;
  bool deterministic_only_ = false;
  bool document_id_only_ = false;
  bool allow_parameters_ = true;
  bool allow_aggregates_ = false;
  bool allow_missing_ = true;
  bool keep_parameters_ = true;
};

using ConvertResult = std::expected<zql_shared::CompiledExpr, errors::ResolverError>;

// Predicates and values of statements.
ConvertResult convert(const zql_shared::ast::Expr& e, const Parameters& parameters, Collections collections,
                      zql_shared::OnUnknownType rule);
// Projections, ORDER BY and RETURNING terms and predicates with an alias: unqualified names
// refer to `alias`; `names` are the projection columns and group keys a term may refer to.
ConvertResult convert_with_formalise(const zql_shared::ast::Expr& e, std::optional<std::string> alias,
                                     const Parameters& parameters, Collections collections,
                                     zql_shared::OnUnknownType rule, bool allow_aggregates,
                                     const expression::NameIndex* names);
// Values for a document of one collection known only by its type definition.
ConvertResult convert_with_def(const zql_shared::ast::Expr& e, const Parameters& parameters,
                               zql_shared::CrdtMapRef def, zql_shared::OnUnknownType rule);
// Values that must be constant: the result is a Literal, or ExpectedLiteralArgument.
ConvertResult convert_to_literal(const zql_shared::ast::Expr& e, const Parameters& parameters,
                                 Collections collections, zql_shared::OnUnknownType rule);
// Query expressions of permissions: only the document id, no named arguments, deterministic.
ConvertResult from_permission(const zql_shared::ast::Expr& e);

}  // namespace zelto::zql::resolver
