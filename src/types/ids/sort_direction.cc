/*
 * Reads and writes the two enumerations in CBOR: the sort direction goes out as its name and the
 * CRDT kind as a number. read_sort_direction takes the next item from the reader and leaves the
 * mapping of a name or index to from_key, both for a bare key and for the key of a one-entry map.
 */
#include "types/ids/sort_direction.h"

#include <array>

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::types {
namespace {
constexpr std::array<std::string_view, 2> kSortDirectionNames{"Ascending", "Descending"};

std::expected<QuerySortDirection, cbor::Error> from_key(const cbor::Item& it) {
  if (it.type == cbor::Type::Text) {
    std::string t = it.text();
    if (t == kSortDirectionNames[0]) return QuerySortDirection::Ascending;
    if (t == kSortDirectionNames[1]) return QuerySortDirection::Descending;
    return std::unexpected(cbor::unknown_variant(t, kSortDirectionNames));
  }
  if (it.type == cbor::Type::Unsigned) {
    // Wire indexes start at 0 while the enumerators start at 1, so index 1 is Descending and a
    // plain cast would be wrong.
    if (it.arg == 0) return QuerySortDirection::Ascending;
    if (it.arg == 1) return QuerySortDirection::Descending;
    return std::unexpected(cbor::invalid_value(cbor::describe(it), "variant index 0 <= i < 2"));
  }
  return std::unexpected(cbor::invalid_type(cbor::describe(it), "enum QuerySortDirection"));
}
}  // namespace

std::string_view sort_direction_name(QuerySortDirection d) noexcept {
  return d == QuerySortDirection::Descending ? kSortDirectionNames[1] : kSortDirectionNames[0];
}

void write_cbor(cbor::Writer& w, QuerySortDirection d) { w.text(sort_direction_name(d)); }

std::expected<QuerySortDirection, cbor::Error> read_sort_direction(cbor::Reader& r) {
  auto it = r.next();
  if (!it) return std::unexpected(it.error());
  // A map of another size or of indefinite length falls through to from_key, which rejects it by
  // type.
  if (it->type == cbor::Type::Map && !it->indefinite && it->arg == 1) {
    auto k = r.next();
    if (!k) return std::unexpected(k.error());
    auto d = from_key(*k);
    if (!d) return d;
    auto v = r.next();
    if (!v) return std::unexpected(v.error());
    if (v->type != cbor::Type::Null && v->type != cbor::Type::Undefined) {
      return std::unexpected(cbor::invalid_type(cbor::describe(*v), "unit variant"));
    }
    // Consumes the End item of the map; left unread, it would look to the caller like the end of
    // the enclosing container.
    if (auto end = r.next(); !end) return std::unexpected(end.error());
    return d;
  }
  return from_key(*it);
}

void write_cbor(cbor::Writer& w, CrdtType t) { w.u64(static_cast<std::uint8_t>(t)); }

std::expected<CrdtType, cbor::Error> read_crdt_type(cbor::Reader& r) {
  auto it = r.next();
  if (!it) return std::unexpected(it.error());
  // 300 fails here as no u8, while 6 to 255 pass on to the range message below.
  if (it->type != cbor::Type::Unsigned || it->arg > 255) return std::unexpected(cbor::invalid_type(cbor::describe(*it), "u8"));
  if (it->arg > 5) {
    return std::unexpected(cbor::custom("invalid value: " + std::to_string(it->arg) + ", expected one of: 0, 1, 2, 3, 4, 5"));
  }
  return static_cast<CrdtType>(it->arg);
}

}  // namespace zelto::types
