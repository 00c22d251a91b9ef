// The differ handle: the host feeds it successive query results and receives, for each, the
// rows inserted, deleted, updated and moved since the previous one, as CBOR. Rows are matched
// by identity key paths, `_id` unless the host names others.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ffi/errors/error.h"
#include "ffi/errors/result.h"
#include "ffi/store/zql/response.h"
#include "logging/log.h"
#include "logging/panic.h"
#include "lume_peer_differ/differ.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "text_utils/utf8.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

namespace mf = movel_ffi;
using Item = QueryResultItem::Ref;
using Differ = lume_peer_differ::Differ<Item>;

constexpr std::string_view kDifferType = "FfiDiffer_t const *";

Differ::Accessor accessor() {
  return [](const Item& item) {
    auto object = item->to_object();
    if (object) return std::move(*object);
    // Only bytes this library never writes get here: the row is compared as an empty map.
    ZLOG_ERROR("zeltoffi::store::differ", "a differ item does not read as a map",
               logging::field("error", object.error().message));
    return types::Value::Object{};
  };
}

std::expected<Differ, FfiError> make_differ(std::vector<std::string> paths) {
  auto differ = Differ::make(std::move(paths), accessor());
  if (!differ) return std::unexpected(FfiError::differ_identity_key_path_invalid(differ.error().message()));
  return std::move(*differ);
}

Differ& borrow(const FfiDiffer_t* raw) noexcept {
  // The handle owns a Differ, whose diff is safe to call through a shared reference.
  return *reinterpret_cast<Differ*>(const_cast<FfiDiffer_t*>(raw));
}

FfiDiffer_t* into_c(Differ differ) { return reinterpret_cast<FfiDiffer_t*>(new Differ(std::move(differ))); }

bool check_index(std::size_t index, std::size_t count, std::string_view field) {
  if (index < count) return true;
  mf::report_invalid_value(field, "usize (index below the count)", index);
  return false;
}

// A borrowed C array: a NULL or misaligned pointer is reported; with a length of 0 the call
// goes on with no elements, with any other length it cannot be read and fails.
template <class T>
bool check_array(const T* ptr, std::size_t len, std::string_view field, std::string_view type) {
  if (mf::check_non_null_aligned8(ptr, field, type)) return true;
  return len == 0;
}

}  // namespace

extern "C" {

ZELTO_EXPORT FfiDiffer_t* zeltoffi_differ_new(void) {
  auto differ = make_differ({"_id"});
  if (!differ) zelto::panic("the default identity key path does not parse: " + differ.error().description());
  return into_c(std::move(*differ));
}

ZELTO_EXPORT FfiResult_FfiDiffer_ptr_t zeltoffi_differ_new_with_identity_key_paths_throws(
    slice_ref_char_const_ptr_t identity_key_paths) {
  return wrap<FfiResult_FfiDiffer_ptr_t>([&]() -> std::expected<FfiDiffer_t*, FfiError> {
    if (!check_array(identity_key_paths.ptr, identity_key_paths.len, "identity_key_paths.ptr", "char const * const *"))
      return std::unexpected(FfiError::unknown());
    std::vector<std::string> paths;
    paths.reserve(identity_key_paths.len);
    for (std::size_t i = 0; i < identity_key_paths.len && identity_key_paths.ptr; ++i) {
      const char* text = identity_key_paths.ptr[i];
      if (!mf::check_non_null(text, "identity_key_paths.ptr[" + std::to_string(i) + "]", "char const *"))
        return std::unexpected(FfiError::unknown());
      std::string path(text);
      if (!text_utils::is_utf8(path)) {
        return std::unexpected(FfiError::differ_identity_key_path_invalid(
            "Error when parsing identity key path " +
            text_utils::utf8_lossy(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(path.data()),
                                                                 path.size())) +
            ": the text is not valid UTF-8"));
      }
      paths.push_back(std::move(path));
    }
    auto differ = make_differ(std::move(paths));
    if (!differ) return std::unexpected(std::move(differ.error()));
    return into_c(std::move(*differ));
  });
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_differ_diff(FfiDiffer_t const* differ,
                                                      slice_ref_FfiQueryResultItem_ptr_t items) {
  // An empty slice is never a diff (that is a map of four entries): it tells the host that
  // nothing was diffed and the differ still holds its previous result.
  if (!mf::check_non_null(differ, "differ", kDifferType)) return mf::into_c(mf::ByteSlice());
  if (!check_array(items.ptr, items.len, "items.ptr", "FfiQueryResultItem_t const * const *"))
    return mf::into_c(mf::ByteSlice());
  std::vector<Item> rows;
  rows.reserve(items.len);
  for (std::size_t i = 0; i < items.len && items.ptr; ++i) {
    if (!mf::check_non_null(items.ptr[i], "items.ptr[" + std::to_string(i) + "]", "FfiQueryResultItem_t const *"))
      return mf::into_c(mf::ByteSlice());
    rows.push_back(Item::borrow_c(items.ptr[i]));
  }
  const auto cbor = borrow(differ).diff(std::move(rows)).to_cbor();
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(cbor)));
}

ZELTO_EXPORT size_t zeltoffi_differ_identity_key_path_count(FfiDiffer_t const* differ) {
  if (!mf::check_non_null(differ, "differ", kDifferType)) return 0;
  return borrow(differ).identity_key_paths().size();
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_differ_identity_key_path_at(FfiDiffer_t const* differ, size_t index) {
  if (!mf::check_non_null(differ, "differ", kDifferType)) return nullptr;
  const auto& paths = borrow(differ).identity_key_paths();
  if (!check_index(index, paths.size(), "index")) return nullptr;
  // Paths came in as C strings and hold no NUL.
  return mf::CharPBoxed::from_text(paths[index]).release();
}

ZELTO_EXPORT void zeltoffi_differ_free(FfiDiffer_t* differ) {
  if (differ == nullptr) return;
  delete &borrow(differ);
}

}  // extern "C"

}  // namespace zelto::ffi
