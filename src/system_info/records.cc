/*
 * Converts stored system information records to and from CBOR, and instants to and from their text
 * form. Writing puts out the fields in a fixed order; reading takes them in any order, skips
 * unknown keys, and refuses duplicates and missing required fields. The readers share one map
 * walker that hands each value to a callback, and the first error ends the whole read. Both public
 * readers demand that nothing follows the record. Sync scope entries keep their instant as text,
 * so they depend on the two datetime functions agreeing.
 */
#include "system_info/records.h"

#include <fmt/format.h>

#include "cbor/reader.h"
#include "cbor/writer.h"
#include "types/value/value_cbor.h"

namespace zelto::system_info {

namespace {

using cbor::Reader;

// Accepts ASCII digits alone, whatever the locale. Empty text is refused, so a field cannot pass
// by being absent.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that all_digits has accepted, of at most nine digits: 999999999 still fits a 32-bit
// int, ten digits may not.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Walks the entries of the map whose head was just read: `on_entry(key text, reader)` reads or
// skips the value; a key that is not text has its value skipped.
template <class F>
std::expected<void, cbor::Error> each_entry(Reader& r, const cbor::Item& head, F&& on_entry) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a map"));
  // The reader closes every map, definite or not, with an End item: read up to it, so that
  // what follows the map starts where the map ends.
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(key.error());
    if (key->type == cbor::Type::End) break;
    if (key->type != cbor::Type::Text || key->indefinite) {
      // Two skips are needed: first what is left of the key itself, which may be an array or a
      // text in chunks, then its value. Without the second, the value would be taken for the next
      // key.
      if (auto s = r.skip_rest(*key); !s) return s;
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    const std::string_view name(reinterpret_cast<const char*>(key->data.data()), key->data.size());
    // The callback must consume exactly one value. Reading more or less would put the walk out of
    // step, with values taken for keys.
    if (auto done = on_entry(name, r); !done) return done;
  }
  return {};
}

std::expected<SyncScopeSetBy, cbor::Error> set_by_from_name(std::string_view name) {
  // Compares against set_by_name, so writing and reading share one table of names.
  for (auto by : {SyncScopeSetBy::Startup, SyncScopeSetBy::Sdk, SyncScopeSetBy::AlterSystem}) {
    if (set_by_name(by) == name) return by;
  }
  return std::unexpected(cbor::custom("unknown variant `" + std::string(name) + "`, expected one of `startup`, `sdk`, `alter_system`"));
}

std::expected<SyncScopeSetBy, cbor::Error> read_set_by(Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  if (head->type == cbor::Type::Text && !head->indefinite) {
    return set_by_from_name(std::string_view(reinterpret_cast<const char*>(head->data.data()), head->data.size()));
  }
  if (head->type == cbor::Type::Unsigned) {
    // An index is cast straight to the enum, which makes the enumerators' numbers part of the
    // accepted format. The test keeps the cast within 0 to 2.
    if (head->arg > 2) return std::unexpected(cbor::invalid_value(fmt::format("integer `{}`", head->arg), "variant index 0 <= i < 3"));
    return static_cast<SyncScopeSetBy>(head->arg);
  }
  if (head->type == cbor::Type::Map && !head->indefinite && head->arg == 1) {
    auto name = r.read_text();
    if (!name) return std::unexpected(name.error());
    auto by = set_by_from_name(*name);
    if (!by) return by;
    if (auto s = r.skip(); !s) return std::unexpected(s.error());
    return by;
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(*head), "a set_by variant"));
}

