// The CBOR codec: writer, pull reader, the generic item tree and the mapping of C++ types and records.
#pragma once

#include "cbor/codec.h"
#include "cbor/error.h"
#include "cbor/float.h"
#include "cbor/reader.h"
#include "cbor/tree.h"
#include "cbor/writer.h"
