/*
 * Implements an add-wins set in which each member maps to the dots of the adds that keep it alive.
 * Local operations edit the member map directly; replication goes through aw_diff, which picks
 * what a peer lacks, and apply_diff, which merges that on the receiving side and then applies
 * tombstones. A diff also carries active_dots, the index of live dots, so that a member left out
 * of it is not mistaken for a removed one. The second half reads and writes the same two fields as
 * CBOR and as JSON.
 */
#include "crdt/values/awset.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <utility>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/values/counter.h"
#include "types/value/json_item.h"
#include "types/value/value_cbor.h"
#include "types/value/value_json.h"

namespace zelto::crdt {

namespace {

// The dots of `dots` for which `keep` holds, in order.
template <class Keep>
Dotset filter_dots(const Dotset& dots, Keep&& keep) {
  Dotset::Set::Storage kept;
  for (const Dot& d : dots) {
    if (keep(d)) kept.push_back(d);
  }
  // A filtered run of an ordered set is still ordered, so the result is wrapped without sorting
  // again.
  return Dotset(Dotset::Set::from_ordered_unchecked(std::move(kept)));
}

// Without an index the answer is false for each dot, which makes apply_diff treat the diff as
// complete. The binary search needs ascending counters; aw_diff and normalise() both provide them.
bool listed(const std::optional<ActiveDots>& active, const Dot& d) {
  if (!active) return false;
  auto it = active->find(d.actor);
  return it != active->end() && std::binary_search(it->second.begin(), it->second.end(), d.counter);
}

}  // namespace

std::expected<void, Error> AWSet::update(const Dot& /*base_dot*/, const Dot& dot, const Summary& /*summary*/, SetOp op,
                                         ActorTracker& /*tracker*/) {
  apply_op(dot, std::move(op));
  return {};
}

void AWSet::apply_op(const Dot& dot, SetOp op) {
  // The index describes the members as they were when the diff was built, so a local change makes
  // it stale.
  active_dots.reset();
  if (op.kind == SetOp::Kind::Add) {
    // The new dot replaces the member's earlier dots instead of joining them: x with {A1, B4},
    // added again at A2, ends as {A2}.
    members.insert_or_assign(types::ValueOrd(std::move(op.value)), Dotset(dot));
  } else {
    // Removing an absent value does nothing. The removal's own dot is not stored; a peer learns of
    // the removal in apply_diff, when the summary covers a dot that the diff neither carries nor
    // lists.
    members.erase(types::ValueOrd(std::move(op.value)));
  }
}

bool AWSet::contains_dot(const Dot& dot) const noexcept {
  return std::any_of(members.begin(), members.end(), [&](const auto& m) { return m.second.contains(dot); });
}

// Walks both ordered maps in step, like a merge of sorted lists. Example: this set has x:{A1}, the
// diff has y:{A2}, and its summary covers A1 and A2. With active_dots A:[2], x is dropped and y
// added; with A:[1,2], x stays. The return value tells whether the members changed.
bool AWSet::apply_diff(const Summary& own, AWSet&& diff, const Summary& diff_summary, const Summary& tombstone_seen) {
  bool changed = false;
  auto it = members.begin();
  auto dt = diff.members.begin();
  while (it != members.end() || dt != diff.members.end()) {
    // The end checks come first so that neither iterator is dereferenced past its last member.
    if (dt == diff.members.end() || (it != members.end() && it->first < dt->first)) {
      // Only here: the sender had seen the dots its summary covers and no longer has them,
      // unless its diff was partial and lists them as still live.
      Dotset kept = filter_dots(it->second,
                                [&](const Dot& d) { return !diff_summary.contains(d) || listed(diff.active_dots, d); });
      // Filtering can only take dots away, so an equal size means equal content.
      if (kept.size() != it->second.size()) {
        changed = true;
        if (kept.empty()) {
          it = members.erase(it);
          continue;
        }
        it->second = std::move(kept);
      }
      ++it;
    } else if (it == members.end() || dt->first < it->first) {
      // Only in the diff: the adds this receiver has not seen.
      Dotset kept = filter_dots(dt->second, [&](const Dot& d) { return !own.contains(d); });
      // When nothing is kept, this replica has already seen all of these dots and yet lacks the
      // member, so it was removed here. Inserting it would bring a removed member back.
      if (!kept.empty()) {
        members.emplace_hint(it, std::move(dt->first), std::move(kept));
        changed = true;
      }
      ++dt;
    } else {
      // The dot-set merge reports any change of content; two sets of one size can still differ
      // (a re-add replacing an older dot), and such a change must not pass as no change.
      if (it->second.convergent_merge(own, dt->second, diff_summary)) changed = true;
      ++dt;
      // A member without dots is not alive, so the entry goes rather than staying with an empty
      // set.
      if (it->second.empty()) {
        it = members.erase(it);
      } else {
        ++it;
      }
    }
  }
  diff.members.clear();
  diff.active_dots.reset();
  // The merged result is a full state, not a partial diff, so it carries no index.
  active_dots.reset();
  // Runs after the merge so that dots just taken from the diff are also dropped if the tombstones
  // cover them.
  if (apply_tombstone(tombstone_seen)) changed = true;
  return changed;
}

// Drops each covered dot, and a member once its last dot is gone. With A1 covered, x:{A1, B2}
// becomes x:{B2}, while y:{A1} disappears.
bool AWSet::apply_tombstone(const Summary& tombstone_seen) {
  bool changed = false;
  for (auto it = members.begin(); it != members.end();) {
    Dotset kept = filter_dots(it->second, [&](const Dot& d) { return !tombstone_seen.contains(d); });
    if (kept.size() != it->second.size()) {
      changed = true;
      if (kept.empty()) {
        it = members.erase(it);
        continue;
      }
      it->second = std::move(kept);
    }
    ++it;
  }
  return changed;
}

AWSet AWSet::aw_diff(const Summary& peer) const {
  AWSet out;
  // An empty set sends no index; listed() then answers false, so the receiver drops each dot the
  // summary covers.
  if (members.empty()) return out;
  ActiveDots index;
  for (const auto& [value, dots] : members) {
    bool unseen = false;
    for (const Dot& d : dots) {
      // The loop does not stop at the first unseen dot, because the index needs the dots of each
      // member, including members that are not sent.
      unseen = unseen || !peer.contains(d);
      auto& counters = index[d.actor];
      // Members come in value order, not counter order, so each counter is inserted at its sorted
      // place. If "a" holds A5 and "b" holds A2, the list goes from [5] to [2,5].
      auto pos = std::lower_bound(counters.begin(), counters.end(), d.counter);
      if (pos == counters.end() || *pos != d.counter) counters.insert(pos, d.counter);
    }
    // An unseen dot sends the member with its whole dot set. For a member both sides hold,
    // apply_diff merges without looking at active_dots, so a shortened set could pass for a
    // removal of the other dots.
    if (unseen) out.members.emplace_hint(out.members.end(), value, dots);
  }
  // Set even when no member is sent; without it the receiver would take the missing members as
  // removed.
  out.active_dots = std::move(index);
  return out;
}

types::Value AWSet::untyped_inner_value() const {
  types::Value::Array out;
  out.reserve(members.size());
  for (const auto& [value, dots] : members) out.push_back(value.value);
  return types::Value::array(std::move(out));
}

bool operator==(const AWSet& a, const AWSet& b) {
  // The size check also protects the three-iterator std::equal below, which reads as many entries
  // of b as a has. Since active_dots counts too, a diff differs from a full state with the same
  // members.
  if (a.members.size() != b.members.size() || a.active_dots != b.active_dots) return false;
  // Members compare by their exact encoding: the set's order treats 1 and 1.0 as one member,
  // equality of two states should not.
  return std::equal(a.members.begin(), a.members.end(), b.members.begin(), [](const auto& x, const auto& y) {
    return x.second == y.second && types::to_cbor_bytes(x.first.value) == types::to_cbor_bytes(y.first.value);
  });
}

std::string AWSet::debug() const {
  std::string out = "AWSet { members: {";
  bool first = true;
  for (const auto& [value, dots] : members) {
    if (!first) out += ", ";
    first = false;
    out += value.value.debug_string();
    out += ": ";
    out += dots.debug();
  }
  out += "}, active_dots: ";
  if (!active_dots) {
    out += "None";
  } else {
    out += "Some({";
    bool f = true;
    for (const auto& [actor, counters] : *active_dots) {
      if (!f) out += ", ";
      f = false;
      out += actor.debug();
      out += ": [";
      for (std::size_t i = 0; i < counters.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(counters[i]);
      }
      out += "]";
    }
    out += "})";
  }
  out += " }";
  return out;
}

std::ostream& operator<<(std::ostream& os, const AWSet& s) { return os << s.debug(); }

// ---- Record forms -----------------------------------------------------------------------------

namespace {

// The position is the field index passed to both read_field lambdas: 0 fills members, 1 fills
// active_dots. The writers spell these keys out themselves, so a change here must be made there
// too.
constexpr std::string_view kKeys[] = {"m", "a"};

// Incoming lists may be in any order, while listed() searches by halves. Sorting comes first
// because std::unique only drops adjacent repeats: [3,1,3] becomes [1,3,3], then [1,3].
void normalise(ActiveDotCounters& counters) {
  std::sort(counters.begin(), counters.end());
  counters.erase(std::unique(counters.begin(), counters.end()), counters.end());
}

std::expected<void, cbor::Error> write_active_cbor(cbor::Writer& w, const ActiveDots& active) {
  w.map(active.size());
  for (const auto& [actor, counters] : active) {
    if (auto a = write_cbor(w, actor); !a) return a;
    w.array(counters.size());
    for (std::uint64_t c : counters) w.u64(c);
  }
  return {};
}

std::expected<AWSet::Members, cbor::Error> read_members_cbor(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*head), "a map"));
  AWSet::Members members;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    auto value = types::read_cbor(r, *key);
    if (!value) return std::unexpected(std::move(value.error()));
    auto dots = read_dotset(r);
    if (!dots) return std::unexpected(std::move(dots.error()));
    types::ValueOrd k(std::move(*value));
    // Keeps the rule that no member has an empty dot set. Among repeated keys the last one wins,
    // so x with dots followed by x with none leaves x absent.
    if (dots->empty()) {
      members.erase(k);
    } else {
      members.insert_or_assign(std::move(k), std::move(*dots));
    }
  }
  return members;
}

