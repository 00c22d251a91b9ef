// The older collection functions that read, write, remove and evict by id. Each exported function
// checks and copies the host's arguments on the calling thread, runs its body on the instance's
// runtime through the blocking bridge, and reports in its family's style.
#include <algorithm>
#include <utility>
#include <variant>

#include "core/session/session.h"
#include "ffi/errors/result.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/instance/zelto_instance.h"
#include "ffi/store/legacy/collection_common.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "types/value/value.h"

namespace zelto::ffi::legacy {

namespace {

using core::session::Documents;
using types::DocumentId;

// Either the value or the error of one call. Both the coroutines and the argument helpers return
// it, so a failure reaches the exported function as a value and is put into the C form there.
template <class T>
using Outcome = std::expected<T, FfiError>;

// Handed out by get_status in place of the usual older status, so a host can tell an absent
// document from a failed read.
constexpr std::int32_t kStatusNotFound = -30798;

// For operations whose error is a plain store error. Those that can also fail because the instance
// is closed go through closed_or_store instead.
FfiError store_error(store::error::Error error) { return FfiError::store_database(std::move(error)); }

// A closed instance is reported like the sibling functions report it, not by ending the process.
FfiError closed_or_store(core::session::StoreFailure failure) {
  // The failure is a variant, and the shutdown case has to be tested first: std::get below throws
  // when the variant holds another alternative than the one asked for.
  if (const auto* closed = std::get_if<shutdown::UntilShutdownError>(&failure)) {
    return FfiError::store_database(store::error::Error::until_shutdown(*closed));
  }
  return store_error(std::get<store::error::Error>(std::move(failure)));
}

// ---- reads

runtime::Task<Outcome<void>> check_collection(core::ZeltoCore core, std::string name) {
  // The coroutines take their arguments by value, so core and name live in the coroutine frame and
  // stay valid while the work is suspended. A reference parameter would depend on the caller's
  // storage instead.
  auto checked = co_await core.session().documents.check_collection(std::move(name));
  if (!checked) co_return std::unexpected(closed_or_store(std::move(checked.error())));
  co_return Outcome<void>{};
}

// Serves both kinds of handle: try_get passes a read handle, and the get with a write transaction
// passes a write handle. An absent document comes back as an error with its own code, which
// get_status looks for later.
template <class Handle>
runtime::Task<Outcome<Document>> get_one(Handle handle, std::string name, DocumentId id) {
  // The name and the id are passed without a move because the message for an absent document still
  // needs them after the await.
  auto found = co_await Documents::get(std::move(handle), name, id);
  if (!found) co_return std::unexpected(store_error(std::move(found.error())));
  // There are two layers here: the outer one says whether the read worked, the inner one whether a
  // document was there. A read that worked but found nothing reaches this branch.
  if (!*found) {
    co_return std::unexpected(FfiError::store_document_not_found(
        "Document not found in collection " + name + " with ID " + id.to_string()));
  }
  // The first star opens the result and the second the optional inside it; both were checked
  // above.
  co_return std::move(**found);
}

using DocsAndIdsOut = core::session::DocumentsAndIds;

// Unlike get_one, this has no branch for an absent document: whatever the store returns as
// documents and ids is passed on as a success.
runtime::Task<Outcome<DocsAndIdsOut>> find_by_ids(TransactionHandle<ReadTxn> handle, std::string name,
                                                  std::vector<DocumentId> ids) {
  auto found = co_await Documents::find_by_ids(std::move(handle), std::move(name), std::move(ids));
  if (!found) co_return std::unexpected(store_error(std::move(found.error())));
  co_return std::move(*found);
}

runtime::Task<Outcome<std::vector<std::string>>> collection_names(core::ZeltoCore core) {
  auto names = co_await core.session().documents.collection_names();
  if (!names) {
    // A closed instance becomes the unknown error here, not the store error that closed_or_store
    // would build. The exported function turns either one into the same generic status.
    if (std::holds_alternative<shutdown::UntilShutdownError>(names.error())) {
      co_return std::unexpected(FfiError::unknown());
    }
    co_return std::unexpected(closed_or_store(std::move(names.error())));
  }
  co_return std::move(*names);
}

// ---- writes

using InsertArgs = core::session::Insertion;

// The id and the content of a host's document: a CBOR object whose "_id" (when present) is the id.
Outcome<std::pair<DocumentId, types::Value>> document_value(std::span<const std::uint8_t> cbor) {
  // The steps run from the outside in: decode the bytes, require an object, then look for the id.
  // Each step has its own error code, and zelto_collection_insert_value relies on these codes to
  // choose its status.
  auto value = types::Value::from_cbor_bytes(cbor);
  if (!value) return std::unexpected(FfiError::cbor_invalid(std::move(value.error())));
  // The pointer refers to the object inside value, so it may be used only until value is moved
  // into the result.
  auto* object = value->if_object();
  if (object == nullptr) {
    return std::unexpected(FfiError::cbor_unsupported("Invalid document CBOR provided. Should be an object."));
  }
  auto it = object->find("_id");
  // Without an "_id" the content stays as it is and goes out with a default-constructed id. The id
  // to report to the host is the one the insertion returns, not this one.
  if (it == object->end()) return std::pair{DocumentId(), std::move(*value)};
  auto id = DocumentId::try_from_value(it->second);
  if (!id) return std::unexpected(FfiError::store_document_id(id.error().to_string()));
  // The id travels beside the content, so the field is taken out of it. With {"_id": X, "n": 1}
  // the result is the pair of X and {"n": 1}. The erase comes after the conversion, which still
  // reads the field through the iterator.
  object->erase(it);
  return std::pair{std::move(*id), std::move(*value)};
}

// The insertion for a host that brought its own write transaction. Nothing is committed here, so
// that step stays with the host.
runtime::Task<Outcome<DocumentId>> insert_with_handle(TransactionHandle<WriteTxn> handle, InsertArgs args) {
  auto inserted = co_await Documents::insert(std::move(handle), std::move(args));
  if (!inserted) co_return std::unexpected(store_error(std::move(inserted.error())));
  co_return std::move(*inserted);
}

// The insertion for a host that passed no transaction. It goes through the session's own documents
// object, whose failure may also be a shutdown, hence closed_or_store.
runtime::Task<Outcome<DocumentId>> insert_own(core::ZeltoCore core, InsertArgs args) {
  auto inserted = co_await core.session().documents.insert(std::move(args));
  if (!inserted) co_return std::unexpected(closed_or_store(std::move(inserted.error())));
  co_return std::move(*inserted);
}

// Takes the documents by value: they have already left the host's handles, so on a failure they
// are destroyed along with this call.
runtime::Task<Outcome<void>> update_documents(TransactionHandle<WriteTxn> handle, std::string name,
                                              std::vector<Document> documents) {
  auto updated = co_await Documents::update(std::move(handle), std::move(name), std::move(documents));
  if (!updated) co_return std::unexpected(store_error(std::move(updated.error())));
  co_return Outcome<void>{};
}

// ---- removal and eviction

runtime::Task<Outcome<bool>> remove_or_evict_one(core::ZeltoCore core, TransactionHandle<WriteTxn> handle,
                                                 std::string name, DocumentId id, bool remove) {
  // One call serves both operations, with true for removal and false for eviction. The flag is
  // passed on unchanged, so exchanging it at a call site would still compile and do the other
  // operation.
  auto done = co_await core.session().documents.remove_or_evict(std::move(handle), std::move(name), std::move(id),
                                                                  remove);
  if (!done) co_return std::unexpected(store_error(std::move(done.error())));
  // The flag is a result, not a failure: the older functions report false with status 0, and an
  // error takes the branch above.
  co_return *done;
}

// The form for several ids. It returns a list of ids where the form for one id returns a flag.
runtime::Task<Outcome<std::vector<DocumentId>>> remove_or_evict_ids(core::ZeltoCore core,
                                                                   TransactionHandle<WriteTxn> handle,
                                                                   std::string name, std::vector<DocumentId> ids,
                                                                   bool remove) {
  auto done = co_await core.session().documents.remove_or_evict_ids(std::move(handle), std::move(name),
                                                                      std::move(ids), remove);
  if (!done) co_return std::unexpected(store_error(std::move(done.error())));
  co_return std::move(*done);
}

}  // namespace

}  // namespace zelto::ffi::legacy

