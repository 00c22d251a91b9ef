/*
 * Scans an index once per input row and sends a row for each entry found. The planned bounds are
 * evaluated against the input row, the resulting ranges are merged where they overlap, and each
 * range is read through a cursor or, when the index offers none, through a stream. Both readers
 * leave their batch in hits_, which emit turns into output rows. The start step must succeed
 * before any pass, because passes use the operation, the index and the duplicate filter it sets
 * up. Given a fetch node, the scan also loads the documents and does that node's counting.
 */
#include "zql/execution/scan/index_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "logging/log.h"
#include "logging/panic.h"
#include "zql/request/request.h"
#include "zql/execution/execution_context.h"
#include "zql/expression/async_expression.h"
#include "zql/plan/scan/fetch.h"
#include "zql/plan/scan/index_scan.h"
#include "zql/access/collection_access.h"
#include "zql/access/planned_span.h"
#include "zql/value/item.h"
#include "zql_shared/eval_error.h"

namespace zelto::zql::execution::scan {

namespace {

constexpr std::string_view kTarget = "zql::execution::index_scan";
constexpr std::string_view kIndexScanName = "index_scan";

using exchange::SendOutcome;
using zql_shared::Span;
using zql_shared::SpanBound;
using zql_shared::SpanValue;

Error internal(std::string text) { return Error(zql_shared::EvalError::internal_execution_error(std::move(text))); }

// A refused send may come back without the error it refused, so the log line then gets a fixed
// text.
std::string refused_text(const ErrorResult& result) {
  const auto& refused = result.error();
  return refused ? errors::log_text(*refused) : std::string("(error unavailable)");
}

// An error that ends the run: sent downstream, and the output closed once it was taken.
runtime::Task<void> end_with_error(ItemSender& output, Error error, std::string_view failed_line) {
  // When the error is refused, the output is not closed here; the refusal is just logged at debug
  // level.
  auto sent = co_await output.error(std::move(error));
  if (sent) {
    output.close();
  } else {
    ZLOG_DEBUG(kTarget, fmt::format("{}{}", failed_line, refused_text(sent)));
  }
}

// A bound as the store reads it, for bounds that need no evaluation: the unbounded side, a
// literal (a literal NULL bound is scanned as it stands: only an evaluated NULL matches nothing)
// and MISSING. Nothing for a bound that is evaluated.
std::optional<SpanBound> fixed_bound(const access::SpanBound& bound) {
  // This has to come before the kind is mapped: the mapping below knows two kinds and would turn
  // an unbounded side into an excluded bound.
  if (bound.is_unbounded()) return SpanBound::unbounded();
  const auto kind = bound.kind == access::SpanBound::Kind::Included ? SpanBound::Kind::Included
                                                                          : SpanBound::Kind::Excluded;
  if (const auto* literal = bound.value.get_if<zql_shared::ScalarExpr::Literal>()) {
    return SpanBound{kind, SpanValue(types::ValueOrd(literal->value))};
  }
  if (bound.value.get_if<zql_shared::ScalarExpr::Missing>() != nullptr) return SpanBound{kind, SpanValue::missing()};
  // Nothing means here that the bound still has to be evaluated. In evaluated_bound it means that
  // the bound matches no entry, so the two results must not be mixed up.
  return std::nullopt;
}

// An evaluated bound as the store reads it; nothing when it can match no entry (NULL or MISSING).
std::optional<SpanBound> evaluated_bound(const access::SpanBound& bound, const types::Value* value) {
  // A null pointer is MISSING. Either way the comparison can hold for no entry, and the caller
  // drops the whole alternative instead of scanning for a NULL key.
  if (value == nullptr || value->is_null()) return std::nullopt;
  const auto kind = bound.kind == access::SpanBound::Kind::Included ? SpanBound::Kind::Included
                                                                          : SpanBound::Kind::Excluded;
  return SpanBound{kind, SpanValue(types::ValueOrd(*value))};
}

// A bound as the store reads it; nothing when the bound can match no entry (NULL or MISSING
// after evaluation).
runtime::Task<std::expected<std::optional<SpanBound>, Error>> concrete_bound(
    const access::SpanBound& bound, const value::Item& input, const std::shared_ptr<ExecutionContext>& context) {
  using Result = std::expected<std::optional<SpanBound>, Error>;
  // Unbounded, literal and MISSING bounds are answered without running the evaluator. The result
  // has three forms: an error, an empty optional for a bound that matches nothing, or the bound
  // itself.
  if (auto fixed = fixed_bound(bound)) co_return Result(std::move(*fixed));
  std::shared_ptr<ExecutionContext> store_context = context;
  auto document = async_expression::document_of(input);
  auto result = co_await async_expression::evaluate_expr<std::shared_ptr<ExecutionContext>>(
      std::move(store_context), bound.value, document, context->eval_context());
  if (!result) co_return std::unexpected(Error(std::move(result.error())));
  co_return Result(evaluated_bound(bound, result->get()));
}

// Counterpart of concrete_bound for callers that cannot await: it sorts bounds the same way but
// evaluates in place. The two should treat every kind of bound alike, or the same plan would scan
// different ranges depending on the path taken.
std::expected<std::optional<SpanBound>, Error> concrete_bound_direct(const access::SpanBound& bound,
                                                                     const value::Item& input,
                                                                     const ExecutionContext& context) {
  if (auto fixed = fixed_bound(bound)) return std::move(*fixed);
  // Checked after the fixed bounds, so a span made of literals needs no evaluation context, while
  // an evaluated bound without one panics.
  const auto& eval_context = context.eval_context();
  if (!eval_context) zelto::panic("execution context set before ZQL execution");
  auto result =
      async_expression::detail::evaluate_direct(bound.value, async_expression::document_of(input), eval_context);
  if (!result) return std::unexpected(Error(std::move(result.error())));
  return evaluated_bound(bound, result->get());
}

// Adds the span of two concrete bounds to the alternative; false when the alternative can match
// nothing (an unusable bound, or a span that holds nothing).
bool add_span(Alternative& alternative, std::optional<SpanBound> low, std::optional<SpanBound> high) {
  // An empty bound is one that evaluated to NULL or MISSING. The spans of an alternative apply
  // together, so one span that matches nothing rules out the whole alternative.
  if (!low || !high) return false;
  Span span{std::move(*low), std::move(*high)};
  if (!span.is_normalised()) return false;
  alternative.push_back(std::move(span));
  return true;
}

}  // namespace

// The stored documents of the entries whose keys hide a number's kind, read with one store call
// for the batch.
runtime::Task<std::expected<StoredDocuments, Error>> stored_documents(access::CollectionAccess& collection,
                                                                      const std::vector<access::IndexHit>& entries,
                                                                      std::size_t key_count) {
  StoredDocuments out;
  // Both vectors run parallel to the entries. An entry with needed set and no document is one
  // whose document is gone, while needed unset means that its keys are enough to build the row.
  out.needed.resize(entries.size(), false);
  out.documents.resize(entries.size());
  std::vector<types::Value> ids;
  for (std::size_t at = 0; at < entries.size(); ++at) {
    const auto& keys = entries[at].entry.keys;
    // Keys beyond key_count are not placed in the row, so they are no reason to read a document.
    // With three keys and two paths, the first two keys are looked at.
    const auto placed = keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), key_count));
    const auto hides = [](const types::EvalValue<types::Value>& key) {
      return key.get() != nullptr && key_hides_number_kind(*key.get());
    };
    if (std::any_of(keys.begin(), placed, hides)) {
      out.needed[at] = true;
      ids.push_back(entries[at].entry.id);
    }
  }
  // With no such key in the batch the store is not called at all.
  if (ids.empty()) co_return out;
  auto read = co_await collection.get_by_id(std::move(ids));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The store answers in the order of the ids, leaving out the documents that are gone.
  std::size_t cursor = 0;
  for (auto& document : *read) {
    // The walk pairs documents with entries in a single pass. If entries A, B and C need documents
    // and the store returns A and C, the cursor pairs A, steps over B, which stays without a
    // document, and pairs C.
    const types::Value id = document.id_as_value();
    while (cursor < entries.size() && !(out.needed[cursor] && entries[cursor].entry.id == id)) ++cursor;
    // The document belongs to no entry that is left: the store answered with a foreign id or out
    // of order. Going on would put documents under the wrong entries or lose them, so the read
    // fails.
    if (cursor == entries.size()) {
      co_return std::unexpected(internal(fmt::format("Fetch result not in input: {}", document.debug_string())));
    }
    // Stepping past the paired entry lets an id that occurs twice take two documents, one for each
    // entry.
    out.documents[cursor++] = std::move(document);
  }
  co_return out;
}

