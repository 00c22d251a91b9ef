#pragma once
// Histogram configuration, the registry's per-histogram state (a bounded
// random sample per flush interval plus running sum, max and count), samples
// with their quantiles, and the load-time list of histogram descriptions.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace zelto::metrics {

struct ExponentialBuckets {
  double start;
  double factor;
  std::uint64_t count;
};
struct ListBuckets {
  std::span<const double> bounds;  // static array
};

class HistogramBucketsConfig {
 public:
  constexpr HistogramBucketsConfig(ExponentialBuckets e) noexcept : v_(e) {}
  constexpr HistogramBucketsConfig(ListBuckets l) noexcept : v_(l) {}
  // Exponential: `count` bounds by repeated multiplication; List: the bounds.
  std::vector<double> buckets() const;
  const std::variant<ExponentialBuckets, ListBuckets>& variant() const noexcept { return v_; }

 private:
  std::variant<ExponentialBuckets, ListBuckets> v_;
};

struct HistogramConfig {
  HistogramBucketsConfig buckets;
  std::uint64_t reservoir_size;
};

// Values drained from a reservoir, sorted, with the running figures.
struct MetricsHistogramSample {
  std::vector<double> samples;
  double sum = 0.0;
  double max = 0.0;
  std::uint64_t count = 0;
  double sample_rate = 1.0;

  // Linear interpolation between closest ranks; none for an empty sample.
  std::optional<double> quantile(double q) const noexcept;
};

// Reservoir sampling (Algorithm R) into two buffers: recording goes to the
// active one while a drain reads the other.
class SamplingReservoir {
 public:
  explicit SamplingReservoir(std::uint64_t size);
  void offer(double v) noexcept;
  // Kept values of the interval (unsorted) and the fraction kept.
  std::pair<std::vector<double>, double> drain();
  std::uint64_t size() const noexcept { return size_; }

 private:
  struct Buffer {
    std::unique_ptr<std::atomic<std::uint64_t>[]> slots;
    std::atomic<std::uint64_t> offered{0};
  };
  std::uint64_t size_;
  Buffer buffers_[2];
  std::atomic<std::uint8_t> active_{0};
  std::mutex drain_mutex_;
};

class AtomicHistogram {
 public:
  explicit AtomicHistogram(std::uint64_t reservoir_size) : reservoir_(reservoir_size) {}
  void record(double v) noexcept;
  // Drains the reservoir and sorts what it kept.
  MetricsHistogramSample sample();

  double sum() const noexcept;
  double max() const noexcept;
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_acquire); }

 private:
  SamplingReservoir reservoir_;
  std::atomic<std::uint64_t> sum_bits_{0};  // bit pattern of 0.0
  std::atomic<std::uint64_t> max_bits_{0};
  std::atomic<std::uint64_t> count_{0};
};

// The description of one statically declared histogram, registered when the
// library loads so that bucketing exporters find its bounds by name.
struct HistogramMeta {
  HistogramConfig config;
  std::string_view name;
  const HistogramMeta* next = nullptr;  // the list's link, set at registration
};

// Pushes `meta` (static storage) at the head of the process-wide list.
void register_histogram_meta(HistogramMeta& meta) noexcept;
// The list, most recently added first.
std::vector<const HistogramMeta*> histogram_metas();
// The bounds of the first description in list order named exactly `name`.
std::optional<std::vector<double>> histogram_buckets_for(std::string_view name);

// A static object whose construction registers a description at load time.
struct HistogramMetaRegistration {
  explicit HistogramMetaRegistration(HistogramMeta& meta) noexcept { register_histogram_meta(meta); }
};

}  // namespace zelto::metrics

// In one .cc file (a header would register once per includer):
//   ZELTO_HISTOGRAM_META(MY_HIST_META, MY_HISTOGRAM_CONFIG, "zelto.component.measure_secs");
// The object must be linked in: keep it beside the code that uses the histogram.
#define ZELTO_HISTOGRAM_META(ident, config, name)            \
  ::zelto::metrics::HistogramMeta ident{config, name};        \
  [[maybe_unused]] static const ::zelto::metrics::HistogramMetaRegistration ident##_registration { ident }
