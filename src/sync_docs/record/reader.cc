#include "sync_docs/record/reader.h"

#include "sync_docs/record/v14.h"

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
  if (!version || (expected && *expected != *version))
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
  if (stream_.done()) return std::nullopt;
  if (version_ != DocSyncRecordVersion::V14) return next_earlier(out);
  for (;;) {
    const std::span<const std::uint8_t> avail = stream_.avail();
    if (!avail.empty()) {
      // Number and key records, most of a file's records, are read where they lie.
      if (const std::size_t n = v14::decode_direct_front(avail, out)) {
        stream_.consume(n);
        return std::expected<void, RecordError>();
      }
      // Any other item is read as a record in one pass. Anything short of a whole item read
      // cleanly (a fault, an item cut at the end of the buffer) is settled by the checked road,
      // which gives the precise error or reads more.
      cbor::Reader& reader = stream_.reader();
      reader.reset(avail);
      if (auto head = reader.next(); head && head->type != cbor::Type::End) {
        bool clean = true;
        v14::decode_record_into(reader, *head, out, &clean, v14::Keys::Borrowed);
        if (clean && reader.at_top_level()) {
          stream_.consume(reader.position());
          return std::expected<void, RecordError>();
        }
      }
      if (auto rec = stream_.read_checked<detail::V14Item>()) {
        if (!*rec) return std::unexpected(stream_error(rec->error()));
        out = std::move((*rec)->record);
        return std::expected<void, RecordError>();
      }
    } else if (stream_.at_eof()) {
      stream_.finish();
      return std::nullopt;
    }
    if (auto more = stream_.fill(); !more) return std::unexpected(stream_error(more.error()));
  }
}

// Files of the earlier record versions come from peers of older builds; each item is checked whole,
// then read as a record, keys owned.
std::optional<std::expected<void, RecordError>> RecordReader::next_earlier(Record& out) {
  for (;;) {
    if (!stream_.avail().empty()) {
      cbor::Reader& reader = stream_.reader();
      reader.reset(stream_.avail());
      auto raw = reader.read_raw();
      if (raw) {
        const std::size_t len = raw->size();
        cbor::Reader item(*raw);
        auto head = item.next();
        if (!head) {
          stream_.finish();
          return std::unexpected(RecordError::deserialization(head.error().message));
        }
        out = decode_earlier_record(version_, item, *head);
        stream_.consume(len);
        return std::expected<void, RecordError>();
      }
      if (raw.error().kind != cbor::ErrorKind::EndOfInput || stream_.at_eof()) {
        stream_.finish();
        return std::unexpected(stream_error(tlv::packagers::errors::to_tlv_error(
            tlv::packagers::SerializationError::cbor(std::move(raw.error())))));
      }
    } else if (stream_.at_eof()) {
      stream_.finish();
      return std::nullopt;
    }
    if (auto more = stream_.fill(); !more) return std::unexpected(stream_error(more.error()));
  }
}

}  // namespace zelto::sync_docs::record

zelto::cbor::Result zelto::cbor::Codec<zelto::sync_docs::record::detail::V14Item>::decode(
    Reader& r, const Item& head, zelto::sync_docs::record::detail::V14Item& out) {
  zelto::sync_docs::record::v14::decode_record_into(r, head, out.record, &out.clean);
  return {};
}
