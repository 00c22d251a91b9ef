/*
 * Turns records into the bytes of an update file in three layers. RecordWriter holds back
 * assumed-recipient values until another kind of record arrives, then has a RecordEncoder created,
 * which sends the header and serialises records into the adapter's block. CompressionAdapter cuts
 * that block into chunks and passes them to the sink. The writer's state goes from Deferred
 * through Poisoned to an encoder, and back to Poisoned once the sink fails. The tail of the body
 * stays buffered until finalize, so a file is complete only after that call succeeds.
 */
#include "sync_docs/record/writer.h"

#include <array>

#include "cbor/writer.h"
#include "logging/log.h"
#include "tlv/envelope.h"

namespace zelto::sync_docs::record {

namespace {
constexpr std::string_view kTarget = "zelto_sync_docs::record::writer";
constexpr std::size_t kBlock = snappy_frame::kMaxBlock;
// One chunk header, its checksum and the largest compressed block, after the stream identifier.
constexpr std::size_t kFrameRoom = 10 + 8 + snappy_frame::kMaxCompressedBlock;

bool is_assumed_recipient(RecordKind k) {
  return k == RecordKind::AssumedRecipientEpoch || k == RecordKind::AssumedRecipientSubscriptions ||
         k == RecordKind::AssumedRecipientBasis;
}
}  // namespace

std::string_view flavor_name(UpdateFlavor f) noexcept {
  switch (f) {
    case UpdateFlavor::DiffSync: return "DiffSync";
    case UpdateFlavor::LegacyEpochReset: return "LegacyEpochReset";
    case UpdateFlavor::SessionSync: return "SessionSync";
    case UpdateFlavor::SummaryRequests: return "SummaryRequests";
    case UpdateFlavor::SummaryResponse: return "SummaryResponse";
    case UpdateFlavor::NoDiffs: return "NoDiffs";
  }
  return "Unknown";
}

// ---- UpdateFileState ---------------------------------------------------------------------------

void UpdateFileState::process_record(const Record& r) {
  if (!is_assumed_recipient(r.kind())) contains_records = true;
  std::string_view coll;
  if (auto* s = r.get_if<SummaryRecord>()) {
    ++num_summaries;
    coll = s->coll.view();
  } else if (auto* d = r.get_if<DiffRecord>()) {
    ++num_diffs;
    coll = d->coll.view();
  } else {
    return;
  }
  if (coll == "__lume_peer_info") {
    contains_lume_peer_info = true;
  } else if (coll == "__presence") {
    contains_presence = true;
  } else if (!coll.starts_with("__")) {
    // A single underscore is still a user collection, as is the empty name; a "__" name other than
    // the two above sets no flag.
    contains_user_colls = true;
  }
}

// ---- CompressionAdapter ------------------------------------------------------------------------

CompressionAdapter::CompressionAdapter(UpdateSink& sink, std::uint64_t header_len, bool compress)
    : sink_(&sink), compress_(compress), count_(header_len) {
  block_.reserve(kBlock);
  if (compress_) frame_.reserve(kFrameRoom);
}

// Compressed output is built in frame_, which is reused between calls, so the identifier and the
// first chunk reach the sink in one write.
std::expected<void, blob_storage::IoError> CompressionAdapter::emit(std::span<const std::uint8_t> data) {
  std::span<const std::uint8_t> out = data;
  if (compress_) {
    frame_.clear();
    if (!started_) snappy_frame::append_stream_identifier(frame_);
    // Empty data comes from finalize on a compressed file with no body: the stream identifier then
    // goes out alone.
    if (!data.empty()) snappy_frame::append_data_chunk(data, frame_);
    out = frame_;
  }
  started_ = true;
  if (out.empty()) return {};
  if (auto r = sink_->write_all(out); !r) return r;
  // Counts what the sink received, framing included, not the length of the data before
  // compression.
  count_ += out.size();
  return {};
}

std::expected<void, blob_storage::IoError> CompressionAdapter::commit() {
  if (block_.size() < kBlock) return {};
  // Without compression there is no chunk limit to respect, so a buffer of 100000 bytes goes out
  // in one write.
  if (!compress_) {
    auto r = emit(block_);
    block_.clear();
    return r;
  }
  // A record larger than a block is cut into as many chunks as it fills.
  std::size_t done = 0;
  std::expected<void, blob_storage::IoError> r;
  // With 150000 bytes buffered, two chunks of 65536 go out and 18928 bytes stay for later records.
  // The first failed write ends the loop.
  while (r && block_.size() - done >= kBlock) {
    r = emit(std::span<const std::uint8_t>(block_).subspan(done, kBlock));
    done += kBlock;
  }
  // Erasing once after the loop keeps the spans above valid and moves the remainder a single time.
  // The chunk whose write failed is dropped too, so a failed commit cannot be retried.
  block_.erase(block_.begin(), block_.begin() + static_cast<std::ptrdiff_t>(done));
  return r;
}

std::expected<std::uint64_t, RecordError> CompressionAdapter::finalize() {
  // When the body ended exactly on a block boundary nothing is buffered and started_ is set, so no
  // empty chunk is added.
  if (!block_.empty() || (compress_ && !started_)) {
    auto r = emit(block_);
    block_.clear();
    if (!r) return std::unexpected(RecordError::io(r.error().message));
  }
  if (auto r = sink_->flush(); !r) return std::unexpected(RecordError::io(r.error().message));
  return count_;
}

// ---- RecordEncoder -----------------------------------------------------------------------------

RecordEncoder::RecordEncoder(std::unique_ptr<CompressionAdapter> adapter, ProtocolVersion version,
                             EncodingOptions options, UpdateFlavor flavor)
    : adapter_(std::move(adapter)),
      version_(version),
      record_version_(protocol::doc_sync_record_version(version)),
      options_(options) {
  state_.update_flavor = flavor;
}

std::expected<RecordEncoder, RecordError> RecordEncoder::create(UpdateSink& sink, ProtocolVersion version,
                                                               EncodingOptions options, bool compress,
                                                               UpdateFlavor flavor) {
  tlv::SemanticTag tag = semantic_tag_for(version);
  tlv::Header header(tag, {tlv::TypeTag::CBOR, compress ? tlv::TypeTag::Snappy : tlv::TypeTag::BinaryLiteral}, 0);
  std::array<std::uint8_t, tlv::kHeaderScratch> buf{};
  auto [written, rest] = tlv::encode_into(header, std::span<std::uint8_t>(buf));
  // The header bypasses the adapter because it must stay readable before any decompression; its
  // length is handed over as the starting count instead.
  if (auto r = sink.write_all(written); !r) return std::unexpected(RecordError::io(r.error().message));
  return RecordEncoder(std::make_unique<CompressionAdapter>(sink, written.size(), compress), version, options,
                       flavor);
}

std::expected<void, RecordError> RecordEncoder::encode_record(const Record& record) {
  if (sink_failed_) return std::unexpected(RecordError::poisoned_writer());
  state_.process_record(record);
  auto& block = adapter_->block();
  // The bytes before the mark belong to complete earlier records. Rolling back to it works only
  // because commit runs after the record has been encoded in full.
  const std::size_t mark = block.size();
  cbor::Writer w(block);
  if (auto r = record::encode_record(record_version_, record, options_, w); !r) {
    adapter_->rollback(mark);
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = adapter_->commit(); !r) {
    // Only a sink failure sets the flag. A record refused by its version returns earlier and
    // leaves the encoder usable.
    sink_failed_ = true;
    return std::unexpected(RecordError::serialization(r.error().message));
  }
  return {};
}

std::expected<std::uint64_t, RecordError> RecordEncoder::finalize() && {
  if (sink_failed_) return std::unexpected(RecordError::poisoned_writer());
  auto size = adapter_->finalize();
  if (!size) return size;
  if (state_.contains_records) {
    ZLOG_DEBUG(kTarget, "update file contents", logging::field("contains_presence", state_.contains_presence),
               logging::field("contains_lume_peer_info", state_.contains_lume_peer_info),
               logging::field("contains_user_colls", state_.contains_user_colls),
               logging::field("num_diffs", state_.num_diffs), logging::field("num_summaries", state_.num_summaries),
               logging::display("update_flavor", flavor_name(state_.update_flavor)),
               logging::field("size_in_bytes", *size));
  }
  return size;
}

// ---- RecordWriter ------------------------------------------------------------------------------

RecordWriter::RecordWriter(UpdateSink& sink, ProtocolVersion version, EncodingOptions options, bool compress,
                           UpdateFlavor flavor, std::unique_ptr<RecordTracer> tracer)
    : tracer_(std::move(tracer)),
      state_(Deferred{&sink, version, options, compress, flavor, std::nullopt, std::nullopt, std::nullopt}) {}

std::expected<RecordEncoder, RecordError> RecordWriter::materialise(Deferred& d) {
  auto enc = RecordEncoder::create(*d.sink, d.version, d.options, d.compress, d.flavor);
  if (!enc) return enc;
  // These go through the same encode_record as other records, so a pending value the version
  // refuses fails the whole start, after the header has been written.
  if (d.basis) {
    if (auto r = enc->encode_record(AssumedRecipientBasisRecord{*d.basis}); !r) return std::unexpected(r.error());
  }
  if (d.epoch) {
    if (auto r = enc->encode_record(AssumedRecipientEpochRecord{*d.epoch}); !r) return std::unexpected(r.error());
  }
  if (d.subscriptions) {
    if (auto r = enc->encode_record(std::move(*d.subscriptions)); !r) return std::unexpected(r.error());
  }
  return enc;
}

std::expected<void, RecordError> RecordWriter::write(Record record) {
  // Traced before the poison check, so refused records are seen too. The deep copy lets the tracer
  // keep a record whose caller only lent its strings.
  if (tracer_) tracer_->trace_record(record.deep_owned());
  if (is_poisoned()) return std::unexpected(RecordError::poisoned_writer());
  if (auto* enc = std::get_if<RecordEncoder>(&state_)) {
    auto r = enc->encode_record(record);
    // This destroys the encoder that enc points to; r holds its own result and can still be
    // returned.
    if (enc->sink_failed()) state_ = Poisoned{};
    if (r && observer_) observer_->record_written(record);
    return r;
  }

  auto& d = std::get<Deferred>(state_);
  // A later value replaces an earlier one. Success here means only that the value is held: a
  // refusal by the version shows up at the first record that starts the file.
  if (auto* r = record.get_if<AssumedRecipientEpochRecord>()) {
    d.epoch = r->epoch;
    return {};
  }
  if (auto* r = record.get_if<AssumedRecipientBasisRecord>()) {
    d.basis = r->basis;
    return {};
  }
  if (auto* r = record.get_if<AssumedRecipientSubscriptionsRecord>()) {
    d.subscriptions = std::move(*r);
    return {};
  }
  // The values are moved out first because assigning state_ destroys what d refers to. Poisoning
  // before the attempt makes each early return below leave the writer poisoned, so a first record
  // that is refused ends the file, unlike one refused later.
  Deferred pending = std::move(d);
  state_ = Poisoned{};
  auto enc = materialise(pending);
  if (!enc) return std::unexpected(std::move(enc.error()));
  if (auto r = enc->encode_record(record); !r) return std::unexpected(std::move(r.error()));
  state_ = std::move(*enc);
  if (observer_) observer_->record_written(record);
  return {};
}

std::expected<std::uint64_t, RecordError> RecordWriter::finalize() && {
  if (tracer_) tracer_->finalize();
  if (is_poisoned()) return std::unexpected(RecordError::poisoned_writer());
  // The file was never begun, so the sink gets neither a write nor a flush.
  if (is_deferred()) return 0;
  return std::move(std::get<RecordEncoder>(state_)).finalize();
}

}  // namespace zelto::sync_docs::record
