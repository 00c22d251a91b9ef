/*
 * Turns metric flushes into the lines of the metrics files and parses the list of quantiles they
 * report. The counter, gauge and histogram functions each work out their current, delta and
 * summary texts and pass them to `row`, which sends every column through `field` for quoting.
 * `header_row` names the same eight columns in the same order, so the two must change together.
 * Histograms also need a sketch, which `Summaries` keeps for each key.
 */
#include "metrics_exporters/onfile/record.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

namespace zelto::metrics_exporters::onfile {
namespace {

// Tells whether a white-space character starts at byte `i`, which must be inside `s`, and puts its
// length in bytes into `len`.
bool unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return true;
  // The non-ASCII white space: U+0085, U+00A0, U+1680, U+2000-200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000.
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  // `substr` stops at the end of the text, so a sequence cut short there compares unequal and
  // nothing is read past the end.
  for (std::string_view seq : {"\xc2\x85", "\xc2\xa0"}) {
    if (at(seq)) return len = 2, true;
  }
  for (std::string_view seq : {"\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    if (at(seq)) return len = 3, true;
  }
  // U+2000 to U+200A differ only in their third byte, 0x80 to 0x8a. The zero-width space U+200B,
  // ending in 0x8b, is not trimmed.
  if (i + 2 < s.size() && at("\xe2\x80") && static_cast<unsigned char>(s[i + 2]) >= 0x80 &&
      static_cast<unsigned char>(s[i + 2]) <= 0x8a) {
    return len = 3, true;
  }
  return false;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t len = 0;
  while (!s.empty() && unicode_space(s, 0, len)) s.remove_prefix(len);
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    // The length of the last character isn't known from behind, so one, two and three bytes are
    // tried. `len == back` demands that the space reaches the end: in "0 5" the try at two bytes
    // finds a space of length 1, and the 5 stays.
    for (std::size_t back : {1u, 2u, 3u}) {
      if (s.size() >= back && unicode_space(s, s.size() - back, len) && len == back) {
        s.remove_suffix(back);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// Accepts a number only if it uses up the whole text: "0.5x" gives nothing, as does a value out of
// double's range. `from_chars` ignores the locale but takes no leading plus, so one is removed
// first.
std::optional<double> parse_float(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// Quotes only text that holds a TAB, a line end or the quote character, and doubles quotes inside
// it: o'hara becomes 'o''hara'. Without this such a key would split or shift the columns.
void field(std::string& out, std::string_view text, char quote, bool first = false) {
  if (!first) out.push_back('\t');
  if (text.find_first_of(std::string{'\t', '\n', '\r', quote}) == std::string_view::npos) {
    out += text;
    return;
  }
  out.push_back(quote);
  for (char c : text) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
}

std::string row(std::string_view timestamp, metrics::Level level, std::string_view kind, const metrics::Key& key,
                std::uint64_t updates, std::string_view current, std::string_view delta, std::string_view summary) {
  std::string out;
  field(out, timestamp, '\'', true);
  field(out, metrics::level_text(level), '\'');
  field(out, kind, '\'');
  field(out, key.to_string(), '\'');
  field(out, std::to_string(updates), '\'');
  field(out, current, '\'');
  field(out, delta, '\'');
  field(out, summary, '\'');
  out.push_back('\n');
  return out;
}

}  // namespace

// Splits at commas and trims each piece, so "0, 0.5 ,1" gives three values, with order and
// duplicates kept. One bad piece refuses the whole list, and so does a trailing comma, which
// leaves an empty last piece. A list that is returned has at least one value.
std::expected<Quantiles, ParseQuantilesError> Quantiles::from_str(std::string_view text) {
  Quantiles out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = trim_unicode(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    auto v = parse_float(piece);
    // Written as a negated range test so that NaN, which fails both comparisons, is refused too.
    if (!v || !(*v >= 0.0 && *v <= 1.0)) return std::unexpected(ParseQuantilesError{});
    out.values.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Writes the quantile as a percentage without its point: 0.5 gives "p50" and 0.125, through 12.5,
// gives "p125".
std::string quantile_label(double q) {
  if (q == 0.0) return "min";
  if (q == 1.0) return "max";
  // Fixed notation spells out every leading zero, so a quantile near 1e-300 needs about 300
  // characters.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, q * 100.0, std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  std::string out = "p";
  for (char c : text) {
    if (c != '.') out.push_back(c);
  }
  return out;
}

std::string three_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.3f}", v);
}

// A quantile without a value, as from an empty sample, still prints as NaN, so the entry keeps its
// place in the row.
std::string three_decimal(std::optional<double> v) { return v ? three_decimal(*v) : "NaN"; }

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // Rounds down rather than towards zero, so the nanoseconds are not negative before 1970 either:
  // -0.5 s becomes -1 s and 500,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Uses the shortest of 0, 3, 6 or 9 digits that loses nothing: 500 ms gives ".500", 1,500 µs
  // gives ".001500".
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    out += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    out += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    out += fmt::format(".{:09}", nanos);
  }
  const long offset = tm.tm_gmtoff;
  // Splits the offset without its sign, which would otherwise show up in both parts: -12600 s
  // gives "-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  return out;
}

DDSketch& Summaries::get_or_insert(const metrics::Key& key) {
  auto it = sketches_.find(key);
  // The sketch is built when its key first appears and then reused, which lets a histogram's
  // summary cover more than one flush.
  if (it == sketches_.end()) it = sketches_.emplace(key, DDSketch(alpha_, max_buckets_, min_value_)).first;
  return it->second;
}

std::string header_row() {
  std::string out;
  bool first = true;
  for (std::string_view name : {"timestamp", "level", "kind", "key", "updates", "current", "delta", "summary"}) {
    // Names a different quote character than the rows do, but none of these names needs quoting,
    // so one reader setting fits the whole file.
    field(out, name, '"', first);
    first = false;
  }
  out.push_back('\n');
  return out;
}

// A counter's summary is its value again. Going from 40 to 45 in two increments gives updates 2,
// current 45, delta 5, summary 45.
std::string counter_row(const metrics::MetricsCounterFlush& f, metrics::Level level, std::string_view timestamp) {
  const std::string value = std::to_string(f.value);
  return row(timestamp, level, "counter", f.info->key, f.updates - f.previous_updates, value,
             std::to_string(f.value - f.previous_value), value);
}

std::string gauge_row(const metrics::MetricsGaugeFlush& f, metrics::Level level, std::string_view timestamp) {
  const std::string value = three_decimal(f.value);
  return row(timestamp, level, "gauge", f.info->key, f.updates - f.previous_updates, value,
             three_decimal(f.value - f.previous_value), value);
}

// Builds three lists with the same quantiles: plain labels from this flush's sample, "d" labels
// for the change from the previous one, "s" labels from the sketch. Each entry ends in a space, so
// the closing figures follow directly.
std::string histogram_row(const metrics::MetricsHistogramFlush& f, const DDSketch& summary, metrics::Level level,
                          const Quantiles& quantiles, std::string_view timestamp) {
  const auto& cur = f.sample;
  const auto& prev = f.previous;
  std::string current, delta, sums;
  for (double q : quantiles.values) {
    const std::string label = quantile_label(q);
    current += label + ":" + three_decimal(cur.quantile(q)) + " ";
    delta += "d" + label + ":" + three_decimal(f.delta_quantile(q)) + " ";
    sums += "s" + label + ":" + three_decimal(summary.quantile(q)) + " ";
  }
  current += "count:" + std::to_string(cur.count) + " sum:" + three_decimal(cur.sum) + " abs_max:" +
             three_decimal(cur.max) + " sample_rate:" + three_decimal(cur.sample_rate);
  // Counts run on from flush to flush, so their difference is the number of new values: 4 after 3
  // gives dcount:1, and the same 1 in the updates column.
  delta += "dcount:" + std::to_string(cur.count - prev.count) + " dsum:" + three_decimal(cur.sum - prev.sum) +
           " dabs_max:" + three_decimal(cur.max - prev.max) +
           " dsample_rate:" + three_decimal(cur.sample_rate - prev.sample_rate);
  sums += "scount:" + std::to_string(summary.count());
  return row(timestamp, level, "histogram", f.info->key, cur.count - prev.count, current, delta, sums);
}

}  // namespace zelto::metrics_exporters::onfile