std::expected<SyncScopeEntry, cbor::Error> read_entry(Reader& r, const cbor::Item& head) {
  // The optionals also record which fields have been seen: a second "scope" finds the first one
  // set and is refused, and one still empty after the walk is a missing field.
  std::optional<types::SyncScope> scope;
  std::optional<DateTimeNs> set_at;
  std::optional<SyncScopeSetBy> set_by;
  auto walked = each_entry(r, head, [&](std::string_view name, Reader& in) -> std::expected<void, cbor::Error> {
    if (name == "scope") {
      if (scope) return std::unexpected(cbor::duplicate_field("scope"));
      auto text = in.read_text_owned();
      if (!text) return std::unexpected(text.error());
      auto parsed = types::parse_sync_scope(*text);
      if (!parsed) return std::unexpected(cbor::custom(parsed.error().to_string()));
      scope = *parsed;
    } else if (name == "set_at") {
      if (set_at) return std::unexpected(cbor::duplicate_field("set_at"));
      auto text = in.read_text_owned();
      if (!text) return std::unexpected(text.error());
      set_at = parse_datetime_text(*text);
      if (!set_at) return std::unexpected(cbor::custom("input contains invalid characters: `" + *text + "`"));
    } else if (name == "set_by") {
      if (set_by) return std::unexpected(cbor::duplicate_field("set_by"));
      auto by = read_set_by(in);
      if (!by) return std::unexpected(by.error());
      set_by = *by;
    } else if (auto s = in.skip(); !s) {
      return s;
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  if (!scope) return std::unexpected(cbor::missing_field("scope"));
  if (!set_at) return std::unexpected(cbor::missing_field("set_at"));
  if (!set_by) return std::unexpected(cbor::missing_field("set_by"));
  return SyncScopeEntry{*scope, *set_at, *set_by};
}

}  // namespace

std::string datetime_text(DateTimeNs at) {
  // Rounds down and not towards zero, which matters before 1970: one nanosecond before the epoch
  // belongs to 1969-12-31 and prints as 23:59:59.999999999, with no negative part.
  const auto days = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd(days);
  const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(at - days));
  const auto nanos = (at - std::chrono::floor<std::chrono::seconds>(at)).count();
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // The fraction takes the shortest of no, three, six or nine digits that loses nothing: 500000000
  // prints as ".500", 1500000 as ".001500" and 1 as ".000000001".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

std::optional<DateTimeNs> parse_datetime_text(std::string_view t) {
  // Nineteen characters of date and time and at least one of zone make 20. The length is tested
  // first because the fixed positions after it are read without further checks.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  // The starts of year, month, day, hour, minute and second; the year has four digits, the others
  // two.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{11}, std::size_t{14}, std::size_t{17}}) {
    const std::size_t len = at == 0 ? 4 : 2;
    if (!all_digits(t.substr(at, len))) return std::nullopt;
  }
  // The zone: "Z", or an offset "+hh:mm" / "-hh:mm" that the instant is moved back by.
  std::chrono::minutes offset{0};
  std::size_t zone_len = 1;
  if (t.back() != 'Z') {
    zone_len = 6;
    // With an offset the shortest text is 19 + 6 = 25 characters, so the zone cannot overlap the
    // seconds.
    if (t.size() < 25) return std::nullopt;
    const std::string_view zone = t.substr(t.size() - 6);
    if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || !all_digits(zone.substr(1, 2)) ||
        !all_digits(zone.substr(4, 2))) {
      return std::nullopt;
    }
    const int zh = number(zone.substr(1, 2));
    const int zm = number(zone.substr(4, 2));
    if (zh > 23 || zm > 59) return std::nullopt;
    // The sign covers hours and minutes together: "-01:30" is -90 minutes. As the offset is
    // subtracted at the end, 12:00 at "+02:00" becomes 10:00 in UTC.
    offset = std::chrono::minutes((zone[0] == '-' ? -1 : 1) * (zh * 60 + zm));
  }
  const std::chrono::year_month_day ymd{std::chrono::year(number(t.substr(0, 4))),
                                        std::chrono::month(static_cast<unsigned>(number(t.substr(5, 2)))),
                                        std::chrono::day(static_cast<unsigned>(number(t.substr(8, 2))))};
  const int h = number(t.substr(11, 2));
  const int m = number(t.substr(14, 2));
  const int s = number(t.substr(17, 2));
  // The calendar check refuses days such as 30 February, and a leap second written as 60 is
  // refused as well.
  if (!ymd.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  std::int64_t nanos = 0;
  // Whatever stands between the seconds and the zone: either nothing, or a dot with one to nine
  // digits.
  const std::string_view rest = t.substr(19, t.size() - 19 - zone_len);
  if (!rest.empty()) {
    if (rest.front() != '.' || rest.size() < 2 || rest.size() > 10 || !all_digits(rest.substr(1))) return std::nullopt;
    const auto digits = rest.substr(1);
    nanos = number(digits);
    // Scales the digits up to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500000000.
    for (std::size_t i = digits.size(); i < 9; ++i) nanos *= 10;
  }
  return DateTimeNs(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(m) +
         std::chrono::seconds(s) + std::chrono::nanoseconds(nanos) - offset;
}

std::vector<std::uint8_t> to_cbor(const LocalSubscriptionEntry& entry) {
  cbor::Writer w;
  w.map(2);
  w.text("query");
  w.text(entry.query);
  w.text("params");
  // Both keys are written in either case; absent parameters become an explicit null.
  if (entry.params) {
    types::write_cbor(w, *entry.params);
  } else {
    w.null();
  }
  return w.take();
}

std::expected<LocalSubscriptionEntry, cbor::Error> local_subscription_from_cbor(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  std::optional<std::string> query;
  // A flag of its own, because a null leaves `params` empty and a second "params" after it would
  // otherwise go unnoticed.
  bool params_seen = false;
  std::optional<types::Value> params;
  auto walked = each_entry(r, *head, [&](std::string_view name, Reader& in) -> std::expected<void, cbor::Error> {
    if (name == "query") {
      if (query) return std::unexpected(cbor::duplicate_field("query"));
      auto text = in.read_text_owned();
      if (!text) return std::unexpected(text.error());
      query = std::move(*text);
    } else if (name == "params") {
      if (params_seen) return std::unexpected(cbor::duplicate_field("params"));
      params_seen = true;
      auto value = types::read_cbor(in);
      if (!value) return std::unexpected(value.error());
      // Null reads back as no parameters, the same result as when the key is missing. Parameters
      // holding a null value therefore come back as absent.
      if (!value->is_null()) params = std::move(*value);
    } else if (auto s = in.skip(); !s) {
      return s;
    }
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Bytes after the map make the record invalid, even when the map itself was complete.
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  if (!query) return std::unexpected(cbor::missing_field("query"));
  return LocalSubscriptionEntry{std::move(*query), std::move(params)};
}

// These names are written into stored records and matched when reading, so changing one makes
// older records unreadable. The return after the switch answers for a value outside the enum.
std::string_view set_by_name(SyncScopeSetBy by) noexcept {
  switch (by) {
    case SyncScopeSetBy::Startup: return "startup";
    case SyncScopeSetBy::Sdk: return "sdk";
    case SyncScopeSetBy::AlterSystem: return "alter_system";
  }
  return "startup";
}

std::vector<std::uint8_t> to_cbor(const SyncScopeEntries& entries) {
  cbor::Writer w;
  w.array(entries.size());
  for (const auto& e : entries) {
    // The count is written ahead of the entries, so it has to match the number of key and value
    // pairs that follow.
    w.map(3);
    w.text("scope");
    w.text(types::sync_scope_name(e.scope));
    w.text("set_at");
    w.text(datetime_text(e.set_at));
    w.text("set_by");
    w.text(set_by_name(e.set_by));
  }
  return w.take();
}

std::expected<SyncScopeEntries, cbor::Error> sync_scope_entries_from_cbor(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  if (head->type != cbor::Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(*head), "a sequence"));
  SyncScopeEntries out;
  for (;;) {
    auto item = r.next();
    if (!item) return std::unexpected(item.error());
    if (item->type == cbor::Type::End) break;
    // The head of the entry has already been taken from the reader to look for the end of the
    // array, so it is passed along; read_entry could not read it again.
    auto entry = read_entry(r, *item);
    if (!entry) return std::unexpected(entry.error());
    out.push_back(*entry);
  }
  if (auto f = r.finish(); !f) return std::unexpected(f.error());
  return out;
}

// Uses the same three field names and texts as the CBOR form, so both show an entry alike.
types::Value to_json_value(const SyncScopeEntry& entry) {
  return types::Value::object({{"scope", types::Value(std::string(types::sync_scope_name(entry.scope)))},
                               {"set_at", types::Value(datetime_text(entry.set_at))},
                               {"set_by", types::Value(std::string(set_by_name(entry.set_by)))}});
}

}  // namespace zelto::system_info
