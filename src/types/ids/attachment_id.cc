/*
 * Turns bytes, base64url text, decoded envelopes and CBOR items into attachment ids and back.
 * Input in byte form goes through check_valid_attachment_id, while from_tlv tests the tag of an
 * already decoded envelope; unchecked then picks inline or heap storage. bytes() hides that
 * choice, and text, CBOR output and ordering are built on it. Because construction validates the
 * header, to_owned and view dereference their results without a test.
 */
#include "types/ids/attachment_id.h"

#include <algorithm>
#include <cstring>

#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::types {

std::string AttachmentIdConversionError::message() const {
  // kind() is the variant's index, so each case dereferences the pointer that is set. Reordering
  // the enum or the variant alone would make these null.
  switch (kind()) {
    case Kind::NotHash: return "TLV is not a hash: " + tlv::types::debug(*tag());
    case Kind::Tlv: return tlv()->message();
    case Kind::Base64: return base64_error()->message();
  }
  return {};
}

std::string AttachmentIdConversionError::debug() const {
  switch (kind()) {
    case Kind::NotHash: return "NotHash(" + tlv::types::debug(*tag()) + ")";
    case Kind::Tlv: return "Tlv(" + tlv()->debug() + ")";
    case Kind::Base64: return "Base64(" + base64_error()->debug() + ")";
  }
  return {};
}

std::expected<void, AttachmentIdConversionError> check_valid_attachment_id(std::span<const std::uint8_t> bytes) {
  auto h = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(bytes);
  if (!h) return std::unexpected(AttachmentIdConversionError::tlv_error(h.error()));
  // A semantic tag is held apart from the type tags, so semantic tag 48 before type tag 17 still
  // passes. Type tags after the first are not looked at.
  tlv::TypeTag first = h->first.type_tags.front();
  switch (first) {
    case tlv::TypeTag::Sha2256:
    case tlv::TypeTag::Blake3:
    case tlv::TypeTag::XXH3_128:
      return {};
    default:
      return std::unexpected(AttachmentIdConversionError::not_hash(first));
  }
}

// ---- View ---------------------------------------------------------------

std::expected<AttachmentIdView, AttachmentIdConversionError> AttachmentIdView::from_bytes(
    std::span<const std::uint8_t> b) {
  if (auto ok = check_valid_attachment_id(b); !ok) return std::unexpected(ok.error());
  return AttachmentIdView(b);
}

// Succeeds because the view's bytes passed the same check, provided the borrowed memory is still
// alive and unchanged.
AttachmentId AttachmentIdView::to_owned() const { return *AttachmentId::from_bytes(bytes_); }
std::string AttachmentIdView::to_string() const { return base::base64url_encode(bytes_); }
std::string AttachmentIdView::debug() const { return "AttachmentId(" + to_string() + ")"; }

// ---- Owned id -------------------------------------------------------------

AttachmentId AttachmentId::unchecked(std::span<const std::uint8_t> b) {
  AttachmentId id;
  if (b.size() <= kInline) {
    Inline in{};
    // An empty span may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!b.empty()) std::memcpy(in.buf.data(), b.data(), b.size());
    in.len = static_cast<std::uint8_t>(b.size());
    id.v_ = in;
  } else {
    id.v_ = std::vector<std::uint8_t>(b.begin(), b.end());
  }
  return id;
}

std::expected<AttachmentId, AttachmentIdConversionError> AttachmentId::from_bytes(std::span<const std::uint8_t> b) {
  if (auto ok = check_valid_attachment_id(b); !ok) return std::unexpected(ok.error());
  return unchecked(b);
}

std::expected<AttachmentId, std::pair<std::vector<std::uint8_t>, AttachmentIdConversionError>> AttachmentId::from_vec(
    std::vector<std::uint8_t>&& v) {
  if (auto ok = check_valid_attachment_id(v); !ok) return std::unexpected(std::pair{std::move(v), ok.error()});
  // Capacity decides, not size: an 18-byte id in a vector with room for 64 keeps its allocation
  // and is not inline. Equality compares bytes(), so the storage makes no difference there.
  if (v.capacity() > kInline) {
    AttachmentId id;
    id.v_ = std::move(v);
    return id;
  }
  return unchecked(v);
}