// The documents of a batch of hits that came without them, read with one store call, in place
// (a hit whose document is gone keeps none).
runtime::Task<std::expected<void, Error>> fetch_documents(access::CollectionAccess& collection,
                                                          std::vector<access::IndexHit>& hits) {
  // A receive may bring no entries, and then there is nothing to ask the store for.
  if (hits.empty()) co_return std::expected<void, Error>{};
  std::vector<types::Value> ids;
  ids.reserve(hits.size());
  for (const auto& hit : hits) ids.push_back(hit.entry.id);
  auto read = co_await collection.get_by_id(std::move(ids));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // In the order of the ids, without the documents that are gone: one forward walk pairs them.
  std::size_t cursor = 0;
  for (auto& document : *read) {
    const types::Value id = document.id_as_value();
    while (cursor < hits.size() && !(hits[cursor].entry.id == id)) ++cursor;
    // An answer out of order ends up here too: for hits 1 and 2 answered as 2 and 1, document 2
    // moves the cursor past both hits, and document 1 finds none left.
    if (cursor == hits.size()) {
      co_return std::unexpected(internal(fmt::format("Fetch result not in input: {}", document.debug_string())));
    }
    hits[cursor++].document = std::move(document);
  }
  co_return std::expected<void, Error>{};
}

// Tells whether the fetch node loads exactly what this scan finds: the same alias, collection and
// datasource. A covering scan is ruled out because it builds its rows from the index keys and
// leaves nothing to fetch.
bool fetch_loads_scan(const plan::index_scan::IndexScanOperator& scan, const plan::fetch::FetchOperator& fetch) {
  const auto* operation = scan.scan.operation.if_index_scan();
  if (operation == nullptr || operation->covering) return false;
  return fetch.alias == scan.alias && fetch.collection == scan.collection && fetch.datasource == scan.datasource;
}

