// The older document handle: a store document (id and CRDT document) the host reads and edits in
// memory; edits reach the store only when the handle goes back to an older collection write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "crdt/error.h"
#include "ffi/errors/error.h"
#include "store/document.h"
#include "types/ids/document_id.h"
#include "types/value/value.h"

struct CDocument {
  zelto::store::document::Document document;
};

namespace zelto::ffi::document {

// The form of a path read by its 32-bit code: 0 to 14 as listed, every code above 14 a float.
store::document::PathType path_type_from_code(std::uint32_t code) noexcept;

// The value at `path` of the document in that form; none where the path leads nowhere. The error
// is the CRDT error itself: the newer form wraps it in its record, the older form shows its text.
std::expected<std::optional<types::Value>, crdt::Error> get_with_path_type(const store::document::Document& document,
                                                                          std::string_view path, std::uint32_t code);

// A document id given by a host as CBOR, validated as an id.
std::expected<types::DocumentId, types::document_id::Error> host_document_id(std::span<const std::uint8_t> cbor);

}  // namespace zelto::ffi::document
