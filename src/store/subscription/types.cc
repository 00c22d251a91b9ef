/*
 * Turns compiled queries into shared immutable Query objects, gathers them per collection with
 * their scan modes, and answers what kind of scan a set of subscriptions needs. An absent query
 * stands for a whole collection on the way in: the factories return it, and the add_query methods
 * turn the collection's entry whole on receiving it. On the way out, predicates() replaces that
 * state with one shared always-true query, so readers and merge_all handle plain (query, mode)
 * pairs. A set that covers everything has no per-collection map, so the methods here test for that
 * state before they read the map.
 */
#include "store/subscription/types.h"

#include <utility>

namespace zelto::store::subscription::types {

std::optional<QueryRef> Query::from_compiled(CompiledQuery compiled) {
  return from_compiled_with_raw_permissions(std::move(compiled), nullptr, nullptr);
}

std::optional<QueryRef> Query::from_compiled_with_raw_permissions(CompiledQuery compiled,
                                                                  std::shared_ptr<const PermissionRecord> raw,
                                                                  std::shared_ptr<const PermissionHandle> permission) {
  // Presence counts, not value: a limit of 0 is still a limit, so such a query stays a Query and
  // keeps its order. With a limit or offset the order selects which documents fall inside the
  // window, so even an always-true expression can't be reduced to the whole collection.
  if (!compiled.limit && !compiled.offset) {
    if (compiled.expression.is_always_true()) return std::nullopt;
    // Without a limit or an offset, the order decides nothing about which documents match.
    compiled.order_by.clear();
  }
  return std::make_shared<const Query>(std::move(compiled), std::move(raw), std::move(permission));
}

// The two result layers differ: an error means the text failed to prepare or compile, while a
// successful but empty optional means the query covers the whole collection, as the text "true"
// without a leading condition does.
std::expected<std::optional<QueryRef>, ql::errors::Error> Query::compile_old_query_builder_with_permission(
    std::optional<ql::ExpressionKind> leading, std::shared_ptr<const PermissionHandle> permission,
    std::string_view text, const ql::prepare::Arguments& arguments) {
  auto prepared = ql::prepare::prepare(text, arguments);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  auto compiled = ql::Expression::compile_old_builder_query(*prepared);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  ql::Expression e = leading ? compiled->with_conjunct(std::move(*leading)) : std::move(*compiled);
  CompiledQuery q;
  q.expression = query::Expression::from(std::move(e));
  return from_compiled_with_raw_permissions(std::move(q), nullptr, std::move(permission));
}

const QueryRef& truthy_predicate() {
  // Built with the constructor because the factories return nullopt for exactly this query. There
  // is one instance per process, so callers can recognise it by comparing pointers.
  static const QueryRef q = std::make_shared<const Query>(CompiledQuery{}, nullptr, nullptr);
  return q;
}

void CollectionQuery::add_query(std::optional<QueryRef> query, ScanMode mode) {
  if (whole()) return;
  if (query) {
    std::get<Queries>(v_).emplace_back(std::move(*query), mode);
    return;
  }
  // Replaces the list, so the queries gathered so far and their modes are dropped.
  v_ = WholeCollection{mode};
}

CollectionQuery::Queries CollectionQuery::predicates() const {
  if (const auto* w = whole()) return {{truthy_predicate(), w->mode}};
  return *listed();
}

void CollectionQuery::for_each_mode(const std::function<void(ScanMode)>& f) const {
  if (const auto* w = whole()) {
    f(w->mode);
    return;
  }
  for (const auto& [q, mode] : *listed()) f(mode);
}

void StoreQuerySet::add_query(CollectionName collection, std::optional<QueryRef> query, ScanMode mode) {
  auto* map = std::get_if<CollectionMap>(&v_);
  if (!map) return;
  // Lookup compares the text behind the pointers, so separate allocations of the same name share
  // one entry. The name must not be null, since hashing dereferences it.
  auto it = map->find(collection);
  if (it == map->end()) it = map->emplace(std::move(collection), CollectionQuery::queries()).first;
  it->second.add_query(std::move(query), mode);
}

// Null means either an unknown collection or an everything set; callers that must tell them apart
// check everything() first.
const CollectionQuery* StoreQuerySet::find(std::string_view collection) const {
  const auto* map = collections();
  if (!map) return nullptr;
  auto it = map->find(collection);
  return it == map->end() ? nullptr : &it->second;
}

bool StoreQuerySet::all_incremental() const {
  if (const auto* e = everything()) return e->mode == ScanMode::Incremental;
  bool all = true;
  for (const auto& [name, cq] : *collections()) {
    cq.for_each_mode([&](ScanMode m) { all = all && m == ScanMode::Incremental; });
    if (!all) return false;
  }
  return true;
}

bool StoreQuerySet::collection_fully_incremental(std::string_view collection) const {
  if (const auto* e = everything()) return e->mode == ScanMode::Incremental;
  const auto* cq = find(collection);
  // A collection nobody subscribes to has no query that needs a full scan.
  if (!cq) return true;
  bool all = true;
  cq->for_each_mode([&](ScanMode m) { all = all && m == ScanMode::Incremental; });
  return all;
}

std::vector<CollectionName> StoreQuerySet::collection_names() const {
  std::vector<CollectionName> out;
  if (const auto* map = collections()) {
    out.reserve(map->size());
    for (const auto& [name, cq] : *map) out.push_back(name);
  }
  return out;
}

std::vector<std::pair<CollectionName, CollectionQuery::Queries>> StoreQuerySet::predicates_with_scan_mode() const {
  std::vector<std::pair<CollectionName, CollectionQuery::Queries>> out;
  if (const auto* map = collections()) {
    out.reserve(map->size());
    for (const auto& [name, cq] : *map) out.emplace_back(name, cq.predicates());
  }
  return out;
}

namespace {
// Folds one more mode into a running general mode; Mixed is final.
GeneralScanMode fold(GeneralScanMode acc, GeneralScanMode next) {
  // None is neutral: None then Full gives Full, while Incremental then Full gives Mixed.
  if (next == GeneralScanMode::None) return acc;
  if (acc == GeneralScanMode::None) return next;
  if (acc == next && next != GeneralScanMode::Mixed) return acc;
  return GeneralScanMode::Mixed;
}
GeneralScanMode general_of(ScanMode m) {
  return m == ScanMode::Incremental ? GeneralScanMode::Incremental : GeneralScanMode::Full;
}
}  // namespace

GeneralScanMode StoreQuerySet::determine_general_scan_mode() const {
  GeneralScanMode acc = GeneralScanMode::None;
  if (const auto* e = everything()) return general_of(e->mode);
  for (const auto& [name, cq] : *collections()) {
    cq.for_each_mode([&](ScanMode m) { acc = fold(acc, general_of(m)); });
    if (acc == GeneralScanMode::Mixed) return acc;
  }
  return acc;
}

StoreQuerySet StoreQuerySet::merge_all(std::span<const StoreQuerySet* const> sets) {
  bool any_everything = false;
  for (const auto* s : sets) any_everything = any_everything || s->everything() != nullptr;
  if (any_everything) {
    // One Full mode in any set forces a full scan of everything: an incremental everything set
    // merged with a set holding one Full query folds to Mixed, which becomes Full. Sets that hold
    // nothing don't affect the result.
    GeneralScanMode acc = GeneralScanMode::None;
    for (const auto* s : sets) acc = fold(acc, s->determine_general_scan_mode());
    const bool incremental = acc == GeneralScanMode::None || acc == GeneralScanMode::Incremental;
    return new_everything_with_scan_mode(incremental ? ScanMode::Incremental : ScanMode::Full);
  }
  StoreQuerySet merged = new_nothing();
  for (const auto* s : sets) {
    for (auto& [name, queries] : s->predicates_with_scan_mode()) {
      // A whole collection arrives here as the always-true query, never as an absent one, so it
      // joins the list instead of replacing it. Merging "x == 1" Full with the whole collection
      // Incremental therefore keeps both pairs, and the Full mode still counts.
      for (auto& [q, mode] : queries) merged.add_query(name, q, mode);
    }
  }
  return merged;
}

}  // namespace zelto::store::subscription::types
