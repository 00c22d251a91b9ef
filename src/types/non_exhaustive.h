// NonExhaustive<T>: lets a reader skip record kinds it does not know, so that newer peers
// can add kinds without breaking older readers. Only a malformed item is an error; a
// well-formed item that does not read as a T (unknown variant, missing field, wrong type)
// becomes Unknown, and the input is consumed past it either way.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "cbor/reader.h"
#include "types/value/json_item.h"

namespace zelto::types {

template <class T>
class NonExhaustive {
 public:
  static NonExhaustive known(T v) { return NonExhaustive(std::move(v)); }
  static NonExhaustive unknown() { return NonExhaustive(); }
  bool is_known() const { return v_.has_value(); }
  const T* get() const { return v_ ? &*v_ : nullptr; }
  T* get() { return v_ ? &*v_ : nullptr; }
  friend bool operator==(const NonExhaustive&, const NonExhaustive&) = default;

 private:
  NonExhaustive() = default;
  explicit NonExhaustive(T v) : v_(std::move(v)) {}
  std::optional<T> v_;
};

// Reads the next whole item; `read` (cbor::Reader& → std::expected<T, E>) interprets it.
template <class T, class Read>
std::expected<NonExhaustive<T>, cbor::Error> read_non_exhaustive(cbor::Reader& r, Read&& read) {
  auto raw = r.read_raw();
  if (!raw) return std::unexpected(raw.error());
  cbor::Reader sub(*raw, r.options());
  auto v = read(sub);
  if (!v || !sub.finish()) return NonExhaustive<T>::unknown();
  return NonExhaustive<T>::known(std::move(*v));
}

// JSON: reads the next whole item from the front of `input` and advances `input` past it (and
// past the whitespace after it); `read` (const JsonItem& → std::expected<T, E>) interprets it.
template <class T, class Read>
std::expected<NonExhaustive<T>, cbor::Error> read_non_exhaustive_json(std::string_view& input, Read&& read) {
  auto item = read_json_item(input);
  if (!item) return std::unexpected(item.error());
  input.remove_prefix(item->second);
  auto v = read(std::as_const(item->first));
  if (!v) return NonExhaustive<T>::unknown();
  return NonExhaustive<T>::known(std::move(*v));
}

// JSON: interprets one already buffered item.
template <class T, class Read>
NonExhaustive<T> read_non_exhaustive_json(const JsonItem& item, Read&& read) {
  auto v = read(item);
  if (!v) return NonExhaustive<T>::unknown();
  return NonExhaustive<T>::known(std::move(*v));
}

}  // namespace zelto::types
