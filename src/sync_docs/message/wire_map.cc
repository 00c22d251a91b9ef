/*
 * Splits one CBOR map into text keys and still-encoded values, then decodes single values when a
 * caller asks for them. MapEntries::read walks the map once on the caller's reader and keeps that
 * reader's options. Lookups by key return the raw bytes of a value, and the functions in wire open
 * a new reader over those bytes. optional_index and optional_i8 do both steps, passing the stored
 * options on so a value is decoded under the same options as its map. The first error ends a read
 * and goes back as std::unexpected.
 */
#include "sync_docs/message/wire_map.h"

#include <variant>

#include "types/value/json_item_cbor.h"

namespace zelto::sync_docs::message {

std::expected<MapEntries, cbor::Error> MapEntries::read(cbor::Reader& r, const cbor::Item& head,
                                                        std::string_view expected) {
  if (head.type != cbor::Type::Map) return std::unexpected(cbor::invalid_type(cbor::describe(head), expected));
  MapEntries out;
  out.options_ = r.options();
  for (;;) {
    auto key = r.next();
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->type == cbor::Type::End) break;
    const bool text_key = key->type == cbor::Type::Text;
    // The rest of the key must be consumed before its value can be read. Keys that are not text
    // take the same path, value included, so the reader stays lined up on the next pair; they just
    // add no entry.
    if (auto s = r.skip_rest(*key); !s) return std::unexpected(std::move(s.error()));
    auto value = r.read_raw();
    if (!value) return std::unexpected(std::move(value.error()));
    if (text_key) out.entries_.push_back(Entry{key->text(), *value});
  }
  return out;
}

std::expected<std::optional<std::span<const std::uint8_t>>, cbor::Error> MapEntries::get(std::string_view key) const {
  std::optional<std::span<const std::uint8_t>> found;
  for (const auto& e : entries_) {
    if (e.key != key) continue;
    // The scan goes on after a match, because a repeat is noticed here and not in read. With keys
    // m, a, a a lookup of m succeeds and a lookup of a fails.
    if (found) return std::unexpected(cbor::duplicate_field(key));
    found = e.value;
  }
  return found;
}

std::expected<std::span<const std::uint8_t>, cbor::Error> MapEntries::require(std::string_view key) const {
  auto v = get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(cbor::missing_field(key));
  return **v;
}

namespace wire {

namespace {

template <class T>
std::expected<T, cbor::Error> decode_one(std::span<const std::uint8_t> v, const cbor::ReadOptions& o) {
  cbor::Reader r(v, o);
  T out{};
  if (auto d = cbor::decode(r, out); !d) return std::unexpected(std::move(d.error()));
  return out;
}

}  // namespace

std::expected<std::uint64_t, cbor::Error> u64(std::span<const std::uint8_t> v, const cbor::ReadOptions& o) {
  return decode_one<std::uint64_t>(v, o);
}

std::expected<std::optional<std::uint64_t>, cbor::Error> optional_u64(std::span<const std::uint8_t> v,
                                                                     const cbor::ReadOptions& o) {
  return decode_one<std::optional<std::uint64_t>>(v, o);
}

std::expected<std::int8_t, cbor::Error> i8(std::span<const std::uint8_t> v, const cbor::ReadOptions& o) {
  return decode_one<std::int8_t>(v, o);
}

std::expected<std::optional<UpdateFileIndex>, cbor::Error> optional_index(const MapEntries& m, std::string_view key) {
  auto v = m.get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<UpdateFileIndex>{};
  auto index = optional_u64(**v, m.options());
  if (!index) return std::unexpected(std::move(index.error()));
  if (!*index) return std::optional<UpdateFileIndex>{};
  return std::optional<UpdateFileIndex>(UpdateFileIndex(**index));
}

std::expected<std::optional<std::int8_t>, cbor::Error> optional_i8(const MapEntries& m, std::string_view key) {
  auto v = m.get(key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::optional<std::int8_t>{};
  // Goes through the plain i8 read, so none comes from an absent key alone.
  auto code = i8(**v, m.options());
  if (!code) return std::unexpected(std::move(code.error()));
  return std::optional<std::int8_t>(*code);
}

std::expected<std::string, cbor::Error> text(std::span<const std::uint8_t> v, const cbor::ReadOptions& o) {
  return decode_one<std::string>(v, o);
}

std::expected<limited_text::LimitedText, cbor::Error> limited(std::span<const std::uint8_t> v,
                                                              const cbor::ReadOptions& o) {
  auto t = text(v, o);
  if (!t) return std::unexpected(std::move(t.error()));
  return limited_text::LimitedText(std::move(*t));
}

std::expected<ChunkBytes, cbor::Error> chunk(std::span<const std::uint8_t> v, const cbor::ReadOptions& o) {
  cbor::Reader r(v, o);
  auto head = r.next();
  if (!head) return std::unexpected(std::move(head.error()));
  // An indefinite byte string arrives in pieces and has no single run of input to point at, so it
  // falls through to the owned copy below.
  if (head->type == cbor::Type::Bytes && !head->indefinite) return ChunkBytes::borrowed(head->data);
  if (head->type == cbor::Type::Text) {
    std::string s;
    head->append_to(s);
    return ChunkBytes(std::vector<std::uint8_t>(s.begin(), s.end()));
  }
  std::vector<std::uint8_t> owned;
  // The head was already taken from the reader above, so it is handed to decode along with the
  // reader; decoding from the reader alone would start one item too late.
  if (auto d = cbor::decode(r, *head, owned); !d) return std::unexpected(std::move(d.error()));
  return ChunkBytes(std::move(owned));
}

std::expected<std::vector<std::uint8_t>, cbor::Error> json_to_cbor(std::string_view json) {
  auto j = types::parse_json_item(json);
  if (!j) return std::unexpected(std::move(j.error()));
  cbor::Writer w;
  types::write_cbor(w, *j);
  return w.take();
}

}  // namespace wire

}  // namespace zelto::sync_docs::message
