#pragma once
// A DDSketch quantile sketch: every estimate lies within a relative error of
// alpha of the value at its rank, as long as no store has had to collapse.
// Values are mapped to buckets of logarithmic width (gamma = (1 + alpha) /
// (1 - alpha)); positive and negative values have a store each, of at most
// `max_buckets` buckets (past that the buckets nearest zero are merged);
// magnitudes below `min_value` count as zeros.
#include <cstdint>
#include <map>
#include <optional>

namespace zelto::metrics_exporters::onfile {

class DDSketch {
 public:
  DDSketch(double alpha, std::uint32_t max_buckets, double min_value);

  // Infinite and not-a-number values are not added.
  void add(double value);
  std::uint64_t count() const noexcept { return count_; }
  // None for an empty sketch or a q outside [0, 1].
  std::optional<double> quantile(double q) const;

 private:
  int index(double magnitude) const;
  double value_of(int index) const;
  void add_to(std::map<int, std::uint64_t>& store, int index);

  double gamma_;
  double log_gamma_;
  std::uint32_t max_buckets_;
  double min_value_;
  std::map<int, std::uint64_t> positive_;
  std::map<int, std::uint64_t> negative_;  // by the magnitude's index
  std::uint64_t zeros_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace zelto::metrics_exporters::onfile
