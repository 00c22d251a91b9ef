#pragma once
// The value representation of the older (v4) document generation, kept to read legacy
// documents, to read legacy diffs from peers of that generation and to write diffs for them.
// Nothing here is created by local writes; see map_generations.h for the conversions into and
// out of the current map.
//
// A key of a v4 map holds one MapEntry: the dots that wrote it, the dots that removed it
// (remove-wins) and optionally a representation. A representation (Repr) holds up to one
// variant per type and names the current one with its ReprType; the others are leftovers of
// earlier writes. Diffs carry one optional part per type instead (ReprDiff).
//
// Arrays of the oldest generation were replicated growable arrays (lists of vertices). The
// current model has none: documents migrate them into registers before conversion, and a diff
// that still carries one cannot be converted.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "crdt/map/awrw_box.h"
#include "crdt/values/counter.h"
#include "crdt/causal/dot.h"
#include "crdt/causal/dotset.h"
#include "crdt/values/register.h"
#include "crdt/causal/summary.h"
#include "types/value/value.h"

namespace zelto::crdt::v4 {

// The type of a v4 value. Numbers are the positions of the record form; Touched is an
// in-memory marker that no record carries.
enum class ReprType : std::uint8_t {
  Primitive = 0,
  Counter = 1,
  Object = 2,
  Array = 3,
  Attachment = 4,
  Tombstone = 5,
  Touched = 6,
};

// Debug name: "Primitive", "Counter", "Object", "Array", "Attachment", "Tombstone", "Touched".
std::string_view repr_type_name(ReprType t) noexcept;
// Record text: "p", "c", "O", "a", "A", "t"; nothing for Touched.
std::optional<std::string_view> repr_type_code(ReprType t) noexcept;
// The type named by a record text, nothing for any other text.
std::optional<ReprType> repr_type_from_code(std::string_view code) noexcept;

// One key of a v4 map. V is Repr in documents, ReprDiff in diffs.
template <class V>
struct MapEntry {
  Dotset d;                    // the dots of the writes
  Dotset t;                    // the dots of the (remove-wins) removals
  std::optional<Box<V>> v;     // absent when the key holds no value

  friend bool operator==(const MapEntry&, const MapEntry&) = default;
};

// Key text to entry. The generation kept these unordered; an ordered map keeps conversions and
// written records reproducible.
template <class V>
using RWMap = std::map<std::string, MapEntry<V>, std::less<>>;

// One element of a replicated growable array.
template <class T>
struct Vertex {
  Dot i;                       // the element's identity
  Dotset d;
  std::optional<Box<T>> v;     // absent for a deleted element

  friend bool operator==(const Vertex&, const Vertex&) = default;
};

// One array change of a diff.
template <class T>
struct RgaDiff {
  std::uint64_t s = 0;
  Vertex<T> v;

  friend bool operator==(const RgaDiff&, const RgaDiff&) = default;
};

struct Repr;
using Rga = std::vector<Vertex<Repr>>;

// The typed variants of a representation, indexed like ReprType (0 Primitive .. 4 Attachment).
using ReprVariant = std::variant<ValueRegister, CausalCounter<double>, RWMap<Repr>, Rga, AttachmentRegister>;

// The ReprType of a variant.
ReprType variant_type(const ReprVariant& v) noexcept;

// The representation of one value of a legacy document.
struct Repr {
  Dot d;                                   // the representation's own dot
  ReprType v = ReprType::Primitive;        // the type the value has now
  std::vector<ReprVariant> variants;       // at most one per type, in the order read

  // The variant of type `t`, or null.
  const ReprVariant* variant(ReprType t) const noexcept;
  ReprVariant* variant(ReprType t) noexcept;
  // Removes and returns the variant of type `t`.
  std::optional<ReprVariant> take_variant(ReprType t);

  friend bool operator==(const Repr&, const Repr&) = default;
};

// The variant of type `t`, appended empty when the representation has none: a register holding
// null at the zero dot (not bottom), a counter without elements, an empty map, an empty array or
// an empty attachment register. Tombstone and Touched have no variant; asking for them ends the
// process ("A repr variant can't hold a tombstone or a touched marker").
ReprVariant& get_mut_or_default(Repr& repr, ReprType t);

// The plain value of the variant of type `t`, which is taken out of the representation; nothing
// when there is no such variant or the type holds none (Tombstone, Touched). A counter gives the
// float sum of its elements, a map an object of its valued fields (each converted by its own
// type, fields without a plain value left out), an array the plain values of its live elements,
// an attachment its typed attachment object.
std::optional<types::Value> into_untyped_value_of(Repr&& repr, ReprType t);
// The array of the plain values of the live elements, in order; elements whose value gives
// nothing (deleted, Tombstone or Touched, typed variant missing) are left out.
types::Value rga_into_value(Rga&& rga);

// The document's identity and everything it has seen.
struct Metadata {
  ActorId s;   // the document's actor
  Summary v;   // the document's summary

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The diff of one value: its dot and type and one optional part per variant type.
struct ReprDiff {
  Dot d;
  ReprType v = ReprType::Primitive;
  std::optional<ValueRegister> p;
  std::optional<CausalCounter<double>> c;
  std::optional<RWMap<ReprDiff>> o;
  std::optional<std::vector<RgaDiff<ReprDiff>>> a;
  std::optional<AttachmentRegister> A;

  friend bool operator==(const ReprDiff&, const ReprDiff&) = default;
};

}  // namespace zelto::crdt::v4
