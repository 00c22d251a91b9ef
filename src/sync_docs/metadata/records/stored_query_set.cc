/*
 * Translates subscription query sets between their in-memory form and a stored CBOR map with
 * one-letter keys. Writing runs from_query_set and then cbor_encode; reading runs cbor_decode and
 * then to_query_set, and migrate_from_dto_v3 is a second source of the stored form. The encoders
 * leave out what equals a default and the decoders fill in the same defaults, so the two sides
 * must change together.
 */
#include "sync_docs/metadata/records/stored_query_set.h"

#include <array>
#include <string_view>

#include "sync_docs/metadata/database/map_record.h"

namespace zelto::sync_docs::metadata {
namespace {

// Indexed by the enum's numeric value when writing and cast back from the index when reading, so
// the order must match AppliedRestrictionDto; swapping the letters would change the meaning of
// stored data.
constexpr std::array<std::string_view, 2> kRestrictionNames = {"u", "s"};

void encode_restriction(cbor::Writer& w, AppliedRestrictionDto r) {
  w.text(kRestrictionNames[static_cast<std::size_t>(r)]);
}

// The letter as a text, or a map of one entry whose key is the letter.
std::expected<AppliedRestrictionDto, cbor::Error> read_restriction(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Text && head.type != cbor::Type::Map) {
    // The rest of the rejected item is consumed before the type error is returned; if that
    // skipping fails, its error is reported instead.
    if (auto s = r.skip_rest(head); !s) return std::unexpected(std::move(s.error()));
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum AppliedRestrictionDto"));
  }
  auto index = cbor::read_unit_variant(r, head, kRestrictionNames, "AppliedRestrictionDto");
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<AppliedRestrictionDto>(*index);
}

cbor::Result read_optional_u64(cbor::Reader& r, std::optional<std::uint64_t>& out) {
  return cbor::decode(r, out);
}

}  // namespace

