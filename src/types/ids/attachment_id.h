// Attachment ids: the content hash of an attachment wrapped in a TLV envelope whose first
// type tag names the hash (16 SHA-256, 17 BLAKE3, 18 XXH3-128). Only the header is checked:
// the digest is never recomputed and the announced value length is not compared with the
// bytes that follow.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/base64url.h"
#include "cbor/error.h"
#include "tlv/envelope.h"

namespace zelto::cbor {
class Reader;
class Writer;
}  // namespace zelto::cbor

namespace zelto::types {

class AttachmentIdConversionError {
 public:
  enum class Kind : std::uint8_t { NotHash = 0, Tlv = 1, Base64 = 2 };

  static AttachmentIdConversionError not_hash(tlv::TypeTag tag) { return AttachmentIdConversionError(tag); }
  static AttachmentIdConversionError tlv_error(tlv::Error e) { return AttachmentIdConversionError(std::move(e)); }
  static AttachmentIdConversionError base64(base::Base64Error e) { return AttachmentIdConversionError(e); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // NotHash: the first type tag found.
  const tlv::TypeTag* tag() const { return std::get_if<tlv::TypeTag>(&v_); }
  // Tlv: the envelope reader's error (also the error's source).
  const tlv::Error* tlv() const { return std::get_if<tlv::Error>(&v_); }
  const base::Base64Error* base64_error() const { return std::get_if<base::Base64Error>(&v_); }

  // "TLV is not a hash: CBOR", the TLV error's text, or the base64 error's text.
  std::string message() const;
  // NotHash(CBOR), Tlv(<debug>), Base64(<debug>)
  std::string debug() const;
  friend bool operator==(const AttachmentIdConversionError&, const AttachmentIdConversionError&) = default;

 private:
  explicit AttachmentIdConversionError(tlv::TypeTag t) : v_(t) {}
  explicit AttachmentIdConversionError(tlv::Error e) : v_(std::move(e)) {}
  explicit AttachmentIdConversionError(base::Base64Error e) : v_(e) {}
  std::variant<tlv::TypeTag, tlv::Error, base::Base64Error> v_;
};

// Success when a TLV header reads from the front of the bytes and names a hash.
std::expected<void, AttachmentIdConversionError> check_valid_attachment_id(std::span<const std::uint8_t> bytes);

class AttachmentId;

// Borrowed, validated id bytes.
class AttachmentIdView {
 public:
  static std::expected<AttachmentIdView, AttachmentIdConversionError> from_bytes(std::span<const std::uint8_t> b);
  std::span<const std::uint8_t> bytes() const { return bytes_; }
  AttachmentId to_owned() const;
  // Unpadded base64url of the bytes.
  std::string to_string() const;
  // AttachmentId(<text>)
  std::string debug() const;
  friend bool operator==(const AttachmentIdView& a, const AttachmentIdView& b) {
    return std::ranges::equal(a.bytes_, b.bytes_);
  }

 private:
  explicit AttachmentIdView(std::span<const std::uint8_t> b) : bytes_(b) {}
  std::span<const std::uint8_t> bytes_;
};

// Owned, validated id bytes. Ids of up to 34 bytes (a two-byte header around a 32-byte
// digest) live inline and never allocate; longer ones are kept in a heap vector.
class AttachmentId {
 public:
  static constexpr std::size_t kInline = 34;

  static std::expected<AttachmentId, AttachmentIdConversionError> from_bytes(std::span<const std::uint8_t> b);
  // Takes over a large vector's allocation; a short one is copied inline. On failure the
  // vector is handed back unchanged with the error.
  static std::expected<AttachmentId, std::pair<std::vector<std::uint8_t>, AttachmentIdConversionError>> from_vec(
      std::vector<std::uint8_t>&& v);
  // The text form (unpadded base64url).
  static std::expected<AttachmentId, AttachmentIdConversionError> from_text(std::string_view text);
  // A decoded envelope; the id holds its encoding.
  static std::expected<AttachmentId, AttachmentIdConversionError> from_tlv(const tlv::TLV& tlv);

  std::span<const std::uint8_t> bytes() const;
  AttachmentIdView view() const;
  bool is_inline() const { return std::holds_alternative<Inline>(v_); }
  // The bytes as a vector: heap bytes are handed over, inline ones copied.
  std::vector<std::uint8_t> into_vec() &&;

  std::string to_string() const;
  std::string debug() const;

  // CBOR: one byte string. Reading validates it.
  void write_cbor(cbor::Writer& w) const;
  static std::expected<AttachmentId, cbor::Error> read_cbor(cbor::Reader& r);

  friend bool operator==(const AttachmentId& a, const AttachmentId& b) { return std::ranges::equal(a.bytes(), b.bytes()); }
  friend std::strong_ordering operator<=>(const AttachmentId& a, const AttachmentId& b);

 private:
  struct Inline {
    std::array<std::uint8_t, kInline> buf;
    std::uint8_t len;
  };
  AttachmentId() : v_(Inline{}) {}
  static AttachmentId unchecked(std::span<const std::uint8_t> b);
  std::variant<Inline, std::vector<std::uint8_t>> v_;
};

// A borrowed view or an owned id, for callers that may hold either.
using AttachmentIdViewOrId = std::variant<AttachmentIdView, AttachmentId>;
using CowBytes = std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>>;

// Borrowed input gives a view, owned input an owned id; on failure the input comes back
// unchanged with the error, so the caller keeps ownership.
std::expected<AttachmentIdViewOrId, std::pair<CowBytes, AttachmentIdConversionError>> attachment_id_try_from_cow_bytes(
    CowBytes bytes);
// Borrowed bytes for a view, an owned vector for an id.
CowBytes attachment_id_into_cow_bytes(AttachmentIdViewOrId id);

std::ostream& operator<<(std::ostream& os, const AttachmentId& id);
std::ostream& operator<<(std::ostream& os, const AttachmentIdConversionError& e);

}  // namespace zelto::types
