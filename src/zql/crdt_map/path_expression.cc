/*
 * Extends a base expression with the steps that follow it and picks the expression form that holds
 * the result. An attachment part is first taken apart so that its names are read again with the
 * new ones. A stored path that may go deeper then absorbs leading fields, and only after that is
 * the result tested for an attachment. What remains extends a whole document, grows an existing
 * value path or starts a new one. The order matters, since each stage works on the base and steps
 * the previous one left.
 */
#include "zql/crdt_map/path_expression.h"

#include <iterator>
#include <string>
#include <utility>

#include "types/ids/attachment_handle.h"

namespace zelto::zql::crdt_map {

using errors::ResolverError;
using zql_shared::CrdtMapRef;
using zql_shared::CrdtPathSegment;
using zql_shared::CrdtTypeDef;
using zql_shared::PathStep;
using zql_shared::ScalarExpr;
using types::CrdtType;

namespace {

// Null for an index step, which is how the walks below know where typed fields must stop.
const std::string* field_name(const PathStep& s) {
  const auto* f = std::get_if<PathStep::ObjectField>(&s.step);
  return f ? &f->name : nullptr;
}

// A stored path whose last field may hold further typed fields: a map, or a field of unknown type.
bool ends_in_container(const ScalarExpr::MaterializeCrdt& m) {
  // An empty path is a whole document, which extend_document handles under different typing rules.
  if (m.document_path.empty()) return false;
  const auto& last = m.document_path.back().declared;
  return !last || *last == CrdtType::Map;
}

// Moves the leading field steps into the typed path of a field reference, as long as the
// definition leaves the value a map or says nothing about it.
void absorb_fields(ScalarExpr::MaterializeCrdt& m, std::vector<PathStep>& steps) {
  // The walk may end inside the definition it replaces: keep the walked definition alive.
  const CrdtTypeDef start = std::move(m.crdt_type_def);
  CrdtMapRef def(start);
  std::optional<CrdtTypeDef> reached;
  // Counts the steps moved into the path. Each one counted also sets `reached`, so `reached` holds
  // a value whenever `taken` is above zero.
  std::size_t taken = 0;
  for (; taken < steps.size(); ++taken) {
    const std::string* name = field_name(steps[taken]);
    if (!name) break;
    const auto found = def.lookup_on_unknown_type(*name, m.on_unknown_type);
    if (!found) {
      // With no type found, this field and the fields after it join the path untyped, because the
      // walk goes on with no definition.
      m.document_path.push_back(CrdtPathSegment{*name, std::nullopt});
      def = CrdtMapRef::none();
      reached = CrdtTypeDef{};
      continue;
    }
    m.document_path.push_back(CrdtPathSegment{*name, found->crdt_type});
    if (found->crdt_type == CrdtType::Map) {
      def = found->nested;
      reached = found->nested.to_owned();
      continue;
    }
    // A field that is not a map is still absorbed, but ends the walk. With `a` a map declaring `b`
    // a register, the steps b, c move b into the path and leave c as a plain step.
    reached = CrdtTypeDef{};
    ++taken;
    break;
  }
  steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(taken));
  // The definition must describe the value at the end of the new path, so it is replaced by the
  // one reached, or put back if nothing was absorbed.
  m.crdt_type_def = taken == 0 ? start : std::move(*reached);
}

// Recognises two forms: a stored path whose last field is typed as an attachment, and a value path
// over a whole document whose first field the collection definition declares as one.
bool addresses_attachment(const ScalarExpr& base, CrdtMapRef collection_def) {
  if (const auto* m = base.get_if<ScalarExpr::MaterializeCrdt>()) {
    return !m->document_path.empty() && m->document_path.back().declared == CrdtType::Attachment;
  }
  const auto* vp = base.get_if<ScalarExpr::ValuePath>();
  if (!vp) return false;
  const auto* inner = vp->expr->get_if<ScalarExpr::MaterializeCrdt>();
  if (!inner || inner->collection.empty() || !inner->document_path.empty() || vp->path.empty()) return false;
  const std::string* first = field_name(vp->path.front());
  if (!first) return false;
  const auto found = collection_def.lookup_on_unknown_type(*first, zql_shared::OnUnknownType::LatestVariant);
  return found && found->crdt_type == CrdtType::Attachment;
}

std::expected<ScalarExpr, ResolverError> attachment_path(ScalarExpr base, std::vector<PathStep> steps) {
  std::vector<std::string> names;
  names.reserve(steps.size());
  for (PathStep& s : steps) {
    auto* f = std::get_if<PathStep::ObjectField>(&s.step);
    if (!f) return std::unexpected(ResolverError(ResolverError::AttachmentConversion{"element selection is disallowed in an attachment"}));
    names.push_back(std::move(f->name));
  }
  auto parsed = types::parse_attachment_path(names);
  if (!parsed) return std::unexpected(ResolverError(ResolverError::AttachmentConversion{parsed.error().to_string()}));
  // No names leave nothing to select, so the attachment itself is the result.
  if (!*parsed) return base;
  return ScalarExpr(ScalarExpr::AttachmentPath{std::move(base), std::move(**parsed)});
}

// A reference to a whole document through its alias: every leading field joins the path, typed
// while the definition still declares something.
ScalarExpr extend_document(ScalarExpr::MaterializeCrdt m, std::vector<PathStep> steps) {
  CrdtMapRef def(m.crdt_type_def);
  // Once false this stays false: after a counter, an undeclared field or a map without
  // declarations, later fields join with no type.
  bool typed = !m.crdt_type_def.empty();
  std::size_t taken = 0;
  for (; taken < steps.size(); ++taken) {
    const std::string* name = field_name(steps[taken]);
    if (!name) break;
    std::optional<CrdtType> type;
    if (typed) {
      const auto found = def.lookup(*name);
      if (found) {
        type = found->crdt_type;
        const bool nested = found->crdt_type == CrdtType::Map && found->nested.has_definition() &&
                            !found->nested.definition()->empty();
        if (nested) {
          def = found->nested;
        } else {
          typed = false;
        }
      } else {
        typed = false;
      }
    }
    m.document_path.push_back(CrdtPathSegment{*name, type});
  }
  // Unlike absorb_fields, this keeps the document's full definition in place. Only the steps from
  // the first index on go into a value path.
  steps.erase(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(taken));
  if (steps.empty()) return ScalarExpr(std::move(m));
  return ScalarExpr(ScalarExpr::ValuePath{ScalarExpr(std::move(m)), std::move(steps)});
}

}  // namespace

