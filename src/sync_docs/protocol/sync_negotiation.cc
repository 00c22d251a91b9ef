/*
 * Converts a peer's version range and flag codes to and from a flat run of BEV64 numbers. Encoding
 * and decoding keep one order: minimum, maximum, count, codes. Decoding moves one shared position
 * through the value and returns at the first part it cannot read, so a caller gets either a whole
 * field or an error naming that part.
 */
#include "sync_docs/protocol/sync_negotiation.h"

#include <limits>

#include "bev64/bev64.h"

namespace zelto::sync_docs::protocol {

std::string SyncNegotiationError::message() const {
  switch (kind_) {
    case Kind::MissingMinimum: return "sync negotiation field ends before the minimum supported version";
    case Kind::MissingMaximum: return "sync negotiation field ends before the maximum supported version";
    case Kind::MissingCount: return "sync negotiation field ends before the number of protocol flags";
    case Kind::MissingFlagCode:
      return "sync negotiation field ends before protocol flag " + std::to_string(detail_);
    case Kind::VersionOutOfRange:
      return "sync negotiation field holds a protocol version out of range: " + std::to_string(detail_);
  }
  return {};
}

std::ostream& operator<<(std::ostream& os, const SyncNegotiationError& e) { return os << e.message(); }

SyncNegotiation SyncNegotiation::from_local_capabilities(std::uint32_t min, std::uint32_t max,
                                                         std::span<const std::uint8_t> flag_codes) {
  SyncNegotiation n{min, max, {}};
  n.flags.assign(flag_codes.begin(), flag_codes.end());
  return n;
}

std::expected<void, SyncNegotiationError> SyncNegotiation::encode(std::vector<std::uint8_t>& out) const {
  bev64::encode_append(min_supported_version, out);
  bev64::encode_append(max_supported_version, out);
  // The count must precede the codes: decode reads exactly this many and leaves whatever follows
  // unread.
  bev64::encode_append(flags.size(), out);
  for (std::uint64_t f : flags) bev64::encode_append(f, out);
  return {};
}

std::expected<SyncNegotiation, SyncNegotiationError> SyncNegotiation::decode(std::span<const std::uint8_t> value) {
  using K = SyncNegotiationError::Kind;
  std::size_t pos = 0;
  // The position moves only after a number was read whole. At the end of the value the subspan is
  // empty, which is still a valid argument to subspan.
  auto next = [&]() -> std::optional<std::uint64_t> {
    auto d = bev64::decode_slice(value.subspan(pos));
    if (!d) return std::nullopt;
    pos += d->second;
    return d->first;
  };
  // A version number that does not fit 32 bits is refused rather than cut down to another one.
  auto version = [&](K missing) -> std::expected<std::uint32_t, SyncNegotiationError> {
    auto n = next();
    if (!n) return std::unexpected(SyncNegotiationError::missing(missing));
    // The check has to come before the cast: 0x700000001 would otherwise turn into version 1.
    if (*n > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(SyncNegotiationError::version_out_of_range(*n));
    }
    return static_cast<std::uint32_t>(*n);
  };
  auto min = version(K::MissingMinimum);
  if (!min) return std::unexpected(min.error());
  auto max = version(K::MissingMaximum);
  if (!max) return std::unexpected(max.error());
  auto count = next();
  if (!count) return std::unexpected(SyncNegotiationError::missing(K::MissingCount));
  // The count comes from the peer: the list grows only with codes actually read, so a huge count
  // over a short value costs nothing before it fails.
  SyncNegotiation out{*min, *max, {}};
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto code = next();
    // The index equals the number of codes already read: a count of 3 followed by two codes
    // reports flag 2.
    if (!code) return std::unexpected(SyncNegotiationError::missing(K::MissingFlagCode, i));
    out.flags.push_back(*code);
  }
  return out;
}

}  // namespace zelto::sync_docs::protocol
