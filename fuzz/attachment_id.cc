// Attachment ids from peers and hosts (bytes, text, envelope, CBOR): an accepted id is
// accepted again, equal, from its text, its bytes and its CBOR form.
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "harness.h"
#include "tlv/envelope.h"
#include "types/ids/attachment_id.h"

namespace {
using namespace zelto;

void check_id(const types::AttachmentId& id) {
  auto text = id.to_string();
  (void)id.debug();
  auto from_text = types::AttachmentId::from_text(text);
  FUZZ_CHECK_MSG(from_text.has_value(), text);
  FUZZ_CHECK(*from_text == id);
  auto from_bytes = types::AttachmentId::from_bytes(id.bytes());
  FUZZ_CHECK(from_bytes.has_value() && *from_bytes == id);
  cbor::Writer w;
  id.write_cbor(w);
  cbor::Reader r(w.data());
  auto from_cbor = types::AttachmentId::read_cbor(r);
  FUZZ_CHECK(from_cbor.has_value() && *from_cbor == id);
}
}  // namespace

ZELTO_FUZZ_TARGET(attachment_id) {
  if (size < 1) return 0;
  auto in = fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      if (auto id = types::AttachmentId::from_bytes(in)) check_id(*id);
      break;
    case 1:
      if (auto id = types::AttachmentId::from_text(fuzz::text(data + 1, size - 1))) check_id(*id);
      break;
    case 2:
      if (auto t = tlv::decode_strict(in)) {
        if (auto id = types::AttachmentId::from_tlv(*t)) check_id(*id);
      }
      break;
    default: {
      cbor::Reader r(in);
      if (auto id = types::AttachmentId::read_cbor(r)) check_id(*id);
      break;
    }
  }
  return 0;
}
