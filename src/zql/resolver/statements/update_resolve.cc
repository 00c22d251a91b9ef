/*
 * Resolves an UPDATE's clauses against its target collection and converts its assignments into a
 * map of mutators. These are two separate steps: resolve_update settles the target, predicate,
 * ordering, RETURNING and row limits but leaves the assignments as syntax, and
 * from_document_mutators later evaluates such assignments against a document, or against none. The
 * conversion recurses through nested maps, choosing a mutator from the field's declared type and
 * the kind of mutation. Results for the same field are joined by try_insert and merge, which call
 * each other level by level. Errors travel back through std::expected, and the first one ends the
 * work.
 */
#include "zql/resolver/statements/update_resolve.h"

#include <utility>

#include "zql/resolver/binding/converter.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/statements/insert_resolve.h"
#include "zql/resolver/statements/returning.h"
#include "zql/resolver/statements/select_resolve.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::zql::resolver::modification {

namespace ast = zql_shared::ast;
namespace mu = zql_shared::mutators;
using errors::ResolverError;
using types::CrdtType;
using types::Value;
using zql_shared::MapMutators;
using zql_shared::Mutator;

namespace {

// Chooses how expressions treat a field whose type the definition does not give.
// Conversion::convert_one applies the same split to assignment targets: Register when latest is
// false, otherwise no fixed type.
zql_shared::OnUnknownType unknown_type_rule(bool latest) {
  return latest ? zql_shared::OnUnknownType::LatestVariant : zql_shared::OnUnknownType::Register;
}

// Builds the dotted name used in conflict errors: path {"a", "b"} with name "c" gives "a.b.c", and
// an empty path gives just the name.
std::string joined_path(std::span<const std::string> path, std::string_view name) {
  std::string out;
  for (const auto& step : path) {
    out += step;
    out += '.';
  }
  out += name;
  return out;
}

}  // namespace

// Adds one mutator under name, where path names the enclosing maps and leaves name itself out. A
// new name is simply stored. A name already present is accepted only if both sides are map
// updates, whose fields are then joined.
std::expected<void, ResolverError> try_insert(MapMutators& map, std::string_view name,
                                              std::span<const std::string> path, Mutator mutator) {
  auto it = map.find(name);
  if (it == map.end()) {
    map.emplace(std::string(name), std::move(mutator));
    return {};
  }
  auto* existing = std::get_if<mu::MapUpdate>(&it->second.v);
  auto* incoming = std::get_if<mu::MapUpdate>(&mutator.v);
  // Two plain values for one field cannot be joined, nor can a value and a map update, so SET a =
  // 1, a = 2 fails with the path "a". Neither side silently wins, and the order of assignments
  // does not matter for this rule.
  if (existing == nullptr || incoming == nullptr) {
    return std::unexpected(ResolverError::ConflictingPath{joined_path(path, name)});
  }
  // The path grows by this name before descending, so a clash on field c inside map b is reported
  // as "b.c".
  std::vector<std::string> inner(path.begin(), path.end());
  inner.emplace_back(name);
  return merge(existing->fields, std::move(incoming->fields), inner);
}

// Takes incoming by value so its mutators can be moved out one by one. A conflict returns at once
// and leaves the entries already moved in existing, so after an error the target map is only
// partly merged and should be dropped, as Conversion::convert does.
std::expected<void, ResolverError> merge(MapMutators& existing, MapMutators incoming,
                                         std::span<const std::string> path) {
  for (auto& [name, mutator] : incoming) {
    if (auto r = try_insert(existing, name, path, std::move(mutator)); !r) return r;
  }
  return {};
}

