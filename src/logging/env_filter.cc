/*
 * Turns filter text into a list of directives and decides from it whether an event passes. Both
 * parsers cut the text at commas and hand each piece to parse_directive; one stops at the first
 * bad piece, the other drops it. add_directive keeps one directive per target and refreshes a
 * cached maximum, which enabled tests before it searches the list for the longest matching target.
 * to_string writes the list back in its stored order.
 */
#include "logging/env_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "logging/text.h"

namespace zelto::logging {

namespace {

using detail::trim;

// tolower gets each byte as unsigned char, since a negative char would be undefined behaviour.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Empty optional for "off"; nothing at all when the text is no level.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  // Each number is both the digit accepted in place of the name and the Level value it is cast to:
  // "warn", "WARN" and "2" all give Level::Warn.
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 4}, {"trace", 5},
  };
  for (auto [name, n] : kNames) {
    if (iequals(text, name) || (text.size() == 1 && text[0] == static_cast<char>('0' + n))) {
      // Made in place: copying an empty std::optional<Level> in would copy its unset level byte, of
      // which g++ warns (-Wmaybe-uninitialized).
      if (n == 0) return std::optional<std::optional<Level>>(std::in_place);
      return std::optional<Level>(static_cast<Level>(n));
    }
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// Whether `prefix` begins `text`. Every event's target is matched against every directive's, and
// most differ at once: their first bytes are compared before the call that compares the rest.
bool prefix_of(std::string_view prefix, std::string_view text) noexcept {
  if (prefix.size() > text.size()) return false;
  if (prefix.empty()) return true;
  return prefix[0] == text[0] && std::char_traits<char>::compare(prefix.data(), text.data(), prefix.size()) == 0;
}

}  // namespace

std::expected<EnvFilter::Directive, std::string> EnvFilter::parse_directive(std::string_view text) {
  text = trim(text);
  auto fail = [&] { return std::unexpected(fmt::format("invalid filter directive `{}`", text)); };
  if (text.empty()) return fail();
  auto eq = text.find('=');
  if (eq == std::string_view::npos) {
    // The level is tried before the target, so a lone "info" or "3" sets the default and does not
    // name a target.
    if (auto level = parse_level(text)) return Directive{std::nullopt, *level};
    if (!valid_target(text)) return fail();
    return Directive{std::string(text), Level::Trace};
  }
  std::string_view target = trim(text.substr(0, eq));
  auto level = parse_level(trim(text.substr(eq + 1)));
  // Only the first '=' splits, so "a=b=info" fails here: "b=info" is no level.
  if (!level || !valid_target(target)) return fail();
  return Directive{std::string(target), *level};
}

std::expected<EnvFilter, std::string> EnvFilter::parse(std::string_view text) {
  EnvFilter filter;
  // Blank text is accepted as a filter without directives; the loop below would refuse it as an
  // empty piece.
  if (trim(text).empty()) return filter;
  std::size_t start = 0;
  // With <=, a trailing comma yields one last empty piece, so "info," is refused just as
  // "info,,debug" is.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    auto directive = parse_directive(piece);
    if (!directive) return std::unexpected(directive.error());
    filter.add_directive(std::move(*directive));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

EnvFilter EnvFilter::parse_lenient(std::string_view text) {
  EnvFilter filter;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto directive = parse_directive(piece)) filter.add_directive(std::move(*directive));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

void EnvFilter::add_directive(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return d.target == directive.target; });
  if (same != directives_.end()) {
    *same = std::move(directive);
  } else {
    directives_.push_back(std::move(directive));
  }
  // Recomputed over the whole list because a replacement can lower the maximum: after
  // "zelto=debug", adding "zelto=off" takes it from 4 to 0.
  const auto most = max_level();
  passes_up_to_ = most ? static_cast<std::uint8_t>(*most) : 0;
}

bool EnvFilter::enabled(Level level, std::string_view target) const noexcept {
  if (static_cast<std::uint8_t>(level) > passes_up_to_) return false;
  const Directive* best = nullptr;
  const Directive* fallback = nullptr;
  for (const auto& d : directives_) {
    if (!d.target) {
      fallback = &d;
    } else if (prefix_of(*d.target, target) && (best == nullptr || d.target->size() > best->target->size())) {
      best = &d;
    }
  }
  const Directive* chosen = best != nullptr ? best : fallback;
  // When directives exist but none matches and there is no default, even an error is refused.
  if (chosen == nullptr) return directives_.empty() && level == Level::Error;
  return chosen->level && static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(*chosen->level);
}

std::optional<Level> EnvFilter::max_level() const noexcept {
  if (directives_.empty()) return Level::Error;
  std::optional<Level> max;
  bool has_default = false;
  for (const auto& d : directives_) {
    if (!d.target) has_default = true;
    // A directive that is off adds nothing, so "info,zelto=off" gives Info.
    if (d.level && (!max || *d.level > *max)) max = d.level;
  }
  // Targets without a directive of their own pass nothing when no default exists.
  (void)has_default;
  return max;
}

std::string EnvFilter::to_string() const {
  std::string out;
  for (const auto& d : directives_) {
    if (!out.empty()) out += ',';
    // A bare target was stored with Level::Trace, so "zelto_core" comes out as "zelto_core=trace".
    std::string level = d.level ? std::string(level_name(*d.level)) : "OFF";
    std::transform(level.begin(), level.end(), level.begin(), [](unsigned char c) { return std::tolower(c); });
    if (d.target) {
      out += *d.target;
      out += '=';
    }
    out += level;
  }
  return out;
}

}  // namespace zelto::logging
