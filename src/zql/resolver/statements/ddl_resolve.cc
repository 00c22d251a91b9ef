/*
 * Turns parsed ALTER SYSTEM, CREATE INDEX and DROP INDEX nodes into resolved records, or returns
 * the first error met. ALTER SYSTEM lower-cases the name, converts the value expression and
 * evaluates it on the spot. Both index statements first pass their collection through one shared
 * check, then move the remaining parts of the node into the result. The nodes are taken by value
 * because their strings are moved out.
 */
#include "zql/resolver/statements/ddl_resolve.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <utility>
#include <vector>

#include "zql/resolver/binding/converter.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql_shared/ast/format.h"
#include "zql_shared/eval_document.h"
#include "zql_shared/eval_visitor.h"

namespace zelto::zql::resolver {

using errors::ResolverError;
namespace ast = zql_shared::ast;

// Pure ASCII text takes a short path that never enters ICU: 'A' is 65 and adding 32 gives 97, 'a'.
// A single byte of 0x80 or above sends the whole text through ICU.
std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (const char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  std::string out;
  if (ascii) {
    out.reserve(text.size());
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // Naming the root locale keeps the result the same on every machine; with a Turkish default
  // locale, "I" would become a dotless i.
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

namespace system_parameter {

std::expected<AlterSystem, ResolverError> resolve_alter_system(ast::Statement::AlterSystem node,
                                                                const Parameters& parameters) {
  // No name means RESET ALL, so this test must come before the name is read.
  if (!node.name) return AlterSystem{AlterSystem::ResetAll{}};
  std::string name = lower_case(node.name->value);
  // A name without a value is a reset; SET with DEFAULT also ends up here.
  if (!node.value) return AlterSystem{AlterSystem::Reset{std::move(name)}};

  // The expression is passed without a move because refuse still prints it later.
  auto compiled = resolver::convert(*node.value, parameters, {}, zql_shared::OnUnknownType::Register);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  const auto refuse = [&] {
    return std::unexpected(ResolverError(ResolverError::ExpectedSystemParameterArgument{ast::to_string(*node.value)}));
  };
  // Evaluated once, with nothing to read: a field reference fails; any function may be called,
  // its value at this moment is the one set.
  static const zql_shared::BlankEvalDocument kBlank;
  zql_shared::EvalVisitor<zql_shared::EvalError> visitor(kBlank);
  if (!visitor.visit(compiled->expr())) return refuse();
  zql_shared::EvalValue value = visitor.consume();
  const types::Value* v = value.get();
  // Evaluation can succeed and still give nothing that can be stored: no value at all, binary data
  // or NULL.
  if (v == nullptr || v->is_binary() || v->is_null()) return refuse();
  return AlterSystem{AlterSystem::Set{std::move(name), *v}};
}

}  // namespace system_parameter

namespace index {
namespace {

std::expected<collection::Collection, ResolverError> default_collection(ast::Collection term,
                                                                       flags::FeatureFlags flags) {
  static const Parameters kNone;
  const auto rule = flags.lenient_types() ? zql_shared::OnUnknownType::LatestVariant : zql_shared::OnUnknownType::Register;
  auto c = collection::try_from_ast(std::move(term), rule, kNone);
  if (!c) return std::unexpected(std::move(c.error()));
  // Checked after conversion, since the datasource is read from the resolved collection rather
  // than from the parsed term.
  if (c->datasource != "default") return std::unexpected(ResolverError(ResolverError::DatasourceDisallowed{c->datasource}));
  return c;
}

}  // namespace

std::expected<CreateIndex, ResolverError> resolve_create_index(ast::CreateIndex node, flags::FeatureFlags flags) {
  auto c = default_collection(std::move(node.collection), flags);
  if (!c) return std::unexpected(std::move(c.error()));
  std::vector<zql_shared::IndexKey> keys;
  keys.reserve(node.keys.size());
  for (auto& spec : node.keys) {
    // An empty path would name no field, so one such key rejects the whole statement and the keys
    // built so far are dropped.
    if (spec.path.empty()) return std::unexpected(ResolverError(ResolverError::InvalidIndexDefinition{}));
    std::vector<std::string> names;
    names.reserve(spec.path.size());
    for (auto& part : spec.path) names.push_back(std::move(part.value));
    zql_shared::IndexKey key;
    key.key = zql_shared::IndexPath::from_components(names);
    key.direction = spec.direction.value_or(types::QuerySortDirection::Ascending);
    // A choice written on the key wins, including an explicit exclusion; the flag only fills in
    // when the key says nothing.
    key.include_missing = spec.include_missing.value_or(flags.index_default_include_missing());
    keys.push_back(std::move(key));
  }
  // The collection was moved out of node earlier; only members that are still intact are read
  // here.
  return CreateIndex{std::move(*c), std::move(node.name.value), std::move(keys), node.fail_if_exists,
                     std::move(node.directives)};
}

std::expected<DropIndex, ResolverError> resolve_drop_index(ast::DropIndex node, flags::FeatureFlags flags) {
  auto c = default_collection(std::move(node.collection), flags);
  if (!c) return std::unexpected(std::move(c.error()));
  return DropIndex{std::move(*c), std::move(node.name.value), node.fail_if_not_exists, std::move(node.directives)};
}

}  // namespace index
}  // namespace zelto::zql::resolver
