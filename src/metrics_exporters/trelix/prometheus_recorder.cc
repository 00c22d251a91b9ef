/*
 * Stores counters, gauges and histograms in memory and renders them as Prometheus text.
 * Registering turns a key into a family name and a label text, finds or creates the series under
 * them, and hands out a handle that shares its ownership. Updates then go straight to the series
 * through atomics or its own mutex, without the recorder's lock. That lock guards the family and
 * help maps, and rendering holds it throughout while it drops abandoned series and writes the
 * rest.
 */
#include "metrics_exporters/trelix/prometheus_recorder.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

namespace zelto::metrics_exporters::trelix {
namespace {

bool name_char(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || (colon && c == ':');
}

// An empty name becomes "_", and "9x.y" becomes "_9x_y". Different names can end up the same:
// "a.b" and "a_b" both give "a_b" and so share one family.
std::string sanitise(std::string_view name, bool colon) {
  std::string out;
  out.reserve(name.size() + 1);
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) out.push_back('_');
  for (char c : name) out.push_back(name_char(c, colon) ? c : '_');
  return out;
}

// Label values stand in double quotes on a single line, so a raw quote, backslash or newline would
// break the sample line.
void escape_label_value(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// Help text is not quoted, so double quotes stay as they are, unlike in label values.
void escape_help(std::string& out, std::string_view v) {
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// The label pairs as rendered between braces, without them; a later label
// of the same (sanitised) name replaces an earlier one, as one series cannot
// carry a label twice.
std::string render_labels(const std::vector<metrics::facade::Label>& labels) {
  std::vector<std::pair<std::string, std::string_view>> named;
  for (const auto& l : labels) {
    std::string n = prometheus_label_name(l.key);
    // Compared after sanitising, so "a.b" and "a-b" count as the same label. The later value takes
    // the place of the earlier one in the order.
    auto it = std::find_if(named.begin(), named.end(), [&](const auto& p) { return p.first == n; });
    if (it != named.end()) {
      it->second = l.value;
    } else {
      named.emplace_back(std::move(n), l.value);
    }
  }
  std::string out;
  for (const auto& [n, v] : named) {
    if (!out.empty()) out.push_back(',');
    out += n;
    out += "=\"";
    escape_label_value(out, v);
    out.push_back('"');
  }
  return out;
}

// A failed exchange reloads cur with the value another thread stored, and the sum is computed
// again from it, so no delta is lost.
void add_double(std::atomic<std::uint64_t>& bits, double delta) {
  std::uint64_t cur = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(cur, std::bit_cast<std::uint64_t>(std::bit_cast<double>(cur) + delta),
                                     std::memory_order_relaxed)) {
  }
}

// Gives "name{labels} value", or "name value" without braces when there are no labels.
void sample_line(std::string& out, std::string_view name, std::string_view labels, std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out.push_back('{');
    out += labels;
    out.push_back('}');
  }
  out.push_back(' ');
  out += value;
  out.push_back('\n');
}

}  // namespace

// One series of any kind; its family's kind says which side is used.
struct PrometheusSeries final : metrics::facade::CounterFn, metrics::facade::GaugeFn, metrics::facade::HistogramFn {
  // Counts takes its size from the bounds member, as b has been moved from by then. This relies on
  // bounds being declared before counts. Counters and gauges come with null bounds and get no
  // buckets.
  explicit PrometheusSeries(std::shared_ptr<const std::vector<double>> b)
      : bounds(std::move(b)), counts(bounds ? bounds->size() : 0) {}

  void increment(std::uint64_t amount) override { value.fetch_add(amount, std::memory_order_relaxed); }
  void absolute(std::uint64_t v) override { value.store(v, std::memory_order_relaxed); }
  void increment(double amount) override { add_double(bits, amount); }
  void decrement(double amount) override { add_double(bits, -amount); }
  void set(double v) override { bits.store(std::bit_cast<std::uint64_t>(v), std::memory_order_relaxed); }
  // Reads bounds without a null check, which holds because histogram handles are given out only
  // for families created with bounds.
  void record(double v) override {
    std::lock_guard lock(mutex);
    // Buckets count values at or below their bound.
    auto it = std::lower_bound(bounds->begin(), bounds->end(), v);
    // Each value is counted in one bucket only; rendering does the summing. With bounds 1, 5, 10
    // the values 0.5, 5 and 12 leave the counts 1, 1, 0, and 12 shows only in the sum and the
    // total.
    if (it != bounds->end()) ++counts[static_cast<std::size_t>(it - bounds->begin())];
    sum += v;
    ++count;
  }

