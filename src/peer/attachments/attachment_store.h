// The least attachment store the application needs: content-addressed files under the
// persistence directory's attachments entry ("zelto_attachments").
//
// An attachment's id is the BLAKE3 digest of its content followed by the content length as 8
// little-endian bytes, in a TLV envelope of type tag 17. Its file lives at <shard>/<id text>,
// where the id text is the unpadded base64url form of the id and the shard its first 6
// characters; ids are checked before they name a file, and base64url has no path separator,
// so no id reaches outside the store's directory.
//
// Without per-attachment records, a file at its final path is what makes an attachment
// complete: content is written to a temporary file beside it and renamed into place, so a
// crash or a failed write never leaves a partial file that counts as present.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

// What happens to a host's file: copied and left in place, or moved into the store.
enum class FileOperation : std::uint8_t { Copy, Move };

// A failure of the store. `io` is the input-output error underneath, when there is one (the
// C functions tell a missing file and a refused permission apart by it).
struct AttachmentError {
  std::string message;
  std::optional<std::error_code> io;
};

// One complete attachment.
struct StoredAttachment {
  types::AttachmentId id;
  std::uint64_t len = 0;
};

class AttachmentStore {
 public:
  // The store rooted at `directory` (created on first write).
  explicit AttachmentStore(std::filesystem::path directory) : root_(std::move(directory)) {}

  // The id of `content`.
  static types::AttachmentId id_of(std::span<const std::uint8_t> content);
  // <shard>/<id text>, relative to the store's directory.
  static std::filesystem::path internal_path(const types::AttachmentId& id);

  const std::filesystem::path& root() const noexcept { return root_; }

  std::expected<StoredAttachment, AttachmentError> create_from_bytes(std::span<const std::uint8_t> content) const;
  // A Move removes the source only once its content is in the store, and leaves it in place
  // when the store already held that content.
  std::expected<StoredAttachment, AttachmentError> create_from_file(const std::filesystem::path& source,
                                                                    FileOperation operation) const;
  // The complete attachment of `id`, none when the store does not hold it.
  std::expected<std::optional<StoredAttachment>, AttachmentError> find(const types::AttachmentId& id) const;
  std::expected<std::vector<std::uint8_t>, AttachmentError> read(const StoredAttachment& attachment) const;

 private:
  // Moves the finished temporary file to the id's path, unless the store holds the content
  // already (the temporary file is then removed). Whether it was moved.
  std::expected<bool, AttachmentError> publish(const std::filesystem::path& temporary,
                                               const types::AttachmentId& id) const;
  std::filesystem::path root_;
};

}  // namespace zelto::peer::attachments
