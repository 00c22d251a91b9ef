/*
 * Converts byte sequences to and from arrays of small integers. The CBOR writer emits the element
 * count and then one integer per byte; the CBOR reader branches on the head its caller has already
 * read, and the JSON reader builds a fresh vector. Both readers stop at the first bad element and
 * return its error.
 */
#include "auth/keys/byte_array.h"

#include <algorithm>

namespace zelto::auth::keys {

void write_byte_array(cbor::Writer& w, std::span<const std::uint8_t> bytes) {
  w.array(bytes.size());
  for (auto b : bytes) w.u64(b);
}

cbor::Result read_byte_array(cbor::Reader& r, const cbor::Item& head, std::vector<std::uint8_t>& out) {
  // After an error midway, out still holds the elements read so far, so its content counts only on
  // success.
  out.clear();
  if (head.type == cbor::Type::Bytes) {
    if (head.indefinite) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a byte array"));
    out.assign(head.data.begin(), head.data.end());
    return {};
  }
  if (head.type != cbor::Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(head), "a byte array"));
  // A declared count is trusted only as far as the input can hold one byte per element.
  if (!head.indefinite) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(head.arg, r.remaining())));
  // No count is kept here: definite and indefinite arrays alike finish when the reader yields End.
  for (;;) {
    auto e = r.next();
    if (!e) return std::unexpected(std::move(e.error()));
    if (e->type == cbor::Type::End) return {};
    if (e->type != cbor::Type::Unsigned || e->arg > 255) return std::unexpected(cbor::invalid_value(cbor::describe(*e), "u8"));
    out.push_back(static_cast<std::uint8_t>(e->arg));
  }
}

std::expected<std::vector<std::uint8_t>, cbor::Error> json_byte_array(const types::JsonItem& j) {
  const auto* arr = j.if_array();
  if (!arr) return std::unexpected(cbor::invalid_type(j.describe(), "a byte array"));
  std::vector<std::uint8_t> out;
  out.reserve(arr->size());
  for (const auto& e : *arr) {
    auto b = types::json_u8(e);
    if (!b) return std::unexpected(std::move(b.error()));
    out.push_back(*b);
  }
  return out;
}

}  // namespace zelto::auth::keys