// Compiles and evaluates one expression down to a plain value. With a document, field references
// are compiled against its definition. Without one the definition is not used, and an expression
// that turns out to need a document is refused.
std::expected<Value, ResolverError> resolve_expression(const UpdatedDocument* document, const ast::Expr& expression,
                                                       const Parameters& parameters,
                                                       zql_shared::CrdtMapRef definition, bool latest) {
  // Stands in for the document when there is none, since the visitor needs one to refer to. It is
  // const and shared by all calls.
  static const zql_shared::BlankEvalDocument kBlank;
  const auto rule = unknown_type_rule(latest);
  auto compiled = document != nullptr ? resolver::convert_with_def(expression, parameters, definition, rule)
                                      : resolver::convert(expression, parameters, {}, rule);
  if (!compiled) return std::unexpected(std::move(compiled.error()));

  zql_shared::EvalVisitor<zql_shared::EvalError> visitor(document != nullptr ? *document : kBlank);
  if (auto r = visitor.visit(compiled->expr()); !r) {
    // Only this error kind with no document means that the expression read a field. It gets its
    // own error, while any other evaluation failure is reported with the expression's text and the
    // evaluator's message.
    if (document == nullptr && r.error().kind() == zql_shared::EvalErrorKind::InternalNoDocument) {
      return std::unexpected(ResolverError::ForbiddenExpr{"Document references in mutation values"});
    }
    return std::unexpected(ResolverError::ExprEvalFailed{ast::to_string(expression), r.error().message()});
  }
  auto value = visitor.pop();
  // Missing is not the same as null: null is a value and passes through, whereas an expression
  // that evaluates to missing, such as a reference to an absent field, is an error.
  if (value.is_missing()) return std::unexpected(ResolverError::ExpectedEvalValue{ast::to_string(expression)});
  return std::move(*value.get());
}

namespace {

// One conversion: the document, the statement's arguments, and the collection's whole
// definition, against which every operand is compiled (operands read the whole document, not
// the map an assignment is nested in).
struct Conversion {
  // May be null, which makes operands evaluate without a document. The pointer and the reference
  // below are borrowed, so a Conversion must not outlive the call that built it.
  const UpdatedDocument* document;
  const Parameters& parameters;
  zql_shared::CrdtMapRef document_definition;
  bool latest;
  // Consulted when a field's type is unknown, and passed on when an object's members are added to
  // a declared map.
  bool objects_as_maps;

  std::expected<Value, ResolverError> operand(const ast::Expr& e) const {
    return resolve_expression(document, e, parameters, document_definition, latest);
  }

  // Evaluates an operand for a counter increment, widening unsigned and signed integers to double.
  // Other values, such as null or a string, are refused rather than coerced.
  std::expected<double, ResolverError> numeric(const ast::Expr& e) const {
    auto v = operand(e);
    if (!v) return std::unexpected(std::move(v.error()));
    if (const auto* u = v->if_u64()) return static_cast<double>(*u);
    if (const auto* i = v->if_i64()) return static_cast<double>(*i);
    if (const auto* f = v->if_f64()) return *f;
    return std::unexpected(ResolverError::ExpectedNumericArgument{ast::to_string(e)});
  }

  // Evaluates an operand for the StCounter mutations, which take a whole number.
  // settable_counter_amount decides which values qualify.
  std::expected<std::int64_t, ResolverError> integer(const ast::Expr& e) const {
    auto v = operand(e);
    if (!v) return std::unexpected(std::move(v.error()));
    if (auto amount = settable_counter_amount(*v)) return *amount;
    return std::unexpected(ResolverError::ExpectedIntegerArgument{ast::to_string(e)});
  }

