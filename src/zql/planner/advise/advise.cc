/*
 * Recommends indexes for a statement by planning it twice. The first run yields the scanned
 * collections, their predicates and the existing indexes; from these plan_advise builds candidate
 * keys out of equality, ORDER BY and range paths, plus a covering variant for a SELECT. The second
 * run is offered the candidates through planner.advised_indexes, and those its plan uses become
 * suggestions. Both runs share the planner's mutable state, so predicate and order_by are saved
 * first and put back before the second. The result is an advise node with a note, the index lists
 * and, when provisioning, create-index children.
 */
#include "zql/planner/advise/advise.h"

#include <algorithm>
#include <set>
#include <utility>

#include "zql/access/collection_access.h"
#include "zql/access/store_access.h"
#include "zql/plan/relational/advise.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/plan/scan/intersect_scan.h"
#include "zql/plan/relational/nl_join.h"
#include "zql/access/scan_descriptor.h"
#include "zql/plan/sequence.h"
#include "zql/plan/scan/union_scan.h"
#include "zql/planner/index/candidate.h"
#include "zql/planner/index/order_and_cover.h"
#include "zql/planner/statement_plan.h"
#include "zql/resolver/binding/collection_resolve.h"

namespace zelto::zql::planner::advise {

namespace {

using plan::PlanOperator;
using plan::advise::SuggestedIndex;
using types::QuerySortDirection;
using zql_shared::IndexKey;
using zql_shared::IndexPath;
using zql_shared::ScalarExpr;

constexpr std::string_view kNoAdvice = "no advice available for statement";
constexpr std::string_view kNoKeys = "no keys to advise on";
constexpr std::string_view kOptimalIndexes = "optimal indexes already exist";
constexpr std::string_view kNoReplan = "could not re-plan statement";
constexpr std::string_view kNoIndexesUsed = "plan does not use indexes";
constexpr std::string_view kOptimalIndexing = "optimal indexing already exists";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

bool contains(const std::vector<IndexPath>& paths, const IndexPath& path) {
  return std::ranges::find(paths, path) != paths.end();
}

// Whether `keys` are the first keys of `index`, key by key on path, direction and MISSING.
bool begins_with(const zql_shared::IndexDescriptor& index, const std::vector<IndexKey>& keys) {
  // The size test comes first because the three-iterator std::equal would read past the end of a
  // shorter index. Keys (a, b) match an index on (a, b, c) but not one on (b, a).
  return index.keys.size() >= keys.size() && std::equal(keys.begin(), keys.end(), index.keys.begin());
}

// The note of a collection that cannot be indexed, or nothing when it has an indexer.
runtime::Task<std::optional<std::string>> indexing_refused(Planner& planner, const resolver::Collection& collection) {
  const std::string refused = "collection " + collection.name + " does not support indexing";
  auto descriptor = co_await planner.get_collection(collection);
  if (!descriptor) co_return refused;
  auto access = access::to_collection_access(planner.store_access(), collection.datasource, *descriptor);
  if (!access || !(*access)->indexer()) co_return refused;
  co_return std::nullopt;
}

// Adds each not-yet-used path of `group` as a key; the reason part names the paths added.
void add_group(std::vector<PathDirection> group, std::string_view reason, std::vector<IndexPath>& used,
               std::vector<IndexKey>& keys, std::vector<std::string>& reasons) {
  std::vector<std::string> added;
  // A path already taken by an earlier group is skipped, so it keeps its first position and
  // direction. The path is copied into `used` and `added` before it is moved into the key.
  for (auto& [path, direction] : group) {
    if (contains(used, path)) continue;
    used.push_back(path);
    added.push_back(path.to_string());
    keys.push_back(IndexKey{.key = std::move(path), .direction = direction, .include_missing = true});
  }
  if (!added.empty()) reasons.push_back(std::string(reason) + join(added, ", "));
}

// Drops only neighbouring equal pairs; repeats further apart are caught by add_group through
// `used`.
void dedup_consecutive(std::vector<PathDirection>& list) {
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

PlanOperator advise_node(Planner& planner, const std::string& text, std::string note,
                         std::vector<SuggestedIndex> suggested, std::vector<SuggestedIndex> existing,
                         std::vector<PlanOperator> children) {
  return PlanOperator::new_advise(planner.next_id(), text, std::move(note), std::move(suggested), std::move(existing),
                                  std::move(children));
}

}  // namespace

// Walks OR and AND sets alike down to their leaves and sorts each path by its bounds: [5, 5] is a
// point and goes to equality, while [5, 9] or a bound that is not included goes to range. Both
// lists are appended to, never cleared, which lets the recursion share them.
void classify_spanset(const rule_based::SpanSet& spans, std::vector<PathDirection>& equality,
                      std::vector<PathDirection>& range) {
  if (const auto* o = spans.if_or()) {
    for (const auto& member : o->list) classify_spanset(member, equality, range);
    return;
  }
  if (const auto* a = spans.if_and()) {
    for (const auto& member : a->list) classify_spanset(member, equality, range);
    return;
  }
  using Kind = access::SpanBound::Kind;
  for (const auto& [path, planned] : *spans.spans()) {
    const bool point = planned.low.kind == Kind::Included && planned.high.kind == Kind::Included &&
                       planned.low.value == planned.high.value;
    (point ? equality : range).emplace_back(path, QuerySortDirection::Ascending);
  }
}

// For base "orders" and key texts "city" and "address.zip" the name is
// "adv_orders_city_address_zip". Backticks at either end of a text are stripped; a text of nothing
// but backticks gives an empty piece.
std::string index_name_from_keys(std::string_view base, const std::vector<IndexKey>& keys) {
  std::vector<std::string> pieces;
  for (const auto& key : keys) {
    std::string piece = key.key.to_string();
    std::ranges::replace(piece, '.', '_');
    const auto first = piece.find_first_not_of('`');
    const auto last = piece.find_last_not_of('`');
    pieces.push_back(first == std::string::npos ? std::string() : piece.substr(first, last - first + 1));
  }
  return "adv_" + std::string(base) + "_" + join(pieces, "_");
}

// Walks the plan depth first and lists the index of each index scan, so repeated use gives
// repeated entries. Passing a nested-loop join turns under_join on for everything beneath it, and
// node kinds not tested here end the walk.
std::vector<UsedIndex> collect_index_descriptors(const PlanOperator& plan, bool under_join) {
  std::vector<UsedIndex> out;
  const auto children = [&](const std::vector<PlanOperator>& list) {
    for (const auto& child : list) {
      auto used = collect_index_descriptors(child, under_join);
      out.insert(out.end(), std::make_move_iterator(used.begin()), std::make_move_iterator(used.end()));
    }
  };
  if (const auto* s = plan.get_if<plan::sequence::SequenceOperator>()) {
    children(s->children);
  } else if (const auto* i = plan.get_if<plan::intersect_scan::IntersectScanOperator>()) {
    children(i->children);
  } else if (const auto* u = plan.get_if<plan::union_scan::UnionScanOperator>()) {
    children(u->children);
  } else if (const auto* j = plan.get_if<plan::nl_join::NlJoinOperator>()) {
    out = collect_index_descriptors(j->inner, true);
  } else if (const auto* scan = plan.get_if<plan::index_scan::IndexScanOperator>()) {
    if (const auto* index = scan->scan.operation.if_index_scan()) {
      out.push_back(UsedIndex{.index = index->index, .under_join = under_join});
    }
  }
  return out;
}

runtime::Task<PlanOperator> plan_advise(Planner& planner, const resolver::Statement& statement, std::string text,
                                        bool provision) {
  planner.set_statement(statement);
  planner.explain = false;
  const std::optional<ScalarExpr> saved_predicate = planner.predicate;
  const std::vector<OrderByTerm> saved_order_by = planner.order_by;

  // Only what index choice records along the way counts; the plan itself, or its failure, does
  // not.
  (void)co_await plan_statement(planner, false);
  if (planner.scanned_collections.empty()) co_return advise_node(planner, text, std::string(kNoAdvice), {}, {}, {});

  // Null for a statement that is not a SELECT, which then gets no covering index.
  const auto* select = statement.as_select();

  std::vector<SuggestedIndex> existing;
  std::vector<AdvisedIndex> advised;
  // Grows by one alias per collection, refused ones included, so the span generator is given the
  // current alias and those scanned before it.
  std::vector<std::string> aliases;
  std::string note;
  // Copied: the loop plans nothing, but reads the planner's lists while it writes others.
  const auto scanned = planner.scanned_collections;
  for (const auto& [collection, predicate] : scanned) {
    note.clear();
    aliases.push_back(collection.alias);
    if (auto refused = co_await indexing_refused(planner, collection)) {
      note = std::move(*refused);
      continue;
    }
    for (const auto& index : planner.existing_indexes) {
      if (index.collection != collection.name) continue;
      existing.push_back(SuggestedIndex{collection.datasource, collection.name, index.index_name, index.keys, ""});
    }

    // Serves only to detect a collection with nothing to index, before any keys are built.
    std::set<IndexPath> interesting;
    rule_based::SpanGenerator generator;
    generator.alias = collection.alias;
    generator.extract_names = aliases;
    generator.complex_bounds = planner.complex_bounds;
    std::optional<rule_based::SpanSet> spans;
    // Getting no spans is not fatal: the ORDER BY paths alone can still give keys.
    if (generator.get_spans(predicate) && generator.spans) {
      spans = std::move(generator.spans);
      rule_based::get_interesting_keys(interesting, *spans);
    }
    planner.order_by = saved_order_by;
    auto order_paths = rule_based::resolve_order_paths(statement, collection.alias);
    // A term on the whole document names no field an index could hold.
    std::erase_if(order_paths, [](const PathDirection& p) { return p.first.components().empty(); });
    for (const auto& [path, direction] : order_paths) interesting.insert(path);
    if (interesting.empty()) {
      note = kNoKeys;
      continue;
    }

    std::vector<PathDirection> equality;
    std::vector<PathDirection> range;
    if (spans) classify_spanset(*spans, equality, range);
    dedup_consecutive(equality);
    dedup_consecutive(range);
    // A path with an equality entry loses its range entry, so it counts only as an equality.
    std::erase_if(range, [&](const PathDirection& r) {
      return std::ranges::any_of(equality, [&](const PathDirection& e) { return e.first == r.first; });
    });

    std::vector<IndexPath> used;
    std::vector<IndexKey> keys;
    std::vector<std::string> reasons;
    // The order of the groups sets the key order. For city = 'X' AND age > 30 ORDER BY name the
    // keys are city, name, age: with city fixed, index entries already lie in name order, which
    // putting age ahead of name would break.
    add_group(std::move(equality), "equality predicates on ", used, keys, reasons);
    add_group(std::move(order_paths), "order by on ", used, keys, reasons);
    add_group(std::move(range), "range predicates on ", used, keys, reasons);
    if (keys.empty()) {
      note = kNoKeys;
      continue;
    }

    // An index that merely starts with the keys is enough, and it also rules out advising a
    // covering variant.
    const bool served = std::ranges::any_of(planner.existing_indexes, [&](const zql_shared::IndexDescriptor& index) {
      return index.collection == collection.name && begins_with(index, keys);
    });
    if (!served) {
      advised.push_back(AdvisedIndex{collection.name, index_name_from_keys(collection.name, keys), keys, collection,
                                     join(reasons, "; ")});

      // Set to this collection's predicate for the covering analysis; the saved one returns before
      // the second run.
      planner.predicate = predicate;
      std::optional<rule_based::PathsToCover> cover;
      if (select) cover = rule_based::get_paths_to_cover(*select, planner.pending_predicate(), collection.alias);
      // The covering variant is tried only when no path is generated, and it extends the plain
      // keys: (city) with the output path name becomes (city, name). If nothing is added it would
      // repeat the plain index, so it is dropped.
      if (cover && !cover->has_generated_paths) {
        std::vector<IndexKey> covering = keys;
        const std::size_t before = covering.size();
        const auto add_paths = [&](const std::vector<IndexPath>& paths) {
          for (const auto& path : paths) {
            if (contains(used, path)) continue;
            used.push_back(path);
            covering.push_back(IndexKey{.key = path, .direction = QuerySortDirection::Ascending, .include_missing = true});
          }
        };
        add_paths(cover->filter_paths);
        if (cover->output_paths) add_paths(*cover->output_paths);
        if (covering.size() > before) {
          // The plain index has already joined its reasons, so this text reaches only the covering
          // one.
          reasons.emplace_back("covering index");
          advised.push_back(AdvisedIndex{collection.name, index_name_from_keys(collection.name + "_cov", covering),
                                         std::move(covering), collection, join(reasons, "; ")});
        }
      }
    }
    // Also set when this collection has just received advice, but the note is read only if no
    // collection did; the last scanned collection then decides it.
    note = kOptimalIndexes;
  }
  // Must come before the second run, which learns of the candidates from the planner.
  for (const auto& a : advised) {
    planner.advised_indexes.push_back(zql_shared::IndexDescriptor{a.index_name, a.collection_name, a.keys});
  }
  if (advised.empty()) co_return advise_node(planner, text, std::move(note), {}, std::move(existing), {});

  planner.predicate = saved_predicate;
  planner.order_by = saved_order_by;
  planner.reset();
  auto replanned = co_await plan_statement(planner, false);
  // An empty outer result is a failed run; an empty inner one is a run that gave no plan, reported
  // as using no indexes.
  if (!replanned) co_return advise_node(planner, text, std::string(kNoReplan), {}, std::move(existing), {});
  if (!*replanned) co_return advise_node(planner, text, std::string(kNoIndexesUsed), {}, std::move(existing), {});

  const std::vector<UsedIndex> in_plan = collect_index_descriptors(**replanned, false);
  std::vector<SuggestedIndex> suggested;
  for (const auto& a : advised) {
    const auto same = [&](const zql_shared::IndexDescriptor& d) {
      return d.collection == a.collection_name && d.index_name == a.index_name && d.keys == a.keys;
    };
    if (std::ranges::any_of(existing, [&](const SuggestedIndex& e) {
          return e.collection_name == a.collection_name && e.index_name == a.index_name && e.keys == a.keys;
        })) {
      continue;
    }
    bool found = false;
    bool under_join = false;
    // Goes through the whole list instead of stopping at the first match, since a later use may be
    // the one under a join.
    for (const auto& u : in_plan) {
      if (!same(u.index)) continue;
      found = true;
      under_join = under_join || u.under_join;
    }
    // A candidate that the second plan did not use is left out, so of a plain and covering pair
    // only what was chosen survives.
    if (!found) continue;
    suggested.push_back(SuggestedIndex{a.collection.datasource, a.collection.name, a.index_name, a.keys,
                                       a.reason + (under_join ? "; supports join" : "")});
  }

  std::vector<PlanOperator> children;
  // A suggestion whose collection cannot be resolved gets no create-index child but stays in the
  // suggested list.
  if (provision) {
    for (const auto& s : suggested) {
      auto collection = resolver::collection::try_simple(s.datasource, s.collection_name);
      if (!collection) continue;
      auto descriptor = co_await planner.get_collection(*collection);
      if (!descriptor) continue;
      children.push_back(PlanOperator::new_create_index(planner.next_id(), std::move(*descriptor), s.datasource,
                                                        s.collection_name, s.index_name, s.keys, true));
    }
  }
  // The note stays empty when there is something to suggest.
  std::string outcome = suggested.empty() ? std::string(kOptimalIndexing) : std::string();
  co_return advise_node(planner, text, std::move(outcome), std::move(suggested), std::move(existing),
                        std::move(children));
}

}  // namespace zelto::zql::planner::advise
