#pragma once
// An ordered set of small values that keeps its first N elements inline.
//
// The elements are kept sorted in ascending order of T's own `<` with no two equal. Up to N
// elements need no heap allocation; when more must be added the storage grows to the next
// power of two above the current length, moves to the heap and never moves back. Membership
// and insertion use binary search; bulk additions append, then sort once and drop duplicates.
//
// The set's encoded forms (CBOR and JSON arrays in set order, the archived vector) are wire and
// storage formats; they live in crdt/causal/small_set_codec.h, beside the documents whose formats they are.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace zelto::utils::smallset {

// The most elements a decoder reserves room for up front, whatever the input announces.
inline constexpr std::size_t kMaxReserve = 4096;

// Room to reserve for a sequence that announces `announced` elements (none for one or fewer).
[[nodiscard]] std::size_t reserve_hint(std::size_t announced) noexcept;

template <class T, std::size_t N>
class SmallSet {
 public:
  using Storage = boost::container::small_vector<T, N>;
  using value_type = T;
  using const_iterator = typename Storage::const_iterator;
  using iterator = const_iterator;

  SmallSet() = default;
  SmallSet(std::initializer_list<T> elements) { extend(elements); }
  SmallSet(const SmallSet&) = default;
  SmallSet& operator=(const SmallSet&) = default;
  // Every move of the storage is one of these four (the defaulted ones, written out): g++ 12 warns at
  // a move of a small vector holding its elements inline (-Warray-bounds, -Wstringop-overread) that
  // the copy out of the inline storage reads past it. The vector copies out of that storage only
  // while it holds at most N elements, and otherwise hands over its heap buffer, which the optimiser
  // does not follow.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  SmallSet(SmallSet&& o) noexcept(std::is_nothrow_move_constructible_v<Storage>) : items_(std::move(o.items_)) {}
  SmallSet& operator=(SmallSet&& o) noexcept(std::is_nothrow_move_assignable_v<Storage>) {
    items_ = std::move(o.items_);
    return *this;
  }

  // For decoders: a set of elements read in any order, sorted and without duplicates.
  [[nodiscard]] static SmallSet from_unordered(Storage&& items) {
    SmallSet set;
    set.items_ = std::move(items);
    set.normalise();
    return set;
  }
  // For decoders of a form that was written from a set (the archive): taken as they are.
  [[nodiscard]] static SmallSet from_ordered_unchecked(Storage&& items) {
    SmallSet set;
    set.items_ = std::move(items);
    return set;
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  // True when added, false when an equal element was already present (the set is unchanged).
  bool insert(T value) {
    auto pos = std::upper_bound(items_.begin(), items_.end(), value);
    if (pos != items_.begin() && equal(*std::prev(pos), value)) return false;
    if (items_.size() == items_.capacity()) {
      const auto index = pos - items_.begin();
      items_.reserve(std::bit_ceil(items_.size() + 1));
      pos = items_.begin() + index;
    }
    items_.insert(pos, std::move(value));
    return true;
  }

  [[nodiscard]] bool contains(const T& value) const {
    auto pos = std::upper_bound(items_.begin(), items_.end(), value);
    return pos != items_.begin() && equal(*std::prev(pos), value);
  }

  // Adds elements given in any order and with duplicates.
  template <class Range>
  void extend(const Range& elements) {
    for (const auto& e : elements) items_.push_back(e);
    normalise();
  }
  void extend(std::initializer_list<T> elements) { extend<std::initializer_list<T>>(elements); }

  void extend_from_slice(std::span<const T> elements) {
    items_.insert(items_.end(), elements.begin(), elements.end());
    normalise();
  }

  [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
  [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return items_.capacity(); }
  // Whether the elements live on the heap.
  [[nodiscard]] bool spilled() const noexcept { return items_.capacity() > N; }
  [[nodiscard]] const_iterator begin() const noexcept { return items_.begin(); }
  [[nodiscard]] const_iterator end() const noexcept { return items_.end(); }
  [[nodiscard]] std::span<const T> as_span() const noexcept { return {items_.data(), items_.size()}; }
  [[nodiscard]] const T& operator[](std::size_t i) const { return items_[i]; }

  friend bool operator==(const SmallSet& a, const SmallSet& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static bool equal(const T& a, const T& b) { return a == b; }

  void normalise() {
    std::sort(items_.begin(), items_.end());
    items_.erase(std::unique(items_.begin(), items_.end()), items_.end());  // not shrunk
  }

  Storage items_;
};

}  // namespace zelto::utils::smallset
