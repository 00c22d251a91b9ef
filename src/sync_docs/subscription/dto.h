// The wire forms of subscriptions: a query set in its version-2 form (older-language queries
// only, what peers below protocol 22 read) and its version-3 form (older-language and ZQL
// queries in the statement envelope), one older-language query, and a subscription priority.
// Update-file records carry the query sets and session metadata stores them.
//
// All are CBOR maps with one-letter keys, written with definite lengths and leaving out what is
// absent or default. Readers take keys in any order and skip unknown ones. The plain readers
// (cbor_decode, for values decoded from their own bytes) take maps only; the buffered readers
// (for values inside update-file records) also take the positional array forms older writers'
// buffered records may hold.
//
//   auto v3 = dto::v3::QuerySetDto::from_query_set(set);
//   auto bytes = cbor::to_bytes(v3);
//   auto seen = dto::round_trip_encode(set, protocol::ProtocolVersion::V21);  // as that peer reads it
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cbor/codec.h"
#include "sync_docs/protocol/version.h"
#include "sync_docs/subscription/query.h"
#include "sync_docs/subscription/query_set.h"
#include "types/ids/priority.h"
#include "zql/dto/raw_query.h"
#include "zql/errors.h"

namespace zelto::sync_docs::subscription::dto {

// On the wire 1 and 2; any other number is refused.
enum class SortDirection : std::uint8_t { Ascending = 1, Descending = 2 };

namespace v2 {

// One older-language query: "e" expression, "s" ordering terms [path, direction], "l" limit,
// "o" offset (never written as 0; a 0 read is refused, null reads as none).
struct QueryDto {
  std::string e;
  std::vector<std::pair<std::string, SortDirection>> s;
  std::optional<std::uint64_t> l;
  std::uint64_t o = 0;

  // Direction code 1 ascending, any other descending.
  static QueryDto from_legacy(const LegacyBuilderQuery& q);
  LegacyBuilderQuery to_legacy() const;

  // By expression, ordering terms (a prefix first), limit (none first), offset.
  friend auto operator<=>(const QueryDto&, const QueryDto&) = default;
  friend bool operator==(const QueryDto&, const QueryDto&) = default;
};

void cbor_encode(cbor::Writer& w, const QueryDto& q);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QueryDto& out);
// Also an array of one to four elements in the order e, s, l, o.
cbor::Result cbor_decode_buffered(cbor::Reader& r, const cbor::Item& head, QueryDto& out);

// "e" everything flag (required), "q" collection to its queries (ascending, no duplicates),
// "v" form version (written 1, read as 0 when missing, not used).
struct QuerySetDto {
  bool e = false;
  std::map<std::string, std::set<QueryDto>> q;
  std::uint8_t v = 1;

  // Every query in its older-language form; a ZQL query that has none fails the conversion. The
  // record version does not change the result.
  static std::expected<QuerySetDto, zql::errors::PeerUnsupportedQueryError> try_from(
      const SyncQuerySet& set, protocol::DocSyncRecordVersion record_version);
  // Every status New, every priority the user level 600.
  SyncQuerySet to_query_set() const;

  friend bool operator==(const QuerySetDto&, const QuerySetDto&) = default;
};

void cbor_encode(cbor::Writer& w, const QuerySetDto& q);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QuerySetDto& out);
cbor::Result cbor_decode_buffered(cbor::Reader& r, const cbor::Item& head, QuerySetDto& out);

}  // namespace v2

// A query in the statement envelope: "0" an older-language QueryDto, "1" a ZQL statement.
using RawQuery = zql::dto::RawQuery<v2::QueryDto>;

RawQuery to_raw_query(const Query& q);
Query from_raw_query(const RawQuery& q);

// Reads an envelope whose head was just read: a map of exactly one entry whose key is "0" or "1"
// (text) or 0 or 1 (unsigned). Buffered, the data may also be the positional array forms.
std::expected<RawQuery, cbor::Error> read_raw_query(cbor::Reader& r, const cbor::Item& head, bool buffered);

namespace v3 {

// "e" everything flag (required), "q" collection to its queries in the statement envelope, all
// older-language ones first.
struct QuerySetDto {
  bool e = false;
  std::map<std::string, std::set<RawQuery>> q;

  // Pending id-subscription scans are not carried.
  static QuerySetDto from_query_set(const SyncQuerySet& set);
  static QuerySetDto from_v2(const v2::QuerySetDto& set);
  // Every status New, every priority the user level 600.
  SyncQuerySet to_query_set() const;

  friend bool operator==(const QuerySetDto&, const QuerySetDto&) = default;
};

void cbor_encode(cbor::Writer& w, const QuerySetDto& q);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QuerySetDto& out);
cbor::Result cbor_decode_buffered(cbor::Reader& r, const cbor::Item& head, QuerySetDto& out);

}  // namespace v3

// A subscription priority: the text "s" (system) or the map {"u": level}.
struct PriorityDto {
  enum class Kind : std::uint8_t { System, User };
  Kind kind = Kind::User;
  std::uint16_t level = types::Priority::kNormal;  // User only

  static PriorityDto from_priority(types::Priority p);
  // System is 399; a user level other than 400, 600, 800 or 900 counts as 600.
  types::Priority to_priority() const;

  friend bool operator==(const PriorityDto&, const PriorityDto&) = default;
};

void cbor_encode(cbor::Writer& w, const PriorityDto& p);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, PriorityDto& out);

// The set as a peer speaking `version` decodes what this peer sends: above 21 through the
// version-3 form, otherwise through the version-2 form, which fails for a ZQL query that has no
// older-language form.
std::expected<SyncQuerySet, zql::errors::PeerUnsupportedQueryError> round_trip_encode(
    const SyncQuerySet& set, protocol::ProtocolVersion version);

}  // namespace zelto::sync_docs::subscription::dto
