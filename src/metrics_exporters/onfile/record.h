#pragma once
// The rows of the on-file metrics files: TAB-separated records of eight
// fields, one per counter, gauge or histogram updated since the previous
// dump, after one header row. Metric rows quote with the apostrophe, the
// header row with the double quote; a field is quoted only when it holds a
// TAB, a line feed, a carriage return or the quote character.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/key.h"
#include "metrics/metadata.h"
#include "metrics/registry.h"
#include "metrics_exporters/onfile/ddsketch.h"

namespace zelto::metrics_exporters::onfile {

struct ParseQuantilesError {
  static constexpr std::string_view message() noexcept {
    return "provided string must be a comma-separated list of f64 included between 0.0 and 1.0";
  }
  static constexpr std::string_view description() noexcept { return "failed to parse Quantiles"; }
  static constexpr std::string_view debug() noexcept { return "ParseQuantilesError"; }
};

// Quantiles in the order given, duplicates kept; never empty once parsed.
struct Quantiles {
  std::vector<double> values;
  static std::expected<Quantiles, ParseQuantilesError> from_str(std::string_view text);
};

// "min" for 0, "max" for 1, else "p" and q × 100 in its shortest fixed form
// with every "." removed ("p50", "p999").
std::string quantile_label(double q);
// Three digits after the point, never an exponent; "NaN", "inf", "-inf".
std::string three_decimal(double v);
std::string three_decimal(std::optional<double> v);
// RFC 3339 in local time with a numeric offset, the fraction in 3, 6 or 9
// digits as the instant needs, none on a whole second.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// The histogram summaries of one exporter, never removed.
class Summaries {
 public:
  Summaries(double alpha, std::uint32_t max_buckets, double min_value)
      : alpha_(alpha), max_buckets_(max_buckets), min_value_(min_value) {}
  DDSketch& get_or_insert(const metrics::Key& key);

 private:
  double alpha_;
  std::uint32_t max_buckets_;
  double min_value_;
  std::unordered_map<metrics::Key, DDSketch, metrics::KeyHasher> sketches_;
};

// One record, line feed included.
std::string header_row();
std::string counter_row(const metrics::MetricsCounterFlush& flush, metrics::Level level, std::string_view timestamp);
std::string gauge_row(const metrics::MetricsGaugeFlush& flush, metrics::Level level, std::string_view timestamp);
std::string histogram_row(const metrics::MetricsHistogramFlush& flush, const DDSketch& summary, metrics::Level level,
                          const Quantiles& quantiles, std::string_view timestamp);

}  // namespace zelto::metrics_exporters::onfile
