#pragma once
// A small OpenTelemetry metrics pipeline: a meter's synchronous instruments
// aggregate their measurements per attribute set (counters as cumulative
// monotonic sums, gauges as their last value, histograms in explicit
// buckets), observable gauges are read at each collection, and the meter
// provider turns one collection into an OTLP ExportMetricsServiceRequest in
// protobuf form, which a periodic reader hands to an exporter on a thread
// of its own.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelto::metrics_exporters::otlp {

// Key and text value, the only attribute values used here.
using Attribute = std::pair<std::string, std::string>;
using Attributes = std::vector<Attribute>;

struct InstrumentInfo {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> unit;
};

class U64Counter {
 public:
  explicit U64Counter(InstrumentInfo info) : info_(std::move(info)) {}
  void add(std::uint64_t n, const Attributes& attributes);
  const InstrumentInfo& info() const noexcept { return info_; }

 private:
  friend class Meter;
  InstrumentInfo info_;
  std::mutex mutex_;
  std::map<Attributes, std::uint64_t> sums_;
};

class F64Gauge {
 public:
  explicit F64Gauge(InstrumentInfo info) : info_(std::move(info)) {}
  void record(double v, const Attributes& attributes);
  const InstrumentInfo& info() const noexcept { return info_; }

 private:
  friend class Meter;
  InstrumentInfo info_;
  std::mutex mutex_;
  std::map<Attributes, std::pair<double, std::uint64_t>> last_;  // value, time
};

class F64Histogram {
 public:
  F64Histogram(InstrumentInfo info, std::vector<double> bounds) : info_(std::move(info)), bounds_(std::move(bounds)) {}
  void record(double v, const Attributes& attributes);
  const InstrumentInfo& info() const noexcept { return info_; }
  const std::vector<double>& bounds() const noexcept { return bounds_; }
  // The boundaries used when none are given.
  static const std::vector<double>& default_bounds();

 private:
  friend class Meter;
  struct Point {
    std::vector<std::uint64_t> counts;  // bounds + 1
    std::uint64_t count = 0;
    double sum = 0, min = 0, max = 0;
  };
  InstrumentInfo info_;
  std::vector<double> bounds_;
  std::mutex mutex_;
  std::map<Attributes, Point> points_;
};

class Meter {
 public:
  explicit Meter(std::string name) : name_(std::move(name)) {}
  const std::string& name() const noexcept { return name_; }

  std::shared_ptr<U64Counter> u64_counter(InstrumentInfo info);
  std::shared_ptr<F64Gauge> f64_gauge(InstrumentInfo info);
  std::shared_ptr<F64Histogram> f64_histogram(InstrumentInfo info, std::optional<std::vector<double>> bounds);
  // Observed once at every collection, with no attributes.
  void u64_observable_gauge(InstrumentInfo info, std::function<std::uint64_t()> callback);

  // One ScopeMetrics message of everything measured so far, cumulative since
  // `start_unix_nanos`.
  std::string collect_scope(std::uint64_t start_unix_nanos, std::uint64_t now_unix_nanos);

 private:
  struct Observable {
    InstrumentInfo info;
    std::function<std::uint64_t()> callback;
  };
  std::string name_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<U64Counter>> counters_;
  std::vector<std::shared_ptr<F64Gauge>> gauges_;
  std::vector<std::shared_ptr<F64Histogram>> histograms_;
  std::vector<Observable> observables_;
};

// Sends one encoded export request; an error is a text.
using ExportFn = std::function<std::expected<void, std::string>(std::string body)>;

class MeterProvider {
 public:
  // Starts the periodic reader: every `interval` it collects and exports.
  MeterProvider(Attributes resource, std::shared_ptr<Meter> meter, ExportFn exporter, std::chrono::seconds interval);
  ~MeterProvider();
  MeterProvider(const MeterProvider&) = delete;
  MeterProvider& operator=(const MeterProvider&) = delete;

  const std::shared_ptr<Meter>& meter() const noexcept { return meter_; }
  // The whole ExportMetricsServiceRequest of a collection now.
  std::string collect();
  // Collects and exports now, on the calling thread.
  std::expected<void, std::string> force_flush();
  // Stops the reader after one last collection and export; later calls do
  // nothing.
  std::expected<void, std::string> shutdown();

 private:
  void run();

  Attributes resource_;
  std::shared_ptr<Meter> meter_;
  ExportFn exporter_;
  std::chrono::seconds interval_;
  std::uint64_t start_unix_nanos_;
  std::mutex export_mutex_;  // one export at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread reader_;
};

std::uint64_t unix_nanos_now();

}  // namespace zelto::metrics_exporters::otlp
