#pragma once
// The stored form of a subscription query set: the local subscriptions last sent to the peer
// (["b"]) and the peer's subscriptions (["u"]).
//
//   StoredQuerySet     {"e": StoredEverythingQuery, "Q": {collection: [StoredQuery]}, "p": {collection: n | null}}
//   StoredQuery        {"q": query envelope, "s": scanned since, "p": priority, "r": "s"}
// Each key only when its part is present, not empty or not the default; none is required.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cbor/codec.h"
#include "sync_docs/subscription/dto.h"
#include "sync_docs/subscription/query_set.h"

namespace zelto::sync_docs::metadata {

// "u" (the default, no restriction) or "s" (a restriction applied).
enum class AppliedRestrictionDto : std::uint8_t { Unrestricted, Suppressed };

// The everything query: "s" scanned since; missing is New (written as an empty map).
struct StoredEverythingQuery {
  std::optional<std::uint64_t> scanned_since;
  friend bool operator==(const StoredEverythingQuery&, const StoredEverythingQuery&) = default;
};
void cbor_encode(cbor::Writer& w, const StoredEverythingQuery& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, StoredEverythingQuery& v);

struct StoredQuery {
  subscription::dto::RawQuery query;
  std::optional<std::uint64_t> scanned_since;  // none: New
  types::Priority priority;                    // written only when not the user level 600
  AppliedRestrictionDto restriction = AppliedRestrictionDto::Unrestricted;
  friend bool operator==(const StoredQuery&, const StoredQuery&) = default;
};
void cbor_encode(cbor::Writer& w, const StoredQuery& v);
std::expected<StoredQuery, cbor::Error> read_stored_query(cbor::Reader& r, const cbor::Item& head);

struct StoredQuerySet {
  std::optional<StoredEverythingQuery> everything;
  std::map<std::string, std::vector<StoredQuery>> queries;
  std::map<std::string, std::optional<std::uint64_t>> pending_id_sub_scans;  // null: New

  static StoredQuerySet from_query_set(const subscription::SyncQuerySet& set);
  subscription::SyncQuerySet to_query_set() const;
  // The version-3 wire form as an earlier layout stored it: the everything flag becomes an
  // everything query that is New, the queries are taken over, no pending scans.
  static StoredQuerySet migrate_from_dto_v3(const subscription::dto::v3::QuerySetDto& dto);

  friend bool operator==(const StoredQuerySet&, const StoredQuerySet&) = default;
};
void cbor_encode(cbor::Writer& w, const StoredQuerySet& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, StoredQuerySet& v);

}  // namespace zelto::sync_docs::metadata
