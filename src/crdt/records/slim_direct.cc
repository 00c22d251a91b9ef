#include "crdt/records/slim_direct.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "cbor/float.h"
#include "cbor/writer.h"
#include "crdt/map/map_values_form.h"
#include "crdt/records/map_records.h"
#include "crdt/records/slim_cursor.h"
#include "crdt/records/v5_records.h"
#include "logging/panic.h"
#include "text_utils/utf8.h"
#include "types/value/value_cbor_prefix.h"
#include "utils/small_set.h"

namespace zelto::crdt::slim_direct {

namespace {

using v5::document::Document;
using v5::document::DocumentDiff;
using namespace detail;

bool read_entry(Cursor& c, int depth, AWRWMapEntry& e);

bool read_values_form(Cursor& c, int depth, std::vector<AWRWMap::Pair>& out) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kMap, 2, n)) return false;
  std::vector<AWRWMap::Pair> pairs;
  pairs.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string_view key;
    CrdtType type = CrdtType::Register;
    if (!read_values_key(c, depth, key, type)) return false;
    pairs.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                       std::forward_as_tuple(AWRWMapEntry::removed(type)));
    if (!read_entry(c, depth - 1, pairs.back().second)) return false;
  }
  auto sorted = normalise_values(std::move(pairs));
  if (!sorted) return false;
  out = std::move(*sorted);
  return true;
}

bool read_map(Cursor& c, int depth, AWRWMap& m) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kMap, 2, n) || n > 1) return false;
  if (n == 0) return true;
  char k = 0;
  return c.key(k) && k == 'v' && read_values_form(c, depth - 1, m.values);
}

bool read_embedded(Cursor& c, int depth, std::variant<EmbeddedCrdt, CrdtType>& slot) {
  char k = 0;
  if (depth < 1 || !c.byte(0xa1) || !c.key(k)) return false;
  switch (k) {
    case 'm': return read_map(c, depth - 1, *slot.emplace<EmbeddedCrdt>(AWRWMap()).if_map());
    case 'r': return read_register(c, depth - 1, *slot.emplace<EmbeddedCrdt>(ValueRegister()).if_register());
    case 'c': {
      Counter::Elements elements;
      if (!read_counter(c, depth - 1, elements)) return false;
      slot.emplace<EmbeddedCrdt>(Counter(std::move(elements)));
      return true;
    }
    default:
      // Attachments, settable counters and sets are rare enough to be read item by item.
      return false;
  }
}

// `e` holds the type a value-less entry keeps.
bool read_entry(Cursor& c, int depth, AWRWMapEntry& e) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kMap, 2, n)) return false;
  Seen seen;
  return read_fields(c, n, seen, [&](char k) {
    if (k == 'd') return read_dotset(c, depth - 1, e.dots);
    if (k == 't') {
      if (c.null()) return true;
      Tombstone t;
      if (!read_tombstone(c, depth - 1, t)) return false;
      if (!t.empty()) e.tombstone = std::move(t);
      return true;
    }
    if (k == 'v') return c.null() || read_embedded(c, depth - 1, e.value);
    return false;
  });
}

