/*
 * Converts levels to and from text, and derives the description of a labelled metric from its
 * parent's.
 */
#include "metrics/metadata.h"

namespace zelto::metrics {

std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "info";
}

std::expected<Level, ParseLevelError> parse_level(std::string_view text) noexcept {
  // Only the two listed spellings match: "Trace" or "trace " gives an error.
  if (text == "trace" || text == "TRACE") return Level::Trace;
  if (text == "debug" || text == "DEBUG") return Level::Debug;
  if (text == "info" || text == "INFO") return Level::Info;
  return std::unexpected(ParseLevelError{});
}

MetricInfo labelled_info(const MetricInfo& parent, std::vector<Label> labels) {
  return MetricInfo(parent.key.with_labels(std::move(labels)), parent.description, parent.module_path, 1,
                    parent.level, parent.unit);
}

}  // namespace zelto::metrics