  std::expected<MapMutators, ResolverError> convert(std::span<const ast::Mutator> assignments,
                                                    zql_shared::CrdtMapRef definition,
                                                    std::span<const std::string> path) const;
  std::expected<Mutator, ResolverError> convert_one(const ast::Mutator& assignment, zql_shared::CrdtMapRef definition,
                                                    std::span<const std::string> path) const;
};

// Converts a list of assignments at one nesting level, where definition describes the fields of
// that level only. The map is local, so an error part way through discards everything converted so
// far.
std::expected<MapMutators, ResolverError> Conversion::convert(std::span<const ast::Mutator> assignments,
                                                              zql_shared::CrdtMapRef definition,
                                                              std::span<const std::string> path) const {
  MapMutators map;
  for (const auto& assignment : assignments) {
    const std::string& name = assignment.path.value;
    // Only the top-level _id is the document's identity. Inside a map the path is not empty, so a
    // nested field that happens to be called _id can be assigned.
    if (path.empty() && name == "_id") return std::unexpected(ResolverError::ImmutableDocumentId{});
    auto mutator = convert_one(assignment, definition, path);
    if (!mutator) return std::unexpected(std::move(mutator.error()));
    if (auto r = try_insert(map, name, path, std::move(*mutator)); !r) return std::unexpected(std::move(r.error()));
  }
  return map;
}

// Picks the mutator for a single assignment from the field's type and the mutation's kind. It
// looks the type up first, then handles each kind of mutation in turn, and every branch returns.
std::expected<Mutator, ResolverError> Conversion::convert_one(const ast::Mutator& assignment,
                                                              zql_shared::CrdtMapRef definition,
                                                              std::span<const std::string> path) const {
  const std::string& name = assignment.path.value;
  const ast::Mutation& mutation = assignment.mutation;

  // Nothing stands for a field of unknown type.
  std::optional<CrdtType> type;
  zql_shared::CrdtMapRef nested;
  // A declared field brings its type and, for a map, the definition of its members. An undeclared
  // one is a Register when latest is false, so a map or counter mutation on it is refused. With
  // latest true its type stays empty and the mutation itself decides.
  if (auto declared = definition.lookup(name)) {
    type = declared->crdt_type;
    nested = declared->nested;
  } else if (!latest) {
    type = CrdtType::Register;
  }
  // Reads *type, so it may be called only when the type is known. That holds because is() answers
  // true for an unknown type, and the Default branch returns before it could get here.
  const auto refuse = [&]() -> std::unexpected<ResolverError> {
    if (assignment.new_syntax) {
      return std::unexpected(ResolverError(ResolverError::UnsupportedDML{name, std::string(types::crdt_type_name(*type))}));
    }
    return std::unexpected(ResolverError::invalid_mutator(mutation, *type));
  };
  const auto is = [&](std::initializer_list<CrdtType> kinds) {
    if (!type) return true;  // every mutation but Default accepts a field of unknown type
    for (CrdtType k : kinds) {
      if (*type == k) return true;
    }
    return false;
  };

  if (const auto* set = std::get_if<ast::Mutation::Set>(&mutation.node)) {
    // A declared map is not replaced as a single value. The operand must be an object, and each
    // member becomes a mutator of its own, checked against the nested definition. The result is a
    // map update, so try_insert can still join it with another map update for the same field.
    if (type == CrdtType::Map) {
      if (!set->assignment) return refuse();
      auto value = operand(set->expr);
      if (!value) return std::unexpected(std::move(value.error()));
      const auto* object = value->if_object();
      if (object == nullptr) {
        return std::unexpected(ValueResolverError<ResolverError>::on_map_update_with_non_map(name, *value));
      }
      MapMutators fields;
      for (const auto& [key, member] : *object) {
        auto added = add_to_map_mutators<ResolverError>(fields, key, member, nested, latest, objects_as_maps);
        if (!added) return std::unexpected(std::move(added.error()));
      }
      return Mutator{mu::MapUpdate{std::move(fields)}};
    }
    if (!is({CrdtType::Register, CrdtType::Attachment})) return refuse();
    auto value = operand(set->expr);
    if (!value) return std::unexpected(std::move(value.error()));
    // An attachment field takes only a value that resolves to an attachment handle; a failure
    // keeps the underlying error inside AttachmentConversion.
    if (type == CrdtType::Attachment) {
      auto handle = resolve_attachment(*value);
      if (!handle) return std::unexpected(ResolverError::AttachmentConversion{std::move(handle.error())});
      return Mutator{mu::SetAttachment{std::move(*handle)}};
    }
    // With no declared type, objects_as_maps lets the value choose its own mutator. Otherwise, and
    // for a declared Register, the value is stored whole, even when it is an object.
    if (!type && objects_as_maps) {
      auto m = value_to_mutator(*value);
      if (!m) return std::unexpected(ResolverError::AttachmentConversion{std::move(m.error())});
      return std::move(*m);
    }
    return Mutator{mu::SetValue{std::move(*value)}};
  }
  if (std::holds_alternative<ast::Mutation::Default>(mutation.node)) {
    // A default depends on the type, so it cannot be worked out for a field of unknown type.
    // Returning here also protects the dereference in the switch.
    if (!type) return std::unexpected(ResolverError::InvalidDynamicMutator{"-> default()"});
    switch (*type) {
      // The neutral value of each type: a map update with no fields, a null register, a counter
      // incremented by 0. Types without one, such as Attachment and StCounter, are refused.
      case CrdtType::Map: return Mutator{mu::MapUpdate{}};
      case CrdtType::Register: return Mutator{mu::SetValue{Value::null()}};
      case CrdtType::Counter: return Mutator{mu::IncrementCounter{0}};
      default: return refuse();
    }
  }
  if (std::holds_alternative<ast::Mutation::Tombstone>(mutation.node)) {
    // Removal works for any type. A known type is recorded in the target and an unknown one leaves
    // it untyped.
    return Mutator{mu::RemoveField{type ? zql_shared::RemoveTarget::typed(*type) : zql_shared::RemoveTarget::untyped()}};
  }
  if (const auto* bulk = std::get_if<ast::Mutation::Bulk>(&mutation.node)) {
    if (!is({CrdtType::Map})) return refuse();
    std::vector<std::string> inner(path.begin(), path.end());
    inner.push_back(name);
    // Recurses with this field's own definition and the longer path. A field of unknown type has
    // no definition to offer, so its members are looked up in an empty one. Operands inside still
    // read the whole document, because they use document_definition.
    auto fields = convert(bulk->mutators, type ? nested : zql_shared::CrdtMapRef::none(), inner);
    if (!fields) return std::unexpected(std::move(fields.error()));
    return Mutator{mu::MapUpdate{std::move(*fields)}};
  }
  // Both increment forms carry the same kind of operand and end as the same mutator, so they share
  // the code below.
  const ast::Expr* counter_amount = nullptr;
  if (const auto* inc = std::get_if<ast::Mutation::Increment>(&mutation.node)) counter_amount = &inc->expr;
  if (const auto* inc = std::get_if<ast::Mutation::PNIncrement>(&mutation.node)) counter_amount = &inc->expr;
  if (counter_amount != nullptr) {
    if (!is({CrdtType::Counter})) return refuse();
    auto amount = numeric(*counter_amount);
    if (!amount) return std::unexpected(std::move(amount.error()));
    return Mutator{mu::IncrementCounter{*amount}};
  }
  if (const auto* set = std::get_if<ast::Mutation::SetStCounter>(&mutation.node)) {
    if (!is({CrdtType::StCounter})) return refuse();
    auto amount = integer(set->expr);
    if (!amount) return std::unexpected(std::move(amount.error()));
    return Mutator{mu::StCounterSet{*amount}};
  }
  // The one kind not tested above. std::get throws if the variant holds something else, so a new
  // kind of mutation needs its own branch before this line.
  const auto& inc = std::get<ast::Mutation::IncStCounter>(mutation.node);
  if (!is({CrdtType::StCounter})) return refuse();
  auto amount = integer(inc.expr);
  if (!amount) return std::unexpected(std::move(amount.error()));
  return Mutator{mu::StCounterIncrement{*amount}};
}

}  // namespace