// ---- exported functions

namespace {

namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace lg = zelto::ffi::legacy;
using zelto::types::DocumentId;
// Declared again because the alias above sits in an unnamed namespace inside the legacy namespace,
// and this part of the file is outside it.
template <class T>
using Outcome = std::expected<T, zf::FfiError>;

// Gives a null argument a readable error, for example "The instance handle is NULL", so it takes
// the same error path as a failed operation.
zf::FfiError null_argument(std::string_view what) { return lg::store_failure(std::string(what) + " is NULL"); }

// The instance's record for one call; the call keeps it alive even if the host frees its handle.
Outcome<std::shared_ptr<zf::Zelto>> instance_of(Zelto_t const* zelto) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return std::unexpected(null_argument("The instance handle"));
  // Copying the shared pointer is what holds the instance. Callers keep the copy in a local
  // variable until run has returned.
  return zelto->instance;
}

// H is named at the call site and the host's pointer converts to it, so one helper covers read and
// write transactions. The field and type strings are there for the null report.
template <class H>
Outcome<H> handle_of(const H* handle, std::string_view field, std::string_view type) {
  if (!mf::check_non_null(handle, field, type)) return std::unexpected(null_argument("The transaction handle"));
  // The result is a copy of the handle, which the caller then moves into its coroutine. The work
  // does not hold the host's pointer.
  return static_cast<const H&>(*handle);
}