  void render_histogram(std::string& out, const std::string& name, const std::string& labels) {
    std::vector<std::uint64_t> snapshot;
    double s;
    std::uint64_t n;
    {
      // Everything is copied under one lock so that buckets, sum and count agree, and recording
      // threads do not wait for the formatting.
      std::lock_guard lock(mutex);
      snapshot = counts;
      s = sum;
      n = count;
    }
    const std::string prefix = labels.empty() ? std::string() : labels + ",";
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
      // Turns the separate counts into running totals: 1, 1, 0 is written as 1, 2, 2, and the +Inf
      // line then carries the full count of 3.
      cumulative += snapshot[i];
      sample_line(out, name + "_bucket", prefix + "le=\"" + prometheus_number((*bounds)[i]) + "\"",
                  std::to_string(cumulative));
    }
    sample_line(out, name + "_bucket", prefix + "le=\"+Inf\"", std::to_string(n));
    sample_line(out, name + "_sum", labels, prometheus_number(s));
    sample_line(out, name + "_count", labels, std::to_string(n));
  }

  // Used by counters; the next field holds a gauge's double as raw bits, and the fields after that
  // serve histograms, with the mutex guarding counts, sum and count.
  std::atomic<std::uint64_t> value{0};
  std::atomic<std::uint64_t> bits{0};  // 0.0
  std::shared_ptr<const std::vector<double>> bounds;
  std::mutex mutex;
  std::vector<std::uint64_t> counts;
  double sum = 0.0;
  std::uint64_t count = 0;
};

std::string prometheus_metric_name(std::string_view name) { return sanitise(name, true); }
std::string prometheus_label_name(std::string_view name) { return sanitise(name, false); }

std::string prometheus_number(double value) {
  // The exposition format has its own spellings for these values, which differ from the "nan" and
  // "inf" that fmt writes.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

std::expected<void, std::string> PrometheusBuilder::set_buckets_for_metric(std::string prefix,
                                                                           std::vector<double> bounds) {
  if (bounds.empty()) return std::unexpected("bucket bounds cannot be empty");
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    // Bounds 1, 5, 5 fail at the third entry. An infinite bound is refused as well, since
    // rendering adds the +Inf bucket itself. The check comes before the list is touched, so a
    // failure leaves the builder unchanged.
    if (!std::isfinite(bounds[i]) || (i > 0 && !(bounds[i] > bounds[i - 1]))) {
      return std::unexpected("bucket bounds must be finite and strictly increasing: " + prefix);
    }
  }
  auto it = std::find_if(prefixes_.begin(), prefixes_.end(), [&](const auto& p) { return p.first == prefix; });
  if (it != prefixes_.end()) {
    it->second = std::move(bounds);
  } else {
    prefixes_.emplace_back(std::move(prefix), std::move(bounds));
  }
  return {};
}

std::optional<std::vector<double>> PrometheusBuilder::buckets_for(std::string_view name) const {
  const std::pair<std::string, std::vector<double>>* best = nullptr;
  for (const auto& p : prefixes_) {
    // With "a" and "a.b" set, "a.b.c" takes the bounds of "a.b". The match is on plain characters,
    // so "ab" also matches "a". Two matching prefixes of equal length would be identical, and the
    // setter keeps only one of those.
    if (name.starts_with(p.first) && (best == nullptr || p.first.size() > best->first.size())) best = &p;
  }
  if (best == nullptr) return std::nullopt;
  return best->second;
}

