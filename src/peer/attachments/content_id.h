#pragma once
// The id of an attachment made here: the BLAKE3 digest of its content followed by the content's
// length as 8 little-endian bytes, in a TLV envelope of type tag 17. The length is part of the
// hashed input, so two contents that differ only in length never share an id.
#include <cstdint>
#include <expected>
#include <span>

#include "tlv/packagers/hashes.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

struct IdAndLen {
  types::AttachmentId id;
  std::uint64_t len = 0;
};

// Content fed in pieces, as it is read.
class ContentHasher {
 public:
  void update(std::span<const std::uint8_t> chunk) {
    hasher_.update(chunk);
    len_ += chunk.size();
  }
  std::uint64_t len() const noexcept { return len_; }
  std::expected<IdAndLen, types::AttachmentIdConversionError> finish() &&;

 private:
  tlv::packagers::hashes::Hasher<tlv::packagers::hashes::Blake3> hasher_;
  std::uint64_t len_ = 0;
};

std::expected<IdAndLen, types::AttachmentIdConversionError> id_and_len_of(std::span<const std::uint8_t> content);

}  // namespace zelto::peer::attachments
