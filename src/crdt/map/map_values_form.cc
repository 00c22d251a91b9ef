/*
 * Writes the value list of a map as CBOR or JSON and reads it back into sorted pairs. The writers
 * walk the map in its stored order and stop at the first error. The readers collect pairs as they
 * arrive and hand them to normalise_values, which settles order and duplicates for both formats.
 * On the CBOR side the reader is a cursor: read_map_key has to consume its whole key before
 * read_map_entry can start on the entry.
 */
#include "crdt/map/map_values_form.h"

#include <algorithm>

#include <fmt/format.h>

#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "crdt/records/map_records.h"
#include "types/value/json_item.h"
#include "types/value/value_json.h"

namespace zelto::crdt {

namespace {

constexpr std::string_view kShortKeyMessage = "Expected a sequence with length 2+";

// Sorting by key and then by type puts two entries for one variant next to each other;
// normalise_values relies on that when it compares neighbours.
bool values_pair_less(const AWRWMap::Pair& a, const AWRWMap::Pair& b) {
  if (int c = a.first.compare(b.first); c != 0) return c < 0;
  return a.second.crdt_type() < b.second.crdt_type();
}

}  // namespace

std::expected<void, cbor::Error> write_values_form_entry(cbor::Writer& w, std::string_view key, const AWRWMapEntry& entry) {
  const CrdtType t = entry.crdt_type();
  // read_map_key takes a bare text key as Register, so another type has to travel in the key: key
  // "k" with type code 3 becomes ["k", 3].
  if (t == CrdtType::Register) {
    w.text(key);
  } else {
    w.array(2);
    w.text(key);
    w.u64(static_cast<std::uint64_t>(t));
  }
  return write_cbor(w, entry);
}

std::expected<void, cbor::Error> write_values_form_cbor(cbor::Writer& w, const AWRWMap& m) {
  w.map(m.values.size());
  for (const auto& [key, entry] : m.values) {
    if (auto r = write_values_form_entry(w, key, entry); !r) return r;
  }
  return {};
}

// On an error, out still holds what was appended before it, so the text is complete only after
// success.
std::expected<void, cbor::Error> append_values_form_json(std::string& out, const AWRWMap& m) {
  out += '{';
  bool first = true;
  for (const auto& [key, entry] : m.values) {
    // A member name must be a string: only register entries have a key without a type.
    if (entry.crdt_type() != CrdtType::Register) return std::unexpected(cbor::custom("key must be a string"));
    if (!first) out += ',';
    first = false;
    types::append_json_string(out, key);
    out += ':';
    if (auto r = append_json(out, entry); !r) return r;
  }
  out += '}';
  return {};
}

std::expected<MapKey, cbor::Error> read_map_key(cbor::Reader& r, const cbor::Item& head) {
  if (head.type == cbor::Type::Text) return MapKey{head.text(), CrdtType::Register};
  if (head.type != cbor::Type::Array) {
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "MapKey expected string or sequence"));
  }
  auto first = r.next();
  if (!first) return std::unexpected(std::move(first.error()));
  if (first->type == cbor::Type::End) return std::unexpected(cbor::custom(std::string(kShortKeyMessage)));
  if (first->type != cbor::Type::Text) {
    return std::unexpected(cbor::invalid_type(cbor::describe(*first), "a string"));
  }
  MapKey out{first->text(), CrdtType::Register};
  auto second = r.next();
  if (!second) return std::unexpected(std::move(second.error()));
  if (second->type == cbor::Type::End) return std::unexpected(cbor::custom(std::string(kShortKeyMessage)));
  // Two range checks give two errors: 300 is no u8 and fails here, while 7 fits a u8 and fails the
  // next check. The cast below relies on the code being 0 to 5.
  if (second->type != cbor::Type::Unsigned || second->arg > 255) {
    return std::unexpected(cbor::invalid_type(cbor::describe(*second), "u8"));
  }
  if (second->arg > 5) {
    return std::unexpected(
        cbor::custom("invalid value: " + std::to_string(second->arg) + ", expected one of: 0, 1, 2, 3, 4, 5"));
  }
  out.crdt_type = static_cast<CrdtType>(second->arg);
  // Items after the type are not part of the key.
  for (;;) {
    auto more = r.next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (more->type == cbor::Type::End) break;
    // A nested item has to be consumed with its contents, or its inner End would be taken for the
    // end of the key.
    if (auto s = r.skip_rest(*more); !s) return std::unexpected(std::move(s.error()));
  }
  return out;
}

