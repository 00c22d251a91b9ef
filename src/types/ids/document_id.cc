#include "types/ids/document_id.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "cbor/head.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "text_utils/utf8.h"
#include "logging/panic.h"
#include "tlv/envelope.h"
#include "types/debug_text.h"
#include "types/ids/oid.h"
#include "types/value/value_cbor.h"
#include "types/value/value_json.h"

namespace zelto::types {

namespace document_id {

std::string Error::to_string() const {
  switch (kind) {
    case Kind::SerializedFormOverLimit:
      return "Serialized document ID is too large. Limit is " + std::to_string(limit) +
             " bytes, provided document ID when serialized is " + std::to_string(provided_len) + " bytes.";
    case Kind::CBORDeserializationError:
    case Kind::CBORSerializationError:
      return cbor.message;
    case Kind::InvalidCBORError:
      return "Invalid value in document ID. " + message;
  }
  return {};
}

std::string Error::debug() const {
  switch (kind) {
    case Kind::SerializedFormOverLimit:
      return "SerializedFormOverLimit { limit: " + std::to_string(limit) + ", provided_len: " + std::to_string(provided_len) + " }";
    case Kind::CBORDeserializationError: return "CBORDeserializationError(" + cbor.debug_string() + ")";
    case Kind::CBORSerializationError: return "CBORSerializationError(" + cbor.debug_string() + ")";
    case Kind::InvalidCBORError: return "InvalidCBORError { message: " + debug_quote(message) + " }";
  }
  return {};
}

std::optional<std::string_view> canonical_refusal(std::span<const std::uint8_t> c) {
  std::size_t i = 0;
  auto skip = [&](std::size_t n) -> bool {
    if (c.size() - i < n) return false;
    i += n;
    return true;
  };
  while (i < c.size()) {
    std::uint8_t b = c[i++];
    std::uint8_t major = b >> 5, info = b & 31;
    if (b == 0x5f) return "Indefinite byte strings are not valid in canonical CBOR.";
    if (b == 0x7f) return "Indefinite text strings are not valid in canonical CBOR.";
    if (b == 0x9f) return "Indefinite arrays are not valid in canonical CBOR.";
    if (b == 0xbf) return "Indefinite maps are not valid in canonical CBOR.";
    if (b >= 0xc0 && b <= 0xdb) return "Tags are not supported in document IDs.";
    if (b == 0xf7) return "An undefined value is not supported in document IDs.";
    if (b == 0xff) return "CBOR stop codes should not appear in document IDs.";
    if ((b >= 0xe0 && b <= 0xf3) || (b >= 0xf8 && b <= 0xfe)) return "Floats are not supported in document IDs.";
    if (b >= 0xf4 && b <= 0xf6) continue;
    if (info < 24) {
      if ((major == 2 || major == 3) && !skip(info)) return "Invalid CBOR";
      continue;
    }
    if (info > 27) return "Invalid CBOR";
    std::size_t arg_len = std::size_t{1} << (info - 24);
    switch (major) {
      case 0:
      case 1:
        if (!skip(arg_len)) return "Invalid CBOR";
        break;
      case 2:
      case 3:
      case 4:
      case 5:
        if (info != 24) return "Invalid CBOR. This will exceed the document ID limit.";
        if (i >= c.size()) return "Invalid CBOR";
        {
          std::size_t n = c[i++];
          if ((major == 2 || major == 3) && !skip(n)) return "Invalid CBOR";
        }
        break;
      default:
        return "Invalid CBOR";
    }
  }
  return std::nullopt;
}

}  // namespace document_id

namespace {

[[noreturn]] void broken(const std::string& what) {
  zelto::panic(what);
}

// True when the bytes are one item that the full check below accepts, judged from the bytes
// alone: heads in their shortest form, UTF-8 text, integers a value holds, and nothing but
// strings, integers, booleans, null and arrays of them. That is what ids are made of; anything
// else (maps, floats, a fault) is left to the full check, which gives the precise refusal.
bool plainly_canonical(std::span<const std::uint8_t> c) {
  // Arrays add their elements to the items still to read, so no stack is needed; the nesting
  // is at most the number of arrays, kept well inside the value reader's depth budget.
  constexpr int kMaxArrays = 64;
  std::size_t i = 0;
  std::uint64_t pending = 1;
  int arrays = 0;
  while (pending > 0) {
    if (i >= c.size()) return false;
    const std::uint8_t b = c[i++];
    --pending;
    if (b >= 0xf4 && b <= 0xf6) continue;
    const std::uint8_t major = b >> 5, info = b & 31;
    if (major > 4 || info > 27) return false;
    std::uint64_t arg = info;
    if (info >= 24) {
      const std::size_t n = std::size_t{1} << (info - 24);
      if (c.size() - i < n) return false;
      arg = 0;
      for (std::size_t k = 0; k < n; ++k) arg = (arg << 8) | c[i + k];
      i += n;
      const std::uint64_t floor = info == 24 ? 24 : info == 25 ? 0x100 : info == 26 ? 0x10000 : 0x100000000ull;
      if (arg < floor) return false;
      if (major >= 2 && info != 24) return false;
    }
    switch (major) {
      case 1:
        if (arg >= (std::uint64_t{1} << 63)) return false;
        break;
      case 2:
      case 3:
        if (arg > c.size() - i) return false;
        if (major == 3) {
          // Ids are nearly always ASCII, which needs no call to the full UTF-8 check.
          const auto text = c.subspan(i, static_cast<std::size_t>(arg));
          std::uint8_t high = 0;
          for (auto b : text) high |= b;
          if (high >= 0x80 && text_utils::utf8_valid_up_to(text) != arg) return false;
        }
        i += static_cast<std::size_t>(arg);
        break;
      case 4:
        if (++arrays > kMaxArrays || arg > c.size() - i) return false;
        pending += arg;
        break;
      default:
        break;
    }
  }
  return i == c.size();
}

std::expected<void, DocumentIdViewError> check_content(tlv::TypeTag tag, std::span<const std::uint8_t> value) {
  if (tag == tlv::TypeTag::ZeltoDocumentIdTAI64) {
    if (value.size() != 12) return std::unexpected(DocumentIdViewError{"Legacy DocumentId must hold 12 bytes"});
    std::uint32_t nanos = (std::uint32_t{value[8]} << 24) | (std::uint32_t{value[9]} << 16) | (std::uint32_t{value[10]} << 8) | value[11];
    if (nanos >= 1000000000u) return std::unexpected(DocumentIdViewError{"Legacy DocumentId nanoseconds out of range"});
    return {};
  }
  if (value.size() > document_id::kCborLimit) return std::unexpected(DocumentIdViewError{"DocumentId CBOR is too large"});
  if (plainly_canonical(value)) return {};
  if (auto refusal = document_id::canonical_refusal(value)) {
    return std::unexpected(DocumentIdViewError{"Invalid DocumentId CBOR: " + std::string(*refusal)});
  }
  auto v = Value::from_cbor_bytes(value);
  if (!v) return std::unexpected(DocumentIdViewError{"Invalid DocumentId CBOR: " + v.error().message});
  // Only the canonical form keeps equal ids byte-identical.
  auto again = to_cbor_bytes(*v);
  if (!std::ranges::equal(again, value)) return std::unexpected(DocumentIdViewError{"DocumentId CBOR is not canonical"});
  return {};
}

}  // namespace

// ---- View ------------------------------------------------------------------------------

namespace {

// Nearly every id's envelope is two one-byte numbers: its one type tag, then a value length
// below 128 that matches the bytes. Such an envelope is canonical as it stands.
constexpr std::uint8_t one_byte_tag(tlv::TypeTag t) {
  return static_cast<std::uint8_t>((tlv::types::to_u64(t) << 2) | 1);  // the entry tag * 2 (no more), then BEV64's marker
}
constexpr std::uint8_t kOneByteCbor = one_byte_tag(tlv::TypeTag::ZeltoDocumentIdCBORV1);
constexpr std::uint8_t kOneByteLegacy = one_byte_tag(tlv::TypeTag::ZeltoDocumentIdTAI64);

// The tag of an envelope of two one-byte numbers (as above) around the rest of `bytes`.
std::optional<tlv::TypeTag> one_byte_envelope(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || (bytes[1] & 1) == 0 || std::size_t{bytes[1]} >> 1 != bytes.size() - 2) return std::nullopt;
  if (bytes[0] == kOneByteCbor) return tlv::TypeTag::ZeltoDocumentIdCBORV1;
  if (bytes[0] == kOneByteLegacy) return tlv::TypeTag::ZeltoDocumentIdTAI64;
  return std::nullopt;
}

struct EnvelopeParts {
  tlv::TypeTag tag;
  std::span<const std::uint8_t> value;
};

// The tag and value of a valid id's bytes. (Every row a read returns converts its id, some
// twice: the envelope is read once, and without the header decoder where it is the short one.)
EnvelopeParts parts_of(std::span<const std::uint8_t> bytes) {
  if (auto tag = one_byte_envelope(bytes)) return {*tag, bytes.subspan(2)};
  auto h = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(bytes);
  if (!h) broken("DocumentId should have TLV bytes inside");
  return {h->first.type_tags.front(), bytes.subspan(h->second)};
}

}  // namespace