// True when an integer sits anywhere in the key, however deeply nested. For ["a", {"n": 7}] the
// search goes through the array into the object and finds the 7; ["a", 1.5] gives false, as do
// empty arrays and objects. Such a key cannot be copied into a row, and stored_documents reads the
// document instead.
bool key_hides_number_kind(const types::Value& key) {
  if (key.is_u64() || key.is_i64()) return true;
  if (const auto* array = key.if_array()) return std::ranges::any_of(*array, key_hides_number_kind);
  if (const auto* object = key.if_object()) {
    return std::ranges::any_of(*object, [](const auto& member) { return key_hides_number_kind(member.second); });
  }
  return false;
}

// Evaluates the planned spans for one input row. The alternatives in the result are independent of
// each other, while the spans inside one belong together by position. An error in any evaluated
// bound ends the whole computation; a bound that matches nothing only removes its own alternative.
runtime::Task<std::expected<std::vector<Alternative>, Error>> concrete_alternatives(
    const access::IndexScanOperation& operation, const value::Item& input, std::shared_ptr<ExecutionContext> context) {
  std::vector<Alternative> out;
  for (const auto& templ : operation.spans) {
    Alternative alternative;
    alternative.reserve(templ.size());
    bool usable = true;
    for (const auto& planned : templ) {
      // Both bounds of a pair are evaluated, so a failing one is reported even when the other
      // is unusable.
      auto low = co_await concrete_bound(planned.low, input, context);
      if (!low) co_return std::unexpected(std::move(low.error()));
      auto high = co_await concrete_bound(planned.high, input, context);
      if (!high) co_return std::unexpected(std::move(high.error()));
      usable = add_span(alternative, std::move(*low), std::move(*high));
      // The remaining pairs are not evaluated any more, since nothing they yield could bring the
      // alternative back.
      if (!usable) break;
    }
    if (usable) out.push_back(std::move(alternative));
  }
  // The result may be empty, for example when the sole alternative compares with a NULL from the
  // row. The pass then reads nothing and completes normally.
  co_return out;
}