// The shapes a record holds most of, each passed over at once where skip() would pass over
// every item in it with the same outcome: a dot, [actor, counter], an array of a 20-byte string
// and an eight-byte integer (every entry and register has its own); a register's map entry,
// {"d": [dot], "v": {"r": {"v": value, "d": dot}}}; and a nested map's entry, {"d": [dot], "v":
// {"m": {"v": values}}}. A shape is taken only where each head in it is one skip() takes and the
// depth left allows the containers skip() would open; anything else is passed over item by item.
constexpr std::size_t kDotBytes = 31;  // 82 54 (20 bytes) 1b (8 bytes)
bool is_dot(const std::uint8_t* p, std::size_t room) {
  return room >= kDotBytes && p[0] == 0x82 && p[1] == 0x54 && p[22] == 0x1b;
}
// An entry's bytes up to its register's value or its map's values: a2 61 64 81, the dot, then
// 61 76 a1 61 72 a2 61 76 (a register) or 61 76 a1 61 6d a1 61 76 (a map). After a register's
// value, 61 64 and the dot.
constexpr std::size_t kEntryHeadBytes = 4 + kDotBytes + 8;
constexpr std::size_t kEntryTailBytes = 2 + kDotBytes;
constexpr std::uint8_t kEntryBefore[] = {0xa2, 0x61, 0x64, 0x81};
constexpr std::uint8_t kRegisterAfter[] = {0x61, 0x76, 0xa1, 0x61, 0x72, 0xa2, 0x61, 0x76};
constexpr std::uint8_t kMapAfter[] = {0x61, 0x76, 0xa1, 0x61, 0x6d, 0xa1, 0x61, 0x76};
[[gnu::always_inline]] inline bool is_entry_start(const std::uint8_t* p) {
  return std::memcmp(p, kEntryBefore, sizeof kEntryBefore) == 0 && is_dot(p + 4, kDotBytes);
}
// Passes over one item that is not an array or a map, as skip() takes it; false, with nothing
// consumed, for a container, a tag or what skip() refuses. The major type picks the one reading
// the item can have: a failed one leaves no other.
[[gnu::always_inline]] inline bool skip_scalar(Cursor& c) {
  if (c.at_end()) return false;
  const std::uint8_t major = c.peek() >> 5;
  std::uint64_t n = 0;
  std::span<const std::uint8_t> s;
  switch (major) {
    case kUnsigned:
    case kNegative: return c.head(major, n);
    case kBytes:
    case kText: return c.string(major, s);
    case kArray:
    case kMap: return false;
    default: {
      bool b = false;
      double x = 0;
      return c.null() || c.boolean(b) || c.number(x);
    }
  }
}

bool skip_item(Cursor& c, int depth);

// What skip_shape() found: no shape (the item is to be passed over item by item), or a shape
// that skip() takes or refuses as a whole.
enum class Shape { kNone, kTaken, kRefused };

// The shapes above and a text of fewer than 24 bytes (every key of a record), each passed over
// at once where `depth` allows it, with skip()'s outcome for it: taken, past the item; refused,
// where skip() would refuse the item at a part that lies where the shape has it (passing over
// it again item by item would give the same answer, and nested entries would be passed over
// again at each level); none, with nothing consumed, anywhere else.
[[gnu::always_inline]] inline Shape skip_shape(Cursor& c, int depth) {
  const std::uint8_t* p = c.data();
  const std::size_t room = c.room();
  if (room == 0) return Shape::kNone;
  const std::uint8_t ib = p[0];
  if (ib >= 0x60 && ib < 0x78) {
    const std::size_t n = ib - 0x60;
    if (n >= room) return Shape::kNone;
    c.advance(1 + n);
    return Shape::kTaken;
  }
  // A dot opens one array; an entry's deepest container, its register's dot, is four in.
  if (ib == 0x82) {
    if (depth < 1 || !is_dot(p, room)) return Shape::kNone;
    c.advance(kDotBytes);
    return Shape::kTaken;
  }
  // The register's value and the map's values lie three containers into the entry, where the
  // item-wise pass reaches them with the same depth left; after the register's value come its
  // record's second key and item, then the ends of all three.
  if (ib != 0xa2 || depth < 4 || room <= kEntryHeadBytes || !is_entry_start(p)) return Shape::kNone;
  const std::uint8_t* after = p + 4 + kDotBytes;
  const bool map = std::memcmp(after, kMapAfter, sizeof kMapAfter) == 0;
  if (!map && std::memcmp(after, kRegisterAfter, sizeof kRegisterAfter) != 0) return Shape::kNone;
  Cursor inner = c;
  inner.advance(kEntryHeadBytes);
  if (!(map ? skip_item(inner, depth - 3) : skip_scalar(inner) || skip_item(inner, depth - 3))) return Shape::kRefused;
  if (!map) {
    const std::uint8_t* tail = inner.data();
    if (inner.room() >= kEntryTailBytes && tail[0] == 0x61 && tail[1] == 0x64 && is_dot(tail + 2, inner.room() - 2)) {
      inner.advance(kEntryTailBytes);
    } else if (!skip_item(inner, depth - 3) || !skip_item(inner, depth - 3)) {
      return Shape::kRefused;
    }
  }
  c = inner;
  return Shape::kTaken;
}

