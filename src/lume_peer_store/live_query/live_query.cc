#include "lume_peer_store/live_query/live_query.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <functional>
#include <span>
#include <string_view>

#include "configuration/service_names.h"
#include "configuration/store.h"
#include "heckel/heckel.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_store/collection/collection.h"
#include "runtime/channel.h"
#include "utils/task_executor.h"
#include "zql/engine/engine.h"
#include "zql/expression/async_expression.h"
#include "zql/resolver/arguments/select_hash.h"
#include "zql/resolver/binding/collection_resolve.h"
#include "zql/resolver/records/statement.h"
#include "zql_shared/eval_context.h"
#include "zql_shared/scalar_expr/subexpr.h"

namespace zelto::lume_peer_store::live_query {

namespace {

using zql::value::Item;

constexpr std::string_view kNoTransaction = "observer query completed without opening a transaction";

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(v >> (8 * i))));
}
void put_text(std::string& out, std::string_view text) {
  out.append(text);
  out.push_back(static_cast<char>(0xFF));
}

// A streaming 64-bit hasher that writes into the identity stream, for the statement model's
// value hash.
struct StreamWriter {
  std::string* out;
  void update(std::span<const std::uint8_t> bytes) { out->append(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }
};

query::Error crdt_failure(const crdt::Error& e) { return query::Error::other(e.message()); }

// The event that shows an output: rows as a result event, documents as `Initial` on a first
// delivery and as an update without a diff otherwise.
Event event_of(const QueryOutput& output, bool initial) {
  if (const auto* items = output.results.items_ptr()) return QueryResultEvent{initial, *items};
  if (initial) return InitialEvent{output.results.docs_arc()};
  UpdateEvent update;
  update.documents = output.results.docs_arc();
  update.old_documents = std::make_shared<const DocumentEntries>();
  return update;
}

}  // namespace

// The sort keys of an ordered query as its sort compares them: the statement's terms, then the
// document id ascending. Terms after the first one on the document id never decide anything,
// and the id itself is not kept among a row's keys but read from the row when keys tie.
struct LiveQuery::OrderedMerge {
  std::vector<const zql_shared::ScalarExpr*> keys;
  std::vector<types::QuerySortDirection> directions;
  types::QuerySortDirection id_direction = types::QuerySortDirection::Ascending;
  std::optional<std::uint64_t> limit;
  // How the collection scan makes a row of a document.
  std::string alias;
  SharedTypeDef definition;
  zql_shared::OnUnknownType rule = zql_shared::OnUnknownType::Register;
  std::shared_ptr<const zql_shared::EvalContext> context =
      std::make_shared<const zql_shared::EvalContext>(std::string(), std::string(), std::string());

  static std::shared_ptr<const OrderedMerge> of(const zql::resolver::select::Select& select, SharedTypeDef definition,
                                                std::uint64_t feature_flags) {
    auto out = std::make_shared<OrderedMerge>();
    out->alias = select.from.front().from.collection()->alias;
    out->definition = std::move(definition);
    out->rule = ::zelto::zql::flags::FeatureFlags(feature_flags).lenient_types() ? zql_shared::OnUnknownType::LatestVariant
                                                                                  : zql_shared::OnUnknownType::Register;
    // The statement names the id through the collection's alias: any id of the one collection is its id.
    auto is_id = [&out](const zql_shared::ScalarExpr& e) {
      const auto* id = std::get_if<zql_shared::ScalarExpr::GetDocumentId>(&e.node());
      return id != nullptr && (id->alias.empty() || id->alias == out->alias);
    };
    for (const auto& [expr, direction] : select.order_by) {
      if (is_id(expr.expr())) {
        out->id_direction = direction;
        break;
      }
      out->keys.push_back(&expr.expr());
      out->directions.push_back(direction);
    }
    out->limit = select.limit;
    return out;
  }

  // The keys of one document, evaluated on the row the collection scan makes of it (the sort
  // reads that row); nothing when one fails to evaluate (the engine would sort it as NULL, which
  // this merge does not try to match).
  std::optional<ql::sorting::Projection> keys_of(const DocumentEntry& entry) const {
    ql::sorting::Projection out;
    if (keys.empty()) return out;
    const Item row = Item::new_from_document(*entry.id, alias, *entry.document, definition, rule);
    for (const auto* expr : keys) {
      auto value = zql::async_expression::detail::evaluate_direct(*expr, zql::async_expression::document_of(row), context);
      if (!value) return std::nullopt;
      out.push_back(std::move(*value).into_eval_value());
    }
    return out;
  }

  // Whether rows keep keys at all: a query ordered by the document id alone keeps none, so that
  // its rows cost nothing beyond their entries.
  bool keeps_keys() const noexcept { return !keys.empty(); }
  // The keys of row i of a sequence of keys kept as `keeps_keys` says.
  template <class Keys>
  static const ql::sorting::Projection& at(const Keys& keys, std::size_t i) {
    static const ql::sorting::Projection kNone;
    return keys.empty() ? kNone : keys[i];
  }

  // The order of two rows given their keys and ids.
  std::strong_ordering compare(const ql::sorting::Projection& a, const types::Value& a_id,
                               const ql::sorting::Projection& b, const types::Value& b_id) const {
    for (std::size_t i = 0; i < directions.size(); ++i) {
      const auto c = types::collate(a[i], b[i], types::QlKind::Zql);
      if (c != 0) return directions[i] == types::QuerySortDirection::Ascending ? c : 0 <=> c;
    }
    const auto c = types::collate(a_id, b_id, types::QlKind::Zql);
    return id_direction == types::QuerySortDirection::Ascending ? c : 0 <=> c;
  }
};

