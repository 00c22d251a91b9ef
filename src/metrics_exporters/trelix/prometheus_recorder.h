#pragma once
// A metrics-facade recorder that keeps what it is given for the Prometheus
// text exposition (format 0.0.4): counters, gauges and histograms with
// cumulative buckets, each metric's HELP text from its description.
//
// Names become Prometheus names: every character outside [A-Za-z0-9_:]
// becomes '_' (the dotted "zelto.peer.bytes_sent" becomes
// "zelto_peer_bytes_sent"), and counters take the conventional "_total"
// suffix. A name keeps the kind it was first registered with; a register of
// another kind under it gets a discarding handle, since one exposition
// family has one type.
//
// A series stays in the exposition while some handle to it is held: when the
// last holder (the bridge's cache, after garbage collection) lets go, the
// next rendering drops it.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/facade.h"

namespace zelto::metrics_exporters::trelix {

struct PrometheusSeries;

// Bucket bounds chosen by metric-name prefix before the recorder is built.
class PrometheusBuilder {
 public:
  // Fails on an empty list of bounds or one that is not strictly increasing
  // and finite.
  std::expected<void, std::string> set_buckets_for_metric(std::string prefix, std::vector<double> bounds);
  // The bounds of the longest prefix that `name` begins with.
  std::optional<std::vector<double>> buckets_for(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::vector<double>>> prefixes_;
};

class PrometheusRecorder final : public metrics::facade::Recorder {
 public:
  // Bounds of a histogram whose name no prefix matches.
  static const std::vector<double>& default_buckets();

  explicit PrometheusRecorder(PrometheusBuilder builder = {}) : builder_(std::move(builder)) {}

  void describe_counter(std::string_view name, std::optional<metrics::facade::Unit> unit,
                        std::string_view description) override;
  void describe_gauge(std::string_view name, std::optional<metrics::facade::Unit> unit,
                      std::string_view description) override;
  void describe_histogram(std::string_view name, std::optional<metrics::facade::Unit> unit,
                          std::string_view description) override;
  metrics::facade::Counter register_counter(const metrics::facade::Key& key,
                                            const metrics::facade::Metadata& metadata) override;
  metrics::facade::Gauge register_gauge(const metrics::facade::Key& key,
                                        const metrics::facade::Metadata& metadata) override;
  metrics::facade::Histogram register_histogram(const metrics::facade::Key& key,
                                                const metrics::facade::Metadata& metadata) override;

  // The whole exposition, families sorted by name, series by labels.
  std::string render();

 private:
  enum class Kind { Counter, Gauge, Histogram };
  struct Family {
    Kind kind;
    std::shared_ptr<const std::vector<double>> bounds;  // histograms
    // By the rendered label text.
    std::map<std::string, std::shared_ptr<PrometheusSeries>> series;
  };

  // None when the name belongs to another kind.
  std::shared_ptr<PrometheusSeries> find_or_add(Kind kind, const metrics::facade::Key& key);
  void describe(Kind kind, std::string_view name, std::string_view description);

  PrometheusBuilder builder_;
  std::mutex mutex_;
  std::map<std::string, std::string> help_;  // by sanitised family name
  std::map<std::string, Family> families_;    // by sanitised family name
};

// [A-Za-z0-9_:] kept, anything else '_', a leading digit prefixed with '_'.
std::string prometheus_metric_name(std::string_view name);
// [A-Za-z0-9_] kept, the same way.
std::string prometheus_label_name(std::string_view name);
// A sample value or bound: shortest round-trip form, "+Inf", "-Inf", "NaN".
std::string prometheus_number(double value);

}  // namespace zelto::metrics_exporters::trelix
