#pragma once
// Packaging layers above an envelope's primary encoding: Snappy (4), Base64
// (64) and BinaryLiteral (12, no transformation). The last type tag is the
// outermost layer, undone first.
#include <expected>

#include "tlv/envelope.h"
#include "tlv/limits.h"
#include "tlv/packagers/compression.h"
#include "tlv/packagers/encodings.h"
#include "tlv/packagers/errors.h"

namespace zelto::tlv {

namespace detail {
// Undoes one layer of bytes. `borrowed` stays untouched when the layer is a
// BinaryLiteral; otherwise `out` receives the transformed bytes.
std::expected<bool, packagers::PackagingError> undo_layer(std::uint64_t tag, std::span<const std::uint8_t> in,
                                                           std::vector<std::uint8_t>& out);
}  // namespace detail

// Compresses the value into one Snappy block and pushes layer 4. The envelope
// must have fewer than seven type tags; a full stack ends the process.
std::expected<TLV, packagers::PackagingError> package(TLV&& tlv);

// Undoes every packaging layer in place, leaving only the primary encoding.
// On failure the envelope keeps its tags and is left with an empty value.
template <class S, class T>
std::expected<void, packagers::PackagingError> unpackage(InnerTLV<S, T>& tlv) {
  if (tlv.type_tags.size() <= 1) return {};
  Value v = std::move(tlv.value);
  tlv.value = Value();
  std::vector<std::uint8_t> scratch;
  for (std::size_t i = tlv.type_tags.size() - 1; i >= 1; --i) {
    scratch.clear();
    auto changed = detail::undo_layer(types::to_u64(tlv.type_tags[i]), v.bytes(), scratch);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) v = Value(std::move(scratch));
    scratch = {};
  }
  tlv.value = std::move(v);
  tlv.type_tags.resize(1, tlv.type_tags[0]);
  return {};
}

// The envelope with its layers undone, leaving the source untouched. Without
// transforming layers the result still borrows the source's bytes.
template <class S, class T>
std::expected<InnerTLV<S, T>, packagers::PackagingError> unpackage_borrowed(const InnerTLV<S, T>& tlv) {
  InnerTLV<S, T> out;
  out.semantic_tag = tlv.semantic_tag;
  if (tlv.type_tags.empty()) return tlv;
  out.type_tags.push_back(tlv.type_tags.front());
  Value v = Value::borrowed(tlv.value.bytes());
  std::vector<std::uint8_t> scratch;
  for (std::size_t i = tlv.type_tags.size() - 1; i >= 1; --i) {
    scratch.clear();
    auto changed = detail::undo_layer(types::to_u64(tlv.type_tags[i]), v.bytes(), scratch);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) v = Value(std::move(scratch));
    scratch = {};
  }
  out.value = std::move(v);
  return out;
}

}  // namespace zelto::tlv
