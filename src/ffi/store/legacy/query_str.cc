// The older collection functions that select documents with a query string of the older query
// language: prepared (arguments substituted) and compiled on the calling thread, then run on the
// instance's runtime over a filtered scan, sorted, skipped and limited.
#include <utility>

#include "core/session/session.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "ffi/store/legacy/collection_common.h"
#include "ffi/store/legacy/query_args.h"
#include "ffi/store/zql/ffi_access.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"

namespace zelto::ffi::legacy {

namespace {

namespace mf = movel_ffi;
using types::DocumentId;
// Turns host pointers into owned arguments, compiles them into a query and runs it to select,
// remove or evict documents. Handles are checked first, then arguments are copied, substituted and
// compiled, and the collection is opened; only then does a coroutine start on the instance's
// runtime, while the calling thread blocks until it ends. A bad argument or query therefore fails
// before any document is touched. Selection works inside the host's write transaction or, without
// one, on a store borrowed from the instance; removal and eviction require the transaction.
// Failures travel as FfiError values and become a status or an error object in the exported
// functions.
template <class T>
using Outcome = std::expected<T, FfiError>;

constexpr std::string_view kTarget = "zeltoffi::store::collection";
// Given to the host only when sorting the found documents failed; other failures of the selection
// take their status from older_status.
constexpr std::int32_t kStatusSortFailed = 50331649;

}  // namespace

// Checks run in the order name, query, order-by list, and the first failure ends the copy, so a
// host with several bad inputs learns of one at a time. On success nothing in the result points
// into host memory.
Outcome<QueryArgs> copy_arguments(char_p_ref_t coll_name, char_p_ref_t query, uint8_t const* query_args_cbor,
                                  size_t query_args_len, COrderByParam_t const* order_by, size_t order_by_len,
                                  int32_t limit, uint32_t offset) {
  QueryArgs out;
  auto name = host_collection_name(coll_name);
  if (!name) return std::unexpected(std::move(name.error()));
  out.name = std::move(*name);
  // The NULL check has to come first: the short circuit keeps string_view from measuring a NULL
  // pointer, which is undefined.
  if (!mf::check_non_null(query, "query", "char_p_ref") || !mf::is_valid_utf8(std::string_view(query))) {
    return std::unexpected(FfiError::zql_query_compilation("the query is NULL or not UTF-8 text"));
  }
  out.query = query;
  // A NULL pointer means no arguments, whatever the length says. A non-NULL pointer with length 0
  // still gives an engaged, empty vector, which prepare passes to the CBOR decoder instead of
  // treating it as absent.
  if (query_args_cbor != nullptr) out.args_cbor.emplace(query_args_cbor, query_args_cbor + query_args_len);
  // The length decides whether the pointer matters: with zero terms a NULL list passes without
  // being checked or reported.
  if (order_by_len != 0 && !mf::check_non_null(order_by, "order_by", "COrderByParam_t const *")) {
    return std::unexpected(FfiError::zql_query_compilation("the order-by list is NULL"));
  }
  for (std::size_t i = 0; i < order_by_len; ++i) {
    const char* text = order_by[i].query_c_str;
    if (!mf::check_non_null(text, "order_by.query_c_str", "char_p_ref") || !mf::is_valid_utf8(std::string_view(text))) {
      return std::unexpected(FfiError::zql_query_compilation("an order-by term is NULL or not UTF-8 text"));
    }
    // Only code 1 sorts ascending; every other value, 0 included, becomes descending and is not an
    // error. Terms keep the host's order.
    out.order_by.push_back({text, order_by[i].direction == 1 ? types::QuerySortDirection::Ascending
                                                             : types::QuerySortDirection::Descending});
  }
  // Zero is kept as a real limit, while a negative value leaves the field empty: 10 stays 10, and
  // -1 means no limit. The test also guards the cast, which would turn -1 into 2^64 - 1.
  if (limit >= 0) out.limit = static_cast<std::uint64_t>(limit);
  out.offset = offset;
  return out;
}

// Keeps two kinds of failure apart: bytes that do not decode are invalid arguments, and a text
// that does not compile is a compilation error. The input is only read, so callers can still take
// the collection name from it afterwards.
Outcome<Compiled> prepare(const QueryArgs& args) {
  std::optional<core::session::QueryArguments> arguments;
  if (args.args_cbor) {
    auto decoded = args_from_cbor_bytes(*args.args_cbor);
    if (!decoded) return std::unexpected(FfiError::zql_invalid_query_args(std::move(decoded.error())));
    arguments = std::move(*decoded);
  }
  auto compiled = core::session::Documents::compile(args.query, arguments, args.order_by, args.limit, args.offset);
  if (!compiled) return std::unexpected(FfiError::zql_query_compilation(std::move(compiled.error())));
  return std::move(*compiled);
}

namespace {

using core::session::Documents;

// A failed selection: the sort's own failure (a term that cannot be evaluated on a document) or
// the store's.
struct SelectFailure {
  // The error beside this flag is filled in either way, but the exported function replaces it with
  // a fixed message when the flag is set.
  bool sort = false;
  FfiError error;
};

using Selected = std::expected<std::vector<Document>, SelectFailure>;

// Translates the core's failure into one that holds an FfiError. Both kinds are wrapped as a store
// error, so the copied flag is the only thing that still tells them apart.
Selected selected(std::expected<std::vector<Document>, core::session::SelectFailure> found) {
  if (!found) {
    return std::unexpected(SelectFailure{found.error().sort, FfiError::store_database(std::move(found.error().error))});
  }
  return std::move(*found);
}

// Parameters are taken by value so that the coroutine frame owns them across the suspension;
// references could dangle.
runtime::Task<Selected> exec_in_handle(TransactionHandle<WriteTxn> handle, Collection c, Compiled query) {
  co_return selected(co_await Documents::find(std::move(handle), std::move(c), std::move(query)));
}

// Differs from exec_in_handle only in passing a store, which picks the other overload of
// Documents::find.
runtime::Task<Selected> exec_in_own(Store store, Collection c, Compiled query) {
  co_return selected(co_await Documents::find(std::move(store), std::move(c), std::move(query)));
}

// The core is held by value because the session used across the co_await is reached through it.
// The remove flag goes straight to the core, so the choice between removing and evicting is made
// there.
runtime::Task<Outcome<std::vector<DocumentId>>> remove_or_evict(core::ZeltoCore core,
                                                               TransactionHandle<WriteTxn> handle, Collection c,
                                                               Compiled query, bool remove) {
  auto taken = co_await core.session().documents.remove_or_evict_matching(std::move(handle), std::move(c),
                                                                           std::move(query), remove);
  if (!taken) co_return std::unexpected(FfiError::store_database(std::move(taken.error())));
  co_return std::move(*taken);
}

}  // namespace

}  // namespace zelto::ffi::legacy

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace lg = zelto::ffi::legacy;
using zelto::types::DocumentId;
template <class T>
using Outcome = std::expected<T, zf::FfiError>;

