/*
 * Lets a host hold a store document behind a C handle, read values out of it as CBOR and change it
 * by path or by merging in a map. Calls check their pointers and text first, then decode any CBOR,
 * and only then reach the document. Edits go through one helper that works on a copy and puts it
 * back on status 0. Results leave as boxed copies, with an empty slice for no value, and many
 * failures pair a non-zero status with a message in the calling thread's slot. The newer and older
 * path reads share one lookup and differ in how they carry its error.
 */
#include "ffi/store/document/document.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "crdt/read/cursor.h"
#include "ffi/errors/error.h"
#include "ffi/errors/last_error.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "types/value/value_cbor.h"
#include "zelto.h"

namespace zelto::ffi::document {

namespace sd = store::document;

// The bound is tested before the cast, so a host code cannot turn into an enumerator that does not
// exist: 14 casts to Map, while 15 or 4294967295 becomes Float. The test relies on Map being the
// last enumerator; a form added after it would read as Float until the bound moves too.
sd::PathType path_type_from_code(std::uint32_t code) noexcept {
  if (code > static_cast<std::uint32_t>(sd::PathType::Map)) return sd::PathType::Float;
  return static_cast<sd::PathType>(code);
}

std::expected<std::optional<types::Value>, crdt::Error> get_with_path_type(const sd::Document& document,
                                                                          std::string_view path, std::uint32_t code) {
  // The lookup has three outcomes that callers keep apart: a value, an empty optional for a path
  // that leads nowhere, and an error.
  auto read = document.get_with_path_type_transient(path, path_type_from_code(code));
  if (read) return std::move(*read);
  // A missing path is an ordinary answer for a read, so this one error kind becomes a success
  // without a value.
  if (read.error().kind() == crdt::ErrorKind::DoesNotExist) return std::optional<types::Value>();
  return std::unexpected(std::move(read.error()));
}

// The bytes come straight from the host, so they take the constructor meant for untrusted input.
// The failure is handed back unworded, because the caller adds its own prefix.
std::expected<types::DocumentId, types::document_id::Error> host_document_id(std::span<const std::uint8_t> cbor) {
  return types::DocumentId::try_from_untrusted_cbor(cbor);
}

}  // namespace zelto::ffi::document

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace zd = zelto::ffi::document;
using zelto::types::Value;

// Borrowed host bytes: a NULL pointer is reported and read as no bytes at all.
std::span<const std::uint8_t> host_bytes(const std::uint8_t* ptr, std::size_t len, std::string_view field) {
  // The length is dropped together with the pointer: NULL with a length of 12 gives an empty span,
  // not 12 unreadable bytes. The decoder that receives the span then decides what no input means.
  if (!mf::check_non_null(ptr, field, "uint8_t const *")) return {};
  return {ptr, len};
}

