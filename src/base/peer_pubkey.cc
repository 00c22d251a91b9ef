/*
 * Gives a key its text and CBOR forms, and compares, orders and hashes it by content. All of these
 * read through `bytes()`, so a default-constructed key with no buffer behaves just like one built
 * from an empty span.
 */
#include "base/peer_pubkey.h"

#include <algorithm>
#include <cstring>

#include "base/base64url.h"
#include "cbor/reader.h"
#include "cbor/writer.h"

namespace zelto::base {

PeerPubkey::PeerPubkey(std::span<const std::uint8_t> bytes)
    : bytes_(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end())) {}

std::string PeerPubkey::to_string() const { return "pk" + base64url_encode(bytes()); }

std::string PeerPubkey::prefix_string() const {
  std::string s = to_string();
  // 17 is "pk" plus 15 symbols: an 11-byte key fits whole, while a 12-byte key has 18 characters
  // and loses one. Different keys can therefore share a prefix.
  if (s.size() > 17) s.resize(17);
  return s;
}

std::optional<PeerPubkey> PeerPubkey::parse(std::string_view text) {
  if (!text.starts_with("pk")) return std::nullopt;
  // The decoder's error detail is dropped. "pk" alone decodes to no bytes and yields the empty
  // key, not nullopt.
  auto decoded = base64url_decode(text.substr(2));
  if (!decoded) return std::nullopt;
  return PeerPubkey(*decoded);
}

void PeerPubkey::write_cbor(cbor::Writer& w) const { w.bytes(bytes()); }

std::expected<PeerPubkey, cbor::Error> PeerPubkey::read_cbor(cbor::Reader& r) {
  auto item = r.next();
  if (!item) return std::unexpected(item.error());
  if (item->type == cbor::Type::Bytes) return PeerPubkey(item->bytes());
  if (item->type != cbor::Type::Array) return std::unexpected(cbor::invalid_type(cbor::describe(*item), "byte array"));
  // A declared count is not trusted beyond what the input can still hold (one byte per element).
  std::vector<std::uint8_t> out;
  if (!item->indefinite) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(item->arg, r.remaining())));
  // The loop runs until an End item for counted and indefinite arrays alike; the declared count
  // only sizes the reservation.
  for (;;) {
    auto e = r.next();
    if (!e) return std::unexpected(e.error());
    if (e->type == cbor::Type::End) break;
    // The range check keeps the narrowing cast below lossless; 256 is refused instead of wrapping
    // to 0.
    if (e->type != cbor::Type::Unsigned || e->arg > 255) {
      return std::unexpected(cbor::invalid_value(cbor::describe(*e), "u8"));
    }
    out.push_back(static_cast<std::uint8_t>(e->arg));
  }
  return PeerPubkey(out);
}

bool operator==(const PeerPubkey& a, const PeerPubkey& b) {
  auto x = a.bytes(), y = b.bytes();
  return std::ranges::equal(x, y);
}

std::strong_ordering operator<=>(const PeerPubkey& a, const PeerPubkey& b) {
  auto x = a.bytes(), y = b.bytes();
  // Bytes compare as unsigned values, and a key that is a prefix of another sorts before it.
  return std::lexicographical_compare_three_way(x.begin(), x.end(), y.begin(), y.end());
}

std::ostream& operator<<(std::ostream& os, const PeerPubkey& k) { return os << k.to_string(); }

}  // namespace zelto::base

std::size_t std::hash<zelto::base::PeerPubkey>::operator()(const zelto::base::PeerPubkey& k) const noexcept {
  auto b = k.bytes();
  // Hashes the same bytes that operator== compares, so equal keys in separate buffers hash alike,
  // as unordered containers require.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
