/*
 * Counts values in logarithmic buckets and answers quantiles by walking the counts from the most
 * negative value to the largest.
 */
#include "metrics_exporters/onfile/ddsketch.h"

#include <algorithm>
#include <cmath>

namespace zelto::metrics_exporters::onfile {

// At least one bucket is kept, so a merge in add_to still has a neighbour to receive the count.
DDSketch::DDSketch(double alpha, std::uint32_t max_buckets, double min_value)
    : gamma_((1 + alpha) / (1 - alpha)),
      log_gamma_(std::log(gamma_)),
      max_buckets_(std::max<std::uint32_t>(max_buckets, 1)),
      min_value_(min_value) {}

// With alpha = 1/3, gamma is 2: a magnitude of 5 gives ceil(2.32) = 3, the bucket (4, 8], and
// value_of(3) returns 16 / 3 ≈ 5.33.
int DDSketch::index(double magnitude) const { return static_cast<int>(std::ceil(std::log(magnitude) / log_gamma_)); }

// The middle of bucket i, (gamma^(i-1), gamma^i], in relative terms.
double DDSketch::value_of(int i) const { return 2.0 * std::pow(gamma_, i) / (gamma_ + 1.0); }

void DDSketch::add_to(std::map<int, std::uint64_t>& store, int i) {
  ++store[i];
  if (store.size() > max_buckets_) {
    // Merge the bucket nearest zero into its neighbour.
    auto lowest = store.begin();
    const std::uint64_t n = lowest->second;
    store.erase(lowest);
    store.begin()->second += n;
  }
}

void DDSketch::add(double value) {
  if (!std::isfinite(value)) return;
  ++count_;
  const double magnitude = std::fabs(value);
  // The test for zero matters when min_value is 0, since the logarithm of 0 has no usable index.
  if (magnitude < min_value_ || magnitude == 0.0) {
    ++zeros_;
  } else if (value > 0) {
    add_to(positive_, index(magnitude));
  } else {
    add_to(negative_, index(magnitude));
  }
}

std::optional<double> DDSketch::quantile(double q) const {
  // Written as a negation so that a not-a-number q is refused too.
  if (count_ == 0 || !(q >= 0 && q <= 1)) return std::nullopt;
  // Ranks start at 0: with 5 values and q = 0.5 the rank is 2, and the first bucket that brings
  // seen to 3 or more answers.
  const double rank = q * static_cast<double>(count_ - 1);
  std::uint64_t seen = 0;
  // Most negative first: the largest magnitudes of the negative store.
  for (auto it = negative_.rbegin(); it != negative_.rend(); ++it) {
    seen += it->second;
    if (static_cast<double>(seen) > rank) return -value_of(it->first);
  }
  seen += zeros_;
  if (static_cast<double>(seen) > rank) return 0.0;
  for (const auto& [i, n] : positive_) {
    seen += n;
    if (static_cast<double>(seen) > rank) return value_of(i);
  }
  return positive_.empty() ? (zeros_ ? 0.0 : -value_of(negative_.begin()->first)) : value_of(positive_.rbegin()->first);
}

}  // namespace zelto::metrics_exporters::onfile
