#pragma once
// Where a new attachment's content comes from, and the optional shared back end that may already
// hold the complete file of an attachment this peer lacks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "blob_storage/error.h"
#include "runtime/task.h"
#include "types/ids/attachment_id.h"

namespace zelto::peer::attachments {

// What happens to a host's file. Codes as they travel between components: 1 copies, every
// other code moves (remote file requests pass 2).
enum class FileOperation : std::uint32_t { Copy = 1, Move = 2 };

constexpr FileOperation file_operation_from_code(std::uint32_t code) noexcept {
  return code == 1 ? FileOperation::Copy : FileOperation::Move;
}

// The content of a new attachment: bytes the caller keeps alive until the creation returns, or
// a file outside the store.
struct BytesSource {
  std::span<const std::uint8_t> bytes;
};
struct FileSource {
  std::filesystem::path path;
  FileOperation operation = FileOperation::Copy;
};
using AttachmentSource = std::variant<BytesSource, FileSource>;

// A back end that other parties also write to. `lookup` answers with the length of a complete
// copy held at an attachment's internal path (readable afterwards through the component's own
// blob store at that path), none when it holds no complete copy, or its error.
class SharedBlobStore {
 public:
  virtual ~SharedBlobStore() = default;
  // For the log line of each attempt.
  virtual std::string type_name() const = 0;
  virtual runtime::Task<std::expected<std::optional<std::uint64_t>, blob_storage::BlobStoreError>> lookup(
      std::filesystem::path internal_path) const = 0;
};

}  // namespace zelto::peer::attachments
