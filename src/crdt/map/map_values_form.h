#pragma once
// The values form: how a map record carries its sorted (key, entry) list. One member per entry
// in map order; the member key names the entry's key and, unless the entry is a register, its
// CRDT type, so that an entry whose value was removed comes back with the type it keeps.
//
//   CBOR  register entry: the key as a text string; any other: [key, type code] (0x82 ...)
//   JSON  register entries only, the key as the member name; any other type cannot be written
//
// Reading takes the members in any order, sorts them by (key bytes, type code) and keeps one of
// two identical members. The entry's type is its value's; only an entry without a value takes
// the type its member key names. Two different entries for one (key, type) are refused: the map
// holds at most one entry per variant, and which of the two should win is not the reader's to
// guess.
#include <expected>
#include <string>
#include <vector>

#include "cbor/error.h"
#include "crdt/map/awrw_map.h"

namespace zelto::cbor {
class Reader;
class Writer;
struct Item;
}  // namespace zelto::cbor

namespace zelto::types {
struct JsonItem;
}

namespace zelto::crdt {

// At most this many members are reserved for ahead of the data, whatever the input announces.
inline constexpr std::size_t kValuesFormMaxReserve = 4096;

// A member key as read: the key text and the CRDT type it names.
struct MapKey {
  std::string key;
  CrdtType crdt_type = CrdtType::Register;
  friend bool operator==(const MapKey&, const MapKey&) = default;
};

std::expected<void, cbor::Error> write_values_form_cbor(cbor::Writer& w, const AWRWMap& m);
// One member of that form: its key (with the entry's type unless a register), then the entry.
std::expected<void, cbor::Error> write_values_form_entry(cbor::Writer& w, std::string_view key, const AWRWMapEntry& entry);
std::expected<void, cbor::Error> append_values_form_json(std::string& out, const AWRWMap& m);

std::expected<MapKey, cbor::Error> read_map_key(cbor::Reader& r, const cbor::Item& head);
std::expected<std::vector<AWRWMap::Pair>, cbor::Error> read_values_form(cbor::Reader& r, const cbor::Item& head);
std::expected<std::vector<AWRWMap::Pair>, cbor::Error> read_values_form_json(const types::JsonItem& j);

// Steps 2 to 4 of reading, shared by both formats: sorts, drops exact repeats, refuses two
// different entries for one variant.
std::expected<std::vector<AWRWMap::Pair>, cbor::Error> normalise_values(std::vector<AWRWMap::Pair> pairs);

}  // namespace zelto::crdt
