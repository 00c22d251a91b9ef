#pragma once
// What an update file is written into: any byte sink, and the one the session uses, a temporary
// blob behind a writer that takes the XXH3-128 digest of every byte it passes on.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "blob_storage/blob_store.h"
#include "blob_storage/error.h"
#include "hashio/hashio.h"
#include "tlv/envelope.h"

namespace zelto::sync_docs::record {

class UpdateSink {
 public:
  virtual ~UpdateSink() = default;
  // Writes all of the bytes or fails; bytes before the failure may have been written.
  virtual std::expected<void, blob_storage::IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual std::expected<void, blob_storage::IoError> flush() = 0;
};

// A temporary blob hashed while it is written. After the update file is finished its owner takes
// the digest envelope (XXH3-128 over the bytes, then their count as 8 little-endian bytes) and
// the blob, and may append to the blob what must not be hashed.
template <blob_storage::TempBlob T>
class HashedTempBlob final : public UpdateSink {
 public:
  explicit HashedTempBlob(T blob) : w_(BlobWrite{std::move(blob), std::nullopt}) {}

  std::expected<void, blob_storage::IoError> write_all(std::span<const std::uint8_t> bytes) override {
    auto& inner = w_.inner();
    inner.last.reset();
    if (auto r = w_.write_all(bytes); !r) {
      if (inner.last) return std::unexpected(std::move(*inner.last));
      return std::unexpected(blob_storage::IoError::from(r.error()));
    }
    return {};
  }
  std::expected<void, blob_storage::IoError> flush() override { return w_.inner().blob.flush(); }

  // Bytes written (and hashed) so far.
  std::uint64_t total() const { return w_.total(); }
  // The digest envelope and the blob; the sink is spent.
  std::pair<tlv::TLV, T> finish() && {
    auto [digest, inner] = std::move(w_).finish();
    return {std::move(digest), std::move(inner.blob)};
  }

 private:
  // The blob's errors keep their text on the way through the hashing writer.
  struct BlobWrite {
    T blob;
    std::optional<blob_storage::IoError> last;
    std::expected<std::size_t, std::error_code> write(std::span<const std::uint8_t> b) {
      auto n = blob.write(b);
      if (!n) {
        std::error_code code = n.error().code;
        last = std::move(n.error());
        return std::unexpected(code);
      }
      return *n;
    }
  };
  hashio::HashedWriter<hashio::hashes::Xxh3_128, BlobWrite> w_;
};

// A temporary blob as a plain sink: every byte passed on, none hashed.
template <blob_storage::TempBlob T>
class TempBlobSink final : public UpdateSink {
 public:
  explicit TempBlobSink(T blob) : blob_(std::move(blob)) {}

  std::expected<void, blob_storage::IoError> write_all(std::span<const std::uint8_t> bytes) override {
    return blob_storage::write_all_to(blob_, bytes);
  }
  std::expected<void, blob_storage::IoError> flush() override { return blob_.flush(); }

  // The blob; the sink is spent.
  T finish() && { return std::move(blob_); }

 private:
  T blob_;
};

}  // namespace zelto::sync_docs::record
