/*
 * Reports rows that do not decode as one log line and one counter step, building the fingerprints
 * that stand in for their bytes.
 */
#include "lume_peer_store/tables/undecodable_row.h"

#include <fmt/format.h>

#include "logging/log.h"
#include "lume_peer_store/metrics.h"
#include "lume_peer_store/tables/document_cache.h"
#include "xxh3/xxh3.h"

namespace zelto::lume_peer_store {

void count_undecodable_document(std::string_view collection) {
  document_cache::UNDECODABLE_DOCUMENTS_COUNTER.with_labels({store_metrics::collection_label(collection)})
      .increment(1);
}

// Padded with zeros to a fixed width: a hash of 0x1f gives 000000000000001f.
std::string row_fingerprint(std::span<const std::uint8_t> bytes) { return fmt::format("{:016x}", xxh3::hash64(bytes)); }

// Shared by the function that builds the text and the report that recognises it, so the text has
// to keep starting with it.
constexpr std::string_view kDamagedKeyPrefix = "<damaged key: ";

// A key of 3 bytes gives "<damaged key: 3 bytes, xxh3 " followed by the 16 digits and ">".
std::string damaged_key_text(std::span<const std::uint8_t> key) {
  return fmt::format("{}{} bytes, xxh3 {}>", kDamagedKeyPrefix, key.size(), row_fingerprint(key));
}

void report_undecodable_row(std::string_view message, std::string_view collection, std::string_view doc_id,
                            std::span<const std::uint8_t> value, std::string_view error) {
  // A damaged key is told by its length and fingerprint, which show nothing of it; a document id
  // is the user's value.
  ZLOG_ERROR(kCollectionTarget, message, logging::display("error", error),
             doc_id.starts_with(kDamagedKeyPrefix) ? logging::field("doc_id", doc_id) : logging::redacted("doc_id", doc_id),
             logging::schema_name("collection", collection), logging::field("raw_data_len", value.size()),
             logging::field("raw_data_xxh3", row_fingerprint(value)));
  // The count is made here, so a caller that also called count_undecodable_document would count
  // the row twice.
  count_undecodable_document(collection);
}

}  // namespace zelto::lume_peer_store
