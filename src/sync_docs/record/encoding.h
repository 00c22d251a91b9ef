#pragma once
// What a record conversion needs to know of the peer beyond the record version.
#include <cstdint>

#include "sync_docs/protocol/version.h"

namespace zelto::sync_docs::record {

struct EncodingOptions {
  // The peer reads diffs in the container form that carries the archived document diff.
  bool accepts_arkv_diffs = false;

  // "accepts_arkv_diffs" is what a peer announces about its reading: the remote's set decides.
  // A session's local set is the application's stored flags, which never carry it (the flags
  // implied by this peer's parameters are added only to what it announces), so requiring it
  // there too would turn archived diffs off on every session.
  static EncodingOptions derive_from(const protocol::CombinedFlags& flags) noexcept {
    return EncodingOptions{flags.remote.satisfies(protocol::ProtocolFlag::AcceptsArkvDiffs)};
  }

  friend bool operator==(const EncodingOptions&, const EncodingOptions&) = default;
};

}  // namespace zelto::sync_docs::record
