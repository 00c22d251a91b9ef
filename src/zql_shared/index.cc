/*
 * Writes index paths and index keys as CBOR, reads them back, and renders a key as a plain value
 * for display. Encoders append to the caller's Writer; decoders get the head of an item already
 * taken from the Reader, pull the rest themselves and return failures as values. The key decoder
 * goes through the path's form for its "key" field. A key that fails halfway leaves the fields
 * read so far in `out`, so callers use `out` only after success.
 */
#include "zql_shared/index.h"

#include <array>

namespace zelto::zql_shared {


void cbor_encode(cbor::Writer& w, const IndexPath& p) {
  // Branches on the kind, not on the number of components: a Path of the one name "a" is written
  // as an array of one, so its kind survives a round trip. An empty Path becomes an array of
  // length 0.
  if (p.kind() == IndexPath::Kind::TopLevel) {
    w.text(p.components().front());
    return;
  }
  auto c = p.components();
  w.array(c.size());
  for (const auto& s : c) w.text(s);
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, IndexPath& out) {
  // Malformed CBOR reports itself; well-formed data of another shape gets the one message.
  const auto untagged = [](cbor::Error e) -> cbor::Result {
    if (e.is_syntax()) return std::unexpected(std::move(e));
    return std::unexpected(cbor::custom("data did not match any variant of untagged enum IndexPath"));
  };
  if (head.type == cbor::Type::Text) {
    std::string s;
    if (auto d = cbor::decode(r, head, s); !d) return untagged(std::move(d.error()));
    // `out` is assigned only after the whole text has decoded into a local, so a failed read
    // leaves it unchanged. The array branch keeps the same rule.
    out = IndexPath::top_level(std::move(s));
    return {};
  }
  if (head.type == cbor::Type::Array) {
    std::vector<std::string> parts;
    if (auto d = cbor::decode(r, head, parts); !d) return untagged(std::move(d.error()));
    out = IndexPath::path(std::move(parts));
    return {};
  }
  // The detail built here does not reach the caller: it is no syntax error, so `untagged` replaces
  // it with the shared message.
  return untagged(cbor::invalid_type(cbor::describe(head), "text or array of texts"));
}

void cbor_encode(cbor::Writer& w, const IndexKey& k) {
  // The count must equal the number of name and value pairs written below; a new field has to
  // raise it.
  w.map(3);
  w.text("key");
  cbor_encode(w, k.key);
  w.text("direction");
  types::write_cbor(w, k.direction);
  w.text("include_missing");
  w.boolean(k.include_missing);
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, IndexKey& out) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), "struct IndexKey"));
  // The positions matter: `seen` is indexed alike, and the branches below test for 0 (key), 1
  // (direction) and the rest (include_missing).
  static constexpr std::array<std::string_view, 3> kNames{"key", "direction", "include_missing"};
  std::array<bool, 3> seen{};
  // The reader closes every map, definite or not, with an End item.
  for (;;) {
    auto name_item = r.next();
    if (!name_item) return std::unexpected(std::move(name_item.error()));
    if (name_item->type == cbor::Type::End) break;
    std::string name;
    if (auto d = cbor::decode(r, *name_item, name); !d) return d;
    // kNames.size() stands for "no such field" until a name matches.
    std::size_t field = kNames.size();
    for (std::size_t f = 0; f < kNames.size(); ++f) {
      if (kNames[f] == name) field = f;
    }
    if (field == kNames.size()) {
      // The value of an unknown name must be consumed, or the next turn of the loop would read it
      // as a name.
      if (auto s = r.skip(); !s) return s;
      continue;
    }
    // Checked before the value is read, so the second "key" of a map is refused without
    // overwriting the first one's path.
    if (seen[field]) return std::unexpected(cbor::duplicate_field(name));
    seen[field] = true;
    if (field == 0) {
      if (auto d = cbor::decode(r, out.key); !d) return d;
    } else if (field == 1) {
      auto d = types::read_sort_direction(r);
      if (!d) return std::unexpected(std::move(d.error()));
      out.direction = *d;
    } else {
      auto b = r.read_bool();
      if (!b) return std::unexpected(std::move(b.error()));
      out.include_missing = *b;
    }
  }
  // Runs in kNames order, so an empty map is reported as missing `key`, whatever else is absent.
  for (std::size_t f = 0; f < kNames.size(); ++f) {
    if (!seen[f]) return std::unexpected(cbor::missing_field(kNames[f]));
  }
  return {};
}

types::Value IndexKey::to_value_object() const {
  types::Value::Object o;
  auto c = key.components();
  // A TopLevel is shown as a list too: "a" gives ["a"], so the kind cannot be told from this form.
  o.emplace("key", types::Value(std::vector<std::string>(c.begin(), c.end())));
  o.emplace("direction", types::Value(direction == QuerySortDirection::Descending ? "desc" : "asc"));
  if (include_missing) o.emplace("include_missing", types::Value(true));
  return types::Value(std::move(o));
}

std::vector<IndexPath> IndexDescriptor::key_paths() const {
  std::vector<IndexPath> out;
  out.reserve(keys.size());
  for (const auto& k : keys) out.push_back(k.key);
  return out;
}

}  // namespace zelto::zql_shared