std::expected<MapMutators, ResolverError> from_document_mutators(const UpdatedDocument* document,
                                                                 std::span<const ast::Mutator> assignments,
                                                                 const Parameters& parameters,
                                                                 zql_shared::CrdtMapRef definition, bool latest,
                                                                 bool objects_as_maps) {
  // The definition goes in twice: here for compiling operands against the whole document, and
  // below as the level at which assignment names are looked up, which narrows as the conversion
  // descends.
  const Conversion conversion{document, parameters, definition, latest, objects_as_maps};
  return conversion.convert(assignments, definition, {});
}

namespace detail {

// Resolves the collection an UPDATE or similar statement acts on. The legacy check comes first, so
// under legacy DML a RETURNING or USE IDS clause is refused before the collection is looked at.
// When both are present, the RETURNING error is the one reported.
std::expected<Collection, ResolverError> resolve_target(ast::Collection term,
                                                        const std::optional<std::vector<ast::SelectItem>>& returning,
                                                        const std::optional<Value>& directives,
                                                        const Parameters& parameters, flags::FeatureFlags flags) {
  if (legacy_dml(flags, directives)) {
    if (returning) return std::unexpected(ResolverError::UnimplementedError{"RETURNING clause with legacy DML"});
    if (term.ids) return std::unexpected(ResolverError::UnimplementedError{"USE IDS clause with legacy DML"});
  }
  return collection::try_from_ast(std::move(term), unknown_type_rule(flags.lenient_types()), parameters);
}

// Resolves the clauses that follow the target, all against the same collection and alias. They are
// taken in a fixed order: predicate, ORDER BY, RETURNING, limit, offset. That order decides which
// error is reported when several clauses are wrong, so moving a step changes the message.
std::expected<TargetClauses, ResolverError> resolve_clauses(const Collection& collection,
                                                            std::optional<ast::Expr> selection,
                                                            std::vector<ast::OrderByExpr> order_by,
                                                            const std::optional<ast::RowsToReturn>& limit,
                                                            const std::optional<ast::RowsToReturn>& offset,
                                                            std::optional<std::vector<ast::SelectItem>> returning,
                                                            const Parameters& parameters, flags::FeatureFlags flags) {
  auto predicate = predicate_with_alias(std::move(selection), parameters, collection, flags.bits(), collection.alias);
  if (!predicate) return std::unexpected(std::move(predicate.error()));

  std::vector<RawAndCompiledOrderBy> terms;
  terms.reserve(order_by.size());
  for (auto& term : order_by) {
    // Only an explicit false means descending, so a term written without a direction sorts
    // ascending.
    const auto direction = term.asc == false ? types::QuerySortDirection::Descending
                                             : types::QuerySortDirection::Ascending;
    auto resolved =
        order_by_with_alias(std::move(*term.expr), parameters, collection, flags.bits(), direction, collection.alias);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    terms.push_back(std::move(*resolved));
  }

  auto resolved_returning = resolve_returning(std::move(returning), parameters, collection, flags.lenient_types());
  if (!resolved_returning) return std::unexpected(std::move(resolved_returning.error()));

  // Limit and offset go through the same function, which receives the parameters, so either may be
  // given as an argument such as LIMIT :n.
  auto resolved_limit = select::resolve_rows_to_return(limit, parameters);
  if (!resolved_limit) return std::unexpected(std::move(resolved_limit.error()));
  auto resolved_offset = select::resolve_rows_to_return(offset, parameters);
  if (!resolved_offset) return std::unexpected(std::move(resolved_offset.error()));
  return TargetClauses{std::move(*predicate), std::move(terms), *resolved_limit, *resolved_offset,
                       std::move(*resolved_returning)};
}

}  // namespace detail

