#pragma once
// The id of an attachment made here: the BLAKE3 digest of its content followed by the content's
// length as 8 little-endian bytes, in a TLV envelope of type tag 17. The length is part of the
// hashed input, so two contents that differ only in length never share an id.
#include <cstdint>
#include <expected>
#include <span>

#include "blob_storage/io.h"
#include "peer/attachments/model/error.h"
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

// A host's file read into `piece` and hashed piece by piece, from where it stands until its end
// or until `budget` bytes went, each piece handed to `sink` (which returns nothing or the error
// that stops it) before it is hashed: what is hashed is what the sink took. On the calling
// thread, for a blocking job. Whether the end was reached; a failed read is `Hash`.
template <class Sink>
std::expected<bool, AttachmentPeerError> hash_file_pieces(blob_storage::ExternalFile& file, ContentHasher& hasher,
                                                          std::span<std::uint8_t> piece, std::uint64_t budget,
                                                          Sink&& sink) {
  for (std::uint64_t done = 0; done < budget;) {
    auto n = file.read_full(piece);
    if (!n) return std::unexpected(AttachmentPeerError(tlv::packagers::errors::HashFunctionError::io(n.error().code)));
    const std::span<const std::uint8_t> chunk(piece.data(), *n);
    auto taken = sink(chunk);
    if (!taken) return std::unexpected(std::move(taken.error()));
    hasher.update(chunk);
    done += *n;
    // Short only at the end of the file.
    if (*n < piece.size()) return true;
  }
  return false;
}

}  // namespace zelto::peer::attachments
