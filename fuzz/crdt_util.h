// Round-trip helpers for the CRDT harnesses.
#pragma once

#include "crdt/map/awrw_map.h"
#include "crdt/values/awset.h"
#include "crdt/map/embedded_crdt.h"
#include "crdt/map/map_entry.h"
#include "crdt/document/v5_document.h"
#include "harness.h"
#include "value_util.h"

namespace zelto::fuzz {

// A register or set value holding a non-finite float, anywhere under the entry. Such values are
// written but refused on reading (see cbor_round_trip), so round trips of them are not checked.
// Counter amounts are not among them: their readers refuse non-finite amounts, so none reaches
// a round trip.
inline bool has_non_finite(const crdt::AWRWMapEntry& e, int depth = 0) {
  const crdt::EmbeddedCrdt* v = e.value_ptr();
  if (!v || depth > 200) return false;
  if (const auto* m = v->if_map()) {
    for (const auto& [k, child] : m->values)
      if (has_non_finite(child, depth + 1)) return true;
  } else if (const auto* r = v->if_register()) {
    return has_non_finite(r->value);
  } else if (const auto* s = v->if_set()) {
    for (const auto& [member, dots] : s->members)
      if (has_non_finite(member.value)) return true;
  }
  return false;
}

inline bool has_non_finite(const crdt::v5::document::Document& d) { return has_non_finite(d.root); }
inline bool has_non_finite(const crdt::v5::document::DocumentDiff& d) { return d.diff && has_non_finite(*d.diff); }

// The stored content of a document: everything but the version it is being written at, which
// is never stored.
inline bool same_document(const crdt::v5::document::Document& a, const crdt::v5::document::Document& b) {
  return a.actor_id == b.actor_id && a.summary == b.summary && a.root == b.root;
}

}  // namespace zelto::fuzz
