// The older C functions' error: a signed status and a message left in the calling thread's
// last-error slot (last_error.h). Older functions built on newer operations convert the
// newer error record with `legacy_err`.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "cbor/error.h"
#include "ffi/errors/error.h"
#include "ffi/errors/last_error.h"
#include "store/error.h"

namespace zelto::ffi {

// Statuses of the older interface beside the ZeltoErrorCode values.
inline constexpr std::int32_t kStatusArgsNotCbor = 1;
inline constexpr std::int32_t kStatusArgsNotAMap = 2;
inline constexpr std::int32_t kStatusGeneric = -1;
// A JMESPath evaluation error of the older query language. Nothing returns it here: the older
// queries run as ZQL and report the ZQL statuses.
inline constexpr std::int32_t kStatusJmesPath = -201;
inline constexpr std::int32_t kStatusTimeseries = -202;
inline constexpr std::int32_t kStatusUnexpected = 0xBAD;

struct CError {
  std::string message;
  std::int32_t code;

  static CError from(const cbor::Error& e);
  static CError from(const store::error::Error& e);
  static CError from(const store::error::TsError& e);

  // Leaves the message in the calling thread's slot and gives the status to return.
  std::int32_t set_and_return() &&;
};

// The status and the message of a newer error in the older interface.
CError legacy_error(FfiError e);

// A value passes through; an error leaves its message in the calling thread's slot and gives
// its status.
template <class T>
std::expected<T, std::int32_t> legacy_err(std::expected<T, FfiError> outcome) {
  if (outcome) return std::move(*outcome);
  return std::unexpected(legacy_error(std::move(outcome.error())).set_and_return());
}

// The same for a result record received from a newer C function: the record's error is
// freed; its value is the caller's on success.
template <class R>
std::expected<decltype(std::declval<R>().value), std::int32_t> legacy_err_record(R record) {
  if (record.error == nullptr) return std::move(record.value);
  return std::unexpected(legacy_error(FfiError::take_from_c(record.error)).set_and_return());
}

}  // namespace zelto::ffi
