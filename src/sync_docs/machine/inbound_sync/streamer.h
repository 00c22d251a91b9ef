#pragma once
// Appends the chunks of one received update file to its receiving file in the session's blob
// store, in order: a chunk may overlap what the file already holds (the overlap is skipped), but
// never leave a gap or end before it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/error_variant.h"
#include "blob_storage/error.h"
#include "runtime/task.h"
#include "sync_docs/storage/layout.h"

namespace zelto::sync_docs::machine::inbound_sync {

// The kinds of InboundStreamError, in order.
struct InboundStreamErrorKinds {
  struct GapFound {
    std::uint64_t expected_offset, received_offset;
    friend bool operator==(const GapFound&, const GapFound&) = default;
  };
  struct BacktrackingChunk {
    std::uint64_t expected_offset, received_offset, received_range_end;
    friend bool operator==(const BacktrackingChunk&, const BacktrackingChunk&) = default;
  };
  struct UnexpectedSize {
    std::uint64_t expected, actual;
    friend bool operator==(const UnexpectedSize&, const UnexpectedSize&) = default;
  };
  struct UnexpectedDeletion {
    friend bool operator==(const UnexpectedDeletion&, const UnexpectedDeletion&) = default;
  };
  struct AppendFailed {
    blob_storage::BlobStoreError error;
  };
  using Variant = std::variant<GapFound, BacktrackingChunk, UnexpectedSize, UnexpectedDeletion, AppendFailed>;
};

class InboundStreamError : public base::ErrorVariant<InboundStreamErrorKinds> {
 public:
  using ErrorVariant::ErrorVariant;

  std::string message() const;
  // "GapFound { expected_offset: 100, received_offset: 120 }".
  std::string debug() const;
  // The blob-store error of AppendFailed (its text is also part of the message).
  std::optional<std::string> source() const;
};

// Whether the file holds all of its declared bytes after a chunk.
enum class StreamProgress : std::uint8_t { Partial, Complete };

class InboundStreamer {
 public:
  // Opens the stream on a receiving file that should hold at most `expected` bytes (0 for a file
  // that is new, the received offset for one being resumed) of a file of `total_size` bytes. The
  // stream continues from what the file actually holds (a size that cannot be read counts as 0);
  // a file holding more than `expected`, or more than `total_size`, fails with UnexpectedSize.
  static runtime::Task<std::expected<InboundStreamer, InboundStreamError>> open(storage::UpdateFile file,
                                                                                std::uint64_t expected,
                                                                                std::uint64_t total_size);

  // Appends the part of the chunk at `offset` that lies at or beyond the bytes held so far.
  // `data` must stay alive until the call completes.
  runtime::Task<std::expected<StreamProgress, InboundStreamError>> receive(std::uint64_t offset,
                                                                           std::span<const std::uint8_t> data);

  // The bytes the file holds so far.
  std::uint64_t offset() const noexcept { return offset_; }
  std::uint64_t total_size() const noexcept { return total_size_; }
  bool is_complete() const noexcept { return offset_ == total_size_; }
  const storage::UpdateFile& file() const noexcept { return file_; }

 private:
  InboundStreamer(storage::UpdateFile file, std::uint64_t offset, std::uint64_t total_size)
      : file_(std::move(file)), offset_(offset), total_size_(total_size) {}

  storage::UpdateFile file_;
  std::uint64_t offset_ = 0;
  std::uint64_t total_size_ = 0;
};

}  // namespace zelto::sync_docs::machine::inbound_sync
