#pragma once
// For the attachment tests: attachment ids that need no content behind them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bev64/bev64.h"
#include "blake3/blake3.h"
#include "logging/panic.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments::testing {

// A BLAKE3-tagged id (type tag 17, 32 digest bytes: 34 bytes in all) around `digest`.
inline types::AttachmentId blake3_id(std::span<const std::uint8_t> digest) {
  std::vector<std::uint8_t> bytes;
  bev64::encode_append(std::uint64_t{17} * 2, bytes);
  bev64::encode_append(digest.size(), bytes);
  bytes.insert(bytes.end(), digest.begin(), digest.end());
  auto id = types::AttachmentId::from_bytes(bytes);
  if (!id) zelto::panic("a test attachment id did not convert");
  return std::move(*id);
}

// An id whose digest is the BLAKE3 of `seed`, so distinct seeds give distinct ids.
inline types::AttachmentId attachment_id(const std::string& seed) {
  const auto digest = blake3::hash(std::span(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
  return blake3_id(digest);
}

// An id whose digest is 32 bytes of `n`: ids that a test tells apart by a small number.
inline types::AttachmentId filled_id(std::uint8_t n) {
  const std::vector<std::uint8_t> digest(32, n);
  return blake3_id(digest);
}

}  // namespace zelto::peer::attachments::testing