std::expected<Update, ResolverError> resolve_update(ast::Update node, const Parameters& parameters,
                                                    flags::FeatureFlags flags) {
  // Moves only the collection out of the node. The RETURNING clause and the directives are merely
  // read here, and are moved further down once nothing else needs them.
  auto collection =
      detail::resolve_target(std::move(node.collection), node.returning, node.directives, parameters, flags);
  if (!collection) return std::unexpected(std::move(collection.error()));
  // An update may only address the default datasource. The check needs the resolved collection,
  // and it comes before the clauses so that a wrong datasource is reported ahead of any clause
  // error.
  if (collection->datasource != "default") {
    return std::unexpected(ResolverError::DatasourceDisallowed{collection->datasource});
  }
  auto clauses = detail::resolve_clauses(*collection, std::move(node.selection), std::move(node.order_by), node.limit,
                                         node.offset, std::move(node.returning), parameters, flags);
  if (!clauses) return std::unexpected(std::move(clauses.error()));

  // The assignments are carried over unresolved, since their operands may read the document being
  // updated. The last field records from the flags whether objects default to maps or registers.
  return Update{std::move(*collection),
                std::move(node.mutators),
                std::move(clauses->predicate),
                std::move(clauses->order_by),
                clauses->limit,
                clauses->offset,
                std::move(node.directives),
                std::move(clauses->returning),
                flags.object_default_map() ? DefaultObjectType::Map : DefaultObjectType::Register};
}

}  // namespace zelto::zql::resolver::modification
