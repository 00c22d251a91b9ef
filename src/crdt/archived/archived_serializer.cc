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

GenericDocumentSerializer::GenericDocumentSerializer(std::vector<std::uint8_t> arena) {
  archive::Writer::operator=(archive::Writer(std::move(arena)));
  set_key_interner(&keys());
}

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

std::uint32_t ArkvWriter::dot(const Dot& d) {
  const DotKey key{InlineId::from(d.actor.as_ref()), d.counter};
  return arkv_interned_str::intern(*dots_, key, [&] {
    if (d.actor.empty() && d.counter == 0) {
      // The zero dot of a register reset by a fully seen removal: an actor record of no bytes
      // that points at itself.
      const std::uint32_t at = w_.pos();
      actor_record(at, 0);
      w_.put(d.counter);
      return at;
    }
    const std::uint32_t bytes = actor_bytes(d.actor);
    const std::uint32_t at = w_.pos();
    actor_record(bytes, d.actor.size());
    w_.put(d.counter);
    return at;
  });
}

VecRes ArkvWriter::dotset_children(const Dotset& s) {
  // Dots of one set are few (usually one); a small inline buffer keeps this allocation-free.
  boost::container::small_vector<std::uint32_t, 4> at;
  at.reserve(s.size());
  for (const Dot& d : s) at.push_back(dot(d));
  const std::uint32_t first = w_.pos();
  for (std::uint32_t p : at) w_.put_offset(p);
  return {first, static_cast<std::uint32_t>(s.size())};
}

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

void ArkvWriter::vec_record(const VecRes& r) {
  w_.put_offset(r.pos);
  w_.put(r.count);
}

std::uint32_t ArkvWriter::tombstone(const Tombstone& t) {
  VecRes aw_dots, aw_seen, rw_dots;
  if (t.add_wins) {
    aw_dots = dotset_children(t.add_wins->dots());
    aw_seen = summary_children(t.add_wins->summary());
  }
  if (t.remove_wins) rw_dots = dotset_children(*t.remove_wins);
  const std::uint32_t at = w_.pos();
  w_.put_bool(t.add_wins.has_value());
  if (t.add_wins) {
    vec_record(aw_dots);
    vec_record(aw_seen);
  } else {
    w_.put_zeros(16);
  }
  w_.put_bool(t.remove_wins.has_value());
  if (t.remove_wins) {
    vec_record(rw_dots);
  } else {
    w_.put_zeros(8);
  }
  return at;
}

EntryRes ArkvWriter::entry_children(const AWRWMapEntry& e) {
  EntryRes r;
  r.dots = dotset_children(e.dots);
  if (e.tombstone) r.tombstone = tombstone(*e.tombstone);
  if (const EmbeddedCrdt* v = e.value_ptr()) r.value = typed_children(*v);
  return r;
}

void ArkvWriter::entry_record(const AWRWMapEntry& e, const EntryRes& r) {
  vec_record(r.dots);
  archive::write_nullable_ptr(w_, r.tombstone);
  w_.put_bool(e.has_value());
  if (e.has_value()) {
    typed_record(r.value);
  } else {
    w_.put_u8(static_cast<std::uint8_t>(e.crdt_type()));
    w_.put_zeros(8);
  }
}

void ArkvWriter::typed_record(const TypedRes& r) {
  w_.put_u8(r.tag);
  w_.put_offset(r.pos);
  w_.put(r.count);
}

TypedRes ArkvWriter::map_children(const AWRWMap& m) {
  std::vector<std::pair<TextResolver, EntryRes>> res;
  res.reserve(m.values.size());
  for (const auto& [key, entry] : m.values) {
    TextResolver k = archive::write_text_bytes(w_, key, archive::TextRole::kKey);
    res.emplace_back(k, entry_children(entry));
  }
  const std::uint32_t first = w_.pos();
  std::size_t i = 0;
  for (const auto& [key, entry] : m.values) {
    archive::write_text_record(w_, key, res[i].first);
    entry_record(entry, res[i].second);
    ++i;
  }
  return {static_cast<std::uint8_t>(EmbeddedKind::Map), first, static_cast<std::uint32_t>(m.values.size())};
}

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

TypedRes ArkvWriter::typed_children(const EmbeddedCrdt& v) {
  const auto tag = static_cast<std::uint8_t>(v.kind());
  if (const AWRWMap* m = v.if_map()) return map_children(*m);
  if (const Counter* c = v.if_counter()) {
    VecRes r = counter_children(*c);
    return {tag, r.pos, r.count};
  }
  if (const ValueRegister* r = v.if_register()) {
    auto vr = archive::Archive<types::Value>::write_children(w_, r->value);
    const std::uint32_t d = dot(r->dot);
    const std::uint32_t at = w_.pos();
    archive::Archive<types::Value>::write_record(w_, r->value, vr);
    w_.put_offset(d);
    w_.put_bool(r->is_bottom);
    return {tag, at, 0};
  }
  if (const AttachmentRegister* r = v.if_attachment()) {
    auto hr = archive::Archive<types::AttachmentHandle>::write_children(w_, r->value);
    const std::uint32_t d = dot(r->dot);
    const std::uint32_t at = w_.pos();
    archive::Archive<types::AttachmentHandle>::write_record(w_, r->value, hr);
    w_.put_offset(d);
    w_.put_bool(r->is_bottom);
    return {tag, at, 0};
  }
  if (const StCounter* c = v.if_stcounter()) {
    const std::uint32_t d = dot(c->base.dot);
    VecRes elems = counter_children(c->counter);
    const std::uint32_t at = w_.pos();
    w_.put(c->base.value);
    w_.put_offset(d);
    w_.put_bool(c->base.is_bottom);
    vec_record(elems);
    return {tag, at, 0};
  }
  return set_children(*v.if_set());
}

}  // namespace zelto::crdt::v5::document_serializer
