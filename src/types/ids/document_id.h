// Document ids: the TLV envelope (one type tag, no semantic tag) around either the canonical
// CBOR of the id's value (tag 35, at most 256 bytes, no floats, tags, undefined or
// indefinite lengths) or the legacy time-based form (tag 36: 8-byte label and 4-byte
// nanoseconds, big-endian). Equal ids have identical bytes, so ids compare, hash and key
// storage byte for byte.
//
// Bytes that come from peers or from storage are validated completely when they enter (the
// view conversion), so that every DocumentId converts to a Value and to text without fail.
//
// An id holds envelopes of up to kInlineCapacity bytes in place, which covers generated ids
// (28 bytes), integers and legacy ids, so that making or copying one allocates nothing. A
// longer envelope lives in one reference-counted block that copies share. Because of the
// inline form, a view or span taken from an id points into the id itself: it stays valid
// while that id lives unmoved, not across a move of it (into a container, a struct, a lambda).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cbor/error.h"
#include "tlv/types.h"
#include "types/value/value.h"

namespace zelto::cbor {
class Reader;
}  // namespace zelto::cbor

namespace zelto::types {

namespace document_id {

inline constexpr std::size_t kCborLimit = 256;

struct Error {
  enum class Kind : std::uint8_t { SerializedFormOverLimit, CBORDeserializationError, CBORSerializationError, InvalidCBORError };
  Kind kind = Kind::InvalidCBORError;
  std::size_t limit = 0;
  std::size_t provided_len = 0;
  cbor::Error cbor;     // the two CBOR variants
  std::string message;  // InvalidCBORError

  static Error over_limit(std::size_t limit, std::size_t len) { return {Kind::SerializedFormOverLimit, limit, len, {}, {}}; }
  static Error deserialization(cbor::Error e) { return {Kind::CBORDeserializationError, 0, 0, std::move(e), {}}; }
  static Error serialization(cbor::Error e) { return {Kind::CBORSerializationError, 0, 0, std::move(e), {}}; }
  static Error invalid_cbor(std::string m) { return {Kind::InvalidCBORError, 0, 0, {}, std::move(m)}; }

  std::string to_string() const;
  std::string debug() const;
  friend bool operator==(const Error&, const Error&) = default;
};

// The refusal text of the canonical walk for these bytes, or nothing when they pass.
std::optional<std::string_view> canonical_refusal(std::span<const std::uint8_t> cbor);

}  // namespace document_id

// The view conversion's failure: the envelope's decoding error text, "DocumentId was not TLV
// wrapped CBOR", or a description of invalid content.
struct DocumentIdViewError {
  std::string message;
  friend bool operator==(const DocumentIdViewError&, const DocumentIdViewError&) = default;
};

inline constexpr std::string_view kNotTlvWrapped = "DocumentId was not TLV wrapped CBOR";

class DocumentId;

class DocumentIdView {
 public:
  // Validates the whole id: header, type tag, value length, and the content (canonical CBOR
  // that reads as a Value, or a legacy id with nanoseconds below 1e9).
  static std::expected<DocumentIdView, DocumentIdViewError> from_bytes(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  tlv::TypeTag tag() const;
  std::span<const std::uint8_t> value_bytes() const;
  // The CBOR of a tag-35 id (a caller error on another tag).
  std::span<const std::uint8_t> as_cbor_bytes() const;

  Value to_value() const;
  // The id as query text: tag 35 as compact JSON (or the bare string when asked and the id
  // is a string); tag 36 as "[label, nanos]".
  std::string to_query_compatible(bool bare_strings) const;
  std::string to_string() const { return to_query_compatible(false); }
  std::string debug() const { return "DocumentIdView(" + to_string() + ")"; }
  DocumentId to_owned() const;

 private:
  explicit DocumentIdView(std::span<const std::uint8_t> b) : bytes_(b) {}
  friend class DocumentId;
  std::span<const std::uint8_t> bytes_;
};

class DocumentId {
 public:
  // Envelopes up to this length are held in place; sizeof(DocumentId) is one byte more.
  static constexpr std::size_t kInlineCapacity = 31;

