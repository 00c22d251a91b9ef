/*
 * Converts query sets, single queries and priorities between their in-memory types and CBOR wire
 * forms. Decoding is pull-style: a caller reads an item's head, passes it to a function here, and
 * that function consumes the rest of the item, including the End that closes a map or array, so
 * the enclosing loop can continue. Version 2 and version 3 share the field, collection and query
 * readers, and a `buffered` flag travels down through them to admit positional arrays at each
 * level. Encoders declare each map's entry count first, so it must agree with the entries written
 * after it. Conversions back to a query set fill in fresh entries, as statuses and priorities
 * aren't carried.
 */
#include "sync_docs/subscription/dto.h"

#include <array>
#include <span>
#include <string_view>

namespace zelto::sync_docs::subscription::dto {

namespace {

using cbor::Item;
using cbor::Reader;
using cbor::Result;
using cbor::Type;

// Both lists only feed the unknown-variant errors. The decoders compare keys against literals of
// their own, so a new variant has to be added in both places.
constexpr std::array<std::string_view, 2> kEnvelopeVariants = {"0", "1"};
constexpr std::array<std::string_view, 2> kPriorityVariants = {"s", "u"};

// Moves the reader past the rest of the rejected item before reporting `error`. If the skipping
// itself fails, that failure is returned instead and `error` is dropped.
Result fail_after_skip(Reader& r, const Item& head, cbor::Error error) {
  if (auto skipped = r.skip_rest(head); !skipped) return skipped;
  return std::unexpected(std::move(error));
}

// The next item's head; an End in its place is an error.
std::expected<Item, cbor::Error> next_head(Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  if (head->type == Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return head;
}

// Reads a map of fields named by one-letter keys (or by their position as an unsigned key):
// `read(index, head)` reads the value of field `index`; unknown keys are skipped, a repeated one
// is refused, and the first `required` fields must be present.
template <std::size_t N, class ReadField>
Result read_fields_map(Reader& r, const std::array<std::string_view, N>& names, std::size_t required,
                       ReadField&& read) {
  // One slot per field, shared by both key styles, so the text key "e" followed by the unsigned
  // key 0 counts as a repeat of field 0.
  std::array<bool, N> seen{};
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) break;
    std::optional<std::size_t> index;
    if (key->type == Type::Text) {
      auto name = key->text_view();
      for (std::size_t f = 0; f < N; ++f) {
        // A text key without a view matches no name and is treated like an unknown key.
        if (name && *name == names[f]) index = f;
      }
    } else if (key->type == Type::Unsigned) {
      // With the four query fields, key 3 selects "o", while key 4 is unknown and skipped with its
      // value.
      if (key->arg < N) index = static_cast<std::size_t>(key->arg);
    } else {
      return fail_after_skip(r, *key, cbor::invalid_type(cbor::describe(*key), "field identifier"));
    }
    if (!index) {
      // The key is already consumed, so skipping one item drops its value and leaves the reader at
      // the next key.
      if (auto skipped = r.skip(); !skipped) return skipped;
      continue;
    }
    if (seen[*index]) return std::unexpected(cbor::duplicate_field(names[*index]));
    seen[*index] = true;
    auto value = next_head(r);
    if (!value) return std::unexpected(std::move(value.error()));
    if (auto d = read(*index, *value); !d) return d;
  }
  // Required fields are a prefix of `names`, so a mandatory field must stand before the optional
  // ones in its table. The callers here pass 1, which makes only "e" mandatory.
  for (std::size_t f = 0; f < required; ++f) {
    if (!seen[f]) return std::unexpected(cbor::missing_field(names[f]));
  }
  return {};
}

// Reads the positional form: at least `required` and at most N elements, in field order.
template <std::size_t N, class ReadField>
Result read_fields_array(Reader& r, const Item& head, std::string_view record, std::size_t required,
                         ReadField&& read) {
  const std::string expected = "struct " + std::string(record) + " with " + std::to_string(N) + " elements";
  std::uint64_t count = 0;
  for (;; ++count) {
    auto element = r.next();
    if (!element) return std::unexpected(std::move(element.error()));
    if (element->type == Type::End) break;
    // Surplus elements are consumed but still counted, so the error below can report the real
    // length. Six elements for a four-field record give fields 0 to 3 to `read`, skip two and fail
    // with length 6.
    if (count >= N) {
      if (auto skipped = r.skip_rest(*element); !skipped) return skipped;
      continue;
    }
    if (auto d = read(static_cast<std::size_t>(count), *element); !d) return d;
  }
  // An empty array fails here too when a field is required, since `count` stays 0. Elements
  // missing after the required ones leave their fields at the defaults the caller set.
  if (count < required || count > N) return std::unexpected(cbor::invalid_length(count, expected));
  return {};
}

template <class T>
Result read_as(Reader& r, const Item& head, T& out) {
  return cbor::decode(r, head, out);
}

Result read_direction(Reader& r, const Item& head, SortDirection& out) {
  // The range check comes before the cast, so that `out` can only become one of the two
  // enumerators.
  if (head.type == Type::Unsigned && (head.arg == 1 || head.arg == 2)) {
    out = static_cast<SortDirection>(head.arg);
    return {};
  }
  // An integer is complete in its head, so there is nothing to skip before failing.
  if (head.is_integer()) return std::unexpected(cbor::invalid_value(cbor::describe(head), "1 or 2"));
  return fail_after_skip(r, head, cbor::invalid_type(cbor::describe(head), "1 or 2"));
}

// One ordering term: the array [path, direction].
Result read_term(Reader& r, const Item& head, std::pair<std::string, SortDirection>& out) {
  if (head.type != Type::Array) return fail_after_skip(r, head, cbor::invalid_type(cbor::describe(head), "a tuple of size 2"));
  std::uint64_t count = 0;
  for (;; ++count) {
    auto element = r.next();
    if (!element) return std::unexpected(std::move(element.error()));
    if (element->type == Type::End) break;
    Result d;
    if (count == 0) {
      d = read_as(r, *element, out.first);
    } else if (count == 1) {
      d = read_direction(r, *element, out.second);
    } else {
      // Extra elements are drained rather than refused at once, so [path, 1, x] is read to its End
      // and then fails with length 3.
      d = r.skip_rest(*element);
    }
    if (!d) return d;
  }
  if (count != 2) return std::unexpected(cbor::invalid_length(count, "a tuple of size 2"));
  return {};
}

Result read_terms(Reader& r, const Item& head, std::vector<std::pair<std::string, SortDirection>>& out) {
  if (head.type != Type::Array) return fail_after_skip(r, head, cbor::invalid_type(cbor::describe(head), "a sequence"));
  // An empty array is valid and means no ordering. Terms keep their wire order, and a path that
  // appears twice stays twice.
  out.clear();
  for (;;) {
    auto element = r.next();
    if (!element) return std::unexpected(std::move(element.error()));
    if (element->type == Type::End) break;
    std::pair<std::string, SortDirection> term;
    if (auto d = read_term(r, *element, term); !d) return d;
    out.push_back(std::move(term));
  }
  return {};
}

// An offset is never written as 0: a present 0 is refused, null is none.
Result read_offset(Reader& r, const Item& head, std::uint64_t& out) {
  // Has to come before the decode into a plain integer. The 0 stored here is the in-memory mark
  // for no offset, which the encoder leaves out.
  if (head.type == Type::Null || head.type == Type::Undefined) {
    out = 0;
    return {};
  }
  if (head.type == Type::Unsigned && head.arg == 0) {
    return std::unexpected(cbor::invalid_value(cbor::describe(head), "a nonzero u64"));
  }
  return read_as(r, head, out);
}

// The order is part of the format: it gives the unsigned keys, the positions in the array form and
// the case numbers in read_query_field. Reordering the names means changing all of these together.
constexpr std::array<std::string_view, 4> kQueryFields = {"e", "s", "l", "o"};

Result read_query_field(Reader& r, std::size_t index, const Item& head, v2::QueryDto& q) {
  switch (index) {
    case 0: return read_as(r, head, q.e);
    case 1: return read_terms(r, head, q.s);
    case 2: return read_as(r, head, q.l);
    // Both field readers pass an index below 4, so this branch is reached for index 3 alone.
    default: return read_offset(r, head, q.o);
  }
}

Result read_query(Reader& r, const Item& head, v2::QueryDto& out, bool buffered) {
  // Fields are gathered in a local value and moved out at the end, so a failed read leaves `out`
  // as it was.
  v2::QueryDto q;
  auto field = [&](std::size_t index, const Item& value) { return read_query_field(r, index, value, q); };
  Result read;
  if (head.type == Type::Map) {
    read = read_fields_map(r, kQueryFields, 1, field);
  } else if (buffered && head.type == Type::Array) {
    read = read_fields_array<4>(r, head, "QueryDto", 1, field);
  } else {
    return fail_after_skip(r, head, cbor::invalid_type(cbor::describe(head), "struct QueryDto"));
  }
  if (!read) return read;
  out = std::move(q);
  return {};
}

// A map from collection name to an array of elements read by `element`.
template <class Set, class ReadElement>
Result read_collections(Reader& r, const Item& head, std::map<std::string, Set>& out, ReadElement&& element) {
  if (head.type != Type::Map) return fail_after_skip(r, head, cbor::invalid_type(cbor::describe(head), "a map"));
  std::map<std::string, Set> collections;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) break;
    std::string name;
    if (auto d = read_as(r, *key, name); !d) return d;
    auto array = next_head(r);
    if (!array) return std::unexpected(std::move(array.error()));
    if (array->type != Type::Array) {
      return fail_after_skip(r, *array, cbor::invalid_type(cbor::describe(*array), "a sequence"));
    }
    // A set, so equal queries in one array collapse to one and wire order is lost. An empty array
    // still yields the collection, with no queries.
    Set queries;
    for (;;) {
      auto item = r.next();
      if (!item) return std::unexpected(std::move(item.error()));
      if (item->type == Type::End) break;
      auto q = element(*item);
      if (!q) return std::unexpected(std::move(q.error()));
      queries.insert(std::move(*q));
    }
    // A repeated collection name replaces the earlier one, unlike a repeated struct field, which
    // is refused. For {"a": [x], "a": [y]} the result holds y alone.
    collections.insert_or_assign(std::move(name), std::move(queries));
  }
  out = std::move(collections);
  return {};
}

