// Parsing and resolution of a whole statement, and what the engine reads of a resolved one
// without matching on its kind.
#include <utility>

#include "zql/resolver/arguments/parameterised.h"
#include "zql/resolver/binding/converter.h"
#include "zql/resolver/records/statement.h"
#include "zql/resolver/records/sync_context.h"
#include "zql/resolver/statements/ddl_resolve.h"
#include "zql/resolver/statements/insert_resolve.h"
#include "zql/resolver/statements/remove_resolve.h"
#include "zql/resolver/statements/select_resolve.h"
#include "zql/resolver/statements/update_resolve.h"
#include "zql_parser/frame/parser.h"

namespace zelto::zql::resolver {

using errors::PrepareError;
using errors::ResolverError;
namespace ast = zql_shared::ast;

namespace {

// Returns a reference to one static empty optional, so directives() can hand out a reference even
// for kinds that carry no directives. Being static, it outlives every statement, and callers may
// share it because it is const.
const std::optional<types::Value>& no_directives() {
  static const std::optional<types::Value> kNone;
  return kNone;
}

// Compiles the call's arguments in the order written and stops at the first one that fails, so a
// returned ExecuteFunction has one compiled expression for each argument given.
std::expected<ExecuteFunction, ResolverError> resolve_execute(ast::ExecuteFunction node,
                                                              const Statement::Arguments& arguments) {
  std::vector<zql_shared::CompiledExpr> args;
  args.reserve(node.args.size());
  for (const ast::FunctionArg& a : node.args) {
    // Each form a function argument can take has an arg member, so the generic lambda reaches the
    // expression whichever form was parsed. The explicit return type keeps it a reference into
    // node, not a copy.
    const ast::FunctionArgExpr& value = std::visit([](const auto& n) -> const ast::FunctionArgExpr& { return n.arg; }, a.node);
    // Anything but a plain expression gives null here and is refused, since only an expression can
    // be compiled to a value.
    const auto* e = std::get_if<ast::FunctionArgExpr::Expr>(&value.node);
    if (e == nullptr) return std::unexpected(ResolverError(ResolverError::Forbidden{"Wildcard function arguments"}));
    auto compiled = resolver::convert(*e->expr, arguments, {}, zql_shared::OnUnknownType::Register);
    if (!compiled) return std::unexpected(std::move(compiled.error()));
    args.push_back(std::move(*compiled));
  }
  return ExecuteFunction{std::move(node.name), std::move(args)};
}

// A name takes precedence over a pattern, and with neither the statement lists everything. The
// name is lower-cased, so "Foo" and "foo" ask for the same parameter, while a pattern is kept as
// written along with its case and escape settings.
Show resolve_show(ast::Statement::Show node) {
  if (node.name) return Show{Show::Parameter{lower_case(node.name->value)}};
  if (node.pattern) return Show{Show::Pattern{std::move(*node.pattern), node.case_insensitive, node.escape_char}};
  return Show{Show::All{}};
}

// The sync-context form: the wrapped statement is resolved from its own text only to validate
// it; what runs is SELECT * FROM peers WHERE the predicate, with undeclared fields read as
// registers whatever the statement's flags say.
std::expected<Statement, ResolverError> resolve_sync_context(ast::SyncContext node, const Statement::Arguments& arguments,
                                                             std::uint64_t flags) {
  // The statement and the predicate are separate members of node, so moving the first leaves the
  // second intact for use below. Only the error of this result is used; on success it is dropped.
  auto wrapped = Statement::resolve(node.text, std::move(node.statement), arguments, flags);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  const collection::Collection peers = sync_context::Peers::collection();
  auto predicate = predicate_with_alias(std::move(node.predicate), arguments, peers, 0, "peers");
  if (!predicate) return std::unexpected(std::move(predicate.error()));
  return Statement(select::select_from_peers(std::move(*predicate)));
}

// Lifts the result of a resolver for one kind into a Statement, passing an error through
// unchanged, so the dispatch in resolve() can treat these resolvers alike.
template <class T>
std::expected<Statement, ResolverError> wrap(std::expected<T, ResolverError> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return Statement(std::move(*r));
}

}  // namespace

namespace {

// Picks the dialect from the flags and parses exactly one statement. Callers that need the tree
// twice must call this again, because resolving consumes it.
std::expected<ast::Statement, PrepareError> parse_tree(std::string_view text, std::uint64_t flags) {
  static const zql_parser::ZeltoQLDialect kDialect;
  static const zql_parser::ZeltoQLDialectV4 kDialectV4Rules;
  // The casts give both branches the same base lvalue type, so the reference binds directly to one
  // of the statics and no temporary Dialect is made.
  const zql_parser::Dialect& dialect = flags::FeatureFlags(flags).dialect_v4() ? static_cast<const zql_parser::Dialect&>(kDialectV4Rules)
                                                                  : static_cast<const zql_parser::Dialect&>(kDialect);
  auto parser = zql_parser::Parser(dialect).try_with_sql(text);
  if (!parser) return std::unexpected(PrepareError(std::move(parser.error())));
  auto tree = parser->parse_isolated_statement();
  if (!tree) return std::unexpected(PrepareError(std::move(tree.error())));
  return std::move(*tree);
}

}  // namespace

// Parses and resolves with the argument values at hand. It opens no ParameterScope and reports
// nothing about reuse; parse_parameterised is the entry that does.
std::expected<Statement, PrepareError> Statement::parse(std::string_view text, const Arguments& arguments,
                                                        std::uint64_t flags) {
  auto tree = parse_tree(text, flags);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto resolved = resolve(text, std::move(*tree), arguments, flags);
  if (!resolved) return std::unexpected(PrepareError(std::move(resolved.error())));
  return resolved;
}

// Decides whether a statement resolved with one set of arguments can run with another. It must be
// marked reusable, every name it reads must be supplied, and no guarded name may now hold a value
// that folds to a constant. With names {a, b} and only a supplied, the answer is false; extra
// arguments do no harm.
bool ParameterUse::serves(const Statement::Arguments& arguments) const {
  if (!reusable) return false;
  for (const std::string& name : names) {
    if (!arguments.contains(name)) return false;
  }
  for (const std::string& name : guarded) {
    // The lookup is dereferenced without a test, so it relies on each guarded name also being in
    // names, which the loop above has found present.
    const types::Value& v = arguments.find(name)->second;
    if (folds_to_constant(v)) return false;
  }
  return true;
}

namespace {

// The tree must hold a value on entry, as it is dereferenced at once; both callers check first. It
// is passed as an expected so that the result of a second parse can be assigned to it.
std::expected<Parameterised, PrepareError> resolve_parameterised(std::string_view text,
                                                                 std::expected<ast::Statement, PrepareError> tree,
                                                                 const Statement::Arguments& arguments,
                                                                 std::uint64_t flags) {
  // A SELECT, UPDATE or DELETE reads its arguments in expressions (an UPDATE's assignments are
  // turned into mutators only when it runs, with the arguments of that run); an INSERT's
  // documents are evaluated while it resolves.
  const bool keeps = std::holds_alternative<ast::Box<ast::Query>>(tree->node) ||
                     std::holds_alternative<ast::Box<ast::Update>>(tree->node) ||
                     std::holds_alternative<ast::Box<ast::Remove>>(tree->node);
  if (keeps && !arguments.empty()) {
    // The scope must be open before resolving starts, as it gathers the names used meanwhile. It
    // ends with this block, so the fallback resolve below runs outside it.
    ParameterScope scope;
    auto resolved = Statement::resolve(text, std::move(*tree), arguments, flags);
    if (resolved) {
      // The names are copied out of the scope here because the use record is returned after the
      // scope has gone.
      ParameterUse use{scope.reusable(), {scope.names().begin(), scope.names().end()},
                       {scope.guarded().begin(), scope.guarded().end()}, false};
      return Parameterised{std::move(*resolved), std::move(use)};
    }
    // What cannot be resolved with parameters is resolved as before: with the values, which
    // also gives the error a statement that is wrong either way reports.
    tree = parse_tree(text, flags);
    // The failed attempt moved from the tree, so the text had to be parsed again before another
    // resolve.
    if (!tree) return std::unexpected(std::move(tree.error()));
  }
  // Reached by kinds that do not keep parameters, by statements without arguments, and by those
  // whose first attempt failed. An error from here is the one the caller sees.
  auto resolved = Statement::resolve(text, std::move(*tree), arguments, flags);
  if (!resolved) return std::unexpected(PrepareError(std::move(resolved.error())));
  ParameterUse use;
  // With no arguments, no value can have been built into the result, so it is reusable, and its
  // empty name lists make serves() accept whatever it is given. A fallback with arguments present
  // leaves this false, because their values were used.
  use.reusable = keeps && arguments.empty();
  return Parameterised{std::move(*resolved), std::move(use)};
}

}  // namespace

// Leaves the arguments untouched and registers no ArgumentsGivenUp, unlike
// parse_parameterised_taking.
std::expected<Parameterised, PrepareError> parse_parameterised(std::string_view text,
                                                               const Statement::Arguments& arguments,
                                                               std::uint64_t flags) {
  auto tree = parse_tree(text, flags);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return resolve_parameterised(text, std::move(tree), arguments, flags);
}

namespace {
// The innermost open scope on this thread, or null. Being thread-local, it needs no lock, and a
// scope opened on one thread is not seen on another.
thread_local ArgumentsGivenUp* given_up = nullptr;
}  // namespace

// Saves the enclosing scope before replacing it, so scopes nest like a stack. Only pointers are
// held: the arguments and documents must outlive the scope.
ArgumentsGivenUp::ArgumentsGivenUp(Statement::Arguments& arguments, ArgumentDocuments* documents)
    : previous_(given_up), arguments_(&arguments), documents_(documents) {
  given_up = this;
}
// Restoring the saved pointer is right only if scopes end in reverse order of opening, on the
// thread that opened them.
ArgumentsGivenUp::~ArgumentsGivenUp() { given_up = previous_; }
// Gives mutable access to arguments that the resolver otherwise sees as const, provided they are
// the very object given up. The match is by address, so an equal copy gets null, and only the
// innermost scope is consulted.
Statement::Arguments* ArgumentsGivenUp::of(const Statement::Arguments& parameters) noexcept {
  if (given_up == nullptr || given_up->arguments_ != &parameters) return nullptr;
  return given_up->arguments_;
}

// Same address test as of(). An empty set is reported as null, so a non-null result holds at least
// one document.
ArgumentDocuments* ArgumentsGivenUp::documents_of(const Statement::Arguments& parameters) noexcept {
  if (given_up == nullptr || given_up->arguments_ != &parameters) return nullptr;
  return given_up->documents_ != nullptr && !given_up->documents_->empty() ? given_up->documents_ : nullptr;
}

// The caller gives up its arguments for the length of this call and must expect them to be changed
// afterwards. The scope stays open until return, so it covers the resolving as well as the parse.
std::expected<Parameterised, PrepareError> parse_parameterised_taking(std::string_view text,
                                                                      Statement::Arguments& arguments,
                                                                      std::uint64_t flags,
                                                                      ArgumentDocuments* documents) {
  ArgumentsGivenUp scope(arguments, documents);
  auto tree = parse_tree(text, flags);
  if (!tree) return std::unexpected(std::move(tree.error()));
  // Only an INSERT may take documents as bytes (resolve_insert says which); any other statement
  // reads its arguments' values.
  if (documents != nullptr && !std::holds_alternative<ast::Box<ast::Insert>>(tree->node)) {
    // This has to wait for the parse, which tells the kind, and must come before
    // resolve_parameterised, which tests whether the arguments are empty and reads their values.
    documents->decode_all_into(arguments);
  }
  return resolve_parameterised(text, std::move(tree), arguments, flags);
}

// Dispatches on the kind of the parsed node and consumes it. Wrapping kinds recurse with the same
// arguments and flags, so an inner statement is resolved just as it would be alone.
std::expected<Statement, ResolverError> Statement::resolve(std::string_view text, ast::Statement statement,
                                                           const Arguments& arguments, std::uint64_t flags) {
  using S = ast::Statement;
  return std::visit(
      [&](auto&& node) -> std::expected<Statement, ResolverError> {
        using N = std::remove_cvref_t<decltype(node)>;
        if constexpr (std::is_same_v<N, S::Explain>) {
          // The whole text is passed on, not the part after the keyword, so positions in the inner
          // tree still count from the same start.
          auto inner = resolve(text, std::move(*node.statement), arguments, flags);
          if (!inner) return std::unexpected(std::move(inner.error()));
          return Statement(Explain{zql_shared::Box<Statement>(std::move(*inner))});
        } else if constexpr (std::is_same_v<N, ast::Box<ast::Query>>) {
          return wrap(select::resolve_select(text, std::move(*node), arguments, flags));
        } else if constexpr (std::is_same_v<N, ast::Box<ast::Insert>>) {
          return wrap(modification::resolve_insert(std::move(*node), arguments, flags::FeatureFlags(flags)));
        } else if constexpr (std::is_same_v<N, ast::Box<ast::Update>>) {
          return wrap(modification::resolve_update(std::move(*node), arguments, flags::FeatureFlags(flags)));
        } else if constexpr (std::is_same_v<N, ast::Box<ast::Remove>>) {
          return wrap(modification::resolve_remove(std::move(*node), arguments, flags::FeatureFlags(flags)));
        } else if constexpr (std::is_same_v<N, S::AlterSystem>) {
          return wrap(system_parameter::resolve_alter_system(std::move(node), arguments));
        } else if constexpr (std::is_same_v<N, S::Show>) {
          return Statement(resolve_show(std::move(node)));
        } else if constexpr (std::is_same_v<N, ast::Box<ast::SyncContext>>) {
          return resolve_sync_context(std::move(*node), arguments, flags);
        } else if constexpr (std::is_same_v<N, ast::Box<ast::CreateIndex>>) {
          return wrap(index::resolve_create_index(std::move(*node), flags::FeatureFlags(flags)));
        } else if constexpr (std::is_same_v<N, ast::Box<ast::DropIndex>>) {
          return wrap(index::resolve_drop_index(std::move(*node), flags::FeatureFlags(flags)));
        } else if constexpr (std::is_same_v<N, ast::Box<ast::Advise>>) {
          // substr throws when the start lies past the end, so the offset is capped at the text's
          // length. With 10 characters, offset 7 keeps the last three and offset 12 becomes 10,
          // giving an empty string.
          const std::size_t offset = std::min(node->offset, text.size());
          const bool provision = node->provision;
          auto inner = resolve(text, std::move(*node->statement), arguments, flags);
          if (!inner) return std::unexpected(std::move(inner.error()));
          // The tail is copied into a string because text is only a view and the statement may
          // outlive its buffer.
          return Statement(Advise{zql_shared::Box<Statement>(std::move(*inner)), std::string(text.substr(offset)), provision});
        } else {
          // A node kind added to the variant without a branch above fails to compile here instead
          // of being handled as a function call.
          static_assert(std::is_same_v<N, ast::Box<ast::ExecuteFunction>>);
          return wrap(resolve_execute(std::move(*node), arguments));
        }
      },
      std::move(statement.node));
}

// Looks through Explain and Advise to the statement they wrap. The reference usually points into
// this statement, so it must not be kept after the statement is destroyed or changed.
const std::optional<types::Value>& Statement::directives() const noexcept {
  return std::visit(
      [](const auto& n) -> const std::optional<types::Value>& {
        using N = std::remove_cvref_t<decltype(n)>;
        if constexpr (std::is_same_v<N, Explain> || std::is_same_v<N, Advise>) {
          return n.statement->directives();
        } else if constexpr (std::is_same_v<N, select::Select> || std::is_same_v<N, modification::Insert> ||
                             std::is_same_v<N, modification::Update> || std::is_same_v<N, modification::Remove> ||
                             std::is_same_v<N, index::CreateIndex> || std::is_same_v<N, index::DropIndex>) {
          return n.directives;
        } else {
          return no_directives();
        }
      },
      node);
}

// Null means there is no explicit list to report, and an empty projection counts as that too; a
// caller with a non-null result can rely on at least one binding. The pointer is into this
// statement.
const std::vector<select::Binding>* Statement::projection() const noexcept {
  if (const auto* e = get_if<Explain>()) return e->statement->projection();
  if (const auto* s = get_if<select::Select>()) return s->projection.empty() ? nullptr : &s->projection;
  // An INSERT fed by a select reports that select's projection; one without a select falls through
  // to null.
  if (const auto* i = get_if<modification::Insert>()) {
    if (i->select && !i->select->projection.empty()) return &i->select->projection;
  }
  return nullptr;
}

// Separates a kind that has no ordering (nullopt) from one that could have it but gives no terms
// (an empty vector). The terms refer to expressions inside the statement, so they must not outlive
// it.
std::optional<std::vector<Statement::OrderTerm>> Statement::order_by() const {
  const auto of_select = [](const select::Select& s) {
    std::vector<OrderTerm> out;
    out.reserve(s.order_by.size());
    for (const auto& [expr, direction] : s.order_by) out.emplace_back(std::cref(expr), direction);
    return out;
  };
  // Update and Remove keep each term in both raw and compiled form; the compiled one is exposed,
  // to match what a select yields.
  const auto of_terms = [](const std::vector<RawAndCompiledOrderBy>& terms) {
    std::vector<OrderTerm> out;
    out.reserve(terms.size());
    for (const auto& t : terms) out.emplace_back(std::cref(t.compiled_expr), t.direction);
    return out;
  };
  if (const auto* e = get_if<Explain>()) return e->statement->order_by();
  if (const auto* s = get_if<select::Select>()) return of_select(*s);
  if (const auto* i = get_if<modification::Insert>()) {
    if (i->select) return of_select(*i->select);
    return std::nullopt;
  }
  if (const auto* u = get_if<modification::Update>()) return of_terms(u->order_by);
  if (const auto* r = get_if<modification::Remove>()) return of_terms(r->order_by);
  return std::nullopt;
}

// Decided from the kind of the outermost statement. An Explain falls through to false even around
// an INSERT.
bool Statement::requires_write_transaction() const noexcept {
  if (get_if<modification::Insert>() || get_if<modification::Update>() || get_if<index::CreateIndex>() ||
      get_if<index::DropIndex>()) {
    return true;
  }
  // The system datasource's collections are not stored documents.
  if (const auto* r = get_if<modification::Remove>()) return r->collection.datasource != "system";
  // Advise answers with its own flag, whatever kind of statement it wraps.
  if (const auto* a = get_if<Advise>()) return a->flag;
  return false;
}

}  // namespace zelto::zql::resolver
