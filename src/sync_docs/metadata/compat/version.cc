/*
 * Maps layout versions to their stored texts and back through one name table indexed by tag.
 * Decoding accepts any text, known or not, and encoding writes the same text again, so an
 * unrecognised version survives a round trip.
 */
#include "sync_docs/metadata/compat/version.h"

namespace zelto::sync_docs::metadata::compat {
namespace {

// Must follow the order of Tag, which has gaps in its numbers: "V7" is entry 2, not 7.
constexpr std::array<std::string_view, Version::kNamedCount> kNames{
    "V4",  "V5",  "V7",  "V8",  "V9",  "V10", "V11", "V12", "V13", "V14",
    "V15", "V16", "V17", "V18", "V19", "V20", "V24", "V25", "V26", "V27"};

}  // namespace

const std::array<Version, Version::kNamedCount>& Version::iter() {
  static const std::array<Version, kNamedCount> all = [] {
    std::array<Version, kNamedCount> out;
    for (std::size_t i = 0; i < kNamedCount; ++i) out[i] = Version(static_cast<Tag>(i));
    return out;
  }();
  return all;
}

Version Version::from_text(std::string_view text) {
  for (std::size_t i = 0; i < kNamedCount; ++i)
    if (kNames[i] == text) return Version(static_cast<Tag>(i));
  return unknown(std::string(text));
}

// The test comes first because Unknown has index 20, one past the last name.
std::string Version::text() const { return is_unknown() ? text_ : std::string(kNames[index()]); }

std::string Version::debug() const {
  if (!is_unknown()) return std::string(kNames[index()]);
  return "Unknown(\"" + text_ + "\")";
}

void cbor_encode(cbor::Writer& w, const Version& v) { w.text(v.text()); }

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, Version& v) {
  if (head.type != cbor::Type::Text) {
    // The item is consumed before the error is returned, leaving the reader past it.
    if (auto s = r.skip_rest(head); !s) return s;
    return std::unexpected(cbor::custom("data did not match any variant of untagged enum Version"));
  }
  std::string text;
  head.append_to(text);
  v = Version::from_text(text);
  return {};
}

}  // namespace zelto::sync_docs::metadata::compat