// Same evaluation as concrete_alternatives without suspending. The order of bounds and the rule
// for dropping an alternative match it step for step, so a change to one has to be made in the
// other as well.
std::expected<std::vector<Alternative>, Error> concrete_alternatives_direct(const access::IndexScanOperation& operation,
                                                                            const value::Item& input,
                                                                            const ExecutionContext& context) {
  std::vector<Alternative> out;
  for (const auto& templ : operation.spans) {
    Alternative alternative;
    alternative.reserve(templ.size());
    bool usable = true;
    for (const auto& planned : templ) {
      auto low = concrete_bound_direct(planned.low, input, context);
      if (!low) return std::unexpected(std::move(low.error()));
      auto high = concrete_bound_direct(planned.high, input, context);
      if (!high) return std::unexpected(std::move(high.error()));
      usable = add_span(alternative, std::move(*low), std::move(*high));
      if (!usable) break;
    }
    if (usable) out.push_back(std::move(alternative));
  }
  return out;
}

// Joins alternatives that overlap, so that their common entries are not read twice. For ranges
// over a single key, 1..5 and 3..8 become 1..8, while 10..12 stays on its own. Each alternative
// joins the first merged one it overlaps, or else is appended, which makes the result depend on
// the input order.
std::vector<Alternative> merge_alternatives(std::vector<Alternative> alternatives) {
  std::vector<Alternative> merged;
  for (auto& alternative : alternatives) {
    bool absorbed = false;
    for (auto& into : merged) {
      // Spans are compared position by position, so alternatives of different lengths are kept
      // apart.
      if (into.size() != alternative.size()) continue;
      bool overlaps = true;
      for (std::size_t i = 0; i < into.size() && overlaps; ++i) {
        // One position without an overlap is enough to keep the two apart, and the loop stops
        // there.
        overlaps = Span::intersect(into[i], alternative[i]).has_value();
      }
      if (!overlaps) continue;
      // Each position is widened on its own, so the merged alternative covers everything that both
      // covered.
      for (std::size_t i = 0; i < into.size(); ++i) into[i] = Span::union_of(into[i], alternative[i]);
      absorbed = true;
      break;
    }
    if (!absorbed) merged.push_back(std::move(alternative));
  }
  return merged;
}

// Builds a partial document from an index entry. The id is always there; with paths, each key is
// placed at its path, creating objects on the way: the path a, b with the key 7 gives
// {"a":{"b":7}} beside the id. Without paths the id is the whole document.
types::Value::Object index_entry_object(const access::IndexEntry& entry,
                                        const std::vector<std::vector<std::string>>* key_paths) {
  types::Value::Object object;
  object.emplace(std::string(value::kIdField), entry.id);
  if (key_paths == nullptr) return object;
  for (std::size_t i = 0; i < entry.keys.size() && i < key_paths->size(); ++i) {
    const auto& path = (*key_paths)[i];
    // A document without a value at the key's path has no member there either.
    const types::Value* value = entry.keys[i].get();
    if (path.empty() || value == nullptr) continue;
    types::Value::Object* at = &object;
    // Walks all steps but the last, which names the member to set. A step that meets something
    // other than an object, such as a number placed by an earlier key, turns the pointer null and
    // ends the walk.
    for (std::size_t step = 0; step + 1 < path.size() && at != nullptr; ++step) {
      auto it = at->find(path[step]);
      if (it == at->end()) it = at->emplace(path[step], types::Value::object()).first;
      at = it->second.if_object();
    }
    // A member on the way that is not an object leaves this key out.
    if (at == nullptr) continue;
    // A member that is already there is kept: emplace does not overwrite, so the first value
    // placed at a path wins, and the id set above stays as it is.
    at->emplace(path.back(), *value);
  }
  return object;
}

// A null fetch makes this a plain scan. With one, rows carry the loaded document under the fetch
// node's alias. The base is initialised first, so the node's id is read before the node is moved
// into its member.
IndexScanOperator::IndexScanOperator(std::shared_ptr<const plan::index_scan::IndexScanOperator> node,
                                     std::shared_ptr<access::CollectionAccess> collection, SenderPtr output,
                                     ReceiverPtr input, std::shared_ptr<const plan::fetch::FetchOperator> fetch)
    : PassLoop(node->id, kIndexScanName, kTarget, std::move(output), std::move(input), {.eos_in_sending_phase = true}),
      node_(std::move(node)),
      collection_(std::move(collection)),
      fetch_(std::move(fetch)) {}

