/*
 * Translates map entries between the current form, with one entry per key and type, and two
 * others: the v4 form, where one entry per key holds several variants, and the large form. Reading
 * v4 fans each key out into typed entries that share its dots and tombstone; writing v4 gathers
 * each run of equal keys back into one entry. Nested maps recurse in every direction. Conversions
 * that take their input by rvalue move values out of it, and a failed one can leave its target
 * partly filled, so the target is then of no use. The large view copies no values: it points into
 * the map it was made from.
 */
#include "crdt/map/map_generations.h"

#include <array>

#include <fmt/format.h>

#include "logging/log.h"

namespace zelto::crdt {
namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::map_generations";

// The codes of the base kinds that a v4 key can hold: map 0, register 1, counter 2,
// attachment 3. Each slot is absent, present without value, or present with one.
using Slots = std::array<std::optional<std::optional<EmbeddedCrdt>>, 4>;

// Slots are indexed by CRDT type code, not by EmbeddedKind: a counter sits in slot 2 although its
// kind is 1. Settable counters and sets, codes 4 and 5, lie beyond the four slots and must not be
// used as an index.
std::size_t code(CrdtType t) { return static_cast<std::size_t>(t); }

Error no_rga() {
  ZLOG_WARN(kLogTarget, "There should be no rga");
  return Error::invalid_repr();
}

Error malformed_root(std::string_view message) {
  ZLOG_WARN(kLogTarget, message);
  return Error::invalid_repr();
}

// One current entry per present slot, in ascending code, each with the key's dots and
// tombstone.
void insert_slots(AWRWMap& target, const std::string& key, const Dotset& dots, const std::optional<Tombstone>& tomb,
                  Slots&& slots) {
  // The outer optional says whether the variant exists, the inner one whether it still has a
  // value. With no slot filled, nothing is inserted and the key does not appear in the target.
  for (std::size_t c = 0; c < slots.size(); ++c) {
    if (!slots[c]) continue;
    auto& value = *slots[c];
    // The slot index is itself the type code, so it can be cast back to give a removed entry its
    // type.
    AWRWMapEntry entry = value ? AWRWMapEntry(std::move(*value)) : AWRWMapEntry::removed(static_cast<CrdtType>(c));
    // Dots and tombstone are copied, not moved, because several slots of one key may need them.
    entry.dots = dots;
    if (tomb) entry.tombstone = *tomb;
    target.insert_variant(key, std::move(entry));
  }
}

// Recurses with rw_map_entry_to_awrwmap_entry, one level per nested map. The map is built in a
// local, so a failure below discards the whole subtree. An empty v4 map becomes a value that is an
// empty map, not a removed entry.
std::expected<EmbeddedCrdt, Error> convert_map_variant(v4::RWMap<v4::Repr>&& m) {
  AWRWMap nested;
  if (auto r = rw_map_entry_to_awrwmap_entry(nested, std::move(m)); !r) return std::unexpected(std::move(r.error()));
  return EmbeddedCrdt(std::move(nested));
}

std::expected<EmbeddedCrdt, Error> convert_map_diff(v4::RWMap<v4::ReprDiff>&& m) {
  AWRWMap nested;
  if (auto r = rw_map_entry_diff_to_awrwmap_entry_diff(nested, std::move(m)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return EmbeddedCrdt(std::move(nested));
}

// Logged as an error and reported as an unsupported target version, unlike the malformed-input
// helpers above, which warn and report an invalid representation.
Error not_for_v4(std::string_view message) {
  ZLOG_ERROR(kLogTarget, message);
  return Error::unsupported_diff_target_version(CRDTVersion::V4);
}

// The default stands for attachments, but it would also take settable counters and sets, so
// callers must turn those away first.
v4::ReprType v4_type_of(CrdtType t) {
  switch (t) {
    case CrdtType::Map: return v4::ReprType::Object;
    case CrdtType::Register: return v4::ReprType::Primitive;
    case CrdtType::Counter: return v4::ReprType::Counter;
    default: return v4::ReprType::Attachment;
  }
}

}  // namespace

// ---- v4 to current ---------------------------------------------------------------------------

std::expected<void, Error> rw_map_entry_to_awrwmap_entry(AWRWMap& target, v4::RWMap<v4::Repr>&& map) {
  for (auto& [key, entry] : map) {
    std::optional<Tombstone> tomb = Tombstone::from_dotset(entry.t);
    Slots slots;
    if (tomb) {
      // emplace() makes a slot present without a value. A removed key thus gets map, counter and
      // register entries even where it holds no such variant; an attachment entry comes only from
      // an actual variant. Example: a tombstoned key holding one register becomes a removed map, a
      // live register and a removed counter, all with the same dots and tombstone.
      for (CrdtType t : {CrdtType::Map, CrdtType::Counter, CrdtType::Register}) slots[code(t)].emplace();
    }
    if (entry.v) {
      // Every variant converts, whatever the representation's current type says.
      for (auto& variant : (*entry.v)->variants) {
        switch (v4::variant_type(variant)) {
          case v4::ReprType::Primitive:
            // Assigning a value fills both optional levels and replaces the empty slot a tombstone
            // may have left. If a type occurs twice, the later variant wins.
            slots[code(CrdtType::Register)] = EmbeddedCrdt(std::get<ValueRegister>(std::move(variant)));
            break;
          case v4::ReprType::Counter:
            slots[code(CrdtType::Counter)] = EmbeddedCrdt(std::get<Counter>(std::move(variant)));
            break;
          case v4::ReprType::Object: {
            auto m = convert_map_variant(std::get<v4::RWMap<v4::Repr>>(std::move(variant)));
            // Keys converted before the failure are already in the target.
            if (!m) return std::unexpected(std::move(m.error()));
            slots[code(CrdtType::Map)] = std::move(*m);
            break;
          }
          case v4::ReprType::Attachment:
            slots[code(CrdtType::Attachment)] = EmbeddedCrdt(std::get<AttachmentRegister>(std::move(variant)));
            break;
          default:
            return std::unexpected(no_rga());
        }
      }
    }
    insert_slots(target, key, entry.d, tomb, std::move(slots));
  }
  return {};
}

std::expected<void, Error> rw_map_entry_diff_to_awrwmap_entry_diff(AWRWMap& target,
                                                                   v4::RWMap<v4::ReprDiff>&& map) {
  for (auto& [key, entry] : map) {
    std::optional<Tombstone> tomb = Tombstone::from_dotset(entry.t);
    Slots slots;
    if (tomb) {
      // Unlike the full conversion above, a tombstone in a diff marks all four slots, attachment
      // included.
      for (auto& s : slots) s.emplace();
    }
    if (entry.v) {
      v4::ReprDiff& diff = **entry.v;
      // A received array change has no current kind; refusing the diff keeps the peer's data
      // from ending the process.
      if (diff.a) return std::unexpected(no_rga());
      // Each field that is set fills its own slot; the diff's current type is not consulted here,
      // only at the root.
      if (diff.p) slots[code(CrdtType::Register)] = EmbeddedCrdt(std::move(*diff.p));
      if (diff.c) slots[code(CrdtType::Counter)] = EmbeddedCrdt(std::move(*diff.c));
      if (diff.o) {
        auto m = convert_map_diff(std::move(*diff.o));
        if (!m) return std::unexpected(std::move(m.error()));
        slots[code(CrdtType::Map)] = std::move(*m);
      }
      if (diff.A) slots[code(CrdtType::Attachment)] = EmbeddedCrdt(std::move(*diff.A));
    }
    insert_slots(target, key, entry.d, tomb, std::move(slots));
  }
  return {};
}

std::expected<AWRWMapEntry, Error> awrw_entry_from_v4(v4::MapEntry<v4::Repr>&& root) {
  std::optional<AWRWMapEntry> out;
  if (!root.v) {
    // A v4 entry without a value does not say what type it had, so a removed root is taken as a
    // map.
    out = AWRWMapEntry::removed(CrdtType::Map);
  } else {
    v4::Repr& repr = **root.v;
    switch (repr.v) {
      case v4::ReprType::Object: {
        // Only the variant named by the current type is taken; any other variants of the root are
        // left behind. A root is a single entry, so it has no slots to spread over.
        auto variant = repr.take_variant(v4::ReprType::Object);
        if (!variant) return std::unexpected(malformed_root("Root Repr variant indicated a map, value MUST be a map"));
        auto m = convert_map_variant(std::get<v4::RWMap<v4::Repr>>(std::move(*variant)));
        if (!m) return std::unexpected(std::move(m.error()));
        out = AWRWMapEntry(std::move(*m));
        break;
      }
      case v4::ReprType::Primitive: {
        auto variant = repr.take_variant(v4::ReprType::Primitive);
        if (!variant) {
          return std::unexpected(malformed_root("Root Repr variant indicated a register, value MUST be a register"));
        }
        out = AWRWMapEntry(EmbeddedCrdt(std::get<ValueRegister>(std::move(*variant))));
        break;
      }
      // Counters, attachments and arrays cannot be roots.
      default:
        ZLOG_WARN(kLogTarget, fmt::format("CRDT RW root -> AWRW root: Invalid root repr. Wanted primitive or map, got {}",
                                          v4::repr_type_name(repr.v)));
        return std::unexpected(Error::invalid_repr());
    }
  }
  // With only one entry to fill, the dots and tombstone can be moved, where insert_slots has to
  // copy.
  out->dots = std::move(root.d);
  if (auto tomb = Tombstone::from_dotset(std::move(root.t))) out->tombstone = std::move(*tomb);
  return std::move(*out);
}

std::expected<AWRWMapEntry, Error> awrw_entry_from_v4_diff(v4::MapEntry<v4::ReprDiff>&& root) {
  std::optional<AWRWMapEntry> out;
  if (!root.v) {
    out = AWRWMapEntry::removed(CrdtType::Map);
  } else {
    v4::ReprDiff& diff = **root.v;
    // The current type picks the field to read, and that field must be set. Other fields of the
    // root diff are ignored.
    switch (diff.v) {
      case v4::ReprType::Object: {
        if (!diff.o) {
          return std::unexpected(malformed_root("Root Repr diff variant indicated a map, value MUST be a map"));
        }
        auto m = convert_map_diff(std::move(*diff.o));
        if (!m) return std::unexpected(std::move(m.error()));
        out = AWRWMapEntry(std::move(*m));
        break;
      }
      case v4::ReprType::Primitive:
        if (!diff.p) {
          return std::unexpected(
              malformed_root("Root Repr diff variant indicated a register, value MUST be a register"));
        }
        out = AWRWMapEntry(EmbeddedCrdt(std::move(*diff.p)));
        break;
      default:
        ZLOG_WARN(kLogTarget,
                  fmt::format("CRDT RW diff root -> AWRW diff root: Invalid diff root Repr. Wanted primitive or map, got {}",
                              v4::repr_type_name(diff.v)));
        return std::unexpected(Error::invalid_repr());
    }
  }
  out->dots = std::move(root.d);
  if (auto tomb = Tombstone::from_dotset(std::move(root.t))) out->tombstone = std::move(*tomb);
  return std::move(*out);
}

// ---- Current to v4 ---------------------------------------------------------------------------

std::expected<v4::MapEntry<v4::ReprDiff>, Error> v4_diff_from_awrw_entry(AWRWMapEntry&& root) {
  v4::MapEntry<v4::ReprDiff> out;
  // Read before the dots are moved out on the next line; it also becomes the dot of the value's
  // diff.
  const Dot entry_dot = root.entry_dot();
  out.d = std::move(root.dots);
  // Only remove-wins dots are written to the v4 tombstone; the add-wins part is not carried over.
  if (root.tombstone && root.tombstone->remove_wins) out.t = *root.tombstone->remove_wins;
  EmbeddedCrdt* value = root.value_ptr();
  // A removed root still sends its dots and remove-wins dots, but not its type.
  if (!value) return out;
  v4::ReprDiff diff;
  diff.d = entry_dot;
  if (AWRWMap* m = value->if_map()) {
    diff.v = v4::ReprType::Object;
    v4::RWMap<v4::ReprDiff> o;
    if (auto r = diff_to_rw_map_diff(o, std::move(*m)); !r) return std::unexpected(std::move(r.error()));
    diff.o = std::move(o);
  } else if (ValueRegister* reg = value->if_register()) {
    diff.v = v4::ReprType::Primitive;
    diff.p = std::move(*reg);
  } else {
    // Only a replicated register-rooted or map-rooted document has a v4 form.
    return std::unexpected(not_for_v4("Root MUST be a map or register"));
  }
  out.v = Box<v4::ReprDiff>(std::move(diff));
  return out;
}

std::expected<void, Error> diff_to_rw_map_diff(v4::RWMap<v4::ReprDiff>& target, AWRWMap&& map) {
  auto& values = map.values;
  // Handles one run of equal keys at a time. This relies on the entries of a key being adjacent; a
  // key split into two runs would have its first result overwritten by insert_or_assign below.
  for (std::size_t first = 0; first < values.size();) {
    const std::string& key = values[first].first;
    std::size_t last = first + 1;
    while (last < values.size() && values[last].first == key) ++last;

    // The greatest live dot over the whole run. It needs a pass of its own, since the next loop
    // asks each value whether it holds this dot.
    Dot key_dot;
    for (std::size_t i = first; i < last; ++i) key_dot = std::max(key_dot, values[i].second.entry_dot());

    v4::MapEntry<v4::ReprDiff> entry;
    v4::ReprDiff diff;
    diff.d = key_dot;
    std::optional<CrdtType> lowest_present, lowest_holding;
    bool any_value = false;
    for (std::size_t i = first; i < last; ++i) {
      AWRWMapEntry& e = values[i].second;
      // Dots and remove-wins dots of all variants are united, as v4 keeps one set of each per key.
      entry.d.union_with(e.dots);
      if (e.tombstone && e.tombstone->remove_wins) entry.t.union_with(*e.tombstone->remove_wins);
      const CrdtType type = e.crdt_type();
      // Entries of a key come in ascending type code: the first one noted is the lowest.
      if (!lowest_present) lowest_present = type;
      EmbeddedCrdt* v = e.value_ptr();
      // Removed variants, even of types v4 lacks, add only their dots and tombstone; the failures
      // below concern settable counters and sets that still have a value.
      if (!v) continue;
      any_value = true;
      // This test must come before the switch, which moves the value's contents away.
      if (!lowest_holding && v->contains_dot(key_dot)) lowest_holding = type;
      switch (v->kind()) {
        case EmbeddedKind::Map: {
          v4::RWMap<v4::ReprDiff> o;
          if (auto r = diff_to_rw_map_diff(o, std::move(*v->if_map())); !r) return r;
          diff.o = std::move(o);
          break;
        }
        case EmbeddedKind::Counter: diff.c = std::move(*v->if_counter()); break;
        case EmbeddedKind::Register: diff.p = std::move(*v->if_register()); break;
        case EmbeddedKind::Attachment: diff.A = std::move(*v->if_attachment()); break;
        case EmbeddedKind::StCounter:
          return std::unexpected(
              not_for_v4("Settable counter type can only be used in peers that have cut communication with v3 peers"));
        case EmbeddedKind::Set:
          return std::unexpected(
              not_for_v4("Add-wins set type can only be used in peers that have cut communication with v3 peers"));
      }
    }
    if (any_value) {
      // The current type is the lowest one whose value holds the key's newest dot. Example: a map
      // last written at counter 5 and a register written at 9 give a key dot at 9; the map does
      // not hold it, so the register is chosen. If no value holds it, the lowest type present is
      // used, even one whose value was removed.
      const CrdtType t = lowest_holding ? *lowest_holding : *lowest_present;
      if (t == CrdtType::StCounter) return std::unexpected(not_for_v4("Settable counters are not compatible with V4 CRDTs"));
      if (t == CrdtType::Set) return std::unexpected(not_for_v4("Add-wins sets are not compatible with V4 CRDTs"));
      diff.v = v4_type_of(t);
      entry.v = Box<v4::ReprDiff>(std::move(diff));
    }
    target.insert_or_assign(key, std::move(entry));
    first = last;
  }
  return {};
}

// ---- The large form --------------------------------------------------------------------------

namespace large {
namespace {
// Ordered by CRDT type code, so Register precedes Counter, unlike the kind order. Both lookups
// below use the position as the code, so reordering would change what a stored name means.
constexpr std::array<std::string_view, 6> kKindNames = {"AWRWMap", "Register", "Counter", "Attachment", "StCounter",
                                                        "Set"};
}  // namespace

std::string_view kind_name(CrdtType t) noexcept {
  const auto i = static_cast<std::size_t>(t);
  return i < kKindNames.size() ? kKindNames[i] : std::string_view("Set");
}

// Defaulted here, where the entry types are complete: a large map's entries can themselves hold
// boxed large maps.
AWRWMap::AWRWMap() = default;
AWRWMap::AWRWMap(const AWRWMap&) = default;
AWRWMap::AWRWMap(AWRWMap&&) noexcept = default;
AWRWMap& AWRWMap::operator=(const AWRWMap&) = default;
AWRWMap& AWRWMap::operator=(AWRWMap&&) noexcept = default;
AWRWMap::~AWRWMap() = default;
bool operator==(const AWRWMap& a, const AWRWMap& b) { return a.values == b.values; }

AWRWMapRef::AWRWMapRef() = default;
AWRWMapRef::AWRWMapRef(const AWRWMapRef&) = default;
AWRWMapRef::AWRWMapRef(AWRWMapRef&&) noexcept = default;
AWRWMapRef& AWRWMapRef::operator=(const AWRWMapRef&) = default;
AWRWMapRef& AWRWMapRef::operator=(AWRWMapRef&&) noexcept = default;
AWRWMapRef::~AWRWMapRef() = default;

// The match is exact, including case. An unknown name gives nothing, whereas kind_name answers
// "Set" for a code out of range.
std::optional<CrdtType> kind_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<CrdtType>(i);
  }
  return std::nullopt;
}

}  // namespace large

