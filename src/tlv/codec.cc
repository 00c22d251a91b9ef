/*
 * Cuts one envelope at a time from the front of received bytes and renders the errors that can
 * result. Both decode() overloads rely on decode_slice, which reads without consuming, and drop
 * the bytes only after it returns a whole envelope. An empty optional means more bytes are needed.
 */
#include "tlv/codec.h"

#include <fmt/format.h>

namespace zelto::tlv::codec {

namespace errors {

std::string CodecError::message() const {
  switch (kind_) {
    case Kind::DecodeError:
      return decode_.message();
    case Kind::IOError:
      return io_.message();
    case Kind::FrameTooLarge:
      return fmt::format("The TLV frame's value of {} bytes exceeds the maximum message size of {} bytes", length_,
                         max_);
  }
  return {};
}

std::string CodecError::debug() const {
  switch (kind_) {
    case Kind::DecodeError:
      return "DecodeError(" + decode_.debug() + ")";
    case Kind::IOError:
      return fmt::format("IOError({}:{})", io_.category().name(), io_.value());
    case Kind::FrameTooLarge:
      return fmt::format("FrameTooLarge {{ length: {}, max: {} }}", length_, max_);
  }
  return {};
}

}  // namespace errors

std::expected<std::optional<std::pair<TLV, std::size_t>>, CodecError> TLVCodec::decode_slice(
    std::span<const std::uint8_t> in) const {
  auto h = decode_header<SemanticTag, TypeTag>(in);
  if (!h) {
    // A truncated header is not a failure, just a reason to wait; any other header error is final.
    if (h.error().kind() == Error::Kind::IncompleteData) return std::nullopt;
    return std::unexpected(CodecError::decode(h.error()));
  }
  auto& [hdr, hlen] = *h;
  // Checking the limit before looking for the value refuses an oversized frame from its header
  // alone. A length equal to the limit passes.
  if (hdr.value_length > max_) return std::unexpected(CodecError::frame_too_large(hdr.value_length, max_));
  std::size_t vlen = static_cast<std::size_t>(hdr.value_length);
  // Subtracting avoids the overflow that hlen + vlen could hit. With 8 bytes present, a 2-byte
  // header and a 10-byte value, only 6 are there, so nothing is returned yet.
  if (in.size() - hlen < vlen) return std::nullopt;
  auto v = in.subspan(hlen, vlen);
  TLV tlv;
  tlv.semantic_tag = hdr.semantic_tag;
  tlv.type_tags = hdr.type_tags;
  tlv.value = Value(std::vector<std::uint8_t>(v.begin(), v.end()));
  return std::pair{std::move(tlv), hlen + vlen};
}

std::expected<std::optional<TLV>, CodecError> TLVCodec::decode(RecvBuffer& buf) const {
  auto r = decode_slice(buf.data());
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::nullopt;
  // Consuming is harmless to the result, since the envelope holds its own copy of the value.
  buf.consume((*r)->second);
  return std::move((*r)->first);
}

std::expected<std::optional<TLV>, CodecError> TLVCodec::decode(std::vector<std::uint8_t>& buf) const {
  auto r = decode_slice(buf);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::nullopt;
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>((*r)->second));
  return std::move((*r)->first);
}

}  // namespace zelto::tlv::codec
