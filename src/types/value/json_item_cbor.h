// A buffered JSON item written as CBOR, for readers that take only CBOR.
#pragma once

#include "cbor/writer.h"
#include "types/value/json_item.h"

namespace zelto::types {

// The CBOR item of the same shape: members in their order (repeats kept), integers as integers,
// other numbers as floats.
void write_cbor(cbor::Writer& w, const JsonItem& j);

}  // namespace zelto::types