// Prepares what the passes rely on. On any failure it sends the error itself and returns false, so
// no pass may follow: they use operation_, dedup_ and index_ without checking them.
runtime::Task<bool> IndexScanOperator::start(const std::shared_ptr<ExecutionContext>& context,
                                             request::OpProfileData& profile) {
  profile.set_executing();
  request_id_ = request::format_request_id(context->identity().uuid);
  operation_ = node_->scan.operation.if_index_scan();
  if (operation_ == nullptr) {
    co_await end_with_error(output(), internal("invalid scan descriptor"), "Failed to send error: ");
    co_return false;
  }
  dedup_.emplace(operation_->deduplicate);
  indexer_ = collection_->indexer();
  if (!indexer_) {
    ZLOG_DEBUG(kTarget, "indexer not available", logging::schema_name("__self.plan.name", node_->collection),
               logging::field("context.request.id", request_id_));
    co_await end_with_error(output(), internal("no indexer"), "Failed to send error: ");
    co_return false;
  }
  auto index = co_await indexer_->index_by_name(operation_->index.index_name);
  if (!index) {
    ZLOG_DEBUG(kTarget, "index_by_name returned an error", logging::field("err", errors::log_text(index.error())),
               logging::schema_name("__self.plan.name", node_->collection),
               logging::schema_name("desc.index.index_name", operation_->index.index_name),
               logging::field("context.request.id", request_id_));
    co_await end_with_error(output(), std::move(index.error()), "Failed to forward error: ");
    co_return false;
  }
  index_ = std::move(*index);
  buffer_.reserve(access::kScanBatch);
  hits_.reserve(access::kScanBatch);
  // May be null, so the counters behind it are updated under a check.
  if (fetch_) fetch_profile_ = context->request()->get_op_profile(fetch_->id);
  // Paths are collected only for a covering index. They line up with the entry's keys by position,
  // which is how index_entry_object matches the two.
  if (operation_->covering) {
    for (const auto& key : operation_->index.keys) {
      auto components = key.key.components();
      key_paths_.emplace_back(components.begin(), components.end());
    }
  }
  // Every row is awaited with the output readied, the first one too.
  output().reset();
  co_return true;
}

runtime::Task<PassEnd> IndexScanOperator::pass(value::Item item, const std::shared_ptr<ExecutionContext>& context,
                                               request::OpProfileData& profile) {
  buffer_.clear();
  // Duplicates are tracked per input row: a document reached through two ranges of the same row
  // can be held back, yet it may appear again for the next input row.
  dedup_->reset();
  auto alternatives = co_await concrete_alternatives(*operation_, item, context);
  if (!alternatives) {
    // A bound that cannot be computed is a failed statement, not a range that matches nothing.
    ZLOG_DEBUG(kTarget, "span bound failed to evaluate", logging::field("err", errors::log_text(alternatives.error())),
               logging::schema_name("__self.plan.name", node_->collection),
               logging::field("context.request.id", request_id_));
    co_await end_with_error(output(), std::move(alternatives.error()), "Failed to forward error: ");
    co_return PassEnd::Failed;
  }
  for (const auto& range : merge_alternatives(std::move(*alternatives))) {
    // A view into the range, which stays alive until this loop step ends, and so does everything
    // that reads from it below.
    std::span<const Span> spans(range);
    profile.set_receiving();
    // The second argument asks the cursor for documents along with the entries. read_cursor does
    // not load them itself, and emit drops a hit without a document when a fetch is present.
    auto cursor = co_await index_->index_cursor(spans, fetch_ != nullptr);
    profile.set_executing();
    if (!cursor) {
      ZLOG_DEBUG(kTarget, "index_cursor returned an error", logging::field("err", errors::log_text(cursor.error())),
                 logging::schema_name("__self.plan.name", node_->collection),
                 logging::schema_name("desc", operation_->index.index_name),
                 logging::field("context.request.id", request_id_));
      co_await end_with_error(output(), std::move(cursor.error()), "Failed to forward error: ");
      co_return PassEnd::Failed;
    }
    // Not one conditional expression with an await in each branch: g++ 12 has built those wrong.
    std::optional<PassEnd> end;
    // A null cursor without an error means that the index offers none for these spans, and the
    // stream is used instead.
    if (*cursor) {
      end = co_await read_cursor(**cursor, item, profile);
    } else {
      end = co_await read_stream(spans, item, profile);
    }
    // An empty end means that the range is used up and the next one follows. A set one ends the
    // pass, and the ranges left over are not read.
    if (end) co_return *end;
  }
  co_return PassEnd::Complete;
}

