#pragma once
// Reading one update file back, record by record. The header must name a record version (the one
// the caller expects, when it names one); the records are read leniently: an item
// that is well-formed CBOR but no record this version knows becomes NoOp, so newer peers can add
// kinds. A malformed item or a failed read is an error and ends the file.
//
// Records are read into one the caller holds, in place: a file's many small records then cost no
// allocation each.
//
//   auto reader = RecordReader::open(std::move(blob), DocSyncRecordVersion::V14);
//   Record rec = NoOpRecord{};
//   while (auto r = reader->next(rec)) { if (!*r) ...; handle(rec); }
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "blob_storage/blob_store.h"
#include "cbor/codec.h"
#include "sync_docs/record/error.h"
#include "sync_docs/record/record.h"
#include "sync_docs/record/versions.h"
#include "tlv/envelope.h"
#include "tlv/io.h"
#include "tlv/read_adapter.h"

namespace zelto::sync_docs::record {

namespace detail {
// One item of the record stream read as a version-14 record, owning its keys: the stream reader
// has found the item well-formed, and reading it as a record never fails (what is no record is
// NoOp). The reader takes this road for the items its own reading did not settle.
struct V14Item {
  Record record = NoOpRecord{};
  // False when the lenient reading met a fault or a payload it could not read: the stream reader
  // then checks the item whole before trusting it.
  bool clean = true;
  bool read_cleanly() const noexcept { return clean; }
};

// A blob as the record stream's byte source: owned, or borrowed through a pointer.
template <class B>
class BlobRead final : public tlv::io::Read {
 public:
  explicit BlobRead(B blob) : blob_(std::move(blob)) {}
  std::expected<std::size_t, std::error_code> read(std::span<std::uint8_t> buf) override {
    auto n = get().read(buf);
    if (!n) return std::unexpected(n.error().code ? n.error().code : std::make_error_code(std::errc::io_error));
    return *n;
  }

 private:
  auto& get() {
    if constexpr (std::is_pointer_v<B>) {
      return *blob_;
    } else {
      return blob_;
    }
  }
  B blob_;
};
}  // namespace detail

class RecordReader {
 public:
  // Reads the header from the source. `expected` none accepts any record format this build reads.
  static std::expected<RecordReader, RecordError> open(tlv::io::DynRead source,
                                                       std::optional<DocSyncRecordVersion> expected);
  // Takes the blob over (a received file being integrated).
  template <blob_storage::ReadableBlob B>
  static std::expected<RecordReader, RecordError> open_blob(B blob, std::optional<DocSyncRecordVersion> expected) {
    return open(std::make_unique<detail::BlobRead<B>>(std::move(blob)), expected);
  }
  // Borrows the blob, which must outlive the reader (a sent file re-read for its acknowledgement).
  template <blob_storage::ReadableBlob B>
  static std::expected<RecordReader, RecordError> open_borrowed(B& blob, std::optional<DocSyncRecordVersion> expected) {
    return open(std::make_unique<detail::BlobRead<B*>>(&blob), expected);
  }

  // Reads the next record into `out`: nothing at the end of the file, else success or the error.
  // A malformed item or a failed read is the last thing read. The record borrows its collection
  // name and document id from the reader's buffer until the next call (Record::into_owned() keeps
  // it longer); at the end and after an error `out` holds nothing of use.
  std::optional<std::expected<void, RecordError>> next(Record& out);

  const tlv::Header& header() const noexcept { return header_; }
  DocSyncRecordVersion record_version() const noexcept { return version_; }

 private:
  std::optional<std::expected<void, RecordError>> next_earlier(Record& out);

  RecordReader(tlv::Header header, DocSyncRecordVersion version, tlv::io::DynRead bytes)
      : header_(std::move(header)), version_(version), stream_(std::move(bytes)) {}

  tlv::Header header_;
  DocSyncRecordVersion version_;
  // The record stream, its layers undone.
  tlv::read_adapter::detail::CborItemStream stream_;
};

}  // namespace zelto::sync_docs::record

template <>
struct zelto::cbor::Codec<zelto::sync_docs::record::detail::V14Item> {
  static Result decode(Reader& r, const Item& head, zelto::sync_docs::record::detail::V14Item& out);
};
