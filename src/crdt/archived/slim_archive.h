#pragma once
// The archive of a whole document sent as a diff, written straight from its slim stored record:
// the bytes archive_full_diff gives the document the record decodes to, without building that
// document. Taken only where the record is in the shape the writer of slim records gives (each
// record map's fields in the writer's order, map entries strictly in the map's order, values of
// the kinds the direct reader of slim records takes, objects in registers with their keys strictly
// ascending); anything else is left to the decoding road. Registers' values and dot sets are
// written from the record's CBOR where they lie, texts and byte strings copied as they stand.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "crdt/causal/summary.h"

namespace zelto::crdt::v5::document {

// Writes such archives one after another, as a build of many diffs does: its interners and copy
// stack are set up with the first record and reset between records, at the cost of what the last
// record used. One thread at a time.
class SlimDiffArchiver {
 public:
  SlimDiffArchiver();
  ~SlimDiffArchiver();
  SlimDiffArchiver(const SlimDiffArchiver&) = delete;
  SlimDiffArchiver& operator=(const SlimDiffArchiver&) = delete;

  // false: not written here (`archive` and `summary` unspecified); decode the record and
  // archive the document. true: `archive` holds the full diff's archive and `summary` the
  // document's. Whatever an earlier call wrote or left half-written has no bearing on this one.
  bool write(std::span<const std::uint8_t> slim, std::vector<std::uint8_t>& archive, Summary& summary);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelto::crdt::v5::document
