/*
 * Steps through envelopes laid back to back, lending each value as a view into the input and then
 * dropping the bytes it covered, and holds the panic and tag text helpers the envelope templates
 * call.
 */
#include "tlv/envelope.h"
#include "logging/panic.h"

namespace zelto::tlv {

namespace detail {

void contract_violation(const char* msg) {
  zelto::panic(msg);
}

std::string tag_debug(TypeTag t) { return types::debug(t); }
std::string tag_debug(SemanticTag t) { return types::debug(t); }
std::string tag_debug(const RawTag<TypeTag>& t) { return types::debug(t); }
std::string tag_debug(const RawTag<SemanticTag>& t) { return types::debug(t); }

}  // namespace detail

std::optional<std::expected<std::pair<RawTLV, std::size_t>, Error>> MultipleWithLen::next() {
  if (rest_.empty() || failed_) return std::nullopt;
  RawTLV tlv;
  std::uint64_t len = 0;
  auto hlen = detail::decode_header_into<RawTag<SemanticTag>, RawTag<TypeTag>>(rest_, tlv.semantic_tag, tlv.type_tags, len);
  if (!hlen) {
    failed_ = true;
    return std::unexpected(hlen.error());
  }
  // The header lies within the rest, so this subtraction cannot wrap, whereas adding a length near
  // 2^64 to the header size could.
  if (rest_.size() - *hlen < len) {
    failed_ = true;
    return std::unexpected(Error::incomplete_data());
  }
  std::size_t total = *hlen + static_cast<std::size_t>(len);
  tlv.value = Value::borrowed(rest_.subspan(*hlen, static_cast<std::size_t>(len)));
  rest_ = rest_.subspan(total);
  return std::pair{std::move(tlv), total};
}

}  // namespace zelto::tlv
