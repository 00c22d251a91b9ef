#pragma once
// The layout version of the attachment metadata, stored as a CBOR text ("V0", "V1") under
// "attachments_meta_version" in the backend's "__meta" table. V1 keeps the entries in the table
// "attachments_meta"; V0 kept the same entries in a table named "meta".
#include <compare>
#include <cstdint>
#include <string_view>

#include "cbor/codec.h"

namespace zelto::peer::attachments::metadata {

enum class LayoutVersion : std::uint8_t { V0 = 0, V1 = 1 };

inline constexpr LayoutVersion kCurrentLayout = LayoutVersion::V1;

constexpr std::string_view to_string(LayoutVersion v) noexcept { return v == LayoutVersion::V0 ? "V0" : "V1"; }

// Writes the text. Reads the text, or a map of one entry whose key is the text (the value is
// ignored); any other name is an error.
void cbor_encode(cbor::Writer& w, LayoutVersion v);
cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, LayoutVersion& out);

}  // namespace zelto::peer::attachments::metadata
