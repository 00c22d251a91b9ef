// PeerPubkey: a peer's public key as an immutable, shared byte buffer. Copies share the
// bytes. Any byte string is accepted here; curve and length checks belong to the identity
// code that uses the key.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cbor/error.h"

namespace zelto::cbor {
class Reader;
class Writer;
}  // namespace zelto::cbor

namespace zelto::base {

class PeerPubkey {
 public:
  // The empty key.
  PeerPubkey() = default;
  explicit PeerPubkey(std::span<const std::uint8_t> bytes);
  static PeerPubkey from_bytes(std::span<const std::uint8_t> bytes) { return PeerPubkey(bytes); }

  std::span<const std::uint8_t> bytes() const {
    if (!bytes_) return {};
    return *bytes_;
  }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }

  // "pk" followed by the key in unpadded base64url; also the debug text.
  std::string to_string() const;
  // The first 17 characters of to_string() (the whole text when shorter).
  std::string prefix_string() const;
  // The inverse of to_string(); nothing for any other text.
  static std::optional<PeerPubkey> parse(std::string_view text);

  // CBOR: one byte string. Reading also takes an array of byte values.
  void write_cbor(cbor::Writer& w) const;
  static std::expected<PeerPubkey, cbor::Error> read_cbor(cbor::Reader& r);

  friend bool operator==(const PeerPubkey& a, const PeerPubkey& b);
  friend std::strong_ordering operator<=>(const PeerPubkey& a, const PeerPubkey& b);

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

std::ostream& operator<<(std::ostream& os, const PeerPubkey& k);

// Display adapter: the 17-character prefix of a key's text form.
struct PeerPubkeyPrefix {
  const PeerPubkey& key;
  std::string to_string() const { return key.prefix_string(); }
};

}  // namespace zelto::base

template <>
struct std::hash<zelto::base::PeerPubkey> {
  std::size_t operator()(const zelto::base::PeerPubkey& k) const noexcept;
};