const std::vector<double>& PrometheusRecorder::default_buckets() {
  static const std::vector<double> kDefault{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
  return kDefault;
}

namespace {
// A counter "x" becomes "x_total", while "x_total" is left alone. A gauge named "x_total"
// therefore collides with a counter "x".
std::string family_name(std::string_view name, bool counter) {
  std::string n = prometheus_metric_name(name);
  if (counter && !n.ends_with("_total")) n += "_total";
  return n;
}
}  // namespace

void PrometheusRecorder::describe(Kind kind, std::string_view name, std::string_view description) {
  std::lock_guard lock(mutex_);
  // The first description of a name wins. It is stored apart from the families, so it may come
  // before the registration, and it survives when a family is dropped and registered again.
  help_.try_emplace(family_name(name, kind == Kind::Counter), description);
}

void PrometheusRecorder::describe_counter(std::string_view name, std::optional<metrics::facade::Unit>,
                                          std::string_view description) {
  describe(Kind::Counter, name, description);
}
void PrometheusRecorder::describe_gauge(std::string_view name, std::optional<metrics::facade::Unit>,
                                        std::string_view description) {
  describe(Kind::Gauge, name, description);
}
void PrometheusRecorder::describe_histogram(std::string_view name, std::optional<metrics::facade::Unit>,
                                            std::string_view description) {
  describe(Kind::Histogram, name, description);
}

// Keys that give the same family name and label text share one series. The pointer is copied while
// the lock is held, so rendering cannot take a series for abandoned between its creation and its
// handover.
std::shared_ptr<PrometheusSeries> PrometheusRecorder::find_or_add(Kind kind, const metrics::facade::Key& key) {
  std::string name = family_name(key.name, kind == Kind::Counter);
  std::string labels = render_labels(key.labels);
  std::lock_guard lock(mutex_);
  auto [fit, fresh] = families_.try_emplace(name, Family{kind, nullptr, {}});
  Family& family = fit->second;
  // Returns before a series is added, so a clash of kinds leaves the existing family untouched.
  if (!fresh && family.kind != kind) return nullptr;
  // Bounds are chosen once per family and shared by its series. The lookup uses the original name,
  // not the sanitised one, so prefixes must be written in the dotted form.
  if (fresh && kind == Kind::Histogram) {
    family.bounds =
        std::make_shared<const std::vector<double>>(builder_.buckets_for(key.name).value_or(default_buckets()));
  }
  auto& slot = family.series[labels];
  // A series whose handles are all gone is still here until the next rendering, and registering it
  // again before then picks it up with its old values.
  if (!slot) slot = std::make_shared<PrometheusSeries>(family.bounds);
  return slot;
}

metrics::facade::Counter PrometheusRecorder::register_counter(const metrics::facade::Key& key,
                                                              const metrics::facade::Metadata&) {
  auto s = find_or_add(Kind::Counter, key);
  // The converted pointer shares ownership with the one in the map, which is what lets rendering
  // tell from the use count whether a handle is left.
  return s ? metrics::facade::Counter(std::shared_ptr<metrics::facade::CounterFn>(s)) : metrics::facade::Counter();
}
metrics::facade::Gauge PrometheusRecorder::register_gauge(const metrics::facade::Key& key,
                                                          const metrics::facade::Metadata&) {
  auto s = find_or_add(Kind::Gauge, key);
  return s ? metrics::facade::Gauge(std::shared_ptr<metrics::facade::GaugeFn>(s)) : metrics::facade::Gauge();
}
metrics::facade::Histogram PrometheusRecorder::register_histogram(const metrics::facade::Key& key,
                                                                  const metrics::facade::Metadata&) {
  auto s = find_or_add(Kind::Histogram, key);
  return s ? metrics::facade::Histogram(std::shared_ptr<metrics::facade::HistogramFn>(s))
           : metrics::facade::Histogram();
}

std::string PrometheusRecorder::render() {
  std::string out;
  std::lock_guard lock(mutex_);
  for (auto fit = families_.begin(); fit != families_.end();) {
    auto& [name, family] = *fit;
    // Series nobody holds a handle to any more leave the exposition.
    std::erase_if(family.series, [](const auto& kv) { return kv.second.use_count() == 1; });
    if (family.series.empty()) {
      // Dropping the empty family also frees its name, so a later registration may give it another
      // kind.
      fit = families_.erase(fit);
      continue;
    }
    if (auto h = help_.find(name); h != help_.end()) {
      out += "# HELP " + name + " ";
      escape_help(out, h->second);
      out.push_back('\n');
    }
    out += "# TYPE " + name;
    out += family.kind == Kind::Counter ? " counter\n" : family.kind == Kind::Gauge ? " gauge\n" : " histogram\n";
    for (const auto& [labels, series] : family.series) {
      switch (family.kind) {
        case Kind::Counter:
          // Each sample is read by itself while updates go on, so the text is not a snapshot of
          // one moment across series.
          sample_line(out, name, labels, std::to_string(series->value.load(std::memory_order_relaxed)));
          break;
        case Kind::Gauge:
          sample_line(out, name, labels,
                      prometheus_number(std::bit_cast<double>(series->bits.load(std::memory_order_relaxed))));
          break;
        case Kind::Histogram: series->render_histogram(out, name, labels); break;
      }
    }
    ++fit;
  }
  return out;
}

}  // namespace zelto::metrics_exporters::trelix