std::expected<std::optional<ActiveDots>, cbor::Error> read_active_cbor(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  // Null gives no index at all, whereas an empty map gives an index that lists nothing.
  if (head->type == cbor::Type::Null || head->type == cbor::Type::Undefined) return std::optional<ActiveDots>{};
  if (head->type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*head), "a map"));
  ActiveDots active;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    auto actor = read_actor_id(r, *key);
    if (!actor) return std::unexpected(std::move(actor.error()));
    auto list = r.next();
    if (!list) return std::unexpected(std::move(list.error()));
    if (auto e = cbor::expect_array(*list, "a sequence"); !e) return std::unexpected(std::move(e.error()));
    ActiveDotCounters counters;
    for (;;) {
      auto c = r.next();
      if (!c) return std::unexpected(std::move(c.error()));
      if (c->type == cbor::Type::End) break;
      auto v = cbor::decode_integer(*c, 0, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!v) return std::unexpected(std::move(v.error()));
      counters.push_back(static_cast<std::uint64_t>(*v));
    }
    normalise(counters);
    // A repeated actor replaces the earlier list; the two are not joined.
    active.insert_or_assign(*actor, std::move(counters));
  }
  return std::optional<ActiveDots>(std::move(active));
}

// A member as a JSON object key; refused for the kinds a key cannot hold.
std::expected<void, cbor::Error> append_member_key(std::string& out, const types::Value& v) {
  switch (v.kind()) {
    case types::ValueKind::String:
      types::append_json_string(out, v.string_ref());
      return {};
    case types::ValueKind::U64:
      out += '"' + std::to_string(*v.if_u64()) + '"';
      return {};
    case types::ValueKind::I64:
      out += '"' + std::to_string(*v.if_i64()) + '"';
      return {};
    case types::ValueKind::F64: {
      // Tested before the opening quote, so a refused float adds nothing to the output.
      if (!std::isfinite(*v.if_f64())) return std::unexpected(cbor::custom("float key must be finite, got NaN or inf"));
      out += '"';
      types::append_json_double(out, *v.if_f64());
      out += '"';
      return {};
    }
    case types::ValueKind::Bool:
      out += *v.if_bool() ? "\"true\"" : "\"false\"";
      return {};
    default:
      return std::unexpected(cbor::custom("key must be a string"));
  }
}

