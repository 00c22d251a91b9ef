#pragma once
// What a record conversion needs to know of the peer beyond the record version.
#include <cstdint>

#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::record {

struct EncodingOptions {
  // The peer reads diffs in the container form that carries the archived document diff.
  bool accepts_arkv_diffs = false;

  // Archived diffs go out only when both sides of the session carry "accepts_arkv_diffs": the
  // remote must read them, and the local flag is how this peer's setting turns them off.
  static EncodingOptions derive_from(const protocol::CombinedFlags& flags) noexcept {
    constexpr auto f = protocol::ProtocolFlag::AcceptsArkvDiffs;
    return EncodingOptions{flags.local.satisfies(f) && flags.remote.satisfies(f)};
  }

  friend bool operator==(const EncodingOptions&, const EncodingOptions&) = default;
};

}  // namespace zelto::sync_docs::record