// Reads one range batch by batch into hits_. The result is empty once the range is used up;
// otherwise it says why the pass has to end.
runtime::Task<std::optional<PassEnd>> IndexScanOperator::read_cursor(access::IndexCursor& cursor,
                                                                     const value::Item& item,
                                                                     request::OpProfileData& profile) {
  for (bool more = true; more;) {
    hits_.clear();
    // Stepped here while the store's connection is free on this thread; waiting for it otherwise.
    profile.set_store_executing();
    auto got = cursor.try_fill(hits_, access::kScanBatch);
    // An empty result from try_fill means that it could not run right now, not that the range is
    // finished, so the same batch is then awaited.
    if (!got) got = co_await cursor.fill(hits_, access::kScanBatch);
    profile.set_executing();
    // The hits a failing fill read before its failure go out first, as a stream's would.
    if (auto end = co_await emit(item, profile, 0)) co_return end;
    // The outer value is set by now; this tests the inner result for an error. Its value, read
    // below, tells whether another batch follows.
    if (!*got) {
      ZLOG_DEBUG(kTarget, "index scan failed", logging::field("err", errors::log_text(got->error())));
      co_await end_with_error(output(), std::move(got->error()), "Failed to forward error: ");
      co_return PassEnd::Failed;
    }
    more = **got;
  }
  co_return std::nullopt;
}

// Reads one range from the index's stream, with the same result as read_cursor. Stream entries
// come without documents, so with a fetch node they are loaded here, one store call per batch.
runtime::Task<std::optional<PassEnd>> IndexScanOperator::read_stream(std::span<const Span> spans,
                                                                     const value::Item& item,
                                                                     request::OpProfileData& profile) {
  profile.set_receiving();
  auto stream = co_await index_->index_scan(spans);
  profile.set_executing();
  if (!stream) {
    ZLOG_DEBUG(kTarget, "index_scan returned an error", logging::field("err", errors::log_text(stream.error())),
               logging::schema_name("__self.plan.name", node_->collection),
               logging::schema_name("desc", operation_->index.index_name),
               logging::field("context.request.id", request_id_));
    co_await end_with_error(output(), std::move(stream.error()), "Failed to forward error: ");
    co_return PassEnd::Failed;
  }
  auto& entries = **stream;
  std::optional<PassEnd> end;
  for (bool more = true; more && !end;) {
    profile.set_receiving();
    // The buffer's entries were moved into hits_ in the previous round and have to go before new
    // ones are received.
    buffer_.clear();
    auto got = co_await entries.receive_many(buffer_, access::kScanBatch);
    profile.set_executing();
    hits_.clear();
    for (auto& entry : buffer_) hits_.push_back(access::IndexHit{std::move(entry), std::nullopt});
    if (fetch_) {
      profile.set_store_executing();
      auto fetched = co_await fetch_documents(*collection_, hits_);
      profile.set_executing();
      if (!fetched) {
        co_await end_with_error(output(), std::move(fetched.error()), "Failed to forward error: ");
        end = PassEnd::Failed;
        // Leaves the loop instead of returning, because the stream still has to be stopped below.
        // None of this batch's rows go out.
        break;
      }
    }
    // Runs before the outcome of the receive is examined, so entries that arrived ahead of a
    // failure are still sent.
    end = co_await emit(item, profile, entries.yields());
    if (end) break;
    if (got) {
      more = *got;
      continue;
    }
    ZLOG_DEBUG(kTarget, "index scan failed", logging::field("err", errors::log_text(got.error())));
    auto forwarded = co_await output().error(std::move(got.error()));
    if (forwarded) {
      output().close();
    } else {
      ZLOG_DEBUG(kTarget, fmt::format("Failed to forward error: {}", refused_text(forwarded)));
      // Unlike end_with_error, a refused error here also stops the output.
      output().stop();
    }
    end = PassEnd::Failed;
  }
  // Once the stream is open, every way out of the loop leads here, so it is stopped whether it ran
  // dry, failed or was cut short by the consumer.
  entries.stop();
  co_return end;
}

