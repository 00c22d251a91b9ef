#pragma once
// Conversions between the current add-wins/remove-wins map and the two other shapes of the
// same data that are still read or written:
//
//  - the v4 read/write map of the legacy document generation (legacy_v4_repr.h): legacy
//    documents are converted once when read, legacy diffs when received, and diffs for peers
//    that still take v4 diffs are converted from the current map's retro diff;
//  - the large form of the current records: a map keyed by (name, kind) with long record keys,
//    read from older stored records and written, as a borrowed view, for the simple diff
//    encoding.
//
// v4 to current: every variant of a v4 key becomes a current entry carrying the key's dots and
// its removal dots as a remove-wins tombstone; a key with removal dots also gets removed entries
// of the base kinds (map, register, counter; in diffs also attachment). Which variant a reader
// sees is then decided by the selection rules (select.h).
//
// Current to v4: a key's variants are folded into one v4 entry whose diff carries one part per
// kind, typed by the variant that holds the key's newest dot.
//
// Failures: the v4 shapes cannot hold what the other generation cannot express. Replicated
// arrays (v4) have no current kind, and settable counters and sets (current) no v4 kind. Both
// can arrive in data from peers or files, so they are errors here, never aborts.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crdt/map/awrw_box.h"
#include "crdt/map/map_entry.h"
#include "crdt/error.h"
#include "crdt/legacy/legacy_v4_repr.h"

namespace zelto::crdt {

// ---- v4 to current ---------------------------------------------------------------------------

// The root entry of a legacy document. Its representation must be a map (Object) or a register
// (Primitive); anything else, a missing variant of that type, or a replicated array anywhere
// below is InvalidRepr. An entry without a representation becomes a root without value of type
// map.
std::expected<AWRWMapEntry, Error> awrw_entry_from_v4(v4::MapEntry<v4::Repr>&& root);
// The root entry of a legacy diff: the same on the diff's parts (o for a map, p for a register).
std::expected<AWRWMapEntry, Error> awrw_entry_from_v4_diff(v4::MapEntry<v4::ReprDiff>&& root);

// Consumes a v4 map and inserts its converted entries into `target`. A replicated array is
// InvalidRepr; `target` then holds what was converted before it and must be discarded.
std::expected<void, Error> rw_map_entry_to_awrwmap_entry(AWRWMap& target, v4::RWMap<v4::Repr>&& map);
// The same for a v4 map diff; an array part ("a") is InvalidRepr.
std::expected<void, Error> rw_map_entry_diff_to_awrwmap_entry_diff(AWRWMap& target,
                                                                   v4::RWMap<v4::ReprDiff>&& map);

// ---- Current to v4 ---------------------------------------------------------------------------

// The root entry of a current diff as a v4 root diff: d = the entry's dots, t = its remove-wins
// dots (the add-wins part has no v4 form and is dropped), and a map or register value as the
// parts o or p. A root of another kind, or a settable counter or set anywhere below, is
// UnsupportedDiffTargetVersion(V4).
std::expected<v4::MapEntry<v4::ReprDiff>, Error> v4_diff_from_awrw_entry(AWRWMapEntry&& root);
// Consumes a current map (diff) and fills `target` with one v4 entry per key.
std::expected<void, Error> diff_to_rw_map_diff(v4::RWMap<v4::ReprDiff>& target, AWRWMap&& map);

// ---- The large form --------------------------------------------------------------------------

namespace large {

// The kind of a large map key. Numbered like CrdtType; named "AWRWMap", "Register", "Counter",
// "Attachment", "StCounter", "Set" in records.
std::string_view kind_name(CrdtType t) noexcept;
std::optional<CrdtType> kind_from_name(std::string_view name) noexcept;

struct MapKey {
  std::string name;
  CrdtType kind = CrdtType::Register;
  friend bool operator==(const MapKey&, const MapKey&) = default;
};

struct AddWinsTombstone {
  Dotset dots;
  Summary tombstone;
  friend bool operator==(const AddWinsTombstone&, const AddWinsTombstone&) = default;
};

struct Tombstone {
  std::optional<AddWinsTombstone> add_wins;
  std::optional<Dotset> remove_wins;
  friend bool operator==(const Tombstone&, const Tombstone&) = default;
};

struct AWRWMapEntry;

// The map's entries in the order they were read; a later entry of the same (name, kind) stands
// for the earlier one.
struct AWRWMap {
  std::vector<std::pair<MapKey, AWRWMapEntry>> values;

  // Out of line: the entries are complete only there.
  AWRWMap();
  AWRWMap(const AWRWMap&);
  AWRWMap(AWRWMap&&) noexcept;
  AWRWMap& operator=(const AWRWMap&);
  AWRWMap& operator=(AWRWMap&&) noexcept;
  ~AWRWMap();
  friend bool operator==(const AWRWMap&, const AWRWMap&);
};

// The typed value, alternatives in kind order: Map, Counter, Register, Attachment, StCounter,
// Set.
using EmbeddedCrdt = std::variant<Box<AWRWMap>, Counter, ValueRegister, Box<AttachmentRegister>, Box<StCounter>, AWSet>;

struct AWRWMapEntry {
  Dotset dots;
  std::optional<Tombstone> tombstone;
  std::optional<EmbeddedCrdt> value;
  friend bool operator==(const AWRWMapEntry&, const AWRWMapEntry&) = default;
};

// Borrowed views of a current map in the large shape, for writing it without copying.
struct MapKeyRef {
  std::string_view name;
  CrdtType kind = CrdtType::Register;
};

struct AddWinsTombstoneRef {
  const Dotset* dots = nullptr;
  const Summary* tombstone = nullptr;
};

struct TombstoneRef {
  std::optional<AddWinsTombstoneRef> add_wins;
  const Dotset* remove_wins = nullptr;  // null when absent
};

struct AWRWMapEntryRef;

struct AWRWMapRef {
  std::vector<std::pair<MapKeyRef, AWRWMapEntryRef>> values;

  AWRWMapRef();
  AWRWMapRef(const AWRWMapRef&);
  AWRWMapRef(AWRWMapRef&&) noexcept;
  AWRWMapRef& operator=(const AWRWMapRef&);
  AWRWMapRef& operator=(AWRWMapRef&&) noexcept;
  ~AWRWMapRef();
};

using EmbeddedCrdtRef = std::variant<Box<AWRWMapRef>, const Counter*, const ValueRegister*, const AttachmentRegister*,
                                     const StCounter*, const AWSet*>;

struct AWRWMapEntryRef {
  const Dotset* dots = nullptr;
  std::optional<TombstoneRef> tombstone;
  std::optional<EmbeddedCrdtRef> value;
};

}  // namespace large

// The large view of a current map: one (name, entry's CRDT type) key per entry.
large::AWRWMapRef large_view(const AWRWMap& map);
large::AWRWMapEntryRef large_entry_view(const AWRWMapEntry& entry);
// Consumes a large map; a later entry of the same (key, type) replaces an earlier one.
AWRWMap awrw_map_from_large(large::AWRWMap&& map);
// Consumes a large entry; `kind` is the type of its key, which an entry without value keeps.
AWRWMapEntry from_large_entry(CrdtType kind, large::AWRWMapEntry&& entry);

}  // namespace zelto::crdt
