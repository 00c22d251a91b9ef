// What the older collection functions share: the host's arguments checked and copied, the
// collection taken from a store, the lists handed back, and the two error styles over one body.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/session/documents.h"
#include "ffi/errors/error.h"
#include "ffi/errors/legacy_error.h"
#include "ffi/store/document/document.h"
#include "ffi/store/legacy/transactions.h"
#include "types/ids/document_id.h"
#include "zelto.h"

namespace zelto::ffi::legacy {

using core::session::Collection;
using core::session::Document;

// A store failure with a message of the C interface's own.
FfiError store_failure(std::string message);

// The host's collection name: NULL or text that is not UTF-8 is refused.
std::expected<std::string, FfiError> host_collection_name(const char* name);

// A host's id bytes, validated as a document id (NULL is read as no bytes). The bytes come from
// outside and become store keys, so they are checked like a peer's, not wrapped as they are.
std::expected<types::DocumentId, FfiError> host_id(const std::uint8_t* ptr, std::size_t len);

// A host's list of ids: sorted by their bytes, duplicates dropped, each validated.
std::expected<std::vector<types::DocumentId>, FfiError> host_id_set(const slice_ref_uint8_t* ids, std::size_t count);

// The named collection of a store; a refused name is a store failure.
std::expected<Collection, FfiError> collection_of(const Store& store, const std::string& name);

// The owned C forms of what the functions return.
Vec_CDocument_ptr_t documents_into_c(std::vector<Document> documents);
Vec_slice_boxed_uint8_t ids_into_c(const std::vector<types::DocumentId>& ids);
slice_boxed_uint8_t id_into_c(const types::DocumentId& id);

inline constexpr Vec_CDocument_ptr_t kNoDocuments{nullptr, 0, 0};
inline constexpr Vec_slice_boxed_uint8_t kNoIds{nullptr, 0, 0};

// The older status of a failure, its message left in the calling thread's slot.
inline std::int32_t older_status(FfiError error) { return legacy_error(std::move(error)).set_and_return(); }

// The ids a removal or eviction touched, or the older status of its failure.
inline CDocIdsResult_t ids_result(std::expected<std::vector<types::DocumentId>, FfiError> outcome) {
  if (!outcome) return {older_status(std::move(outcome.error())), kNoIds};
  return {0, ids_into_c(*outcome)};
}

}  // namespace zelto::ffi::legacy