constexpr std::array<std::string_view, 3> kQuerySetFields = {"e", "q", "v"};

Result read_query_set_v2(Reader& r, const Item& head, v2::QuerySetDto& out, bool buffered) {
  v2::QuerySetDto set;
  // The member's default is 1, so it is cleared first to let a missing "v" read as 0. Encoding
  // such a value again leaves "v" out.
  set.v = 0;
  auto field = [&](std::size_t index, const Item& value) -> Result {
    switch (index) {
      case 0: return read_as(r, value, set.e);
      case 1:
        // Captures `buffered`, so queries nested in a buffered set may be arrays as well.
        return read_collections(r, value, set.q, [&](const Item& item) -> std::expected<v2::QueryDto, cbor::Error> {
          v2::QueryDto q;
          if (auto d = read_query(r, item, q, buffered); !d) return std::unexpected(std::move(d.error()));
          return q;
        });
      default: return read_as(r, value, set.v);
    }
  };
  Result read;
  if (head.type == Type::Map) {
    read = read_fields_map(r, kQuerySetFields, 1, field);
  } else if (buffered && head.type == Type::Array) {
    read = read_fields_array<3>(r, head, "QuerySetDto", 1, field);
  } else {
    return fail_after_skip(r, head, cbor::invalid_type(cbor::describe(head), "struct QuerySetDto"));
  }
  if (!read) return read;
  out = std::move(set);
  return {};
}

