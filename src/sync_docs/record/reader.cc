#include "sync_docs/record/reader.h"

#include "sync_docs/record/v14.h"
#include "tlv/packagers/errors.h"

namespace zelto::sync_docs::record {

namespace {
// The stream error with the cause behind it (the CBOR reader's or the decompressor's text).
RecordError stream_error(const tlv::Error& e) {
  std::string m = e.message();
  if (const auto* c = e.cause()) m += ": " + c->message();
  return RecordError::deserialization(std::move(m), e.debug());
}
}  // namespace

std::expected<RecordReader, RecordError> RecordReader::open(tlv::io::DynRead source,
                                                           std::optional<DocSyncRecordVersion> expected) {
  auto decoded = tlv::decode_header_from_reader<tlv::SemanticTag, tlv::TypeTag>(*source);
  if (!decoded) return std::unexpected(stream_error(decoded.error()));
  tlv::Header header = std::move(decoded->first);

  if (!header.semantic_tag) return std::unexpected(unsupported_records(std::nullopt));
  auto version = record_version_for(*header.semantic_tag);
  if (!version || (expected && *expected != *version) || !is_built(*version))
    return std::unexpected(unsupported_records(header.semantic_tag));
  // Writers only produce CBOR records; a JSON stream would need a record grammar of its own.
  if (header.type_tags.front() != tlv::TypeTag::CBOR)
    return std::unexpected(RecordError::deserialization(
        "update file records are encoded as " + std::string(tlv::types::name(header.type_tags.front())) +
        ", not CBOR"));

  auto bytes = tlv::read_adapter::adapt_layers(header, std::move(source));
  if (!bytes) return std::unexpected(RecordError::deserialization(bytes.error().message(), bytes.error().debug()));
  return RecordReader(std::move(header), *version, std::move(*bytes));
}

std::optional<std::expected<void, RecordError>> RecordReader::next(Record& out) {
  namespace packagers = tlv::packagers;
  if (done_) return std::nullopt;
  for (;;) {
    const std::span<const std::uint8_t> avail(buf_.data() + pos_, buf_.size() - pos_);
    if (!avail.empty()) {
      // Number and key records, most of a file's records, are read where they lie.
      if (const std::size_t n = v14::decode_direct_front(avail, out)) {
        pos_ += n;
        return std::expected<void, RecordError>();
      }
      // Any other item is read as a record in one pass. Anything short of a whole item read
      // cleanly (a fault, an item cut at the end of the buffer) is settled by the checked road
      // below, which gives the precise error or reads more.
      reader_.reset(avail);
      if (auto head = reader_.next(); head && head->type != cbor::Type::End) {
        bool clean = true;
        v14::decode_record_into(reader_, *head, out, &clean, v14::Keys::Borrowed);
        if (clean && reader_.at_top_level()) {
          pos_ += reader_.position();
          return std::expected<void, RecordError>();
        }
      }
      reader_.reset(avail);
      auto raw = reader_.read_raw();
      if (raw) {
        pos_ += raw->size();
        auto rec = packagers::serializations::deserialize<detail::V14Item>(*raw, tlv::TypeTag::CBOR);
        if (!rec) return std::unexpected(stream_error(packagers::errors::to_tlv_error(std::move(rec.error()))));
        out = std::move(rec->record);
        return std::expected<void, RecordError>();
      }
      if (raw.error().kind != cbor::ErrorKind::EndOfInput || eof_) {
        done_ = true;
        return std::unexpected(stream_error(
            packagers::errors::to_tlv_error(packagers::SerializationError::cbor(std::move(raw.error())))));
      }
    } else if (eof_) {
      done_ = true;
      return std::nullopt;
    }
    if (auto more = fill(avail.size()); !more) {
      done_ = true;
      return std::unexpected(stream_error(more.error()));
    }
  }
}

std::expected<void, tlv::Error> RecordReader::fill(std::size_t buffered) {
  if (pos_ != 0) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }
  const std::size_t want = std::max(tlv::read_adapter::detail::kReadChunk, buffered);
  const std::size_t old = buf_.size();
  buf_.resize(old + want);
  auto n = tlv::io::read_full(*bytes_, std::span<std::uint8_t>(buf_.data() + old, want));
  if (!n) {
    buf_.resize(old);
    return std::unexpected(tlv::Error::io_error(n.error()));
  }
  buf_.resize(old + *n);
  if (*n < want) eof_ = true;
  return {};
}

}  // namespace zelto::sync_docs::record

zelto::cbor::Result zelto::cbor::Codec<zelto::sync_docs::record::detail::V14Item>::decode(
    Reader& r, const Item& head, zelto::sync_docs::record::detail::V14Item& out) {
  zelto::sync_docs::record::v14::decode_record_into(r, head, out.record, &out.clean);
  return {};
}
