#include "ffi/store/legacy/collection_common.h"

#include <algorithm>

#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "store_backend/backend.h"

namespace zelto::ffi::legacy {

namespace mf = movel_ffi;

FfiError store_failure(std::string message) {
  return FfiError::store_database(store::error::Error::other(store::error::dyn_error(std::move(message))));
}

std::expected<std::string, FfiError> host_collection_name(const char* name) {
  if (!mf::check_non_null(name, "coll_name", "char_p_ref")) return std::unexpected(store_failure("The collection name is NULL"));
  std::string_view text(name);
  if (!mf::is_valid_utf8(text)) return std::unexpected(store_failure("The collection name is not UTF-8 text"));
  return std::string(text);
}

std::expected<types::DocumentId, FfiError> host_id(const std::uint8_t* ptr, std::size_t len) {
  std::span<const std::uint8_t> bytes;
  if (mf::check_non_null(ptr, "id.ptr", "uint8_t const *")) bytes = {ptr, len};
  auto id = types::DocumentId::try_from_untrusted_cbor(bytes);
  if (!id) return std::unexpected(store_failure("Invalid document ID: " + id.error().to_string()));
  return std::move(*id);
}

std::expected<std::vector<types::DocumentId>, FfiError> host_id_set(const slice_ref_uint8_t* ids, std::size_t count) {
  if (count != 0 && !mf::check_non_null(ids, "ids", "slice_ref_uint8_t const *")) {
    return std::unexpected(store_failure("The id list is NULL"));
  }
  std::vector<std::vector<std::uint8_t>> raw;
  raw.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (ids[i].ptr == nullptr) {
      mf::report_invalid_value("ids.ptr", "uint8_t const *", ids[i].ptr);
      raw.emplace_back();
    } else {
      raw.emplace_back(ids[i].ptr, ids[i].ptr + ids[i].len);
    }
  }
  std::sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) { return store_backend::compare_keys(a, b) < 0; });
  raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
  std::vector<types::DocumentId> out;
  out.reserve(raw.size());
  for (const auto& bytes : raw) {
    auto id = types::DocumentId::try_from_untrusted_cbor(bytes);
    if (!id) return std::unexpected(store_failure("Invalid document ID: " + id.error().to_string()));
    out.push_back(std::move(*id));
  }
  return out;
}

std::expected<Collection, FfiError> collection_of(const Store& store, const std::string& name) {
  auto c = core::session::Documents::collection(store, name);
  if (!c) return std::unexpected(FfiError::store_database(std::move(c.error())));
  return std::move(*c);
}

Vec_CDocument_ptr_t documents_into_c(std::vector<Document> documents) {
  std::vector<CDocument_t*> handles;
  handles.reserve(documents.size());
  for (auto& d : documents) handles.push_back(new CDocument{std::move(d)});
  auto raw = mf::CVec<CDocument_t*>::from_elements(std::move(handles));
  auto r = std::move(raw).release();
  return {r.ptr, r.len, r.cap};
}

slice_boxed_uint8_t id_into_c(const types::DocumentId& id) {
  return mf::into_c(mf::ByteSlice::copy_of(id.view().as_cbor_bytes()));
}

Vec_slice_boxed_uint8_t ids_into_c(const std::vector<types::DocumentId>& ids) {
  std::vector<slice_boxed_uint8_t> out;
  out.reserve(ids.size());
  for (const auto& id : ids) out.push_back(id_into_c(id));
  return mf::into_c(mf::CVec<slice_boxed_uint8_t>::from_elements(std::move(out)));
}

}  // namespace zelto::ffi::legacy