// There is no "v" here. In a map such a key is skipped as unknown, but a positional array with a
// third element fails on its length.
constexpr std::array<std::string_view, 2> kQuerySetV3Fields = {"e", "q"};

Result read_query_set_v3(Reader& r, const Item& head, v3::QuerySetDto& out, bool buffered) {
  v3::QuerySetDto set;
  auto field = [&](std::size_t index, const Item& value) -> Result {
    if (index == 0) return read_as(r, value, set.e);
    return read_collections(r, value, set.q, [&](const Item& item) { return read_raw_query(r, item, buffered); });
  };
  Result read;
  if (head.type == Type::Map) {
    read = read_fields_map(r, kQuerySetV3Fields, 1, field);
  } else if (buffered && head.type == Type::Array) {
    read = read_fields_array<2>(r, head, "QuerySetDto", 1, field);
  } else {
    return fail_after_skip(r, head, cbor::invalid_type(cbor::describe(head), "struct QuerySetDto"));
  }
  if (!read) return read;
  out = std::move(set);
  return {};
}

// The entry given to each query rebuilt from a wire form, which holds only the query itself.
// Beyond the status and priority, the restriction also starts as unrestricted.
SubscriptionEntry wire_entry() {
  return SubscriptionEntry{QueryScanStatus::New(), types::Priority{types::Priority::kNormal},
                           AppliedRestriction::Unrestricted};
}

}  // namespace

