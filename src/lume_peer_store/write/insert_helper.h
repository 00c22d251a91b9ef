// Changed-path filtering: what a write that should change only what differs really has to
// write. Both reductions compare the stored document's current leaves with the new ones.
//
// Leaf kinds, as the flattened value and the stored document number them:
//   0 empty map   1 register   2 counter   3 attachment   4 settable counter   5 set
//
// Only registers and attachments that already hold the new value are dropped. Counter
// increments are always applied (an increment changes the sum whatever the stored counter holds,
// so dropping one would lose it), and settable counters, sets and empty maps are always written,
// as a write of the whole value would write them.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/document/document.h"
#include "crdt/error.h"
#include "store/document.h"
#include "types/value/value.h"
#include "zql_shared/mutators.h"

namespace zelto::lume_peer_store::insert_helper {

enum class LeafKind : std::uint8_t { EmptyMap = 0, Register = 1, Counter = 2, Attachment = 3, StCounter = 4, Set = 5 };

using Path = std::vector<std::string>;

// The flattened form of an object value: (path, leaf kind) -> value, in path order (component
// by component, a prefix first), then kind order.
class FlatValue {
 public:
  using Map = std::map<std::pair<Path, LeafKind>, types::Value>;

  // Errors: "wrong type" for a value that is not an object, and those of flatten_value.
  static std::expected<FlatValue, crdt::Error> try_from(const types::Value& value);

  Map& entries() noexcept { return entries_; }
  const Map& entries() const noexcept { return entries_; }

 private:
  Map entries_;
};

// Adds the leaves of `value` at `path` to `out` (a later leaf with the same path and kind
// replaces an earlier one). Typed objects (type marker) become the leaf their code names; an
// attachment in the legacy representation is converted.
std::expected<void, crdt::Error> flatten_value(const types::Value& value, FlatValue::Map& out, Path& path);

// Writes into `doc` only the leaves of `value` that differ from what it holds. The document is
// the caller's copy; on a failure it is dropped with the error.
std::expected<crdt::document::Document, crdt::Error> update_different_values(const types::Value& value,
                                                                             crdt::document::Document doc);

// The same on a stored document (the caller's copy; its CRDT state is copied on write).
std::expected<store::document::Document, crdt::Error> update_different_values(const types::Value& value,
                                                                              store::document::Document doc);

// The mutators that would change `doc`: setters of a register or an attachment to the value it
// already holds are removed, then map mutators left empty (or empty from the start) are pruned.
// None when nothing remains. A document that cannot be decoded reduces nothing.
std::optional<zql_shared::MapMutators> filter_equal_paths_from_mutator(const crdt::document::Document& doc,
                                                                       zql_shared::MapMutators mutators);

std::optional<zql_shared::MapMutators> filter_equal_paths_from_mutator(const store::document::Document& doc,
                                                                       zql_shared::MapMutators mutators);

}  // namespace zelto::lume_peer_store::insert_helper
