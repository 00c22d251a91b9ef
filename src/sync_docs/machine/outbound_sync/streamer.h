#pragma once
// Reads the outbound update file in chunks, checking before every read that the file still has
// the size it had when sending began.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error_variant.h"
#include "blob_storage/error.h"
#include "runtime/task.h"
#include "sync_docs/error/error.h"
#include "sync_docs/storage/layout.h"

namespace zelto::sync_docs::machine::outbound_sync {

// The kinds of OutboundStreamError, in order.
struct OutboundStreamErrorKinds {
  struct InvalidOffset {
    std::uint64_t offset = 0;
    std::uint64_t total_size = 0;
  };
  struct UnexpectedSize {
    std::uint64_t expected = 0;
    std::uint64_t actual = 0;
  };
  struct ReadFailed {
    blob_storage::BlobStoreError error;
  };
  struct UnexpectedDeletion {};
  using Variant = std::variant<InvalidOffset, UnexpectedSize, ReadFailed, UnexpectedDeletion>;
};

class OutboundStreamError : public base::ErrorVariant<OutboundStreamErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string message() const;
  std::string_view variant_name() const noexcept;
};

// A chunk read: its bytes and whether the file has more after it.
struct OutboundChunk {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
  bool more = false;
};

class OutboundStreamer {
 public:
  // Over a file of `total_size` bytes from `offset` (which must not exceed it); nothing is read.
  OutboundStreamer(storage::UpdateFile file, std::uint64_t total_size, std::uint64_t offset = 0);

  // From the start; the size is the file's now. A failed size query gives the file back.
  static runtime::Task<std::expected<OutboundStreamer, std::pair<OutboundStreamError, storage::UpdateFile>>> create(
      storage::UpdateFile file);
  // From `offset`: beyond the file's size is InvalidOffset.
  static runtime::Task<std::expected<OutboundStreamer, std::pair<OutboundStreamError, storage::UpdateFile>>>
  create_with_offset(storage::UpdateFile file, std::uint64_t offset);

  // The next chunk of at most `max_chunk` bytes (an empty one at the end, without touching the
  // file), the offset advanced past it.
  runtime::Task<std::expected<OutboundChunk, OutboundStreamError>> next_chunk(std::size_t max_chunk);

  const storage::UpdateFile& file() const noexcept { return file_; }
  std::uint64_t total_size() const noexcept { return total_size_; }
  std::uint64_t offset() const noexcept { return offset_; }
  bool is_finished() const noexcept { return offset_ >= total_size_; }

 private:
  storage::UpdateFile file_;
  std::uint64_t total_size_ = 0;
  std::uint64_t offset_ = 0;
};

// The session error for a stream failure met while sending: UnexpectedFailure (the blob store's
// conversion for a failed read).
error::Error stream_error_while_sending(OutboundStreamError e);
// The session error for a stream failure met while reopening the file at the offset the remote's
// first Progress names: an offset past the end is a discontinuity, a changed or deleted file a
// verification failure, a failed read the blob store's conversion.
error::Error handle_failed_stream_on_received_progress(OutboundStreamError e, std::uint64_t index);

}  // namespace zelto::sync_docs::machine::outbound_sync