LiveQuery::LiveQuery(LumePeerStore store, LiveQueryType query, std::shared_ptr<zql::engine::Engine> engine,
                     ObserverAccessFactory access_factory, bool retain_results, LiveQueryCb callback)
    : query_(std::move(query)),
      store_(std::move(store)),
      callback_(std::move(callback)),
      engine_(std::move(engine)),
      access_factory_(std::move(access_factory)),
      retain_results_(retain_results) {
  if (const auto* z = std::get_if<ZqlQuery>(&query_); z != nullptr && z->statement && !retain_results_) {
    reruns_from_changes_ = select_reruns_from_changes(*z->statement);
  }
  type_def_ = type_def();
  if (const auto* z = std::get_if<ZqlQuery>(&query_); z != nullptr && z->statement && !retain_results_ &&
                                                      !reruns_from_changes_ && select_merges_ordered_changes(*z->statement)) {
    ordered_ = OrderedMerge::of(*z->statement->as_select(), type_def_, z->feature_flags);
  }
}

std::optional<DiffScanState> LiveQuery::take_diff_scan_state() {
  if (changes_base_) {
    DiffScanState state;
    state.epoch = changes_base_->epoch;
    state.commit_id = changes_base_->commit_id;
    state.changes_only = true;
    return state;
  }
  if (retain_results_ && std::holds_alternative<ZqlQuery>(query_)) {
    // The full previous result is at hand: the next scan can start from it.
    if (!prev_query_result_) return std::nullopt;
    return diff_scan_state_from(*prev_query_result_);
  }
  return std::exchange(diff_scan_state_, std::nullopt);
}

SharedTypeDef LiveQuery::type_def() const {
  // Built once: the declared types follow from the query alone.
  if (type_def_) return type_def_;
  if (const auto* ql = std::get_if<QlQuery>(&query_)) {
    if (ql->type_def) return ql->type_def;
  }
  if (const auto* z = std::get_if<ZqlQuery>(&query_)) {
    const auto* select = z->statement ? z->statement->as_select() : nullptr;
    if (select != nullptr && !select->from.empty()) {
      if (const auto* c = select->from.front().from.collection()) {
        return std::make_shared<const zql_shared::CrdtTypeDef>(zql::resolver::collection::to_type_def(c->def));
      }
    }
  }
  return std::make_shared<const zql_shared::CrdtTypeDef>();
}

void LiveQuery::deliver(const Event& event, const SharedTypeDef& def) {
  if (callback_) callback_(event, def);
}

runtime::Task<std::expected<LiveQuery::Evaluated, query::Error>> LiveQuery::evaluate(std::optional<DiffScanState> state) {
  using Out = std::expected<Evaluated, query::Error>;
  if (const auto* single = std::get_if<SingleIdQuery>(&query_)) {
    // The id is a user's value: the span names it without showing it.
    logging::Span span(logging::Level::Info, "get_single_id", logging::redacted("id", single->id),
                       logging::schema_name("collection", *single->collection));
    auto output = co_await utils::detail::in_span(std::move(span), get_single_id(*single));
    if (!output) co_return Out(std::unexpect, std::move(output.error()));
    co_return Evaluated{std::move(*output), true};
  }
  if (const auto* ql = std::get_if<QlQuery>(&query_)) {
    auto output = co_await run_ql(*ql);
    if (!output) co_return Out(std::unexpect, std::move(output.error()));
    co_return Evaluated{std::move(*output), true};
  }
  const auto& zql = std::get<ZqlQuery>(query_);
  co_return co_await run_zql(zql, std::move(state));
}

