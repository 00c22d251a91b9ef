/*
 * Maps newer errors, and CBOR and store errors directly, to the older status and message;
 * set_and_return then parks the message in the calling thread's slot.
 */
#include "ffi/errors/legacy_error.h"

#include "types/error.h"

namespace zelto::ffi {

CError CError::from(const cbor::Error& e) { return {"Serialization error " + e.message, kStatusGeneric}; }

CError CError::from(const store::error::Error& e) {
  // A wrapped timeseries error is looked for first, since otherwise it would be reported as -1
  // instead of -202.
  if (const auto* ts = e.ts_error()) return {ts->message(), kStatusTimeseries};
  return {e.message(), kStatusGeneric};
}

CError CError::from(const store::error::TsError& e) {
  if (e.kind() == store::error::TsError::Kind::MissingPrefix) {
    return {"Encountered a misnamed timeseries missing the correct prefix", kStatusGeneric};
  }
  return {"Timeseries Error " + e.message(), kStatusTimeseries};
}

std::int32_t CError::set_and_return() && {
  // Messages can quote outside text, and the slot treats an inner NUL as a broken invariant, so
  // escaping has to come first.
  set_thread_local_error_message(escape_inner_nul(std::move(message)));
  return code;
}

CError legacy_error(FfiError e) {
  using C = types::ZeltoErrorCode;
  auto status = [](C c) { return static_cast<std::int32_t>(c); };
  switch (e.code()) {
    case FfiErrorCode::ZqlEvaluationError: return {e.description(), status(C::ZqlExecutionFailed)};
    case FfiErrorCode::ZqlQueryCompilation: return {e.description(), status(C::ZqlFailedToCompileQuery)};
    case FfiErrorCode::ZqlUnsupported: return {e.description(), status(C::ZqlUnsupported)};
    case FfiErrorCode::ZqlInvalidQueryArgs: {
      const auto* args = e.query_args_error();
      // Dereferenced unchecked: the factory for this code stores a QueryArgsError. The parameter
      // and store cases below rely on their payloads likewise.
      const bool not_a_map = std::holds_alternative<QueryArgsError::NotAMap>(args->error);
      return {args->message(), not_a_map ? kStatusArgsNotAMap : kStatusArgsNotCbor};
    }
    case FfiErrorCode::ParameterQuery:
      return {e.parameter_error()->to_string(), status(C::ParameterQueryFailed)};
    case FfiErrorCode::StoreDatabase: return CError::from(*e.store_error());
    default: return {"unexpected error: " + e.description(), kStatusUnexpected};
  }
}

}  // namespace zelto::ffi