std::expected<ScalarExpr, ResolverError> build_path_expression(ScalarExpr base, std::vector<PathStep> steps,
                                                               CrdtMapRef collection_def) {
  // An attachment part followed by more names is one attachment path read afresh.
  if (auto* a = std::get_if<ScalarExpr::AttachmentPath>(&base.node())) {
    std::vector<PathStep> all;
    for (std::string& name : a->inner_path.stringify()) all.push_back(PathStep::field(std::move(name)));
    std::move(steps.begin(), steps.end(), std::back_inserter(all));
    steps = std::move(all);
    // The inner expression is owned by `base`, so it is moved out before `base` is overwritten.
    ScalarExpr inner = std::move(*a->expr);
    base = std::move(inner);
  }
  // Must run before the attachment test: with a map declaring `att` an attachment, the steps att,
  // len first absorb att, and len is then read as an attachment part.
  if (auto* m = std::get_if<ScalarExpr::MaterializeCrdt>(&base.node()); m && ends_in_container(*m)) {
    absorb_fields(*m, steps);
  }

  if (addresses_attachment(base, collection_def)) return attachment_path(std::move(base), std::move(steps));

  if (steps.empty()) return base;
  if (auto* m = std::get_if<ScalarExpr::MaterializeCrdt>(&base.node()); m && m->document_path.empty()) {
    return extend_document(std::move(*m), std::move(steps));
  }
  // Appending keeps one flat value path instead of nesting one inside another.
  if (auto* vp = std::get_if<ScalarExpr::ValuePath>(&base.node())) {
    std::move(steps.begin(), steps.end(), std::back_inserter(vp->path));
    return base;
  }
  return ScalarExpr(ScalarExpr::ValuePath{std::move(base), std::move(steps)});
}

}  // namespace zelto::zql::crdt_map