// Passes over one item the index of slim_cbor.h would take as well-formed: definite lengths,
// no tags, the simple values the records use. Texts are not checked for UTF-8, as that index
// does not check them.
[[gnu::always_inline]] inline bool skip(Cursor& c, int depth) {
  const Shape shape = skip_shape(c, depth);
  return shape == Shape::kNone ? skip_item(c, depth) : shape == Shape::kTaken;
}

// skip() of an item that is none of skip_shape()'s.
bool skip_item(Cursor& c, int depth) {
  if (c.at_end()) return false;
  const std::uint8_t major = c.peek() >> 5;
  std::uint64_t n = 0;
  switch (major) {
    case kArray:
      if (!c.container(kArray, 1, n) || depth < 1 || n >= (std::uint64_t{1} << 30)) return false;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!skip(c, depth - 1)) return false;
      }
      return true;
    case kMap:
      if (!c.container(kMap, 2, n) || depth < 1 || n >= (std::uint64_t{1} << 29)) return false;
      for (std::uint64_t i = 0; i < 2 * n; ++i) {
        if (!skip(c, depth - 1)) return false;
      }
      return true;
    default: return skip_scalar(c);
  }
}

}  // namespace

bool read_document(std::span<const std::uint8_t> bytes, Document& out) {
  Cursor c(bytes);
  std::uint64_t n = 0;
  // All three fields are required, and each may come once.
  if (!c.container(kMap, 2, n) || n != 3) return false;
  Seen seen;
  const bool read = read_fields(c, n, seen, [&](char k) {
    if (k == 'a') return c.actor(out.actor_id);
    if (k == 'v') return read_summary(c, kDepth - 1, out.summary);
    if (k == 'r') {
      out.root = AWRWMapEntry::removed(CrdtType::Map);
      return read_entry(c, kDepth - 1, out.root);
    }
    return false;
  });
  return read && c.at_end();
}

bool read_document_diff(std::span<const std::uint8_t> bytes, DocumentDiff& out) {
  Cursor c(bytes);
  std::uint64_t n = 0;
  if (!c.container(kMap, 2, n) || n > 4) return false;
  Seen seen;
  std::optional<CrdtType> root_type;
  const bool read = read_fields(c, n, seen, [&](char k) {
    if (k == 'v') return read_summary(c, kDepth - 1, out.version);
    if (k == 'r') return read_summary(c, kDepth - 1, out.reference_version);
    if (k == 'd') return c.null() || read_entry(c, kDepth - 1, out.diff.emplace(AWRWMapEntry::removed(CrdtType::Map)));
    if (k == 't') {
      std::uint64_t code = 0;
      if (!c.head(kUnsigned, code) || code > static_cast<std::uint64_t>(CrdtType::Set)) return false;
      root_type = static_cast<CrdtType>(code);
      return true;
    }
    return false;
  });
  if (!read || !seen.has('v') || !c.at_end()) return false;
  // A root read without a value takes the kept type the record names.
  if (root_type && out.diff && !out.diff->has_value()) out.diff->value = *root_type;
  return true;
}

namespace {

// The fields of a record map, each key once: `field(cursor, key)` reads each value.
template <class F>
bool read_record_fields(std::span<const std::uint8_t> bytes, F&& field) {
  Cursor c(bytes);
  std::uint64_t n = 0;
  if (!c.container(kMap, 2, n)) return false;
  Seen seen;
  return read_fields(c, n, seen, [&](char k) { return field(c, k); });
}

}  // namespace

