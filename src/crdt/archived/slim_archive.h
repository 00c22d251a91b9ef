#pragma once
// The archive of a whole document sent as a diff, written straight from its slim stored record:
// the bytes archive_full_diff gives the document the record decodes to, without building that
// document. Taken only where the record is in the shape the writer of slim records gives (each
// record map's fields in the writer's order, map entries strictly in the map's order, values of
// the kinds the direct reader of slim records takes, objects in registers with their keys strictly
// ascending); anything else is left to the decoding road. Registers' values and dot sets are
// written from the record's CBOR where they lie, texts and byte strings copied as they stand.
#include <cstdint>
#include <span>
#include <vector>

#include "crdt/causal/summary.h"

namespace zelto::crdt::v5::document {

// false: not written here (`archive` and `summary` unspecified); decode the record and archive
// the document. true: `archive` holds the full diff's archive and `summary` the document's.
bool archive_full_diff_from_slim(std::span<const std::uint8_t> slim, std::vector<std::uint8_t>& archive,
                                 Summary& summary);

}  // namespace zelto::crdt::v5::document
