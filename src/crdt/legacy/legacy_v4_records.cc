#include "crdt/legacy/legacy_v4_records.h"

#include <array>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crdt/values/counter.h"
#include "crdt/records/record_io.h"
#include "types/ids/attachment_handle.h"
#include "types/value/json_item.h"
#include "types/value/value.h"
#include "types/value/value_json.h"

namespace zelto::crdt::v4 {

namespace legacy_detail {

// The map form of a record: keys as text or as the field's position; unknown keys skipped;
// keys of another kind refused. `field(i, head)` reads field i from its value's head.
std::expected<void, cbor::Error> read_record(cbor::Reader& r, const cbor::Item& head, std::string_view expecting,
                                             std::span<const std::string_view> keys, std::uint32_t required,
                                             const FieldReader& field) {
  using cbor::Type;
  if (head.type != Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), expecting));
  std::uint32_t seen = 0;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) break;
    std::size_t index = keys.size();
    if (key->type == Type::Text) {
      const std::string text = key->text();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == text) index = i;
      }
    } else if (key->type == Type::Unsigned) {
      if (key->arg < keys.size()) index = static_cast<std::size_t>(key->arg);
    } else {
      return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a field identifier"));
    }
    if (index == keys.size()) {
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    const std::uint32_t bit = std::uint32_t{1} << index;
    if (seen & bit) return std::unexpected(cbor::duplicate_field(keys[index]));
    seen |= bit;
    auto value = r.next();
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->type == Type::End) return std::unexpected(cbor::unexpected_end(*value));
    if (auto f = field(index, *value); !f) return f;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if ((required & (std::uint32_t{1} << i)) && !(seen & (std::uint32_t{1} << i)))
      return std::unexpected(cbor::missing_field(keys[i]));
  }
  return {};
}

}  // namespace legacy_detail

namespace {

using legacy_detail::read_record;

using cbor::Item;
using cbor::Reader;
using cbor::Type;
using cbor::Writer;
using Result = std::expected<void, cbor::Error>;

constexpr std::array<std::string_view, 6> kTypeCodes = {"p", "c", "O", "a", "A", "t"};
constexpr std::array<std::string_view, 3> kMapEntryKeys = {"d", "t", "v"};
constexpr std::array<std::string_view, 3> kVertexKeys = {"i", "d", "v"};
constexpr std::array<std::string_view, 2> kRgaDiffKeys = {"s", "v"};
constexpr std::array<std::string_view, 7> kReprKeys = {"d", "v", "p", "c", "o", "a", "A"};
constexpr std::array<std::string_view, 2> kMetadataKeys = {"s", "v"};

using record_io::is_null;

std::expected<Item, cbor::Error> next_item(Reader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == Type::End) return std::unexpected(cbor::unexpected_end(*item));
  return item;
}

using record_io::assign;

template <class V>
using ValueReader = std::expected<V, cbor::Error> (*)(Reader&, const Item&);

