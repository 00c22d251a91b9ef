/*
 * Writes a byte sequence as a CBOR array of integers and reads it back through the general
 * decoder.
 */
#include "sync_docs/metadata/database/map_record.h"

namespace zelto::sync_docs::metadata {

void cbor_encode(cbor::Writer& w, const ByteArray& v) {
  w.array(v.bytes.size());
  for (auto b : v.bytes) w.u64(b);
}

cbor::Result cbor_decode(cbor::Reader& r, const cbor::Item& head, ByteArray& v) {
  return cbor::decode(r, head, v.bytes);
}

}  // namespace zelto::sync_docs::metadata
