/*
 * Gives each scanned document its match and priority bits in one pass and turns a scan into a
 * stream of the documents that matched. The Evaluator constructor splits queries into counting
 * entries, decided the moment a document is seen, and heaps, decided in finalize. A document kept
 * by a heap waits in in_heaps_ with a count of the heap entries that refer to it; when evictions
 * bring that count to zero it moves to output_, if it has match bits.
 * QuerySubscriptionsStream::next drains output_ before it reads more of the scan, and calls
 * finalize once when the scan ends.
 */
#include "store/subscription/engine.h"

#include <algorithm>

#include "crdt/read/doc_read.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "store/doc_id_filter.h"
#include "xxh3/xxh3.h"

namespace zelto::store::subscription::engine {

namespace {
constexpr std::string_view kTarget = "zelto_store::subscription::engine";

// Without the clamp, an absent limit (UINT64_MAX) plus an offset of 3 would wrap to 2 and close
// the entry after two matches.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The ORDER BY keys evaluated on the document with its id overlaid.
std::expected<ql::sorting::Projection, crdt::Error> projection_of(const std::vector<ql::sorting::OrderByTerm>& terms,
                                                                  const document::Document& doc) {
  zelto::types::Value::Object overlay_obj;
  overlay_obj.emplace("_id", doc.id().to_value());
  const zelto::types::Value overlay(std::move(overlay_obj));
  ql::sorting::Projection p;
  for (const auto& [expression, direction] : terms) {
    auto v = crdt::document::evaluate(doc.crdt(), overlay, expression.query_expr_pair(), false);
    if (!v) return std::unexpected(std::move(v.error()));
    // A key that finds no value becomes null, so the projection keeps one value for each ORDER BY
    // term.
    p.emplace_back(v->get() ? std::move(*v->get()) : zelto::types::Value::null());
  }
  return p;
}
}  // namespace

// The system code has to be compared before the last line, which gives the codes under 600 the bit
// 0x02. 600 and 800 match exactly, so 601 already gets 0x10.
std::uint8_t priority_bit(zelto::types::Priority p) noexcept {
  if (p.code == zelto::types::Priority::kSystem) return 0x01;
  if (p.code == 600) return 0x04;
  if (p.code == 800) return 0x08;
  return p.code < 600 ? 0x02 : 0x10;
}

std::size_t Evaluator::IdHash::operator()(const zelto::types::DocumentId& id) const noexcept {
  return static_cast<std::size_t>(xxh3::hash64(id.bytes()));
}

// Prioritised sets are registered with the bit of their priority, the additional set with priority
// bit 0, so an additional match adds no priority class. The excluded names are copied into strings
// owned by the evaluator.
Evaluator::Evaluator(const PrioritisedSets& sets, const types::StoreQuerySet& additional,
                     std::span<const std::string_view> excluded_collections, IdFilters id_filters,
                     const doc_id_filter::DocIdFilter* extra_filter)
    : id_filters_(std::move(id_filters)), extra_filter_(extra_filter) {
  for (auto name : excluded_collections) excluded_.emplace_back(name);
  for (const auto& [priority, set] : sets) {
    if (const auto* map = set->collections()) {
      for (const auto& [name, cq] : *map) register_collection_queries(name, cq, bits::kPrioritisedQuery, priority_bit(priority));
    }
  }
  if (const auto* map = additional.collections()) {
    for (const auto& [name, cq] : *map) register_collection_queries(name, cq, bits::kAdditionalQuery, 0);
  } else {
    // No collection map means the additional set takes everything, so evaluate starts from this
    // bit for each document outside the excluded collections.
    initial_match_bits_ = bits::kAdditionalEverything;
  }
}

// Appends to what the collection already has, so several sets can register queries for it while
// each entry keeps the bits of its own set.
void Evaluator::register_collection_queries(const CollectionName& collection, const types::CollectionQuery& query,
                                            std::uint8_t match_bit, std::uint8_t priority_bit) {
  auto& ce = collections_[collection];
  if (query.whole()) {
    ce.counting.push_back({std::nullopt, UINT64_MAX, 0, false, 0, match_bit, priority_bit});
    return;
  }
  for (const auto& [q, mode] : *query.listed()) {
    // With both a LIMIT and an ORDER BY, a later document can still displace an earlier one, so
    // the result is open until the scan ends. A LIMIT alone takes matches in scan order and can
    // simply be counted.
    if (q->limit() && !q->order_by().empty()) {
      auto heap = ql::sorting::ProjectionHeap<HeapId>::create(q->order_by(), true, *q->limit(), q->offset().value_or(0),
                                                              /*tie_break=*/true);
      if (!heap) zelto::panic("Failed to create projection heap");
      // The heap also ranks the entries that the offset skips, so the offset is kept here for
      // finalize to step over them.
      ce.heaps.push_back({q->expression(), std::move(*heap), q->offset().value_or(0), match_bit, priority_bit});
      continue;
    }
    ce.counting.push_back({q->expression(), q->limit().value_or(UINT64_MAX), q->offset().value_or(0),
                           q->limit().has_value() || q->offset().has_value(), 0, match_bit, priority_bit});
  }
}

// Returns the document with zero bits when nothing matched, and std::nullopt only when a heap
// keeps it. Documents that this one pushes out of the heaps are queued for pop_output.
std::optional<MatchedDoc> Evaluator::evaluate(const CollectionName& collection, const document::Document& document) {
  ++n_docs_seen_;
  MatchedDoc out{document, 0, 0};
  // Checked before any bits are set, so an excluded collection gets neither the everything bit nor
  // the id bits.
  for (const auto& name : excluded_) {
    if (name == *collection) return out;
  }
  out.match_bits = initial_match_bits_;

  const auto id_bytes = document.id().bytes();
  if (!id_filters_.empty() || extra_filter_) {
    const std::uint64_t fp = doc_id_filter::DocIdFilter::fingerprint(*collection, id_bytes);
    for (const auto& [priority, filter] : id_filters_) {
      if (filter->contains_fingerprint(fp)) {
        out.match_bits |= bits::kPrioritisedId;
        out.priority_bits |= priority_bit(priority);
      }
    }
    if (extra_filter_ && extra_filter_->contains_fingerprint(fp)) out.match_bits |= bits::kExtraId;
  }

  auto ce_it = collections_.find(collection);
  if (ce_it == collections_.end()) return out;
  auto& ce = ce_it->second;
  const auto& id = document.id();
  const auto& crdt_doc = document.crdt();

  for (auto& entry : ce.counting) {
    // An entry that could add no new bits is skipped unless it is bounded: its count must advance
    // on each match, or it would let later documents through past its limit. An additional entry
    // has priority bit 0, so for it the priority comparison always holds.
    const bool has_bits = (out.match_bits & entry.match_bit) && (out.priority_bits & entry.priority_bit) == entry.priority_bit;
    if (has_bits && (!entry.bounded || !entry.test)) continue;
    if (!entry.test) {
      auto tomb = crdt_doc.is_tombstone();
      if (tomb && !*tomb) {
        out.match_bits |= entry.match_bit;
        out.priority_bits |= entry.priority_bit;
      }
      continue;
    }
    if (entry.count >= saturating_add(entry.limit, entry.offset)) continue;
    auto m = query::doc_matches_with_id(id, crdt_doc, *entry.test, /*exclude_tombstones=*/true);
    if (!m || !*m) continue;
    // With limit 2 and offset 1, the first match sees 0 and is skipped, the next two see 1 and 2
    // and get the bits, and the count of 3 then closes the entry.
    const std::uint64_t before = entry.count++;
    if (before >= entry.offset) {
      out.match_bits |= entry.match_bit;
      out.priority_bits |= entry.priority_bit;
    }
  }

  std::uint32_t kept = 0;
  // One document may fall out of several heaps in the same call, so evictions are summed per id
  // before the held counts go down.
  boost::container::small_vector<std::pair<zelto::types::DocumentId, std::uint32_t>, 4> evicted;
  for (auto& entry : ce.heaps) {
    auto m = query::doc_matches_with_id(id, crdt_doc, entry.test, /*exclude_tombstones=*/true);
    if (!m) {
      // The error's kind only: its message may quote the document's values.
      ZLOG_TRACE(kTarget, "CRDT Error while matching document: " + std::string(crdt::error_kind_name(m.error().kind())));
      continue;
    }
    if (!*m) continue;
    auto projection = projection_of(entry.heap.terms(), document);
    if (!projection) {
      ZLOG_TRACE(kTarget, "CRDT Error while making projection: " +
                              std::string(crdt::error_kind_name(projection.error().kind())));
      continue;
    }
    auto offered = entry.heap.add_entry(std::move(*projection), HeapId{id});
    if (offered.kept) ++kept;
    if (offered.evicted) {
      auto it = std::find_if(evicted.begin(), evicted.end(), [&](const auto& e) { return e.first == offered.evicted->id; });
      if (it == evicted.end()) {
        evicted.emplace_back(std::move(offered.evicted->id), 1);
      } else {
        ++it->second;
      }
    }
  }

  if (!evicted.empty()) {
    auto& held = in_heaps_[collection];
    for (auto& [evicted_id, n] : evicted) {
      auto it = held.find(evicted_id);
      // The count is unsigned and would wrap if reduced too far, so a disagreement between the
      // heaps and in_heaps_ panics.
      if (it == held.end() || it->second.heaps < n) zelto::panic("Doc removed from heap was missing from `in_heaps`");
      it->second.heaps -= n;
      if (it->second.heaps == 0) {
        MatchedDoc doc = std::move(it->second.doc);
        held.erase(it);
        // Out of every heap, the document has only the bits it got from counting entries, id
        // filters or the everything bit; with none of these it is dropped.
        if (doc.match_bits != 0) output_.push_back({collection, std::move(doc)});
      }
    }
  }

  if (kept > 0) {
    auto& held = in_heaps_[collection];
    // The map receives a copy of out, so out is still intact for the merge below when the id is
    // already held.
    auto [it, inserted] = held.try_emplace(id, Held{out, kept});
    if (!inserted) {
      // The same document scanned again while a heap still holds its earlier offer: both offers
      // stay counted, so that each one leaving its heap is accounted for.
      out.match_bits |= it->second.doc.match_bits;
      out.priority_bits |= it->second.doc.priority_bits;
      it->second = Held{std::move(out), it->second.heaps + kept};
    }
    return std::nullopt;
  }
  return out;
}

std::optional<MatchedItem> Evaluator::pop_output() {
  if (output_.empty()) return std::nullopt;
  MatchedItem m = std::move(output_.front());
  output_.pop_front();
  return m;
}

// Heap queries give their bits only here, to the sorted entries from index offset on. The result
// lists the released documents first, then the held ones in no defined order, and can include
// documents with zero match bits.
std::vector<MatchedItem> Evaluator::finalize() && {
  ZLOG_TRACE(kTarget, "subscription stream finalizing", logging::field("n_docs_seen", n_docs_seen_));
  for (auto& [collection, ce] : collections_) {
    for (auto& entry : ce.heaps) {
      if (entry.heap.size() == 0) continue;
      auto& held = in_heaps_[collection];
      auto sorted = std::move(entry.heap).into_sorted();
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        auto it = held.find(sorted[i].second.id);
        if (it == held.end()) zelto::panic("Doc finalized from heap was missing in `in_heaps`");
        if (i < entry.offset) continue;
        it->second.doc.match_bits |= entry.match_bit;
        it->second.doc.priority_bits |= entry.priority_bit;
      }
    }
  }
  std::vector<MatchedItem> out(std::make_move_iterator(output_.begin()), std::make_move_iterator(output_.end()));
  output_.clear();
  for (auto& [collection, held] : in_heaps_) {
    for (auto& [id, h] : held) out.push_back({collection, std::move(h.doc)});
  }
  in_heaps_.clear();
  return out;
}

