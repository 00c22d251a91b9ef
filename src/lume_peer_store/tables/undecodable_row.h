#pragma once
// What every collection read does with a stored row it cannot turn into a document: it leaves the
// row as it is, logs it once at ERROR and counts it per collection. The log withholds the row's id
// (a damaged key is told by its length and fingerprint), gives the decoding error by its kinds (the
// error's message names the document) and describes the stored value by its length and XXH3-64
// fingerprint only; row bytes never reach a log, since documents may hold anything an application
// stores.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zelto::lume_peer_store {

inline constexpr std::string_view kCollectionTarget = "zelto_lume_peer_store::collection";

// Adds 1 to zelto.store.database.undecodable_documents_skipped{collection=<collection>}.
void count_undecodable_document(std::string_view collection);

// The XXH3-64 hash (seed 0) of the bytes as 16 lowercase hexadecimal digits, the form `xxhsum -H3`
// prints.
std::string row_fingerprint(std::span<const std::uint8_t> bytes);

// The text that names a damaged row key in logs and errors.
std::string damaged_key_text(std::span<const std::uint8_t> key);

// Logs the row at ERROR (target kCollectionTarget, fields `error`, `doc_id`, `collection`,
// `raw_data_len`, `raw_data_xxh3`) and adds 1 to zelto.store.database.undecodable_documents_skipped for the
// collection.
void report_undecodable_row(std::string_view message, std::string_view collection, std::string_view doc_id,
                            std::span<const std::uint8_t> value, std::string_view error);

}  // namespace zelto::lume_peer_store
