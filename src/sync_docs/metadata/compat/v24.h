#pragma once
// Layout v24, read only: a scan continuity (["c"], ["m"]) whose marker keeps one diff position
// for every priority tier and whose performed scans name no tier.
//
//   record          [scan sequence number, ScanContinuity | null]   (exactly two elements)
//   ScanContinuity  {"scan_marker", "local_permission_hash", "remote_permission_hash",
//                    "excluded_collections", "scans_performed"}
//   ScanMarker      {"diffs": n, "summaries": n}
//   ScanMarkKind    "D" | "S"
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "cbor/codec.h"
#include "sync_docs/metadata/database/map_record.h"
#include "sync_docs/metadata/records/scan_markers.h"

namespace zelto::sync_docs::metadata::compat::v24 {

enum class ScanMarkKind : std::uint8_t { Diffs, Summaries };

struct ScanMarker {
  std::optional<std::uint64_t> diffs;
  std::optional<std::uint64_t> summaries;
  friend bool operator==(const ScanMarker&, const ScanMarker&) = default;
};

struct ScanContinuity {
  ScanMarker scan_marker;
  ByteArray local_permission_hash;
  ByteArray remote_permission_hash;
  std::optional<std::vector<std::string>> excluded_collections;
  boost::container::small_vector<ScanMarkKind, 2> scans_performed;  // empty when missing
  friend bool operator==(const ScanContinuity&, const ScanContinuity&) = default;
};

struct Record {
  std::uint64_t seq = 0;
  std::optional<ScanContinuity> continuity;
  friend bool operator==(const Record&, const Record&) = default;
};

// Exactly one record in `bytes`. Never encoded: no writer of this layout exists.
std::expected<Record, cbor::Error> read_record(std::span<const std::uint8_t> bytes);

// Never fails: the one diff position goes to every tier, and a "D" scan becomes the diff scans
// of all five tiers in tier order.
metadata::ScanContinuity to_current(ScanContinuity continuity);

}  // namespace zelto::sync_docs::metadata::compat::v24