  // A fresh id: an ObjectId as 24 lower-case hexadecimal digits.
  DocumentId();
  DocumentId(const DocumentId& o) noexcept : len_(o.len_) {
    std::memcpy(rep_, o.rep_, sizeof rep_);
    if (len_ == kShared) shared()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  // A moved-from id is empty (no bytes), as it always was.
  DocumentId(DocumentId&& o) noexcept : len_(o.len_) {
    std::memcpy(rep_, o.rep_, sizeof rep_);
    o.len_ = 0;
  }
  DocumentId& operator=(const DocumentId& o) noexcept {
    if (this != &o) {
      if (o.len_ == kShared) o.shared()->refs.fetch_add(1, std::memory_order_relaxed);
      release();
      std::memcpy(rep_, o.rep_, sizeof rep_);
      len_ = o.len_;
    }
    return *this;
  }
  DocumentId& operator=(DocumentId&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(rep_, o.rep_, sizeof rep_);
      len_ = o.len_;
      o.len_ = 0;
    }
    return *this;
  }
  ~DocumentId() { release(); }

  static std::expected<DocumentId, document_id::Error> try_from_value(const Value& v);
  static std::expected<DocumentId, document_id::Error> try_from_untrusted_str(std::string_view text);
  static std::expected<DocumentId, document_id::Error> try_from_untrusted_cbor(std::span<const std::uint8_t> cbor);
  // The caller guarantees at most 254 bytes.
  static DocumentId from_trusted_str(std::string_view text);
  // The caller guarantees a valid id's canonical CBOR.
  static DocumentId from_trusted_cbor(std::span<const std::uint8_t> cbor);
  // The caller guarantees a complete, valid envelope (as the view conversion accepts).
  static DocumentId from_tlv_unchecked(std::span<const std::uint8_t> tlv_bytes);
  // Legacy form; nanoseconds of 1e9 or more break the caller's contract.
  static DocumentId from_label_and_nanos(std::uint64_t label, std::uint32_t nanos);
  // Validating entry for bytes from peers and storage.
  static std::expected<DocumentId, DocumentIdViewError> from_untrusted_tlv(std::span<const std::uint8_t> tlv_bytes);

  std::span<const std::uint8_t> bytes() const {
    if (len_ == kShared) {
      const Shared* s = shared();
      return {s->data(), s->size};
    }
    return {rep_, len_};
  }
  DocumentIdView view() const { return DocumentIdView(bytes()); }
  Value to_value() const { return view().to_value(); }
  std::string to_query_compatible(bool bare_strings) const { return view().to_query_compatible(bare_strings); }
  // "<empty>" for an empty buffer, else the query text with strings quoted.
  std::string to_string() const;
  std::string debug() const { return "DocumentId(" + to_string() + ")"; }

  // Reading from a sequence of byte values (CBOR array or byte string), validated.
  static std::expected<DocumentId, cbor::Error> read_cbor(cbor::Reader& r);

  friend bool operator==(const DocumentId& a, const DocumentId& b) { return std::ranges::equal(a.bytes(), b.bytes()); }
  friend std::strong_ordering operator<=>(const DocumentId& a, const DocumentId& b);

 private:
  // The block of a long envelope: its copies' count, its length, then its bytes.
  struct Shared {
    std::atomic<std::size_t> refs;
    std::size_t size;
    const std::uint8_t* data() const { return reinterpret_cast<const std::uint8_t*>(this + 1); }
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  };
  static constexpr std::uint8_t kShared = 0xff;
  static_assert(kInlineCapacity < kShared);

  struct Uninitialized {};
  explicit DocumentId(Uninitialized) noexcept {}
  // Makes this empty id one of `n` bytes, to be written at the returned pointer before the
  // id is moved.
  std::uint8_t* allocate(std::size_t n);
  static DocumentId wrap(tlv::TypeTag tag, std::span<const std::uint8_t> value);

  Shared* shared() const {
    Shared* s;
    std::memcpy(&s, rep_, sizeof s);
    return s;
  }
  void release() noexcept {
    if (len_ == kShared) drop(shared());
  }
  static void drop(Shared* s) noexcept;

  alignas(Shared*) std::uint8_t rep_[kInlineCapacity];
  std::uint8_t len_ = 0;  // kShared when rep_ holds the block's address
};

static_assert(sizeof(DocumentId) == DocumentId::kInlineCapacity + 1);

std::ostream& operator<<(std::ostream& os, const DocumentId& id);

}  // namespace zelto::types
