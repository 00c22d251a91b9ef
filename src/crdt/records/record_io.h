#pragma once
// The small pieces every record reader and writer of the CRDT records shares: reading the next
// value of a map or array, storing a field read into its slot, and whole records (one CBOR item
// filling the bytes, one JSON text) read and written through a type's own record functions.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cbor/codec.h"
#include "cbor/error.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "types/value/json_item.h"

namespace zelto::crdt::record_io {

using Result = std::expected<void, cbor::Error>;

inline bool is_null(const cbor::Item& item) {
  return item.type == cbor::Type::Null || item.type == cbor::Type::Undefined;
}

// The next value inside a map or array; the end of the container is an error here.
inline std::expected<cbor::Item, cbor::Error> next_value(cbor::Reader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*item));
  return item;
}

// Stores a field read into its slot (plain or optional), passing a reading error on.
template <class T>
Result assign(std::expected<T, cbor::Error>&& v, T& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out = std::move(*v);
  return {};
}
template <class T>
Result assign(std::expected<T, cbor::Error>&& v, std::optional<T>& out) {
  if (!v) return std::unexpected(std::move(v.error()));
  out.emplace(std::move(*v));
  return {};
}

// A whole record written by the type's write_cbor / append_json.
template <class T>
std::expected<std::vector<std::uint8_t>, cbor::Error> cbor_bytes(const T& v) {
  cbor::Writer w;
  if (auto r = write_cbor(w, v); !r) return std::unexpected(std::move(r.error()));
  return w.take();
}
template <class T>
std::expected<std::string, cbor::Error> json_text(const T& v) {
  std::string out;
  if (auto r = append_json(out, v); !r) return std::unexpected(std::move(r.error()));
  return out;
}

// One whole CBOR item filling `bytes`, read by `read(reader, head)`; nothing may follow.
template <class T, class F>
std::expected<T, cbor::Error> whole_cbor(std::span<const std::uint8_t> bytes, F&& read) {
  cbor::Reader r(bytes);
  auto head = next_value(r);
  if (!head) return std::unexpected(std::move(head.error()));
  std::expected<T, cbor::Error> v = read(r, *head);
  if (!v) return v;
  if (auto f = r.finish(); !f) return std::unexpected(std::move(f.error()));
  return v;
}

// One JSON text, read by `read(item)`.
template <class T, class F>
std::expected<T, cbor::Error> whole_json(std::string_view text, F&& read) {
  auto j = types::parse_json_item(text);
  if (!j) return std::unexpected(std::move(j.error()));
  return read(*j);
}

}  // namespace zelto::crdt::record_io
