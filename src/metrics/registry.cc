/*
 * Applies metric updates to per-key entries held in three sharded maps and hands the figures back
 * as flush pairs. An update first looks for its entry under a shared lock and changes atomics
 * there; on a miss it takes the exclusive lock and creates the entry. It then repeats itself on
 * the handle's aggregate, if there is one, until the chain ends. Flushes and garbage collection
 * walk the shards under exclusive locks, so they never overlap an update to the shard they hold.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <bit>
#include <time.h>

namespace zelto::metrics {
namespace {

// Ages only decide garbage collection, over seconds to minutes, so the
// coarse monotonic clock (a few milliseconds of resolution) serves; the fine
// one costs several times more on every update on virtualised hosts.
std::chrono::nanoseconds monotonic_now() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds epoch() noexcept {
  // Initialised once, by whichever thread gets here first; later calls return the same instant, so
  // packed ages from different threads share one origin.
  static const auto start = monotonic_now();
  return start;
}


// value += delta on a float kept in an atomic word.
void add_float(std::atomic<std::uint64_t>& word, double delta) noexcept {
  std::uint64_t cur = word.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the sum is recomputed from the newest value and no
  // concurrent delta is lost.
  while (!word.compare_exchange_weak(cur, std::bit_cast<std::uint64_t>(std::bit_cast<double>(cur) + delta), std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
  }
}

}  // namespace

std::uint64_t AtomicAge::now() noexcept {
  auto since = monotonic_now() - epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // With the seconds in the high half, comparing two packed words as integers compares the times
  // they stand for.
  return (static_cast<std::uint64_t>(secs.count()) << 32) | static_cast<std::uint32_t>(nanos.count());
}

std::chrono::nanoseconds AtomicAge::load() const noexcept {
  std::uint64_t cur = now(), stored = packed_.load(std::memory_order_relaxed);
  // Equal words are common because the coarse clock moves in steps, and another thread may refresh
  // after now() was read; both cases count as age zero.
  if (cur <= stored) return std::chrono::nanoseconds(0);
  std::int64_t secs = static_cast<std::int64_t>(cur >> 32) - static_cast<std::int64_t>(stored >> 32);
  std::int64_t nanos = static_cast<std::int64_t>(cur & 0xFFFFFFFFu) - static_cast<std::int64_t>(stored & 0xFFFFFFFFu);
  // Borrow a second when the nanoseconds went backwards: from 3 s 900,000,000 ns to 5 s 100 ns
  // gives 2 s and -899,999,900 ns, which becomes 1 s and 100,000,100 ns.
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

double AtomicGauge::value() const noexcept { return std::bit_cast<double>(value_bits.load(std::memory_order_acquire)); }

std::optional<double> MetricsHistogramFlush::delta_quantile(double q) const noexcept {
  auto now = sample.quantile(q), before = previous.quantile(q);
  // An interval without a quantile on either side has nothing to compare, so the result is empty
  // rather than a misleading zero.
  if (!now || !before) return std::nullopt;
  return *now - *before;
}

std::shared_ptr<MetricsRegistry> MetricsRegistry::create() {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<MetricsRegistry>(new MetricsRegistry());
}

// ---- updates ----

template <class Apply>
void MetricsRegistry::update_counter(const MetricsCounter& h, Apply&& apply) {
  // Runs exactly once per call, on either path below, always with the shard locked. A shared lock
  // is enough because it changes only atomics.
  auto touch = [&](CounterEntry& e) {
    apply(*e.state.counter);
    e.state.age->refresh();
  };
  const Key& key = h.info().key;
  if (counters_.with_shared(key, touch)) return;
  // Another thread may have inserted the key since the miss above. with_inserted looks again under
  // the exclusive lock and builds an entry only if the key is still absent, so both updates land
  // in one entry.
  counters_.with_inserted(
      key,
      [&] {
        // The trailing braces zero the stored sample, so the first flush reports 0 as the previous
        // value and previous updates.
        return CounterEntry{{h.info_ptr(), std::make_shared<AtomicCounter>(), std::make_shared<AtomicAge>()}, {}};
      },
      touch);
}

template <class Apply>
void MetricsRegistry::update_gauge(const MetricsGauge& h, Apply&& apply) {
  auto touch = [&](GaugeEntry& e) {
    apply(*e.state.gauge);
    e.state.age->refresh();
  };
  const Key& key = h.info().key;
  if (gauges_.with_shared(key, touch)) return;
  // The first change is applied before the lock is released, so no flush can see the new gauge
  // without it.
  gauges_.with_inserted(
      key,
      [&] { return GaugeEntry{{h.info_ptr(), std::make_shared<AtomicGauge>(), std::make_shared<AtomicAge>()}, {}}; },
      touch);
}

void MetricsRegistry::update_histogram(const MetricsHistogram& h, double v) {
  auto touch = [&](HistogramEntry& e) {
    e.state.histogram->record(v);
    e.state.age->refresh();
  };
  const Key& key = h.info().key;
  if (histograms_.with_shared(key, touch)) return;
  histograms_.with_inserted(
      key,
      [&] {
        // The reservoir is sized once, by the handle that creates the entry; a later handle with
        // the same key and another configuration does not resize it.
        auto hist = std::make_shared<AtomicHistogram>(h.config().reservoir_size);
        MetricsHistogramSample initial;  // what the zeroed state reads as
        return HistogramEntry{{h.info_ptr(), std::move(hist), std::make_shared<AtomicAge>()}, std::move(initial)};
      },
      touch);
}

void MetricsRegistry::counter_increment(const MetricsCounter& h, std::uint64_t v) {
  update_counter(h, [&](AtomicCounter& c) {
    c.value.fetch_add(v, std::memory_order_acq_rel);  // wraps
    c.updates.fetch_add(1, std::memory_order_acq_rel);
  });
  // Runs after the entry's lock is released. The aggregate may live in the same shard, and
  // inserting it while still holding the shared lock would wait forever for this thread to leave.
  // A flush can therefore fall between the two updates.
  if (h.aggregate()) counter_aggregate_increment(*h.aggregate(), v);
}

void MetricsRegistry::counter_aggregate_increment(const MetricsCounter& h, std::uint64_t v) { counter_increment(h, v); }

void MetricsRegistry::counter_absolute(const MetricsCounter& h, std::uint64_t v) {
  std::uint64_t old = 0;
  update_counter(h, [&](AtomicCounter& c) {
    old = c.value.load(std::memory_order_relaxed);
    // Raises the value but never lowers it. A failed exchange reloads old, while a successful one
    // leaves it at the value just replaced, which the aggregate step depends on.
    while (old < v && !c.value.compare_exchange_weak(old, v, std::memory_order_acq_rel, std::memory_order_relaxed)) {
    }
    c.updates.fetch_add(1, std::memory_order_acq_rel);
  });
  // The aggregate gets only the rise: going from 4 to 9 adds 5, and a lower or equal v adds 0 but
  // still counts as an update.
  if (h.aggregate()) counter_aggregate_increment(*h.aggregate(), v >= old ? v - old : 0);
}

void MetricsRegistry::gauge_increment(const MetricsGauge& h, double v) {
  update_gauge(h, [&](AtomicGauge& g) {
    add_float(g.value_bits, v);
    g.updates.fetch_add(1, std::memory_order_acq_rel);
  });
  if (h.aggregate()) gauge_aggregate_increment(*h.aggregate(), v);
}

void MetricsRegistry::gauge_aggregate_increment(const MetricsGauge& h, double v) { gauge_increment(h, v); }

void MetricsRegistry::gauge_decrement(const MetricsGauge& h, double v) {
  update_gauge(h, [&](AtomicGauge& g) {
    add_float(g.value_bits, -v);
    g.updates.fetch_add(1, std::memory_order_acq_rel);
  });
  // Passes v with its sign unchanged, since the decrement path negates it again at the next level.
  if (h.aggregate()) gauge_aggregate_decrement(*h.aggregate(), v);
}

void MetricsRegistry::gauge_aggregate_decrement(const MetricsGauge& h, double v) { gauge_decrement(h, v); }

void MetricsRegistry::gauge_set(const MetricsGauge& h, double v) {
  double old = 0.0;
  update_gauge(h, [&](AtomicGauge& g) {
    // The exchange returns exactly the value it replaced, so concurrent sets each forward their
    // own step and the steps add up to the net change.
    old = std::bit_cast<double>(g.value_bits.exchange(std::bit_cast<std::uint64_t>(v), std::memory_order_acq_rel));
    g.updates.fetch_add(1, std::memory_order_acq_rel);
  });
  if (h.aggregate()) gauge_aggregate_increment(*h.aggregate(), v - old);
}

void MetricsRegistry::histogram_record(const MetricsHistogram& h, double v) {
  update_histogram(h, v);
  if (h.aggregate()) histogram_aggregate_record(*h.aggregate(), v);
}

void MetricsRegistry::histogram_aggregate_record(const MetricsHistogram& h, double v) { histogram_record(h, v); }

// ---- flushes ----

MetricsCounterFlush MetricsRegistry::flush_counter_inner(CounterEntry& entry) {
  // The stored sample is plain memory, so the caller must hold the shard's exclusive lock, as
  // for_each_shard does; this also keeps value and updates consistent with each other.
  std::uint64_t value = entry.state.counter->value.load(std::memory_order_acquire);
  std::uint64_t updates = entry.state.counter->updates.load(std::memory_order_acquire);
  MetricsCounterFlush out{entry.state.info, value, updates, entry.sample.value, entry.sample.updates};
  // Must follow the construction of out, which reads the old sample as the previous figures.
  entry.sample = {value, updates};
  return out;
}

MetricsGaugeFlush MetricsRegistry::flush_gauge_inner(GaugeEntry& entry) {
  double value = entry.state.gauge->value();
  std::uint64_t updates = entry.state.gauge->updates.load(std::memory_order_acquire);
  MetricsGaugeFlush out{entry.state.info, value, updates, entry.sample.value, entry.sample.updates};
  entry.sample = {value, updates};
  return out;
}

MetricsHistogramFlush MetricsRegistry::flush_histogram_inner(HistogramEntry& entry) {
  MetricsHistogramSample now = entry.state.sample();
  // Copies the new sample and moves the old one out, which leaves entry.sample free to take over
  // the new one next.
  MetricsHistogramFlush out{entry.state.info, now, std::move(entry.sample)};
  entry.sample = std::move(now);
  return out;
}

std::vector<MetricsCounterFlush> MetricsRegistry::flush_counters() {
  std::vector<MetricsCounterFlush> out;
  // Shards are locked one after another, so the result is not a snapshot of a single instant; a
  // labelled entry and its aggregate may differ by updates made in between. Entries without new
  // updates are reported too.
  counters_.for_each_shard([&](auto& map) {
    for (auto& [key, entry] : map) out.push_back(flush_counter_inner(entry));
  });
  return out;
}

std::vector<MetricsGaugeFlush> MetricsRegistry::flush_gauges() {
  std::vector<MetricsGaugeFlush> out;
  gauges_.for_each_shard([&](auto& map) {
    for (auto& [key, entry] : map) out.push_back(flush_gauge_inner(entry));
  });
  return out;
}

std::vector<MetricsHistogramFlush> MetricsRegistry::flush_histograms() {
  std::vector<MetricsHistogramFlush> out;
  histograms_.for_each_shard([&](auto& map) {
    for (auto& [key, entry] : map) out.push_back(flush_histogram_inner(entry));
  });
  return out;
}

void MetricsRegistry::garbage_collect(std::chrono::nanoseconds max_age) {
  auto sweep = [&](auto& map) {
    std::erase_if(map, [&](const auto& kv) {
      const auto& state = kv.second.state;
      // The comparison is inclusive, so a max_age of zero drops collectable entries updated just
      // now. Entries whose info is not marked collectable stay whatever their age.
      return state.info->collectable == 1 && state.age->load() >= max_age;
    });
  };
  counters_.for_each_shard(sweep);
  gauges_.for_each_shard(sweep);
  histograms_.for_each_shard(sweep);
}

std::optional<MetricsCounterSample> MetricsRegistry::counter(const Key& key) const {
  std::optional<MetricsCounterSample> out;
  // An unknown key leaves out empty and creates nothing. The shared lock admits concurrent
  // updates, so value and updates may come from slightly different moments.
  counters_.with_shared(key, [&](const CounterEntry& e) {
    out = MetricsCounterSample{e.state.counter->value.load(), e.state.counter->updates.load()};
  });
  return out;
}

std::optional<MetricsGaugeSample> MetricsRegistry::gauge(const Key& key) const {
  std::optional<MetricsGaugeSample> out;
  gauges_.with_shared(key, [&](const GaugeEntry& e) {
    out = MetricsGaugeSample{e.state.gauge->value(), e.state.gauge->updates.load()};
  });
  return out;
}

std::optional<std::uint64_t> MetricsRegistry::histogram_count(const Key& key) const {
  std::optional<std::uint64_t> out;
  histograms_.with_shared(key, [&](const HistogramEntry& e) { out = e.state.histogram->count(); });
  return out;
}

}  // namespace zelto::metrics
