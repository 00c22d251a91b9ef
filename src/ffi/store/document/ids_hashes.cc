// Functions of the store that stand on their own: document-id validation, content hashes of
// document handles and of what older-language queries select (also as words), the encryption
// check, the older constructor with a passphrase, and timeseries events.
#include <algorithm>
#include <utility>
#include <variant>

#include "core/session/session.h"
#include "core/session/documents.h"
#include "ffi/frame/blocking_bridge.h"
#include "ffi/errors/legacy_error.h"
#include "ffi/errors/result.h"
#include "ffi/store/document/document.h"
#include "ffi/store/legacy/transactions.h"
#include "ffi/instance/zelto_instance.h"
#include "logging/log.h"
#include "movel_ffi/char_p.h"
#include "movel_ffi/checks.h"
#include "movel_ffi/slice.h"
#include "types/error.h"
#include "xxh3/xxh3.h"

namespace zelto::ffi::document {

namespace {

namespace mf = movel_ffi;
using core::session::Documents;
using core::session::TransactionHandle;
using core::session::WriteTxn;
template <class T>
using Outcome = std::expected<T, FfiError>;

constexpr std::string_view kTarget = "zeltoffi::store::document";
constexpr std::uint32_t kMaxNanos = 999'999'999;

// The pairs (collection, query) of the host's two lists, up to the shorter one.
Outcome<std::vector<core::session::HashQuery>> compile_pairs(const char* const* names, std::size_t names_len,
                                                        const char* const* queries, std::size_t queries_len) {
  // Surplus entries are ignored without being read or checked: three names and two queries give
  // two pairs, and the third name may even be NULL.
  const std::size_t n = std::min(names_len, queries_len);
  // The list pointers are needed only when there is something to read. If either length is 0, NULL
  // lists are accepted and the result is an empty vector.
  if (n != 0 && (!mf::check_non_null(names, "coll_names", "char_p_ref const *") ||
                 !mf::check_non_null(queries, "queries", "char_p_ref const *"))) {
    return std::unexpected(FfiError::zql_query_compilation("the list of collections or of queries is NULL"));
  }
  std::vector<core::session::HashQuery> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The order matters: the NULL checks short-circuit before the views are built, because
    // building a view from a null pointer is undefined.
    if (!mf::check_non_null(names[i], "coll_names[i]", "char_p_ref") ||
        !mf::check_non_null(queries[i], "queries[i]", "char_p_ref") ||
        !mf::is_valid_utf8(std::string_view(names[i])) || !mf::is_valid_utf8(std::string_view(queries[i]))) {
      return std::unexpected(FfiError::zql_query_compilation("a collection name or a query is NULL or not UTF-8 text"));
    }
    // The first pair that does not compile ends the whole call with the compiler's text. Hashing
    // only the pairs that worked would give a number the host could not tell from a full result.
    auto compiled = Documents::hash_query(std::string(names[i]), queries[i]);
    if (!compiled) return std::unexpected(FfiError::zql_query_compilation(std::move(compiled.error())));
    out.push_back(std::move(*compiled));
  }
  return out;
}

// The core and the queries are taken by value, so they live in the coroutine's frame and stay
// valid across suspension. The action is only a view, so its text must outlive the task; the
// callers here pass string literals, which do.
runtime::Task<Outcome<std::uint64_t>> queries_hash(core::ZeltoCore core, std::vector<core::session::HashQuery> queries,
                                                   std::string_view action) {
  auto hash = co_await core.session().documents.queries_hash(std::move(queries), action);
  if (!hash) {
    // The session's error is a variant. A store error keeps its details in the database error; any
    // other alternative is reported as unknown.
    if (const auto* failure = std::get_if<store::error::Error>(&hash.error())) {
      co_return std::unexpected(FfiError::store_database(*failure));
    }
    co_return std::unexpected(FfiError::unknown());
  }
  co_return *hash;
}

// Shared by the four query-hash entry points, which differ only in the action they name and in how
// they shape the outcome for the host.
Outcome<std::uint64_t> try_queries_hash(Zelto_t const* zelto, const char* const* names, std::size_t names_len,
                                        const char* const* queries, std::size_t queries_len, std::string_view action) {
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return std::unexpected(FfiError::unknown());
  // A local owner keeps the instance alive for the whole blocking call, without relying on the
  // handle for it.
  std::shared_ptr<Zelto> instance = zelto->instance;
  // Compiling happens on the calling thread before any task is started, so a bad query fails
  // without waiting on the runtime.
  auto pairs = compile_pairs(names, names_len, queries, queries_len);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  // Blocks the calling thread until the task finishes. The compiled queries are moved in and must
  // not be used afterwards.
  return block_on_outside_kron_(instance->runtime_handle(),
                                queries_hash(instance->core(), std::move(*pairs), action));
}

// Hashes each document to 64 bits and then hashes that sequence of numbers, so the order of the
// handles counts: (a, b) and (b, a) feed the hasher different input. One NULL handle fails the
// whole list. A count of 0 skips the pointer check and returns the digest of no input.
Outcome<std::uint64_t> documents_hash(CDocument_t const* const* documents, std::size_t count) {
  if (count != 0 && !mf::check_non_null(documents, "documents", "CDocument_t const *const *")) {
    return std::unexpected(FfiError::crdt("the document list is NULL"));
  }
  xxh3::Hasher64 hasher;
  for (std::size_t i = 0; i < count; ++i) {
    if (!mf::check_non_null(documents[i], "documents[i]", "CDocument_t const *")) {
      return std::unexpected(FfiError::crdt("a document handle is NULL"));
    }
    auto h = Documents::document_hash(documents[i]->document);
    if (!h) return std::unexpected(FfiError::store_database(std::move(h.error())));
    std::array<std::uint8_t, 8> le{};
    // Writes the number lowest byte first whatever the machine's own byte order, so the same
    // documents give the same hash everywhere. For 0x0102030405060708, b = 0 shifts by 0 and
    // stores 08, b = 7 shifts by 56 and stores 01, and the hasher sees 08 07 06 05 04 03 02 01.
    for (std::size_t b = 0; b < le.size(); ++b) le[b] = static_cast<std::uint8_t>(*h >> (8 * b));
    hasher.update(le);
  }
  return hasher.digest();
}

// ---- timeseries

using TimeseriesArgs = core::session::TimeseriesEvent;

// The older status of a failed event, its message left in the calling thread's slot.
std::int32_t timeseries_status(core::session::TimeseriesFailure failure) {
  // One overload for each kind of failure the session can return, picked by std::visit. A new
  // alternative in the variant needs a matching overload here.
  struct Status {
    std::int32_t operator()(const shutdown::UntilShutdownError& closed) const {
      return CError::from(store::error::Error::until_shutdown(closed)).set_and_return();
    }
    // Takes its argument by mutable reference so the store error can be moved out. That works
    // because the failure is passed to the enclosing function by value and visited as an lvalue.
    // This case goes through the FfiError mapping, while the others convert to the older error
    // directly.
    std::int32_t operator()(core::session::TransactionBusy& busy) const {
      return legacy_error(FfiError::store_database(std::move(busy.error))).set_and_return();
    }
    std::int32_t operator()(const store::error::Error& error) const { return CError::from(error).set_and_return(); }
    std::int32_t operator()(const store::error::TsError& error) const { return CError::from(error).set_and_return(); }
  };
  return std::visit(Status{}, failure);
}

// Takes its arguments by value and moves them on, so nothing the host passed has to outlive a
// suspension. The error is turned into the older status inside the task, so the blocking caller
// gets a plain number with 0 for success.
runtime::Task<std::int32_t> insert_timeseries(core::ZeltoCore core, std::optional<TransactionHandle<WriteTxn>> handle,
                                              TimeseriesArgs args) {
  auto done = co_await core.session().documents.insert_timeseries_event(std::move(handle), std::move(args));
  if (!done) co_return timeseries_status(std::move(done.error()));
  co_return 0;
}

// Maps the newer constructor's error to the numbers the older constructor reports. Hosts compare
// against these values, so changing one changes the C interface.
std::int32_t constructor_status(const FfiError& error) {
  switch (error.code()) {
    case FfiErrorCode::EncryptionPassphraseInvalid: return 0x2000001;
    case FfiErrorCode::EncryptionExtraneousPassphraseGiven: return 0x2000002;
    case FfiErrorCode::EncryptionPassphraseNotGiven: return 0x2000003;
    case FfiErrorCode::LockedZeltoWorkingDirectory: return 0x1000001;
    // Internal covers several causes, so the older code is looked up from the error itself. A
    // result of 0x3000006 is folded into the general status 1, and every other result passes
    // through as it is.
    case FfiErrorCode::Internal: {
      const std::int32_t code = legacy_error_code(error);
      return code == 0x3000006 ? 1 : code;
    }
    // Error codes without an older number of their own share the general status 1.
    default: return 1;
  }
}

}  // namespace

}  // namespace zelto::ffi::document

