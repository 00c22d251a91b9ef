// Reading a stored multihop presence document back into a record: its id must be a peer's public
// key, its signed peer information is kept only when that key signed it, its identity-service
// information only when a trusted authority did, and a document that cannot be read is skipped.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auth/keys/peer_key.h"
#include "presence/multihop_record.h"

namespace zelto::presence {

// One document as the live query hands it over: its id as a value (binary for a peer key), the
// id's display text for the log, and its untyped JSON form.
struct StoredDocument {
  std::optional<std::vector<std::uint8_t>> id_bytes;
  std::string id_display;
  boost::json::value untyped;
};

// The record, its "v" checked; the document's stored fields only (no key, no maps).
std::expected<std::pair<std::uint64_t, MultihopPeerV3>, Error> read_update(const boost::json::value& untyped);

// The record of a readable document, or none (the reason logged as a warning).
std::optional<MultihopPeerV3> read_document(const StoredDocument& doc, std::span<const auth::keys::RemotePeerKey> in_band_keys);

// One live-query event: the previous result's documents and the current ones, read, the
// current ones kept while alive; with the categories of the change.
ProcessedRecords process_documents(std::span<const StoredDocument> previous, std::span<const StoredDocument> current,
                                   std::span<const auth::keys::RemotePeerKey> in_band_keys,
                                   std::chrono::milliseconds ttl, std::uint64_t now, AheadOfClock& ahead);

}  // namespace zelto::presence
