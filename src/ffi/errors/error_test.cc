/*
 * Builds errors with the FfiError factories and reads them back through the exported C functions,
 * then converts such errors to the older status and message. The tables pair an error with the
 * literal number and text a host would get, so a renumbered code or reworded prefix fails here,
 * while wording owned by other components is fetched from them at run time. The legacy tests share
 * the calling thread's last-error slot: reading it empties it, so a conversion has to be followed
 * by its read before the next one replaces the message.
 */
#include "ffi/errors/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "ffi/errors/last_error.h"
#include "ffi/errors/legacy_error.h"
#include "movel_ffi/char_p.h"
#include "ffi/frame/c_string_test_util.h"
#include "zelto.h"

namespace zelto::ffi {
namespace {

using test_strings::take;

std::string take_last_error() {
  char* m = zelto_error_message();
  if (m == nullptr) return "<none>";
  return take(m);
}

// Fixed arguments make every call produce the same message, so the text of one copy can serve as
// the expectation for another.
cbor::Error cbor_eof() { return cbor::syntax_error(cbor::ErrorKind::EndOfInput, 3); }

std::error_code os(int e) { return {e, std::generic_category()}; }

// Every kind the library makes, with the code and description the host reads through the
// exported functions.
TEST(FfiErrorTable, CodesAndDescriptions) {
  // Taken from the error itself: the rows below pin the prefix put before the CBOR message, not
  // the CBOR wording.
  const auto eof = cbor_eof().message;
  // The wording comes from the platform's C library, but the " (os error 2)" suffix is spelled out
  // because the library adds it. Two rows use this text with different codes, 21 and 22.
  const auto enoent = std::error_code(ENOENT, std::generic_category()).message() + " (os error 2)";
  struct Row {
    FfiError error;
    int code;
    std::string description;
  };
  std::vector<Row> rows;
  // Takes its arguments by value and moves them into the row, so each row owns its error until the
  // loop hands it over to C.
  auto add = [&](FfiError e, int code, std::string d) { rows.push_back({std::move(e), code, std::move(d)}); };
  add(FfiError::authentication_expiration_handler_missing(), 5,
      "<authentication> The operation failed because an authentication expiration handler has not yet been set.");
  // The byte is reported as a number and not as a character: '+' is 43 in ASCII.
  add(FfiError::base64_invalid({base::Base64Error::Kind::InvalidByte, 2, '+'}), 6,
      "<base64> Invalid base64-encoded string: Invalid symbol 43, offset 2.");
  add(FfiError::cbor_invalid(cbor_eof()), 7, "<cbor> invalid CBOR: " + eof);
  add(FfiError::cbor_unsupported("tag 55799"), 8, "<cbor> unsupported CBOR type: tag 55799");
  add(FfiError::crdt("bad dot"), 9, "<CRDT> bad dot");
  add(FfiError::differ_identity_key_path_invalid("Error when parsing identity key path a..b: x"), 10,
      "<differ> Error when parsing identity key path a..b: x");
  add(FfiError::zql_evaluation("division by zero"), 11, "<zql> division by zero");
  add(FfiError::zql_invalid_query_args({QueryArgsError::NotAMap{"array"}}), 12,
      "<zql> Invalid query arguments: expected a JSON object but received `array`");
  // Both alternatives of QueryArgsError share code 12 and the same prefix; only the tail tells
  // them apart. The older interface does separate them, by status.
  add(FfiError::zql_invalid_query_args({cbor_eof()}), 12, "<zql> Invalid query arguments: " + eof);
  add(FfiError::zql_query_compilation("syntax error"), 13, "<zql> syntax error");
  add(FfiError::zql_unsupported("non-SELECT statement in store observer"), 14,
      "<zql> Unsupported feature: non-SELECT statement in store observer");
  add(FfiError::zql_embedded_store("disk full"), 15, "<zql> store error: disk full");
  // Kept in locals because each is both the payload and the source of the expected text. These
  // three descriptions are the backend's message alone, with no domain put in front by the record.
  const auto extraneous = store_backend::BackendError::extraneous_passphrase_given();
  const auto invalid = store_backend::BackendError::invalid_passphrase();
  const auto not_given = store_backend::BackendError::passphrase_not_given();
  add(FfiError::encryption_extraneous_passphrase_given(extraneous), 16, extraneous.message());
  add(FfiError::encryption_passphrase_invalid(invalid), 17, invalid.message());
  add(FfiError::encryption_passphrase_not_given(not_given), 18, not_given.message());
  // The errno picks the code: EEXIST gives 20, ENOENT 21, and EPERM and EACCES both 23. EIO
  // belongs to none of those kinds and lands on the general 22.
  add(FfiError::io(os(EEXIST)), 20, os(EEXIST).message() + " (os error 17)");
  add(FfiError::io(os(ENOENT)), 21, enoent);
  add(FfiError::io(os(EIO)), 22, os(EIO).message() + " (os error 5)");
  add(FfiError::io(os(EPERM)), 23, os(EPERM).message() + " (os error 1)");
  add(FfiError::io(os(EACCES)), 23, os(EACCES).message() + " (os error 13)");
  // Opening tells no I/O kinds apart.
  add(FfiError::io_operation_failed(os(ENOENT)), 22, enoent);
  add(FfiError::locked_working_directory("directory is locked"), 24, "directory is locked");
  add(FfiError::parameter_query(configuration::Error::type_mismatch("Value is not bool")), 25,
      "<configuration> query error: " + configuration::Error::type_mismatch("Value is not bool").to_string());
  add(FfiError::store_database(store::error::Error::already_shut_down()), 26,
      "<store> " + store::error::Error::already_shut_down().message());
  add(FfiError::store_document_id("Invalid value in document ID. x"), 27,
      "<store> invalid document id: Invalid value in document ID. x");
  add(FfiError::store_document_not_found("Document not found"), 28, "<store> Document not found");
  add(FfiError::store_query("bad predicate"), 29, "<store> query error: bad predicate");
  add(FfiError::store_transaction_read_only(), 30,
      "<store> A mutating ZQL query was attempted using a read-only transaction.");
  add(FfiError::store_no_transaction(), 31, "<store> No transaction");
  add(FfiError::transport("no route"), 32, "<transport> no route");
  add(FfiError::unsupported(), 33, "feature is not supported");
  add(FfiError::validation_depth_limit_exceeded(), 34, "<validation> Depth limit exceeded");
  add(FfiError::validation_invalid_cbor(cbor_eof()), 35, "<validation> Expected valid CBOR. " + eof);
  add(FfiError::validation_invalid_json("expected value at line 1 column 1"), 36,
      "<validation> Expected valid JSON. expected value at line 1 column 1");
  add(FfiError::validation_invalid_transport_config("bad port"), 37,
      "<validation> Expected valid TransportConfig. bad port");
  add(FfiError::validation_invalid_zelto_config("Provided App ID was not a valid UUID"), 38,
      "<validation> Expected valid ZeltoConfig. Provided App ID was not a valid UUID");
  add(FfiError::validation_not_a_map(), 39, "<validation> Expected a map.");
  // Size comes first and limit second; both are 64-bit integers, so swapped arguments would
  // compile and show only in this text.
  add(FfiError::validation_size_limit_exceeded(300, 256), 40, "<validation> Size limit exceeded: 300 bytes > 256 bytes.");
  add(FfiError::unknown(), 41, "an unknown error occurred");
  add(FfiError::internal(types::ZeltoError("lock held", types::ZeltoErrorCode::FailedToAcquireLockFile)), 42,
      "lock held with status code FailedToAcquireLockFile");

  // into_c consumes the row's error, so from here on the raw record is the only owner. Reading the
  // code and the description leaves it alive, and it is freed once, after both. The expected
  // description doubles as the label that names the failing row.
  for (auto& row : rows) {
    FfiError_t* raw = std::move(row.error).into_c();
    EXPECT_EQ(zeltoffi_error_code(raw), row.code) << row.description;
    EXPECT_EQ(take(zeltoffi_error_description(raw)), row.description);
    zeltoffi_error_free(raw);
  }
  // Called directly because descriptions do not carry these names. NonExhaustive has no factory in
  // error.h, so no row above could reach its underscore spelling.
  EXPECT_EQ(code_name(FfiErrorCode::ZqlEvaluationError), "ZqlEvaluationError");
  EXPECT_EQ(code_name(FfiErrorCode::NonExhaustive), "_NonExhaustive");
}

TEST(FfiErrorRecord, LegacyCodeOfInternalAndOfOtherKinds) {
  FfiError_t* internal =
      FfiError::internal(types::ZeltoError("bad passphrase", types::ZeltoErrorCode::InvalidPassphrase)).into_c();
  // The number is that of the ZeltoErrorCode inside the payload, InvalidPassphrase, and not the
  // record's own code, 42.
  EXPECT_EQ(zeltoffi_error_internal_get_legacy_error_code(internal), 0x2000001);
  zeltoffi_error_free(internal);

  // Asking another kind is the host's mistake: it gets the generic code, the process goes on.
  FfiError_t* other = FfiError::validation_not_a_map().into_c();
  EXPECT_EQ(zeltoffi_error_internal_get_legacy_error_code(other), 1);
  zeltoffi_error_free(other);
}

TEST(FfiErrorRecord, NullArgumentsAreReportedNotFollowed) {
  zeltoffi_error_free(nullptr);  // documented as a no-op, so no report
  // Capture starts after the free, so the text compared below belongs to the three getters: one
  // report each, in which the eight zero bytes are a null 64-bit pointer. The values they fall
  // back to match those of an Unknown error.
  testing::internal::CaptureStderr();
  EXPECT_EQ(zeltoffi_error_code(nullptr), 41);
  EXPECT_EQ(take(zeltoffi_error_description(nullptr)), "an unknown error occurred");
  EXPECT_EQ(zeltoffi_error_internal_get_legacy_error_code(nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Encountered invalid bit-pattern for field `.error` of type `FfiError const *`: got "
            "`[00, 00, 00, 00, 00, 00, 00, 00]`\n"
            "Encountered invalid bit-pattern for field `.error` of type `FfiError const *`: got "
            "`[00, 00, 00, 00, 00, 00, 00, 00]`\n"
            "Encountered invalid bit-pattern for field `.error` of type `FfiError const *`: got "
            "`[00, 00, 00, 00, 00, 00, 00, 00]`\n");
}

TEST(FfiErrorRecord, InnerNulInAQuotedTextIsShownNotFatal) {
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end after "a". The expected text holds a backslash and a zero character in the NUL's place.
  FfiError_t* raw = FfiError::cbor_unsupported(std::string("a\0b", 3)).into_c();
  EXPECT_EQ(take(zeltoffi_error_description(raw)), "<cbor> unsupported CBOR type: a\\0b");
  zeltoffi_error_free(raw);
}

// The older interface: the status a newer error becomes and the message left behind.
TEST(LegacyError, NewerErrorsBecomeStatusAndMessage) {
  (void)take_last_error();
  const auto eof = cbor_eof().message;
  const auto config_error = configuration::Error::type_mismatch("Value is not bool");
  struct Row {
    FfiError error;
    std::int32_t status;
    std::string message;
  };
  std::vector<Row> rows;
  auto add = [&](FfiError e, std::int32_t s, std::string m) { rows.push_back({std::move(e), s, std::move(m)}); };
  add(FfiError::zql_evaluation("boom"), 0x3000004, "<zql> boom");
  add(FfiError::zql_query_compilation("syntax"), 0x3000002, "<zql> syntax");
  add(FfiError::zql_unsupported("x"), 0x3000003, "<zql> Unsupported feature: x");
  // Argument errors lose the "<zql> Invalid query arguments: " prefix of the newer description and
  // split into two statuses, 2 for a value that is not a map and 1 for bytes that are not CBOR.
  add(FfiError::zql_invalid_query_args({QueryArgsError::NotAMap{"string"}}), 2,
      "expected a JSON object but received `string`");
  add(FfiError::zql_invalid_query_args({cbor_eof()}), 1, eof);
  add(FfiError::parameter_query(config_error), 0x3000005, config_error.to_string());
  // Store errors drop their "<store> " domain too. An ordinary one gets -1, one that wraps a
  // timeseries error gets -202 and that inner error's message.
  add(FfiError::store_database(store::error::Error::already_shut_down()), -1,
      store::error::Error::already_shut_down().message());
  add(FfiError::store_database(store::error::Error::timeseries(store::error::TsError::invalid_input("x"))), -202,
      store::error::TsError::invalid_input("x").message());
  // Kinds without a status of their own share 2989, which is 0xBAD, with the full newer
  // description behind "unexpected error: ".
  add(FfiError::unsupported(), 2989, "unexpected error: feature is not supported");
  add(FfiError::internal(types::ZeltoError("c", types::ZeltoErrorCode::Unknown)), 2989,
      "unexpected error: c with status code Unknown");

  // The ASSERT stops the test before status.error() is read from an outcome holding a value, which
  // would be undefined behaviour.
  for (auto& row : rows) {
    std::expected<int, FfiError> outcome = std::unexpected(std::move(row.error));
    auto status = legacy_err(std::move(outcome));
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), row.status) << row.message;
    EXPECT_EQ(take_last_error(), row.message);
  }
  EXPECT_EQ(legacy_err(std::expected<int, FfiError>(7)).value(), 7);
  EXPECT_EQ(take_last_error(), "<none>");  // success leaves nothing behind
}

TEST(LegacyError, ResultRecordIsFreedAndConverted) {
  // Only the error pointer decides failure; the empty slice is never looked at. The conversion
  // takes the record back and frees it, so freeing it here as well would be a double free.
  FfiResult_slice_boxed_uint8_t failed{FfiError::unsupported().into_c(), {nullptr, 0}};
  auto status = legacy_err_record(failed);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), 0xBAD);
  EXPECT_EQ(take_last_error(), "unexpected error: feature is not supported");
}

