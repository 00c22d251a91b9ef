#pragma once
// The last-writer-wins register. The register with the greater dot wins a merge; on equal dots
// the one already held stays. A removal turns a register "bottom": no value (the type's empty
// value) but still a dot, so peers still learn which write is the newest.
//
// Instances: Register<types::Value> (plain fields), Register<types::AttachmentHandle>
// (attachments) and Register<std::int64_t> (the base of settable counters).
//
// Record form: a map {"v": value, "d": dot, "b": true (only when bottom)} in CBOR (keys also as
// their position 0, 1, 2 when read) and JSON (also the array form [value, dot, bottom?] when
// read).
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

#include "crdt/causal/actor_tracker.h"
#include "crdt/causal/dot.h"
#include "crdt/causal/dotset.h"
#include "crdt/error.h"
#include "crdt/causal/summary.h"
#include "crdt/values/traits.h"
#include "types/ids/attachment_handle.h"
#include "types/value/value.h"

namespace zelto::crdt {

// The value of a bottom register.
template <class T>
T register_empty_value() {
  return T{};
}
template <>
inline types::Value register_empty_value<types::Value>() {
  return types::Value::null();
}

template <class T>
class Register {
 public:
  T value = register_empty_value<T>();
  Dot dot;
  bool is_bottom = false;

  Register() = default;
  Register(T v, Dot d, bool bottom = false) : value(std::move(v)), dot(std::move(d)), is_bottom(bottom) {}

  // A bottom register at `d`: the start of a new register variant, or a reset.
  static Register bottom(Dot d) { return Register(register_empty_value<T>(), std::move(d), true); }

  // Takes `other` when its dot is greater; true when this one changed.
  bool merge_from_owned(Register&& other) {
    if (other.dot > dot) {
      *this = std::move(other);
      return true;
    }
    return false;
  }

  // A local write at `new_dot`; a write that is not newer than the held dot is ignored.
  // Returns whether the register took the value.
  bool write(T v, const Dot& new_dot) {
    if (dot >= new_dot) return false;
    dot = new_dot;
    value = std::move(v);
    is_bottom = false;
    return true;
  }

  bool contains_dot(const Dot& d) const { return dot == d; }

  // A removal by a tombstone with removal dots `dots` whose remover had seen `tomb_summary`;
  // `summary` is the receiver's own. Resets the register when the remover had seen this write
  // (and it is not itself a removal dot) or when the newest removal dot the receiver has not
  // seen is greater than the register's dot; the reset register carries that removal dot (the
  // zero dot when there is none).
  bool apply_tombstone(const Summary& summary, const Dotset& dots, const Summary& tomb_summary) {
    Dot m = Dot::zero();
    for (auto it = dots.end(); it != dots.begin();) {  // greatest first
      --it;
      if (!summary.contains(*it)) {
        m = *it;
        break;
      }
    }
    bool seen_by_remover = tomb_summary.contains(dot) && !dots.contains(dot);
    if (!seen_by_remover && !(m > dot)) return false;
    value = register_empty_value<T>();
    dot = m;
    is_bottom = true;
    return true;
  }
  template <TombstoneLike Tomb>
  bool apply_tombstone(const Summary& summary, const Tomb& tomb) {
    return apply_tombstone(summary, tomb.dots(), tomb.summary());
  }

  // merge_from_owned with the diff's register, then the tombstone in force.
  template <TombstoneLike Tomb>
  bool apply_diff(const Summary& summary, Register&& diff, const Summary& /*diff_summary*/, const Tomb& tomb) {
    bool changed = merge_from_owned(std::move(diff));
    changed = apply_tombstone(summary, tomb) || changed;
    return changed;
  }
  bool apply_diff(const Summary& summary, Register&& diff, const Dotset& dots, const Summary& tomb_summary) {
    bool changed = merge_from_owned(std::move(diff));
    changed = apply_tombstone(summary, dots, tomb_summary) || changed;
    return changed;
  }

  // What a peer with summary `peer` receives: a bottom register with the same dot when the peer
  // has seen the write (it learns the dot without the value again), otherwise a copy.
  Register aw_diff(const Summary& peer) const {
    if (peer.contains(dot)) return bottom(dot);
    return *this;
  }

  // The v4 diff: nothing when the summary covers the dot, else a copy.
  std::optional<Register> diff(const Summary& s) const {
    if (s.contains(dot)) return std::nullopt;
    return *this;
  }

  friend bool operator==(const Register&, const Register&) = default;
};

using ValueRegister = Register<types::Value>;
using AttachmentRegister = Register<types::AttachmentHandle>;
using I64Register = Register<std::int64_t>;

// Fails with InvalidRegisterValue at the first attachment object in `v` (an object holding the
// typed-object marker key, or the legacy form "_type" = 2 or "zelto_attachment" beside "_len"
// and "_id"), at any depth.
std::expected<void, Error> validate_register_value(const types::Value& v);

// The local write of a plain field: validates, then writes when newer (an older write is
// ignored without error).
std::expected<void, Error> update_register(ValueRegister& reg, types::Value v, const Dot& new_dot);
// The local write of an attachment field; true when the register took the handle.
bool update_attachment(AttachmentRegister& reg, types::AttachmentHandle h, const Dot& new_dot);

// {marker: 1, "_value": value}; the bottom flag does not show.
types::Value register_typed_value(const ValueRegister& reg);
// A copy of the value.
types::Value register_untyped_value(const ValueRegister& reg);

// "Register { value: ..., dot: Dot(...), is_bottom: false }"
template <class T>
std::string register_debug(const Register<T>& reg);

// Record forms (instantiated for the three value types).
template <class T>
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Register<T>& reg);
template <class T>
std::expected<Register<T>, cbor::Error> read_register(cbor::Reader& r, const cbor::Item& head);
template <class T>
std::expected<Register<T>, cbor::Error> read_register(cbor::Reader& r);
template <class T>
std::expected<void, cbor::Error> append_json(std::string& out, const Register<T>& reg);
template <class T>
std::expected<Register<T>, cbor::Error> read_register_json(const types::JsonItem& j);

template <class T>
std::ostream& operator<<(std::ostream& os, const Register<T>& reg) {
  return os << register_debug(reg);
}

}  // namespace zelto::crdt
