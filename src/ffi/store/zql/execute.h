// Running one ZQL statement for a host: the statement's text and CBOR arguments in, a query-result
// handle or an error record out.
#pragma once

#include "ffi/store/zql/response.h"
#include "zql/engine/execute_response.h"

namespace zelto::ffi {

// The host's view of what a statement produced: its rows as items, the documents it changed and,
// when it committed a write with a commit id, that id.
QueryResult query_result_from_response(zql::engine::ExecuteResponse response);

}  // namespace zelto::ffi
