#pragma once
// Per-document summaries of both parties, pending summary requests and invalidated ids.
//
//   ("s", collection, document id)                          Summaries {"l": summary, "r": summary}
//   ("S", collection, document id)                          null: a summary was asked for
//   ("I", priority, invalidated_after, collection, doc id)  null: look at the document again
//
// A summary is stored and handed back as it is; nothing here interprets one. An invalidated
// id's priority component is the priority's stored form (tiers.h), so ids sort by tier (system
// first), then by the 8-byte big-endian scan sequence number after which they were invalidated.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cbor/error.h"
#include "crdt/causal/summary.h"
#include "sync_docs/metadata/tiers.h"
#include "types/ids/document_id.h"

namespace zelto::sync_docs::metadata {

struct Summaries {
  std::optional<crdt::Summary> l;
  std::optional<crdt::Summary> r;

  void clear_party(Party party) { (party == Party::Local ? l : r).reset(); }
  const std::optional<crdt::Summary>& of(Party party) const { return party == Party::Local ? l : r; }
  bool is_empty() const noexcept { return !l && !r; }
  friend bool operator==(const Summaries&, const Summaries&) = default;
};

// The stored form: a map of the present parties, "l" before "r".
std::expected<std::vector<std::uint8_t>, cbor::Error> encode_summaries(const Summaries& s);
// Keys in any order; null or missing is absent; other keys skipped; a repeated key fails.
std::expected<Summaries, cbor::Error> decode_summaries(std::span<const std::uint8_t> bytes);

// One invalidated id as callers see it.
struct InvalidatedId {
  std::string collection;
  types::DocumentId doc_id;
  Priority priority;
  friend bool operator==(const InvalidatedId&, const InvalidatedId&) = default;
};

// The invalidated_after component: 8 bytes, big-endian.
std::array<std::uint8_t, 8> seq_component(std::uint64_t seq) noexcept;

}  // namespace zelto::sync_docs::metadata
