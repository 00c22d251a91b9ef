#pragma once
// What describes a metric: its level, unit and `MetricInfo`.
#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

#include "metrics/key.h"

namespace zelto::metrics {

// Importance of a metric; an exporter passes on metrics whose level is at
// least its own.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2 };

// "trace", "debug", "info".
std::string_view level_text(Level level) noexcept;

struct ParseLevelError {
  static constexpr std::string_view message() noexcept {
    return "provided string was not `info`, `debug` or `trace`";
  }
  static constexpr std::string_view debug() noexcept { return "ParseLevelError"; }
  static constexpr std::string_view description() noexcept { return "failed to parse Level"; }
  friend bool operator==(ParseLevelError, ParseLevelError) = default;
};

// Exactly "trace"/"TRACE", "debug"/"DEBUG" or "info"/"INFO".
std::expected<Level, ParseLevelError> parse_level(std::string_view text) noexcept;

// A level that exporters read and change without locking.
class AtomicLevel {
 public:
  constexpr explicit AtomicLevel(Level level) noexcept : v_(static_cast<std::uint8_t>(level)) {}
  Level load(std::memory_order order = std::memory_order_relaxed) const noexcept {
    return static_cast<Level>(v_.load(order));
  }
  void store(Level level, std::memory_order order = std::memory_order_relaxed) noexcept {
    v_.store(static_cast<std::uint8_t>(level), order);
  }

 private:
  std::atomic<std::uint8_t> v_;
};

enum class MetricUnit : std::uint8_t {
  Count = 0,  // also unitless values
  CountPerSecond = 1,
  Percent = 2,
  Seconds = 3,
  Bytes = 4,
  BitsPerSecond = 5,
};

// The description of one metric, shared by its handles and registry entries.
struct MetricInfo {
  // A statically declared metric: every text is static, not collectable.
  constexpr MetricInfo(static_tag_t, std::string_view name, std::string_view description_text,
                       std::string_view module, Level lvl, MetricUnit u) noexcept
      : key(kStatic, name),
        description(kStatic, description_text),
        module_path(kStatic, module),
        collectable(0),
        level(lvl),
        unit(u) {}
  MetricInfo(Key k, ArcStr description_text, ArcStr module, std::uint8_t is_collectable, Level lvl,
             MetricUnit u)
      : key(std::move(k)),
        description(std::move(description_text)),
        module_path(std::move(module)),
        collectable(is_collectable),
        level(lvl),
        unit(u) {}

  Key key;
  ArcStr description;
  ArcStr module_path;
  std::uint8_t collectable;  // 1: a registry may drop it when it goes stale
  Level level;
  MetricUnit unit;

  friend bool operator==(const MetricInfo&, const MetricInfo&) = default;
};

// The collectable description of a labelled variant of `parent`.
MetricInfo labelled_info(const MetricInfo& parent, std::vector<Label> labels);

}  // namespace zelto::metrics
