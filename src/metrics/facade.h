#pragma once
// The process-wide metrics facade: code that records metrics by name and
// labels (rather than through static handles) goes through whichever
// recorder is installed here. One recorder may be installed per process; a
// thread may also set a recorder of its own for a scope. With none, updates
// are discarded.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::metrics::facade {

enum class Unit : std::uint8_t {
  Count,
  Percent,
  Seconds,
  Milliseconds,
  Microseconds,
  Nanoseconds,
  Tebibytes,
  Gibibytes,
  Mebibytes,
  Kibibytes,
  Bytes,
  TerabitsPerSecond,
  GigabitsPerSecond,
  MegabitsPerSecond,
  KilobitsPerSecond,
  BitsPerSecond,
  CountPerSecond,
};

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

struct Label {
  std::string key;
  std::string value;
  friend bool operator==(const Label&, const Label&) = default;
};

struct Key {
  std::string name;
  std::vector<Label> labels;
  friend bool operator==(const Key&, const Key&) = default;
};

struct KeyHasher {
  std::size_t operator()(const Key& k) const noexcept;
};

// Call-site metadata.
struct Metadata {
  std::string_view target;
  Level level = Level::Info;
  std::optional<std::string_view> module_path;
};

struct CounterFn {
  virtual ~CounterFn() = default;
  virtual void increment(std::uint64_t amount) = 0;
  virtual void absolute(std::uint64_t value) = 0;
};
struct GaugeFn {
  virtual ~GaugeFn() = default;
  virtual void increment(double amount) = 0;
  virtual void decrement(double amount) = 0;
  virtual void set(double value) = 0;
};
struct HistogramFn {
  virtual ~HistogramFn() = default;
  virtual void record(double value) = 0;
};

// Handles; a default-constructed one discards its updates.
class Counter {
 public:
  Counter() = default;
  explicit Counter(std::shared_ptr<CounterFn> fn) : fn_(std::move(fn)) {}
  void increment(std::uint64_t amount) const {
    if (fn_) fn_->increment(amount);
  }
  void absolute(std::uint64_t value) const {
    if (fn_) fn_->absolute(value);
  }
  const std::shared_ptr<CounterFn>& inner() const noexcept { return fn_; }

 private:
  std::shared_ptr<CounterFn> fn_;
};

class Gauge {
 public:
  Gauge() = default;
  explicit Gauge(std::shared_ptr<GaugeFn> fn) : fn_(std::move(fn)) {}
  void increment(double v) const {
    if (fn_) fn_->increment(v);
  }
  void decrement(double v) const {
    if (fn_) fn_->decrement(v);
  }
  void set(double v) const {
    if (fn_) fn_->set(v);
  }
  const std::shared_ptr<GaugeFn>& inner() const noexcept { return fn_; }

 private:
  std::shared_ptr<GaugeFn> fn_;
};

class Histogram {
 public:
  Histogram() = default;
  explicit Histogram(std::shared_ptr<HistogramFn> fn) : fn_(std::move(fn)) {}
  void record(double v) const {
    if (fn_) fn_->record(v);
  }
  const std::shared_ptr<HistogramFn>& inner() const noexcept { return fn_; }

 private:
  std::shared_ptr<HistogramFn> fn_;
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void describe_counter(std::string_view name, std::optional<Unit> unit, std::string_view description) = 0;
  virtual void describe_gauge(std::string_view name, std::optional<Unit> unit, std::string_view description) = 0;
  virtual void describe_histogram(std::string_view name, std::optional<Unit> unit,
                                  std::string_view description) = 0;
  virtual Counter register_counter(const Key& key, const Metadata& metadata) = 0;
  virtual Gauge register_gauge(const Key& key, const Metadata& metadata) = 0;
  virtual Histogram register_histogram(const Key& key, const Metadata& metadata) = 0;
};

struct SetRecorderError {
  static constexpr std::string_view message() noexcept {
    return "attempted to set a recorder after the metrics system was already initialized";
  }
};

// Installs the process-wide recorder; it then lives until the process ends.
// Refused (and `recorder` dropped) when one is already installed.
std::expected<void, SetRecorderError> set_global_recorder(std::unique_ptr<Recorder> recorder);
Recorder* global_recorder() noexcept;

// The calling thread's recorder while the guard lives (nests).
class LocalRecorderGuard {
 public:
  explicit LocalRecorderGuard(Recorder& recorder) noexcept;
  ~LocalRecorderGuard();
  LocalRecorderGuard(const LocalRecorderGuard&) = delete;
  LocalRecorderGuard& operator=(const LocalRecorderGuard&) = delete;

 private:
  Recorder* previous_;
};

// The thread's recorder, else the process-wide one, else none.
Recorder* current_recorder() noexcept;

// Call-site helpers over the current recorder.
void describe_counter(std::string_view name, std::optional<Unit> unit, std::string_view description);
void describe_gauge(std::string_view name, std::optional<Unit> unit, std::string_view description);
void describe_histogram(std::string_view name, std::optional<Unit> unit, std::string_view description);
Counter counter(const Key& key, const Metadata& metadata);
Gauge gauge(const Key& key, const Metadata& metadata);
Histogram histogram(const Key& key, const Metadata& metadata);

}  // namespace zelto::metrics::facade
