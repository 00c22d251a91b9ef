#pragma once
// The layout version of a session's metadata table, stored as a CBOR text ("V4" ... "V27") under
// ["documents_meta_version"] in the backend's "__meta" table. A text that names no layout this
// build knows (an old one never released, or one of a newer build) is kept as Unknown, which
// sorts after every named layout.
#include <array>
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "cbor/codec.h"

namespace zelto::sync_docs::metadata::compat {

class Version {
 public:
  enum class Tag : std::uint8_t {
    V4, V5, V7, V8, V9, V10, V11, V12, V13, V14, V15, V16, V17, V18, V19, V20, V24, V25, V26, V27, Unknown
  };
  static constexpr std::size_t kNamedCount = 20;

  constexpr Version(Tag tag = Tag::V27) : tag_(tag) {}  // NOLINT: a tag is a version
  static Version unknown(std::string text) {
    Version v(Tag::Unknown);
    v.text_ = std::move(text);
    return v;
  }
  static constexpr Version latest() { return Version(Tag::V27); }
  // The 20 named layouts in order.
  static const std::array<Version, kNamedCount>& iter();
  // The named layout of this text, else Unknown holding it.
  static Version from_text(std::string_view text);

  Tag tag() const noexcept { return tag_; }
  std::size_t index() const noexcept { return static_cast<std::size_t>(tag_); }
  bool is_unknown() const noexcept { return tag_ == Tag::Unknown; }
  // The stored text: the variant name, or the unknown text as it was.
  std::string text() const;
  // "V27", or Unknown("V3").
  std::string debug() const;

  friend bool operator==(const Version& a, const Version& b) noexcept { return a.tag_ == b.tag_ && a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) noexcept {
    if (auto c = a.tag_ <=> b.tag_; c != 0) return c;
    return a.text_ <=> b.text_;
  }

 private:
  Tag tag_;
  std::string text_;  // Unknown only
};

// A text only: any other item fails with "data did not match any variant of untagged enum Version".
void cbor_encode(cbor::Writer& w, const Version& v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Version& v);

}  // namespace zelto::sync_docs::metadata::compat
