#pragma once
// A metrics registry for tests that read figures back by the key they expect.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/recorder.h"
#include "metrics/registry.h"

namespace zelto::metrics::testing {

// A fresh metrics registry installed as an exporter while it lives, read by name and labels (in
// key order), so a test states the key it expects instead of taking it from the handle.
class InstalledRegistry {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  InstalledRegistry() : reg_(*global_metrics_recorder().register_exporter(registry_)) {}
  ~InstalledRegistry() { global_metrics_recorder().unregister_exporter(reg_); }
  InstalledRegistry(const InstalledRegistry&) = delete;
  InstalledRegistry& operator=(const InstalledRegistry&) = delete;

  static Key key(std::string_view name, const Labels& labels = {}) {
    std::vector<Label> out;
    for (const auto& [k, v] : labels) out.emplace_back(k, v);
    return Key(ArcStr::shared(std::string(name)), KeyLabels(std::move(out)));
  }
  // Absent when nothing ever touched the metric.
  std::optional<double> gauge(std::string_view name, const Labels& labels = {}) const {
    auto sample = registry_->gauge(key(name, labels));
    if (!sample) return std::nullopt;
    return sample->value;
  }
  std::optional<std::uint64_t> counter(std::string_view name, const Labels& labels = {}) const {
    auto sample = registry_->counter(key(name, labels));
    if (!sample) return std::nullopt;
    return sample->value;
  }
  std::optional<std::uint64_t> histogram_count(std::string_view name, const Labels& labels = {}) const {
    return registry_->histogram_count(key(name, labels));
  }

 private:
  std::shared_ptr<MetricsRegistry> registry_ = MetricsRegistry::create();
  ExporterRegistration reg_;
};

}  // namespace zelto::metrics::testing
