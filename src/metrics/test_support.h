/*
 * Test doubles for the receiving end of the metrics recorder. One exporter turns every update into
 * a line of text and stores it under a mutex, another sums counter increments in an atomic, and a
 * scoped capture attaches the first kind to the process-wide recorder. A test triggers metrics,
 * then reads the stored lines back as a copy, in the order in which the calls took the lock.
 */
#pragma once
// Exporters for tests.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/exporter.h"
#include "metrics/handles.h"
#include "metrics/recorder.h"

namespace zelto::metrics::testing {

// Records every call as "op key value".
class RecordingExporter final : public MetricsExporter {
 public:
  void counter_increment(const MetricsCounter& h, std::uint64_t v) override { add("counter_increment", h.info(), v); }
  void counter_absolute(const MetricsCounter& h, std::uint64_t v) override { add("counter_absolute", h.info(), v); }
  void gauge_increment(const MetricsGauge& h, double v) override { add("gauge_increment", h.info(), v); }
  void gauge_decrement(const MetricsGauge& h, double v) override { add("gauge_decrement", h.info(), v); }
  void gauge_set(const MetricsGauge& h, double v) override { add("gauge_set", h.info(), v); }
  void histogram_record(const MetricsHistogram& h, double v) override { add("histogram_record", h.info(), v); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<const MetricInfo*> infos() const {
    std::lock_guard lock(mutex_);
    return infos_;
  }

 private:
  // Both vectors grow under one lock, so entry i of calls_ and entry i of infos_ come from the
  // same call.
  template <class V>
  void add(const char* op, const MetricInfo& info, V v) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::string(op) + " " + info.key.to_string() + " " + fmt::format("{}", v));
    // Stores the address of the info the handle refers to, so a pointer from infos() is usable
    // while that info lives.
    infos_.push_back(&info);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<const MetricInfo*> infos_;
};

// Counts counter increments only, without a lock.
class CountingExporter final : public MetricsExporter {
 public:
  void counter_increment(const MetricsCounter&, std::uint64_t v) override {
    // Relaxed order keeps the sum exact but orders no other memory; a reader needs its own
    // synchronization, such as joining the writers.
    total.fetch_add(v, std::memory_order_relaxed);
  }
  void counter_absolute(const MetricsCounter&, std::uint64_t) override {}
  void gauge_increment(const MetricsGauge&, double) override {}
  void gauge_decrement(const MetricsGauge&, double) override {}
  void gauge_set(const MetricsGauge&, double) override {}
  void histogram_record(const MetricsHistogram&, double) override {}
  std::atomic<std::uint64_t> total{0};
};

// Every metric call of the process while it lives, as "op key value".
class MetricsCapture {
 public:
  MetricsCapture() : reg_(*global_metrics_recorder().register_exporter(exporter_)) {}
  ~MetricsCapture() { global_metrics_recorder().unregister_exporter(reg_); }
  MetricsCapture(const MetricsCapture&) = delete;
  MetricsCapture& operator=(const MetricsCapture&) = delete;
  // The calls whose text contains `part`.
  std::vector<std::string> matching(std::string_view part) const {
    std::vector<std::string> out;
    for (auto& c : exporter_->calls()) {
      if (c.find(part) != std::string::npos) out.push_back(c);
    }
    return out;
  }

 private:
  // Declared before reg_ because the constructor passes it to register_exporter while initializing
  // reg_.
  std::shared_ptr<RecordingExporter> exporter_ = std::make_shared<RecordingExporter>();
  ExporterRegistration reg_;
};

}  // namespace zelto::metrics::testing
