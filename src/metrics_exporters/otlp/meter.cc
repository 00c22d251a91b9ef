/*
 * Aggregates measurements in memory and turns them into OTLP export requests. An instrument folds
 * its measurements into a map keyed by attribute set under its own mutex; Meter::collect_scope
 * takes the meter's mutex, then each instrument's in turn, and encodes the maps without clearing
 * them. MeterProvider wraps the result in the resource and hands the bytes to the exporter, from
 * its reader thread at every interval or from a caller of force_flush. Shutdown stops the reader
 * first and then sends one last request.
 */
#include "metrics_exporters/otlp/meter.h"

#include <pthread.h>

#include <algorithm>

#include "logging/log.h"
#include "otlp_wire/proto.h"
#include "otlp_wire/trace.h"

namespace zelto::metrics_exporters::otlp {
namespace {

using otlp_wire::ProtoWriter;

constexpr std::string_view kMeterTarget = "zelto_metrics_exporter_trelix::otlp";
// Sums and histograms are not reset after a collection, so a failed export is made good by the
// next one, which carries the full totals.
constexpr std::uint64_t kCumulative = 2;  // AggregationTemporality

void write_attributes(ProtoWriter& out, std::uint32_t field, const Attributes& attributes) {
  for (const auto& [k, v] : attributes) otlp_wire::write_key_value(out, field, k, otlp_wire::AnyValue(v));
}

ProtoWriter metric_header(const InstrumentInfo& info) {
  ProtoWriter m;
  m.bytes_field(1, info.name);
  if (info.description) m.bytes_field(2, *info.description);
  if (info.unit) m.bytes_field(3, *info.unit);
  return m;
}

// NumberDataPoint: attributes 7, start 2, time 3, as_double 4, as_int 6.
ProtoWriter number_point(const Attributes& attributes, std::uint64_t start, std::uint64_t now,
                         std::optional<double> as_double, std::uint64_t as_int) {
  ProtoWriter p;
  write_attributes(p, 7, attributes);
  if (start != 0) p.fixed64_field(2, start);
  p.fixed64_field(3, now);
  if (as_double) {
    p.double_field(4, *as_double);
  } else {
    p.fixed64_field(6, as_int);
  }
  return p;
}

}  // namespace

std::uint64_t unix_nanos_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The key is the ordered attribute list, so the same pairs in another order make a second series.
// A new series starts at zero.
void U64Counter::add(std::uint64_t n, const Attributes& attributes) {
  std::lock_guard lock(mutex_);
  sums_[attributes] += n;
}

void F64Gauge::record(double v, const Attributes& attributes) {
  const std::uint64_t now = unix_nanos_now();
  std::lock_guard lock(mutex_);
  // The time of recording is kept with the value, and collection stamps the point with it rather
  // than with its own time.
  last_[attributes] = {v, now};
}

const std::vector<double>& F64Histogram::default_bounds() {
  static const std::vector<double> kBounds{0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};
  return kBounds;
}

// The bounds must be ascending for the binary search. With the default bounds, 5 lands at index 1,
// the bucket (0, 5], and 12000 at index 15, the overflow bucket past the last bound.
void F64Histogram::record(double v, const Attributes& attributes) {
  std::lock_guard lock(mutex_);
  auto& p = points_[attributes];
  if (p.counts.empty()) p.counts.assign(bounds_.size() + 1, 0);
  // Bucket i counts values in (bounds[i-1], bounds[i]].
  const auto i = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  ++p.counts[i];
  // The first value seeds min and max; starting from the zero defaults, the values 3 and 7 would
  // give a min of 0.
  p.min = p.count == 0 ? v : std::min(p.min, v);
  p.max = p.count == 0 ? v : std::max(p.max, v);
  p.sum += v;
  ++p.count;
}

// The meter keeps its own reference and does not drop it, so the counter is exported for the
// meter's whole life even after the caller lets go.
std::shared_ptr<U64Counter> Meter::u64_counter(InstrumentInfo info) {
  auto c = std::make_shared<U64Counter>(std::move(info));
  std::lock_guard lock(mutex_);
  counters_.push_back(c);
  return c;
}

std::shared_ptr<F64Gauge> Meter::f64_gauge(InstrumentInfo info) {
  auto g = std::make_shared<F64Gauge>(std::move(info));
  std::lock_guard lock(mutex_);
  gauges_.push_back(g);
  return g;
}

std::shared_ptr<F64Histogram> Meter::f64_histogram(InstrumentInfo info, std::optional<std::vector<double>> bounds) {
  auto h = std::make_shared<F64Histogram>(std::move(info), bounds ? std::move(*bounds) : F64Histogram::default_bounds());
  std::lock_guard lock(mutex_);
  histograms_.push_back(h);
  return h;
}

// The callback runs inside collect_scope with the meter's mutex held, so it must not create
// instruments on the same meter: that mutex is not recursive.
void Meter::u64_observable_gauge(InstrumentInfo info, std::function<std::uint64_t()> callback) {
  std::lock_guard lock(mutex_);
  observables_.push_back({std::move(info), std::move(callback)});
}

std::string Meter::collect_scope(std::uint64_t start, std::uint64_t now) {
  ProtoWriter scope_metrics;
  ProtoWriter scope;
  scope.bytes_field(1, name_);
  scope_metrics.message_field(1, scope);

  std::lock_guard lock(mutex_);
  for (const auto& c : counters_) {
    ProtoWriter sum;
    {
      std::lock_guard l(c->mutex_);
      if (c->sums_.empty()) continue;
      for (const auto& [attrs, total] : c->sums_) sum.message_field(1, number_point(attrs, start, now, std::nullopt, total));
    }
    sum.varint_field(2, kCumulative);
    sum.varint_field(3, 1);  // is_monotonic
    ProtoWriter m = metric_header(c->info());
    m.message_field(7, sum);
    scope_metrics.message_field(2, m);
  }
  for (const auto& g : gauges_) {
    ProtoWriter gauge;
    {
      std::lock_guard l(g->mutex_);
      if (g->last_.empty()) continue;
      for (const auto& [attrs, v] : g->last_) gauge.message_field(1, number_point(attrs, 0, v.second, v.first, 0));
    }
    ProtoWriter m = metric_header(g->info());
    m.message_field(5, gauge);
    scope_metrics.message_field(2, m);
  }
  for (const auto& h : histograms_) {
    ProtoWriter hist;
    {
      std::lock_guard l(h->mutex_);
      if (h->points_.empty()) continue;
      for (const auto& [attrs, p] : h->points_) {
        // HistogramDataPoint: attributes 9, start 2, time 3, count 4, sum 5,
        // bucket_counts 6, explicit_bounds 7, min 11, max 12.
        ProtoWriter dp;
        write_attributes(dp, 9, attrs);
        dp.fixed64_field(2, start);
        dp.fixed64_field(3, now);
        dp.fixed64_field(4, p.count);
        dp.double_field(5, p.sum);
        dp.packed_fixed64(6, p.counts.data(), p.counts.size());
        if (!h->bounds_.empty()) dp.packed_double(7, h->bounds_.data(), h->bounds_.size());
        dp.double_field(11, p.min);
        dp.double_field(12, p.max);
        hist.message_field(1, dp);
      }
    }
    hist.varint_field(2, kCumulative);
    ProtoWriter m = metric_header(h->info());
    m.message_field(9, hist);
    scope_metrics.message_field(2, m);
  }
  for (const auto& o : observables_) {
    ProtoWriter gauge;
    gauge.message_field(1, number_point({}, 0, now, std::nullopt, o.callback()));
    ProtoWriter m = metric_header(o.info);
    m.message_field(5, gauge);
    scope_metrics.message_field(2, m);
  }
  return std::move(scope_metrics).take();
}

// reader_ is declared last, so the thread starts only once everything run() uses, mutexes and stop
// flags included, has been constructed.
MeterProvider::MeterProvider(Attributes resource, std::shared_ptr<Meter> meter, ExportFn exporter,
                             std::chrono::seconds interval)
    : resource_(std::move(resource)),
      meter_(std::move(meter)),
      exporter_(std::move(exporter)),
      interval_(interval),
      start_unix_nanos_(unix_nanos_now()),
      reader_([this] { run(); }) {}

MeterProvider::~MeterProvider() {
  auto r = shutdown();
  if (!r) ZLOG_WARN(kMeterTarget, "unable to shut down OTLP metrics provider", logging::field("error", r.error()));
}

std::string MeterProvider::collect() {
  ProtoWriter res;
  write_attributes(res, 1, resource_);
  ProtoWriter rm;
  rm.message_field(1, res);
  rm.bytes_field(2, meter_->collect_scope(start_unix_nanos_, unix_nanos_now()));
  ProtoWriter request;
  request.message_field(1, rm);
  return std::move(request).take();
}

// The lock covers collection as well as sending, so requests leave in the order of their
// snapshots. The exporter must not call back into force_flush, which would deadlock.
std::expected<void, std::string> MeterProvider::force_flush() {
  std::lock_guard lock(export_mutex_);
  return exporter_(collect());
}

void MeterProvider::run() {
  ::pthread_setname_np(::pthread_self(), "zelto-otlp-read");
  std::unique_lock lock(mutex_);
  for (;;) {
    // A period beyond any process's life is waited for as ten years.
    const auto period = std::min<std::chrono::seconds>(interval_, std::chrono::hours(24 * 365 * 10));
    // The predicate is tested before waiting, so a stop raised during an export is noticed. The
    // thread leaves without exporting, as shutdown sends the last request.
    if (wake_.wait_for(lock, period, [this] { return stopping_; })) return;
    lock.unlock();
    auto r = force_flush();
    if (!r) ZLOG_DEBUG(kMeterTarget, "OTLP metrics export failed", logging::field("error", r.error()));
    lock.lock();
  }
}

std::expected<void, std::string> MeterProvider::shutdown() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return {};
    stopped_ = true;
    stopping_ = true;
  }
  wake_.notify_all();
  // Joined outside mutex_, which run() must retake before it can see the flag. A thread cannot
  // join itself, hence the id check.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  return force_flush();
}

}  // namespace zelto::metrics_exporters::otlp
