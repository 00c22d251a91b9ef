/*
 * Converts CRDT maps, their entries, embedded values and tombstones to and from CBOR and JSON
 * records with one-letter keys. An entry holds dots, a tombstone and a value. A value is a map
 * with a single key, the tag of its kind, around a payload that may itself be a map, so writers
 * and readers recurse. Writers leave out absent parts, and readers start from empty defaults to
 * match. The commonest entry takes a shortcut with prepared bytes that must equal the general
 * writer's. The functions at the end apply all this to whole buffers and texts.
 */
#include "crdt/records/map_records.h"

#include <array>
#include <cstring>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/map/map_values_form.h"
#include "crdt/records/record_io.h"
#include "types/value/json_item.h"
#include "types/value/value_cbor.h"

namespace zelto::crdt {

namespace {

using CborResult = std::expected<void, cbor::Error>;

constexpr std::array<std::string_view, 1> kMapKeys = {"v"};
// The record readers receive a member as its index in this table: 0 is the dots, 1 the tombstone,
// 2 the value. Changing the order means changing the branches in read_map_entry and
// read_map_entry_json too.
constexpr std::array<std::string_view, 3> kEntryKeys = {"d", "t", "v"};
// Index 0 is add_wins and 1 is remove_wins in both tombstone readers.
constexpr std::array<std::string_view, 2> kTombstoneKeys = {"a", "r"};
constexpr std::array<std::string_view, 2> kAddWinsKeys = {"d", "t"};
// Record tags of the kinds, in kind order.
constexpr std::array<std::string_view, 6> kKindTags = {"m", "c", "r", "a", "C", "s"};

using record_io::assign;
using record_io::is_null;
using record_io::next_value;

// Parts read empty are absent: a tombstone's parts are present only when they hold dots.
std::optional<Tombstone> normalised(Tombstone t) {
  // Both parts are reduced before empty() is asked, so a tombstone read with two empty parts
  // becomes nullopt and the entry looks as if "t" had not been there.
  if (t.remove_wins && t.remove_wins->empty()) t.remove_wins.reset();
  if (t.add_wins && t.add_wins->empty()) t.add_wins.reset();
  if (t.empty()) return std::nullopt;
  return t;
}

AWRWMapEntry make_entry(Dotset dots, std::optional<Tombstone> tomb, std::optional<EmbeddedCrdt> value,
                        CrdtType removed_type) {
  // A record without a value does not say what type was removed, so removed_type comes from the
  // caller. It is ignored when there is a value.
  AWRWMapEntry e = value ? AWRWMapEntry(std::move(*value)) : AWRWMapEntry::removed(removed_type);
  e.dots = std::move(dots);
  if (tomb) e.tombstone = std::move(*tomb);
  return e;
}

// [actor id bytes, counter] at `out`; its length. `out` has room for kMaxDotLen bytes. The
// actor's whole fixed-size storage is copied (bytes past its length are overwritten by the
// counter or left past the dot), a few fixed-width moves instead of a library call.
constexpr std::size_t kMaxDotLen = 1 + cbor::kMaxHeadLen + ActorId::kMaxLen + cbor::kMaxHeadLen;
std::size_t put_dot(std::uint8_t* out, const Dot& d) {
  const auto actor = d.actor.as_ref();
  std::size_t n = 0;
  // The CBOR head of an array with two items.
  out[n++] = 0x82;
  n += cbor::detail::put_head(out + n, cbor::Major::Bytes, actor.size());
  std::memcpy(out + n, actor.data(), ActorId::kMaxLen);
  // Only the actor's real length is added, so the counter's head lands on the first surplus byte.
  // A 4-byte actor with counter 7 gives 0x82, 0x44, the four bytes and 0x07, a length of 7.
  n += actor.size();
  return n + cbor::detail::put_head(out + n, cbor::Major::Unsigned, d.counter);
}

// The entry of a value written once and never removed, the commonest of all: one dot, which is
// also its register's, no tombstone. The bytes are those the general writer below gives. False,
// with nothing written, for any other entry, and for one the general writer refuses (it then
// refuses it in its own way).
bool write_plain_register_entry(cbor::Writer& w, const AWRWMapEntry& e) {
  if (e.tombstone || e.dots.size() != 1) return false;
  const EmbeddedCrdt* v = e.value_ptr();
  const ValueRegister* reg = v == nullptr ? nullptr : v->if_register();
  // A bottom register needs the general writer, as the prepared bytes have room only for a value
  // and its dot.
  if (reg == nullptr || reg->is_bottom) return false;
  const Dot& dot = *e.dots.begin();
  // The prepared form writes one dot in both places, so the entry's dot and the register's must be
  // equal.
  if (reg->dot != dot) return false;
  return PlainRegisterEntries(dot).write(w, reg->value);
}

}  // namespace

// {"d": [dot], "v": {"r": {"v": value, "d": dot}}}: its fixed parts go in two appends around the
// value instead of a dozen small writes.
PlainRegisterEntries::PlainRegisterEntries(const Dot& dot) : usable_(!dot.actor.empty()) {
  // In these CBOR heads 0xa2 and 0xa1 open maps of two and one members, 0x81 an array of one item,
  // and 0x61 a text of one byte. All lengths are definite, so nothing has to be closed after the
  // last dot.
  static constexpr std::uint8_t kOpen[] = {0xa2, 0x61, 'd', 0x81};
  static constexpr std::uint8_t kValue[] = {0x61, 'v', 0xa1, 0x61, 'r', 0xa2, 0x61, 'v'};
  static constexpr std::uint8_t kClose[] = {0x61, 'd'};
  // kMaxDotLen is local to this file, so this ties the room that the class reserves to the length
  // that put_dot may write.
  static_assert(kDotRoom == kMaxDotLen);
  // The checks count the longest dot and not the actual one, because the copies below move
  // kMaxDotLen bytes whatever the dot's length.
  static_assert(sizeof head_ >= sizeof kOpen + kMaxDotLen + sizeof kValue);
  static_assert(sizeof tail_ >= sizeof kClose + kMaxDotLen);
  // An empty actor leaves the head and tail unprepared. write() tests usable_ before it touches
  // them.
  if (!usable_) return;
  // Every copy below is of a fixed width, so none is a library call; the bytes each copies past
  // what it means are written over or not used.
  std::memcpy(head_.data(), kOpen, sizeof kOpen);
  std::uint8_t* const dot_bytes = head_.data() + sizeof kOpen;
  const std::size_t dot_len = put_dot(dot_bytes, dot);
  std::memcpy(tail_.data(), kClose, sizeof kClose);
  std::memcpy(tail_.data() + sizeof kClose, dot_bytes, kMaxDotLen);
  // Has to follow put_dot, which may leave stray bytes just past the dot, where these belong.
  std::memcpy(dot_bytes + dot_len, kValue, sizeof kValue);
  // With a dot of 7 bytes the head is 4 + 7 + 8 = 19 bytes and the tail 2 + 7 = 9, so a value of
  // one byte makes an entry of 29.
  head_len_ = static_cast<std::uint8_t>(sizeof kOpen + dot_len + sizeof kValue);
  tail_len_ = static_cast<std::uint8_t>(sizeof kClose + dot_len);
}

bool PlainRegisterEntries::write(cbor::Writer& w, const types::Value& value) const {
  // Both checks come before the first byte is written, so after false the caller can still write
  // the entry another way into the same writer.
  if (!usable_ || !types::check_cbor_readable(value)) return false;
  w.raw({head_.data(), head_len_});
  types::write_cbor(w, value);
  w.raw({tail_.data(), tail_len_});
  return true;
}

// ---- CBOR writers ---------------------------------------------------------------------------

CborResult write_cbor(cbor::Writer& w, const AWRWMap& m) {
  // An empty map is written as {} without "v", as in the JSON writer.
  if (m.empty()) {
    w.map(0);
    return {};
  }
  w.map(1);
  w.text("v");
  return write_values_form_cbor(w, m);
}

CborResult write_cbor(cbor::Writer& w, const AWRWMapEntry& e) {
  // False means that nothing was written, so the general form below can start from the same
  // position.
  if (write_plain_register_entry(w, e)) return {};
  const EmbeddedCrdt* v = e.value_ptr();
  // The header is written first, so this count has to use the same three conditions as the members
  // below. An entry with a dot and a tombstone but no value gives 2.
  w.map(static_cast<std::uint64_t>(!e.dots.empty()) + static_cast<std::uint64_t>(e.tombstone.has_value()) +
        static_cast<std::uint64_t>(v != nullptr));
  if (!e.dots.empty()) {
    w.text("d");
    if (auto r = write_cbor(w, e.dots); !r) return r;
  }
  if (e.tombstone) {
    w.text("t");
    if (auto r = write_cbor(w, *e.tombstone); !r) return r;
  }
  // A removed entry has no "v", and its type is not recorded anywhere in the record. That is why
  // the readers take removed_type.
  if (v) {
    w.text("v");
    return write_cbor(w, *v);
  }
  return {};
}

CborResult write_cbor(cbor::Writer& w, const EmbeddedCrdt& v) {
  w.map(1);
  w.text(kKindTags[static_cast<std::size_t>(v.kind())]);
  switch (v.kind()) {
    case EmbeddedKind::Map:
      return write_cbor(w, *v.if_map());
    case EmbeddedKind::Counter:
      return write_cbor(w, *v.if_counter());
    case EmbeddedKind::Register:
      return write_cbor(w, *v.if_register());
    case EmbeddedKind::Attachment:
      return write_cbor(w, *v.if_attachment());
    case EmbeddedKind::StCounter:
      return write_cbor(w, *v.if_stcounter());
    case EmbeddedKind::Set:
      // A set leaves the switch and is written by the return below it.
      break;
  }
  return write_cbor(w, *v.if_set());
}

CborResult write_cbor(cbor::Writer& w, const Tombstone& t) {
  // Counts the parts that are present, even if they hold no dots. An empty part is therefore
  // written, and dropped by `normalised` when an entry is read.
  w.map(static_cast<std::uint64_t>(t.add_wins.has_value()) + static_cast<std::uint64_t>(t.remove_wins.has_value()));
  if (t.add_wins) {
    w.text("a");
    if (auto r = write_cbor(w, *t.add_wins); !r) return r;
  }
  if (t.remove_wins) {
    w.text("r");
    return write_cbor(w, *t.remove_wins);
  }
  return {};
}

CborResult write_cbor(cbor::Writer& w, const AddWinsTombstone& t) {
  // Here emptiness decides, unlike in Tombstone: a part without content is left out, and two such
  // parts give an empty map.
  w.map(static_cast<std::uint64_t>(!t.dots().empty()) + static_cast<std::uint64_t>(!t.summary().empty()));
  if (!t.dots().empty()) {
    w.text("d");
    if (auto r = write_cbor(w, t.dots()); !r) return r;
  }
  if (!t.summary().empty()) {
    w.text("t");
    return write_cbor(w, t.summary());
  }
  return {};
}

// ---- JSON writers ---------------------------------------------------------------------------

CborResult append_json(std::string& out, const AWRWMap& m) {
  if (m.empty()) {
    out += "{}";
    return {};
  }
  out += "{\"v\":";
  // On failure `out` keeps the text appended so far, so a caller has to discard it. The same holds
  // for the other JSON writers here.
  if (auto r = append_values_form_json(out, m); !r) return r;
  out += '}';
  return {};
}

CborResult append_json(std::string& out, const AWRWMapEntry& e) {
  out += '{';
  bool first = true;
  // Puts a comma before each member except the first, since any of the three may be missing. The
  // keys are fixed letters, so they need no escaping.
  auto member = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    out += '"';
    out += key;
    out += "\":";
  };
  if (!e.dots.empty()) {
    member("d");
    if (auto r = append_json(out, e.dots); !r) return r;
  }
  if (e.tombstone) {
    member("t");
    if (auto r = append_json(out, *e.tombstone); !r) return r;
  }
  if (const EmbeddedCrdt* v = e.value_ptr()) {
    member("v");
    if (auto r = append_json(out, *v); !r) return r;
  }
  out += '}';
  return {};
}

