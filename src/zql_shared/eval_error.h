// The error of evaluating ZQL expressions and running ZQL statements. Its display texts are
// what applications see when a query fails at run time: keep them word for word.
//
// Other errors carry it as their cause (the CRDT error shows "ZQL evaluation failed with "
// followed by message()); message() and debug() are what such wrappers ask of a cause.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "types/ids/document_id.h"

namespace zelto::zql_shared {

// Declaration order is the variant's number. InvalidSystemCollectionMutation and NoIndexDDL keep
// their numbers and texts, but no statement raises them today: the accesses of the read-only
// system collections refuse writes themselves (the query engine's "not implemented" error) and
// offer no indexer.
enum class EvalErrorKind : std::uint8_t {
  InternalFuncNotFound = 0,
  InternalNoDocument = 1,
  InternalBadTraversal = 2,
  WrongArguments = 3,
  InsertConflict = 4,
  Overflow = 5,
  InternalExecutionError = 6,
  ParsingError = 7,
  MissingDatasource = 8,
  MismatchingDatasource = 9,
  InvalidSystemCollectionMutation = 10,
  NoIndexDDL = 11,
  InconsistentFunctionNotPermitted = 12,
  EntryTimeout = 13,
  MutatorError = 14,
  RequestTimeout = 15,
  TooManyJoins = 16,
  JoinsRestricted = 17,
};

// "InternalFuncNotFound", ...
std::string_view eval_error_kind_name(EvalErrorKind k) noexcept;

// Why a date/time text did not parse, as the date functions' parser reports it.
enum class DateTimeParseErrorKind : std::uint8_t {
  OutOfRange,
  Impossible,
  NotEnough,
  Invalid,
  TooShort,
  TooLong,
  BadFormat,
};

// "OutOfRange", "Impossible", ... (the name is the last field of the ParsingError it becomes).
std::string_view datetime_parse_error_kind_name(DateTimeParseErrorKind k) noexcept;

class EvalError {
 public:
  // ---- One constructor per variant; fields in declaration order ----
  static EvalError internal_func_not_found(std::string function);
  static EvalError internal_no_document(std::string field);
  static EvalError internal_bad_traversal(std::string description);
  static EvalError wrong_arguments(std::string function, std::string arguments);
  static EvalError insert_conflict(types::DocumentId id, std::string description);
  static EvalError overflow(std::string function, std::string arguments);
  static EvalError internal_execution_error(std::string description);
  static EvalError parsing_error(std::string what, std::string from, std::string detail);
  static EvalError missing_datasource(std::string name);
  static EvalError mismatching_datasource(std::string name);
  static EvalError invalid_system_collection_mutation() { return EvalError(EvalErrorKind::InvalidSystemCollectionMutation); }
  static EvalError no_index_ddl() { return EvalError(EvalErrorKind::NoIndexDDL); }
  static EvalError inconsistent_function_not_permitted(std::string function);
  static EvalError entry_timeout() { return EvalError(EvalErrorKind::EntryTimeout); }
  static EvalError mutator_error(std::string description);
  static EvalError request_timeout() { return EvalError(EvalErrorKind::RequestTimeout); }
  static EvalError too_many_joins() { return EvalError(EvalErrorKind::TooManyJoins); }
  static EvalError joins_restricted(std::string collection);
  // A date/time text that did not parse: ParsingError("date", "input", <kind name>).
  static EvalError from_datetime_parse_error(DateTimeParseErrorKind kind);

  EvalErrorKind kind() const noexcept { return kind_; }
  // The text fields in declaration order (unused ones empty); for InsertConflict field(0) is
  // the description and the id is document_id().
  const std::string& field(std::size_t i) const { return fields_[i]; }
  const types::DocumentId* document_id() const { return id_ ? &*id_ : nullptr; }

  // The display text.
  std::string message() const;
  // The variant name followed by its fields in parentheses (texts quoted); the bare name for
  // the variants without fields.
  std::string debug() const;

  friend bool operator==(const EvalError&, const EvalError&) = default;

 private:
  explicit EvalError(EvalErrorKind k) : kind_(k) {}
  EvalError(EvalErrorKind k, std::string a, std::string b = {}, std::string c = {})
      : kind_(k), fields_{std::move(a), std::move(b), std::move(c)} {}

  EvalErrorKind kind_;
  std::string fields_[3];
  std::optional<types::DocumentId> id_;
};

// gtest and logs print the display text.
std::ostream& operator<<(std::ostream& os, const EvalError& e);

}  // namespace zelto::zql_shared