std::expected<AWSet::Members, cbor::Error> read_members_json(const types::JsonItem& j) {
  const auto* o = j.if_object();
  if (!o) return std::unexpected(cbor::invalid_type(j.describe(), "a map"));
  AWSet::Members members;
  for (const auto& [k, v] : *o) {
    auto dots = read_dotset_json(v);
    if (!dots) return std::unexpected(std::move(dots.error()));
    // Each key comes back as a string: the integer member 5, written as "5", is read as the string
    // "5".
    types::ValueOrd key(types::Value::string(k));
    if (dots->empty()) {
      members.erase(key);
    } else {
      members.insert_or_assign(std::move(key), std::move(*dots));
    }
  }
  return members;
}

std::expected<std::optional<ActiveDots>, cbor::Error> read_active_json(const types::JsonItem& j) {
  if (j.is_null()) return std::optional<ActiveDots>{};
  const auto* o = j.if_object();
  if (!o) return std::unexpected(cbor::invalid_type(j.describe(), "a map"));
  ActiveDots active;
  for (const auto& [k, v] : *o) {
    auto actor = actor_id_from_text(k);
    if (!actor) return std::unexpected(std::move(actor.error()));
    const auto* a = v.if_array();
    if (!a) return std::unexpected(cbor::invalid_type(v.describe(), "a sequence"));
    ActiveDotCounters counters;
    for (const auto& e : *a) {
      auto c = types::json_u64(e);
      if (!c) return std::unexpected(c.error());
      counters.push_back(*c);
    }
    normalise(counters);
    active.insert_or_assign(*actor, std::move(counters));
  }
  return std::optional<ActiveDots>(std::move(active));
}

}  // namespace

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const AWSet& s) {
  // Checked first so that a refused set leaves nothing half written.
  for (const auto& [value, dots] : s.members) {
    if (auto c = types::check_cbor_readable(value.value); !c) return c;
  }
  // The count must match the keys written below. Empty members are left out, but an index that is
  // present and empty is still written, since absent and empty are different states.
  w.map((s.members.empty() ? 0 : 1) + (s.active_dots ? 1 : 0));
  if (!s.members.empty()) {
    w.text("m");
    w.map(s.members.size());
    for (const auto& [value, dots] : s.members) {
      types::write_cbor(w, value.value);
      if (auto d = write_cbor(w, dots); !d) return d;
    }
  }
  if (s.active_dots) {
    w.text("a");
    if (auto a = write_active_cbor(w, *s.active_dots); !a) return a;
  }
  return {};
}

