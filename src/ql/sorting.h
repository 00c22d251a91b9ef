// Ordering with a limit and an offset over a stream of entries, keeping only the first
// limit + offset entries in sort order: a bounded max-heap whose root is the greatest entry
// kept, so memory follows the limit, not the number of matching documents.
//
//   auto heap = ProjectionHeap<Entry>::create(terms, true, 10, 0, true);   // none without terms
//   for (...) heap->add_entry(projection_of(entry), entry);
//   auto sorted = std::move(*heap).into_sorted();                           // skip the offset
//
// An entry yields its document id bytes through `projection_entry_id(const Entry&)` (found by
// argument-dependent lookup) for the tie-break between equal keys; an entry type without one
// gets no tie-break.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "logging/panic.h"
#include "ql/expression.h"
#include "types/ids/sort_direction.h"
#include "types/value/value.h"
#include "types/value/value_ord.h"

namespace zelto::ql::sorting {

using OrderByTerm = std::pair<Expression, types::QuerySortDirection>;
using Projection = boost::container::small_vector<types::EvalValue<types::Value>, 2>;

// A projection's values as one contiguous sequence.
template <class P>
struct AsProjectionSlice {
  static std::span<const types::EvalValue<types::Value>> as_slice(const P& p) { return {p.data(), p.size()}; }
};

inline std::string_view projection_entry_id(std::string_view id) { return id; }

template <class Entry>
class ProjectionHeap {
 public:
  using Element = std::pair<Projection, Entry>;
  // Whether entries name their document id. Entries that do not are never tie-broken here: their
  // users order equal keys with a term of their own (the document id as the last term).
  static constexpr bool kHasEntryId = requires(const Entry& e) { projection_entry_id(e); };

  // None without terms (the caller then skips and limits without sorting).
  static std::optional<ProjectionHeap> create(std::vector<OrderByTerm> terms, bool limit_given, std::uint64_t limit,
                                              std::uint64_t offset, bool tie_break) {
    if (terms.empty()) return std::nullopt;
    return ProjectionHeap(std::move(terms), limit_given, limit, offset, tie_break);
  }

  static std::strong_ordering tuple_cmp(std::span<const OrderByTerm> terms, const Element& a, const Element& b,
                                        types::QlKind collation, bool tie_break) {
    return entry_cmp(terms, a.first, a.second, b.first, b.second, collation, tie_break);
  }