bool read_record_summary(std::span<const std::uint8_t> bytes, char field, Summary& out, bool& found) {
  found = false;
  return read_record_fields(bytes, [&](Cursor& c, char k) {
    if (k != field) return skip(c, kDepth - 1);
    if (!read_summary(c, kDepth - 1, out)) return false;
    found = true;
    return true;
  });
}

namespace {

// The latest of a dot set's dots (the one the set read whole gives as its max_dot), read where
// read_dotset reads the set and taking what it takes, without building the set; none when the
// set is empty.
bool read_latest_dot(Cursor& c, int depth, std::optional<Dot>& latest) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kArray, kMinDot, n)) return false;
  for (std::uint64_t i = 0; i < n; ++i) {
    Dot d;
    if (!read_dot(c, depth - 1, d) || !dot_writable(d)) return false;
    if (!latest || *latest < d) latest = std::move(d);
  }
  return true;
}

// What the deletion state of a root entry is told by: its latest live dot, whether it holds a
// value, and its tombstone with the parts read empty left out. The value is passed over, not
// built.
bool read_root_state(Cursor& c, int depth, std::optional<Dot>& write, bool& valued,
                     std::optional<Tombstone>& tombstone) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kMap, 2, n)) return false;
  Seen seen;
  return read_fields(c, n, seen, [&](char k) {
    if (k == 'd') return read_latest_dot(c, depth - 1, write);
    if (k == 't') return c.null() || read_tombstone(c, depth - 1, tombstone.emplace());
    if (k == 'v') {
      if (c.null()) return true;
      valued = true;
      return skip(c, depth - 1);
    }
    return false;
  });
}

// The parts of a root entry that tell whether it reads as deleted.
struct RootState {
  std::optional<Dot> write;
  bool valued = false;
  std::optional<Tombstone> tombstone;

  bool read(Cursor& c) { return read_root_state(c, kDepth - 1, write, valued, tombstone); }

  // As slim_cbor::root_reads_deleted tells it.
  bool deleted() const {
    if (!tombstone) return false;
    const Dotset* remove_wins = tombstone->remove_wins ? &*tombstone->remove_wins : nullptr;
    const Dotset* add_wins = tombstone->add_wins ? &tombstone->add_wins->dots() : nullptr;
    // A pure tombstone: no live dots, no value, and a removal in either part.
    if (!write && !valued) return remove_wins != nullptr || add_wins != nullptr;
    std::optional<Dot> removal;
    for (const Dotset* part : {remove_wins, add_wins}) {
      if (part == nullptr) continue;
      const Dot m = part->max_dot();
      if (!removal || *removal < m) removal = m;
    }
    return AWRWMapEntry::removal_outranks_writes(write, removal);
  }
};

}  // namespace

bool read_record_root_deleted(std::span<const std::uint8_t> bytes, bool& deleted) {
  RootState root;
  bool found = false;
  const bool read = read_record_fields(bytes, [&](Cursor& c, char k) {
    if (k != 'r') return skip(c, kDepth - 1);
    found = true;
    return root.read(c);
  });
  if (!read || !found) return false;
  deleted = root.deleted();
  return true;
}

bool read_record_root_deleted_and_summary(std::span<const std::uint8_t> bytes, bool& deleted, Summary& summary) {
  // Below this size no count in the record can reach the bounds skip() puts on them, so that
  // a root read here is one skip() passes over too, as read_record_summary does.
  if (bytes.size() >= (std::size_t{1} << 29)) return false;
  RootState root;
  // Found by their keys, not by what Seen marks: its marks are shared by keys alike in their
  // low bits.
  bool found_summary = false;
  bool found_root = false;
  const bool read = read_record_fields(bytes, [&](Cursor& c, char k) {
    if (k == 'v') {
      found_summary = read_summary(c, kDepth - 1, summary);
      return found_summary;
    }
    if (k == 'r') {
      found_root = root.read(c);
      return found_root;
    }
    return skip(c, kDepth - 1);
  });
  if (!read || !found_summary || !found_root) return false;
  deleted = root.deleted();
  return true;
}

