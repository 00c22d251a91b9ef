// A query of the older language as a host gives it (collection, text, CBOR arguments, order-by
// terms, limit and offset): checked and copied at entry, then prepared and compiled by the core.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/session/documents.h"
#include "ffi/errors/error.h"
#include "zelto.h"

namespace zelto::ffi::legacy {

using Compiled = core::session::CompiledOlderQuery;

// What the host asked for, copied at entry.
struct QueryArgs {
  std::string name;
  std::string query;
  std::optional<std::vector<std::uint8_t>> args_cbor;
  std::vector<core::session::OrderByText> order_by;
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
};

// NULL or non-UTF-8 texts and a NULL order-by list of terms are refused; a negative limit is none.
std::expected<QueryArgs, FfiError> copy_arguments(char_p_ref_t coll_name, char_p_ref_t query,
                                                  uint8_t const* query_args_cbor, size_t query_args_len,
                                                  COrderByParam_t const* order_by, size_t order_by_len, int32_t limit,
                                                  uint32_t offset);

// The query with its arguments substituted, compiled with its terms, limit and offset.
std::expected<Compiled, FfiError> prepare(const QueryArgs& args);

}  // namespace zelto::ffi::legacy