namespace {

// A run of the result a merge makes from the previous one: rows [begin, end) of the previous
// result, or of the fresh rows.
struct Piece {
  bool fresh = false;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The previous result's rows [0, previous_size) without those at `removed` (ascending), with
// fresh row f put before previous row `places[f]` (ascending; previous_size for the end), at most
// `limit` rows in all: as runs, so that the unchanged ones are shared whole.
std::vector<Piece> merge_pieces(std::size_t previous_size, std::span<const std::size_t> removed,
                                std::span<const std::size_t> places, std::size_t limit) {
  std::vector<Piece> out;
  std::size_t p = 0, r = 0, f = 0, total = 0;
  auto add = [&](bool fresh, std::size_t begin, std::size_t end) {
    if (begin >= end) return;
    end = begin + std::min(end - begin, limit - total);
    out.push_back(Piece{fresh, begin, end});
    total += end - begin;
  };
  while (total < limit) {
    std::size_t fresh_end = f;
    while (fresh_end < places.size() && places[fresh_end] <= p) ++fresh_end;
    if (fresh_end > f) {
      add(true, f, fresh_end);
      f = fresh_end;
      continue;
    }
    if (p == previous_size) break;
    if (r < removed.size() && removed[r] == p) {
      ++r;
      ++p;
      continue;
    }
    std::size_t next = previous_size;
    if (r < removed.size()) next = std::min(next, removed[r]);
    if (f < places.size()) next = std::min(next, places[f]);
    add(false, p, next);
    p = next;
  }
  return out;
}

// The element hash of each document, in order.
std::expected<std::vector<std::uint64_t>, query::Error> element_hashes_of(const DocumentEntries& documents) {
  std::vector<std::uint64_t> out;
  out.reserve(documents.size());
  for (const auto& entry : documents) {
    auto hash = hash_document(entry);
    if (!hash) return std::unexpected(crdt_failure(hash.error()));
    out.push_back(*hash);
  }
  return out;
}

// One sequence of the merged result: the previous one's runs shared, the fresh rows taken from
// `fresh` (called with a fresh row's index).
template <class T, class Fresh>
utils::ChunkedSequence<T> merged_sequence(const std::vector<Piece>& pieces, const utils::ChunkedSequence<T>& previous,
                                          Fresh&& fresh) {
  utils::ChunkedSequence<T> out;
  for (const auto& piece : pieces) {
    if (!piece.fresh) {
      out.append_range(previous, piece.begin, piece.end);
      continue;
    }
    for (std::size_t i = piece.begin; i < piece.end; ++i) out.push_back(fresh(i));
  }
  return out;
}

}  // namespace

std::expected<bool, query::Error> LiveQuery::complete_from_changes(Evaluated& evaluated, std::optional<ChangesBase> base) {
  if (ordered_) return complete_ordered(evaluated, std::move(base));
  // A run that read no changes (through an index, say) still gives the whole result to start from.
  if (!reruns_from_changes_) return true;
  const auto* docs = evaluated.output.results.documents_ptr();
  if (docs == nullptr || !*docs) return true;
  const DocumentEntries& fresh = **docs;
  auto hashed = element_hashes_of(fresh);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  auto& fresh_hashes = *hashed;
  SharedDocuments documents;
  ElementHashes hashes;
  if (evaluated.changed_ids) {
    if (!base) zelto::panic("a scan of the changes alone to start from a kept result");
    // The kept documents without those that changed, and the changed ones that still match, all
    // in id order: what a scan of the whole collection would give. Both are found by halving,
    // and the runs of kept documents between them are shared with the kept result.
    const DocumentEntries& previous = *base->documents;
    auto place_of = [&previous](const types::DocumentId& id) {
      std::size_t lo = 0, hi = previous.size();
      while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (document_id_less(*previous[mid].id, id)) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo;
    };
    std::vector<std::size_t> removed;
    for (const auto& id : *evaluated.changed_ids) {
      const std::size_t p = place_of(id);
      if (p < previous.size() && !document_id_less(id, *previous[p].id)) removed.push_back(p);
    }
    std::vector<std::size_t> places;
    places.reserve(fresh.size());
    for (const auto& entry : fresh) places.push_back(place_of(*entry.id));
    const auto pieces = merge_pieces(previous.size(), removed, places, SIZE_MAX);
    documents = std::make_shared<const DocumentEntries>(
        merged_sequence(pieces, previous, [&fresh](std::size_t f) { return fresh[f]; }));
    hashes = merged_sequence(pieces, base->hashes, [&fresh_hashes](std::size_t f) { return fresh_hashes[f]; });
    evaluated.output.results = QueryResults::documents(documents);
  } else {
    // A full scan: its order is the one the merge keeps, or the query cannot re-run from changes.
    for (std::size_t i = 1; i < fresh.size(); ++i) {
      if (!document_id_less(*fresh[i - 1].id, *fresh[i].id)) return true;
    }
    hashes = ElementHashes(std::move(fresh_hashes));
    documents = *docs;
  }
  evaluated.hashes = hashes;
  changes_base_ = ChangesBase{std::move(documents), std::move(hashes), evaluated.output.epoch, evaluated.output.commit_id,
                              {}, false};
  return true;
}

std::expected<bool, query::Error> LiveQuery::complete_ordered(Evaluated& evaluated, std::optional<ChangesBase> base) {
  const auto* docs = evaluated.output.results.documents_ptr();
  if (docs == nullptr || !*docs) return true;
  if (!evaluated.keys) {
    // A key that does not evaluate here: the query re-runs in full from now on.
    if (evaluated.changed_ids) return false;
    return true;
  }
  const OrderedMerge& order = *ordered_;
  const DocumentEntries& fresh = **docs;
  auto& fresh_keys = *evaluated.keys;
  std::vector<types::Value> fresh_ids;
  fresh_ids.reserve(fresh.size());
  for (const auto& entry : fresh) fresh_ids.push_back(entry.id->to_value());
  // The rows as the engine sorted them must be in this merge's order too, or it cannot be used.
  for (std::size_t i = 1; i < fresh.size(); ++i) {
    if (order.compare(OrderedMerge::at(fresh_keys, i - 1), fresh_ids[i - 1], OrderedMerge::at(fresh_keys, i), fresh_ids[i]) >= 0) {
      return evaluated.changed_ids ? false : true;
    }
  }
  auto hashed = element_hashes_of(fresh);
  if (!hashed) return std::unexpected(std::move(hashed.error()));
  auto& fresh_hashes = *hashed;
  auto truncated = [&order](std::size_t size) { return order.limit && size > 0 && size == *order.limit; };

  if (!evaluated.changed_ids) {
    ElementHashes hashes(std::move(fresh_hashes));
    evaluated.hashes = hashes;
    changes_base_ = ChangesBase{*docs, std::move(hashes), evaluated.output.epoch, evaluated.output.commit_id,
                                SortKeys(std::move(fresh_keys)), truncated(fresh.size())};
    return true;
  }
  if (!base) zelto::panic("a scan of the changes alone to start from a kept result");

  // The kept rows without those of changed documents, and the changed documents' rows that still
  // belong, merged by their keys: what the sort of a full run gives.
  const DocumentEntries& previous = *base->documents;
  const auto& changed = *evaluated.changed_ids;
  auto is_changed = [&changed](const types::DocumentId& id) {
    return std::binary_search(changed.begin(), changed.end(), id,
                              [](const types::DocumentId& a, const types::DocumentId& b) { return document_id_less(a, b); });
  };
  auto before = [&](std::size_t i, const ql::sorting::Projection& keys, const types::Value& id) {
    return order.compare(OrderedMerge::at(base->keys, i), previous[i].id->to_value(), keys, id) < 0;
  };
  // The first previous row from `from` on that does not sort before (keys, id). Each look reads a
  // kept row's id, so past the start the search goes out from `from` by doubling steps first: the
  // rows of a bulk fall close to each other, and the next one is near the last one's place.
  auto place_of = [&](const ql::sorting::Projection& keys, const types::Value& id, std::size_t from) {
    std::size_t lo = from, hi = previous.size();
    if (from > 0) {
      std::size_t probe = from;
      for (std::size_t step = 1; probe < previous.size() && before(probe, keys, id); step *= 2) {
        lo = probe + 1;
        probe = lo + step;
      }
      hi = std::min(probe, previous.size());
    }
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (before(mid, keys, id)) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  // Where each fresh row goes among the previous rows (which hold every changed row at its old
  // place, so that they are still in order).
  std::vector<std::size_t> places(fresh.size());
  {
    std::size_t from = 0;
    for (std::size_t f = 0; f < fresh.size(); ++f) places[f] = from = place_of(OrderedMerge::at(fresh_keys, f), fresh_ids[f], from);
  }
  // The previous rows of the changed documents: found by halving when rows are ordered by the id
  // alone, otherwise by a look at every previous row's id.
  std::vector<std::size_t> removed;
  if (previous.empty()) {
    // Nothing kept to remove: a bulk into an empty result reads no id of its changes again.
  } else if (!order.keeps_keys()) {
    // A changed document still in the result is a fresh row, whose place is its kept row when it
    // had one: only the ids that left the result are looked for again.
    std::vector<std::size_t> fresh_by_id(fresh.size());
    for (std::size_t f = 0; f < fresh.size(); ++f) fresh_by_id[f] = f;
    std::ranges::sort(fresh_by_id, [&fresh](std::size_t a, std::size_t b) { return document_id_less(*fresh[a].id, *fresh[b].id); });
    std::size_t g = 0;
    for (const auto& id : changed) {
      while (g < fresh_by_id.size() && document_id_less(*fresh[fresh_by_id[g]].id, id)) ++g;
      const bool is_fresh = g < fresh_by_id.size() && !document_id_less(id, *fresh[fresh_by_id[g]].id);
      const std::size_t p = is_fresh ? places[fresh_by_id[g]] : place_of(OrderedMerge::at(base->keys, 0), id.to_value(), 0);
      if (p < previous.size() && !document_id_less(id, *previous[p].id) && !document_id_less(*previous[p].id, id)) {
        removed.push_back(p);
      }
    }
    std::ranges::sort(removed);
  } else {
    std::size_t p = 0;
    for (const auto& entry : previous) {
      if (is_changed(*entry.id)) removed.push_back(p);
      ++p;
    }
  }
  // A LIMIT window that was full is known only up to its last row: rows beyond it that did not
  // change are not at hand, so the merged rows must fill the window from what sorts before it.
  std::size_t size_limit = SIZE_MAX;
  if (order.limit) {
    size_limit = static_cast<std::size_t>(*order.limit);
    if (base->truncated) {
      std::size_t known = previous.size() - removed.size();
      const auto& last_keys = OrderedMerge::at(base->keys, previous.size() - 1);
      const auto last_id = previous.back().id->to_value();
      for (std::size_t f = 0; f < fresh.size(); ++f) {
        if (order.compare(OrderedMerge::at(fresh_keys, f), fresh_ids[f], last_keys, last_id) <= 0) ++known;
      }
      if (known < size_limit) return false;
    }
  }

  const auto pieces = merge_pieces(previous.size(), removed, places, size_limit);
  auto merged = std::make_shared<const DocumentEntries>(
      merged_sequence(pieces, previous, [&fresh](std::size_t f) { return fresh[f]; }));
  ElementHashes hashes = merged_sequence(pieces, base->hashes, [&fresh_hashes](std::size_t f) { return fresh_hashes[f]; });
  SortKeys keys;
  if (order.keeps_keys()) {
    keys = merged_sequence(pieces, base->keys, [&fresh_keys](std::size_t f) { return std::move(fresh_keys[f]); });
  }

  const bool cut = truncated(merged->size());
  evaluated.output.results = QueryResults::documents(merged);
  evaluated.hashes = hashes;
  changes_base_ = ChangesBase{std::move(merged), std::move(hashes), evaluated.output.epoch, evaluated.output.commit_id,
                              std::move(keys), cut};
  return true;
}

runtime::Task<std::expected<LiveQuery::Evaluated, query::Error>> LiveQuery::evaluate_completed(
    std::optional<DiffScanState> state) {
  using Out = std::expected<Evaluated, query::Error>;
  auto base = std::exchange(changes_base_, std::nullopt);
  auto evaluated = co_await evaluate(std::move(state));
  if (!evaluated) co_return Out(std::unexpect, std::move(evaluated.error()));
  auto done = complete_from_changes(*evaluated, std::move(base));
  if (!done) co_return Out(std::unexpect, std::move(done.error()));
  if (*done) co_return std::move(*evaluated);
  changes_base_.reset();
  auto full = co_await evaluate(std::nullopt);
  if (!full) co_return Out(std::unexpect, std::move(full.error()));
  auto completed = complete_from_changes(*full, std::nullopt);
  if (!completed) co_return Out(std::unexpect, std::move(completed.error()));
  co_return std::move(*full);
}

runtime::Task<LiveQuery::Result> LiveQuery::start() {
  auto state = take_diff_scan_state();
  auto evaluated = co_await evaluate_completed(std::move(state));
  if (!evaluated) co_return std::unexpected(std::move(evaluated.error()));

  // The summary is taken before anything changes, so that a result that cannot be summarised
  // leaves the live query as it was.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> summary;
  if (!retain_results_) {
    auto hash = evaluated->hashes ? std::expected<std::uint64_t, crdt::Error>(content_hash_of(*evaluated->hashes))
                                  : evaluated->output.results.content_hash();
    if (!hash) co_return std::unexpected(crdt_failure(hash.error()));
    summary.emplace(evaluated->output.results.count(), *hash);
  }

  prev_query_result_ = std::move(evaluated->output);
  const auto def = type_def();
  deliver(event_of(*prev_query_result_, true), def);

  if (!retain_results_) {
    if (std::holds_alternative<ZqlQuery>(query_)) {
      if (evaluated->keep && !changes_base_) {
        diff_scan_state_ = diff_scan_state_from(*prev_query_result_);
      } else {
        diff_scan_state_.reset();
      }
      prev_query_result_->clear_results();
    }
    last_delivered_ = summary;
  }
  co_return Result{};
}

runtime::Task<LiveQuery::Result> LiveQuery::handle_txn_committed() {
  if (!pacing.commit_runs_now()) co_return Result{};
  co_return co_await process_latest();
}

runtime::Task<LiveQuery::Result> LiveQuery::signal_consumer_available_next() {
  if (!pacing.consumer_ready_runs_now(kLiveQueryTarget)) co_return Result{};
  co_return co_await process_latest();
}

runtime::Task<LiveQuery::Result> LiveQuery::process_latest() {
  if (!prev_query_result_) co_return Result{};
  auto state = take_diff_scan_state();
  const bool bookkeeping = std::holds_alternative<ZqlQuery>(query_) && !retain_results_;
  auto evaluated = co_await evaluate_completed(std::move(state));
  if (!evaluated) co_return std::unexpected(std::move(evaluated.error()));
  auto def = type_def();
  if (retain_results_) co_return co_await diff_delivery(std::move(*evaluated), std::move(def));

  auto hash = evaluated->hashes ? std::expected<std::uint64_t, crdt::Error>(content_hash_of(*evaluated->hashes))
                                : evaluated->output.results.content_hash();
  if (!hash) co_return std::unexpected(crdt_failure(hash.error()));
  const std::pair<std::uint64_t, std::uint64_t> summary(evaluated->output.results.count(), *hash);
  const bool unchanged = last_delivered_ && *last_delivered_ == summary;

  std::optional<DiffScanState> next_state;
  if (bookkeeping && evaluated->keep && !changes_base_) next_state = diff_scan_state_from(evaluated->output);

  // The event keeps its own references to the sequences, so clearing the kept output below
  // does not reach it.
  QueryOutput kept = evaluated->output;
  if (bookkeeping || !evaluated->keep) kept.clear_results();
  prev_query_result_ = std::move(kept);
  last_delivered_ = summary;

  if (unchanged) {
    diff_scan_state_ = std::move(next_state);
    co_return Result{};
  }
  deliver(event_of(evaluated->output, false), def);
  pacing.delivered();
  diff_scan_state_ = std::move(next_state);
  co_return Result{};
}

runtime::Task<LiveQuery::Result> LiveQuery::diff_delivery(Evaluated evaluated, SharedTypeDef def) {
  auto old_documents = prev_query_result_->results.docs_arc();
  auto new_documents = evaluated.output.results.docs_arc();
  auto work = [old_documents, new_documents]() { return diff_documents(*old_documents, *new_documents); };
  auto handle = utils::TaskExecutor::current().spawn_blocking("LiveQuery process latest", std::move(work));
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(query::Error::other(joined.error().message()));
  if (!*joined) co_return std::unexpected(crdt_failure(joined->error()));
  auto diffing = std::move(**joined);

  prev_query_result_ = std::move(evaluated.output);
  if (!diffing) co_return Result{};

  UpdateEvent update;
  update.documents = std::move(new_documents);
  update.old_documents = std::move(old_documents);
  update.insertions = std::move(diffing->insertions);
  update.deletions = std::move(diffing->deletions);
  update.updates = std::move(diffing->updates);
  update.moves = std::move(diffing->moves);
  deliver(Event(std::move(update)), def);
  pacing.delivered();
  co_return Result{};
}

runtime::Task<std::expected<QueryOutput, query::Error>> LiveQuery::get_single_id(const SingleIdQuery& q) {
  using Out = std::expected<QueryOutput, query::Error>;
  auto txn = co_await store_.read_transaction();
  if (!txn) co_return Out(std::unexpect, query::Error::store(std::move(txn.error())));
  auto epoch = co_await store_.epoch(*txn);
  if (!epoch) co_return Out(std::unexpect, query::Error::store(std::move(epoch.error())));
  const std::uint64_t commit_id = txn->id();
  ZLOG_DEBUG(kLiveQueryTarget, "getting document by single ID", logging::field("new_epoch", *epoch),
             logging::field("new_commit_id", commit_id));

  auto collection = traits::collection(store_, q.collection);
  if (!collection) co_return Out(std::unexpect, query::Error::store(std::move(collection.error())));

  auto one = [&](store::document::Document document) {
    auto entries = std::make_shared<DocumentEntries>();
    auto [id, crdt] = std::move(document).into_id_and_crdt();
    entries->push_back(make_document_entry(std::move(id), std::move(crdt)));
    return QueryResults::documents(std::move(entries));
  };

  QueryResults results;
  const bool same_epoch = prev_query_result_ && prev_query_result_->epoch == *epoch;
  if (!same_epoch) {
    if (!prev_query_result_) {
      ZLOG_TRACE(kLiveQueryTarget, "there is no previous query result");
    } else {
      ZLOG_TRACE(kLiveQueryTarget, "the epoch changed");
    }
    auto found = co_await collection->get(*txn, q.id);
    if (!found) co_return Out(std::unexpect, query::Error::store(std::move(found.error())));
    if (*found) results = one(std::move(**found));
  } else {
    ZLOG_TRACE(kLiveQueryTarget, "we do have a previous query result");
    auto changed = co_await collection->get_if_changed_with_tombstone(*txn, q.id, prev_query_result_->commit_id + 1);
    if (!changed) co_return Out(std::unexpect, query::Error::store(std::move(changed.error())));
    if (!*changed) {
      ZLOG_TRACE(kLiveQueryTarget, "document has not changed, returning previous result");
      results = QueryResults::documents(prev_query_result_->results.docs_arc());
    } else {
      auto tombstone = (*changed)->is_tombstone();
      if (!tombstone) co_return Out(std::unexpect, crdt_failure(tombstone.error()));
      if (*tombstone) {
        ZLOG_TRACE(kLiveQueryTarget, "document is a tombstone");
      } else {
        ZLOG_TRACE(kLiveQueryTarget, "document is changed but alive");
        results = one(std::move(**changed));
      }
    }
  }
  co_return QueryOutput{std::move(results), *epoch, commit_id};
}

runtime::Task<std::expected<QueryOutput, query::Error>> LiveQuery::run_ql(const QlQuery& q) {
  using Out = std::expected<QueryOutput, query::Error>;
  if (!q.query) co_return Out(std::unexpect, query::Error::other("older-language live query without a query"));
  // The previous result lets the evaluation read only what changed since it; a previous output
  // whose results were cleared holds no documents and is not handed over.
  std::optional<query::QlOutput> previous;
  if (prev_query_result_) {
    if (const auto* docs = prev_query_result_->results.documents_ptr()) {
      previous.emplace(query::QlOutput{*docs, prev_query_result_->epoch, prev_query_result_->commit_id});
    }
  }
  auto out = co_await query::ql_query(store_, *q.query, previous);
  if (!out) co_return Out(std::unexpect, std::move(out.error()));
  SharedDocuments documents = out->documents ? std::move(out->documents) : std::make_shared<const DocumentEntries>();
  co_return QueryOutput{QueryResults::documents(std::move(documents)), out->epoch, out->commit_id};
}

runtime::Task<std::expected<LiveQuery::Evaluated, query::Error>> LiveQuery::run_zql(const ZqlQuery& q,
                                                                                     std::optional<DiffScanState> state) {
  using Out = std::expected<Evaluated, query::Error>;
  if (!engine_) zelto::panic("ZQL engine should have been registered");
  if (!access_factory_) zelto::panic("a live ZQL query to be given an observer access factory");

  // The diff-scan conditions a scan may be planned with follow the system parameters as they are
  // at each evaluation.
  std::uint64_t flags = q.feature_flags;
  auto params = store_.registry().get<configuration::ParameterStore>();
  if (params->get<bool>("store_observers_allow_diff_scans")) flags |= ::zelto::zql::flags::FeatureFlags::kDiffScanWithoutEpochChange;
  if (params->get<bool>("store_observers_diff_scan_with_order_by")) flags |= ::zelto::zql::flags::FeatureFlags::kDiffScanWithoutRemoval;

  std::shared_ptr<const DiffScanState> shared_state;
  if (state) shared_state = std::make_shared<const DiffScanState>(std::move(*state));
  auto access = access_factory_(::zelto::zql::flags::FeatureFlags(flags), std::move(shared_state));
  auto* eng = engine_.get();

  ::zelto::zql::engine::Engine::Arguments arguments;
  if (const auto* select = q.statement->as_select()) arguments = select->raw.parameters;

  // The request runs on this task: a plan over the store's collections as plain calls, any other
  // on its operators, its rows handed back together.
  std::optional<::zelto::zql::engine::Engine::Arguments> args(std::move(arguments));
  auto outcome = co_await eng->evaluate_resolved(access, q.statement, ::zelto::zql::engine::recorded_text(*q.statement),
                                                 std::move(args), ::zelto::zql::engine::kRequestTypeObserver);
  if (!outcome) {
    const auto& error = outcome.error();
    if (const auto* store_error = error.store_error()) {
      if (const auto* own = store_error->get_if<query::Error>()) co_return Out(std::unexpect, *own);
    }
    co_return Out(std::unexpect, query::Error::other(error.message()));
  }

  // A query that re-runs from changes keeps its rows as documents whatever the plan read them
  // through, so that the next run can start from them.
  // (Only where the next run may read the changes alone: the flags the planner asks for them.)
  const ::zelto::zql::flags::FeatureFlags run_flags(flags);
  const bool changes_may_be_read =
      run_flags.legacy_projection() && run_flags.has(::zelto::zql::flags::FeatureFlags::kDiffScanWithoutEpochChange) &&
      (!ordered_ || run_flags.has(::zelto::zql::flags::FeatureFlags::kDiffScanWithoutRemoval));
  // Rows known to be kept as documents give their documents up to the entries, so that a result of
  // the whole collection is never held as rows and as documents at once; the others wait for the
  // plan's word on a diff scan.
  const bool documents_anyway = retain_results_ || ((reruns_from_changes_ || ordered_) && changes_may_be_read);
  auto entries = std::make_shared<DocumentEntries>();
  std::vector<Item> items = std::move(outcome->items);
  auto entry_of = [](Item item) {
    auto id = item.id();
    return make_document_entry(std::move(id), std::move(item).into_document());
  };
  const auto snapshot = access->snapshot();
  if (!snapshot) co_return Out(std::unexpect, query::Error::other(std::string(kNoTransaction)));
  const bool keep = access->diff_scan_requested();
  auto changed_ids = access->take_changed_ids();

  std::optional<std::vector<ql::sorting::Projection>> keys;
  QueryResults results;
  if (documents_anyway || keep) {
    entries->reserve(items.size());
    for (auto& item : items) entries->push_back(entry_of(std::move(item)));
    items = {};
    if (ordered_) {
      keys.emplace();
      if (ordered_->keeps_keys()) keys->reserve(entries->size());
      for (const auto& entry : *entries) {
        if (!ordered_->keeps_keys()) break;
        auto row = ordered_->keys_of(entry);
        if (!row) {
          keys.reset();
          break;
        }
        keys->push_back(std::move(*row));
      }
    }
    results = QueryResults::documents(std::move(entries));
  } else {
    results = QueryResults::items(std::make_shared<const std::vector<Item>>(std::move(items)));
  }
  co_return Evaluated{QueryOutput{std::move(results), snapshot->epoch, snapshot->commit_id}, keep,
                      std::move(changed_ids), std::nullopt, std::move(keys)};
}

std::string LiveQuery::hash_input() const {
  std::string out;
  if (const auto* single = std::get_if<SingleIdQuery>(&query_)) {
    put_u64(out, 0);
    put_text(out, single->collection ? std::string_view(*single->collection) : std::string_view());
    const auto bytes = single->id.bytes();
    put_u64(out, bytes.size());
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return out;
  }
  if (const auto* ql = std::get_if<QlQuery>(&query_)) {
    put_u64(out, 1);
    if (!ql->query) return out;
    const auto& q = *ql->query;
    put_text(out, q.collection);
    auto feed = [&out](std::span<const std::uint8_t> bytes) {
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    };
    q.predicate.feed_hash(feed);
    put_u64(out, q.order_by.size());
    for (const auto& [expression, direction] : q.order_by) {
      expression.feed_hash(feed);
      put_u64(out, static_cast<std::uint64_t>(direction));
    }
    put_u64(out, q.limit ? 1 : 0);
    put_u64(out, q.limit.value_or(0));
    put_u64(out, q.offset ? 1 : 0);
    put_u64(out, q.offset.value_or(0));
    return out;
  }
  const auto& zql = std::get<ZqlQuery>(query_);
  put_u64(out, 2);
  const auto* select = zql.statement ? zql.statement->as_select() : nullptr;
  if (select == nullptr) return out;
  put_text(out, select->raw.statement);
  for (const auto& [name, value] : select->raw.parameters) {
    StreamWriter w{&out};
    zql::resolver::hash_value(value, w);
  }
  return out;
}

namespace {

// The live query's allocation, filled after the callback that refers to it was built.
struct AutoCell {
  std::optional<runtime::Mutex<LiveQuery>> live_query;
  std::atomic<bool> ready{false};
};

SharedLiveQuery upgrade(const std::weak_ptr<AutoCell>& weak) {
  auto cell = weak.lock();
  if (!cell || !cell->ready.load(std::memory_order_acquire)) return nullptr;
  return SharedLiveQuery(cell, &*cell->live_query);
}

runtime::Task<void> signal_next(SharedLiveQuery live_query) {
  auto guard = co_await live_query->lock();
  auto r = co_await (*guard).signal_consumer_available_next();
  if (!r) ZLOG_WARN(kLiveQueryTarget, "failed to `signal_next()`", logging::field("error", r.error().debug()));
}

}  // namespace

SharedLiveQuery new_auto_signalling(LumePeerStore store, std::shared_ptr<zql::engine::Engine> engine,
                                    ObserverAccessFactory access_factory, LiveQueryType query, bool retain_results,
                                    utils::TaskExecutor executor, LiveQueryCb callback) {
  auto construction_lock = std::make_shared<std::mutex>();
  if (!construction_lock->try_lock()) zelto::panic("no contention");
  auto cell = std::make_shared<AutoCell>();
  LiveQueryCb wrapper = [executor, weak = std::weak_ptr<AutoCell>(cell), lock = construction_lock,
                         inner = std::move(callback)](const Event& event, const SharedTypeDef& def) {
    auto live_query = upgrade(weak);
    const bool initial = std::holds_alternative<InitialEvent>(event) ||
                         (std::holds_alternative<QueryResultEvent>(event) && std::get<QueryResultEvent>(event).is_initial);
    if (!live_query && initial) {
      // Still being built: wait until construction is over, then look once more.
      { std::lock_guard wait(*lock); }
      live_query = upgrade(weak);
    }
    if (!live_query) {
      ZLOG_DEBUG(kLiveQueryTarget, "fired live query event for dead `LiveQuery`");
      return;
    }
    if (inner) inner(event, def);
    (void)executor.spawn_unscoped(utils::TaskSpan::named("signal_next", logging::Level::Debug),
                                  signal_next(std::move(live_query)));
  };
  cell->live_query.emplace(LiveQuery(std::move(store), std::move(query), std::move(engine), std::move(access_factory),
                                     retain_results, std::move(wrapper)));
  cell->ready.store(true, std::memory_order_release);
  construction_lock->unlock();
  return SharedLiveQuery(cell, &*cell->live_query);
}

namespace {

// Whether the expression's value for a row follows from that row's document alone: no store
// access, no aggregate, no attachment, only functions that always answer alike, in any part.
bool reads_only_its_document(const zql_shared::ScalarExpr& e) {
  using SE = zql_shared::ScalarExpr;
  return !zql_shared::any_subexpr(e, [](const SE& x) {
    return x.get_if<SE::Aggregate>() != nullptr || x.get_if<SE::AsyncFunction>() != nullptr ||
           x.get_if<SE::AttachmentPath>() != nullptr || zql_shared::is_nondeterministic_call(x);
  });
}

// Whether a sort key is built only of the nodes the merge evaluates alike with the engine, outside
// any request: a node that reads something of the request (its arguments, say) is not among them,
// nor one whose inner expressions are not its children.
bool evaluates_outside_a_request(const zql_shared::ScalarExpr& e) {
  using SE = zql_shared::ScalarExpr;
  const bool known = std::visit(
      [](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        return std::is_same_v<T, SE::GetDocumentId> || std::is_same_v<T, SE::MaterializeCrdt> ||
               std::is_same_v<T, SE::Literal> || std::is_same_v<T, SE::IsMissing> || std::is_same_v<T, SE::IsNotMissing> ||
               std::is_same_v<T, SE::IsNull> || std::is_same_v<T, SE::IsNotNull> || std::is_same_v<T, SE::ValuePath> ||
               std::is_same_v<T, SE::And> || std::is_same_v<T, SE::Or> || std::is_same_v<T, SE::Not> ||
               std::is_same_v<T, SE::In> || std::is_same_v<T, SE::InExpr> || std::is_same_v<T, SE::Is> ||
               std::is_same_v<T, SE::Comparison> || std::is_same_v<T, SE::Function> || std::is_same_v<T, SE::Like> ||
               std::is_same_v<T, SE::Missing> || std::is_same_v<T, SE::DynamicObjectLiteral> ||
               std::is_same_v<T, SE::DynamicArrayLiteral> || std::is_same_v<T, SE::Between>;
      },
      e.node());
  if (!known) return false;
  for (const zql_shared::ScalarExpr* c : e.get_children()) {
    if (!evaluates_outside_a_request(*c)) return false;
  }
  return true;
}

}  // namespace

bool select_reruns_from_changes(const zql::resolver::Statement& statement) {
  const auto* select = statement.as_select();
  if (select == nullptr) return false;
  if (!select->projection.empty() || select->raw_projection || !select->order_by.empty() || select->limit ||
      select->offset || !select->group_by.first.empty() || !select->group_by.second.empty() || select->having ||
      select->distinct || select->from.size() != 1) {
    return false;
  }
  const auto* collection = select->from.front().from.collection();
  if (collection == nullptr || collection->datasource != "default") return false;
  return reads_only_its_document(select->pred);
}

bool select_merges_ordered_changes(const zql::resolver::Statement& statement) {
  const auto* select = statement.as_select();
  if (select == nullptr) return false;
  if (select->order_by.empty() || !select->projection.empty() || select->raw_projection || select->offset ||
      !select->group_by.first.empty() || !select->group_by.second.empty() || select->having || select->distinct ||
      select->from.size() != 1) {
    return false;
  }
  const auto* collection = select->from.front().from.collection();
  if (collection == nullptr || collection->datasource != "default") return false;
  for (const auto& term : select->order_by) {
    if (!reads_only_its_document(term.first.expr()) || !evaluates_outside_a_request(term.first.expr())) return false;
  }
  return reads_only_its_document(select->pred);
}

std::expected<std::optional<DiffingResult>, crdt::Error> diff_documents(const DocumentEntries& old_documents,
                                                                        const DocumentEntries& new_documents) {
  // Content hashes first: a version vector that cannot be read fails the diff as a whole.
  auto hashes = [](const DocumentEntries& documents) -> std::expected<std::vector<std::uint64_t>, crdt::Error> {
    std::vector<std::uint64_t> out;
    out.reserve(documents.size());
    for (const auto& entry : documents) {
      auto summary = entry.document->summary();
      if (!summary) return std::unexpected(std::move(summary.error()));
      out.push_back(heckel::content_hash(entry.id->bytes(), *summary));
    }
    return out;
  };
  auto old_hashes = hashes(old_documents);
  if (!old_hashes) return std::unexpected(std::move(old_hashes.error()));
  auto new_hashes = hashes(new_documents);
  if (!new_hashes) return std::unexpected(std::move(new_hashes.error()));

  auto id_view = [](const DocumentEntry& entry) {
    const auto bytes = entry.id->bytes();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  struct Element {
    std::string_view key;
    std::uint64_t hash;
  };
  std::vector<Element> old_elements;
  std::vector<Element> new_elements;
  old_elements.reserve(old_documents.size());
  new_elements.reserve(new_documents.size());
  std::size_t i = 0;
  for (const auto& entry : old_documents) old_elements.push_back({id_view(entry), (*old_hashes)[i++]});
  i = 0;
  for (const auto& entry : new_documents) new_elements.push_back({id_view(entry), (*new_hashes)[i++]});

  const auto steps = heckel::diff_(std::span<const Element>(old_elements), std::span<const Element>(new_elements),
                                   [](const Element& e) { return e.key; }, [](const Element& e) { return e.hash; });
  if (steps.empty()) return std::optional<DiffingResult>();

  std::size_t inserts = 0, deletes = 0, updates = 0, moves = 0;
  for (const auto& step : steps) {
    switch (step.kind) {
      case heckel::DiffStep::Kind::Insert: ++inserts; break;
      case heckel::DiffStep::Kind::Delete: ++deletes; break;
      case heckel::DiffStep::Kind::Update: ++updates; break;
      case heckel::DiffStep::Kind::Move: ++moves; break;
    }
  }
  DiffingResult out;
  out.insertions.reserve(inserts);
  out.deletions.reserve(deletes);
  out.updates.reserve(updates);
  out.moves.reserve(moves);
  for (const auto& step : steps) {
    switch (step.kind) {
      case heckel::DiffStep::Kind::Insert: out.insertions.push_back(step.new_pos); break;
      case heckel::DiffStep::Kind::Delete: out.deletions.push_back(step.old_pos); break;
      case heckel::DiffStep::Kind::Update: out.updates.push_back(step.new_pos); break;
      case heckel::DiffStep::Kind::Move: out.moves.emplace_back(step.old_pos, step.new_pos); break;
    }
  }
  // Largest first, so that a consumer can remove them one by one without shifting the rest.
  std::ranges::sort(out.deletions, std::greater<>());
  return std::optional<DiffingResult>(std::move(out));
}

}  // namespace zelto::lume_peer_store::live_query
