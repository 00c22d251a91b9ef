// Attachment handles from host JSON: what reads is written as JSON and CBOR and read back
// equal from both.
#include "cbor/reader.h"
#include "cbor/writer.h"
#include "harness.h"
#include "types/ids/attachment_handle.h"

ZELTO_FUZZ_TARGET(attachment_handle) {
  using namespace zelto;
  auto h = types::AttachmentHandle::from_json_str(fuzz::text(data, size));
  if (!h) return 0;
  (void)h->debug();
  std::string json = h->to_json_string();
  auto back = types::AttachmentHandle::from_json_str(json);
  FUZZ_CHECK_MSG(back.has_value(), json);
  FUZZ_CHECK_MSG(*back == *h, json);
  FUZZ_CHECK(back->to_json_string() == json);
  cbor::Writer w;
  h->write_cbor(w);
  cbor::Reader r(w.data());
  auto from_cbor = types::AttachmentHandle::read_cbor(r);
  FUZZ_CHECK(from_cbor.has_value() && *from_cbor == *h);
  (void)h->to_typed_value();
  return 0;
}
