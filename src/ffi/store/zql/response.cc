#include "ffi/store/zql/response.h"

#include <cstring>
#include <new>

#include "cbor/writer.h"
#include "core/live_query/host_interface.h"
#include "ffi/errors/last_error.h"
#include "ffi/errors/result.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "types/value/value_cbor.h"
#include "types/value/value_json.h"
#include "zql/value/item.h"

namespace zelto::ffi {

namespace mf = movel_ffi;

// ---- items

FfiQueryResultItem_t* QueryResultItem::Ref::into_c() && noexcept {
  return reinterpret_cast<FfiQueryResultItem_t*>(std::exchange(item_, nullptr));
}

QueryResultItem::Ref QueryResultItem::Ref::borrow_c(const FfiQueryResultItem_t* raw) noexcept {
  Ref ref(reinterpret_cast<QueryResultItem*>(const_cast<FfiQueryResultItem_t*>(raw)));
  ref.retain();
  return ref;
}

QueryResultItem::Ref QueryResultItem::Ref::adopt_c(FfiQueryResultItem_t* raw) noexcept {
  return Ref(reinterpret_cast<QueryResultItem*>(raw));
}

void QueryResultItem::Ref::retain() const noexcept {
  if (item_ != nullptr) item_->refs_.fetch_add(1, std::memory_order_relaxed);
}

void QueryResultItem::Ref::release(QueryResultItem* item) noexcept {
  if (item == nullptr || item->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Every item's block is given back unsized: an item in place is larger than its type.
  item->~QueryResultItem();
  ::operator delete(static_cast<void*>(item));
}

QueryResultItem* QueryResultItem::in_place(std::span<const std::uint8_t> bytes) {
  static_assert(alignof(QueryResultItem) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  void* block = ::operator new(sizeof(QueryResultItem) + bytes.size());
  auto* item = new (block) QueryResultItem(InPlace{bytes.size(), sizeof(QueryResultItem)});
  if (!bytes.empty()) std::memcpy(reinterpret_cast<std::uint8_t*>(item + 1), bytes.data(), bytes.size());
  return item;
}

namespace {

// Whether the one item `bytes` begins with has definite lengths only, no tags, and never more
// than `max_depth` arrays and maps open at once (entering one at that depth is what the reader
// refuses). False for anything else, which the reader then judges: the rows written here are of
// that plain form, so the reader's slower walk is left to the rare deep or odd one.
bool plainly_within_depth(std::span<const std::uint8_t> bytes, std::size_t max_depth) {
  constexpr std::size_t kMaxFrames = 128;
  if (max_depth > kMaxFrames) return false;
  std::uint64_t outer[kMaxFrames];
  std::size_t depth = 0;   // arrays and maps open around the next item
  std::uint64_t left = 1;  // items still to come at this depth
  std::size_t pos = 0;
  const std::size_t size = bytes.size();
  for (;;) {
    while (left == 0) {
      if (depth == 0) return true;
      left = outer[--depth];
    }
    --left;
    if (pos >= size) return false;
    const std::uint8_t b = bytes[pos++];
    const unsigned major = b >> 5;
    const unsigned info = b & 0x1f;
    std::uint64_t arg = info;
    if (info >= 24) {
      if (info > 27) return false;
      const unsigned n = 1u << (info - 24);
      if (size - pos < n) return false;
      arg = 0;
      for (unsigned i = 0; i < n; ++i) arg = (arg << 8) | bytes[pos + i];
      pos += n;
    }
    switch (major) {
      case 2:
      case 3:
        if (arg > size - pos) return false;
        pos += static_cast<std::size_t>(arg);
        break;
      case 4:
      case 5: {
        if (depth >= max_depth) return false;
        if (arg > size - pos) return false;
        const std::uint64_t items = major == 5 ? arg * 2 : arg;
        if (items == 0) break;
        outer[depth++] = left;
        left = items;
        break;
      }
      case 6: return false;
      default: break;
    }
  }
}

}  // namespace

std::expected<QueryResultItem::Ref, FfiError> QueryResultItem::from_query_item(const zql::value::Item& row) {
  // A row written while the store held its document is copied once into the item's block.
  if (const auto written = row.written(); !written.empty()) {
    if (auto readable = reads_back(written, row.written_nesting()); !readable) {
      return std::unexpected(std::move(readable.error()));
    }
    return Ref(in_place(written));
  }
  // Each row is written into this thread's buffer and copied out once at its size, instead of
  // growing a buffer of its own from empty.
  thread_local std::vector<std::uint8_t> t_buffer;
  // Reached once: the compiler would otherwise pass the thread-local's initialisation guard and
  // call into the dynamic loader again at each use.
  auto* reached = &t_buffer;
  asm("" : "+r"(reached));
  std::vector<std::uint8_t>& buffer = *reached;
  buffer.clear();
  // The most arrays and maps the row holds open at once, where its writer knows it.
  std::optional<std::size_t> open;
  {
    cbor::Writer w(buffer);
    // A stored document that does not decode (written before its nesting was bounded, or damaged
    // on disk) fails the statement that reads it.
    auto written = row.serialize_value_nesting(w);
    if (!written) return std::unexpected(FfiError::crdt(written.error().message()));
    open = *written;
  }
  if (auto readable = reads_back(buffer, open); !readable) return std::unexpected(std::move(readable.error()));
  Ref item(in_place(buffer));
  if (buffer.capacity() > (std::size_t{1} << 16)) std::vector<std::uint8_t>().swap(buffer);
  return item;
}

std::expected<QueryResultItem::Ref, FfiError> QueryResultItem::from_query_item(zql::value::Item&& row) {
  // A written row's block becomes the item's own, the item made in the room left at its head: the
  // bytes are neither copied nor held twice over.
  if (auto written = row.take_written()) {
    const auto bytes = written->bytes();
    if (auto readable = reads_back(bytes, written->nesting()); !readable) {
      return std::unexpected(std::move(readable.error()));
    }
    static_assert(sizeof(QueryResultItem) <= zql::value::WrittenRow::kHeadRoom &&
                  alignof(QueryResultItem) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* block = written.release()->block();
    const auto offset = static_cast<std::size_t>(bytes.data() - static_cast<const std::uint8_t*>(block));
    // Freed as every item is, by its block's start.
    return Ref(new (block) QueryResultItem(InPlace{bytes.size(), offset}));
  }
  return from_query_item(static_cast<const zql::value::Item&>(row));
}

std::expected<void, FfiError> QueryResultItem::reads_back(std::span<const std::uint8_t> bytes,
                                                          std::optional<std::size_t> open) {
  // Every item must read back as a value, on this side as on the host's: one nested deeper
  // than the value reader reads is refused here.
  const cbor::ReadOptions read_options{.validate_utf8 = false};
  if (!(open && *open <= read_options.max_depth) && !plainly_within_depth(bytes, read_options.max_depth)) {
    cbor::Reader check(bytes, read_options);
    if (auto whole = check.skip(); !whole) {
      if (whole.error().kind == cbor::ErrorKind::RecursionLimitExceeded) {
        return std::unexpected(FfiError::validation_depth_limit_exceeded());
      }
      return std::unexpected(FfiError::cbor_invalid(std::move(whole.error())));
    }
  }
  return {};
}

QueryResultItem::Ref QueryResultItem::from_object(const types::Value::Object& object) {
  cbor::Writer w;
  types::write_cbor(w, types::Value::object(object));
  return Ref(new QueryResultItem(w.take()));
}

QueryResultItem::Ref QueryResultItem::from_document(core::live_query::DocumentEntry entry,
                                                   std::shared_ptr<const zql_shared::CrdtTypeDef> definition,
                                                   zql_shared::OnUnknownType rule) {
  return Ref(new QueryResultItem(DocumentRow{std::move(entry), std::move(definition), rule}));
}

std::vector<std::uint8_t> QueryResultItem::render(const DocumentRow& row) {
  cbor::Writer w;
  types::write_cbor(w, types::Value::object(core::live_query::document_row(row.entry, row.definition, row.rule)));
  return w.take();
}

std::expected<QueryResultItem::Ref, FfiError> QueryResultItem::from_json(std::span<const std::uint8_t> text) {
  if (!text.empty() && text.back() == 0) text = text.first(text.size() - 1);
  auto value = types::Value::from_json_str(
      std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!value) return std::unexpected(FfiError::validation_invalid_json(value.error().message));
  if (!value->is_object()) return std::unexpected(FfiError::validation_not_a_map());
  return from_object(value->object_ref());
}

std::expected<types::Value::Object, cbor::Error> QueryResultItem::to_object() const {
  // Results keep the NaN and infinities that evaluation produced.
  auto value = with_cbor(
      [](std::span<const std::uint8_t> bytes) { return types::value_from_cbor_bytes(bytes, types::NonFinite::Keep); });
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(cbor::custom("the item holds no map"));
  return std::move(value->object_ref());
}

std::expected<std::string, cbor::Error> QueryResultItem::to_json() const {
  auto object = to_object();
  if (!object) return std::unexpected(std::move(object.error()));
  std::string out;
  out.reserve(128);
  types::append_json(out, types::Value::object(std::move(*object)));
  return out;
}

// ---- ids and results

FfiId FfiId::from(const types::DocumentId& id) {
  const auto bytes = id.view().value_bytes();
  return FfiId{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

runtime::watch::Receiver<std::uint64_t> QueryResult::committed(std::uint64_t commit_id) {
  auto [sender, receiver] = runtime::watch::channel<std::uint64_t>(commit_id);
  return std::move(receiver);
}

FfiQueryResult_t* QueryResult::into_c(QueryResult result) {
  return reinterpret_cast<FfiQueryResult_t*>(new QueryResult(std::move(result)));
}

FfiQueryResult_t* QueryResult::into_c(std::unique_ptr<QueryResult> result) noexcept {
  return reinterpret_cast<FfiQueryResult_t*>(result.release());
}

const QueryResult& QueryResult::borrow(const FfiQueryResult_t* raw) noexcept {
  return *reinterpret_cast<const QueryResult*>(raw);
}

}  // namespace zelto::ffi

// ---- exported functions

namespace {

using zelto::ffi::QueryResult;
using Item = zelto::ffi::QueryResultItem;
namespace mf = zelto::movel_ffi;

constexpr std::string_view kResultType = "FfiQueryResult const *";
constexpr std::string_view kItemType = "FfiQueryResultItem const *";
constexpr std::string_view kItemTarget = "zeltoffi::store::zql::response";

std::uint64_t current_commit_id(const QueryResult& r) {
  if (!r.commit_id) return 0;
  return *r.commit_id->borrow();
}

// An index past the end is the host's mistake: it is reported and answered as if the list
// were empty there, never read.
bool check_index(std::size_t index, std::size_t count, std::string_view field) {
  if (index < count) return true;
  mf::report_invalid_value(field, "usize (index below the count)", index);
  return false;
}

}  // namespace

extern "C" {

ZELTO_EXPORT size_t zeltoffi_query_result_item_count(FfiQueryResult_t const* result) {
  if (!mf::check_non_null(result, "result", kResultType)) return 0;
  return QueryResult::borrow(result).items.size();
}

ZELTO_EXPORT FfiQueryResultItem_t* zeltoffi_query_result_item_at(FfiQueryResult_t const* result, size_t index) {
  if (!mf::check_non_null(result, "result", kResultType)) return nullptr;
  const auto& r = QueryResult::borrow(result);
  if (!check_index(index, r.items.size(), "index")) return nullptr;
  return Item::Ref(r.items[index]).into_c();
}

ZELTO_EXPORT size_t zeltoffi_query_result_mutated_document_id_count(FfiQueryResult_t const* result) {
  if (!mf::check_non_null(result, "result", kResultType)) return 0;
  return QueryResult::borrow(result).mutated_document_ids.size();
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_query_result_mutated_document_id_at(FfiQueryResult_t const* result,
                                                                             size_t index) {
  if (!mf::check_non_null(result, "result", kResultType)) return mf::into_c(mf::ByteSlice());
  const auto& r = QueryResult::borrow(result);
  if (!check_index(index, r.mutated_document_ids.size(), "index")) return mf::into_c(mf::ByteSlice());
  return mf::into_c(mf::ByteSlice::copy_of(std::span<const std::uint8_t>(r.mutated_document_ids[index].cbor)));
}

ZELTO_EXPORT bool zeltoffi_query_result_has_commit_id(FfiQueryResult_t const* result) {
  if (!mf::check_non_null(result, "result", kResultType)) return false;
  return current_commit_id(QueryResult::borrow(result)) != 0;
}

ZELTO_EXPORT uint64_t zeltoffi_query_result_commit_id(FfiQueryResult_t const* result) {
  if (!mf::check_non_null(result, "result", kResultType)) return 0;
  return current_commit_id(QueryResult::borrow(result));
}

ZELTO_EXPORT void zeltoffi_query_result_free(FfiQueryResult_t* result) {
  if (result == nullptr) return;
  delete reinterpret_cast<QueryResult*>(result);
}

ZELTO_EXPORT slice_boxed_uint8_t zeltoffi_query_result_item_cbor(FfiQueryResultItem_t const* item) {
  if (!mf::check_non_null(item, "item", kItemType)) return mf::into_c(mf::ByteSlice());
  return Item::Ref::borrow_c(item)->with_cbor(
      [](std::span<const std::uint8_t> bytes) { return mf::into_c(mf::ByteSlice::copy_of(bytes)); });
}

ZELTO_EXPORT char_p_boxed_t zeltoffi_query_result_item_json(FfiQueryResultItem_t const* item) {
  if (!mf::check_non_null(item, "item", kItemType)) return mf::static_empty_c_string();
  auto json = Item::Ref::borrow_c(item)->to_json();
  if (!json) {
    // Only bytes this library never writes get here; the host gets an empty text and the
    // calling thread's error message.
    ZLOG_ERROR(kItemTarget, "a query result item does not read as a map",
               zelto::logging::field("error", json.error().message));
    zelto::ffi::set_thread_local_error_message("the query result item does not read as a map: " + json.error().message);
    return mf::static_empty_c_string();
  }
  return mf::CharPBoxed::from_utf8_bytes(*json).release();
}

ZELTO_EXPORT FfiResult_FfiQueryResultItem_ptr_t zeltoffi_query_result_item_new(slice_ref_uint8_t json) {
  return zelto::ffi::wrap<FfiResult_FfiQueryResultItem_ptr_t>(
      [&]() -> std::expected<FfiQueryResultItem_t*, zelto::ffi::FfiError> {
        if (!mf::check_slice_ref(json, "json")) return std::unexpected(zelto::ffi::FfiError::unknown());
        auto item = Item::from_json(std::span<const std::uint8_t>(json.ptr, json.len));
        if (!item) return std::unexpected(std::move(item.error()));
        return std::move(*item).into_c();
      });
}

ZELTO_EXPORT void zeltoffi_query_result_item_free(FfiQueryResultItem_t* item) {
  if (item == nullptr) return;
  (void)Item::Ref::adopt_c(item);
}

}  // extern "C"