std::expected<DocumentIdView, DocumentIdViewError> DocumentIdView::from_bytes(std::span<const std::uint8_t> bytes) {
  // The short envelope leaves only the content to check; any other is read in full below.
  if (auto tag = one_byte_envelope(bytes)) {
    if (auto ok = check_content(*tag, bytes.subspan(2)); !ok) return std::unexpected(ok.error());
    return DocumentIdView(bytes);
  }
  auto h = tlv::decode_header<tlv::SemanticTag, tlv::TypeTag>(bytes);
  if (!h) return std::unexpected(DocumentIdViewError{h.error().message()});
  const auto& [hdr, hlen] = *h;
  tlv::TypeTag tag = hdr.type_tags.front();
  if (tag != tlv::TypeTag::ZeltoDocumentIdCBORV1 && tag != tlv::TypeTag::ZeltoDocumentIdTAI64) {
    return std::unexpected(DocumentIdViewError{std::string(kNotTlvWrapped)});
  }
  if (hdr.semantic_tag || hdr.type_tags.size() != 1 || hdr.encoded_len() != hlen) {
    return std::unexpected(DocumentIdViewError{"DocumentId envelope is not canonical"});
  }
  if (hdr.value_length != bytes.size() - hlen) {
    return std::unexpected(DocumentIdViewError{"DocumentId length does not match its envelope"});
  }
  if (auto ok = check_content(tag, bytes.subspan(hlen)); !ok) return std::unexpected(ok.error());
  return DocumentIdView(bytes);
}