  static std::strong_ordering entry_cmp(std::span<const OrderByTerm> terms, const Projection& ap, const Entry& ae,
                                        const Projection& bp, const Entry& be, types::QlKind collation,
                                        bool tie_break) {
    const auto av = AsProjectionSlice<Projection>::as_slice(ap);
    const auto bv = AsProjectionSlice<Projection>::as_slice(bp);
    const std::size_t n = std::min({terms.size(), av.size(), bv.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const auto c = types::collate(av[i], bv[i], collation);
      if (c != 0) return terms[i].second == types::QuerySortDirection::Ascending ? c : 0 <=> c;
    }
    if constexpr (kHasEntryId) {
      if (!tie_break) return std::strong_ordering::equal;
      const std::string_view ia = projection_entry_id(ae);
      const std::string_view ib = projection_entry_id(be);
      return ia.compare(ib) <=> 0;
    } else {
      (void)ae;
      (void)be;
      (void)tie_break;
      return std::strong_ordering::equal;
    }
  }

  struct Offered {
    std::optional<Entry> evicted;
    bool kept = false;
  };

  Offered add_entry(Projection projection, Entry entry) {
    if (heap_.size() < capacity_) {
      heap_.emplace_back(std::move(projection), std::move(entry));
      // Without a limit nothing is ever given up, so the heap order is only needed by the sort
      // at the end: entries keep their arrival order until then (see into_sorted).
      if (bounded()) sift_up(heap_.size() - 1);
      return {std::nullopt, true};
    }
    if (capacity_ == 0) return {std::nullopt, false};
    Element e(std::move(projection), std::move(entry));
    if (cmp(e, heap_.front()) >= 0) return {std::nullopt, false};
    std::swap(heap_.front(), e);
    sift_down(0);
    return {std::move(e.second), true};
  }

  // Whether every entry offered is kept (no limit), in arrival order until into_sorted.
  bool keeps_all() const noexcept { return !bounded(); }
  // add_entry for a heap that keeps every entry, with the keys left for the caller to add to the
  // element answered (valid until the next entry): keys built where they stay are never moved.
  Element& append_entry(Entry entry) {
    if (bounded()) zelto::panic("entries of a bounded heap are placed by their keys");
    return heap_.emplace_back(Projection(), std::move(entry));
  }

  // Whether add_entry would keep an entry of `projection` and `entry`, asked without the entry.
  bool would_keep(const Projection& projection, const Entry& entry) const {
    const auto order = order_against_worst(projection, entry);
    return !order || *order < 0;
  }
  // How an entry of `projection` and `entry` orders against the entry a full heap gives up first,
  // on the keys `projection` has (it may hold only the first terms' keys where entries name no id):
  // add_entry keeps the entry only when it orders before. None while the heap has room; with no
  // room at all, after.
  std::optional<std::strong_ordering> order_against_worst(const Projection& projection, const Entry& entry) const {
    if (heap_.size() < capacity_) return std::nullopt;
    if (capacity_ == 0) return std::strong_ordering::greater;
    const Element& worst = heap_.front();
    return entry_cmp(terms_, projection, entry, worst.first, worst.second, collation_, tie_break_);
  }

  // The kept elements in ascending order (the caller drops the first offset()).
  std::vector<Element> into_sorted() && {
    if (!bounded()) {
      // Entries that arrived strictly ascending are their only sorted order, so they are the
      // sort's answer as they are: a scan in key order costs one comparison an entry; strictly
      // descending, they are that order backwards. Entries that arrived as a few such runs (a
      // scan in an order that agrees with the keys only piecewise, such as the store's id order
      // against the query's) are merged run by run, as long as no two entries tie: without ties
      // there is one sorted order, whatever reached it. Otherwise the heap is built as the
      // insertions would have built it, so that the sort meets the same arrangement and orders
      // equal entries as it always did.
      const std::size_t n = heap_.size();
      std::vector<std::size_t> runs;
      std::vector<bool> backwards;
      for (std::size_t i = 0; i < n && runs.size() <= kMergedRuns;) {
        std::size_t j = i + 1;
        const bool down = j < n && cmp(heap_[i], heap_[j]) > 0;
        while (j < n) {
          const auto c = cmp(heap_[j - 1], heap_[j]);
          if (down ? c <= 0 : c >= 0) break;
          ++j;
        }
        runs.push_back(i);
        backwards.push_back(down);
        i = j;
      }
      if (runs.size() <= 1) {
        if (!backwards.empty() && backwards.front()) std::reverse(heap_.begin(), heap_.end());
        return std::move(heap_);
      }
      if (runs.size() <= kMergedRuns && merge_runs(std::move(runs), backwards)) return std::move(heap_);
      for (std::size_t i = 1; i < heap_.size(); ++i) sift_up(i);
    }
    std::sort(heap_.begin(), heap_.end(), [this](const Element& a, const Element& b) { return cmp(a, b) < 0; });
    return std::move(heap_);
  }

  std::uint64_t offset() const noexcept { return offset_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t size() const noexcept { return heap_.size(); }
  types::QlKind collation() const noexcept { return collation_; }
  const std::vector<OrderByTerm>& terms() const noexcept { return terms_; }

 private:
  ProjectionHeap(std::vector<OrderByTerm> terms, bool limit_given, std::uint64_t limit, std::uint64_t offset,
                 bool tie_break)
      : terms_(std::move(terms)), offset_(offset), tie_break_(tie_break) {
    capacity_ = std::numeric_limits<std::size_t>::max();
    if (limit_given && limit <= std::numeric_limits<std::size_t>::max() - offset) capacity_ = static_cast<std::size_t>(limit + offset);
    collation_ = terms_.front().first.main().language();
  }

  // At most this many runs are merged: beyond it the sort is the cheaper bet, and a tie found
  // late wastes less.
  static constexpr std::size_t kMergedRuns = 32;

  // Orders the entries, made of the strictly monotonic runs starting at `runs` (descending where
  // `backwards`, so read from their end), by merging the runs pairwise by position; false, with the
  // entries as they were, when two entries tie (their order is then the sort's to give).
  bool merge_runs(std::vector<std::size_t> runs, const std::vector<bool>& backwards) {
    const std::size_t n = heap_.size();
    std::vector<std::size_t> from(n), to(n);
    runs.push_back(n);
    for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
      for (std::size_t i = runs[r]; i < runs[r + 1]; ++i) from[i] = backwards[r] ? runs[r] + runs[r + 1] - 1 - i : i;
    }
    while (runs.size() > 2) {
      std::vector<std::size_t> joined{0};
      for (std::size_t r = 0; r + 1 < runs.size(); r += 2) {
        const std::size_t begin = runs[r];
        const std::size_t middle = runs[r + 1];
        const std::size_t end = r + 2 < runs.size() ? runs[r + 2] : middle;
        std::size_t a = begin, b = middle, out = begin;
        while (a < middle && b < end) {
          const auto c = cmp(heap_[from[a]], heap_[from[b]]);
          if (c == 0) return false;
          to[out++] = c < 0 ? from[a++] : from[b++];
        }
        while (a < middle) to[out++] = from[a++];
        while (b < end) to[out++] = from[b++];
        joined.push_back(end);
      }
      runs = std::move(joined);
      std::swap(from, to);
    }
    // Entry k takes entry from[k]: the order applied in place, cycle by cycle, so that no second
    // set of the entries is held beside the first (a live query's result can be all of a collection).
    constexpr std::size_t kPlaced = std::numeric_limits<std::size_t>::max();
    for (std::size_t k = 0; k < n; ++k) {
      if (from[k] == kPlaced || from[k] == k) continue;
      Element held = std::move(heap_[k]);
      std::size_t j = k;
      while (from[j] != k) {
        const std::size_t next = from[j];
        heap_[j] = std::move(heap_[next]);
        from[j] = kPlaced;
        j = next;
      }
      heap_[j] = std::move(held);
      from[j] = kPlaced;
    }
    return true;
  }

  // Whether the heap may fill and give entries up; an unbounded one never reads its root.
  bool bounded() const noexcept { return capacity_ != std::numeric_limits<std::size_t>::max(); }
  std::strong_ordering cmp(const Element& a, const Element& b) const {
    return tuple_cmp(terms_, a, b, collation_, tie_break_);
  }
  void sift_up(std::size_t i) {
    while (i > 0) {
      const std::size_t parent = (i - 1) / 2;
      if (cmp(heap_[i], heap_[parent]) <= 0) break;
      std::swap(heap_[i], heap_[parent]);
      i = parent;
    }
  }
  void sift_down(std::size_t i) {
    for (;;) {
      const std::size_t l = 2 * i + 1;
      const std::size_t r = l + 1;
      if (l >= heap_.size()) return;
      std::size_t child = l;
      if (r < heap_.size() && cmp(heap_[l], heap_[r]) <= 0) child = r;
      if (cmp(heap_[i], heap_[child]) >= 0) return;
      std::swap(heap_[i], heap_[child]);
      i = child;
    }
  }

  std::vector<OrderByTerm> terms_;
  std::uint64_t offset_ = 0;
  std::size_t capacity_ = 0;
  types::QlKind collation_ = types::QlKind::OldBuilderQuery;
  bool tie_break_ = false;
  std::vector<Element> heap_;
};

}  // namespace zelto::ql::sorting
