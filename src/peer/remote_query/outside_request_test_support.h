// Requests as an outside encoder writes them: the tests of remote queries, in one process and
// across instances, send what Python's cbor2 and json modules make of a Python value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "test_support/hex.h"
#include "test_support/run.h"
#include "tlv/envelope.h"

namespace zelto::peer::remote_query::testing {

// `python_value` encoded by cbor2 (or json, for the JSON tag) in an envelope of the given type tag.
inline std::vector<std::uint8_t> outside_request(const std::string& python_value,
                                                 tlv::TypeTag tag = tlv::TypeTag::CBOR) {
  const std::string encoder = tag == tlv::TypeTag::JSON ? "json.dumps(v).encode()" : "cbor2.dumps(v)";
  auto value = test_support::unhex(test_support::run_python("import cbor2,json,sys\nv=" + python_value +
                                                            "\nsys.stdout.write(" + encoder + ".hex())\n"));
  tlv::TLV envelope(std::nullopt, {tag}, tlv::Value(std::move(value)));
  return tlv::encode_to_vec(envelope);
}

}  // namespace zelto::peer::remote_query::testing
