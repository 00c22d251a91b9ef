#pragma once
// The typed value under one key variant of the add-wins/remove-wins map: a nested map, a
// counter, a register, an attachment register, a settable counter or an add-wins set. Each
// operation dispatches on the kind; the kinds' own behaviour lives in their types.
//
// Kind order (also the order of the record tags m, c, r, a, C, s): Map, Counter, Register,
// Attachment, StCounter, Set. The CRDT type codes differ: map 0, register 1, counter 2,
// attachment 3, stcounter 4, set 5.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "crdt/causal/actor_tracker.h"
#include "crdt/map/awrw_box.h"
#include "crdt/values/awset.h"
#include "crdt/values/counter.h"
#include "crdt/causal/dot.h"
#include "crdt/error.h"
#include "crdt/map/map_ops.h"
#include "crdt/values/register.h"
#include "crdt/values/stcounter.h"
#include "crdt/causal/summary.h"
#include "crdt/map/tombstone.h"
#include "types/value/value.h"

namespace zelto::crdt {

class AWRWMap;

enum class EmbeddedKind : std::uint8_t { Map = 0, Counter = 1, Register = 2, Attachment = 3, StCounter = 4, Set = 5 };

CrdtType crdt_type_of(EmbeddedKind k) noexcept;
EmbeddedKind embedded_kind_of(CrdtType t) noexcept;
// "Map", "Counter", ...
std::string_view embedded_kind_name(EmbeddedKind k) noexcept;

class EmbeddedCrdt {
 public:
  // Alternatives in kind order.
  using Storage = std::variant<Box<AWRWMap>, Counter, ValueRegister, Box<AttachmentRegister>, Box<StCounter>, AWSet>;

  explicit EmbeddedCrdt(AWRWMap m);
  explicit EmbeddedCrdt(Counter c);
  explicit EmbeddedCrdt(ValueRegister r);
  explicit EmbeddedCrdt(AttachmentRegister r);
  explicit EmbeddedCrdt(StCounter c);
  explicit EmbeddedCrdt(AWSet s);
  // A register holding `v` written at `d`, made where it stays: a new document's registers are
  // made this way, so their values are not moved again on their way into their entries.
  EmbeddedCrdt(std::in_place_type_t<ValueRegister>, types::Value&& v, const Dot& d);
  EmbeddedCrdt(const EmbeddedCrdt&);
  EmbeddedCrdt(EmbeddedCrdt&&) noexcept;
  EmbeddedCrdt& operator=(const EmbeddedCrdt&);
  EmbeddedCrdt& operator=(EmbeddedCrdt&&) noexcept;
  ~EmbeddedCrdt();

  // The fresh value of a type: an empty map, counter or set; a bottom register or attachment
  // register at `base_dot`; a settable counter whose base holds 0 at `base_dot` (not bottom).
  static EmbeddedCrdt new_for_type(CrdtType t, const Dot& base_dot);
  static EmbeddedCrdt new_for_embedded(EmbeddedKind k, const Dot& base_dot);

  EmbeddedKind kind() const noexcept { return static_cast<EmbeddedKind>(v_.index()); }
  CrdtType crdt_type() const noexcept { return crdt_type_of(kind()); }

  AWRWMap* if_map() noexcept;
  const AWRWMap* if_map() const noexcept;
  Counter* if_counter() noexcept { return std::get_if<Counter>(&v_); }
  const Counter* if_counter() const noexcept { return std::get_if<Counter>(&v_); }
  ValueRegister* if_register() noexcept { return std::get_if<ValueRegister>(&v_); }
  const ValueRegister* if_register() const noexcept { return std::get_if<ValueRegister>(&v_); }
  AttachmentRegister* if_attachment() noexcept;
  const AttachmentRegister* if_attachment() const noexcept;
  StCounter* if_stcounter() noexcept;
  const StCounter* if_stcounter() const noexcept;
  AWSet* if_set() noexcept { return std::get_if<AWSet>(&v_); }
  const AWSet* if_set() const noexcept { return std::get_if<AWSet>(&v_); }

  // One local operation at `dot`. An operation of another kind fails with
  // TypedObjectTypeMismatch and leaves the value as it was.
  std::expected<void, Error> update(const Dot& base_dot, const Dot& dot, const Summary& summary, EmbeddedOp&& op,
                                    ActorTracker& tracker);

  // Whether the value holds exactly this dot as one of its events (anywhere below it, for a
  // map). Settable counters answer for their base's dot and their increments, sets for their
  // members' dots, so that every kind answers alike.
  bool contains_dot(const Dot& d) const;

  // Merges theirs (of the same kind) into ours, then applies the tombstone in force. Fails only
  // when a counter below would be emptied while its entry still has live dots (possible only
  // with crafted data); our value is then partly merged and must be discarded.
  std::expected<bool, Error> apply_diff(const Summary& ours_seen, EmbeddedCrdt&& theirs, const Summary& theirs_seen,
                                        const AddWinsTombstone& inherited);
  // Removes what the tombstone's remover had seen. Errors as apply_diff.
  std::expected<bool, Error> apply_tombstone(const Summary& ours_seen, const AddWinsTombstone& t);
  // What a peer with summary `peer` lacks; nothing only for a counter whose elements the peer
  // has all seen (and for a set, whose diff is always a set, never).
  std::optional<EmbeddedCrdt> aw_diff(const Summary& peer) const;

  const Storage& storage() const noexcept { return v_; }
  Storage& storage() noexcept { return v_; }

  friend bool operator==(const EmbeddedCrdt& a, const EmbeddedCrdt& b);
  std::string debug() const;

 private:
  explicit EmbeddedCrdt(Storage v);
  Storage v_;
};

std::ostream& operator<<(std::ostream& os, const EmbeddedCrdt& e);

}  // namespace zelto::crdt

#include "crdt/map/awrw_map.h"  // completes AWRWMap for every includer