// ---- v2 -----------------------------------------------------------------------------------------

namespace v2 {

QueryDto QueryDto::from_legacy(const LegacyBuilderQuery& q) {
  QueryDto out;
  out.e = q.expr;
  out.s.reserve(q.order_by.size());
  for (const auto& term : q.order_by) {
    // Codes other than 1 are not preserved: a direction of 7 becomes Descending here and comes
    // back from to_legacy as 2.
    out.s.emplace_back(term.expr, term.direction == 1 ? SortDirection::Ascending : SortDirection::Descending);
  }
  out.l = q.limit;
  out.o = q.offset;
  return out;
}

LegacyBuilderQuery QueryDto::to_legacy() const {
  LegacyBuilderQuery out(e);
  out.order_by.reserve(s.size());
  // The enumerator values are the direction codes themselves, so a cast is enough.
  for (const auto& [path, direction] : s) out.order_by.push_back({path, static_cast<std::int32_t>(direction)});
  out.limit = l;
  out.offset = o;
  return out;
}

void cbor_encode(cbor::Writer& w, const QueryDto& q) {
  // Each term repeats the condition of a block below, and the two must change together, or the
  // declared length no longer fits the content. A query with two ordering terms, a limit and
  // offset 0 gives 1 + 1 + 1 + 0 = 3.
  w.map(1 + (q.s.empty() ? 0 : 1) + (q.l ? 1 : 0) + (q.o != 0 ? 1 : 0));
  w.text("e");
  w.text(q.e);
  if (!q.s.empty()) {
    w.text("s");
    w.array(q.s.size());
    for (const auto& [path, direction] : q.s) {
      w.array(2);
      w.text(path);
      w.u64(static_cast<std::uint64_t>(direction));
    }
  }
  // Tests presence, not value, so a limit of 0 is written and stays distinct from no limit.
  if (q.l) {
    w.text("l");
    w.u64(*q.l);
  }
  // Writing a 0 would produce a query that read_offset refuses.
  if (q.o != 0) {
    w.text("o");
    w.u64(q.o);
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QueryDto& out) { return read_query(r, head, out, false); }

cbor::Result cbor_decode_buffered(cbor::Reader& r, const cbor::Item& head, QueryDto& out) {
  return read_query(r, head, out, true);
}

std::expected<QuerySetDto, zql::errors::PeerUnsupportedQueryError> QuerySetDto::try_from(
    const SyncQuerySet& set, protocol::DocSyncRecordVersion /*record_version*/) {
  QuerySetDto out;
  out.e = set.everything.has_value();
  out.v = 1;
  for (const auto& [collection, queries] : set.queries) {
    // Creates the collection before looking at its queries, so one without queries is kept.
    auto& dtos = out.q[collection];
    for (const auto& [query, entry] : queries) {
      auto legacy = LegacyBuilderQuery::try_from(query);
      // The first query without an older form ends the whole conversion; no partial set is
      // returned.
      if (!legacy) return std::unexpected(std::move(legacy.error()));
      // Queries whose wire forms compare equal merge into one here, and the status and priority in
      // `entry` are dropped.
      dtos.insert(QueryDto::from_legacy(*legacy));
    }
  }
  return out;
}

SyncQuerySet QuerySetDto::to_query_set() const {
  SyncQuerySet out;
  // Only the presence of the everything subscription is on the wire, so its scan starts again from
  // New.
  if (e) out.everything = QueryScanStatus::New();
  for (const auto& [collection, dtos] : q) {
    auto& queries = out.queries[collection];
    for (const auto& dto : dtos) queries.insert_or_assign(Query(dto.to_legacy()), wire_entry());
  }
  return out;
}

void cbor_encode(cbor::Writer& w, const QuerySetDto& q) {
  // The conditions must match the two optional blocks below. An empty `q` is left out, whereas a
  // collection without queries inside a non-empty `q` is written with an empty array.
  w.map(1 + (q.q.empty() ? 0 : 1) + (q.v != 0 ? 1 : 0));
  w.text("e");
  w.boolean(q.e);
  if (!q.q.empty()) {
    w.text("q");
    w.map(q.q.size());
    for (const auto& [collection, queries] : q.q) {
      w.text(collection);
      w.array(queries.size());
      for (const auto& query : queries) cbor_encode(w, query);
    }
  }
  if (q.v != 0) {
    w.text("v");
    w.u64(q.v);
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QuerySetDto& out) {
  return read_query_set_v2(r, head, out, false);
}

cbor::Result cbor_decode_buffered(cbor::Reader& r, const cbor::Item& head, QuerySetDto& out) {
  return read_query_set_v2(r, head, out, true);
}

}  // namespace v2

// ---- statement envelope -------------------------------------------------------------------------

RawQuery to_raw_query(const Query& q) {
  if (const auto* statement = q.statement()) return RawQuery(*statement);
  // Relies on a query holding one of two forms: without a statement, the older-language pointer is
  // dereferenced unchecked.
  return RawQuery(RawQuery::Legacy{v2::QueryDto::from_legacy(*q.legacy())});
}

Query from_raw_query(const RawQuery& q) {
  if (const auto* statement = q.statement()) return Query(*statement);
  return Query(std::get<RawQuery::Legacy>(q.node).query.to_legacy());
}

std::expected<RawQuery, cbor::Error> read_raw_query(cbor::Reader& r, const cbor::Item& head, bool buffered) {
  // A definite map states its size in the head and is refused at once unless that is 1. An
  // indefinite one gives no size, so its entries are checked as they are read below.
  if (head.type != Type::Map || (!head.indefinite && head.arg != 1)) {
    if (auto skipped = r.skip_rest(head); !skipped) return std::unexpected(std::move(skipped.error()));
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "a map of one entry naming the query form"));
  }
  auto key = r.next();
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type == Type::End) {
    // An indefinite map without entries.
    return std::unexpected(cbor::invalid_type("map", "a map of one entry naming the query form"));
  }
  bool statement = false;
  if (key->type == Type::Text) {
    auto name = key->text_view();
    if (name && *name == "1") {
      statement = true;
    } else if (!name || *name != "0") {
      return std::unexpected(cbor::unknown_variant(name.value_or(""), kEnvelopeVariants));
    }
  } else if (key->type == Type::Unsigned) {
    if (key->arg > 1) return std::unexpected(cbor::invalid_value(cbor::describe(*key), "variant index 0 <= i < 2"));
    // The unsigned key is the variant's index, so 0 and "0" select the same form, as do 1 and "1".
    statement = key->arg == 1;
  } else {
    if (auto skipped = r.skip_rest(*key); !skipped) return std::unexpected(std::move(skipped.error()));
    return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  }
  auto content = next_head(r);
  if (!content) return std::unexpected(std::move(content.error()));
  // Stays empty until the key has decided which form to construct.
  std::optional<RawQuery> out;
  if (statement) {
    zql::dto::v1::Statement s;
    auto d = buffered ? zql::dto::v1::cbor_decode_buffered(r, *content, s) : zql::dto::v1::cbor_decode(r, *content, s);
    if (!d) return std::unexpected(std::move(d.error()));
    out.emplace(std::move(s));
  } else {
    v2::QueryDto q;
    if (auto d = read_query(r, *content, q, buffered); !d) return std::unexpected(std::move(d.error()));
    out.emplace(RawQuery::Legacy{std::move(q)});
  }
  // The closing End must be consumed even after a complete query; otherwise the loop over the
  // enclosing array would take it for the end of that array.
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  if (end->type != Type::End) {
    // A second entry: the envelope names exactly one form.
    if (auto skipped = r.skip_rest(*end); !skipped) return std::unexpected(std::move(skipped.error()));
    // Reading stops at the second key, so the reported length is 2 however many entries follow.
    return std::unexpected(cbor::invalid_length(2, "a map of one entry naming the query form"));
  }
  return std::move(*out);
}