CborResult append_json(std::string& out, const EmbeddedCrdt& v) {
  out += "{\"";
  out += kKindTags[static_cast<std::size_t>(v.kind())];
  out += "\":";
  // Starts out as success and is replaced by the payload's result. It is tested before the closing
  // brace is added.
  CborResult r;
  switch (v.kind()) {
    case EmbeddedKind::Map:
      r = append_json(out, *v.if_map());
      break;
    case EmbeddedKind::Counter:
      r = append_json(out, *v.if_counter());
      break;
    case EmbeddedKind::Register:
      r = append_json(out, *v.if_register());
      break;
    case EmbeddedKind::Attachment:
      r = append_json(out, *v.if_attachment());
      break;
    case EmbeddedKind::StCounter:
      r = append_json(out, *v.if_stcounter());
      break;
    case EmbeddedKind::Set:
      r = append_json(out, *v.if_set());
      break;
  }
  if (!r) return r;
  out += '}';
  return {};
}

CborResult append_json(std::string& out, const Tombstone& t) {
  out += '{';
  if (t.add_wins) {
    out += "\"a\":";
    if (auto r = append_json(out, *t.add_wins); !r) return r;
  }
  if (t.remove_wins) {
    // The comma depends on whether "a" was written, so a tombstone with only remove_wins does not
    // start with one.
    if (t.add_wins) out += ',';
    out += "\"r\":";
    if (auto r = append_json(out, *t.remove_wins); !r) return r;
  }
  out += '}';
  return {};
}

