/*
 * Carries discard filters and query sets between records and CBOR, the filter through its own
 * methods and the query set through a version-3 DTO.
 */
#include "sync_docs/record/payloads.h"

#include "sync_docs/discard_filter/discard_filter.h"
#include "sync_docs/subscription/dto.h"
#include "sync_docs/subscription/query_set.h"

namespace zelto::sync_docs::record::payloads {

std::expected<void, RecordError> write_discard_filter(cbor::Writer& w, const discard_filter::MetadataDiscardFilter& f) {
  f.write_cbor(w);
  return {};
}

// `head` is the item already taken from `r`, so reading continues from there.
std::optional<discard_filter::MetadataDiscardFilter> read_discard_filter(cbor::Reader& r, const cbor::Item& head) {
  auto f = discard_filter::MetadataDiscardFilter::read_cbor(r, head, discard_filter::FilterSource::InRecord);
  if (!f) return std::nullopt;
  return std::move(*f);
}

std::expected<void, RecordError> write_query_set_v3(cbor::Writer& w, const subscription::SyncQuerySet& s) {
  subscription::dto::v3::cbor_encode(w, subscription::dto::v3::QuerySetDto::from_query_set(s));
  return {};
}

// The DTO is converted only after decoding succeeds, so a partly read one never leaves this
// function.
std::optional<subscription::SyncQuerySet> read_query_set_v3(cbor::Reader& r, const cbor::Item& head) {
  subscription::dto::v3::QuerySetDto dto;
  if (!subscription::dto::v3::cbor_decode_buffered(r, head, dto)) return std::nullopt;
  return dto.to_query_set();
}

}  // namespace zelto::sync_docs::record::payloads
