// The permission fields of identity data ("permission", "subauthority"). Identity data neither
// reads nor changes a permission: it keeps the permission's CBOR item as it came and writes it
// back in place, so a record's bytes and hash never depend on how the permission model reads it.
#pragma once

#include <cstdint>
#include <vector>

#include "cbor/codec.h"

namespace zelto::auth::identity_data {

struct EncodedPermission {
  // One complete CBOR item: the permission's canonical form.
  std::vector<std::uint8_t> cbor;
  friend bool operator==(const EncodedPermission&, const EncodedPermission&) = default;
};

using Permission = EncodedPermission;

}  // namespace zelto::auth::identity_data

template <>
struct zelto::cbor::Codec<zelto::auth::identity_data::EncodedPermission> {
  static void encode(Writer& w, const zelto::auth::identity_data::EncodedPermission& v) { w.raw(v.cbor); }
  static Result decode(Reader& r, const Item& head, zelto::auth::identity_data::EncodedPermission& out) {
    Raw raw;
    if (auto d = Codec<Raw>::decode(r, head, raw); !d) return d;
    out.cbor.assign(raw.bytes.begin(), raw.bytes.end());
    return {};
  }
};