// The result holds pointers into the entry, so the entry must outlive it and stay unchanged
// meanwhile. A removed entry leaves the value unset, and its type is not recorded here; large_view
// puts it in the key.
large::AWRWMapEntryRef large_entry_view(const AWRWMapEntry& entry) {
  large::AWRWMapEntryRef out;
  out.dots = &entry.dots;
  if (entry.tombstone) {
    large::TombstoneRef t;
    if (entry.tombstone->add_wins) {
      t.add_wins = large::AddWinsTombstoneRef{&entry.tombstone->add_wins->dots(), &entry.tombstone->add_wins->summary()};
    }
    if (entry.tombstone->remove_wins) t.remove_wins = &*entry.tombstone->remove_wins;
    out.tombstone = t;
  }
  if (const EmbeddedCrdt* v = entry.value_ptr()) {
    switch (v->kind()) {
      // Nested maps are the one case that needs an object of its own, a boxed view built by
      // recursion; the other kinds are plain pointers.
      case EmbeddedKind::Map: out.value = Box<large::AWRWMapRef>(large_view(*v->if_map())); break;
      case EmbeddedKind::Counter: out.value = v->if_counter(); break;
      case EmbeddedKind::Register: out.value = v->if_register(); break;
      case EmbeddedKind::Attachment: out.value = v->if_attachment(); break;
      case EmbeddedKind::StCounter: out.value = v->if_stcounter(); break;
      case EmbeddedKind::Set: out.value = v->if_set(); break;
    }
  }
  return out;
}