// Sends a row for each entry in hits_ that is neither a duplicate nor without its document. An
// empty result means that the batch is done and reading may go on; otherwise the pass ends with
// the value returned.
runtime::Task<std::optional<PassEnd>> IndexScanOperator::emit(const value::Item& item,
                                                              request::OpProfileData& profile,
                                                              std::uint64_t yields) {
  const auto* paths = operation_->covering ? &key_paths_ : nullptr;
  StoredDocuments stored;
  // A covering scan reads documents just for entries whose keys hide a number's kind. With a fetch
  // node the hits already carry their documents, and no second read is needed.
  if (paths != nullptr && !fetch_) {
    profile.set_store_executing();
    auto read = co_await stored_documents(*collection_, hits_, paths->size());
    profile.set_executing();
    if (!read) {
      co_await end_with_error(output(), std::move(read.error()), "Failed to forward error: ");
      co_return PassEnd::Failed;
    }
    stored = std::move(*read);
  }
  for (std::size_t at = 0; at < hits_.size(); ++at) {
    auto& hit = hits_[at];
    co_await check_budget(profile, yields);
    if (dedup_->is_duplicate(hit.entry.id)) {
      // A skipped duplicate sends nothing, so no send outcome would report a reset by the
      // consumer. It is asked for here, or a long run of duplicates would go on for a pass nobody
      // wants.
      if (!output().maybe_reset()) continue;
      co_return PassEnd::Abandoned;
    }
    // Copied per hit, because each output row extends the same input row.
    value::Item row = item;
    std::expected<void, types::document_id::Error> set;
    if (fetch_) {
      // Counted before the check for a missing document: with three hits and one document gone,
      // the fetch node shows 3 in and, if all rows are delivered, 2 out.
      if (fetch_profile_) fetch_profile_->documents_in.fetch_add(1, std::memory_order_relaxed);
      // A document that is gone drops its row, as the fetch drops it.
      if (!hit.document) continue;
      set = row.set_scan_item(fetch_->alias, std::move(*hit.document));
    } else {
      // The check on paths comes first for a reason: without paths stored is empty, and indexing
      // it would run past its end.
      const bool from_document = paths != nullptr && stored.needed[at];
      // A document that is gone drops its row, as a fetch would.
      if (from_document && !stored.documents[at]) continue;
      set = from_document ? row.set_scan_item(node_->alias, std::move(*stored.documents[at]))
                          : row.set_scan_item(node_->alias, value::ScanItem::materialised(
                                                                types::Value(index_entry_object(hit.entry, paths))));
    }
    if (!set) {
      // The store handed over an id no row can carry.
      co_await end_with_error(output(), Error(value::id_eval_error(set.error())), "Failed to forward error: ");
      co_return PassEnd::Failed;
    }
    profile.set_sending();
    auto outcome = co_await output().send(std::move(row));
    // A reset gives up this input row's pass alone, whereas any other refusal ends it as stopped.
    // Neither counts as a document out.
    if (outcome != SendOutcome::Delivered) {
      co_return outcome == SendOutcome::Reset ? PassEnd::Abandoned : PassEnd::Stopped;
    }
    profile.set_executing();
    profile.documents_out.fetch_add(1, std::memory_order_relaxed);
    if (fetch_profile_) fetch_profile_->documents_out.fetch_add(1, std::memory_order_relaxed);
  }
  co_return std::nullopt;
}

// Drops the batch and the handles taken in the start step. The index was obtained through the
// indexer and is let go before it.
void IndexScanOperator::release() {
  hits_.clear();
  index_.reset();
  indexer_.reset();
}

}  // namespace zelto::zql::execution::scan
