#pragma once
// One statement run through the C interface as a host runs it: for tests that link the library
// and include zelto.h (header only, so that the helpers here need neither).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "zelto.h"

namespace zelto::test_support {

// Runs `text` with its named arguments' CBOR (none when empty), reads every row's CBOR as a host
// does and frees the result: the rows returned, or for a statement that returns none the
// documents it changed. A failure hands back its error, which the caller frees.
inline std::expected<std::size_t, FfiError_t*> run_as_host(Zelto_t* zelto, const char* text,
                                                            std::span<const std::uint8_t> args) {
  auto r = zeltoffi_try_exec_statement(zelto, text, {args.empty() ? nullptr : args.data(), args.size()});
  if (r.error != nullptr) return std::unexpected(r.error);
  const std::size_t rows = zeltoffi_query_result_item_count(r.value);
  for (std::size_t i = 0; i < rows; ++i) {
    FfiQueryResultItem_t* item = zeltoffi_query_result_item_at(r.value, i);
    zelto_c_bytes_free(zeltoffi_query_result_item_cbor(item));
    zeltoffi_query_result_item_free(item);
  }
  const std::size_t changed = zeltoffi_query_result_mutated_document_id_count(r.value);
  zeltoffi_query_result_free(r.value);
  return rows != 0 ? rows : changed;
}

}  // namespace zelto::test_support