void cbor_encode(cbor::Writer& w, const StoredEverythingQuery& v) {
  // The map's size is written ahead of its entries, so it has to follow the same condition as the
  // write below: {} without a scan, {"s": 42} when scanned since 42.
  w.map(v.scanned_since ? 1 : 0);
  if (v.scanned_since) {
    w.text("s");
    w.u64(*v.scanned_since);
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, StoredEverythingQuery& v) {
  // Resetting first keeps an earlier value of v from surviving when "s" is absent.
  v = {};
  auto seen = read_map_entries(r, head, "StoredEverythingQuery", {"s"},
                               [&](std::size_t) { return read_optional_u64(r, v.scanned_since); });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

void cbor_encode(cbor::Writer& w, const StoredQuery& v) {
  const bool with_priority = v.priority.code != types::Priority::kNormal;
  const bool with_restriction = v.restriction != AppliedRestrictionDto::Unrestricted;
  // Counted from the same conditions that guard the writes below. A normal, unrestricted query
  // scanned since 7 announces 2 entries, "q" and "s"; a count that differs from what is written
  // would make the CBOR malformed.
  w.map(1 + (v.scanned_since ? 1 : 0) + (with_priority ? 1 : 0) + (with_restriction ? 1 : 0));
  w.text("q");
  cbor_encode(w, v.query);
  if (v.scanned_since) {
    w.text("s");
    w.u64(*v.scanned_since);
  }
  if (with_priority) {
    w.text("p");
    cbor::encode(w, subscription::dto::PriorityDto::from_priority(v.priority));
  }
  if (with_restriction) {
    w.text("r");
    encode_restriction(w, v.restriction);
  }
}

std::expected<StoredQuery, cbor::Error> read_stored_query(cbor::Reader& r, const cbor::Item& head) {
  std::optional<subscription::dto::RawQuery> query;
  std::optional<std::uint64_t> scanned_since;
  types::Priority priority{types::Priority::kNormal};
  AppliedRestrictionDto restriction = AppliedRestrictionDto::Unrestricted;
  // The index is the key's position in this list, so the list and the cases must be reordered
  // together; the default case is "r".
  auto seen = read_map_entries(r, head, "StoredQuery", {"q", "s", "p", "r"}, [&](std::size_t i) -> cbor::Result {
    switch (i) {
      case 0: {
        auto h = r.next();
        if (!h) return std::unexpected(std::move(h.error()));
        auto q = subscription::dto::read_raw_query(r, *h, false);
        if (!q) return std::unexpected(std::move(q.error()));
        query.emplace(std::move(*q));
        return {};
      }
      case 1: return read_optional_u64(r, scanned_since);
      case 2: {
        std::optional<subscription::dto::PriorityDto> p;
        if (auto d = cbor::decode(r, p); !d) return d;
        // A priority that decodes as empty leaves the normal one in place.
        if (p) priority = p->to_priority();
        return {};
      }
      default: {
        auto h = r.next();
        if (!h) return std::unexpected(std::move(h.error()));
        auto res = read_restriction(r, *h);
        if (!res) return std::unexpected(std::move(res.error()));
        restriction = *res;
        return {};
      }
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // Only "q" is required: a map with just "q" gives an unscanned, unrestricted query of normal
  // priority, while {"s": 7} fails here.
  if (!query) return std::unexpected(cbor::missing_field("q"));
  return StoredQuery{std::move(*query), scanned_since, priority, restriction};
}

void cbor_encode(cbor::Writer& w, const StoredQuerySet& v) {
  // Empty parts are left out, so an empty set is an empty map. With an everything query and
  // queries in two collections this announces 2, and the inner map under "Q" announces its own 2.
  w.map((v.everything ? 1 : 0) + (v.queries.empty() ? 0 : 1) + (v.pending_id_sub_scans.empty() ? 0 : 1));
  if (v.everything) {
    w.text("e");
    cbor_encode(w, *v.everything);
  }
  if (!v.queries.empty()) {
    w.text("Q");
    w.map(v.queries.size());
    for (const auto& [collection, queries] : v.queries) {
      w.text(collection);
      w.array(queries.size());
      for (const auto& q : queries) cbor_encode(w, q);
    }
  }
  if (!v.pending_id_sub_scans.empty()) {
    w.text("p");
    cbor::encode(w, v.pending_id_sub_scans);
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, StoredQuerySet& v) {
  v = {};
  auto read_queries = [&]() -> cbor::Result {
    auto h = r.next();
    if (!h) return std::unexpected(std::move(h.error()));
    if (h->type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(*h), "a map"));
    // Both loops run until the reader yields End instead of counting entries. A collection is
    // added only once its whole array was read, so an error can leave v holding the earlier
    // collections.
    for (;;) {
      auto kh = r.next();
      if (!kh) return std::unexpected(std::move(kh.error()));
      if (kh->type == cbor::Type::End) return {};
      std::string collection;
      if (auto d = cbor::decode(r, *kh, collection); !d) return d;
      auto ah = r.next();
      if (!ah) return std::unexpected(std::move(ah.error()));
      if (ah->type != cbor::Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(*ah), "a sequence"));
      std::vector<StoredQuery> queries;
      for (;;) {
        auto qh = r.next();
        if (!qh) return std::unexpected(std::move(qh.error()));
        if (qh->type == cbor::Type::End) break;
        auto q = read_stored_query(r, *qh);
        if (!q) return std::unexpected(std::move(q.error()));
        queries.push_back(std::move(*q));
      }
      // A collection key that appears twice keeps only its last list; the lists are not merged.
      v.queries.insert_or_assign(std::move(collection), std::move(queries));
    }
  };
  auto seen = read_map_entries(r, head, "StoredQuerySet", {"e", "Q", "p"}, [&](std::size_t i) -> cbor::Result {
    if (i == 0) return cbor::decode(r, v.everything);
    if (i == 1) return read_queries();
    return cbor::decode(r, v.pending_id_sub_scans);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  return {};
}

namespace {
std::optional<std::uint64_t> stored_status(const subscription::QueryScanStatus& s) { return s.scanned_since(); }
// Undoes stored_status as far as the number goes: a status without a scanned_since comes back as
// New.
subscription::QueryScanStatus status_of(std::optional<std::uint64_t> s) {
  return s ? subscription::QueryScanStatus::ScannedSince(*s) : subscription::QueryScanStatus::New();
}
}  // namespace

StoredQuerySet StoredQuerySet::from_query_set(const subscription::SyncQuerySet& set) {
  StoredQuerySet out;
  if (set.everything) out.everything = StoredEverythingQuery{stored_status(*set.everything)};
  for (const auto& [collection, queries] : set.queries) {
    // Indexing creates the entry even if the collection has no queries, so an empty collection
    // survives storing and loading as an empty array.
    auto& stored = out.queries[collection];
    for (const auto& [query, entry] : queries)
      stored.push_back(StoredQuery{subscription::dto::to_raw_query(query), stored_status(entry.scan_status), entry.priority,
                                   entry.applied_restriction == subscription::AppliedRestriction::Suppressed
                                       ? AppliedRestrictionDto::Suppressed
                                       : AppliedRestrictionDto::Unrestricted});
  }
  for (const auto& [collection, status] : set.pending_id_sub_scans)
    out.pending_id_sub_scans.emplace(collection, stored_status(status));
  return out;
}

subscription::SyncQuerySet StoredQuerySet::to_query_set() const {
  subscription::SyncQuerySet out;
  if (everything) out.everything = status_of(everything->scanned_since);
  for (const auto& [collection, queries] : queries) {
    auto& target = out.queries[collection];
    // Stored queries that convert to the same query collapse into one, and the status, priority
    // and restriction of the last one win.
    for (const auto& q : queries)
      target.insert_or_assign(subscription::dto::from_raw_query(q.query),
                              subscription::SubscriptionEntry{status_of(q.scanned_since), q.priority,
                                                              q.restriction == AppliedRestrictionDto::Suppressed
                                                                  ? subscription::AppliedRestriction::Suppressed
                                                                  : subscription::AppliedRestriction::Unrestricted});
  }
  for (const auto& [collection, status] : pending_id_sub_scans)
    out.pending_id_sub_scans.emplace(collection, status_of(status));
  return out;
}

// Only the everything flag and the queries carry over. Scan positions start empty, so to_query_set
// later reports the migrated queries as New, and no pending id scans are created.
StoredQuerySet StoredQuerySet::migrate_from_dto_v3(const subscription::dto::v3::QuerySetDto& dto) {
  StoredQuerySet out;
  if (dto.e) out.everything = StoredEverythingQuery{};
  for (const auto& [collection, queries] : dto.q) {
    auto& stored = out.queries[collection];
    for (const auto& q : queries) stored.push_back(StoredQuery{q, std::nullopt, types::Priority{}, {}});
  }
  return out;
}

}  // namespace zelto::sync_docs::metadata