// For callers that have already taken the record's first item from the reader.
std::expected<AWSet, cbor::Error> read_awset(cbor::Reader& r, const cbor::Item& head) {
  AWSet out;
  auto read_field = [&](std::size_t i) -> std::expected<void, cbor::Error> {
    if (i == 0) {
      auto m = read_members_cbor(r);
      if (!m) return std::unexpected(std::move(m.error()));
      out.members = std::move(*m);
    } else {
      auto a = read_active_cbor(r);
      if (!a) return std::unexpected(std::move(a.error()));
      out.active_dots = std::move(*a);
    }
    return {};
  };
  auto res = record_detail::read_cbor_record(r, head, "AWSet", kKeys, 0, read_field);
  if (!res) return std::unexpected(std::move(res.error()));
  return out;
}

std::expected<AWSet, cbor::Error> read_awset(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  // An end marker closes an enclosing container and cannot start a record.
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_awset(r, *head);
}

// Unlike the CBOR writer, this one finds an unusable key only on reaching it, so on failure the
// string may hold part of the record. to_json_string discards its buffer in that case.
std::expected<void, cbor::Error> append_json(std::string& out, const AWSet& s) {
  out += '{';
  if (!s.members.empty()) {
    out += "\"m\":{";
    bool first = true;
    for (const auto& [value, dots] : s.members) {
      if (!first) out += ',';
      first = false;
      if (auto k = append_member_key(out, value.value); !k) return k;
      out += ':';
      if (auto d = append_json(out, dots); !d) return d;
    }
    out += '}';
  }
  if (s.active_dots) {
    // The comma is needed only when "m" was written before, so it repeats that test.
    if (!s.members.empty()) out += ',';
    out += "\"a\":{";
    bool first = true;
    for (const auto& [actor, counters] : *s.active_dots) {
      auto text = actor_id_json_text(actor);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!first) out += ',';
      first = false;
      types::append_json_string(out, *text);
      out += ":[";
      for (std::size_t i = 0; i < counters.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(counters[i]);
      }
      out += ']';
    }
    out += '}';
  }
  out += '}';
  return {};
}

std::expected<AWSet, cbor::Error> read_awset_json(const types::JsonItem& j) {
  AWSet out;
  auto read_field = [&](std::size_t i, const types::JsonItem& v) -> std::expected<void, cbor::Error> {
    if (i == 0) {
      auto m = read_members_json(v);
      if (!m) return std::unexpected(std::move(m.error()));
      out.members = std::move(*m);
    } else {
      auto a = read_active_json(v);
      if (!a) return std::unexpected(std::move(a.error()));
      out.active_dots = std::move(*a);
    }
    return {};
  };
  auto res = record_detail::read_json_record(j, "AWSet", kKeys, 0, read_field);
  if (!res) return std::unexpected(std::move(res.error()));
  return out;
}

std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const AWSet& s) {
  cbor::Writer w;
  if (auto x = write_cbor(w, s); !x) return std::unexpected(std::move(x.error()));
  return w.take();
}

std::expected<AWSet, cbor::Error> awset_from_cbor(std::span<const std::uint8_t> bytes) {
  cbor::Reader r(bytes);
  auto s = read_awset(r);
  if (!s) return s;
  // A record that reads well is still refused if the reader reports an error at the finish.
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return s;
}

std::expected<std::string, cbor::Error> to_json_string(const AWSet& s) {
  std::string out;
  if (auto x = append_json(out, s); !x) return std::unexpected(std::move(x.error()));
  return out;
}

std::expected<AWSet, cbor::Error> awset_from_json(std::string_view text) {
  auto j = types::parse_json_item(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return read_awset_json(*j);
}

}  // namespace zelto::crdt
