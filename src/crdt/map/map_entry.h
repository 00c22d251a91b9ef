#pragma once
// One variant of one key of the add-wins/remove-wins map: the live dots of the writes it
// reflects, an optional tombstone recording removals, and either a typed value or, once the
// value has been removed, only the CRDT type it had (so that the entry keeps its place and
// matches the same variant on other peers).
//
// An entry is live when it has a value, or no tombstone, or at least one dot; an entry with no
// value, a tombstone and no dots is a pure tombstone.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "crdt/map/awrw_box.h"
#include "crdt/map/embedded_crdt.h"
#include "crdt/map/tombstone.h"

namespace zelto::crdt {

class AWRWMapEntry {
 public:
  // Live dots, in dot order.
  Dotset dots;
  OptionalBox<Tombstone> tombstone;
  // The value, or the CRDT type of the removed value.
  std::variant<EmbeddedCrdt, CrdtType> value;

  explicit AWRWMapEntry(EmbeddedCrdt v) : value(std::move(v)) {}
  // An entry whose value is made in place from `args`, as one of EmbeddedCrdt's constructors.
  template <class... Args>
  explicit AWRWMapEntry(std::in_place_t, Args&&... args) : value(std::in_place_index<0>, std::forward<Args>(args)...) {}
  // An entry without dots, tombstone or value, keeping `t` as its type.
  static AWRWMapEntry removed(CrdtType t) { return AWRWMapEntry(t); }

  bool has_value() const noexcept { return value.index() == 0; }
  EmbeddedCrdt* value_ptr() noexcept { return std::get_if<EmbeddedCrdt>(&value); }
  const EmbeddedCrdt* value_ptr() const noexcept { return std::get_if<EmbeddedCrdt>(&value); }
  // The value's type, or the type kept after removal.
  CrdtType crdt_type() const noexcept;
  // Drops the value and keeps its type; true when there was a value.
  bool remove_value() noexcept;

  bool is_live() const noexcept { return has_value() || !tombstone || !dots.empty(); }
  bool is_pure_tombstone() const noexcept { return !is_live(); }
  // The greatest live dot, the zero dot without any.
  Dot entry_dot() const { return dots.max_dot(); }

  // A local operation at `dot`. See the map's update for how entries are chosen; here: a
  // removal drops the value (its type kept) and the dots and records the removal in the
  // tombstone; a value operation sets the dots to {dot} and updates (or re-creates) the value
  // from a base dot raised above the add-wins removals. The tombstone stays either way.
  std::expected<void, Error> update(const Dot& base_dot, const Dot& dot, const Summary& summary, EntryOp&& op,
                                    ActorTracker& tracker);

  // Whether the dot is among the live dots, the tombstone's dots, or held by the value.
  bool holds_dot(const Dot& d) const;

  // The summary covers every live dot and every dot of the tombstone's two parts (the add-wins
  // summary is not consulted).
  bool all_seen_by(const Summary& s) const;

  // Merges their entry (same key and type) into ours with the remove-wins precedence and the
  // add-wins rules; see map_merge.cc. Errors only as EmbeddedCrdt::apply_diff.
  std::expected<bool, Error> apply_diff(const Summary& ours_seen, AWRWMapEntry&& theirs, const Summary& theirs_seen,
                                        const AddWinsTombstone& inherited);
  // Applies a removal recorded above this entry.
  std::expected<bool, Error> apply_tombstone(const Summary& ours_seen, const AddWinsTombstone& t);
  // What a peer with summary `s` lacks: nothing when it has seen all of the entry; otherwise
  // all dots, the whole tombstone and the value's diff (the value removed when there is none).
  std::optional<AWRWMapEntry> aw_diff(const Summary& s) const;
  // The diff for peers of the older generation: nothing, or a full copy.
  std::optional<AWRWMapEntry> retro_diff(const Summary& s) const;

  // For a pure tombstone, the greatest counter among its remove-wins dots and its add-wins
  // summary; nothing otherwise.
  std::optional<std::uint64_t> tombstone_max_hlc() const;
  // The same counter for any entry with a tombstone; nothing without one.
  std::optional<std::uint64_t> removal_max_hlc() const;

  // The greatest dot of the removals the tombstone records, of either part; nothing without one.
  std::optional<Dot> newest_removal() const;
  // Whether the entry keeps live dots and a removal recorded here is newer than all of them.
  bool removed_after_last_write() const {
    return !dots.empty() && removal_outranks_writes(dots.max_dot(), newest_removal());
  }
  // The rule of removed_after_last_write for readers of stored forms, which find the two dots
  // where they lie: the newest live dot and the newest removal dot (none without one).
  static bool removal_outranks_writes(const std::optional<Dot>& newest_write,
                                      const std::optional<Dot>& newest_removal) {
    return newest_write && newest_removal && *newest_write < *newest_removal;
  }

  friend bool operator==(const AWRWMapEntry&, const AWRWMapEntry&) = default;
  std::string debug() const;

 private:
  explicit AWRWMapEntry(CrdtType t) : value(t) {}
};

std::ostream& operator<<(std::ostream& os, const AWRWMapEntry& e);

// The map's members that need complete entries.
inline bool AWRWMap::empty() const noexcept { return values.empty(); }
inline std::size_t AWRWMap::size() const noexcept { return values.size(); }

}  // namespace zelto::crdt
