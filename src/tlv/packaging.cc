#include "tlv/packaging.h"

namespace zelto::tlv {

namespace detail {

std::expected<bool, packagers::PackagingError> undo_layer(std::uint64_t tag, std::span<const std::uint8_t> in,
                                                           std::vector<std::uint8_t>& out) {
  switch (tag) {
    case types::to_u64(TypeTag::BinaryLiteral):
      return false;
    case types::to_u64(TypeTag::Snappy): {
      auto d = packagers::compression::decompress(in, kMaxMessageSize);
      if (!d) return std::unexpected(packagers::PackagingError(d.error()));
      out = std::move(*d);
      return true;
    }
    case types::to_u64(TypeTag::Base64): {
      auto d = packagers::encodings::decode(in);
      if (!d) return std::unexpected(packagers::PackagingError(d.error()));
      out = std::move(*d);
      return true;
    }
    default:
      return std::unexpected(packagers::PackagingError::invalid_container(tag));
  }
}

}  // namespace detail

std::expected<TLV, packagers::PackagingError> package(TLV&& tlv) {
  if (tlv.type_tags.size() >= kMaxTypeTags) detail::contract_violation("A Zelto TLV contained excessively nested types");
  auto c = packagers::compression::compress(tlv.value.bytes());
  if (!c) return std::unexpected(packagers::PackagingError(c.error()));
  TLV out;
  out.semantic_tag = tlv.semantic_tag;
  out.type_tags = tlv.type_tags;
  out.type_tags.push_back(TypeTag::Snappy);
  out.value = Value(std::move(*c));
  return out;
}

}  // namespace zelto::tlv