// The shared path of the removing and evicting exports. Both handles are checked before the host's
// texts are looked at, because the instance and the transaction are dereferenced right after.
Outcome<std::vector<DocumentId>> try_remove_or_evict(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                     CWriteTransaction_t const* write_txn, char_p_ref_t query,
                                                     uint8_t const* query_args_cbor, size_t query_args_len,
                                                     COrderByParam_t const* order_by, size_t order_by_len,
                                                     int32_t limit, uint32_t offset, bool remove) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return std::unexpected(lg::store_failure("The instance handle is NULL"));
  if (!mf::check_non_null(write_txn, "write_txn", "CWriteTransaction_t const *")) {
    return std::unexpected(lg::store_failure("The transaction handle is NULL"));
  }
  // This share keeps the instance alive until the blocking call below has returned.
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  lg::TransactionHandle<lg::WriteTxn> handle = *write_txn;
  auto args = lg::copy_arguments(coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit, offset);
  if (!args) return std::unexpected(std::move(args.error()));
  auto compiled = lg::prepare(*args);
  if (!compiled) return std::unexpected(std::move(compiled.error()));
  // Has to run before the handle is moved into the coroutine, since it reads the handle's store.
  auto c = lg::collection_of(handle.store, args->name);
  if (!c) return std::unexpected(std::move(c.error()));
  return zf::block_on_outside_kron_(
      instance->runtime_handle(),
      lg::remove_or_evict(instance->core(), std::move(handle), std::move(*c), std::move(*compiled), remove));
}

}  // namespace

