#pragma once
// The static behaviour shared by the CRDT values of the document model, as concepts. Nothing is
// dispatched through an interface object: the map's typed value switches on its kind and calls
// the concrete types, and these concepts only state (and check, with static_assert next to each
// type) which member functions a type offers and with which shapes.
//
// Conventions for every operation below: summaries and dots are passed by const reference and
// never changed; an operation that can change a value returns whether it did (callers combine
// the flags with ||); a diff is a value of the state's own type and is consumed when applied.
//
// Tombstones: the add-wins tombstone belongs to the map; leaf values take it as a template
// parameter and read only its removal dots and its remover's summary through the TombstoneLike
// concept (members `dots()` -> const Dotset&, `summary()` -> const Summary&).
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "crdt/causal/actor_tracker.h"
#include "crdt/causal/dot.h"
#include "crdt/causal/dotset.h"
#include "crdt/error.h"
#include "crdt/causal/summary.h"
#include "types/value/value.h"

namespace zelto::crdt {

// ---- Typed objects ---------------------------------------------------------------------------
// An object with the marker key holding a type code and "_value" holding the content stands for
// a typed CRDT value inside document values.
inline constexpr std::string_view kTypeMarkerKey = "_zelto_internal_type_jkb12973t4b";
inline constexpr std::string_view kTypedValueKey = "_value";

// Type codes of typed objects (not the CrdtType numbers).
enum class TypedCode : std::uint8_t {
  Counter = 0,
  Register = 1,
  Attachment = 2,
  Array = 3,
  Map = 4,
  StCounter = 5,
  Set = 6,
};

// {marker: code, "_value": inner}
types::Value typed_object(TypedCode code, types::Value inner);

// ---- Concepts --------------------------------------------------------------------------------

// What the leaf values read of an add-wins tombstone.
template <class T>
concept TombstoneLike = requires(const T& t) {
  { t.dots() } -> std::convertible_to<const Dotset&>;
  { t.summary() } -> std::convertible_to<const Summary&>;
};

// Values that live under a map key and take local operations of type Op.
//   update(base dot, dot of this change, document summary, op (consumed), tracker)
//   contains_dot(dot): whether the value holds exactly this dot as one of its events.
template <class T, class Op>
concept Embeddable = requires(T& v, const T& cv, const Dot& d, const Summary& s, Op op, ActorTracker& tr) {
  { v.update(d, d, s, std::move(op), tr) } -> std::same_as<std::expected<void, Error>>;
  { cv.contains_dot(d) } -> std::same_as<bool>;
};

// Values that merge diffs with add-wins semantics.
//   apply_diff(own summary, diff (consumed), diff's summary, tombstone in force)
//   apply_tombstone(own summary, tombstone)
//   aw_diff(peer summary): what the peer lacks, nothing when it lacks nothing.
template <class T, class Tomb>
concept AddWinsDiffable = requires(T& v, const T& cv, T diff, const Summary& s, const Tomb& tomb) {
  { v.apply_diff(s, std::move(diff), s, tomb) } -> std::same_as<bool>;
  { v.apply_tombstone(s, tomb) } -> std::same_as<bool>;
  { cv.aw_diff(s) } -> std::same_as<std::optional<T>>;
};

// Views of a value as a plain Value.
template <class T>
concept Materialize = requires(const T& v) {
  { v.typed_value() } -> std::same_as<types::Value>;
  { v.untyped_value() } -> std::same_as<types::Value>;
};

// Inner views from which the typed view is built (materialize_typed below).
template <class T>
concept MaterializeCrdtValue = requires(const T& v) {
  { T::kTypedCode } -> std::convertible_to<TypedCode>;
  { v.inner_value() } -> std::same_as<types::Value>;
  { v.untyped_inner_value() } -> std::same_as<types::Value>;
};

// The shared typed view of every MaterializeCrdtValue type.
template <MaterializeCrdtValue T>
types::Value materialize_typed(const T& v) {
  return typed_object(T::kTypedCode, v.inner_value());
}
template <MaterializeCrdtValue T>
types::Value materialize_untyped(const T& v) {
  return v.untyped_inner_value();
}

namespace v4 {

// State merge of dot sets under the two summaries.
template <class T>
concept Convergent = requires(T& v, const T& other, const Summary& s) {
  { v.convergent_merge(s, other, s) } -> std::same_as<bool>;
};

// A copy when the summary does not cover the value's dot, else nothing.
template <class T>
concept DiffConvergent = requires(const T& v, const Summary& s) {
  { v.diff(s) } -> std::same_as<std::optional<T>>;
};

}  // namespace v4

static_assert(v4::Convergent<Dotset>);

}  // namespace zelto::crdt
