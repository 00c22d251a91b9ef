#include "crdt/causal/summary.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/causal/hlc.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "types/value/json_item.h"

namespace zelto::crdt {

namespace {

// Up to this many actors, contains() scans instead of searching.
constexpr std::size_t kScanLimit = 8;

}  // namespace

Summary::Summary(std::initializer_list<std::pair<const ActorId, std::uint64_t>> entries) {
  for (const auto& [a, c] : entries) entries_.insert_or_assign(a, c);
}

std::optional<std::uint64_t> Summary::get(const ActorId& actor) const {
  auto it = entries_.find(actor);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool Summary::contains(const Dot& dot) const {
  // Merges ask this for every dot they meet, and summaries mostly hold a few actors: then a scan
  // comparing whole ids for equality beats a search that orders them byte by byte.
  if (entries_.size() <= kScanLimit) {
    for (const auto& [actor, counter] : entries_) {
      if (actor == dot.actor) return counter >= dot.counter;
    }
    return false;
  }
  auto it = entries_.find(dot.actor);
  return it != entries_.end() && it->second >= dot.counter;
}

std::optional<std::uint64_t> Summary::max_counter() const {
  if (entries_.empty()) return std::nullopt;
  std::uint64_t m = 0;
  for (const auto& [a, c] : entries_) m = std::max(m, c);
  return m;
}

std::uint64_t Summary::inc(const ActorId& actor) {
  if (auto m = max_counter()) g_clock().observe(*m);
  auto [it, inserted] = entries_.try_emplace(actor, 0);
  // One past the actor's own counter. That counter may have come from a peer, so its end is
  // outside data: it stays at the maximum (the write gets a dot peers may take as seen) rather
  // than wrap or end the process.
  auto after_own = [&] {
    if (it->second == ~std::uint64_t{0}) {
      ZLOG_ERROR("zelto::crdt::summary", "Timestamp overflow");
      return it->second;
    }
    return it->second + 1;
  };
  std::uint64_t next;
  if (mode_ == ClockMode::Hybrid) {
    next = g_clock().next();
    // The clock does not adopt a counter too far ahead of the wall clock, but the actor's own
    // counter must still grow.
    if (next <= it->second) next = after_own();
  } else {
    next = after_own();
  }
  it->second = next;
  return next;
}

void Summary::observe() const {
  if (auto m = max_counter()) g_clock().observe(*m);
}

bool Summary::raise(const ActorId& actor, std::uint64_t counter) {
  auto [it, inserted] = entries_.try_emplace(actor, counter);
  if (inserted) return true;
  if (it->second < counter) {
    it->second = counter;
    return true;
  }
  return false;
}

bool Summary::merge(const Summary& other) {
  bool changed = false;
  for (const auto& [a, c] : other.entries_) changed = raise(a, c) || changed;
  return changed;
}

PartialOrdering Summary::partial_cmp(const Summary& other) const {
  const Summary& l = *this;
  const Summary& r = other;
  if (l.size() > r.size()) {
    auto rev = r.partial_cmp(l);
    if (!rev) return std::nullopt;
    if (*rev == std::weak_ordering::less) return std::weak_ordering::greater;
    if (*rev == std::weak_ordering::greater) return std::weak_ordering::less;
    return rev;
  }
  if (l.empty()) return r.empty() ? std::weak_ordering::equivalent : std::weak_ordering::less;
  std::weak_ordering d = std::weak_ordering::equivalent;
  for (const auto& [a, c] : l.entries_) {
    auto it = r.entries_.find(a);
    if (it == r.entries_.end()) return std::nullopt;
    if (c == it->second) continue;
    std::weak_ordering step = c < it->second ? std::weak_ordering::less : std::weak_ordering::greater;
    if (d != std::weak_ordering::equivalent && d != step) return std::nullopt;
    d = step;
  }
  if (d == std::weak_ordering::equivalent) {
    return l.size() < r.size() ? std::weak_ordering::less : std::weak_ordering::equivalent;
  }
  if (d == std::weak_ordering::less) return d;
  if (l.size() == r.size()) return d;
  return std::nullopt;
}

bool Summary::descends(const Summary& other) const {
  if (size() < other.size()) return false;
  auto c = partial_cmp(other);
  return c && *c != std::weak_ordering::less;
}

std::string_view clock_mode_name(ClockMode m) noexcept { return m == ClockMode::Hybrid ? "Hybrid" : "Logical"; }

std::string partial_ordering_name(PartialOrdering o) {
  if (!o) return "None";
  if (*o == std::weak_ordering::less) return "Less";
  if (*o == std::weak_ordering::greater) return "Greater";
  return "Equal";
}

std::string Summary::debug() const {
  std::string s = "Summary({";
  bool first = true;
  for (const auto& [a, c] : entries_) {
    if (!first) s += ", ";
    first = false;
    s += fmt::format("{}: {}", a.debug(), c);
  }
  s += "}, ";
  s += clock_mode_name(mode_);
  s += ')';
  return s;
}

std::ostream& operator<<(std::ostream& os, const Summary& s) { return os << s.debug(); }

// ---- Record forms -----------------------------------------------------------------------------

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Summary& s) {
  // Checked before anything is written so that a refused summary leaves no partial array.
  for (const auto& [a, c] : s) {
    if (a.empty()) return std::unexpected(empty_actor_id_error());
  }
  w.array(s.size());
  for (const auto& [a, c] : s) {
    w.array(2);
    w.bytes(a.as_ref());
    w.u64(c);
  }
  return {};
}

namespace {
// A summary names real actors only (the writers refuse an empty one), so a summary read from a
// peer can always be written back.
std::expected<void, cbor::Error> add_entry(Summary& out, const Dot& d) {
  if (d.actor.empty()) return std::unexpected(cbor::invalid_value("an empty actor id", "a summary entry"));
  out.set(d.actor, d.counter);
  return {};
}
}  // namespace

std::expected<Summary, cbor::Error> read_summary(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Array) {
    auto e = cbor::invalid_type(cbor::describe(head), "a sequence of dots");
    if (auto s = r.skip_rest(head); !s) return std::unexpected(s.error());
    return std::unexpected(e);
  }
  Summary out;
  for (;;) {
    auto item = r.next();
    if (!item) return std::unexpected(item.error());
    if (item->type == cbor::Type::End) break;
    auto d = read_dot(r, *item);
    if (!d) return std::unexpected(d.error());
    if (auto e = add_entry(out, *d); !e) return std::unexpected(e.error());
  }
  return out;
}

