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
  if (!version || (expected && *expected != *version) || !is_built(*version))
    return std::unexpected(unsupported_records(header.semantic_tag));
  // Writers only produce CBOR records; a JSON stream would need a record grammar of its own.
  if (header.type_tags.front() != tlv::TypeTag::CBOR)
    return std::unexpected(RecordError::deserialization(
        "update file records are encoded as " + std::string(tlv::types::name(header.type_tags.front())) +
        ", not CBOR"));

  auto items = tlv::read_adapter::adapt_reader<detail::V14Item>(header, std::move(source));
  if (!items) return std::unexpected(RecordError::deserialization(items.error().message(), items.error().debug()));
  return RecordReader(std::move(header), *version, std::move(*items));
}

std::optional<std::expected<Record, RecordError>> RecordReader::next() {
  auto item = items_->next();
  if (!item) return std::nullopt;
  if (!*item) return std::unexpected(stream_error(item->error()));
  return std::move((*item)->record);
}

}  // namespace zelto::sync_docs::record

zelto::cbor::Result zelto::cbor::Codec<zelto::sync_docs::record::detail::V14Item>::decode(
    Reader& r, const Item& head, zelto::sync_docs::record::detail::V14Item& out) {
  zelto::sync_docs::record::v14::decode_record_into(r, head, out.record, &out.clean);
  return {};
}