// Blocks the calling thread until the work has finished. That is why a reference to the instance
// is enough here: the caller's shared pointer cannot go out of scope in the meantime.
template <class T>
T run(const std::shared_ptr<zf::Zelto>& instance, zelto::runtime::Task<T> work) {
  return zf::block_on_outside_kron_(instance->runtime_handle(), std::move(work));
}

// The older status of a get: "not found" is its own status and leaves no message.
std::int32_t get_status(zf::FfiError error) {
  // Tested before older_status is called, because that function must not see an absent document if
  // the call is to stay without a message.
  if (error.code() == zf::FfiErrorCode::StoreDocumentNotFound) return lg::kStatusNotFound;
  return lg::older_status(std::move(error));
}

// The shared path of both exported gets through a read transaction. The checks run in a fixed
// order: instance, name, id, transaction. With two bad arguments the host hears about the earlier
// one. On success the new document handle belongs to the host.
Outcome<CDocument_t*> try_get(Zelto_t const* zelto, char_p_ref_t coll_name, uint8_t const* id, size_t id_len,
                              CReadTransaction_t const* read_txn) {
  auto instance = instance_of(zelto);
  if (!instance) return std::unexpected(std::move(instance.error()));
  auto name = lg::host_collection_name(coll_name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto doc_id = lg::host_id(id, id_len);
  if (!doc_id) return std::unexpected(std::move(doc_id.error()));
  auto handle = handle_of<lg::TransactionHandle<lg::ReadTxn>>(read_txn, "read_txn", "CReadTransaction_t const *");
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto found = run(*instance, lg::get_one(std::move(*handle), std::move(*name), std::move(*doc_id)));
  if (!found) return std::unexpected(std::move(found.error()));
  return new CDocument{std::move(*found)};
}

// The shared path of the two exported lookups by several ids. They differ only in how they hand
// the result or the error to the host.
Outcome<lg::DocsAndIdsOut> try_find(Zelto_t const* zelto, char_p_ref_t coll_name, slice_ref_uint8_t const* ids,
                                    size_t ids_count, CReadTransaction_t const* read_txn) {
  auto instance = instance_of(zelto);
  if (!instance) return std::unexpected(std::move(instance.error()));
  // The limit is asked of the instance, so the instance check has to come first.
  const std::uint64_t limit = (*instance)->core().session().documents.max_keys_per_request();
  // The count is compared before the id array is read, so an oversized count does not lead to a
  // walk over the array. The limit itself is still accepted: if it were 100, then 100 ids would
  // pass and 101 would be refused.
  if (ids_count > limit) {
    return std::unexpected(zf::FfiError::store_database(zelto::store::error::Error::keys_limit(ids_count, limit)));
  }
  auto name = lg::host_collection_name(coll_name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto id_set = lg::host_id_set(ids, ids_count);
  if (!id_set) return std::unexpected(std::move(id_set.error()));
  auto handle = handle_of<lg::TransactionHandle<lg::ReadTxn>>(read_txn, "read_txn", "CReadTransaction_t const *");
  if (!handle) return std::unexpected(std::move(handle.error()));
  return run(*instance, lg::find_by_ids(std::move(*handle), std::move(*name), std::move(*id_set)));
}

// The shared path of both exported insertions. The arguments are checked in the order instance,
// name, document, strategy, and no store work starts until all four have passed. The hint and the
// transaction are optional.
Outcome<DocumentId> try_insert(Zelto_t const* zelto, char_p_ref_t coll_name, uint8_t const* doc_cbor,
                               size_t doc_cbor_len, uint32_t write_strategy, char_p_ref_t log_hint,
                               CWriteTransaction_t const* write_txn) {
  auto instance = instance_of(zelto);
  if (!instance) return std::unexpected(std::move(instance.error()));
  auto name = lg::host_collection_name(coll_name);
  if (!name) return std::unexpected(std::move(name.error()));
  std::span<const std::uint8_t> bytes;
  // With a null pointer the span stays empty whatever length was given. The call does not stop
  // here: the empty input goes on to the decoder, and its verdict decides what the host is told.
  if (mf::check_non_null(doc_cbor, "doc_cbor", "uint8_t const *")) bytes = {doc_cbor, doc_cbor_len};
  auto document = lg::document_value(bytes);
  if (!document) return std::unexpected(std::move(document.error()));
  // A number that names no strategy is refused: reading it as some strategy would write the
  // document in a way the host did not ask for.
  auto strategy = zelto::core::session::Documents::write_strategy(write_strategy);
  if (!strategy) {
    // The number is reported in two ways: to the argument checks, with field and type, and in the
    // error returned to the host.
    mf::report_invalid_value("write_strategy", "WriteStrategy_t", write_strategy);
    return std::unexpected(lg::store_failure("Invalid write strategy " + std::to_string(write_strategy)));
  }
  // The hint is the one text argument that cannot make the insertion fail. A null pointer or text
  // that is not valid UTF-8 leaves this default in place.
  std::string hint = "insert-value";
  if (log_hint != nullptr) {
    std::string_view text(log_hint);
    if (mf::is_valid_utf8(text)) hint = std::string(text);
  }
  // The name, the document and the hint are moved out here, so below this point only args may be
  // used.
  lg::InsertArgs args{std::move(*name), std::move(document->first), std::move(document->second), *strategy,
                      std::move(hint)};
  // A null transaction is a valid choice here and not an error, so this pointer does not go
  // through handle_of as it does in the update, removal and eviction functions.
  if (write_txn != nullptr) {
    return run(*instance, lg::insert_with_handle(static_cast<const lg::TransactionHandle<lg::WriteTxn>&>(*write_txn),
                                                 std::move(args)));
  }
  return run(*instance, lg::insert_own((*instance)->core(), std::move(args)));
}

// Takes the documents out of their handles and frees the handles: the update functions consume them
// in every outcome.
std::vector<zelto::store::document::Document> take_documents(std::span<CDocument_t* const> handles) {
  std::vector<zelto::store::document::Document> out;
  out.reserve(handles.size());
  for (CDocument_t* h : handles) {
    // A null entry is reported and left out, so the result can be shorter than the input. The
    // result alone does not show this, which is why the update functions pass a separate flag to
    // update_status.
    if (h == nullptr) {
      mf::report_invalid_value("documents.ptr[i]", "CDocument_t *", h);
      continue;
    }
    // The document must be moved out before the handle that contains it is deleted. Since each
    // handle is deleted, a handle may appear only once in the list and must not be used by the
    // host afterwards.
    out.push_back(std::move(h->document));
    delete h;
  }
  return out;
}

// Ends both update functions once the documents are out of their handles. It owns the documents,
// so an early return for a bad argument destroys them without an update.
std::int32_t update_status(Zelto_t const* zelto, char_p_ref_t coll_name, CWriteTransaction_t const* write_txn,
                           std::vector<zelto::store::document::Document> documents, bool had_null) {
  auto instance = instance_of(zelto);
  if (!instance) return lg::older_status(std::move(instance.error()));
  auto name = lg::host_collection_name(coll_name);
  if (!name) return lg::older_status(std::move(name.error()));
  auto handle = handle_of<lg::TransactionHandle<lg::WriteTxn>>(write_txn, "write_txn", "CWriteTransaction_t const *");
  if (!handle) return lg::older_status(std::move(handle.error()));
  // One null handle refuses the whole update. With three handles of which one is null, two
  // documents arrive here and neither is written. The test comes after the other checks, so a bad
  // instance, name or transaction is reported first.
  if (had_null) return lg::older_status(null_argument("A document handle"));
  auto updated = run(*instance, lg::update_documents(std::move(*handle), std::move(*name), std::move(documents)));
  if (!updated) return lg::older_status(std::move(updated.error()));
  return 0;
}

// The shared path for one id. The transaction is checked before the id, while try_get checks the
// id first, so with both wrong the two paths report different errors.
Outcome<bool> try_remove_or_evict(Zelto_t const* zelto, char_p_ref_t coll_name, CWriteTransaction_t const* write_txn,
                                  uint8_t const* id, size_t id_len, bool remove) {
  auto instance = instance_of(zelto);
  if (!instance) return std::unexpected(std::move(instance.error()));
  auto name = lg::host_collection_name(coll_name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto handle = handle_of<lg::TransactionHandle<lg::WriteTxn>>(write_txn, "write_txn", "CWriteTransaction_t const *");
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto doc_id = lg::host_id(id, id_len);
  if (!doc_id) return std::unexpected(std::move(doc_id.error()));
  return run(*instance, lg::remove_or_evict_one((*instance)->core(), std::move(*handle), std::move(*name),
                                                std::move(*doc_id), remove));
}

// The shared path for several ids. It makes no comparison of ids_count with a limit of its own,
// unlike try_find.
Outcome<std::vector<DocumentId>> try_remove_or_evict_ids(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                         CWriteTransaction_t const* write_txn,
                                                         slice_ref_uint8_t const* ids, size_t ids_count, bool remove) {
  auto instance = instance_of(zelto);
  if (!instance) return std::unexpected(std::move(instance.error()));
  auto name = lg::host_collection_name(coll_name);
  if (!name) return std::unexpected(std::move(name.error()));
  auto handle = handle_of<lg::TransactionHandle<lg::WriteTxn>>(write_txn, "write_txn", "CWriteTransaction_t const *");
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto id_set = lg::host_id_set(ids, ids_count);
  if (!id_set) return std::unexpected(std::move(id_set.error()));
  return run(*instance, lg::remove_or_evict_ids((*instance)->core(), std::move(*handle), std::move(*name),
                                                std::move(*id_set), remove));
}

}  // namespace

extern "C" {

// Built on the newer function, so both run the same checks. A null record means success; otherwise
// take_from_c turns the record back into an error, and older_status turns that into the number.
ZELTO_EXPORT int32_t zelto_collection(Zelto_t const* zelto, char_p_ref_t coll_name) {
  auto error = zeltoffi_try_collection(zelto, coll_name);
  if (error == nullptr) return 0;
  return lg::older_status(zf::FfiError::take_from_c(error));
}

ZELTO_EXPORT FfiError_t* zeltoffi_try_collection(Zelto_t const* zelto, char_p_ref_t coll_name) {
  auto instance = instance_of(zelto);
  if (!instance) return std::move(instance.error()).into_c();
  auto name = lg::host_collection_name(coll_name);
  if (!name) return std::move(name.error()).into_c();
  auto checked = run(*instance, lg::check_collection((*instance)->core(), std::move(*name)));
  // There is no value to return on success, so the record pointer is the whole answer and null
  // stands for success.
  return zf::to_record<FfiError_t*>(std::move(checked));
}

ZELTO_EXPORT DocumentResult_t zelto_collection_get(Zelto_t const* zelto, char_p_ref_t coll_name, uint8_t const* id,
                                                   size_t id_len, CReadTransaction_t const* read_txn) {
  auto found = try_get(zelto, coll_name, id, id_len, read_txn);
  // The document pointer is null on a failure, including the absent document, which get_status
  // gives its own number.
  if (!found) return {get_status(std::move(found.error())), nullptr};
  return {0, *found};
}

ZELTO_EXPORT FfiResult_CDocument_ptr_t zeltoffi_try_collection_get(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                                   uint8_t const* id, size_t id_len,
                                                                   CReadTransaction_t const* read_txn) {
  // Here an absent document is an ordinary error record with its code and text. The special number
  // of the older get is not used.
  return zf::to_record<FfiResult_CDocument_ptr_t>(try_get(zelto, coll_name, id, id_len, read_txn));
}

// Repeats the steps of try_get with a write handle. Failed argument checks go straight to
// older_status, and only the outcome of the read goes through get_status, because only a read can
// find the document absent.
ZELTO_EXPORT DocumentResult_t zelto_collection_get_with_write_transaction(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                                          uint8_t const* id, size_t id_len,
                                                                          CWriteTransaction_t const* write_txn) {
  auto instance = instance_of(zelto);
  if (!instance) return {lg::older_status(std::move(instance.error())), nullptr};
  auto name = lg::host_collection_name(coll_name);
  if (!name) return {lg::older_status(std::move(name.error())), nullptr};
  auto doc_id = lg::host_id(id, id_len);
  if (!doc_id) return {lg::older_status(std::move(doc_id.error())), nullptr};
  auto handle = handle_of<lg::TransactionHandle<lg::WriteTxn>>(write_txn, "write_txn", "CWriteTransaction_t const *");
  if (!handle) return {lg::older_status(std::move(handle.error())), nullptr};
  auto found = run(*instance, lg::get_one(std::move(*handle), std::move(*name), std::move(*doc_id)));
  if (!found) return {get_status(std::move(found.error())), nullptr};
  return {0, new CDocument{std::move(*found)}};
}

ZELTO_EXPORT CDocsAndIdsResult_t zelto_collection_find_by_ids(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                              slice_ref_uint8_t const* ids, size_t ids_count,
                                                              CReadTransaction_t const* read_txn) {
  auto found = try_find(zelto, coll_name, ids, ids_count, read_txn);
  // A failure fills both lists with the empty constants, so the host receives defined values in
  // each field.
  if (!found) return {lg::older_status(std::move(found.error())), lg::kNoDocuments, lg::kNoIds};
  auto id_list = lg::ids_into_c(found->ids);
  return {0, lg::documents_into_c(std::move(found->documents)), id_list};
}

ZELTO_EXPORT FfiResult_DocsAndIds_t zeltoffi_try_collection_find_by_ids(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                                        slice_ref_uint8_t const* ids, size_t ids_count,
                                                                        CReadTransaction_t const* read_txn) {
  // The record starts without an error and with two empty lists. The failure branch then sets just
  // the error, and the success path just the two lists.
  FfiResult_DocsAndIds_t out{nullptr, {lg::kNoDocuments, lg::kNoIds}};
  auto found = try_find(zelto, coll_name, ids, ids_count, read_txn);
  if (!found) {
    out.error = std::move(found.error()).into_c();
    return out;
  }
  out.value.ids = lg::ids_into_c(found->ids);
  out.value.documents = lg::documents_into_c(std::move(found->documents));
  return out;
}

// Every failure ends in the same generic status and an empty list, and the error value itself is
// not passed on. The host cannot tell a closed instance from a failed read by the status.
ZELTO_EXPORT CollectionNamesResult_t zelto_get_collection_names(Zelto_t const* zelto) {
  auto instance = instance_of(zelto);
  if (!instance) return {zf::kStatusGeneric, {nullptr, 0, 0}};
  auto names = run(*instance, lg::collection_names((*instance)->core()));
  if (!names) return {zf::kStatusGeneric, {nullptr, 0, 0}};
  return {0, mf::into_c(mf::to_c_string_vec(*names))};
}

ZELTO_EXPORT void zelto_sparse_vec_documents_free(Vec_CDocument_ptr_t documents) {
  if (!mf::check_non_null_aligned8(documents.ptr, "documents.ptr", "CDocument_t **")) return;
  // Gives back the array alone; the document handles in it are not visited. The capacity is passed
  // and not the length, because it describes the size of the allocation.
  mf::detail::free_array(documents.ptr, documents.cap);
}

ZELTO_EXPORT void zelto_sparse_vec_ids_free(Vec_slice_boxed_uint8_t ids) {
  if (!mf::check_non_null_aligned8(ids.ptr, "ids.ptr", "slice_boxed_uint8_t *")) return;
  // As with the documents, this gives back the outer array and does not visit the id slices in it.
  mf::detail::free_array(ids.ptr, ids.cap);
}

ZELTO_EXPORT void zelto_free_indices(uint64_t* indices, size_t len) {
  // Null or a length of zero counts as nothing to free and is accepted without a report, unlike in
  // the two functions above.
  if (indices == nullptr || len == 0) return;
  // The host hands back no capacity, so the length must be exactly the one it received with the
  // array.
  mf::detail::free_array(indices, len);
}

// Keeps separate positive statuses for a bad document: 1 for bytes that are not CBOR, 2 for CBOR
// that is not an object, 3 for an unusable id. Other failures get the status that older_status
// chooses.
ZELTO_EXPORT DocIdResult_t zelto_collection_insert_value(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                         uint8_t const* doc_cbor, size_t doc_cbor_len,
                                                         uint32_t write_strategy, char_p_ref_t log_hint,
                                                         CWriteTransaction_t const* write_txn) {
  auto inserted = try_insert(zelto, coll_name, doc_cbor, doc_cbor_len, write_strategy, log_hint, write_txn);
  if (inserted) return {0, lg::id_into_c(*inserted)};
  zf::FfiError error = std::move(inserted.error());
  // The older messages carry the source error's own text, without the domain the record adds.
  auto without = [](std::string text, std::string_view prefix) {
    // Cuts the prefix only when the text really starts with it, and returns other text whole.
    // "<cbor> invalid CBOR: x" becomes "x". The prefixes below must match the wording of the
    // descriptions, or the domain stays in the message.
    return text.starts_with(prefix) ? text.substr(prefix.size()) : text;
  };
  switch (error.code()) {
    case zf::FfiErrorCode::CborInvalid:
      return {zf::CError{without(error.description(), "<cbor> invalid CBOR: "), 1}.set_and_return(), {nullptr, 0}};
    case zf::FfiErrorCode::CborUnsupported:
      return {zf::CError{"Invalid document CBOR provided. Should be an object.", 2}.set_and_return(), {nullptr, 0}};
    case zf::FfiErrorCode::StoreDocumentId:
      return {zf::CError{"Unable to create document ID. Error: " +
                                without(error.description(), "<store> invalid document id: "), 3}.set_and_return(),
              {nullptr, 0}};
    default: return {lg::older_status(std::move(error)), {nullptr, 0}};
  }
}

ZELTO_EXPORT FfiResult_slice_boxed_uint8_t zeltoffi_try_collection_insert_value(
    Zelto_t const* zelto, char_p_ref_t coll_name, uint8_t const* doc_cbor, size_t doc_cbor_len,
    uint32_t write_strategy, char_p_ref_t log_hint, CWriteTransaction_t const* write_txn) {
  auto inserted = try_insert(zelto, coll_name, doc_cbor, doc_cbor_len, write_strategy, log_hint, write_txn);
  // The error is placed in an outcome of the C slice type first, because to_record builds the
  // record from that type and try_insert returns a DocumentId.
  if (!inserted) return zf::to_record<FfiResult_slice_boxed_uint8_t>(Outcome<slice_boxed_uint8_t>(std::unexpected(std::move(inserted.error()))));
  return {nullptr, lg::id_into_c(*inserted)};
}

ZELTO_EXPORT int32_t zelto_collection_update(Zelto_t const* zelto, char_p_ref_t coll_name,
                                             CWriteTransaction_t const* write_txn, CDocument_t* document) {
  // A list of one, so a single document is taken out of its handle by the same code as many.
  CDocument_t* one[] = {document};
  auto documents = take_documents(one);
  return update_status(zelto, coll_name, write_txn, std::move(documents), document == nullptr);
}

ZELTO_EXPORT int32_t zelto_collection_update_multiple(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                      CWriteTransaction_t const* write_txn,
                                                      Vec_CDocument_ptr_t documents) {
  // A length above the capacity is refused because the span below would read past the end of the
  // array.
  if (!mf::check_non_null_aligned8(documents.ptr, "documents.ptr", "CDocument_t **") || documents.len > documents.cap) {
    return lg::older_status(null_argument("The document list"));
  }
  std::span<CDocument_t* const> handles(documents.ptr, documents.len);
  // Looked up while the array still exists, since it is freed before update_status is called.
  const bool had_null = std::ranges::find(handles, nullptr) != handles.end();
  auto taken = take_documents(handles);
  // The host gives up the array as well as the handles in it, so it must not free the list again
  // after this call.
  mf::detail::free_array(documents.ptr, documents.cap);
  return update_status(zelto, coll_name, write_txn, std::move(taken), had_null);
}

ZELTO_EXPORT BoolResult_t zelto_collection_remove(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                  CWriteTransaction_t const* write_txn, uint8_t const* id,
                                                  size_t id_len) {
  // The last argument selects removal; zelto_collection_evict differs from this function in that
  // flag alone.
  auto removed = try_remove_or_evict(zelto, coll_name, write_txn, id, id_len, true);
  if (!removed) return {lg::older_status(std::move(removed.error())), false};
  return {0, *removed};
}

ZELTO_EXPORT FfiResult_bool_t zeltoffi_try_collection_remove(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                             CWriteTransaction_t const* write_txn, uint8_t const* id,
                                                             size_t id_len) {
  // Same work as zelto_collection_remove, but a failure is returned as an error record and not as
  // a status.
  return zf::to_record<FfiResult_bool_t>(try_remove_or_evict(zelto, coll_name, write_txn, id, id_len, true));
}

ZELTO_EXPORT BoolResult_t zelto_collection_evict(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                 CWriteTransaction_t const* write_txn, uint8_t const* id,
                                                 size_t id_len) {
  auto evicted = try_remove_or_evict(zelto, coll_name, write_txn, id, id_len, false);
  if (!evicted) return {lg::older_status(std::move(evicted.error())), false};
  return {0, *evicted};
}

ZELTO_EXPORT FfiResult_bool_t zeltoffi_try_collection_evict(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                            CWriteTransaction_t const* write_txn, uint8_t const* id,
                                                            size_t id_len) {
  return zf::to_record<FfiResult_bool_t>(try_remove_or_evict(zelto, coll_name, write_txn, id, id_len, false));
}

ZELTO_EXPORT CDocIdsResult_t zelto_collection_remove_by_ids(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                            CWriteTransaction_t const* write_txn,
                                                            slice_ref_uint8_t const* ids, size_t ids_count) {
  // The whole outcome is handed to ids_result, so removal and eviction by ids shape their answers
  // in one place.
  return lg::ids_result(try_remove_or_evict_ids(zelto, coll_name, write_txn, ids, ids_count, true));
}

ZELTO_EXPORT CDocIdsResult_t zelto_collection_evict_by_ids(Zelto_t const* zelto, char_p_ref_t coll_name,
                                                           CWriteTransaction_t const* write_txn,
                                                           slice_ref_uint8_t const* ids, size_t ids_count) {
  return lg::ids_result(try_remove_or_evict_ids(zelto, coll_name, write_txn, ids, ids_count, false));
}

ZELTO_EXPORT FfiResult_Vec_slice_boxed_uint8_t zeltoffi_try_collection_evict_by_ids(
    Zelto_t const* zelto, char_p_ref_t coll_name, CWriteTransaction_t const* write_txn, slice_ref_uint8_t const* ids,
    size_t ids_count) {
  // Starts as a success with an empty list, so on a failure the value field still holds a defined
  // list beside the error.
  FfiResult_Vec_slice_boxed_uint8_t out{nullptr, lg::kNoIds};
  auto evicted = try_remove_or_evict_ids(zelto, coll_name, write_txn, ids, ids_count, false);
  if (!evicted) {
    out.error = std::move(evicted.error()).into_c();
    return out;
  }
  out.value = lg::ids_into_c(*evicted);
  return out;
}

}  // extern "C"
