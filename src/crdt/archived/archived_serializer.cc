/*
 * Turns document entries and the typed values in them into archive bytes, from owned objects or
 * from archived views of another buffer. Containers go out in two phases: the *_children methods
 * write what the elements refer to and keep the positions, then the *_record methods write the
 * fixed-size elements side by side, pointing back at those positions. Actors and dots pass through
 * the interners, so the order in which they are met decides which copy is written first and where
 * later references point. A failure is noted on the writer and the walk mostly carries on with
 * placeholder positions, so a returned position means something only if the write did not fail.
 */
#include "crdt/archived/archived_serializer.h"

#include <utility>

#include <boost/container/small_vector.hpp>
#include <vector>

#include "crdt/archived/archived_crdt.h"
#include "types/ids/archived_attachment_handle.h"

namespace zelto::crdt::v5::document_serializer {

using archive::TextResolver;
using arkv_interned_str::DotKey;
using arkv_interned_str::InlineId;

// Takes over the arena by move-assigning a fresh writer to the base part. The key interner is
// attached after that, so the assignment cannot overwrite the pointer to it.
GenericDocumentSerializer::GenericDocumentSerializer(std::vector<std::uint8_t> arena) {
  archive::Writer::operator=(archive::Writer(std::move(arena)));
  set_key_interner(&keys());
}

// Returns where the id's bytes stand in the archive, either newly written or from an earlier use.
// For an empty id the returned position is a mere placeholder that lets callers go on without a
// check of their own.
std::uint32_t ArkvWriter::actor_bytes(const ActorId& a) {
  if (a.empty()) {
    w_.fail(archive::Error::kUnsupported);
    return w_.pos();
  }
  return arkv_interned_str::serialize_interned(w_, *actors_, InlineId::from(a.as_ref()));
}

void ArkvWriter::actor_record(std::uint32_t bytes_pos, std::size_t len) {
  w_.put_offset(bytes_pos);
  w_.put(static_cast<std::uint32_t>(len));
}

// Shared by the owned, view and raw byte sources. The key is built from `actor_id`, while `actor`
// keeps its source type so that the matching actor_bytes overload runs. The callback does the
// writing for a dot that has no remembered record, and its result is the position that later equal
// dots get.
template <class Actor>
std::uint32_t ArkvWriter::interned_dot(std::span<const std::uint8_t> actor_id, std::uint64_t counter, const Actor& actor,
                                       bool* kept) {
  const DotKey key{InlineId::from(actor_id), counter};
  return arkv_interned_str::intern(
      *dots_, key,
      [&] {
        // Both parts must be zero to get here. An empty actor with counter 5, say, goes on to
        // actor_bytes below and fails the write.
        if (actor_id.empty() && counter == 0) {
          // The zero dot of a register reset by a fully seen removal: an actor record of no bytes
          // that points at itself.
          const std::uint32_t at = w_.pos();
          actor_record(at, 0);
          w_.put(counter);
          return at;
        }
        // The actor's bytes must come before `at` is taken: they may be appended right here, and
        // the position would then name them and not the dot record.
        const std::uint32_t bytes = actor_bytes(actor);
        const std::uint32_t at = w_.pos();
        actor_record(bytes, actor_id.size());
        w_.put(counter);
        return at;
      },
      kept);
}

std::uint32_t ArkvWriter::dot(const Dot& d) { return interned_dot(d.actor.as_ref(), d.counter, d.actor); }

std::uint32_t ArkvWriter::actor_bytes(std::span<const std::uint8_t> a) {
  if (a.empty()) {
    w_.fail(archive::Error::kUnsupported);
    return w_.pos();
  }
  return arkv_interned_str::serialize_interned(w_, *actors_, InlineId::from(a));
}

std::uint32_t ArkvWriter::dot(std::span<const std::uint8_t> actor_id, std::uint64_t counter, bool& kept) {
  return interned_dot(actor_id, counter, actor_id, &kept);
}

// Writes the dots first, then a run of offsets to them. With two new dots, both actors and both
// dot records go out before `first` is taken, so the two offsets lie next to each other. An empty
// set writes nothing and gives a count of 0.
VecRes ArkvWriter::dotset_children(const Dotset& s) {
  // Dots of one set are few (usually one); a small inline buffer keeps this allocation-free.
  boost::container::small_vector<std::uint32_t, 4> at;
  at.reserve(s.size());
  for (const Dot& d : s) at.push_back(dot(d));
  const std::uint32_t first = w_.pos();
  for (std::uint32_t p : at) w_.put_offset(p);
  return {first, static_cast<std::uint32_t>(s.size())};
}

// Both loops walk the summary in the same order, which is what pairs at[i] with its actor. The
// actor bytes cannot be written inside the second loop, as they would land between elements that
// readers step over at a fixed stride.
VecRes ArkvWriter::summary_children(const Summary& s) {
  boost::container::small_vector<std::uint32_t, 8> at;
  at.reserve(s.size());
  for (const auto& [actor, counter] : s) at.push_back(actor_bytes(actor));
  const std::uint32_t first = w_.pos();
  std::size_t i = 0;
  for (const auto& [actor, counter] : s) {
    actor_record(at[i++], actor.size());
    w_.put(counter);
  }
  return {first, static_cast<std::uint32_t>(s.size())};
}

// Takes 8 bytes, a 4-byte offset and a 4-byte count. The zero padding used for absent parts
// elsewhere counts on this size.
void ArkvWriter::vec_record(const VecRes& r) {
  w_.put_offset(r.pos);
  w_.put(r.count);
}

// Children of both parts are written before the record starts, add-wins first. The view overload
// has to keep this order to give the same bytes.
std::uint32_t ArkvWriter::tombstone(const Tombstone& t) {
  TombstoneRes r;
  if (t.add_wins) {
    r.add_wins = true;
    r.aw_dots = dotset_children(t.add_wins->dots());
    r.aw_seen = summary_children(t.add_wins->summary());
  }
  if (t.remove_wins) {
    r.remove_wins = true;
    r.rw_dots = dotset_children(*t.remove_wins);
  }
  return tombstone_record(r);
}

// The record always takes 26 bytes: a flag, 16 bytes for two vectors, a flag, 8 bytes for one
// vector. That puts the second flag at byte 17, where the view overload of tombstone checks it.
std::uint32_t ArkvWriter::tombstone_record(const TombstoneRes& r) {
  const std::uint32_t at = w_.pos();
  w_.put_bool(r.add_wins);
  if (r.add_wins) {
    vec_record(r.aw_dots);
    vec_record(r.aw_seen);
  } else {
    // Stands in for the dots and summary vectors, 8 bytes each, so the remove-wins flag keeps its
    // place.
    w_.put_zeros(16);
  }
  w_.put_bool(r.remove_wins);
  if (r.remove_wins) {
    vec_record(r.rw_dots);
  } else {
    w_.put_zeros(8);
  }
  return at;
}

// The order dots, tombstone, value is part of the output, since the first to meet an actor or dot
// writes it. An entry without a value leaves r.value at its defaults, which entry_record_of does
// not read.
EntryRes ArkvWriter::entry_children(const AWRWMapEntry& e) {
  EntryRes r;
  r.dots = dotset_children(e.dots);
  if (e.tombstone) r.tombstone = tombstone(*e.tombstone);
  if (const EmbeddedCrdt* v = e.value_ptr()) r.value = typed_children(*v);
  return r;
}

void ArkvWriter::entry_record(const AWRWMapEntry& e, const EntryRes& r) {
  entry_record_of(e.has_value(), e.crdt_type(), r);
}

// Lays out 22 bytes: the dots vector at 0, the tombstone pointer at 8, the value flag at 12, a tag
// byte at 13 and 8 more bytes. The tag byte is an EmbeddedKind when there is a value and a
// CrdtType when there is none, so it can be read only together with the flag.
void ArkvWriter::entry_record_of(bool has_value, CrdtType type, const EntryRes& r) {
  vec_record(r.dots);
  archive::write_nullable_ptr(w_, r.tombstone);
  w_.put_bool(has_value);
  if (has_value) {
    typed_record(r.value);
  } else {
    // Keeps the type of an entry whose value is gone. The byte and 8 zeros fill the same 9 bytes
    // as typed_record, which keeps the stride of map elements fixed.
    w_.put_u8(static_cast<std::uint8_t>(type));
    w_.put_zeros(8);
  }
}

void ArkvWriter::typed_record(const TypedRes& r) {
  w_.put_u8(r.tag);
  w_.put_offset(r.pos);
  w_.put(r.count);
}

// Each key's bytes are followed by that entry's children, nested maps included, before the next
// key. The records of this map start after the last child, so they form one unbroken array even
// when the entries hold maps of their own.
TypedRes ArkvWriter::map_children(const AWRWMap& m) {
  std::vector<std::pair<TextResolver, EntryRes>> res;
  res.reserve(m.values.size());
  for (const auto& [key, entry] : m.values) {
    TextResolver k = archive::write_text_bytes(w_, key, archive::TextRole::kKey);
    res.emplace_back(k, entry_children(entry));
  }
  const std::uint32_t first = w_.pos();
  std::size_t i = 0;
  // Must visit the entries in the same order as the loop above, because res is matched to them by
  // index alone.
  for (const auto& [key, entry] : m.values) {
    archive::write_text_record(w_, key, res[i].first);
    entry_record(entry, res[i].second);
    ++i;
  }
  return {static_cast<std::uint8_t>(EmbeddedKind::Map), first, static_cast<std::uint32_t>(m.values.size())};
}

// Elements are an actor record, a timestamp and an amount. The result points straight at the first
// element, and the caller adds the tag.
template <class T>
VecRes ArkvWriter::counter_children(const CausalCounter<T>& c) {
  boost::container::small_vector<std::uint32_t, 8> at;
  at.reserve(c.size());
  for (const auto& [actor, e] : c.elements()) at.push_back(actor_bytes(actor));
  const std::uint32_t first = w_.pos();
  std::size_t i = 0;
  for (const auto& [actor, e] : c.elements()) {
    actor_record(at[i++], actor.size());
    w_.put(e.timestamp);
    w_.put(e.amount);
  }
  return {first, static_cast<std::uint32_t>(c.size())};
}

// Writes the members, then the optional active dots, and last a small header that refers to both.
// The result points at that header and its count stays 0, because the member count is stored
// inside the header.
TypedRes ArkvWriter::set_children(const AWSet& s) {
  std::vector<std::pair<archive::ValueResolver, VecRes>> members;
  members.reserve(s.members.size());
  for (const auto& [value, dots] : s.members) {
    auto vr = archive::Archive<types::Value>::write_children(w_, value.value);
    members.emplace_back(vr, dotset_children(dots));
  }
  const std::uint32_t members_at = w_.pos();
  std::size_t i = 0;
  for (const auto& [value, dots] : s.members) {
    archive::Archive<types::Value>::write_record(w_, value.value, members[i].first);
    vec_record(members[i].second);
    ++i;
  }
  // Absent and empty stay distinct: without active dots the header gets a null pointer, while an
  // empty collection gets a pointer to a vector record with count 0.
  std::optional<std::uint32_t> active_at;
  if (s.active_dots) {
    struct Active {
      std::uint32_t bytes;
      std::size_t len;
      VecRes counters;
    };
    std::vector<Active> active;
    active.reserve(s.active_dots->size());
    for (const auto& [actor, counters] : *s.active_dots) {
      const std::uint32_t bytes = actor_bytes(actor);
      // Taken after the actor's bytes, so it names the first counter. The counters follow at once
      // and form one run per actor.
      const std::uint32_t cs = w_.pos();
      for (std::uint64_t c : counters) w_.put(c);
      active.push_back({bytes, actor.size(), {cs, static_cast<std::uint32_t>(counters.size())}});
    }
    const std::uint32_t first = w_.pos();
    for (const auto& a : active) {
      actor_record(a.bytes, a.len);
      vec_record(a.counters);
    }
    active_at = w_.pos();
    vec_record({first, static_cast<std::uint32_t>(active.size())});
  }
  const std::uint32_t at = w_.pos();
  vec_record({members_at, static_cast<std::uint32_t>(s.members.size())});
  archive::write_nullable_ptr(w_, active_at);
  return {static_cast<std::uint8_t>(EmbeddedKind::Set), at, 0};
}

// A register's value children, then its dot, then its record.
template <class T>
TypedRes ArkvWriter::register_children(std::uint8_t tag, const Register<T>& r) {
  const auto vr = archive::Archive<T>::write_children(w_, r.value);
  // The value's children were written by the statement before, and dot() is the one argument here
  // that writes, so the output does not depend on the order in which arguments are evaluated.
  return register_record<T>(tag, r.value, vr, dot(r.dot), r.is_bottom);
}

// T picks the archive format and has to be named by the caller; V may be the owned value or its
// view. The dot must already be written, since its position is passed in.
template <class T, class V>
TypedRes ArkvWriter::register_record(std::uint8_t tag, const V& value, const typename archive::Archive<T>::Resolver& vr,
                                     std::uint32_t dot_at, bool is_bottom) {
  const std::uint32_t at = w_.pos();
  archive::Archive<T>::write_record(w_, value, vr);
  w_.put_offset(dot_at);
  w_.put_bool(is_bottom);
  return {tag, at, 0};
}

// The meaning of the result depends on the kind. Maps and counters give their first element and
// the element count; registers, step counters and sets give the position of one record and a count
// of 0.
TypedRes ArkvWriter::typed_children(const EmbeddedCrdt& v) {
  const auto tag = static_cast<std::uint8_t>(v.kind());
  if (const AWRWMap* m = v.if_map()) return map_children(*m);
  if (const Counter* c = v.if_counter()) {
    VecRes r = counter_children(*c);
    return {tag, r.pos, r.count};
  }
  if (const ValueRegister* r = v.if_register()) return register_children(tag, *r);
  if (const AttachmentRegister* r = v.if_attachment()) return register_children(tag, *r);
  if (const StCounter* c = v.if_stcounter()) {
    // The dot goes out before the counter's actors. The view overload does the same, so the
    // interners see one order from both sources.
    const std::uint32_t d = dot(c->base.dot);
    VecRes elems = counter_children(c->counter);
    const std::uint32_t at = w_.pos();
    w_.put(c->base.value);
    w_.put_offset(d);
    w_.put_bool(c->base.is_bottom);
    vec_record(elems);
    return {tag, at, 0};
  }
  // Reached when every other kind has been ruled out, and dereferenced without a check. A new kind
  // needs its own branch above this line.
  return set_children(*v.if_set());
}

// ---- Copies from archived views ----------------------------------------------------------------
// Each mirrors its owned counterpart above step for step (what is written, and in which order
// actors, dots and keys meet the interners); positions kept between the two phases of a
// container go on the copy stack, indexed from where the container began, since nested
// containers push and pop above it.

namespace {

// Words of an EntryRes on the copy stack.
constexpr std::size_t kEntryWords = 7;

bool bad_flag(std::uint8_t b) noexcept { return b > 1; }

}  // namespace

// Flattens the result into kEntryWords words in the order that entry_res_at reads back. The
// tombstone takes two words, a presence flag and a position, so that an absent one is not confused
// with position 0.
void ArkvWriter::push_entry_res(const EntryRes& r) {
  auto& st = *stack_;
  st.push_back(r.dots.pos);
  st.push_back(r.dots.count);
  st.push_back(r.tombstone.has_value() ? 1 : 0);
  st.push_back(r.tombstone.value_or(0));
  st.push_back(r.value.tag);
  st.push_back(r.value.pos);
  st.push_back(r.value.count);
}

// `i` is the index of the entry's first word on the stack, not the number of the entry.
EntryRes ArkvWriter::entry_res_at(std::size_t i) const {
  const auto& st = *stack_;
  EntryRes r;
  r.dots = {st[i], st[i + 1]};
  if (st[i + 2] != 0) r.tombstone = st[i + 3];
  r.value = {static_cast<std::uint8_t>(st[i + 4]), st[i + 5], st[i + 6]};
  return r;
}

// The length is checked before InlineId::from sees the bytes. An empty id and one that is too long
// fail with different errors.
std::uint32_t ArkvWriter::actor_bytes(ArchivedActorId a) {
  const std::uint32_t n = a.size();
  if (n == 0 || n > ActorId::kMaxLen) {
    w_.fail(n == 0 ? archive::Error::kUnsupported : archive::Error::kInvalidValue);
    return w_.pos();
  }
  return arkv_interned_str::serialize_interned(w_, *actors_, InlineId::from(a.bytes()));
}

std::uint32_t ArkvWriter::dot(ArchivedDot d) {
  const ArchivedActorId a = d.actor();
  // Just the upper bound is checked here. An empty actor must get through, because interned_dot
  // accepts it when the counter is 0.
  if (a.size() > ActorId::kMaxLen) {
    w_.fail(archive::Error::kInvalidValue);
    return w_.pos();
  }
  return interned_dot(a.bytes(), d.counter(), a);
}

// Positions sit on the stack from `base` up and are read back by index, then dropped by the
// resize. Leaving the stack at its old height is a duty to the callers, whose own words lie
// directly below.
VecRes ArkvWriter::dotset_children(ArchivedDotset s) {
  auto& st = *stack_;
  const std::size_t base = st.size();
  const std::uint32_t n = s.size();
  for (std::uint32_t i = 0; i < n; ++i) st.push_back(dot(s[i]));
  const std::uint32_t first = w_.pos();
  for (std::uint32_t i = 0; i < n; ++i) w_.put_offset(st[base + i]);
  st.resize(base);
  return {first, n};
}

// `actor_at(i)` is called once in each phase and has to return the same actor both times, as the
// length in the record comes from the second call and the bytes from the first.
template <class ActorAt, class PutRest>
VecRes ArkvWriter::actor_elements(std::uint32_t n, const ActorAt& actor_at, const PutRest& put_rest) {
  auto& st = *stack_;
  const std::size_t base = st.size();
  for (std::uint32_t i = 0; i < n; ++i) st.push_back(actor_bytes(actor_at(i)));
  const std::uint32_t first = w_.pos();
  for (std::uint32_t i = 0; i < n; ++i) {
    actor_record(st[base + i], actor_at(i).size());
    put_rest(i);
  }
  st.resize(base);
  return {first, n};
}

VecRes ArkvWriter::summary_children(ArchivedSummary s) {
  return actor_elements(s.size(), [&](std::uint32_t i) { return s.actor(i); },
                        [&](std::uint32_t i) { w_.put(s.counter(i)); });
}

std::uint32_t ArkvWriter::tombstone(ArchivedTombstone t) {
  if (bad_flag(t.data()[0]) || bad_flag(t.data()[17])) w_.fail(archive::Error::kInvalidValue);
  // A part without dots converts to an absent one.
  TombstoneRes r;
  if (t.has_add_wins() && !t.add_wins_dots().empty()) {
    r.add_wins = true;
    r.aw_dots = dotset_children(t.add_wins_dots());
    r.aw_seen = summary_children(t.add_wins_summary());
  }
  if (t.has_remove_wins() && !t.remove_wins_dots().empty()) {
    r.remove_wins = true;
    r.rw_dots = dotset_children(t.remove_wins_dots());
  }
  return tombstone_record(r);
}

// Checks the raw bytes at the offsets that entry_record_of writes: the flag at 12 and, for an
// entry without a value, the type at 13. With a value, byte 13 is a kind tag, which typed_children
// checks.
EntryRes ArkvWriter::entry_children(const ArchivedAWRWMapEntry& e) {
  const std::uint8_t* p = e.data();
  if (bad_flag(p[12]) || (p[12] == 0 && p[13] > static_cast<std::uint8_t>(CrdtType::Set)))
    w_.fail(archive::Error::kInvalidValue);
  EntryRes r;
  r.dots = dotset_children(e.dots());
  if (auto t = e.tombstone()) r.tombstone = tombstone(*t);
  if (e.has_value()) r.value = typed_children(e.value());
  return r;
}

void ArkvWriter::entry_record(const ArchivedAWRWMapEntry& e, const EntryRes& r) {
  entry_record_of(e.has_value(), e.crdt_type(), r);
}

TypedRes ArkvWriter::map_children(ArchivedAWRWMap m) {
  const std::uint32_t n = m.size();
  // Entries must rise strictly by key and then by type. One key may occur twice with different
  // types in rising order, but a repeated pair of key and type is refused. This runs before
  // anything is pushed, so the early return leaves the stack as it was.
  for (std::uint32_t i = 1; i < n; ++i) {
    const int c = m.key(i - 1).compare(m.key(i));
    if (c > 0 || (c == 0 && m.entry(i - 1).crdt_type() >= m.entry(i).crdt_type())) {
      w_.fail(archive::Error::kInvalidValue);
      return {};
    }
  }
  auto& st = *stack_;
  const std::size_t base = st.size();
  for (std::uint32_t i = 0; i < n; ++i) {
    st.push_back(archive::write_text_bytes(w_, m.key(i), archive::TextRole::kKey).pos);
    // The call returns with the stack at its earlier height, so the seven words pushed next land
    // right after the key's position.
    const EntryRes r = entry_children(m.entry(i));
    push_entry_res(r);
  }
  const std::uint32_t first = w_.pos();
  for (std::uint32_t i = 0; i < n; ++i) {
    // Every entry takes 8 words, one for the key and seven for the rest. Entry 2 has its key at
    // base + 16 and its other words from base + 17.
    const std::size_t at = base + (1 + kEntryWords) * std::size_t{i};
    archive::write_text_record(w_, m.key(i), TextResolver{st[at]});
    entry_record(m.entry(i), entry_res_at(at + 1));
  }
  st.resize(base);
  return {static_cast<std::uint8_t>(EmbeddedKind::Map), first, n};
}

template <class T>
VecRes ArkvWriter::counter_children(ArchivedCausalCounter<T> c) {
  return actor_elements(c.size(), [&](std::uint32_t i) { return c.actor(i); },
                        [&](std::uint32_t i) {
                          w_.put(c.timestamp(i));
                          w_.put(c.amount(i));
                        });
}

TypedRes ArkvWriter::set_children(ArchivedAWSet s) {
  using ValueArchive = archive::Archive<types::Value>;
  auto& st = *stack_;
  const std::size_t base = st.size();
  // Per member kept: its index, its value's resolver (3 words), its dots (2 words).
  constexpr std::size_t kMemberWords = 6;
  const std::uint32_t n = s.size();
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (s.member_dots(i).empty()) continue;  // conversion drops a member without dots
    const auto vr = ValueArchive::write_children(w_, s.member(i), st);
    const VecRes dr = dotset_children(s.member_dots(i));
    // The index is stored because skipped members break the match between `k` and `i`. If the
    // middle one of three members has no dots, the second kept group holds index 2.
    st.insert(st.end(), {i, vr.pos, vr.count, vr.text.pos, dr.pos, dr.count});
    ++kept;
  }
  const std::uint32_t members_at = w_.pos();
  for (std::uint32_t k = 0; k < kept; ++k) {
    const std::size_t at = base + kMemberWords * std::size_t{k};
    archive::ValueResolver vr;
    vr.pos = st[at + 1];
    vr.count = st[at + 2];
    vr.text.pos = st[at + 3];
    ValueArchive::write_record(w_, s.member(st[at]), vr);
    vec_record({st[at + 4], st[at + 5]});
  }
  std::optional<std::uint32_t> active_at;
  if (s.has_active_dots()) {
    // The actor words start above the member words, which stay on the stack until the resize to
    // `base` removes both groups.
    const std::size_t abase = st.size();
    const std::uint32_t na = s.active_size();
    for (std::uint32_t i = 0; i < na; ++i) {
      const std::uint32_t bytes = actor_bytes(s.active_actor(i));
      const std::uint32_t cs = w_.pos();
      const std::uint32_t nc = s.active_counter_count(i);
      for (std::uint32_t k = 0; k < nc; ++k) w_.put(s.active_counter(i, k));
      st.insert(st.end(), {bytes, cs, nc});
    }
    const std::uint32_t first = w_.pos();
    for (std::uint32_t i = 0; i < na; ++i) {
      const std::size_t at = abase + 3 * std::size_t{i};
      actor_record(st[at], s.active_actor(i).size());
      vec_record({st[at + 1], st[at + 2]});
    }
    active_at = w_.pos();
    vec_record({first, na});
  }
  st.resize(base);
  const std::uint32_t at = w_.pos();
  // Uses `kept` and not `n`, since members without dots have no record.
  vec_record({members_at, kept});
  archive::write_nullable_ptr(w_, active_at);
  return {static_cast<std::uint8_t>(EmbeddedKind::Set), at, 0};
}