template <class V>
std::expected<MapEntry<V>, cbor::Error> read_map_entry(Reader& r, const Item& head, ValueReader<V> read_value) {
  MapEntry<V> e;
  auto res = read_record(r, head, "struct MapEntry", kMapEntryKeys, 0, [&](std::size_t i, const Item& h) -> Result {
    if (i == 0) return assign(read_dotset(r, h), e.d);
    if (i == 1) return assign(read_dotset(r, h), e.t);
    if (is_null(h)) return {};
    auto v = read_value(r, h);
    if (!v) return std::unexpected(std::move(v.error()));
    e.v = Box<V>(std::move(*v));
    return {};
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return e;
}

template <class V>
std::expected<Vertex<V>, cbor::Error> read_vertex(Reader& r, const Item& head, ValueReader<V> read_value) {
  Vertex<V> vx;
  auto res = read_record(r, head, "struct Vertex", kVertexKeys, 0b1, [&](std::size_t i, const Item& h) -> Result {
    if (i == 0) return assign(read_dot(r, h), vx.i);
    if (i == 1) return assign(read_dotset(r, h), vx.d);
    if (is_null(h)) return {};
    auto v = read_value(r, h);
    if (!v) return std::unexpected(std::move(v.error()));
    vx.v = Box<V>(std::move(*v));
    return {};
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return vx;
}

// A map from field names to map entries (the "o" part and the map variant).
template <class V>
std::expected<RWMap<V>, cbor::Error> read_rw_map(Reader& r, const Item& head, ValueReader<V> read_value) {
  if (head.type != Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a map"));
  RWMap<V> out;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) break;
    if (key->type != Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a string"));
    std::string name = key->text();
    auto value = next_item(r);
    if (!value) return std::unexpected(std::move(value.error()));
    auto entry = read_map_entry<V>(r, *value, read_value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.insert_or_assign(std::move(name), std::move(*entry));
  }
  return out;
}

template <class T, class F>
std::expected<std::vector<T>, cbor::Error> read_sequence(Reader& r, const Item& head, F&& read_element) {
  if (head.type != Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a sequence"));
  std::vector<T> out;
  for (;;) {
    auto item = r.next();
    if (!item) return std::unexpected(std::move(item.error()));
    if (item->type == Type::End) break;
    auto e = read_element(r, *item);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<Vertex<Repr>, cbor::Error> read_repr_vertex(Reader& r, const Item& head) {
  return read_vertex<Repr>(r, head, &read_repr);
}
std::expected<Vertex<ReprDiff>, cbor::Error> read_diff_vertex(Reader& r, const Item& head) {
  return read_vertex<ReprDiff>(r, head, &read_repr_diff);
}

// ---- Writers ---------------------------------------------------------------------------------

Result write_dotset_field(Writer& w, std::string_view key, const Dotset& s) {
  w.text(key);
  return write_cbor(w, s);
}

}  // namespace

std::expected<ReprType, cbor::Error> read_repr_type(Reader& r, const Item& head) {
  auto by_text = [](const std::string& text) -> std::expected<ReprType, cbor::Error> {
    if (auto t = repr_type_from_code(text)) return *t;
    return std::unexpected(cbor::unknown_variant(text, kTypeCodes));
  };
  auto by_index = [](std::uint64_t i) -> std::expected<ReprType, cbor::Error> {
    if (i < kTypeCodes.size()) return static_cast<ReprType>(i);
    return std::unexpected(cbor::invalid_value(fmt::format("integer `{}`", i), "variant index 0 <= i < 6"));
  };
  switch (head.type) {
    case Type::Text: return by_text(head.text());
    case Type::Unsigned: return by_index(head.arg);
    case Type::Map: {
      // The one-entry map form: {"<text>": null}.
      auto key = r.next();
      if (!key) return std::unexpected(std::move(key.error()));
      if (key->type == Type::End) return std::unexpected(cbor::invalid_length(0, "map with a single key"));
      std::expected<ReprType, cbor::Error> t = std::unexpected(cbor::Error{});
      if (key->type == Type::Text) {
        t = by_text(key->text());
      } else if (key->type == Type::Unsigned) {
        t = by_index(key->arg);
      } else {
        return std::unexpected(cbor::invalid_type(cbor::describe(*key), "variant identifier"));
      }
      if (!t) return t;
      auto value = next_item(r);
      if (!value) return std::unexpected(std::move(value.error()));
      if (!is_null(*value)) return std::unexpected(cbor::invalid_type(cbor::describe(*value), "unit variant"));
      auto end = r.next();
      if (!end) return std::unexpected(std::move(end.error()));
      if (end->type != Type::End) return std::unexpected(cbor::invalid_length(2, "map with a single key"));
      return t;
    }
    default:
      return std::unexpected(cbor::invalid_type(cbor::describe(head), "enum ReprType"));
  }
}

std::expected<ReprDiff, cbor::Error> read_repr_diff(Reader& r, const Item& head) {
  ReprDiff d;
  auto res = read_record(r, head, "struct ReprDiff", kReprKeys, 0b11, [&](std::size_t i, const Item& h) -> Result {
    if (i == 0) return assign(read_dot(r, h), d.d);
    if (i == 1) return assign(read_repr_type(r, h), d.v);
    if (is_null(h)) return {};
    switch (i) {
      case 2: return assign(read_register<types::Value>(r, h), d.p);
      case 3: return assign(read_causal_counter<double>(r, h), d.c);
      case 4: return assign(read_rw_map<ReprDiff>(r, h, &read_repr_diff), d.o);
      case 5: return assign(read_sequence<RgaDiff<ReprDiff>>(r, h, &read_rga_diff), d.a);
      default: return assign(read_register<types::AttachmentHandle>(r, h), d.A);
    }
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<MapEntry<ReprDiff>, cbor::Error> read_diff_map_entry(Reader& r, const Item& head) {
  return read_map_entry<ReprDiff>(r, head, &read_repr_diff);
}

std::expected<RgaDiff<ReprDiff>, cbor::Error> read_rga_diff(Reader& r, const Item& head) {
  RgaDiff<ReprDiff> d;
  auto res = read_record(r, head, "struct RgaDiff", kRgaDiffKeys, 0b10, [&](std::size_t i, const Item& h) -> Result {
    if (i == 0) {
      auto s = cbor::decode_integer(h, 0, std::numeric_limits<std::uint64_t>::max(), "u64");
      if (!s) return std::unexpected(std::move(s.error()));
      d.s = static_cast<std::uint64_t>(*s);
      return {};
    }
    return assign(read_diff_vertex(r, h), d.v);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<Repr, cbor::Error> read_repr(Reader& r, const Item& head) {
  if (head.type != Type::Map) return std::unexpected(cbor::custom("expected a map for Repr"));
  Repr repr;
  bool has_d = false, has_v = false;
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == Type::End) break;
    if (key->type != Type::Text) return std::unexpected(cbor::invalid_type(cbor::describe(*key), "a string"));
    const std::string k = key->text();
    auto value = next_item(r);
    if (!value) return std::unexpected(std::move(value.error()));
    // A null type counts as absent (a later "v" may still give it), but not after a type.
    if (k == "v" && is_null(*value) && !has_v) continue;
    if (k == "d" || k == "v") {
      bool& seen = k == "d" ? has_d : has_v;
      if (seen) return std::unexpected(cbor::duplicate_field(k));
      seen = true;
      if (auto a = k == "d" ? assign(read_dot(r, *value), repr.d) : assign(read_repr_type(r, *value), repr.v); !a) {
        return std::unexpected(std::move(a.error()));
      }
      continue;
    }
    std::optional<ReprType> type;
    if (k == "p") type = ReprType::Primitive;
    else if (k == "c") type = ReprType::Counter;
    else if (k == "o") type = ReprType::Object;
    else if (k == "a") type = ReprType::Array;
    else if (k == "A") type = ReprType::Attachment;
    if (!type) {
      // Not a key of the record: skipped like unknown keys of the other records.
      if (auto s = r.skip_rest(*value); !s) return std::unexpected(std::move(s.error()));
      continue;
    }
    if (repr.variant(*type)) return std::unexpected(cbor::custom("duplicated field: " + k));
    std::expected<ReprVariant, cbor::Error> variant = std::unexpected(cbor::Error{});
    switch (*type) {
      case ReprType::Primitive: {
        auto v = read_register<types::Value>(r, *value);
        variant = v ? std::expected<ReprVariant, cbor::Error>(std::move(*v)) : std::unexpected(std::move(v.error()));
        break;
      }
      case ReprType::Counter: {
        auto v = read_causal_counter<double>(r, *value);
        variant = v ? std::expected<ReprVariant, cbor::Error>(std::move(*v)) : std::unexpected(std::move(v.error()));
        break;
      }
      case ReprType::Object: {
        auto v = read_rw_map<Repr>(r, *value, &read_repr);
        variant = v ? std::expected<ReprVariant, cbor::Error>(std::move(*v)) : std::unexpected(std::move(v.error()));
        break;
      }
      case ReprType::Array: {
        auto v = read_sequence<Vertex<Repr>>(r, *value, &read_repr_vertex);
        variant = v ? std::expected<ReprVariant, cbor::Error>(std::move(*v)) : std::unexpected(std::move(v.error()));
        break;
      }
      default: {
        auto v = read_register<types::AttachmentHandle>(r, *value);
        variant = v ? std::expected<ReprVariant, cbor::Error>(std::move(*v)) : std::unexpected(std::move(v.error()));
        break;
      }
    }
    if (!variant) return std::unexpected(std::move(variant.error()));
    repr.variants.push_back(std::move(*variant));
  }
  if (!has_d) return std::unexpected(cbor::missing_field("d"));
  if (!has_v) return std::unexpected(cbor::missing_field("v"));
  return repr;
}

std::expected<MapEntry<Repr>, cbor::Error> read_doc_map_entry(Reader& r, const Item& head) {
  return read_map_entry<Repr>(r, head, &read_repr);
}

std::expected<Metadata, cbor::Error> read_metadata(Reader& r, const Item& head) {
  Metadata m;
  auto res = read_record(r, head, "struct Metadata", kMetadataKeys, 0b11, [&](std::size_t i, const Item& h) -> Result {
    if (i == 0) return assign(read_actor_id(r, h), m.s);
    return assign(read_summary(r, h), m.v);
  });
  if (!res) return std::unexpected(std::move(res.error()));
  return m;
}

// ---- Writers ---------------------------------------------------------------------------------

std::expected<void, cbor::Error> write_cbor(Writer& w, ReprType t) {
  auto code = repr_type_code(t);
  if (!code) return std::unexpected(cbor::custom("the enum variant ReprType::Touched cannot be serialized"));
  w.text(*code);
  return {};
}

std::expected<void, cbor::Error> write_cbor(Writer& w, const MapEntry<ReprDiff>& e) {
  w.map(std::uint64_t{!e.d.empty()} + std::uint64_t{!e.t.empty()} + std::uint64_t{e.v.has_value()});
  if (!e.d.empty()) {
    if (auto r = write_dotset_field(w, "d", e.d); !r) return r;
  }
  if (!e.t.empty()) {
    if (auto r = write_dotset_field(w, "t", e.t); !r) return r;
  }
  if (e.v) {
    w.text("v");
    return write_cbor(w, **e.v);
  }
  return {};
}

std::expected<void, cbor::Error> write_cbor(Writer& w, const Vertex<ReprDiff>& v) {
  w.map(1 + std::uint64_t{!v.d.empty()} + std::uint64_t{v.v.has_value()});
  w.text("i");
  if (auto r = write_cbor(w, v.i); !r) return r;
  if (!v.d.empty()) {
    if (auto r = write_dotset_field(w, "d", v.d); !r) return r;
  }
  if (v.v) {
    w.text("v");
    return write_cbor(w, **v.v);
  }
  return {};
}

std::expected<void, cbor::Error> write_cbor(Writer& w, const RgaDiff<ReprDiff>& d) {
  w.map(1 + std::uint64_t{d.s != 0});
  if (d.s != 0) {
    w.text("s");
    w.u64(d.s);
  }
  w.text("v");
  return write_cbor(w, d.v);
}

std::expected<void, cbor::Error> write_cbor(Writer& w, const ReprDiff& d) {
  w.map(2 + std::uint64_t{d.p.has_value()} + std::uint64_t{d.c.has_value()} + std::uint64_t{d.o.has_value()} +
        std::uint64_t{d.a.has_value()} + std::uint64_t{d.A.has_value()});
  w.text("d");
  if (auto r = write_cbor(w, d.d); !r) return r;
  w.text("v");
  if (auto r = write_cbor(w, d.v); !r) return r;
  if (d.p) {
    w.text("p");
    if (auto r = write_cbor(w, *d.p); !r) return r;
  }
  if (d.c) {
    w.text("c");
    if (auto r = write_cbor(w, *d.c); !r) return r;
  }
  if (d.o) {
    w.text("o");
    w.map(d.o->size());
    for (const auto& [k, e] : *d.o) {
      w.text(k);
      if (auto r = write_cbor(w, e); !r) return r;
    }
  }
  if (d.a) {
    w.text("a");
    w.array(d.a->size());
    for (const auto& x : *d.a) {
      if (auto r = write_cbor(w, x); !r) return r;
    }
  }
  if (d.A) {
    w.text("A");
    if (auto r = write_cbor(w, *d.A); !r) return r;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, cbor::Error> to_cbor_bytes(const MapEntry<ReprDiff>& e) {
  Writer w;
  if (auto r = write_cbor(w, e); !r) return std::unexpected(std::move(r.error()));
  return w.take();
}

namespace {
template <class T>
std::expected<T, cbor::Error> whole(std::span<const std::uint8_t> bytes,
                                    std::expected<T, cbor::Error> (*read)(Reader&, const Item&)) {
  Reader r(bytes);
  auto head = next_item(r);
  if (!head) return std::unexpected(std::move(head.error()));
  auto v = read(r, *head);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}
}  // namespace

std::expected<MapEntry<ReprDiff>, cbor::Error> diff_map_entry_from_cbor(std::span<const std::uint8_t> bytes) {
  return whole<MapEntry<ReprDiff>>(bytes, &read_diff_map_entry);
}

std::expected<MapEntry<Repr>, cbor::Error> doc_map_entry_from_cbor(std::span<const std::uint8_t> bytes) {
  return whole<MapEntry<Repr>>(bytes, &read_doc_map_entry);
}


// ---- JSON ------------------------------------------------------------------------------------

namespace {

using types::JsonItem;
using JsonResult = std::expected<void, cbor::Error>;

template <class T>
JsonResult assign_json(std::expected<T, cbor::Error>&& v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}
template <class T>
JsonResult assign_json(std::expected<T, cbor::Error>&& v, std::optional<T>& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}

template <class V>
using JsonValueReader = std::expected<V, cbor::Error> (*)(const JsonItem&);

template <class V>
std::expected<MapEntry<V>, cbor::Error> read_map_entry_json(const JsonItem& j, JsonValueReader<V> read_value) {
  MapEntry<V> e;
  auto res = record_detail::read_json_record(j, "MapEntry", kMapEntryKeys, 0,
                                             [&](std::size_t i, const JsonItem& item) -> JsonResult {
                                               if (i == 0) return assign_json(read_dotset_json(item), e.d);
                                               if (i == 1) return assign_json(read_dotset_json(item), e.t);
                                               if (item.is_null()) return {};
                                               auto v = read_value(item);
                                               if (!v) return std::unexpected(std::move(v.error()));
                                               e.v = Box<V>(std::move(*v));
                                               return {};
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return e;
}

template <class V>
std::expected<Vertex<V>, cbor::Error> read_vertex_json(const JsonItem& j, JsonValueReader<V> read_value) {
  Vertex<V> vx;
  auto res = record_detail::read_json_record(j, "Vertex", kVertexKeys, 0b1,
                                             [&](std::size_t i, const JsonItem& item) -> JsonResult {
                                               if (i == 0) return assign_json(read_dot_json(item), vx.i);
                                               if (i == 1) return assign_json(read_dotset_json(item), vx.d);
                                               if (item.is_null()) return {};
                                               auto v = read_value(item);
                                               if (!v) return std::unexpected(std::move(v.error()));
                                               vx.v = Box<V>(std::move(*v));
                                               return {};
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return vx;
}

template <class V>
std::expected<RWMap<V>, cbor::Error> read_rw_map_json(const JsonItem& j, JsonValueReader<V> read_value) {
  const auto* o = j.if_object();
  if (!o) return std::unexpected(cbor::invalid_type(j.describe(), "a map"));
  RWMap<V> out;
  for (const auto& [k, item] : *o) {
    auto entry = read_map_entry_json<V>(item, read_value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.insert_or_assign(k, std::move(*entry));
  }
  return out;
}

template <class T, class F>
std::expected<std::vector<T>, cbor::Error> read_sequence_json(const JsonItem& j, F&& read_element) {
  const auto* a = j.if_array();
  if (!a) return std::unexpected(cbor::invalid_type(j.describe(), "a sequence"));
  std::vector<T> out;
  out.reserve(a->size());
  for (const auto& item : *a) {
    auto e = read_element(item);
    if (!e) return std::unexpected(std::move(e.error()));
    out.push_back(std::move(*e));
  }
  return out;
}

std::expected<Vertex<Repr>, cbor::Error> read_repr_vertex_json(const JsonItem& j) {
  return read_vertex_json<Repr>(j, &read_repr_json);
}
std::expected<Vertex<ReprDiff>, cbor::Error> read_diff_vertex_json(const JsonItem& j) {
  return read_vertex_json<ReprDiff>(j, &read_repr_diff_json);
}

std::expected<ReprType, cbor::Error> repr_type_by_text(const std::string& text) {
  if (auto t = repr_type_from_code(text)) return *t;
  return std::unexpected(cbor::unknown_variant(text, kTypeCodes));
}

JsonResult append_dotset_member(std::string& out, bool& first, std::string_view key, const Dotset& s) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
  return append_json(out, s);
}

void member_key(std::string& out, bool& first, std::string_view key) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

}  // namespace

std::expected<void, cbor::Error> append_json(std::string& out, ReprType t) {
  auto code = repr_type_code(t);
  if (!code) return std::unexpected(cbor::custom("the enum variant ReprType::Touched cannot be serialized"));
  out += '"';
  out += *code;
  out += '"';
  return {};
}

std::expected<void, cbor::Error> append_json(std::string& out, const MapEntry<ReprDiff>& e) {
  out += '{';
  bool first = true;
  if (!e.d.empty()) {
    if (auto r = append_dotset_member(out, first, "d", e.d); !r) return r;
  }
  if (!e.t.empty()) {
    if (auto r = append_dotset_member(out, first, "t", e.t); !r) return r;
  }
  if (e.v) {
    member_key(out, first, "v");
    if (auto r = append_json(out, **e.v); !r) return r;
  }
  out += '}';
  return {};
}

std::expected<void, cbor::Error> append_json(std::string& out, const Vertex<ReprDiff>& v) {
  out += "{\"i\":";
  if (auto r = append_json(out, v.i); !r) return r;
  bool first = false;
  if (!v.d.empty()) {
    if (auto r = append_dotset_member(out, first, "d", v.d); !r) return r;
  }
  if (v.v) {
    member_key(out, first, "v");
    if (auto r = append_json(out, **v.v); !r) return r;
  }
  out += '}';
  return {};
}

std::expected<void, cbor::Error> append_json(std::string& out, const RgaDiff<ReprDiff>& d) {
  out += '{';
  if (d.s != 0) out += fmt::format("\"s\":{},", d.s);
  out += "\"v\":";
  if (auto r = append_json(out, d.v); !r) return r;
  out += '}';
  return {};
}

std::expected<void, cbor::Error> append_json(std::string& out, const ReprDiff& d) {
  out += "{\"d\":";
  if (auto r = append_json(out, d.d); !r) return r;
  out += ",\"v\":";
  if (auto r = append_json(out, d.v); !r) return r;
  bool first = false;
  if (d.p) {
    member_key(out, first, "p");
    if (auto r = append_json(out, *d.p); !r) return r;
  }
  if (d.c) {
    member_key(out, first, "c");
    if (auto r = append_json(out, *d.c); !r) return r;
  }
  if (d.o) {
    member_key(out, first, "o");
    out += '{';
    bool first_field = true;
    for (const auto& [k, e] : *d.o) {
      if (!first_field) out += ',';
      first_field = false;
      types::append_json_string(out, k);
      out += ':';
      if (auto r = append_json(out, e); !r) return r;
    }
    out += '}';
  }
  if (d.a) {
    member_key(out, first, "a");
    out += '[';
    for (std::size_t i = 0; i < d.a->size(); ++i) {
      if (i) out += ',';
      if (auto r = append_json(out, (*d.a)[i]); !r) return r;
    }
    out += ']';
  }
  if (d.A) {
    member_key(out, first, "A");
    if (auto r = append_json(out, *d.A); !r) return r;
  }
  out += '}';
  return {};
}

std::expected<ReprType, cbor::Error> read_repr_type_json(const JsonItem& j) {
  if (const auto* text = j.if_string()) return repr_type_by_text(*text);
  if (const auto* o = j.if_object()) {
    // The one-entry map form: {"<text>": null}.
    if (o->size() != 1) return std::unexpected(cbor::invalid_length(o->size(), "map with a single key"));
    auto t = repr_type_by_text((*o)[0].key);
    if (!t) return t;
    if (!(*o)[0].value.is_null()) return std::unexpected(cbor::invalid_type((*o)[0].value.describe(), "unit variant"));
    return t;
  }
  return std::unexpected(cbor::invalid_type(j.describe(), "enum ReprType"));
}

std::expected<ReprDiff, cbor::Error> read_repr_diff_json(const JsonItem& j) {
  ReprDiff d;
  auto res = record_detail::read_json_record(
      j, "ReprDiff", kReprKeys, 0b11, [&](std::size_t i, const JsonItem& item) -> JsonResult {
        if (i == 0) return assign_json(read_dot_json(item), d.d);
        if (i == 1) return assign_json(read_repr_type_json(item), d.v);
        if (item.is_null()) return {};
        switch (i) {
          case 2: return assign_json(read_register_json<types::Value>(item), d.p);
          case 3: return assign_json(read_causal_counter_json<double>(item), d.c);
          case 4: return assign_json(read_rw_map_json<ReprDiff>(item, &read_repr_diff_json), d.o);
          case 5: return assign_json(read_sequence_json<RgaDiff<ReprDiff>>(item, &read_rga_diff_json), d.a);
          default: return assign_json(read_register_json<types::AttachmentHandle>(item), d.A);
        }
      });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<MapEntry<ReprDiff>, cbor::Error> read_diff_map_entry_json(const JsonItem& j) {
  return read_map_entry_json<ReprDiff>(j, &read_repr_diff_json);
}

std::expected<RgaDiff<ReprDiff>, cbor::Error> read_rga_diff_json(const JsonItem& j) {
  RgaDiff<ReprDiff> d;
  auto res = record_detail::read_json_record(j, "RgaDiff", kRgaDiffKeys, 0b10,
                                             [&](std::size_t i, const JsonItem& item) -> JsonResult {
                                               if (i == 0) return assign_json(types::json_u64(item), d.s);
                                               return assign_json(read_diff_vertex_json(item), d.v);
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return d;
}

std::expected<Repr, cbor::Error> read_repr_json(const JsonItem& j) {
  const auto* o = j.if_object();
  if (!o) return std::unexpected(cbor::custom("expected a map for Repr"));
  Repr repr;
  bool has_d = false, has_v = false;
  for (const auto& [k, item] : *o) {
    if (k == "d") {
      if (has_d) return std::unexpected(cbor::duplicate_field("d"));
      has_d = true;
      if (auto a = assign_json(read_dot_json(item), repr.d); !a) return std::unexpected(std::move(a.error()));
      continue;
    }
    if (k == "v") {
      if (has_v) return std::unexpected(cbor::duplicate_field("v"));
      if (item.is_null()) continue;  // a null type counts as absent; a later "v" may give it
      has_v = true;
      if (auto a = assign_json(read_repr_type_json(item), repr.v); !a) return std::unexpected(std::move(a.error()));
      continue;
    }
    std::optional<ReprType> type;
    if (k == "p") type = ReprType::Primitive;
    else if (k == "c") type = ReprType::Counter;
    else if (k == "o") type = ReprType::Object;
    else if (k == "a") type = ReprType::Array;
    else if (k == "A") type = ReprType::Attachment;
    if (!type) continue;  // not a key of the record: skipped like unknown keys of the other records
    if (repr.variant(*type)) return std::unexpected(cbor::custom("duplicated field: " + k));
    auto push = [&](auto&& v) -> JsonResult {
      if (!v) return std::unexpected(std::move(v.error()));
      repr.variants.emplace_back(std::move(*v));
      return {};
    };
    JsonResult pushed;
    switch (*type) {
      case ReprType::Primitive: pushed = push(read_register_json<types::Value>(item)); break;
      case ReprType::Counter: pushed = push(read_causal_counter_json<double>(item)); break;
      case ReprType::Object: pushed = push(read_rw_map_json<Repr>(item, &read_repr_json)); break;
      case ReprType::Array: pushed = push(read_sequence_json<Vertex<Repr>>(item, &read_repr_vertex_json)); break;
      default: pushed = push(read_register_json<types::AttachmentHandle>(item)); break;
    }
    if (!pushed) return std::unexpected(std::move(pushed.error()));
  }
  if (!has_d) return std::unexpected(cbor::missing_field("d"));
  if (!has_v) return std::unexpected(cbor::missing_field("v"));
  return repr;
}

std::expected<MapEntry<Repr>, cbor::Error> read_doc_map_entry_json(const JsonItem& j) {
  return read_map_entry_json<Repr>(j, &read_repr_json);
}

std::expected<Metadata, cbor::Error> read_metadata_json(const JsonItem& j) {
  Metadata m;
  auto res = record_detail::read_json_record(j, "Metadata", kMetadataKeys, 0b11,
                                             [&](std::size_t i, const JsonItem& item) -> JsonResult {
                                               if (i == 0) return assign_json(read_actor_id_json(item), m.s);
                                               return assign_json(read_summary_json(item), m.v);
                                             });
  if (!res) return std::unexpected(std::move(res.error()));
  return m;
}

std::expected<std::string, cbor::Error> to_json_string(const MapEntry<ReprDiff>& e) {
  std::string out;
  if (auto r = append_json(out, e); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<MapEntry<ReprDiff>, cbor::Error> diff_map_entry_from_json(std::string_view text) {
  auto j = types::parse_json_item(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return read_diff_map_entry_json(*j);
}

std::expected<MapEntry<Repr>, cbor::Error> doc_map_entry_from_json(std::string_view text) {
  auto j = types::parse_json_item(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return read_doc_map_entry_json(*j);
}

}  // namespace zelto::crdt::v4
