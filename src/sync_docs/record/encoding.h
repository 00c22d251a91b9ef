#pragma once
// What a record conversion needs to know of the peer beyond the record version.
#include <cstdint>

namespace zelto::sync_docs::record {

struct EncodingOptions {
  // The peer reads diffs in the container form that carries the archived document diff.
  bool accepts_arkv_diffs = false;

  friend bool operator==(const EncodingOptions&, const EncodingOptions&) = default;
};

}  // namespace zelto::sync_docs::record
