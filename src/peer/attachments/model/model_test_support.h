#pragma once
// For the attachment tests: attachment ids that need no content behind them.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bev64/bev64.h"
#include "blake3/blake3.h"
#include "logging/panic.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments::testing {

// A BLAKE3-tagged id (type tag 17, 32 digest bytes: 34 bytes in all) whose digest is the BLAKE3
// of `seed`, so distinct seeds give distinct ids.
inline types::AttachmentId attachment_id(const std::string& seed) {
  std::vector<std::uint8_t> bytes;
  bev64::encode_append(std::uint64_t{17} * 2, bytes);
  bev64::encode_append(32, bytes);
  const auto digest = blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  auto id = types::AttachmentId::from_bytes(bytes);
  if (!id) zelto::panic("a test attachment id did not convert");
  return std::move(*id);
}

}  // namespace zelto::peer::attachments::testing