std::optional<std::size_t> read_summary_prefix(std::span<const std::uint8_t> bytes, Summary& out) {
  Cursor c(bytes);
  if (!read_summary(c, kDepth, out)) return std::nullopt;
  return c.used(bytes);
}


namespace {

// (key bytes, kind code): the order of a map's entries.
bool entry_before(std::string_view a, CrdtType at, std::string_view b, CrdtType bt) {
  if (a != b) return a < b;
  return static_cast<std::uint8_t>(at) < static_cast<std::uint8_t>(bt);
}

bool names_hold(std::span<const std::string_view> names, std::string_view key) {
  for (std::string_view n : names) {
    if (n == key) return true;
  }
  return false;
}

// A key of a map's values form as the writer gives it: a text for a register, [text, kind]
// for any other kind.
bool read_entry_key(Cursor& c, int depth, std::string_view& key, CrdtType& type) {
  type = CrdtType::Register;
  if (!c.byte(0x82)) return c.text(key);
  std::uint64_t code = 0;
  if (depth < 2 || !c.text(key) || !c.head(kUnsigned, code) || code > static_cast<std::uint64_t>(CrdtType::Set))
    return false;
  type = static_cast<CrdtType>(code);
  return type != CrdtType::Register;
}

// The root entry's map in part, from its values form on (read_entry's depth for the root's
// value less the three containers around the values form).
bool read_root_values_in_part(Cursor& c, int depth, std::span<const std::string_view> names, AWRWMap& map,
                              KeptEntries& kept) {
  std::uint64_t n = 0;
  if (depth < 1 || !c.container(kMap, 2, n) || n == 0) return false;
  map.values.reserve(std::min<std::size_t>(names.size(), static_cast<std::size_t>(n)));
  std::string_view last_key;
  CrdtType last_type = CrdtType::Register;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* at = c.data();
    std::string_view key;
    CrdtType type = CrdtType::Register;
    if (!read_entry_key(c, depth, key, type)) return false;
    if (i != 0 && !entry_before(last_key, last_type, key, type)) return false;
    last_key = key, last_type = type;
    if (names_hold(names, key)) {
      auto& pair = map.values.emplace_back(std::piecewise_construct, std::forward_as_tuple(key),
                                           std::forward_as_tuple(AWRWMapEntry::removed(type)));
      // The kind the key names is the kind the entry holds, as the writer keys it.
      if (!read_entry(c, depth - 1, pair.second) || pair.second.crdt_type() != type) return false;
    } else {
      if (!skip(c, depth - 1)) return false;
      kept.push_back(KeptEntry{key, type, {at, static_cast<std::size_t>(c.data() - at)}});
    }
  }
  return true;
}

}  // namespace

bool may_hold_attachment(std::span<const std::uint8_t> bytes) {
  // The first byte found by memchr, the other two compared where it stands: a byte-by-byte search
  // over every record a write's event carries was a noticeable part of an INSERT's work.
  const std::uint8_t* at = bytes.data();
  const std::uint8_t* const end = at + bytes.size();
  while (end - at >= 3) {
    const void* found = std::memchr(at, 0xa1, static_cast<std::size_t>(end - at - 2));
    if (found == nullptr) return false;
    at = static_cast<const std::uint8_t*>(found);
    if (at[1] == 0x61 && at[2] == 'a') return true;
    ++at;
  }
  return false;
}

std::optional<ActorId> leading_actor(std::span<const std::uint8_t> bytes) {
  Cursor c(bytes);
  char k = 0;
  ActorId actor;
  if (!c.byte(0xa3) || !c.key(k) || k != 'a' || !c.actor(actor)) return std::nullopt;
  return actor;
}

