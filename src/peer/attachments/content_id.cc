/*
 * Turns content into its id and length; the one-pass function feeds the same hasher as piecewise
 * callers, so both give equal ids, and finishing consumes the hasher, which must not be fed
 * afterwards.
 */
#include "peer/attachments/content_id.h"

#include <utility>

namespace zelto::peer::attachments {

std::expected<IdAndLen, types::AttachmentIdConversionError> ContentHasher::finish() && {
  const std::uint64_t len = len_;
  auto envelope = std::move(hasher_).finalize_with_length(len);
  auto id = types::AttachmentId::from_tlv(envelope);
  if (!id) return std::unexpected(std::move(id.error()));
  return IdAndLen{std::move(*id), len};
}

std::expected<IdAndLen, types::AttachmentIdConversionError> id_and_len_of(std::span<const std::uint8_t> content) {
  ContentHasher hasher;
  hasher.update(content);
  return std::move(hasher).finish();
}

}  // namespace zelto::peer::attachments