// ---- v3 -----------------------------------------------------------------------------------------

namespace v3 {

// Cannot fail, unlike the version-2 conversion, because the envelope has a form for ZQL statements
// too.
QuerySetDto QuerySetDto::from_query_set(const SyncQuerySet& set) {
  QuerySetDto out;
  out.e = set.everything.has_value();
  for (const auto& [collection, queries] : set.queries) {
    auto& raw = out.q[collection];
    for (const auto& [query, entry] : queries) raw.insert(to_raw_query(query));
  }
  return out;
}

QuerySetDto QuerySetDto::from_v2(const v2::QuerySetDto& set) {
  QuerySetDto out;
  out.e = set.e;
  for (const auto& [collection, queries] : set.q) {
    auto& raw = out.q[collection];
    // Each older-language query is wrapped unchanged, so there is no detour through the in-memory
    // query. The version field `v` has no counterpart and is dropped.
    for (const auto& query : queries) raw.insert(RawQuery(RawQuery::Legacy{query}));
  }
  return out;
}

SyncQuerySet QuerySetDto::to_query_set() const {
  SyncQuerySet out;
  if (e) out.everything = QueryScanStatus::New();
  for (const auto& [collection, raw] : q) {
    auto& queries = out.queries[collection];
    for (const auto& query : raw) queries.insert_or_assign(from_raw_query(query), wire_entry());
  }
  return out;
}

void cbor_encode(cbor::Writer& w, const QuerySetDto& q) {
  // "e" is always written, so the count is 1 or 2. The early return below depends on the same
  // test.
  w.map(q.q.empty() ? 1 : 2);
  w.text("e");
  w.boolean(q.e);
  if (q.q.empty()) return;
  w.text("q");
  w.map(q.q.size());
  for (const auto& [collection, queries] : q.q) {
    w.text(collection);
    w.array(queries.size());
    for (const auto& query : queries) zql::dto::cbor_encode(w, query);
  }
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, QuerySetDto& out) {
  return read_query_set_v3(r, head, out, false);
}

cbor::Result cbor_decode_buffered(cbor::Reader& r, const cbor::Item& head, QuerySetDto& out) {
  return read_query_set_v3(r, head, out, true);
}

}  // namespace v3