bool read_document_in_part(std::span<const std::uint8_t> bytes, std::span<const std::string_view> names,
                           Document& out, KeptEntries& kept) {
  Cursor c(bytes);
  char k = 0;
  if (!c.byte(0xa3) || !c.key(k) || k != 'a' || !c.actor(out.actor_id)) return false;
  out.summary = Summary();
  if (!c.key(k) || k != 'v' || !read_summary(c, kDepth - 1, out.summary)) return false;
  if (!c.key(k) || k != 'r') return false;
  // The root entry: its members in the writer's order, "d" and "t" only where they hold
  // something, the value a map with entries.
  const int depth = kDepth - 1;
  std::uint64_t n = 0;
  if (!c.container(kMap, 2, n) || n == 0 || n > 3) return false;
  // A root map `out` holds already is emptied and taken again, its storage kept.
  AWRWMap* map = out.root.value_ptr() != nullptr ? out.root.value_ptr()->if_map() : nullptr;
  if (map != nullptr) {
    map->values.clear();
    out.root.dots = Dotset();
    out.root.tombstone.reset();
  } else {
    out.root = AWRWMapEntry::removed(CrdtType::Map);
    map = out.root.value.emplace<EmbeddedCrdt>(AWRWMap()).if_map();
  }
  std::uint64_t read = 0;
  if (read < n && c.room() > 1 && c.data()[0] == 0x61 && c.data()[1] == 'd') {
    c.advance(2);
    if (!read_dotset(c, depth - 1, out.root.dots) || out.root.dots.empty()) return false;
    ++read;
  }
  if (read < n && c.room() > 1 && c.data()[0] == 0x61 && c.data()[1] == 't') {
    c.advance(2);
    Tombstone t;
    if (!read_tombstone(c, depth - 1, t) || t.empty()) return false;
    out.root.tombstone = std::move(t);
    ++read;
  }
  // The value: {"m": {"v": values}}.
  static constexpr std::uint8_t kMapValue[] = {0x61, 'v', 0xa1, 0x61, 'm', 0xa1, 0x61, 'v'};
  if (read + 1 != n || c.room() < sizeof kMapValue || std::memcmp(c.data(), kMapValue, sizeof kMapValue) != 0)
    return false;
  c.advance(sizeof kMapValue);
  if (!read_root_values_in_part(c, depth - 3, names, *map, kept)) return false;
  return c.at_end();
}

std::expected<void, cbor::Error> write_document_in_part(std::vector<std::uint8_t>& out, const Document& doc,
                                                        std::span<const KeptEntry> kept) {
  const AWRWMapEntry& root = doc.root;
  const EmbeddedCrdt* value = root.value_ptr();
  const AWRWMap* map = value == nullptr ? nullptr : value->if_map();
  if (map == nullptr) zelto::panic("a document read in part lost its root map");
  cbor::Writer w(out, cbor::Writer::Cursor{});
  auto written = [&]() -> std::expected<void, cbor::Error> {
    if (auto r = v5::document::write_head(w, doc.actor_id, doc.summary); !r) return r;
    w.map(static_cast<std::uint64_t>(!root.dots.empty()) + static_cast<std::uint64_t>(root.tombstone.has_value()) + 1);
    if (!root.dots.empty()) {
      w.text("d");
      if (auto r = crdt::write_cbor(w, root.dots); !r) return r;
    }
    if (root.tombstone) {
      w.text("t");
      if (auto r = crdt::write_cbor(w, *root.tombstone); !r) return r;
    }
    w.text("v");
    w.map(1);
    w.text("m");
    const std::size_t total = kept.size() + map->values.size();
    if (total == 0) {
      w.map(0);
      return {};
    }
    w.map(1);
    w.text("v");
    w.map(total);
    std::size_t next = 0;
    auto write_own = [&](const AWRWMap::Pair& pair) { return write_values_form_entry(w, pair.first, pair.second); };
    for (const KeptEntry& e : kept) {
      for (; next < map->values.size(); ++next) {
        const auto& pair = map->values[next];
        if (!entry_before(pair.first, pair.second.crdt_type(), e.key, e.type)) break;
        if (auto r = write_own(pair); !r) return r;
      }
      w.raw(e.bytes);
    }
    for (; next < map->values.size(); ++next) {
      if (auto r = write_own(map->values[next]); !r) return r;
    }
    return {};
  }();
  w.close();
  return written;
}

}  // namespace zelto::crdt::slim_direct
