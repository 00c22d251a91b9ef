// Transport configurations from hosts: a configuration that reads is written and read again
// as an equal one, in the same bytes, and its JSON form can be written.
#include "harness.h"
#include "types/ids/transport_config.h"

ZELTO_FUZZ_TARGET(transport_config) {
  using namespace zelto;
  auto c = types::TransportConfig::from_cbor(fuzz::bytes(data, size));
  if (!c) return 0;
  (void)c->validate();
  (void)c->to_json_string();
  auto bytes = c->to_cbor();
  // Writing fails only for a path that is not UTF-8 or an interval beyond 2^64-1 ms.
  if (!bytes) return 0;
  auto back = types::TransportConfig::from_cbor(*bytes);
  FUZZ_CHECK_MSG(back.has_value(), back.error().message + " for " + fuzz::hex(*bytes));
  FUZZ_CHECK(*back == *c);
  auto again = back->to_cbor();
  FUZZ_CHECK(again.has_value() && *again == *bytes);
  return 0;
}
