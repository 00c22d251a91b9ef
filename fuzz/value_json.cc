// Value from JSON text: the JSON written for what reads back reads as the same value and is
// written as the same text; its CBOR form reads back too.
#include "harness.h"
#include "types/value/value_json.h"
#include "value_util.h"

ZELTO_FUZZ_TARGET(value_json) {
  using namespace zelto;
  auto v = types::Value::from_json_str(fuzz::text(data, size));
  if (!v) return 0;
  std::string text = types::to_json_string(*v);
  auto back = types::Value::from_json_str(text);
  FUZZ_CHECK_MSG(back.has_value(), text);
  FUZZ_CHECK_MSG(fuzz::same_value(*back, *v), text);
  FUZZ_CHECK(types::to_json_string(*back) == text);
  auto pretty = types::Value::from_json_str(types::to_json_pretty(*v));
  FUZZ_CHECK(pretty.has_value() && fuzz::same_value(*pretty, *v));
  fuzz::cbor_round_trip(*v);
  return 0;
}
