/*
 * Records doubles into a bounded reservoir and running totals, and turns them into sorted samples
 * from which quantiles are read. Recording offers a value to the active one of two buffers, then
 * updates sum, maximum and count without a lock. Sampling flips the active index and reads the
 * buffer just left, so kept values restart with each drain while the totals run on. Separately, a
 * process-wide linked list leads from histogram names to bucket bounds.
 */
#include "metrics/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <compare>

namespace zelto::metrics {
namespace {

std::uint64_t bits(double v) noexcept { return std::bit_cast<std::uint64_t>(v); }
double from_bits(std::uint64_t b) noexcept { return std::bit_cast<double>(b); }

// A fast per-thread generator for the reservoir's random slots.
std::uint64_t next_random() noexcept {
  thread_local std::uint64_t state = [] {
    // The address of the thread's own variable makes the seed differ between threads alive at the
    // same time.
    std::uint64_t seed = reinterpret_cast<std::uintptr_t>(&state) ^ 0x9E3779B97F4A7C15ull;
    return seed | 1;
  }();
  // splitmix64
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [0, bound).
std::uint64_t random_below(std::uint64_t bound) noexcept {
  // The high half of the 128-bit product scales without a division: a draw of 2^63 with bound 10
  // gives 5. Bound 0 gives 0.
  return static_cast<std::uint64_t>((static_cast<unsigned __int128>(next_random()) * bound) >> 64);
}

std::atomic<const HistogramMeta*> g_meta_head{nullptr};

}  // namespace

std::vector<double> HistogramBucketsConfig::buckets() const {
  if (const auto* e = std::get_if<ExponentialBuckets>(&v_)) {
    std::vector<double> out;
    out.reserve(e->count);
    double b = e->start;
    // The bound is stored before it is multiplied, so start 1, factor 10 and count 3 give 1, 10,
    // 100. A count of 0 gives an empty list.
    for (std::uint64_t i = 0; i < e->count; ++i) {
      out.push_back(b);
      b *= e->factor;
    }
    return out;
  }
  const auto& l = std::get<ListBuckets>(v_);
  return {l.bounds.begin(), l.bounds.end()};
}

std::optional<double> MetricsHistogramSample::quantile(double q) const noexcept {
  std::size_t n = samples.size();
  if (n == 0) return std::nullopt;
  // The rank is fractional: for {1, 2, 3, 4} and q 0.5 it is 1.5, so lo is 1, hi is 2 and the
  // result is 2 + 0.5 * 1 = 2.5. The samples must already be sorted.
  double r = q * static_cast<double>(n - 1);
  auto to_index = [](double x) -> std::size_t {
    if (!(x > 0.0)) return 0;  // negative or NaN saturate at 0
    // The literal rounds to 2^64 as a double; converting a value that large to an integer would be
    // undefined.
    if (x >= 18446744073709551615.0) return SIZE_MAX;
    return static_cast<std::size_t>(x);
  };
  std::size_t lo = to_index(std::floor(r));
  std::size_t hi = std::min(n - 1, to_index(std::ceil(r)));
  // q above 1 is outside the contract; keep the index in range regardless.
  lo = std::min(lo, n - 1);
  // Also keeps a NaN rank out of the interpolation: both indices are then 0 and the smallest
  // sample is returned.
  if (lo == hi) return samples[lo];
  return samples[lo] + (r - static_cast<double>(lo)) * (samples[hi] - samples[lo]);
}

SamplingReservoir::SamplingReservoir(std::uint64_t size) : size_(size) {
  for (auto& b : buffers_) b.slots = std::make_unique<std::atomic<std::uint64_t>[]>(size);
}

void SamplingReservoir::offer(double v) noexcept {
  Buffer& b = buffers_[active_.load(std::memory_order_acquire)];
  // The old counter value serves as this value's index, so concurrent callers get distinct slots
  // while the buffer fills.
  std::uint64_t i = b.offered.fetch_add(1, std::memory_order_acq_rel);
  if (i < size_) {
    b.slots[i].store(bits(v), std::memory_order_relaxed);
    return;
  }
  // Once the buffer is full, a value replaces a random slot or is dropped if the draw falls
  // outside. With size 0 nothing is ever stored.
  std::uint64_t j = random_below(i);
  if (j < size_) b.slots[j].store(bits(v), std::memory_order_relaxed);
}

std::pair<std::vector<double>, double> SamplingReservoir::drain() {
  // Serialises drains against each other only; offer does not take this mutex.
  std::lock_guard lock(drain_mutex_);
  std::uint8_t was = active_.load(std::memory_order_acquire);
  active_.store(was ^ 1, std::memory_order_release);
  Buffer& b = buffers_[was];
  std::uint64_t offered = b.offered.load(std::memory_order_acquire);
  std::uint64_t kept = std::min(offered, size_);
  std::vector<double> values;
  values.reserve(kept);
  for (std::uint64_t i = 0; i < kept; ++i) values.push_back(from_bits(b.slots[i].load(std::memory_order_relaxed)));
  // 128 kept of 1000 offered gives 0.128. An empty interval takes the first branch, which avoids 0
  // / 0.
  double rate = kept == offered ? 1.0 : static_cast<double>(kept) / static_cast<double>(offered);
  // Resetting the counter is what empties the buffer. Old slot contents remain but are not read,
  // since reads stop at the kept count.
  b.offered.store(0, std::memory_order_release);
  return {std::move(values), rate};
}

void AtomicHistogram::record(double v) noexcept {
  reservoir_.offer(v);
  std::uint64_t cur = sum_bits_.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the addition is redone on the latest sum and no concurrent
  // addition is lost.
  while (!sum_bits_.compare_exchange_weak(cur, bits(from_bits(cur) + v), std::memory_order_acq_rel,
                                          std::memory_order_relaxed)) {
  }
  cur = max_bits_.load(std::memory_order_relaxed);
  for (;;) {
    double m = from_bits(cur);
    // NaN on either side gives way to the other value.
    double larger = std::isnan(v) ? m : std::isnan(m) ? v : std::max(m, v);
    // Nothing to write when the maximum is unchanged. Comparing bit patterns also ends the loop if
    // the stored value is NaN, which never equals itself.
    if (bits(larger) == cur) break;
    if (max_bits_.compare_exchange_weak(cur, bits(larger), std::memory_order_acq_rel, std::memory_order_relaxed))
      break;
  }
  count_.fetch_add(1, std::memory_order_acq_rel);
}

double AtomicHistogram::sum() const noexcept { return from_bits(sum_bits_.load(std::memory_order_acquire)); }
double AtomicHistogram::max() const noexcept { return from_bits(max_bits_.load(std::memory_order_acquire)); }

MetricsHistogramSample AtomicHistogram::sample() {
  auto [values, rate] = reservoir_.drain();
  // A strict total order: NaN would break the ordinary less-than sort's
  // preconditions. NaNs end up at the ends.
  std::sort(values.begin(), values.end(),
            [](double a, double b) { return std::strong_order(a, b) == std::strong_ordering::less; });
  MetricsHistogramSample s;
  s.samples = std::move(values);
  s.sample_rate = rate;
  // These totals cover the histogram's whole life, not the drained interval, and are read after
  // the drain.
  s.sum = sum();
  s.max = max();
  s.count = count();
  return s;
}

void register_histogram_meta(HistogramMeta& meta) noexcept {
  const HistogramMeta* head = g_meta_head.load(std::memory_order_relaxed);
  do {
    // The link is rewritten on each retry because a failed exchange loads the new head. The
    // release exchange then publishes it to readers. Register an object only once: a second push
    // would overwrite its link and could close the list into a loop.
    meta.next = head;
  } while (!g_meta_head.compare_exchange_weak(head, &meta, std::memory_order_release, std::memory_order_relaxed));
}

std::vector<const HistogramMeta*> histogram_metas() {
  std::vector<const HistogramMeta*> out;
  for (const HistogramMeta* m = g_meta_head.load(std::memory_order_acquire); m; m = m->next) out.push_back(m);
  return out;
}

std::optional<std::vector<double>> histogram_buckets_for(std::string_view name) {
  for (const HistogramMeta* m = g_meta_head.load(std::memory_order_acquire); m; m = m->next)
    if (m->name == name) return m->config.buckets.buckets();
  return std::nullopt;
}

}  // namespace zelto::metrics
