#pragma once
// Writing one update file: the TLV header of the record format, then one CBOR item per record,
// optionally inside one Snappy-framed stream, everything passed through the caller's sink.
//
//   RecordWriter w(sink, ProtocolVersion::V25, options, /*compress=*/true, UpdateFlavor::DiffSync);
//   w.write(SenderEpochRecord{7});
//   w.write(DiffRecord{"cars", DocIdRef::borrowed(id), diff});
//   auto size = std::move(w).finalize();   // bytes in the file, header included
//
// Nothing reaches the sink until the first record that is not an assumed-recipient record: a file
// that would carry only those stays empty. The pending assumed-recipient values are written after
// the header, basis first, then epoch, then subscriptions hash (each as the record version allows).
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "snappy_frame/frame.h"
#include "sync_docs/record/encoding.h"
#include "sync_docs/record/error.h"
#include "sync_docs/record/record.h"
#include "sync_docs/record/sink.h"
#include "sync_docs/record/versions.h"

namespace zelto::sync_docs::record {

// The kind of update the update creator hands over; the writer only logs it.
enum class UpdateFlavor : std::uint8_t { DiffSync, LegacyEpochReset, SessionSync, SummaryRequests, SummaryResponse, NoDiffs };
std::string_view flavor_name(UpdateFlavor f) noexcept;

// Sees every record handed to a writer (a deep-owned copy), whatever happens to it.
class RecordTracer {
 public:
  virtual ~RecordTracer() = default;
  virtual void trace_record(Record record) = 0;
  virtual void finalize() = 0;
};

// Told of every record once it is in the file, in file order; a refused record is not told, nor
// an assumed-recipient record the writer holds back for the header.
class WrittenRecordObserver {
 public:
  virtual ~WrittenRecordObserver() = default;
  virtual void record_written(const Record& record) = 0;
};

// What one file holds, logged when it is finished.
struct UpdateFileState {
  std::uint32_t num_diffs = 0;
  std::uint32_t num_summaries = 0;
  UpdateFlavor update_flavor = UpdateFlavor::DiffSync;
  bool contains_presence = false;
  bool contains_lume_peer_info = false;
  bool contains_user_colls = false;
  bool contains_records = false;

  void process_record(const Record& r);
};

// The record stream on its way to the sink. Records are serialised straight into one block
// buffer of 64 KiB (allocated once per file); each full block goes out as one Snappy data chunk
// (after the stream identifier), or as it is when the file is not compressed, so a file of small
// records is neither one system call per record nor copied between buffers. Every byte passed
// to the sink is counted, starting with the header's, so the count ends as the file's size.
class CompressionAdapter {
 public:
  CompressionAdapter(UpdateSink& sink, std::uint64_t header_len, bool compress);

  // Where the next record is appended.
  std::vector<std::uint8_t>& block() noexcept { return block_; }
  // Drops what was appended after `mark` (a record that could not be serialised).
  void rollback(std::size_t mark) { block_.resize(mark); }
  // Passes every full block on; the rest stays buffered.
  std::expected<void, blob_storage::IoError> commit();
  // Writes what is buffered (the last chunk when compressed) and flushes the sink; the size of
  // the whole file, header included.
  std::expected<std::uint64_t, RecordError> finalize();
  bool compressed() const noexcept { return compress_; }
  std::uint64_t count() const noexcept { return count_; }

 private:
  std::expected<void, blob_storage::IoError> emit(std::span<const std::uint8_t> data);

  UpdateSink* sink_;
  bool compress_;
  bool started_ = false;
  std::uint64_t count_;
  std::vector<std::uint8_t> block_;
  std::vector<std::uint8_t> frame_;
};

class RecordEncoder {
 public:
  // Writes the header at once.
  static std::expected<RecordEncoder, RecordError> create(UpdateSink& sink, ProtocolVersion version,
                                                          EncodingOptions options, bool compress, UpdateFlavor flavor);

  // Converts and writes one record. The counters count it even when it is then refused. A record
  // that cannot be serialised leaves nothing in the file. Once the sink has failed, what it holds
  // is unknown (part of a record, or records buffered before it lost), so every later call fails
  // with PoisonedWriter rather than finish a file that reads as whole but is not.
  std::expected<void, RecordError> encode_record(const Record& record);
  bool sink_failed() const noexcept { return sink_failed_; }
  // Ends the file: its size, header included.
  std::expected<std::uint64_t, RecordError> finalize() &&;

  const UpdateFileState& state() const noexcept { return state_; }
  ProtocolVersion version() const noexcept { return version_; }

 private:
  RecordEncoder(std::unique_ptr<CompressionAdapter> adapter, ProtocolVersion version, EncodingOptions options,
                UpdateFlavor flavor);
  std::unique_ptr<CompressionAdapter> adapter_;
  ProtocolVersion version_;
  DocSyncRecordVersion record_version_;
  EncodingOptions options_;
  UpdateFileState state_;
  bool sink_failed_ = false;
};

class RecordWriter {
 public:
  // The sink stays the caller's; it must outlive the writer.
  RecordWriter(UpdateSink& sink, ProtocolVersion version, EncodingOptions options, bool compress, UpdateFlavor flavor,
               std::unique_ptr<RecordTracer> tracer = nullptr);

  std::expected<void, RecordError> write(Record record);
  // The size of the file, header included: 0 when it was never begun. A poisoned writer fails
  // with PoisonedWriter.
  std::expected<std::uint64_t, RecordError> finalize() &&;

  bool is_poisoned() const noexcept { return std::holds_alternative<Poisoned>(state_); }
  bool is_deferred() const noexcept { return std::holds_alternative<Deferred>(state_); }
  // The observer stays the caller's and must outlive the writer; none tells nobody.
  void observe_written(WrittenRecordObserver* observer) noexcept { observer_ = observer; }

 private:
  struct Deferred {
    UpdateSink* sink;
    ProtocolVersion version;
    EncodingOptions options;
    bool compress;
    UpdateFlavor flavor;
    std::optional<std::uint64_t> basis;
    std::optional<std::uint64_t> epoch;
    std::optional<AssumedRecipientSubscriptionsRecord> subscriptions;
  };
  struct Poisoned {};

  static std::expected<RecordEncoder, RecordError> materialise(Deferred& d);

  std::unique_ptr<RecordTracer> tracer_;
  WrittenRecordObserver* observer_ = nullptr;
  std::variant<Deferred, Poisoned, RecordEncoder> state_;
};

}  // namespace zelto::sync_docs::record