CborResult append_json(std::string& out, const AddWinsTombstone& t) {
  out += '{';
  if (!t.dots().empty()) {
    out += "\"d\":";
    if (auto r = append_json(out, t.dots()); !r) return r;
  }
  if (!t.summary().empty()) {
    // Tests the same condition that decided whether "d" was written.
    if (!t.dots().empty()) out += ',';
    out += "\"t\":";
    if (auto r = append_json(out, t.summary()); !r) return r;
  }
  out += '}';
  return {};
}

// ---- CBOR readers ---------------------------------------------------------------------------

std::expected<AWRWMap, cbor::Error> read_awrw_map(cbor::Reader& r, const cbor::Item& head) {
  AWRWMap m;
  // The table has a single key, so the index is not needed. If "v" is missing the callback does
  // not run and the map stays empty.
  auto res = record_detail::read_cbor_record(r, head, "AWRWMap", kMapKeys, 0, [&](std::size_t) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    return assign(read_values_form(r, *item), m.values);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return m;
}

// The parts are gathered in locals and joined once the whole record is read, because the presence
// of a value decides how the entry is constructed. This also means that nothing here depends on
// the order of the members.
std::expected<AWRWMapEntry, cbor::Error> read_map_entry(cbor::Reader& r, const cbor::Item& head, CrdtType removed_type) {
  Dotset dots;
  std::optional<Tombstone> tomb;
  std::optional<EmbeddedCrdt> value;
  auto res = record_detail::read_cbor_record(r, head, "AWRWMapEntry", kEntryKeys, 0, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    // The dots are read before the null test, so a null "d" goes to read_dotset, while a null "t"
    // or "v" counts as absent. A null "v" thus gives a removed entry of removed_type.
    if (i == 0) return assign(read_dotset(r, *item), dots);
    if (is_null(*item)) return {};
    if (i == 1) {
      auto t = read_tombstone(r, *item);
      if (!t) return std::unexpected(std::move(t.error()));
      tomb = normalised(std::move(*t));
      return {};
    }
    auto v = read_embedded_crdt(r, *item);
    if (!v) return std::unexpected(std::move(v.error()));
    value.emplace(std::move(*v));
    return {};
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return make_entry(std::move(dots), std::move(tomb), std::move(value), removed_type);
}

namespace {

// Lifts the result of a payload reader into an EmbeddedCrdt and passes its error on unchanged, so
// each kind needs one line in the readers below.
template <class T>
std::expected<EmbeddedCrdt, cbor::Error> wrap(std::expected<T, cbor::Error>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return EmbeddedCrdt(std::move(*r));
}

// Gives the position of an exact match, which is also the numeric value of the kind, or nullopt
// for an unknown tag.
std::optional<std::size_t> tag_index(std::string_view tag) {
  for (std::size_t i = 0; i < kKindTags.size(); ++i) {
    if (kKindTags[i] == tag) return i;
  }
  return std::nullopt;
}

}  // namespace

std::expected<EmbeddedCrdt, cbor::Error> read_embedded_crdt(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum EmbeddedCrdt"));
  // A map of indefinite length does not state its size, so only a definite one can be refused
  // here. The End checks below cover the other form.
  if (!head.indefinite && head.arg != 1) return std::unexpected(cbor::invalid_length(head.arg, "map with a single key"));
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  // An indefinite map that closes at once has no key, so it is reported with length 0.
  if (key->type == cbor::Type::End) return std::unexpected(cbor::invalid_length(0, "map with a single key"));
  if (key->type != cbor::Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  const std::string tag = key->text();
  const auto index = tag_index(tag);
  if (!index) return std::unexpected(cbor::unknown_variant(tag, kKindTags));
  auto item = next_value(r);
  if (!item) return std::unexpected(std::move(item.error()));
  // An expected needs a starting value. This one is an error, and each case replaces it.
  std::expected<EmbeddedCrdt, cbor::Error> out = std::unexpected(cbor::custom(""));
  switch (static_cast<EmbeddedKind>(*index)) {
    case EmbeddedKind::Map:
      out = wrap(read_awrw_map(r, *item));
      break;
    case EmbeddedKind::Counter:
      out = wrap(read_causal_counter<double>(r, *item));
      break;
    case EmbeddedKind::Register:
      out = wrap(read_register<types::Value>(r, *item));
      break;
    case EmbeddedKind::Attachment:
      out = wrap(read_register<types::AttachmentHandle>(r, *item));
      break;
    case EmbeddedKind::StCounter:
      out = wrap(read_stcounter(r, *item));
      break;
    case EmbeddedKind::Set:
      out = wrap(read_awset(r, *item));
      break;
  }
  if (!out) return out;
  // The reader closes definite maps with an End item too.
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  // Anything but End here is the start of a second key. The error says 2 however many keys follow,
  // as the rest is not read.
  if (end->type != cbor::Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  return out;
}

std::expected<Tombstone, cbor::Error> read_tombstone(cbor::Reader& r, const cbor::Item& head) {
  Tombstone t;
  auto res = record_detail::read_cbor_record(r, head, "Tombstone", kTombstoneKeys, 0, [&](std::size_t i) -> CborResult {
    auto item = next_value(r);
    if (!item) return std::unexpected(std::move(item.error()));
    // A null part stays absent. A part that was read but is empty stays present in the result, as
    // only the entry readers call `normalised`.
    if (is_null(*item)) return {};
    if (i == 0) {
      auto a = read_add_wins_tombstone(r, *item);
      if (!a) return std::unexpected(std::move(a.error()));
      t.add_wins = std::move(*a);
      return {};
    }
    auto d = read_dotset(r, *item);
    if (!d) return std::unexpected(std::move(d.error()));
    t.remove_wins = std::move(*d);
    return {};
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return t;
}

std::expected<AddWinsTombstone, cbor::Error> read_add_wins_tombstone(cbor::Reader& r, const cbor::Item& head) {
  AddWinsTombstone t;
  auto res =
      record_detail::read_cbor_record(r, head, "AddWinsTombstone", kAddWinsKeys, 0, [&](std::size_t i) -> CborResult {
        auto item = next_value(r);
        if (!item) return std::unexpected(std::move(item.error()));
        // There is no null test here, so a null reaches read_dotset or read_summary. `assign`
        // stores into the tombstone through the references that dots() and summary() return.
        if (i == 0) return assign(read_dotset(r, *item), t.dots());
        return assign(read_summary(r, *item), t.summary());
      });
  if (!res) return std::unexpected(std::move(res.error()));
  return t;
}

// ---- JSON readers ---------------------------------------------------------------------------

using JsonResult = std::expected<void, cbor::Error>;

std::expected<AWRWMap, cbor::Error> read_awrw_map_json(const types::JsonItem& j) {
  AWRWMap m;
  // Follows the CBOR reader, but works on an item that is already parsed, so there is no reader
  // position to advance.
  auto res = record_detail::read_json_record(j, "AWRWMap", kMapKeys, 0,
                                             [&](std::size_t, const types::JsonItem& item) -> JsonResult {
                                               return assign(read_values_form_json(item), m.values);
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return m;
}

std::expected<AWRWMapEntry, cbor::Error> read_map_entry_json(const types::JsonItem& j, CrdtType removed_type) {
  Dotset dots;
  std::optional<Tombstone> tomb;
  std::optional<EmbeddedCrdt> value;
  auto res = record_detail::read_json_record(
      j, "AWRWMapEntry", kEntryKeys, 0, [&](std::size_t i, const types::JsonItem& item) -> JsonResult {
        // As in read_map_entry, only "t" and "v" may be null to mean absent, so both formats agree
        // on what a null does.
        if (i == 0) return assign(read_dotset_json(item), dots);
        if (item.is_null()) return {};
        if (i == 1) {
          auto t = read_tombstone_json(item);
          if (!t) return std::unexpected(std::move(t.error()));
          tomb = normalised(std::move(*t));
          return {};
        }
        auto v = read_embedded_crdt_json(item);
        if (!v) return std::unexpected(std::move(v.error()));
        value.emplace(std::move(*v));
        return {};
      });
  if (!res) return std::unexpected(std::move(res.error()));
  return make_entry(std::move(dots), std::move(tomb), std::move(value), removed_type);
}

std::expected<EmbeddedCrdt, cbor::Error> read_embedded_crdt_json(const types::JsonItem& j) {
  const auto* members = j.if_object();
  if (!members) return std::unexpected(cbor::invalid_type(j.describe(), "enum EmbeddedCrdt"));
  // A parsed object knows its size, so one test refuses both none and several members. front()
  // below relies on it.
  if (members->size() != 1) return std::unexpected(cbor::invalid_length(members->size(), "map with a single key"));
  const types::JsonMember& m = members->front();
  const auto index = tag_index(m.key);
  if (!index) return std::unexpected(cbor::unknown_variant(m.key, kKindTags));
  switch (static_cast<EmbeddedKind>(*index)) {
    case EmbeddedKind::Map:
      return wrap(read_awrw_map_json(m.value));
    case EmbeddedKind::Counter:
      return wrap(read_causal_counter_json<double>(m.value));
    case EmbeddedKind::Register:
      return wrap(read_register_json<types::Value>(m.value));
    case EmbeddedKind::Attachment:
      return wrap(read_register_json<types::AttachmentHandle>(m.value));
    case EmbeddedKind::StCounter:
      return wrap(read_stcounter_json(m.value));
    case EmbeddedKind::Set:
      break;
  }
  return wrap(read_awset_json(m.value));
}

std::expected<Tombstone, cbor::Error> read_tombstone_json(const types::JsonItem& j) {
  Tombstone t;
  auto res = record_detail::read_json_record(j, "Tombstone", kTombstoneKeys, 0,
                                             [&](std::size_t i, const types::JsonItem& item) -> JsonResult {
                                               // Matches read_tombstone: null leaves the part
                                               // absent, and an empty part is kept for the entry
                                               // reader to drop.
                                               if (item.is_null()) return {};
                                               if (i == 0) {
                                                 auto a = read_add_wins_tombstone_json(item);
                                                 if (!a) return std::unexpected(std::move(a.error()));
                                                 t.add_wins = std::move(*a);
                                                 return {};
                                               }
                                               auto d = read_dotset_json(item);
                                               if (!d) return std::unexpected(std::move(d.error()));
                                               t.remove_wins = std::move(*d);
                                               return {};
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return t;
}

std::expected<AddWinsTombstone, cbor::Error> read_add_wins_tombstone_json(const types::JsonItem& j) {
  AddWinsTombstone t;
  auto res = record_detail::read_json_record(j, "AddWinsTombstone", kAddWinsKeys, 0,
                                             [&](std::size_t i, const types::JsonItem& item) -> JsonResult {
                                               // Index 0 is "d" and the other is "t", the order of
                                               // kAddWinsKeys.
                                               if (i == 0) return assign(read_dotset_json(item), t.dots());
                                               return assign(read_summary_json(item), t.summary());
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return t;
}

// ---- Whole records --------------------------------------------------------------------------

namespace {


}  // namespace

std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const AWRWMap& m) { return record_io::cbor_bytes(m); }
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const AWRWMapEntry& e) { return record_io::cbor_bytes(e); }

std::expected<AWRWMap, cbor::Error> awrw_map_from_cbor(std::span<const std::uint8_t> bytes) {
  return record_io::whole_cbor<AWRWMap>(bytes, [](cbor::Reader& r, const cbor::Item& h) { return read_awrw_map(r, h); });
}

// removed_type matters only if the record has no value; with a "v" present the type follows from
// the value.
std::expected<AWRWMapEntry, cbor::Error> map_entry_from_cbor(std::span<const std::uint8_t> bytes,
                                                             CrdtType removed_type) {
  return record_io::whole_cbor<AWRWMapEntry>(
      bytes, [&](cbor::Reader& r, const cbor::Item& h) { return read_map_entry(r, h, removed_type); });
}

std::expected<std::string, cbor::Error> to_json_string(const AWRWMap& m) { return record_io::json_text(m); }
std::expected<std::string, cbor::Error> to_json_string(const AWRWMapEntry& e) { return record_io::json_text(e); }

std::expected<AWRWMap, cbor::Error> awrw_map_from_json(std::string_view text) {
  auto j = types::parse_json_item(text);
  // Text that does not parse ends here with the parser's error, before any check of the record's
  // shape.
  if (!j) return std::unexpected(std::move(j.error()));
  return read_awrw_map_json(*j);
}

std::expected<AWRWMapEntry, cbor::Error> map_entry_from_json(std::string_view text, CrdtType removed_type) {
  auto j = types::parse_json_item(text);
  if (!j) return std::unexpected(std::move(j.error()));
  // Passes removed_type on for the same reason as the CBOR form: the text does not name the type
  // of a removed entry.
  return read_map_entry_json(*j, removed_type);
}

}  // namespace zelto::crdt
