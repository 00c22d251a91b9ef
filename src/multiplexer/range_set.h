// A set of inclusive unsigned 32-bit ranges kept sorted and merged (adjacent ranges join), for
// the bytes of a message sent, acknowledged or received.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zelto::multiplexer {

class RangeSet {
 public:
  using Range = std::pair<std::uint32_t, std::uint32_t>;  // first, last (inclusive)

  // Adds [first, last]; first <= last.
  void insert(std::uint32_t first, std::uint32_t last) {
    std::uint64_t lo = first, hi = last;
    // The first range that ends at or after lo - 1 may touch the new one.
    auto it = std::lower_bound(r_.begin(), r_.end(), lo, [](const Range& r, std::uint64_t v) {
      return static_cast<std::uint64_t>(r.second) + 1 < v;
    });
    auto end = it;
    while (end != r_.end() && end->first <= hi + 1) {
      lo = std::min<std::uint64_t>(lo, end->first);
      hi = std::max<std::uint64_t>(hi, end->second);
      ++end;
    }
    it = r_.erase(it, end);
    r_.insert(it, Range(static_cast<std::uint32_t>(lo), static_cast<std::uint32_t>(hi)));
  }

  // How many ranges the set would hold after insert(first, last).
  std::size_t count_after_insert(std::uint32_t first, std::uint32_t last) const {
    std::uint64_t lo = first, hi = last;
    auto it = std::lower_bound(r_.begin(), r_.end(), lo, [](const Range& r, std::uint64_t v) {
      return static_cast<std::uint64_t>(r.second) + 1 < v;
    });
    std::size_t merged = 0;
    while (it != r_.end() && it->first <= hi + 1) {
      ++merged;
      ++it;
    }
    return r_.size() - merged + 1;
  }

  // The lowest gap inside [0, last]: its first and last byte; nothing when [0, last] is covered.
  std::optional<Range> first_gap(std::uint32_t last) const {
    std::uint64_t pos = 0;
    for (const auto& r : r_) {
      if (pos > last) return std::nullopt;
      if (r.first > pos) return Range(static_cast<std::uint32_t>(pos), std::min<std::uint32_t>(r.first - 1, last));
      pos = static_cast<std::uint64_t>(r.second) + 1;
    }
    if (pos > last) return std::nullopt;
    return Range(static_cast<std::uint32_t>(pos), last);
  }
  bool covers(std::uint32_t last) const { return !first_gap(last).has_value(); }

  std::size_t size() const { return r_.size(); }
  bool empty() const { return r_.empty(); }
  const std::vector<Range>& ranges() const { return r_; }
  bool operator==(const RangeSet&) const = default;

 private:
  std::vector<Range> r_;
};

}  // namespace zelto::multiplexer