std::expected<AttachmentId, AttachmentIdConversionError> AttachmentId::from_text(std::string_view text) {
  auto bytes = base::base64url_decode(text);
  if (!bytes) return std::unexpected(AttachmentIdConversionError::base64(bytes.error()));
  return from_bytes(*bytes);
}

std::expected<AttachmentId, AttachmentIdConversionError> AttachmentId::from_tlv(const tlv::TLV& t) {
  switch (t.primary()) {
    case tlv::TypeTag::Sha2256:
    case tlv::TypeTag::Blake3:
    case tlv::TypeTag::XXH3_128:
      break;
    default:
      return std::unexpected(AttachmentIdConversionError::not_hash(t.primary()));
  }
  // The tag was tested on the decoded form, so the encoding is stored without being read back.
  return unchecked(tlv::encode_to_vec(t));
}

std::span<const std::uint8_t> AttachmentId::bytes() const {
  // The inline span points into this object, so it dies with the id and does not follow it when
  // the id is moved.
  if (auto* in = std::get_if<Inline>(&v_)) return std::span<const std::uint8_t>(in->buf.data(), in->len);
  return std::get<std::vector<std::uint8_t>>(v_);
}

AttachmentIdView AttachmentId::view() const { return *AttachmentIdView::from_bytes(bytes()); }

std::vector<std::uint8_t> AttachmentId::into_vec() && {
  // Moving the vector out leaves the id spent, hence the rvalue qualifier: callers have to write
  // std::move.
  if (auto* heap = std::get_if<std::vector<std::uint8_t>>(&v_)) return std::move(*heap);
  auto b = bytes();
  return std::vector<std::uint8_t>(b.begin(), b.end());
}

std::string AttachmentId::to_string() const { return base::base64url_encode(bytes()); }
std::string AttachmentId::debug() const { return "AttachmentId(" + to_string() + ")"; }

void AttachmentId::write_cbor(cbor::Writer& w) const { w.bytes(bytes()); }

std::expected<AttachmentId, cbor::Error> AttachmentId::read_cbor(cbor::Reader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->type != cbor::Type::Bytes) return std::unexpected(cbor::invalid_type(cbor::describe(*item), "byte array"));
  std::vector<std::uint8_t> b = item->bytes();
  auto id = from_bytes(b);
  // The error's kind ends here; only its text travels on in the CBOR error.
  if (!id) return std::unexpected(cbor::custom(id.error().message()));
  return std::move(*id);
}

std::strong_ordering operator<=>(const AttachmentId& a, const AttachmentId& b) {
  auto x = a.bytes(), y = b.bytes();
  // Bytes compare as unsigned, and a prefix sorts first. Without a semantic tag the first byte is
  // (tag * 2) * 2 + 1, so SHA-256 ids (0x41) come before BLAKE3 (0x45) and XXH3-128 (0x49), then
  // the length and digest decide.
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::expected<AttachmentIdViewOrId, std::pair<CowBytes, AttachmentIdConversionError>> attachment_id_try_from_cow_bytes(
    CowBytes bytes) {
  using Result = std::expected<AttachmentIdViewOrId, std::pair<CowBytes, AttachmentIdConversionError>>;
  if (auto* borrowed = std::get_if<std::span<const std::uint8_t>>(&bytes)) {
    auto v = AttachmentIdView::from_bytes(*borrowed);
    if (!v) return std::unexpected(std::pair{std::move(bytes), v.error()});
    // The view still points at the caller's memory, which must outlive the result.
    return Result(std::in_place, std::in_place_index<0>, *v);
  }
  auto id = AttachmentId::from_vec(std::move(std::get<std::vector<std::uint8_t>>(bytes)));
  if (!id) return std::unexpected(std::pair{CowBytes(std::move(id.error().first)), std::move(id.error().second)});
  return AttachmentIdViewOrId(std::move(*id));
}

CowBytes attachment_id_into_cow_bytes(AttachmentIdViewOrId id) {
  // The span refers to the memory the view borrowed, not to the by-value parameter, so it stays
  // usable after the return.
  if (auto* v = std::get_if<AttachmentIdView>(&id)) return CowBytes(v->bytes());
  return CowBytes(std::move(std::get<AttachmentId>(id)).into_vec());
}

std::ostream& operator<<(std::ostream& os, const AttachmentId& id) { return os << id.to_string(); }
std::ostream& operator<<(std::ostream& os, const AttachmentIdConversionError& e) { return os << e.message(); }

}  // namespace zelto::types
