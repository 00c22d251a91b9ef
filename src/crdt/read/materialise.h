#pragma once
// Plain views of the map and its typed values.
//
//  - Typed view: every CRDT value becomes a typed object {marker: code, "_value": content}
//    (codes 0 counter, 1 register, 4 map, 5 settable counter, 6 set; an attachment is the
//    handle's own typed object, code 2). A map shows each key's variant by the legacy rule.
//  - Untyped view: plain values only (attachments still as their typed object).
//  - Path reads (get): walk a parsed path through maps (legacy rule), into register values,
//    and through plain objects and arrays.
//  - Query results: the keys' variants chosen by the declared CRDT types of a collection, with
//    a rule for keys without a declaration; attachments as their untyped object.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "crdt/map/awrw_map.h"
#include "crdt/error.h"
#include "crdt/causal/dot.h"
#include "crdt/read/path.h"
#include "types/value/value.h"
#include "zql_shared/crdt_type_def.h"

namespace zelto::crdt {

types::Value typed_value(const EmbeddedCrdt& v);
types::Value untyped_value(const EmbeddedCrdt& v);
// The object of the map's keys, each holding the typed (untyped) view of its legacy-chosen
// variant; keys without a valued variant are left out.
types::Value inner_value(const AWRWMap& m);
types::Value untyped_inner_value(const AWRWMap& m);
// {marker: 4, "_value": inner_value(m)}.
types::Value typed_value(const AWRWMap& m);

// The result of a path read: the CRDT type of the value reached (none inside a plain value)
// and its view.
struct PathRead {
  std::optional<CrdtType> crdt_type;
  types::Value value;
  friend bool operator==(const PathRead&, const PathRead&) = default;
};

// Reads `path` (from the front) below `v`. With no element left: the value's type and its
// untyped view when `untyped`, else its typed view. The current node is skipped; a field picks
// a map key's variant by the legacy rule, or a register's object member; an index reads a
// register's array. Everything that leads nowhere is InvalidPointer.
std::expected<PathRead, Error> get(const EmbeddedCrdt& v, std::span<const PathElement> path, bool untyped);
// The same walk inside a plain value; the result carries no CRDT type and is a copy.
std::expected<PathRead, Error> get_into_value(const types::Value& v, std::span<const PathElement> path);

// ---- Query results ---------------------------------------------------------------------------

// A map's query result object under a collection's declared types. LatestVariant: a declared
// key shows its variant of exactly that type (left out when it has none), an undeclared key its
// most recent variant. Register: every key shows only its variant of the declared type,
// register when undeclared.
types::Value::Object to_zql_result_value(const AWRWMap& m, zql_shared::CrdtMapRef declared,
                                         zql_shared::OnUnknownType rule);
types::Value::Object to_legacy_zql_result_value(const AWRWMap& m, zql_shared::CrdtMapRef declared);
// A nested map gives its result object; an attachment its untyped object (nothing, with a WARN
// event, when its id does not parse); every other kind its untyped view.
std::optional<types::Value> to_zql_result_value(const EmbeddedCrdt& v, zql_shared::CrdtMapRef declared,
                                                zql_shared::OnUnknownType rule);

// The variant that the LatestVariant rule shows for each key of `m`, in key order: a declared
// key's variant of exactly its type, an undeclared key's most recent variant (select.h); keys
// without one are skipped. Calls f(key, variant, nested definition), the nested definition being
// that of a key declared as a map (none otherwise).
template <class F>
void for_each_zql_result_variant(const AWRWMap& m, zql_shared::CrdtMapRef declared, F&& f) {
  const auto& values = m.values;
  for (std::size_t first = 0; first < values.size();) {
    const std::string& key = values[first].first;
    std::size_t last = first + 1;
    while (last < values.size() && values[last].first == key) ++last;
    const auto found = declared.lookup(key);
    const EmbeddedCrdt* chosen = nullptr;
    if (!found) {
      Dot best;
      for (std::size_t i = first; i < last; ++i) {
        const EmbeddedCrdt* v = values[i].second.value_ptr();
        if (!v) continue;
        Dot d = values[i].second.entry_dot();
        // Entries of a key come in ascending type code: ">=" lets the higher code win a tie.
        if (!chosen || d >= best) {
          chosen = v;
          best = std::move(d);
        }
      }
    } else {
      for (std::size_t i = first; i < last; ++i) {
        if (values[i].second.crdt_type() == found->crdt_type) chosen = values[i].second.value_ptr();
      }
    }
    if (chosen) f(std::string_view(key), *chosen, found ? found->nested : zql_shared::CrdtMapRef::none());
    first = last;
  }
}

}  // namespace zelto::crdt
