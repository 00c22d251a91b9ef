// Directive filters: "info", "zelto_sync=debug,zelto_sync::noisy=off", ...
//
// A directive is a level ("debug", "off"), a target ("zelto_core", meaning every level), or
// target=level. An event passes when its level is at least as severe as the level of the most
// specific directive whose target is a prefix of the event's target, or of the directive
// without a target when none matches; a filter without directives passes ERROR only. A later
// directive for the same target replaces the earlier one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log.h"

namespace zelto::logging {

class EnvFilter {
 public:
  struct Directive {
    std::optional<std::string> target;
    // Empty: off.
    std::optional<Level> level;
    bool operator==(const Directive&) const = default;
  };

  EnvFilter() = default;

  // Every directive must parse; the error names the first that does not.
  static std::expected<EnvFilter, std::string> parse(std::string_view text);
  // Directives that do not parse are left out.
  static EnvFilter parse_lenient(std::string_view text);
  static std::expected<Directive, std::string> parse_directive(std::string_view text);

  void add_directive(Directive directive);
  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through; empty when all are off.
  std::optional<Level> max_level() const noexcept;
  const std::vector<Directive>& directives() const noexcept { return directives_; }

  // The directives as text, comma-separated, in a form parse() reads back.
  std::string to_string() const;

 private:
  std::vector<Directive> directives_;
  // max_level() as a number (0 when all are off), kept as directives come: an event more verbose
  // than every directive is refused without a look at them.
  std::uint8_t passes_up_to_ = static_cast<std::uint8_t>(Level::Error);
};

}  // namespace zelto::logging
