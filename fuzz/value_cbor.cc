// Value from CBOR bytes: what reads back is written and read again as the same value, and
// the second writing gives the same bytes.
#include "harness.h"
#include "types/value/value_json.h"
#include "value_util.h"

ZELTO_FUZZ_TARGET(value_cbor) {
  using namespace zelto;
  auto v = types::Value::from_cbor_bytes(fuzz::bytes(data, size));
  if (!v) return 0;
  FUZZ_CHECK(!fuzz::has_non_finite(*v));
  fuzz::cbor_round_trip(*v);
  (void)types::to_json_string(*v);
  return 0;
}