// A host path: NULL or text that is not UTF-8 is refused.
std::optional<std::string_view> host_path(char_p_ref_t path) {
  // Has to run before the view is built, since that constructor scans for the terminating NUL and
  // cannot take a null pointer. The returned view borrows the host's text and is good only while
  // that text lives.
  if (!mf::check_non_null(path, "path", "char_p_ref")) return std::nullopt;
  std::string_view text(path);
  if (!mf::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Copies the bytes into a box handed to the host, so the result does not depend on the handle or
// on a temporary Value staying alive.
slice_boxed_uint8_t owned_bytes(std::span<const std::uint8_t> bytes) {
  return mf::into_c(mf::ByteSlice::copy_of(bytes));
}

slice_boxed_uint8_t cbor_of(const Value& v) { return owned_bytes(zelto::types::to_cbor_bytes(v)); }

// Stands both for a path without a value and for a failed call. Where a result also carries a
// status or an error field, that field tells the two apart.
constexpr slice_boxed_uint8_t kNoBytes{nullptr, 0};

// Returns the status it was given so a caller can record the message and leave in one expression.
// Inner NULs are escaped first because the host reads the message as a C string, which ends at the
// first NUL.
int32_t document_failure(int32_t status, std::string message) {
  zf::set_thread_local_error_message(zf::escape_inner_nul(std::move(message)));
  return status;
}

// Applies an edit to a copy, so a failed edit leaves the handle as it was.
template <class Edit>
int32_t edit(CDocument_t* handle, Edit&& body) {
  // The handle is dereferenced here, so callers check it for NULL beforehand. The body must return
  // 0 for success and nothing else, since any other number drops the copy and goes to the host
  // unchanged.
  auto copy = handle->document;
  const int32_t status = body(copy);
  if (status == 0) handle->document = std::move(copy);
  return status;
}

}  // namespace

extern "C" {

ZELTO_EXPORT void zelto_document_free(CDocument_t* document) {
  if (!mf::check_non_null(document, "document", "CDocument_t *")) return;
  delete document;
}

ZELTO_EXPORT slice_boxed_uint8_t zelto_document_id(CDocument_t const* document) {
  if (!mf::check_non_null(document, "document", "CDocument_t const *")) return kNoBytes;
  return owned_bytes(document->document.id().view().as_cbor_bytes());
}

ZELTO_EXPORT char_p_boxed_t zelto_document_id_query_compatible(uint8_t const* id_cbor, size_t id_cbor_len,
                                                               uint32_t string_format) {
  auto id = zd::host_document_id(host_bytes(id_cbor, id_cbor_len, "id_cbor"));
  if (!id) {
    // Called just for the message: the returned status is dropped, as this function signals
    // failure with a NULL string.
    document_failure(1, "Invalid document ID: " + id.error().to_string());
    return nullptr;
  }
  // Only the value 1 turns the flag on; 0, 2 or any other number selects the other format.
  return mf::CharPBoxed::from_utf8_bytes(id->to_query_compatible(string_format == 1)).release();
}

ZELTO_EXPORT slice_boxed_uint8_t zelto_document_cbor(CDocument_t const* document) {
  if (!mf::check_non_null(document, "document", "CDocument_t const *")) return kNoBytes;
  return cbor_of(document->document.to_untyped_value_with_id_transient());
}

ZELTO_EXPORT FfiResult_slice_boxed_uint8_t zeltoffi_try_document_get_cbor_with_path_type(CDocument_t const* document,
                                                                                         char_p_ref_t path,
                                                                                         uint32_t path_type) {
  // Starts with neither error nor bytes. A path that leads nowhere leaves it untouched, so the
  // host sees success with an empty slice.
  FfiResult_slice_boxed_uint8_t out{nullptr, kNoBytes};
  // Kept in a variable instead of returning at once, so a NULL handle and a bad path are both
  // reported in the same call.
  const bool document_ok = mf::check_non_null(document, "document", "CDocument_t const *");
  auto text = host_path(path);
  if (!document_ok || !text) {
    out.error = zf::FfiError::crdt("the document handle is NULL or the path is not UTF-8 text").into_c();
    return out;
  }
  auto read = zd::get_with_path_type(document->document, *text, path_type);
  if (!read) {
    out.error = zf::FfiError::crdt(read.error().message()).into_c();
  } else if (*read) {
    out.value = cbor_of(**read);
  }
  return out;
}

ZELTO_EXPORT CborPathResult_t zelto_document_get_cbor_with_path_type(CDocument_t const* document, char_p_ref_t path,
                                                                     uint32_t path_type) {
  const bool document_ok = mf::check_non_null(document, "document", "CDocument_t const *");
  auto text = host_path(path);
  if (!document_ok || !text) return {document_failure(1, "the document handle is NULL or the path is not UTF-8 text"), kNoBytes};
  // The older form's message is the CRDT error's own text, without the record's "<CRDT> " domain.
  auto read = zd::get_with_path_type(document->document, *text, path_type);
  if (!read) return {document_failure(1, read.error().message()), kNoBytes};
  if (!*read) return {0, kNoBytes};
  return {0, cbor_of(**read)};
}

// Reads a path in bare CBOR, with no handle involved. Status 2 means the data did not decode and 1
// means the path failed, while a missing path is status 0 without bytes.
ZELTO_EXPORT CborPathResult_t zelto_cbor_get_cbor_with_path_type(uint8_t const* cbor, size_t cbor_len,
                                                                 char_p_ref_t path, uint32_t path_type) {
  auto text = host_path(path);
  if (!text) return {document_failure(1, "Error getting value at path: the path is NULL or not UTF-8 text"), kNoBytes};
  auto value = Value::from_cbor_bytes(host_bytes(cbor, cbor_len, "cbor"));
  if (!value) return {document_failure(2, "Error decoding data " + value.error().message), kNoBytes};
  auto cursor = zelto::crdt::cursor::Cursor::new_if_match(*value, *text);
  if (!cursor) {
    if (cursor.error().kind() == zelto::crdt::ErrorKind::DoesNotExist) return {0, kNoBytes};
    return {document_failure(1, "Error getting value at path " + std::string(*text) + ": " + cursor.error().message()), kNoBytes};
  }
  // Decoded CBOR carries no CRDT nodes, so the value is read as a plain one. If it yields nothing
  // in the requested form, the answer is again status 0 with no bytes.
  auto typed = zelto::store::document::get_with_type(cursor->value(), zelto::store::document::NodeKind::plain_value(),
                                                     zd::path_type_from_code(path_type));
  if (!typed) return {0, kNoBytes};
  return {0, cbor_of(*typed)};
}

ZELTO_EXPORT int32_t zelto_document_set_cbor(CDocument_t* document, char_p_ref_t path, uint8_t const* cbor,
                                             size_t cbor_len) {
  const bool document_ok = mf::check_non_null(document, "document", "CDocument_t *");
  auto text = host_path(path);
  if (!document_ok || !text) return document_failure(2, "The document handle is NULL or the path is not UTF-8 text");
  // Decoding comes before the edit, so malformed CBOR costs no copy of the document. Here 1 means
  // bad CBOR and 2 a bad argument or a failed update.
  auto value = Value::from_cbor_bytes(host_bytes(cbor, cbor_len, "cbor"));
  if (!value) return document_failure(1, value.error().message);
  return edit(document, [&](zelto::store::document::Document& d) {
    auto updated = d.update_at(*text, std::move(*value));
    return updated ? 0 : document_failure(2, updated.error().message());
  });
}

ZELTO_EXPORT int32_t zelto_document_set_cbor_with_timestamp(CDocument_t* document, char_p_ref_t path,
                                                            uint8_t const* cbor, size_t cbor_len,
                                                            uint64_t /*timestamp*/) {
  // Delegating keeps the checks, statuses and copy-then-swap of the two setters identical.
  return zelto_document_set_cbor(document, path, cbor, cbor_len);
}

ZELTO_EXPORT int32_t zelto_document_increment_counter(CDocument_t* document, char_p_ref_t path, double amount) {
  const bool document_ok = mf::check_non_null(document, "document", "CDocument_t *");
  auto text = host_path(path);
  if (!document_ok || !text) return document_failure(1, "The document handle is NULL or the path is not UTF-8 text");
  return edit(document, [&](zelto::store::document::Document& d) {
    auto incremented = d.increment_pn_counter(*text, amount);
    return incremented ? 0 : document_failure(1, incremented.error().message());
  });
}

ZELTO_EXPORT int32_t zelto_document_remove(CDocument_t* document, char_p_ref_t path) {
  const bool document_ok = mf::check_non_null(document, "document", "CDocument_t *");
  auto text = host_path(path);
  if (!document_ok || !text) return document_failure(1, "The document handle is NULL or the path is not UTF-8 text");
  return edit(document, [&](zelto::store::document::Document& d) {
    auto removed = d.remove(*text);
    return removed ? 0 : document_failure(1, removed.error().message());
  });
}

// The statuses separate the stages: 1 for a NULL handle or undecodable CBOR, 2 for a value that is
// not a map, 4 for a map holding `_id`, 5 for a failed merge.
ZELTO_EXPORT int32_t zelto_document_update(CDocument_t* document, uint8_t const* cbor, size_t cbor_len) {
  if (!mf::check_non_null(document, "document", "CDocument_t *")) return 1;
  auto value = Value::from_cbor_bytes(host_bytes(cbor, cbor_len, "cbor"));
  if (!value) return 1;
  // Points into the decoded value, so it must not be used once the value is moved into the merge
  // below.
  const auto* object = value->if_object();
  if (object == nullptr) return 2;
  // Looks at top-level keys only: {"_id": 1} is refused, while {"a": {"_id": 1}} goes on to the
  // merge.
  if (object->contains("_id")) {
    return document_failure(4, "Attempting to update the `_id` key is an error. You cannot update a document's ID.");
  }
  return edit(document, [&](zelto::store::document::Document& d) {
    auto merged = d.as_crdt_mut().update(std::move(*value));
    return merged ? 0 : document_failure(5, "Invalid value as part of attempted update. Error: " + merged.error().debug());
  });
}

// Compares decoded values, not bytes, so two different encodings of equal values match. With
// status 1 the false says nothing about equality, because at least one side did not decode.
ZELTO_EXPORT BoolResult_t zeltoffi_check_doc_cbor_against_provided_cbor(uint8_t const* first, size_t first_len,
                                                                        uint8_t const* second, size_t second_len) {
  auto a = Value::from_cbor_bytes(host_bytes(first, first_len, "first"));
  auto b = Value::from_cbor_bytes(host_bytes(second, second_len, "second"));
  if (!a || !b) return {1, false};
  return {0, *a == *b};
}

}  // extern "C"
