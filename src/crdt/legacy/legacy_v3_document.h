#pragma once
// The document and diff records of the two oldest generations. Version 3 and version 4 share
// one record; they differ only in arrays: a version 3 document may still hold replicated
// growable arrays (lists of vertices), version 4 holds every array as a register of the whole
// array. Nothing creates these records any more: stored documents of that age are read once and
// migrated (legacy_doc.h), and diffs are read from and written for peers still on that
// generation.
//
// Migrating arrays must give the same result on every peer without coordination, so the new
// register of an array is stamped with a dot whose actor is derived from the array's content and
// its path of keys (see migrate_rga in the .cc), and whose counter is the array's own.
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "crdt/causal/dotset.h"
#include "crdt/error.h"
#include "crdt/legacy/legacy_v4_repr.h"
#include "crdt/causal/summary.h"

namespace zelto::crdt::v3::document {

// A stored document of version 3 or 4. A usable root holds a register (Primitive) or a map
// (Object) representation, or nothing.
struct Document {
  v4::Metadata m;
  v4::MapEntry<v4::Repr> r;

  // Rewrites every replicated array into a register of its plain value, adding the new dots to
  // the entries on their paths and raising the summary to cover them. A document without arrays
  // is left exactly as it was. Fails with InvalidRegisterValue when an array holds an attachment
  // (a register value cannot); the document is then half-migrated and must be dropped.
  std::expected<void, Error> migrate_rga();

  friend bool operator==(const Document&, const Document&) = default;
};

// A diff of the older generation.
struct DocumentDiff {
  Summary v;                                       // the sender's summary
  Summary r;                                       // what the diff was made against; empty: all
  bool c = false;                                  // true exactly when r is empty
  std::optional<v4::MapEntry<v4::ReprDiff>> d;     // the root's diff; none: nothing to send

  friend bool operator==(const DocumentDiff&, const DocumentDiff&) = default;
};

// Migrates the arrays of one representation and everything below it. `path` holds the keys from
// the document's root down to `repr` (empty for the root) and is restored on return. Returns the
// dots it created.
std::expected<Dotset, Error> migrate_rga(v4::Repr& repr, std::vector<std::string_view>& path);

// The actor that stamps the register an array is migrated into: site 0, epoch = XXH3-64 (seed 0)
// of the array value's stable hash stream, then each path key's bytes followed by 0xFF, then the
// key count (u64 little-endian).
ActorId migrated_array_actor(const types::Value& array, std::span<const std::string_view> path);

}  // namespace zelto::crdt::v3::document
