#pragma once
// The hash record that closes every update file, and reading a finished file back through it.
//
// A finished file is the record stream followed by one XXH3-128 digest envelope of every byte
// before it (the digest of a stream: its bytes, then their count as 8 little-endian bytes). The
// record stream's header says "read to the end", so a reader must stop before the trailer: the
// verifying file below holds the trailer's bytes back from the records it delivers and hashes
// what it delivers, then compares at `finish`.
//
//   auto done = append_hash_trailer(std::move(sink));         // sender, after RecordWriter::finalize
//   auto file = VerifyingUpdateFile::open_blob(std::move(blob), std::nullopt);
//   auto reader = RecordReader::open(file.records(), DocSyncRecordVersion::V14);
//   ... read every record ...
//   if (auto ok = file.finish(); !ok) ... the file is not the one that was written
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "blob_storage/blob_store.h"
#include "blob_storage/error.h"
#include "sync_docs/record/reader.h"
#include "sync_docs/record/sink.h"
#include "tlv/envelope.h"
#include "tlv/io.h"

namespace zelto::sync_docs::record {

// Bytes the XXH3-128 hash record occupies: always the same.
std::size_t hash_trailer_len();
// The hash record of a digest envelope, as appended to the file.
std::vector<std::uint8_t> encode_hash_trailer(const tlv::TLV& digest);

template <blob_storage::TempBlob T>
struct FinishedUpdateFile {
  // The digest envelope: what the sender stores as the file's checksum.
  tlv::TLV checksum;
  T blob;
  // Bytes in the file, the hash record included.
  std::uint64_t total_size = 0;
};

// Finishes the digest of everything the sink passed on and appends its hash record to the blob
// (unhashed), flushing it. The sink is spent whatever happens.
template <blob_storage::TempBlob T>
std::expected<FinishedUpdateFile<T>, blob_storage::IoError> append_hash_trailer(HashedTempBlob<T>&& sink) {
  std::uint64_t hashed = sink.total();
  auto [digest, blob] = std::move(sink).finish();
  std::vector<std::uint8_t> trailer = encode_hash_trailer(digest);
  if (auto w = blob_storage::write_all_to(blob, trailer); !w) return std::unexpected(std::move(w.error()));
  if (auto f = blob.flush(); !f) return std::unexpected(std::move(f.error()));
  return FinishedUpdateFile<T>{std::move(digest), std::move(blob), hashed + trailer.size()};
}

class TrailerError {
 public:
  enum class Kind : std::uint8_t {
    Read,            // the file could not be read
    MissingTrailer,  // shorter than a hash record
    BadTrailer,      // its last bytes are no XXH3-128 hash record
    Mismatch,        // the bytes do not hash to the trailer's digest
    ChecksumMismatch,  // the bytes do not hash to the checksum stored when the file was made
    BadChecksum,     // the stored checksum names no XXH3-128 digest
  };
  TrailerError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // True when the file was read whole and is not what was written.
  bool is_corrupt() const noexcept { return kind_ != Kind::Read && kind_ != Kind::BadChecksum; }

 private:
  Kind kind_;
  std::string message_;
};

// A finished update file read from its start, its records delivered without the trailer.
class VerifyingUpdateFile {
 public:
  // `source` reads the whole file from its start. `expected` is the checksum the sender stored
  // when it made the file; a received file has none and is checked against its trailer only.
  static std::expected<VerifyingUpdateFile, TrailerError> open(tlv::io::DynRead source,
                                                              std::optional<tlv::TLV> expected);
  template <blob_storage::ReadableBlob B>
  static std::expected<VerifyingUpdateFile, TrailerError> open_blob(B blob, std::optional<tlv::TLV> expected) {
    return open(std::make_unique<detail::BlobRead<B>>(std::move(blob)), std::move(expected));
  }
  // Borrows the blob, which must outlive this object.
  template <blob_storage::ReadableBlob B>
  static std::expected<VerifyingUpdateFile, TrailerError> open_borrowed(B& blob, std::optional<tlv::TLV> expected) {
    return open(std::make_unique<detail::BlobRead<B*>>(&blob), std::move(expected));
  }

  VerifyingUpdateFile(VerifyingUpdateFile&&) noexcept = default;
  VerifyingUpdateFile& operator=(VerifyingUpdateFile&&) noexcept = default;
  ~VerifyingUpdateFile();

  // The bytes before the trailer, hashed as they pass (for `RecordReader::open`). It shares this
  // file's state, so either may be dropped first; there is one such stream per file.
  tlv::io::DynRead records();
  // Reads and hashes what the records left, then checks the digest against the trailer and the
  // stored checksum. Once only; afterwards the file is spent.
  std::expected<void, TrailerError> finish();

  struct State;

 private:
  explicit VerifyingUpdateFile(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Reads a whole finished file and checks it; nothing is decoded.
std::expected<void, TrailerError> verify_update_file(tlv::io::DynRead source, std::optional<tlv::TLV> expected);

}  // namespace zelto::sync_docs::record
