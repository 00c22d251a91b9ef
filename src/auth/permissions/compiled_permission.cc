/*
 * Compiles the rule texts of a permission into predicates and answers from them whether a document
 * is permitted. compile_rules marks the rules that the document id alone decides; create runs it
 * for the read rules and then the write rules, and gives up at the first text that fails. matches
 * evaluates just the marked rules, against a document holding only _id, while any_holds evaluates
 * rules of both sorts against a whole document.
 */
#include "auth/permissions/compiled_permission.h"

#include <utility>

#include "ql/ast.h"
#include "ql/eval_value.h"

namespace zelto::auth {

namespace {

// `at_root`: whether `node` is evaluated against the document itself (rather than against a
// value already taken from the id, a literal or an element of one of those).
bool only_id(const ql::Ast& node, bool at_root) {
  using ql::AstKind;
  auto child = [](const std::unique_ptr<ql::Ast>& c, bool root) { return !c || only_id(*c, root); };
  switch (node.kind) {
    case AstKind::Literal:
      return true;
    case AstKind::Field:
      // At the root only _id passes: _id.owner is accepted because owner is looked up inside the
      // id, while owner._id is rejected at owner.
      return !at_root || node.name == "_id";
    case AstKind::Identity:
    case AstKind::Index:
    case AstKind::Slice:
    case AstKind::ObjectValues:
      return !at_root;
    case AstKind::Subexpr:
    case AstKind::Projection:
      // The right side reads what the left side gave.
      return child(node.lhs, at_root) && child(node.rhs, false);
    case AstKind::Function:
      for (const auto& a : node.args) {
        if (!child(a, at_root)) return false;
      }
      return true;
    case AstKind::Filter:
    case AstKind::Comparison:
    case AstKind::And:
    case AstKind::Or:
    case AstKind::Not:
    case AstKind::Flatten:
    case AstKind::MultiList:
    case AstKind::MultiHash:
    case AstKind::Expref:
      // These nodes hand their own level down, so at the root _id == 'a' && owner == 'b' is
      // rejected through its right side.
      for (const auto& a : node.args) {
        if (!child(a, at_root)) return false;
      }
      return child(node.lhs, at_root) && child(node.rhs, at_root);
  }
  // A kind without a case counts as reading the document, which keeps its rule out of the check by
  // id.
  return false;
}

std::expected<CompiledPermissionRules, ql::errors::Error> compile_rules(const PermissionRules& rules,
                                                                       types::QlKind language) {
  std::map<std::string, std::vector<CompiledRule>, std::less<>> out;
  for (const auto& [collection, texts] : rules.queries_by_collection) {
    std::vector<CompiledRule> compiled;
    compiled.reserve(texts.size());
    for (const auto& text : texts) {
      auto predicate = detail::compile_rule_text(text, language);
      if (!predicate) return std::unexpected(std::move(predicate.error()));
      const auto* old = (*predicate)->old_builder_query();
      // No older-language query means a ZQL rule, which the id always decides. An older query
      // without a tree is not marked.
      const bool by_id = !old || (old->ast && reads_only_document_id(*old->ast));
      compiled.push_back(CompiledRule{std::move(*predicate), by_id});
    }
    out.emplace(collection, std::move(compiled));
  }
  // The texts are compiled even when everything is set, so a text that does not compile still
  // fails the creation.
  return CompiledPermissionRules(std::move(out), rules.everything);
}

}  // namespace

bool reads_only_document_id(const ql::Ast& tree) { return only_id(tree, true); }

bool CompiledPermissionRules::matches(std::string_view collection, types::DocumentIdView id) const {
  if (everything_) return true;
  auto it = rules_.find(collection);
  if (it == rules_.end()) return false;
  types::ValueObject fields;
  fields.emplace("_id", id.to_value());
  const types::Value document(std::move(fields));
  for (const auto& rule : it->second) {
    // The mark is tested first because a negation over another field could hold on this one-field
    // document merely because that field is absent.
    if (rule.decided_by_id && ql::eval::eval_permission_is_truthy(*rule.predicate, document)) return true;
  }
  return false;
}

bool CompiledPermissionRules::any_holds(const std::vector<CompiledRule>& rules, const types::Value& document) {
  for (const auto& rule : rules) {
    if (ql::eval::eval_permission_is_truthy(*rule.predicate, document)) return true;
  }
  return false;
}

std::expected<std::shared_ptr<const CompiledPermission>, ql::errors::Error> CompiledPermission::create(
    const Permission& permission) {
  auto read = compile_rules(permission.read, permission.language());
  if (!read) return std::unexpected(std::move(read.error()));
  auto write = compile_rules(permission.write, permission.language());
  if (!write) return std::unexpected(std::move(write.error()));
  return std::make_shared<const CompiledPermission>(std::move(*read), std::move(*write));
}

std::shared_ptr<const CompiledPermission> CompiledPermission::everything() {
  // Empty maps are enough, since the flag is tested before a collection is looked up.
  return std::make_shared<const CompiledPermission>(CompiledPermissionRules({}, true), CompiledPermissionRules({}, true));
}

const std::shared_ptr<const CompiledPermission>& CompiledPermission::EVERYTHING() {
  // Never freed: checks may run while static objects are being destroyed.
  static const auto* const shared = new std::shared_ptr<const CompiledPermission>(everything());
  return *shared;
}

}  // namespace zelto::auth