tlv::TypeTag DocumentIdView::tag() const { return parts_of(bytes_).tag; }

std::span<const std::uint8_t> DocumentIdView::value_bytes() const { return parts_of(bytes_).value; }

std::span<const std::uint8_t> DocumentIdView::as_cbor_bytes() const {
  const auto [t, value] = parts_of(bytes_);
  if (t != tlv::TypeTag::ZeltoDocumentIdCBORV1) broken("as_cbor_bytes called on a legacy DocumentId");
  return value;
}

namespace {

// The text of an id whose CBOR is one definite UTF-8 text string and nothing after it, as the
// general reader would decode it; nothing for any other shape. Most ids are texts, and a sort or
// a merge of a bulk's rows makes a value of each id more than once.
std::optional<std::string_view> plain_text_id(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  cbor::Head h{};
  if (!cbor::read_definite_head(p, end, h) || h.major != 3 || h.arg != static_cast<std::size_t>(end - p)) {
    return std::nullopt;
  }
  std::string_view text(reinterpret_cast<const char*>(p), static_cast<std::size_t>(h.arg));
  if (!text_utils::is_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

Value DocumentIdView::to_value() const {
  const auto [t, value] = parts_of(bytes_);
  if (t == tlv::TypeTag::ZeltoDocumentIdCBORV1) {
    if (auto text = plain_text_id(value)) return Value(*text);
    auto v = Value::from_cbor_bytes(value);
    if (!v) broken("Document ID CBOR should be valid for a Value");
    return std::move(*v);
  }
  if (t == tlv::TypeTag::ZeltoDocumentIdTAI64 && value.size() >= 12) {
    std::uint64_t label = 0;
    for (int i = 0; i < 8; ++i) label = (label << 8) | value[static_cast<std::size_t>(i)];
    std::uint32_t nanos = 0;
    for (int i = 8; i < 12; ++i) nanos = (nanos << 8) | value[static_cast<std::size_t>(i)];
    return Value(Value::Array{Value::u64(label), Value::u64(nanos)});
  }
  broken("Unknown DocumentId tag " + tlv::types::debug(t));
}

std::string DocumentIdView::to_query_compatible(bool bare_strings) const {
  tlv::TypeTag t = tag();
  if (t == tlv::TypeTag::ZeltoDocumentIdTAI64) {
    auto v = to_value();
    const auto& a = v.array_ref();
    return "[" + std::to_string(*a[0].if_u64()) + ", " + std::to_string(*a[1].if_u64()) + "]";
  }
  if (t != tlv::TypeTag::ZeltoDocumentIdCBORV1) broken("Unknown Id type " + tlv::types::debug(t));
  Value v = to_value();
  if (bare_strings && v.is_string()) return v.string_ref();
  return to_json_string(v);
}

DocumentId DocumentIdView::to_owned() const { return DocumentId::from_tlv_unchecked(bytes_); }

// ---- Owned id --------------------------------------------------------------------------

std::uint8_t* DocumentId::allocate(std::size_t n) {
  if (n <= kInlineCapacity) {
    len_ = static_cast<std::uint8_t>(n);
    return rep_;
  }
  auto* s = static_cast<Shared*>(::operator new(sizeof(Shared) + n));
  ::new (s) Shared{{1}, n};
  std::memcpy(rep_, &s, sizeof s);
  len_ = kShared;
  return s->data();
}

void DocumentId::drop(Shared* s) noexcept {
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  s->~Shared();
  ::operator delete(s);
}

namespace {

// The envelope of `value_len` bytes of one type tag: a header of at most kHeaderScratch bytes.
std::span<std::uint8_t> envelope_header(tlv::TypeTag tag, std::size_t value_len, std::span<std::uint8_t, tlv::kHeaderScratch> scratch) {
  return tlv::encode_into(tlv::Header(std::nullopt, {tag}, value_len), std::span<std::uint8_t>(scratch)).first;
}

}  // namespace

DocumentId DocumentId::wrap(tlv::TypeTag tag, std::span<const std::uint8_t> value) {
  std::uint8_t scratch[tlv::kHeaderScratch];
  const auto header = envelope_header(tag, value.size(), scratch);
  DocumentId id{Uninitialized{}};
  std::uint8_t* out = id.allocate(header.size() + value.size());
  std::memcpy(out, header.data(), header.size());
  if (!value.empty()) std::memcpy(out + header.size(), value.data(), value.size());
  return id;
}

DocumentId::DocumentId() : DocumentId(from_trusted_str(ObjectId::new_id().to_hex())) {}

std::expected<DocumentId, document_id::Error> DocumentId::try_from_value(const Value& v) {
  // Strings and integers, what nearly every id is, are written straight into the id; their
  // CBOR is a head (and the text), canonical by construction.
  if (const std::string* text = v.if_string()) {
    std::uint8_t head[cbor::kMaxHeadLen];
    const std::size_t cbor_len = cbor::encode_head(head, cbor::Major::Text, text->size()) + text->size();
    if (cbor_len > document_id::kCborLimit) {
      return std::unexpected(document_id::Error::over_limit(document_id::kCborLimit, cbor_len));
    }
    return from_trusted_str(*text);
  }
  if (v.is_u64() || v.is_i64()) {
    std::uint8_t head[cbor::kMaxHeadLen];
    std::size_t n = 0;
    if (const std::uint64_t* u = v.if_u64()) {
      n = cbor::encode_head(head, cbor::Major::Unsigned, *u);
    } else if (const std::int64_t i = *v.if_i64(); i >= 0) {
      n = cbor::encode_head(head, cbor::Major::Unsigned, static_cast<std::uint64_t>(i));
    } else {
      n = cbor::encode_head(head, cbor::Major::Negative, static_cast<std::uint64_t>(-(i + 1)));
    }
    return wrap(tlv::TypeTag::ZeltoDocumentIdCBORV1, std::span<const std::uint8_t>(head, n));
  }
  std::vector<std::uint8_t> out;
  out.reserve(64);
  {
    cbor::Writer w(out);
    write_cbor(w, v);
  }
  if (out.size() > document_id::kCborLimit) return std::unexpected(document_id::Error::over_limit(document_id::kCborLimit, out.size()));
  if (auto refusal = document_id::canonical_refusal(out)) return std::unexpected(document_id::Error::invalid_cbor(std::string(*refusal)));
  return wrap(tlv::TypeTag::ZeltoDocumentIdCBORV1, out);
}

std::expected<DocumentId, document_id::Error> DocumentId::try_from_untrusted_str(std::string_view text) {
  // An id is a CBOR text string, so its bytes must be UTF-8: refused with the error the
  // validating reader would give for the id made from them.
  if (const std::size_t valid = text_utils::utf8_valid_up_to(text); valid != text.size()) {
    std::vector<std::uint8_t> head;
    cbor::append_head(head, cbor::Major::Text, text.size());
    return std::unexpected(
        document_id::Error::deserialization(cbor::syntax_error(cbor::ErrorKind::InvalidUtf8, head.size() + valid)));
  }
  if (text.size() <= 254) return from_trusted_str(text);
  return try_from_value(Value(text));
}

std::expected<DocumentId, document_id::Error> DocumentId::try_from_untrusted_cbor(std::span<const std::uint8_t> cbor) {
  auto v = Value::from_cbor_bytes(cbor);
  if (!v) return std::unexpected(document_id::Error::deserialization(v.error()));
  return try_from_value(*v);
}

DocumentId DocumentId::from_trusted_str(std::string_view text) {
  std::uint8_t head[cbor::kMaxHeadLen];
  const std::size_t head_len = cbor::encode_head(head, cbor::Major::Text, text.size());
  std::uint8_t scratch[tlv::kHeaderScratch];
  const auto header = envelope_header(tlv::TypeTag::ZeltoDocumentIdCBORV1, head_len + text.size(), scratch);
  DocumentId id{Uninitialized{}};
  std::uint8_t* out = id.allocate(header.size() + head_len + text.size());
  std::memcpy(out, header.data(), header.size());
  std::memcpy(out + header.size(), head, head_len);
  if (!text.empty()) std::memcpy(out + header.size() + head_len, text.data(), text.size());
  return id;
}

DocumentId DocumentId::from_trusted_cbor(std::span<const std::uint8_t> cbor) {
  return wrap(tlv::TypeTag::ZeltoDocumentIdCBORV1, cbor);
}

DocumentId DocumentId::from_tlv_unchecked(std::span<const std::uint8_t> tlv_bytes) {
  DocumentId id{Uninitialized{}};
  std::uint8_t* out = id.allocate(tlv_bytes.size());
  if (!tlv_bytes.empty()) std::memcpy(out, tlv_bytes.data(), tlv_bytes.size());
  return id;
}

DocumentId DocumentId::from_label_and_nanos(std::uint64_t label, std::uint32_t nanos) {
  if (nanos >= 1000000000u) broken("nanos out of range: " + std::to_string(nanos));
  std::uint8_t v[12];
  for (int i = 0; i < 8; ++i) v[i] = static_cast<std::uint8_t>(label >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) v[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return wrap(tlv::TypeTag::ZeltoDocumentIdTAI64, v);
}

std::expected<DocumentId, DocumentIdViewError> DocumentId::from_untrusted_tlv(std::span<const std::uint8_t> tlv_bytes) {
  auto v = DocumentIdView::from_bytes(tlv_bytes);
  if (!v) return std::unexpected(v.error());
  return v->to_owned();
}

std::string DocumentId::to_string() const {
  if (bytes().empty()) return "<empty>";
  return to_query_compatible(false);
}

std::expected<DocumentId, cbor::Error> DocumentId::read_cbor(cbor::Reader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  std::vector<std::uint8_t> bytes;
  if (item->type == cbor::Type::Bytes) {
    bytes = item->bytes();
  } else if (item->type == cbor::Type::Array) {
    if (!item->indefinite) bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(item->arg, r.remaining())));
    for (;;) {
      auto e = r.next();
      if (!e) return std::unexpected(e.error());
      if (e->type == cbor::Type::End) break;
      if (e->type != cbor::Type::Unsigned || e->arg > 255) return std::unexpected(cbor::invalid_value(cbor::describe(*e), "u8"));
      bytes.push_back(static_cast<std::uint8_t>(e->arg));
    }
  } else {
    return std::unexpected(cbor::invalid_type(cbor::describe(*item), "byte array"));
  }
  auto id = from_untrusted_tlv(bytes);
  if (!id) return std::unexpected(cbor::custom(id.error().message));
  return std::move(*id);
}

std::strong_ordering operator<=>(const DocumentId& a, const DocumentId& b) {
  auto x = a.bytes(), y = b.bytes();
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::ostream& operator<<(std::ostream& os, const DocumentId& id) { return os << id.to_string(); }

}  // namespace zelto::types
