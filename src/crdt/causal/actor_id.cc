/*
 * Builds, parses, orders, prints and serialises actor ids held as short inline TLV envelopes. The
 * factories encode site, epoch and an optional descriptor into a value and pass it to make_form,
 * which puts the header in front; decode reverses this by picking a layout from the primary type
 * tag. Stored bytes are accepted with only a length check, so every accessor that needs the
 * numbers goes through decode and must handle its empty result. The CBOR and JSON readers all end
 * in from_byte_string or from_legacy_int, and the writers refuse the empty id before they produce
 * any output.
 */
#include "crdt/causal/actor_id.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/base64url.h"
#include "bev64/bev64.h"
#include "cbor/codec.h"
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "logging/log.h"
#include "tlv/envelope.h"
#include "types/value/json_item.h"

namespace zelto::crdt {

namespace {

constexpr std::string_view kLogTarget = "zelto::crdt::actor_id";
constexpr std::string_view kExpectActorId = "an ActorId";

// Builds the envelope (no semantic tag, one type tag) in front of `value`.
ActorId make_form(tlv::TypeTag tag, std::span<const std::uint8_t> value) {
  tlv::Header h(std::nullopt, {tag}, value.size());
  // Room for the header and a value of up to kMaxLen bytes; the memcpy below does no length check
  // of its own, so a new form must keep its value within that.
  std::uint8_t buf[tlv::kHeaderScratch + ActorId::kMaxLen];
  auto [hdr, rest] = tlv::encode_into(h, std::span<std::uint8_t>(buf, sizeof buf));
  std::memcpy(rest.data(), value.data(), value.size());
  // Every form fits: the largest (descriptor form with both numbers at 2^64-1) is 21 bytes.
  auto id = ActorId::from_bytes(std::span<const std::uint8_t>(buf, hdr.size() + value.size()));
  // Dereferenced without a test: from_bytes gives nothing only above kMaxLen, so header and value
  // together must stay within 31 bytes for each form built here.
  return *id;
}

// Fills out from the last byte backwards, taking the low byte of v each time. With n = 4,
// 0x01020304 is stored as 01 02 03 04; bits of v above n bytes are dropped.
void put_be(std::uint8_t* out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

// Inverse of put_be. n may be at most 8, since earlier bytes would otherwise be shifted out of the
// result.
std::uint64_t get_be(const std::uint8_t* in, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | in[i];
  return v;
}

// Fallback text for ids that do not decode: decimal values, so the bytes 10 and 255 give "[10,
// 255]" and an empty span gives "[]".
std::string byte_list(std::span<const std::uint8_t> b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i != 0) s += ", ";
    s += std::to_string(b[i]);
  }
  s += ']';
  return s;
}

// Standard base64 without padding, through the URL-safe codec with the two alphabets swapped.
std::string base64_std_encode(std::span<const std::uint8_t> bytes) {
  std::string s = base::base64url_encode(bytes);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return s;
}

std::expected<std::vector<std::uint8_t>, std::string> base64_std_decode(std::string_view text) {
  std::string t(text);
  for (std::size_t i = 0; i < t.size(); ++i) {
    char& c = t[i];
    // The URL-safe characters must be refused before the swap, as the codec below would take them
    // as valid and one id would then have several accepted spellings. The swap keeps the length,
    // so i is also the position in the caller's text.
    if (c == '-' || c == '_') {
      return std::unexpected(
          base::Base64Error{base::Base64Error::Kind::InvalidByte, i, static_cast<std::uint8_t>(c)}.message());
    }
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  auto r = base::base64url_decode(t);
  if (!r) return std::unexpected(r.error().message());
  return std::move(*r);
}

}  // namespace

// The views point at string literals and so never dangle. The switch has no default; a value
// outside the enumerators, which the fixed underlying type can hold, falls through to "Unknown".
std::string_view descriptor_name(SpecialActorDescriptor d) noexcept {
  switch (d) {
    case SpecialActorDescriptor::None: return "None";
    case SpecialActorDescriptor::NonCanonicalDocumentIdRemoval: return "NonCanonicalDocumentIdRemoval";
    case SpecialActorDescriptor::RegisterType: return "RegisterType";
    case SpecialActorDescriptor::CounterType: return "CounterType";
    case SpecialActorDescriptor::AttachmentType: return "AttachmentType";
    case SpecialActorDescriptor::ApiServer: return "ApiServer";
    case SpecialActorDescriptor::ApiServerRegisterType: return "ApiServerRegisterType";
    case SpecialActorDescriptor::ApiServerCounterType: return "ApiServerCounterType";
    case SpecialActorDescriptor::ApiServerAttachmentType: return "ApiServerAttachmentType";
    case SpecialActorDescriptor::Connector: return "Connector";
    case SpecialActorDescriptor::ConnectorRegisterType: return "ConnectorRegisterType";
    case SpecialActorDescriptor::ConnectorCounterType: return "ConnectorCounterType";
    case SpecialActorDescriptor::ConnectorAttachmentType: return "ConnectorAttachmentType";
  }
  return "Unknown";
}

std::optional<SpecialActorDescriptor> descriptor_from_number(std::uint64_t n) noexcept {
  // Checked on the full 64-bit number, because the cast narrows to 8 bits: 258 would otherwise
  // turn into 2, RegisterType.
  if (n > 13 || n == 9) return std::nullopt;
  return static_cast<SpecialActorDescriptor>(n);
}

ActorId ActorId::from_siteid32_epoch64(std::uint32_t site_id, std::uint64_t epoch) noexcept {
  // Fixed layout, site in bytes 0 to 3 and epoch in bytes 4 to 11. decode requires exactly these
  // 12 bytes.
  std::uint8_t v[12];
  put_be(v, site_id, 4);
  put_be(v + 4, epoch, 8);
  return make_form(tlv::TypeTag::ZeltoActorSite32Epoch64, v);
}

ActorId ActorId::from_siteid64_epoch64(std::uint64_t site_id, std::uint64_t epoch) noexcept {
  std::uint8_t v[2 * bev64::kMaxLen];
  std::size_t n = bev64::encode(site_id, std::span<std::uint8_t>(v, bev64::kMaxLen));
  // BEV64 lengths vary, so the epoch starts right after the bytes the site took and no separator
  // is stored; decode finds the boundary from the length it consumed.
  n += bev64::encode(epoch, std::span<std::uint8_t>(v + n, bev64::kMaxLen));
  return make_form(tlv::TypeTag::ZeltoActorSite64Epoch64, std::span<const std::uint8_t>(v, n));
}

ActorId ActorId::from_siteid64_epoch64_special_descriptor(std::uint64_t site_id, std::uint64_t epoch,
                                                          std::optional<SpecialActorDescriptor> d) noexcept {
  std::uint8_t v[3 * bev64::kMaxLen];
  std::size_t n = bev64::encode(site_id, std::span<std::uint8_t>(v, bev64::kMaxLen));
  n += bev64::encode(epoch, std::span<std::uint8_t>(v + n, bev64::kMaxLen));
  // An absent descriptor and None both store 0 and give identical bytes. That id still differs
  // from the from_siteid64_epoch64 one for the same site and epoch, since equality compares the
  // envelope with its tag, though both decode to the same view.
  std::uint64_t num = d ? static_cast<std::uint64_t>(*d) : 0;
  n += bev64::encode(num, std::span<std::uint8_t>(v + n, bev64::kMaxLen));
  return make_form(tlv::TypeTag::ZeltoActorSite64Epoch64SpecialDescriptor, std::span<const std::uint8_t>(v, n));
}

std::optional<ActorId> ActorId::from_actor_id_special_descriptor(const ActorId& actor, SpecialActorDescriptor d) {
  auto dec = actor.decode();
  if (!dec) return std::nullopt;
  // A plain actor in any form, the 32-bit one included, is re-encoded in the descriptor form.
  if (!dec->descriptor) return from_siteid64_epoch64_special_descriptor(dec->site_id, dec->epoch, d);
  SpecialActorDescriptor e = *dec->descriptor;
  // Sorting the two numbers makes the combination independent of which side already held which
  // descriptor. e is never None here, because decode reports number 0 as no descriptor.
  auto lo = std::min(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(e));
  auto hi = std::max(static_cast<std::uint8_t>(d), static_cast<std::uint8_t>(e));
  constexpr auto kReg = static_cast<std::uint8_t>(SpecialActorDescriptor::RegisterType);
  constexpr auto kAtt = static_cast<std::uint8_t>(SpecialActorDescriptor::AttachmentType);
  if (lo >= kReg && lo <= kAtt) {
    // Relies on Register, Counter and Attachment being numbered consecutively and in the same
    // order in the plain, ApiServer and Connector groups. CounterType (3) with ApiServer (5) gives
    // offset 1 and 6 + 1 = 7, ApiServerCounterType; AttachmentType (4) with Connector (10) gives
    // offset 2 and 11 + 2 = 13, ConnectorAttachmentType. Renumbering the enum would break this
    // sum.
    std::uint8_t offset = lo - kReg;
    if (hi == static_cast<std::uint8_t>(SpecialActorDescriptor::ApiServer)) {
      return from_siteid64_epoch64_special_descriptor(
          dec->site_id, dec->epoch,
          static_cast<SpecialActorDescriptor>(static_cast<std::uint8_t>(SpecialActorDescriptor::ApiServerRegisterType) +
                                              offset));
    }
    if (hi == static_cast<std::uint8_t>(SpecialActorDescriptor::Connector)) {
      return from_siteid64_epoch64_special_descriptor(
          dec->site_id, dec->epoch,
          static_cast<SpecialActorDescriptor>(static_cast<std::uint8_t>(SpecialActorDescriptor::ConnectorRegisterType) +
                                              offset));
    }
  }
  ZLOG_DEBUG(kLogTarget, fmt::format("Attempting to create an ActorId from existing ActorId and special descriptor "
                                     "{} but existing ActorId already has a special descriptor Some({})",
                                     descriptor_name(d), descriptor_name(e)));
  return std::nullopt;
}

std::optional<ActorId> ActorId::from_bytes(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() > kMaxLen) return std::nullopt;
  ActorId a;
  // The copy goes into a freshly zeroed array, which keeps the tail past len_ zero as operator==
  // needs. An empty span is accepted and gives the empty id; the test avoids calling memcpy with a
  // null pointer.
  if (!bytes.empty()) std::memcpy(a.bytes_.data(), bytes.data(), bytes.size());
  a.len_ = static_cast<std::uint8_t>(bytes.size());
  return a;
}

