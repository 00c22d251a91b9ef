// The sync-negotiation field of the peer metadata block (key 2): the protocol versions a peer
// supports and its local protocol flags, announced before any session starts. Its value is the
// minimum version, the maximum version, the number of flag codes and the codes, each a BEV64
// number, with nothing around them; bytes after the last code are ignored so a newer peer can
// append to it.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "types/ids/zelto_metadata.h"

namespace zelto::sync_docs::protocol {

// Why a field value could not be read. Nothing of a failed field is kept.
class SyncNegotiationError {
 public:
  // The part at which the value ended or a number was cut short, or the version that does not
  // fit the 32 bits a version number has.
  enum class Kind : std::uint8_t { MissingMinimum, MissingMaximum, MissingCount, MissingFlagCode, VersionOutOfRange };

  static SyncNegotiationError missing(Kind k, std::uint64_t flag_index = 0) { return {k, flag_index}; }
  static SyncNegotiationError version_out_of_range(std::uint64_t n) { return {Kind::VersionOutOfRange, n}; }

  Kind kind() const noexcept { return kind_; }
  // MissingFlagCode: the index of the first code missing; VersionOutOfRange: the number.
  std::uint64_t detail() const noexcept { return detail_; }

  std::string message() const;
  friend bool operator==(const SyncNegotiationError&, const SyncNegotiationError&) = default;

 private:
  SyncNegotiationError(Kind k, std::uint64_t d) : kind_(k), detail_(d) {}
  Kind kind_;
  std::uint64_t detail_;
};

std::ostream& operator<<(std::ostream& os, const SyncNegotiationError& e);

struct SyncNegotiation {
  static constexpr std::uint8_t kKey = 2;
  using Error = SyncNegotiationError;

  std::uint32_t min_supported_version = 0;
  std::uint32_t max_supported_version = 0;
  std::vector<std::uint64_t> flags;

  // The field for the local peer: each one-byte flag code widened, in order.
  static SyncNegotiation from_local_capabilities(std::uint32_t min, std::uint32_t max,
                                                 std::span<const std::uint8_t> flag_codes);

  std::expected<void, Error> encode(std::vector<std::uint8_t>& out) const;
  static std::expected<SyncNegotiation, Error> decode(std::span<const std::uint8_t> value);

  friend bool operator==(const SyncNegotiation&, const SyncNegotiation&) = default;
};

static_assert(types::ZeltoMetadataField<SyncNegotiation>);

}  // namespace zelto::sync_docs::protocol
