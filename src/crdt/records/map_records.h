#pragma once
// CBOR and JSON record forms of the add-wins/remove-wins map (the compact forms with
// one-letter keys that slim documents and diffs embed).
//
//   AWRWMap           {"v": values form (map_values_form.h)}            v only when not empty
//   AWRWMapEntry      {"d": [dot...], "t": Tombstone, "v": EmbeddedCrdt} each only when present
//   EmbeddedCrdt      {tag: record}, one member; tags m c r a C s (map, counter, register,
//                     attachment, settable counter, set)
//   Tombstone         {"a": AddWinsTombstone, "r": [dot...]}             each only when present
//   AddWinsTombstone  {"d": [dot...], "t": summary}                      each only when not empty
//
// CBOR maps are written with definite length. Readers take the keys in any order (CBOR: also a
// member's position number as its key; definite or indefinite maps; tags skipped; arrays
// refused), skip unknown keys and refuse a repeated one; null reads as absent for an entry's
// "t" and "v" and a tombstone's "a" and "r". JSON readers also take an array of the members in
// order. Writers fail only on an empty actor id, and in JSON on a map entry of a type other
// than register (its key cannot be written as a JSON member name).
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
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

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const AWRWMap& m);
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const AWRWMapEntry& e);
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const EmbeddedCrdt& v);
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const Tombstone& t);
std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const AddWinsTombstone& t);

// The entries of registers that hold one value written at `dot` and never removed (every entry
// of a new document's map), each as write_cbor of its AWRWMapEntry writes it: the fixed parts
// around the value are made once for all of them.
class PlainRegisterEntries {
 public:
  explicit PlainRegisterEntries(const Dot& dot);
  // The entry holding `value`; false, with nothing written, where write_cbor would refuse it
  // (an empty actor, a value that could not be read back).
  bool write(cbor::Writer& w, const types::Value& value) const;
  // The same around a value `value(w)` writes, which says whether it could; false, with the
  // writer's bytes then not to be used, where it could not or the entry would be refused.
  template <class Writer, class WriteValue>
  bool write_around(Writer& w, WriteValue&& value) const {
    if (!usable_) return false;
    w.raw({head_.data(), head_len_});
    if (!value(w)) return false;
    w.raw({tail_.data(), tail_len_});
    return true;
  }

 private:
  // A dot: the array and bytes heads, the actor, the counter's head.
  static constexpr std::size_t kDotRoom = 1 + 9 + ActorId::kMaxLen + 9;
  std::array<std::uint8_t, 4 + kDotRoom + 8> head_{};
  std::array<std::uint8_t, 2 + kDotRoom> tail_{};
  std::uint8_t head_len_ = 0;
  std::uint8_t tail_len_ = 0;
  bool usable_;
};

std::expected<void, cbor::Error> append_json(std::string& out, const AWRWMap& m);
std::expected<void, cbor::Error> append_json(std::string& out, const AWRWMapEntry& e);
std::expected<void, cbor::Error> append_json(std::string& out, const EmbeddedCrdt& v);
std::expected<void, cbor::Error> append_json(std::string& out, const Tombstone& t);
std::expected<void, cbor::Error> append_json(std::string& out, const AddWinsTombstone& t);

// Readers of the rest of the item whose head the reader just returned.
std::expected<AWRWMap, cbor::Error> read_awrw_map(cbor::Reader& r, const cbor::Item& head);
// An entry record read on its own does not say which type a removed value had: such an entry
// keeps `removed_type` (the values form passes the type from the entry's member key).
std::expected<AWRWMapEntry, cbor::Error> read_map_entry(cbor::Reader& r, const cbor::Item& head,
                                                        CrdtType removed_type = CrdtType::Map);
std::expected<EmbeddedCrdt, cbor::Error> read_embedded_crdt(cbor::Reader& r, const cbor::Item& head);
std::expected<Tombstone, cbor::Error> read_tombstone(cbor::Reader& r, const cbor::Item& head);
std::expected<AddWinsTombstone, cbor::Error> read_add_wins_tombstone(cbor::Reader& r, const cbor::Item& head);

std::expected<AWRWMap, cbor::Error> read_awrw_map_json(const types::JsonItem& j);
std::expected<AWRWMapEntry, cbor::Error> read_map_entry_json(const types::JsonItem& j,
                                                             CrdtType removed_type = CrdtType::Map);
std::expected<EmbeddedCrdt, cbor::Error> read_embedded_crdt_json(const types::JsonItem& j);
std::expected<Tombstone, cbor::Error> read_tombstone_json(const types::JsonItem& j);
std::expected<AddWinsTombstone, cbor::Error> read_add_wins_tombstone_json(const types::JsonItem& j);

// Whole records: one CBOR item filling the bytes, or one JSON text.
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const AWRWMap& m);
std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const AWRWMapEntry& e);
std::expected<AWRWMap, cbor::Error> awrw_map_from_cbor(std::span<const std::uint8_t> bytes);
std::expected<AWRWMapEntry, cbor::Error> map_entry_from_cbor(std::span<const std::uint8_t> bytes,
                                                             CrdtType removed_type = CrdtType::Map);
std::expected<std::string, cbor::Error> to_json_string(const AWRWMap& m);
std::expected<std::string, cbor::Error> to_json_string(const AWRWMapEntry& e);
std::expected<AWRWMap, cbor::Error> awrw_map_from_json(std::string_view text);
std::expected<AWRWMapEntry, cbor::Error> map_entry_from_json(std::string_view text,
                                                             CrdtType removed_type = CrdtType::Map);

}  // namespace zelto::crdt