// Nothing is cached, so the envelope is parsed on every call. Only a failure of the envelope
// itself is logged here; an unknown tag or a value that does not fit its form gives nothing
// without a message.
std::optional<DecodedActorId> ActorId::decode() const {
  if (len_ == 0) return std::nullopt;
  // The header rule (which first tag is a semantic tag) is the envelope's; an actor id is read
  // by its primary type tag.
  auto tlv = tlv::decode_lenient(as_ref());
  if (!tlv) {
    ZLOG_ERROR(kLogTarget, "Failed to decode ActorId", logging::field("error", tlv.error().message()));
    return std::nullopt;
  }
  auto primary = tlv->primary().validated();
  if (!primary) return std::nullopt;
  auto value = tlv->value.bytes();
  switch (*primary) {
    case tlv::TypeTag::ZeltoActorSite32Epoch64: {
      if (value.size() != 12) return std::nullopt;
      return DecodedActorId{get_be(value.data(), 4), get_be(value.data() + 4, 8), std::nullopt};
    }
    case tlv::TypeTag::ZeltoActorSite64Epoch64: {
      auto site = bev64::decode_slice(value);
      if (!site) return std::nullopt;
      // site->second is the number of bytes the site took, so the epoch is read from what follows.
      auto epoch = bev64::decode_slice(value.subspan(site->second));
      if (!epoch) return std::nullopt;
      return DecodedActorId{site->first, epoch->first, std::nullopt};
    }
    case tlv::TypeTag::ZeltoActorSite64Epoch64SpecialDescriptor: {
      auto site = bev64::decode_slice(value);
      if (!site) return std::nullopt;
      auto rest = value.subspan(site->second);
      auto epoch = bev64::decode_slice(rest);
      if (!epoch) return std::nullopt;
      auto num = bev64::decode_slice(rest.subspan(epoch->second));
      if (!num) return std::nullopt;
      auto d = descriptor_from_number(num->first);
      // An unassigned descriptor number makes the whole id undecodable, site and epoch included.
      if (!d) return std::nullopt;
      std::optional<SpecialActorDescriptor> desc;
      // Number 0 becomes an empty optional, so from_actor_id_special_descriptor treats such an id
      // as a plain actor.
      if (*d != SpecialActorDescriptor::None) desc = *d;
      return DecodedActorId{site->first, epoch->first, desc};
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::uint64_t> ActorId::site_id() const {
  if (auto d = decode()) return d->site_id;
  return std::nullopt;
}

// Leaves the descriptor out, so ids that differ only in descriptor or in envelope form print
// alike; debug shows the descriptor.
std::string ActorId::display() const {
  if (auto d = decode()) return fmt::format("E:{} S:{}", d->epoch, d->site_id);
  return byte_list(as_ref());
}

std::string ActorId::debug() const {
  if (auto d = decode()) {
    if (d->descriptor) return fmt::format("E:{} S:{} SD:{}", d->epoch, d->site_id, descriptor_name(*d->descriptor));
    return fmt::format("E:{} S:{}", d->epoch, d->site_id);
  }
  return byte_list(as_ref());
}

std::strong_ordering operator<=>(const ActorId& a, const ActorId& b) noexcept {
  // Compares the common prefix first and lets the length decide a tie: [1, 2] against [1, 2, 0]
  // has n = 2 and equal bytes, so the shorter one is less. The empty id sorts before all others.
  std::size_t n = std::min(a.len_, b.len_);
  if (n != 0) {
    int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.len_ <=> b.len_;
}

std::size_t ActorId::hash() const noexcept {
  // FNV-1a over the stored bytes.
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Stops at len_, which agrees with operator==: equal ids have the same length and the same bytes
  // before it.
  for (std::size_t i = 0; i < len_; ++i) {
    h ^= bytes_[i];
    h *= 0x100000001b3ull;
  }
  h ^= len_;
  return static_cast<std::size_t>(h);
}

std::ostream& operator<<(std::ostream& os, const ActorId& a) { return os << a.debug(); }

// ---- Record forms -----------------------------------------------------------------------------

cbor::Error empty_actor_id_error() { return cbor::custom(std::string(kEmptyActorIdMessage)); }

std::expected<void, cbor::Error> write_cbor(cbor::Writer& w, const ActorId& a) {
  // Tested before the writer is touched, so a refused id adds nothing to the output.
  if (a.empty()) return std::unexpected(empty_actor_id_error());
  w.bytes(a.as_ref());
  return {};
}

namespace {

// Copies the bytes into the id, so b need not outlive the call. A zero-length string is accepted
// and gives the empty id, which the writers then refuse.
std::expected<ActorId, cbor::Error> from_byte_string(std::span<const std::uint8_t> b) {
  auto a = ActorId::from_bytes(b);
  if (!a) return std::unexpected(cbor::custom(fmt::format("ActorId is too large, {} > {}", b.size(), ActorId::kMaxLen)));
  return *a;
}

std::expected<ActorId, cbor::Error> from_legacy_int(std::uint64_t n) {
  // 4294967295 is the largest number taken. The result is an ordinary 64-bit form with epoch 0, so
  // writing it back gives a byte string and not the integer.
  if (n > 0xFFFFFFFFull) return std::unexpected(cbor::custom("Can't deserialize ActorId from int > u32::max"));
  return ActorId::from_siteid64_epoch64(n, 0);
}

}  // namespace

std::expected<ActorId, cbor::Error> actor_id_from_text(std::string_view text) {
  auto bytes = base64_std_decode(text);
  if (!bytes) return std::unexpected(cbor::custom(bytes.error()));
  return from_byte_string(*bytes);
}

std::expected<ActorId, cbor::Error> read_actor_id(cbor::Reader& r, const cbor::Item& head) {
  switch (head.type) {
    case cbor::Type::Bytes: {
      // Declared outside the branch so that b stays valid when the bytes had to be copied out of
      // the item.
      std::vector<std::uint8_t> owned;
      std::span<const std::uint8_t> b;
      if (auto v = head.bytes_view()) {
        b = *v;
      } else {
        owned = head.bytes();
        b = owned;
      }
      return from_byte_string(b);
    }
    case cbor::Type::Text:
      return actor_id_from_text(head.text());
    case cbor::Type::Unsigned:
      return from_legacy_int(head.arg);
    default: {
      auto e = cbor::invalid_type(cbor::describe(head), kExpectActorId);
      // The type error is built first, but a failure while skipping the item's remainder takes its
      // place.
      if (auto s = r.skip_rest(head); !s) return std::unexpected(s.error());
      return std::unexpected(e);
    }
  }
}

std::expected<ActorId, cbor::Error> read_actor_id(cbor::Reader& r) {
  auto head = r.next();
  if (!head) return std::unexpected(head.error());
  // An End head is no value, so it gets its own error instead of reaching the type switch.
  if (head->type == cbor::Type::End) return std::unexpected(cbor::unexpected_end(*head));
  return read_actor_id(r, *head);
}

std::expected<std::string, cbor::Error> actor_id_json_text(const ActorId& a) {
  if (a.empty()) return std::unexpected(empty_actor_id_error());
  return base64_std_encode(a.as_ref());
}

std::expected<void, cbor::Error> append_json(std::string& out, const ActorId& a) {
  // The text is made before out is changed, so on error out is left as it was.
  auto t = actor_id_json_text(a);
  if (!t) return std::unexpected(t.error());
  out += '"';  // base64 text needs no escaping
  out += *t;
  out += '"';
  return {};
}

std::expected<boost::json::value, cbor::Error> to_json_value(const ActorId& a) {
  auto t = actor_id_json_text(a);
  if (!t) return std::unexpected(t.error());
  return boost::json::value(boost::json::string(*t));
}

std::expected<ActorId, cbor::Error> read_actor_id_json(const types::JsonItem& j) {
  if (auto* s = j.if_string()) return actor_id_from_text(*s);
  if (auto* u = std::get_if<std::uint64_t>(&j.v)) return from_legacy_int(*u);
  return std::unexpected(cbor::invalid_type(j.describe(), kExpectActorId));
}

std::expected<ActorId, cbor::Error> read_actor_id_json(const boost::json::value& j) {
  if (auto* s = j.if_string()) return actor_id_from_text(std::string_view(*s));
  if (auto* u = j.if_uint64()) return from_legacy_int(*u);
  // Boost.JSON parses integers that fit a signed 64-bit value as int64, so an ordinary site id
  // such as 7 arrives here and not as uint64. Negative numbers fall through to the type error.
  if (auto* i = j.if_int64(); i && *i >= 0) return from_legacy_int(static_cast<std::uint64_t>(*i));
  std::string what;
  // Strings, unsigned and non-negative integers have returned by now, so the int64 case describes
  // negative numbers only.
  switch (j.kind()) {
    case boost::json::kind::null: what = "null"; break;
    case boost::json::kind::bool_: what = fmt::format("boolean `{}`", j.get_bool()); break;
    case boost::json::kind::int64: what = fmt::format("integer `{}`", j.get_int64()); break;
    case boost::json::kind::double_: what = fmt::format("floating point `{}`", j.get_double()); break;
    case boost::json::kind::array: what = "sequence"; break;
    case boost::json::kind::object: what = "map"; break;
    default: what = "value"; break;
  }
  return std::unexpected(cbor::invalid_type(what, kExpectActorId));
}

}  // namespace zelto::crdt