template <class T>
TypedRes ArkvWriter::register_children(std::uint8_t tag, ArchivedRegister<T> r) {
  const auto vr = archive::Archive<T>::write_children(w_, r.value(), *stack_);
  return register_record<T>(tag, r.value(), vr, dot(r.dot()), r.is_bottom());
}

TypedRes ArkvWriter::typed_children(ArchivedEmbeddedCrdt v) {
  // Switches on the stored byte itself, so a value that matches no kind reaches the default branch
  // and fails the write.
  const std::uint8_t tag = v.data()[0];
  switch (tag) {
    case static_cast<std::uint8_t>(EmbeddedKind::Map): return map_children(*v.if_map());
    case static_cast<std::uint8_t>(EmbeddedKind::Counter): {
      const VecRes r = counter_children(*v.if_counter());
      return {tag, r.pos, r.count};
    }
    case static_cast<std::uint8_t>(EmbeddedKind::Register): return register_children(tag, *v.if_register());
    case static_cast<std::uint8_t>(EmbeddedKind::Attachment): return register_children(tag, *v.if_attachment());
    case static_cast<std::uint8_t>(EmbeddedKind::StCounter): {
      const auto c = *v.if_stcounter();
      const std::uint32_t d = dot(c.base().dot());
      const VecRes elems = counter_children(c.counter());
      const std::uint32_t at = w_.pos();
      w_.put(c.base().value());
      w_.put_offset(d);
      w_.put_bool(c.base().is_bottom());
      vec_record(elems);
      return {tag, at, 0};
    }
    case static_cast<std::uint8_t>(EmbeddedKind::Set): return set_children(*v.if_set());
    default: w_.fail(archive::Error::kInvalidValue); return {};
  }
}

}  // namespace zelto::crdt::v5::document_serializer
