#include "sync_docs/record/payloads.h"

namespace zelto::sync_docs::record::payloads {

std::expected<void, RecordError> write_discard_filter(cbor::Writer&, const discard_filter::MetadataDiscardFilter&) {
  return std::unexpected(RecordError::serialization("discard filters have no wire form in this build yet"));
}
std::optional<Shared<discard_filter::MetadataDiscardFilter>> read_discard_filter(cbor::Reader& r,
                                                                                 const cbor::Item& head) {
  (void)r.skip_rest(head);
  return std::nullopt;
}
std::expected<void, RecordError> write_query_set_v3(cbor::Writer&, const subscription::SyncQuerySet&) {
  return std::unexpected(RecordError::serialization("query sets have no wire form in this build yet"));
}
std::optional<Shared<subscription::SyncQuerySet>> read_query_set_v3(cbor::Reader& r, const cbor::Item& head) {
  (void)r.skip_rest(head);
  return std::nullopt;
}

}  // namespace zelto::sync_docs::record::payloads
