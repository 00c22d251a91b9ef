#pragma once
// The CBOR forms of the stored metadata records: maps keyed by field names, read strictly.
//
// A stored record is always a map; unlike the general record codec, which also takes a record
// as an array in field order, a reader here refuses anything but a map ("expected struct X"),
// so a value some other writer left behind fails its read instead of being taken apart by
// position. Unknown keys are skipped, a repeated key and a missing required one fail, as
// everywhere.
//
// A record type opts in with the two ADL functions, handing over a cbor::record(...)
// description that is NOT declared as the type's cbor_record:
//   constexpr auto fields_of(std::type_identity<Foo>) { return cbor::record("Foo", ...); }
//   void cbor_encode(cbor::Writer& w, const Foo& v) { encode_map_record(w, v, fields_of(...)); }
//   cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& h, Foo& v) { return decode_map_record(r, h, v, ...); }
#include <bitset>
#include <initializer_list>
#include <string_view>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cbor/codec.h"

namespace zelto::sync_docs::metadata {

template <class T, class Rec>
void encode_map_record(cbor::Writer& w, const T& v, const Rec& rec) {
  std::uint64_t count = 0;
  cbor::detail::for_each_field(rec.fields, [&](auto, const auto& f) {
    if (!f.omit || !cbor::detail::is_empty_value(v.*(f.member))) ++count;
  });
  w.map(count);
  cbor::detail::for_each_field(rec.fields, [&](auto, const auto& f) {
    if (f.omit && cbor::detail::is_empty_value(v.*(f.member))) return;
    w.text(f.name);
    cbor::encode(w, v.*(f.member));
  });
}

template <class T, class Rec>
cbor::Result decode_map_record(cbor::Reader& r, const cbor::Item& head, T& out, const Rec& rec) {
  constexpr std::size_t n = std::tuple_size_v<decltype(rec.fields)>;
  if (head.type != cbor::Type::Map)
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct " + std::string(rec.name)));
  std::bitset<n> seen;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    std::size_t index = n;
    if (key->type == cbor::Type::Text) {
      cbor::detail::for_each_field(rec.fields, [&](auto i, const auto& f) {
        if (index == n && cbor::detail::text_key_equals(*key, f.name)) index = i;
      });
    } else if (auto s = r.skip_rest(*key); !s) {
      return s;
    }
    if (index == n) {
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    if (seen.test(index)) {
      std::string label;
      cbor::detail::for_each_field(rec.fields, [&](auto i, const auto& f) {
        if (i == index) label = std::string(f.name);
      });
      return std::unexpected(cbor::duplicate_field(label));
    }
    seen.set(index);
    auto d = cbor::detail::with_field(rec.fields, index, [&](const auto& f) { return cbor::decode(r, out.*(f.member)); });
    if (!d) return d;
  }
  cbor::Result missing;
  cbor::detail::for_each_field(rec.fields, [&](auto i, const auto& f) {
    if (missing && !seen.test(i) && !f.optional) missing = std::unexpected(cbor::missing_field(f.name));
  });
  return missing;
}

// For records read by hand: walks the map whose head was just read, calling `on_key(index)` for
// each key among `keys` (the callee reads the value), skipping the others; a repeated key fails.
// Gives the keys seen, as bits by index. Anything but a map fails with "expected struct <name>".
template <class OnKey>
std::expected<std::uint64_t, cbor::Error> read_map_entries(cbor::Reader& r, const cbor::Item& head,
                                                          std::string_view name,
                                                          std::initializer_list<std::string_view> keys,
                                                          OnKey&& on_key) {
  if (head.type != cbor::Type::Map)
    return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct " + std::string(name)));
  std::uint64_t seen = 0;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    std::size_t index = keys.size();
    if (key->type == cbor::Type::Text) {
      std::size_t i = 0;
      for (auto k : keys) {
        if (cbor::detail::text_key_equals(*key, k)) {
          index = i;
          break;
        }
        ++i;
      }
    } else if (auto s = r.skip_rest(*key); !s) {
      return std::unexpected(std::move(s.error()));
    }
    if (index == keys.size()) {
      if (auto s = r.skip(); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (seen & (std::uint64_t{1} << index)) return std::unexpected(cbor::duplicate_field(*(keys.begin() + index)));
    seen |= std::uint64_t{1} << index;
    if (cbor::Result d = on_key(index); !d) return std::unexpected(std::move(d.error()));
  }
  return seen;
}

// A byte sequence stored as a CBOR array of unsigned integers, one per byte (not a byte string).
struct ByteArray {
  std::vector<std::uint8_t> bytes;
  bool empty() const noexcept { return bytes.empty(); }
  friend bool operator==(const ByteArray&, const ByteArray&) = default;
};
void cbor_encode(cbor::Writer& w, const ByteArray& v);
// Takes the array form; a byte string too, as the general byte codec does.
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ByteArray& v);

}  // namespace zelto::sync_docs::metadata