// ---- priority -----------------------------------------------------------------------------------

PriorityDto PriorityDto::from_priority(types::Priority p) {
  // System values always get level 0, here and in the decoder. The defaulted comparison includes
  // `level`, so another filler would make two system priorities unequal.
  if (p.is_system()) return PriorityDto{Kind::System, 0};
  return PriorityDto{Kind::User, p.code};
}

types::Priority PriorityDto::to_priority() const {
  if (kind == Kind::System) return types::Priority{types::Priority::kSystem};
  // Unlisted levels are replaced only here. A decoded 700 stays 700 in the DTO and is encoded as
  // 700 again, but converts to the normal priority.
  switch (level) {
    case types::Priority::kHigh:
    case types::Priority::kNormal:
    case types::Priority::kLow:
    case types::Priority::kBulk: return types::Priority{level};
    default: return types::Priority{types::Priority::kNormal};
  }
}

// The system variant has no content and is written as bare text, while a user level needs a map of
// one entry, such as {"u": 600}.
void cbor_encode(cbor::Writer& w, const PriorityDto& p) {
  if (p.kind == PriorityDto::Kind::System) {
    w.text("s");
    return;
  }
  w.map(1);
  w.text("u");
  w.u64(p.level);
}

// Accepts more than the encoder writes: {"s": null} is read as system too. Unlike the query
// envelope, variants can't be named by an unsigned index.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, PriorityDto& out) {
  if (head.type == Type::Text) {
    auto name = head.text_view();
    if (name && *name == "s") {
      out = PriorityDto{PriorityDto::Kind::System, 0};
      return {};
    }
    // "u" is a known name but needs a level, so as bare text it gets a type error instead of the
    // unknown-variant one.
    if (name && *name == "u") return std::unexpected(cbor::invalid_type("unit variant", "newtype variant"));
    return std::unexpected(cbor::unknown_variant(name.value_or(""), kPriorityVariants));
  }
  if (head.type != Type::Map) {
    return fail_after_skip(r, head, cbor::invalid_type(cbor::describe(head), "enum PriorityDto"));
  }
  if (!head.indefinite && head.arg != 1) {
    return fail_after_skip(r, head, cbor::invalid_length(head.arg, "map with a single key"));
  }
  auto key = next_head(r);
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->type != Type::Text) {
    return fail_after_skip(r, *key, cbor::invalid_type(cbor::describe(*key), "variant identifier"));
  }
  auto name = key->text_view();
  // The value's head is read before the name is judged, so that the value of an unknown variant
  // can be skipped below.
  auto value = next_head(r);
  if (!value) return std::unexpected(std::move(value.error()));
  PriorityDto p;
  if (name && *name == "u") {
    p.kind = PriorityDto::Kind::User;
    if (auto d = read_as(r, *value, p.level); !d) return d;
  } else if (name && *name == "s") {
    if (value->type != Type::Null && value->type != Type::Undefined) {
      return fail_after_skip(r, *value, cbor::invalid_type(cbor::describe(*value), "unit variant"));
    }
    p = PriorityDto{PriorityDto::Kind::System, 0};
  } else {
    if (auto skipped = r.skip_rest(*value); !skipped) return skipped;
    return std::unexpected(cbor::unknown_variant(name.value_or(""), kPriorityVariants));
  }
  auto end = r.next();
  if (!end) return std::unexpected(std::move(end.error()));
  // Only an indefinite map can still hold something here, since a definite one was checked for a
  // size of 1. `out` is assigned after this check, so a refused map leaves it unchanged.
  if (end->type != Type::End) {
    if (auto skipped = r.skip_rest(*end); !skipped) return skipped;
    return std::unexpected(cbor::invalid_length(2, "map with a single key"));
  }
  out = p;
  return {};
}

// ---- round trip ---------------------------------------------------------------------------------

std::expected<SyncQuerySet, zql::errors::PeerUnsupportedQueryError> round_trip_encode(
    const SyncQuerySet& set, protocol::ProtocolVersion version) {
  // Protocol 22 takes this branch and 21 the one below. Both convert through the DTO structs
  // without producing bytes, so the result shows what the form drops: statuses, priorities and
  // restrictions come back as defaults.
  if (protocol::number(version) > 21) return v3::QuerySetDto::from_query_set(set).to_query_set();
  auto v2 = v2::QuerySetDto::try_from(set, protocol::doc_sync_record_version(version));
  if (!v2) return std::unexpected(std::move(v2.error()));
  return v2->to_query_set();
}

}  // namespace zelto::sync_docs::subscription::dto