extern "C" {

// Each failing path returns its status with kNoDocuments, so the documents field is set even when
// the call fails.
ZELTO_EXPORT DocumentsResult_t zelto_collection_exec_query_str(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                               CWriteTransaction_t const* write_txn, char_p_ref_t query,
                                                               uint8_t const* query_args_cbor, size_t query_args_len,
                                                               COrderByParam_t const* order_by, size_t order_by_len,
                                                               int32_t limit, uint32_t offset) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) {
    return {lg::older_status(lg::store_failure("The instance handle is NULL")), lg::kNoDocuments};
  }
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  // Without a host transaction the instance's store is borrowed for the whole call.
  std::optional<lg::Store> own_store;
  // Exactly one of this and own_store gets filled below; later lines test this one to tell which
  // path the call is on.
  std::optional<lg::TransactionHandle<lg::WriteTxn>> handle;
  auto core = instance->core();
  // Declared after core, so it is destroyed before it: the borrow ends while the core it came from
  // still exists.
  std::optional<decltype(core.store(""))> borrowed;
  if (write_txn == nullptr) {
    borrowed.emplace(core.store("execute a query"));
    if (!*borrowed) return {lg::older_status(zf::FfiError::unknown()), lg::kNoDocuments};
    // The three dereferences go through the optional, the result tested above and the borrow
    // inside it.
    own_store = ***borrowed;
  } else {
    handle = static_cast<const lg::TransactionHandle<lg::WriteTxn>&>(*write_txn);
  }
  auto args = lg::copy_arguments(coll_name, query, query_args_cbor, query_args_len, order_by, order_by_len, limit, offset);
  if (!args) return {lg::older_status(std::move(args.error())), lg::kNoDocuments};
  auto compiled = lg::prepare(*args);
  if (!compiled) return {lg::older_status(std::move(compiled.error())), lg::kNoDocuments};
  // The collection must come from the same store that the query will run on, so the choice here
  // mirrors the one made when running it.
  auto c = lg::collection_of(handle ? handle->store : *own_store, args->name);
  if (!c) return {lg::older_status(std::move(c.error())), lg::kNoDocuments};
  // In the first branch the handle's content is moved away although the optional stays engaged, so
  // nothing after this point may use it.
  auto selected = handle ? zf::block_on_outside_kron_(instance->runtime_handle(),
                                                      lg::exec_in_handle(std::move(*handle), std::move(*c),
                                                                         std::move(*compiled)))
                         : zf::block_on_outside_kron_(instance->runtime_handle(),
                                                      lg::exec_in_own(*own_store, std::move(*c), std::move(*compiled)));
  if (!selected) {
    // The underlying error text is dropped here; the host gets the fixed message and status, and
    // the log gets a warning.
    if (selected.error().sort) {
      ZLOG_WARN(lg::kTarget, "Failed to sort query");
      return {zf::CError{"Failed to sort query", lg::kStatusSortFailed}.set_and_return(), lg::kNoDocuments};
    }
    return {lg::older_status(std::move(selected.error().error)), lg::kNoDocuments};
  }
  return {0, lg::documents_into_c(std::move(*selected))};
}

// The last argument, true, asks the core to remove the matching documents.
ZELTO_EXPORT CDocIdsResult_t zelto_collection_remove_query_str(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                               CWriteTransaction_t const* write_txn, char_p_ref_t query,
                                                               uint8_t const* query_args_cbor, size_t query_args_len,
                                                               COrderByParam_t const* order_by, size_t order_by_len,
                                                               int32_t limit, uint32_t offset) {
  return lg::ids_result(try_remove_or_evict(zelto, coll_name, write_txn, query, query_args_cbor, query_args_len, order_by,
                                        order_by_len, limit, offset, true));
}

// The same path as removal, with false as the last argument to ask for eviction.
ZELTO_EXPORT CDocIdsResult_t zelto_collection_evict_query_str(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                              CWriteTransaction_t const* write_txn, char_p_ref_t query,
                                                              uint8_t const* query_args_cbor, size_t query_args_len,
                                                              COrderByParam_t const* order_by, size_t order_by_len,
                                                              int32_t limit, uint32_t offset) {
  return lg::ids_result(try_remove_or_evict(zelto, coll_name, write_txn, query, query_args_cbor, query_args_len, order_by,
                                        order_by_len, limit, offset, false));
}

ZELTO_EXPORT FfiResult_Vec_slice_boxed_uint8_t zeltoffi_try_collection_evict_query_str(
    Zelto_t const* zelto, char_p_ref_t coll_name, CWriteTransaction_t const* write_txn, char_p_ref_t query,
    uint8_t const* query_args_cbor, size_t query_args_len, COrderByParam_t const* order_by, size_t order_by_len,
    int32_t limit, uint32_t offset) {
  // Starts as neither error nor ids, so the failing path has only the error to set and the ids
  // stay kNoIds.
  FfiResult_Vec_slice_boxed_uint8_t out{nullptr, lg::kNoIds};
  auto evicted = try_remove_or_evict(zelto, coll_name, write_txn, query, query_args_cbor, query_args_len, order_by,
                                     order_by_len, limit, offset, false);
  if (!evicted) {
    out.error = std::move(evicted.error()).into_c();
    return out;
  }
  out.value = lg::ids_into_c(*evicted);
  return out;
}

}  // extern "C"