TEST(LegacyError, StoreAndTimeseriesAndCborErrors) {
  using store::error::Error;
  using store::error::TsError;
  struct Row {
    CError got;
    std::string message;
    std::int32_t code;
  };
  // The same missing prefix converts in two ways: wrapped in a store error it keeps its own
  // message and gets -202, passed directly it gets a fixed sentence and -1.
  const Row rows[] = {
      {CError::from(cbor_eof()), "Serialization error " + cbor_eof().message, -1},
      {CError::from(Error::timeseries(TsError::missing_prefix())), TsError::missing_prefix().message(), -202},
      {CError::from(Error::no_write_transaction_active()), Error::no_write_transaction_active().message(), -1},
      {CError::from(TsError::missing_prefix()), "Encountered a misnamed timeseries missing the correct prefix", -1},
      {CError::from(TsError::invalid_input("x")), "Timeseries Error " + TsError::invalid_input("x").message(), -202},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.got.message, r.message);
    EXPECT_EQ(r.got.code, r.code) << r.message;
  }
  // Two failures in a row: the host sees only the second.
  (void)CError{"first", -1}.set_and_return();
  // The second call replaces "first" before anyone reads it, and the first read then empties the
  // slot for the next.
  EXPECT_EQ((CError{"second", -202}.set_and_return()), -202);
  EXPECT_EQ(take_last_error(), "second");
  EXPECT_EQ(take_last_error(), "<none>");
}

}  // namespace
}  // namespace zelto::ffi