QuerySubscriptionsStream::QuerySubscriptionsStream(Evaluator evaluator, scan::ScanStream input)
    : evaluator_(std::move(evaluator)), input_(std::move(input)) {}

QuerySubscriptionsStream::Item QuerySubscriptionsStream::item_of(MatchedItem m) {
  return Item{std::move(m.collection), std::move(m.doc.document), m.doc.match_bits, m.doc.priority_bits};
}

// A scan error is returned without touching the evaluator, so the next call reads on. Once the
// finals are used up, each further call returns std::nullopt again.
runtime::Task<std::optional<std::expected<QuerySubscriptionsStream::Item, error::Error>>> QuerySubscriptionsStream::next() {
  for (;;) {
    if (input_ended_) {
      if (next_final_ >= finals_.size()) co_return std::nullopt;
      co_return item_of(std::move(finals_[next_final_++]));
    }
    if (auto queued = evaluator_->pop_output()) co_return item_of(std::move(*queued));
    auto item = co_await input_.next();
    if (!item) {
      auto finals = std::move(*evaluator_).finalize();
      // The finals own their documents, so the evaluator and the scan can be let go before the
      // first final item is handed out.
      evaluator_.reset();
      input_ = scan::ScanStream();
      std::erase_if(finals, [](const MatchedItem& m) { return m.doc.match_bits == 0; });
      finals_ = std::move(finals);
      input_ended_ = true;
      continue;
    }
    if (!*item) co_return std::unexpected(std::move(item->error()));
    auto matched = evaluator_->evaluate((*item)->collection, (*item)->document);
    if (matched && matched->match_bits != 0) {
      co_return Item{std::move((*item)->collection), std::move(matched->document), matched->match_bits,
                     matched->priority_bits};
    }
  }
}

}  // namespace zelto::store::subscription::engine