std::expected<Summary, cbor::Error> read_summary(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_summary(r, *head);
}

std::expected<void, cbor::Error> append_json(std::string& out, const Summary& s) {
  out += '[';
  bool first = true;
  for (const auto& [a, c] : s) {
    if (!first) out += ',';
    first = false;
    if (auto d = append_json(out, Dot(a, c)); !d) return d;
  }
  out += ']';
  return {};
}

std::expected<boost::json::value, cbor::Error> to_json_value(const Summary& s) {
  boost::json::array arr;
  arr.reserve(s.size());
  for (const auto& [a, c] : s) {
    auto d = to_json_value(Dot(a, c));
    if (!d) return std::unexpected(d.error());
    arr.push_back(std::move(*d));
  }
  return boost::json::value(std::move(arr));
}

std::expected<Summary, cbor::Error> read_summary_json(const types::JsonItem& j) {
  const auto* arr = j.if_array();
  if (arr == nullptr) return std::unexpected(cbor::invalid_type(j.describe(), "a sequence of dots"));
  Summary out;
  for (const auto& e : *arr) {
    auto d = read_dot_json(e);
    if (!d) return std::unexpected(d.error());
    if (auto e = add_entry(out, *d); !e) return std::unexpected(e.error());
  }
  return out;
}

std::expected<Summary, cbor::Error> read_summary_json(const boost::json::value& j) {
  const auto* arr = j.if_array();
  if (arr == nullptr) return std::unexpected(cbor::invalid_type("non-sequence", "a sequence of dots"));
  Summary out;
  for (const auto& e : *arr) {
    auto d = read_dot_json(e);
    if (!d) return std::unexpected(d.error());
    if (auto e = add_entry(out, *d); !e) return std::unexpected(e.error());
  }
  return out;
}

}  // namespace zelto::crdt