namespace {
namespace mf = zelto::movel_ffi;
namespace zf = zelto::ffi;
namespace zd = zelto::ffi::document;
namespace did = zelto::types::document_id;

// Takes two texts because they have different readers: the first goes to the log and may hold
// internal detail, the second goes to the thread's slot for the host. The status is returned
// unchanged so callers can finish in one expression.
std::int32_t id_failure(std::int32_t status, std::string log, std::string message) {
  ZLOG_WARN(zd::kTarget, log);
  zf::set_thread_local_error_message(zf::escape_inner_nul(std::move(message)));
  return status;
}

// Sets exactly one of the two fields, the error on failure or the words on success, so the host
// can tell the outcome by testing the error for NULL.
FfiResult_char_p_boxed_t mnemonic_record(std::expected<std::uint64_t, zf::FfiError> hash) {
  FfiResult_char_p_boxed_t out{nullptr, nullptr};
  if (!hash) {
    out.error = std::move(hash.error()).into_c();
    return out;
  }
  out.value = mf::CharPBoxed::from_text(zelto::core::session::Documents::mnemonic_of(*hash)).release();
  return out;
}
}  // namespace

extern "C" {

// Validates an id and reports its canonical encoding only if that differs from the input. Status 0
// with an empty slice therefore means the host's bytes were already canonical and can be used as
// they are.
ZELTO_EXPORT int32_t zelto_validate_document_id(uint8_t const* id_cbor, size_t id_cbor_len,
                                                slice_boxed_uint8_t* canonical_out) {
  // Checked first because the out slice is written before the id is examined, and that write needs
  // a valid place.
  if (!mf::check_non_null(canonical_out, "canonical_out", "slice_boxed_uint8_t *")) {
    return id_failure(1, "Error reading document ID. Internal error message: no place for the result",
                      "Error reading document ID.");
  }
  *canonical_out = {nullptr, 0};
  // Stays empty when the id pointer is NULL, so a missing id takes the same validation path as
  // zero bytes of input.
  std::span<const std::uint8_t> input;
  if (mf::check_non_null(id_cbor, "id_cbor", "uint8_t const *")) input = {id_cbor, id_cbor_len};
  auto id = zelto::types::DocumentId::try_from_untrusted_cbor(input);
  if (!id) {
    const auto& e = id.error();
    // Status 2 is reserved for an id that is too long; the other kinds share 1 and differ by
    // message. For the two CBOR encoding and decoding kinds the detail goes to the log and the
    // host gets a general sentence.
    switch (e.kind) {
      case did::Error::Kind::SerializedFormOverLimit:
        return id_failure(2, "Error reading document ID. Serialized form is over limit: " + e.to_string(), e.to_string());
      case did::Error::Kind::CBORDeserializationError:
        return id_failure(1, "Error reading document ID. Internal error message: " + e.to_string(),
                          "Error reading document ID.");
      case did::Error::Kind::CBORSerializationError:
        return id_failure(1, "Error serializing document ID. Internal error message: " + e.to_string(),
                          "Error serializing document ID.");
      case did::Error::Kind::InvalidCBORError:
        return id_failure(1, "Invalid value in document ID. " + e.message, "Invalid value in document ID. " + e.message);
    }
  }
  const auto canonical = id->view().as_cbor_bytes();
  // The canonical bytes are copied into a box because the view belongs to the local id, which is
  // gone once the function returns.
  if (!std::ranges::equal(canonical, input)) *canonical_out = mf::into_c(mf::ByteSlice::copy_of(canonical));
  return 0;
}

ZELTO_EXPORT HashResult_t zelto_documents_hash(CDocument_t const* const* documents, size_t documents_len) {
  auto hash = zd::documents_hash(documents, documents_len);
  // The 0 in the hash field only fills the struct. A hash can itself be 0, so the host has to go
  // by the status.
  if (!hash) return {zf::CError{hash.error().description(), 1}.set_and_return(), 0};
  return {0, *hash};
}

ZELTO_EXPORT MnemonicResult_t zelto_documents_hash_mnemonic(CDocument_t const* const* documents, size_t documents_len) {
  auto hash = zd::documents_hash(documents, documents_len);
  if (!hash) return {zf::CError{hash.error().description(), 1}.set_and_return(), nullptr};
  // The words are derived from the same 64-bit number that zelto_documents_hash returns, so both
  // functions describe one hash.
  return {0, mf::CharPBoxed::from_text(zelto::core::session::Documents::mnemonic_of(*hash)).release()};
}

ZELTO_EXPORT FfiResult_uint64_t zeltoffi_try_queries_hash(Zelto_t const* zelto, char_p_ref_t const* coll_names,
                                                          size_t coll_names_len, char_p_ref_t const* queries,
                                                          size_t queries_len) {
  return zf::to_record<FfiResult_uint64_t>(
      zd::try_queries_hash(zelto, coll_names, coll_names_len, queries, queries_len, "queries hash"));
}

ZELTO_EXPORT FfiResult_char_p_boxed_t zeltoffi_try_queries_hash_mnemonic(Zelto_t const* zelto,
                                                                         char_p_ref_t const* coll_names,
                                                                         size_t coll_names_len,
                                                                         char_p_ref_t const* queries,
                                                                         size_t queries_len) {
  // The action text differs from the numeric form's, so the session is told which of the two calls
  // it is serving.
  return mnemonic_record(
      zd::try_queries_hash(zelto, coll_names, coll_names_len, queries, queries_len, "queries hash mnemonic"));
}

ZELTO_EXPORT HashResult_t zelto_queries_hash(Zelto_t const* zelto, char_p_ref_t const* coll_names,
                                             size_t coll_names_len, char_p_ref_t const* queries, size_t queries_len) {
  // The older form runs the same computation and only reshapes the failure: legacy_err swaps the
  // FfiError for a status, which goes into the result's first field.
  auto hash = zf::legacy_err(zd::try_queries_hash(zelto, coll_names, coll_names_len, queries, queries_len, "queries hash"));
  if (!hash) return {hash.error(), 0};
  return {0, *hash};
}

ZELTO_EXPORT MnemonicResult_t zelto_queries_hash_mnemonic(Zelto_t const* zelto, char_p_ref_t const* coll_names,
                                                          size_t coll_names_len, char_p_ref_t const* queries,
                                                          size_t queries_len) {
  auto hash = zf::legacy_err(
      zd::try_queries_hash(zelto, coll_names, coll_names_len, queries, queries_len, "queries hash mnemonic"));
  // On failure the string is NULL, so there are no words for the host to read or release.
  if (!hash) return {hash.error(), nullptr};
  return {0, mf::CharPBoxed::from_text(zelto::core::session::Documents::mnemonic_of(*hash)).release()};
}

ZELTO_EXPORT bool zelto_is_encrypted(Zelto_t const* zelto) {
  // A NULL handle is reported and answered with false, the same value as for an instance that is
  // not encrypted.
  if (!mf::check_non_null(zelto, "zelto", "Zelto_t const *")) return false;
  return zelto->instance->core().session().documents.is_encrypted();
}

ZELTO_EXPORT Zelto_t* zelto_experimental_make_with_passphrase(char_p_ref_t working_directory,
                                                              IdentityConfig_t* identity_config,
                                                              char_p_ref_t passphrase, int32_t* status) {
  // A NULL status pointer is reported but does not stop the opening. The flag guards both later
  // writes, and the returned pointer still tells success from failure.
  const bool status_ok = mf::check_non_null(status, "status", "int32_t *");
  // The older constructor has no parameter for the transport, so it fixes the peer-to-peer mode
  // and leaves the opening itself to the newer function.
  auto opened = zeltoffi_zelto_try_new_blocking(working_directory, identity_config, passphrase,
                                                TRANSPORT_CONFIG_MODE_ALL_PEER_TO_PEER);
  if (opened.error == nullptr) {
    if (status_ok) *status = 0;
    return opened.value;
  }
  // The C record is turned back into an FfiError so that its code and description can be read. The
  // code becomes the older status and the description goes to the thread's slot, which is filled
  // even when the host gave no place for the status.
  auto error = zf::FfiError::take_from_c(opened.error);
  const std::int32_t code = zd::constructor_status(error);
  zf::set_thread_local_error_message(zf::escape_inner_nul(error.description()));
  if (status_ok) *status = code;
  return nullptr;
}

ZELTO_EXPORT int32_t zelto_insert_timeseries_event(Zelto_t const* zelto, uint8_t const* label, uint32_t nanos,
                                                   char_p_ref_t coll_name, uint8_t const* value_cbor,
                                                   size_t value_cbor_len, CWriteTransaction_t const* write_txn) {
  // All three checks run before the decision, so every missing argument is reported in one call.
  // Within the name check, the UTF-8 test is reached only if the pointer is not NULL.
  const bool zelto_ok = mf::check_non_null(zelto, "zelto", "Zelto_t const *");
  const bool label_ok = mf::check_non_null(label, "label", "uint8_t const *");
  const bool name_ok = mf::check_non_null(coll_name, "coll_name", "char_p_ref") &&
                       mf::is_valid_utf8(std::string_view(coll_name));
  if (!zelto_ok || !label_ok || !name_ok) {
    return zf::CError{"The instance, the label and a UTF-8 collection name are required", zf::kStatusGeneric}
        .set_and_return();
  }
  // Beyond 999999999 the value is no nanosecond of a second and lies outside what an event id
  // can hold: refused with a message rather than stored as some other instant.
  if (nanos > zd::kMaxNanos) {
    mf::report_invalid_value("nanos", "uint32_t", nanos);
    return zf::CError{"Nanoseconds must be at most 999999999, got " + std::to_string(nanos), zf::kStatusGeneric}
        .set_and_return();
  }
  // A NULL value pointer leaves this empty whatever length was given, and the decoder below then
  // judges the empty input.
  std::span<const std::uint8_t> bytes;
  if (mf::check_non_null(value_cbor, "value_cbor", "uint8_t const *")) bytes = {value_cbor, value_cbor_len};
  auto value = zelto::types::Value::from_cbor_bytes(bytes);
  if (!value) return zf::CError::from(value.error()).set_and_return();
  std::uint64_t big_endian_label = 0;
  // The label has no length parameter, so the host must supply eight readable bytes. They are
  // joined with the first byte as the most significant: 00 00 00 00 00 00 01 02 becomes 0x0102,
  // which is 258. Reading byte by byte gives the same number on every machine and needs no
  // alignment.
  for (int i = 0; i < 8; ++i) big_endian_label = (big_endian_label << 8) | label[i];
  // The event's id is built from the label and the nanoseconds, so the range check on the
  // nanoseconds has to come before this line. The collection name is copied into a string the task
  // can own.
  zd::TimeseriesArgs args{std::string(coll_name), zelto::types::DocumentId::from_label_and_nanos(big_endian_label, nanos),
                          std::move(*value)};
  std::optional<zd::TransactionHandle<zd::WriteTxn>> handle;
  // Without a host transaction the optional stays empty and the session receives no handle. With
  // one, the handle is copied out of the host's object, which is const here and is not consumed.
  if (write_txn != nullptr) handle = static_cast<const zd::TransactionHandle<zd::WriteTxn>&>(*write_txn);
  // Holds the instance for as long as this call blocks, as the query hashes do.
  std::shared_ptr<zf::Zelto> instance = zelto->instance;
  return zf::block_on_outside_kron_(instance->runtime_handle(),
                                    zd::insert_timeseries(instance->core(), std::move(handle), std::move(args)));
}

}  // extern "C"