std::expected<std::vector<AWRWMap::Pair>, cbor::Error> read_values_form(cbor::Reader& r, const cbor::Item& head) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a map"));
  std::vector<AWRWMap::Pair> pairs;
  // A head that announces 1,000,000 members reserves room for 4096, and the list grows past that
  // as members arrive. An indefinite map has no count to go by.
  if (!head.indefinite) pairs.reserve(std::min<std::uint64_t>(head.arg, kValuesFormMaxReserve));
  for (;;) {
    auto key_head = r.next();
    if (!key_head) return std::unexpected(std::move(key_head.error()));
    if (key_head->type == cbor::Type::End) break;
    auto key = read_map_key(r, *key_head);
    if (!key) return std::unexpected(std::move(key.error()));
    auto entry_head = r.next();
    if (!entry_head) return std::unexpected(std::move(entry_head.error()));
    if (entry_head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*entry_head));
    auto entry = read_map_entry(r, *entry_head, key->crdt_type);
    if (!entry) return std::unexpected(std::move(entry.error()));
    pairs.emplace_back(std::move(key->key), std::move(*entry));
  }
  return normalise_values(std::move(pairs));
}

std::expected<std::vector<AWRWMap::Pair>, cbor::Error> read_values_form_json(const types::JsonItem& j) {
  const auto* members = j.if_object();
  if (!members) return std::unexpected(cbor::invalid_type(j.describe(), "a map"));
  std::vector<AWRWMap::Pair> pairs;
  pairs.reserve(members->size());
  for (const types::JsonMember& m : *members) {
    // A JSON member name carries no type code, so Register is passed, matching what
    // append_values_form_json lets through.
    auto entry = read_map_entry_json(m.value, CrdtType::Register);
    if (!entry) return std::unexpected(std::move(entry.error()));
    pairs.emplace_back(m.key, std::move(*entry));
  }
  return normalise_values(std::move(pairs));
}

std::expected<std::vector<AWRWMap::Pair>, cbor::Error> normalise_values(std::vector<AWRWMap::Pair> pairs) {
  if (pairs.size() <= 20) {
    // Insertion sort: short lists arrive sorted from every writer.
    for (std::size_t i = 1; i < pairs.size(); ++i) {
      for (std::size_t k = i; k > 0 && values_pair_less(pairs[k], pairs[k - 1]); --k) std::swap(pairs[k], pairs[k - 1]);
    }
  } else {
    // std::sort may reorder pairs that compare equal, which does not affect the result: they are
    // either identical or refused below.
    std::sort(pairs.begin(), pairs.end(), values_pair_less);
  }
  // Repeated members are dropped in place: the list read is the list kept, not copied anew.
  std::size_t kept = 0;
  // kept counts the pairs settled at the front, so kept - 1 is the last of them. For a, a, b with
  // identical a entries, the first a stays, the second is skipped, b moves from index 2 to 1, and
  // the erase cuts the list to two.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    AWRWMap::Pair& p = pairs[i];
    if (kept != 0) {
      const AWRWMap::Pair& last = pairs[kept - 1];
      if (last.first == p.first && last.second.crdt_type() == p.second.crdt_type()) {
        if (last.second == p.second) continue;  // the same member twice
        return std::unexpected(cbor::invalid_value(
            fmt::format("two different entries for key \"{}\" and CRDT type {}", p.first,
                        types::crdt_type_name(p.second.crdt_type())),
            "at most one entry per key and CRDT type"));
      }
    }
    // The test avoids moving a pair onto itself, which could empty it.
    if (kept != i) pairs[kept] = std::move(p);
    ++kept;
  }
  pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(kept), pairs.end());
  return pairs;
}

}  // namespace zelto::crdt
