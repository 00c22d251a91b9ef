/*
 * Wraps bytes the caller has already encoded as CBOR in an encoded TLV.
 */
#include "auth/keys/record_envelope.h"

namespace zelto::auth::keys {

std::vector<std::uint8_t> cbor_envelope(std::vector<std::uint8_t> cbor) {
  return tlv::into_vec(tlv::TLV(std::nullopt, {tlv::TypeTag::CBOR}, std::move(cbor)));
}

}  // namespace zelto::auth::keys
