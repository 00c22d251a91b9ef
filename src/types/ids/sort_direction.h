// Small enumerations with fixed serialised forms: the query sort direction and the CRDT kind
// number.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "cbor/error.h"
#include "types/value/value.h"

namespace zelto::cbor {
class Reader;
class Writer;
}  // namespace zelto::cbor

namespace zelto::types {

enum class QuerySortDirection : std::uint8_t { Ascending = 1, Descending = 2 };

std::string_view sort_direction_name(QuerySortDirection d) noexcept;
// Written as its name.
void write_cbor(cbor::Writer& w, QuerySortDirection d);
// Its name, its variant index (0 Ascending, 1 Descending), or a one-entry map of the name to
// null or undefined.
std::expected<QuerySortDirection, cbor::Error> read_sort_direction(cbor::Reader& r);

// An unsigned byte 0..5.
void write_cbor(cbor::Writer& w, CrdtType t);
std::expected<CrdtType, cbor::Error> read_crdt_type(cbor::Reader& r);

}  // namespace zelto::types