large::AWRWMapRef large_view(const AWRWMap& map) {
  large::AWRWMapRef out;
  out.values.reserve(map.values.size());
  for (const auto& [key, entry] : map.values) {
    out.values.emplace_back(large::MapKeyRef{key, entry.crdt_type()}, large_entry_view(entry));
  }
  return out;
}

AWRWMapEntry from_large_entry(CrdtType kind, large::AWRWMapEntry&& entry) {
  std::optional<AWRWMapEntry> out;
  // The given kind matters only here. When there is a value, the alternative it holds decides the
  // entry's type.
  if (!entry.value) {
    out = AWRWMapEntry::removed(kind);
  } else {
    out = std::visit(
        [](auto&& v) -> AWRWMapEntry {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Box<large::AWRWMap>>) {
            return AWRWMapEntry(EmbeddedCrdt(awrw_map_from_large(std::move(*v))));
          } else if constexpr (std::is_same_v<T, Box<AttachmentRegister>> || std::is_same_v<T, Box<StCounter>>) {
            return AWRWMapEntry(EmbeddedCrdt(std::move(*v)));
          } else {
            return AWRWMapEntry(EmbeddedCrdt(std::move(v)));
          }
        },
        std::move(*entry.value));
  }
  out->dots = std::move(entry.dots);
  if (entry.tombstone) {
    // Records from outside may carry empty parts; the map never keeps those.
    Tombstone t;
    // A summary without any removal dots is dropped along with its part.
    if (auto& aw = entry.tombstone->add_wins; aw && !aw->dots.empty()) {
      t.add_wins = AddWinsTombstone(std::move(aw->dots), std::move(aw->tombstone));
    }
    if (auto& rw = entry.tombstone->remove_wins; rw && !rw->empty()) t.remove_wins = std::move(*rw);
    // An empty tombstone must not be stored: is_live goes by its mere presence, so an entry
    // without value or dots would count as a pure tombstone with no removal behind it.
    if (!t.empty()) out->tombstone = std::move(t);
  }
  return std::move(*out);
}

AWRWMap awrw_map_from_large(large::AWRWMap&& map) {
  AWRWMap out;
  out.values.reserve(map.values.size());
  for (auto& [key, entry] : map.values) {
    // Entries go through insert_variant, not straight into values, so their place does not simply
    // follow the input order. Moving the name leaves key.kind intact, so the order in which the
    // arguments are evaluated does not matter.
    out.insert_variant(std::move(key.name), from_large_entry(key.kind, std::move(entry)));
  }
  return out;
}

}  // namespace zelto::crdt
