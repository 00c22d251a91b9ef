/*
 * Builds evaluation errors and renders them in two forms. A named constructor stores the variant's
 * kind and up to three texts, plus a document id for an insert conflict. message() then turns
 * these into the display text that applications see, and debug() into the variant name with its
 * quoted fields. Both depend on the order in which the constructors fill the fields, so a change
 * to one constructor has to be matched in the message template and the field count.
 */
#include "zql_shared/eval_error.h"

#include <fmt/format.h>

#include <ostream>

#include "types/debug_text.h"

namespace zelto::zql_shared {

namespace {

// How many text fields each variant carries (InsertConflict: the id comes first, then one).
std::size_t text_field_count(EvalErrorKind k) noexcept {
  // debug() prints exactly this many entries of fields_, so the count must match what the
  // variant's constructor stores.
  switch (k) {
    case EvalErrorKind::WrongArguments:
    case EvalErrorKind::Overflow: return 2;
    case EvalErrorKind::ParsingError: return 3;
    case EvalErrorKind::InvalidSystemCollectionMutation:
    case EvalErrorKind::NoIndexDDL:
    case EvalErrorKind::EntryTimeout:
    case EvalErrorKind::RequestTimeout:
    case EvalErrorKind::TooManyJoins: return 0;
    // The variants not listed carry a single text. A new variant with another number of fields
    // needs its own case, or debug() would print one field for it regardless.
    default: return 1;
  }
}

}  // namespace

// The names start every debug() text, so renaming one changes that output. The switch has no
// default, which lets a compiler with switch warnings enabled point out an enumerator that was not
// handled.
std::string_view eval_error_kind_name(EvalErrorKind k) noexcept {
  switch (k) {
    case EvalErrorKind::InternalFuncNotFound: return "InternalFuncNotFound";
    case EvalErrorKind::InternalNoDocument: return "InternalNoDocument";
    case EvalErrorKind::InternalBadTraversal: return "InternalBadTraversal";
    case EvalErrorKind::WrongArguments: return "WrongArguments";
    case EvalErrorKind::InsertConflict: return "InsertConflict";
    case EvalErrorKind::Overflow: return "Overflow";
    case EvalErrorKind::InternalExecutionError: return "InternalExecutionError";
    case EvalErrorKind::ParsingError: return "ParsingError";
    case EvalErrorKind::MissingDatasource: return "MissingDatasource";
    case EvalErrorKind::MismatchingDatasource: return "MismatchingDatasource";
    case EvalErrorKind::InvalidSystemCollectionMutation: return "InvalidSystemCollectionMutation";
    case EvalErrorKind::NoIndexDDL: return "NoIndexDDL";
    case EvalErrorKind::InconsistentFunctionNotPermitted: return "InconsistentFunctionNotPermitted";
    case EvalErrorKind::EntryTimeout: return "EntryTimeout";
    case EvalErrorKind::MutatorError: return "MutatorError";
    case EvalErrorKind::RequestTimeout: return "RequestTimeout";
    case EvalErrorKind::TooManyJoins: return "TooManyJoins";
    case EvalErrorKind::JoinsRestricted: return "JoinsRestricted";
  }
  // Reached when the value matches no enumerator, for example after a cast from an arbitrary
  // number.
  return "?";
}

// These names are not just for debugging: from_datetime_parse_error puts them into the error's
// last field, and message() shows them. TooShort, for instance, ends up as "Error in date when
// parsing input: TooShort".
std::string_view datetime_parse_error_kind_name(DateTimeParseErrorKind k) noexcept {
  switch (k) {
    case DateTimeParseErrorKind::OutOfRange: return "OutOfRange";
    case DateTimeParseErrorKind::Impossible: return "Impossible";
    case DateTimeParseErrorKind::NotEnough: return "NotEnough";
    case DateTimeParseErrorKind::Invalid: return "Invalid";
    case DateTimeParseErrorKind::TooShort: return "TooShort";
    case DateTimeParseErrorKind::TooLong: return "TooLong";
    case DateTimeParseErrorKind::BadFormat: return "BadFormat";
  }
  return "?";
}

EvalError EvalError::from_datetime_parse_error(DateTimeParseErrorKind kind) {
  // The explicit std::string is required, since a string_view does not convert to one implicitly.
  return parsing_error("date", "input", std::string(datetime_parse_error_kind_name(kind)));
}

EvalError EvalError::internal_func_not_found(std::string function) {
  return EvalError(EvalErrorKind::InternalFuncNotFound, std::move(function));
}
EvalError EvalError::internal_no_document(std::string field) {
  return EvalError(EvalErrorKind::InternalNoDocument, std::move(field));
}
EvalError EvalError::internal_bad_traversal(std::string description) {
  return EvalError(EvalErrorKind::InternalBadTraversal, std::move(description));
}
EvalError EvalError::wrong_arguments(std::string function, std::string arguments) {
  return EvalError(EvalErrorKind::WrongArguments, std::move(function), std::move(arguments));
}
EvalError EvalError::insert_conflict(types::DocumentId id, std::string description) {
  // The description goes into fields_[0] and the id into its own member, which the private
  // constructors leave unset. No other named constructor sets id_, so document_id() returns null
  // for the other variants.
  EvalError e(EvalErrorKind::InsertConflict, std::move(description));
  e.id_ = std::move(id);
  return e;
}
EvalError EvalError::overflow(std::string function, std::string arguments) {
  return EvalError(EvalErrorKind::Overflow, std::move(function), std::move(arguments));
}
EvalError EvalError::internal_execution_error(std::string description) {
  return EvalError(EvalErrorKind::InternalExecutionError, std::move(description));
}
EvalError EvalError::parsing_error(std::string what, std::string from, std::string detail) {
  // The order matters to message(), which reads the fields as "Error in {what} when parsing
  // {from}: {detail}".
  return EvalError(EvalErrorKind::ParsingError, std::move(what), std::move(from), std::move(detail));
}
EvalError EvalError::missing_datasource(std::string name) {
  return EvalError(EvalErrorKind::MissingDatasource, std::move(name));
}
EvalError EvalError::mismatching_datasource(std::string name) {
  return EvalError(EvalErrorKind::MismatchingDatasource, std::move(name));
}
EvalError EvalError::inconsistent_function_not_permitted(std::string function) {
  return EvalError(EvalErrorKind::InconsistentFunctionNotPermitted, std::move(function));
}
EvalError EvalError::mutator_error(std::string description) {
  return EvalError(EvalErrorKind::MutatorError, std::move(description));
}
EvalError EvalError::joins_restricted(std::string collection) {
  return EvalError(EvalErrorKind::JoinsRestricted, std::move(collection));
}

std::string EvalError::message() const {
  // All three references are valid for every variant, because fields_ has a fixed size and unused
  // entries are empty strings.
  const auto& a = fields_[0];
  const auto& b = fields_[1];
  const auto& c = fields_[2];
  switch (kind_) {
    case EvalErrorKind::InternalFuncNotFound:
      return fmt::format("Internal unexpected ZQL evaluation error: Could not find function \"{}\"", a);
    case EvalErrorKind::InternalNoDocument:
      return fmt::format("Internal unexpected ZQL evaluation error: Tried to access field {} in a nonexistent document.", a);
    case EvalErrorKind::InternalBadTraversal: return "Internal unexpected ZQL evaluation error: " + a;
    case EvalErrorKind::WrongArguments: return fmt::format("Function {} not supported on argument(s) {}", a, b);
    case EvalErrorKind::InsertConflict:
      // DocumentId's text is "<empty>" for an empty id, its query text otherwise.
      return fmt::format("ZQL evaluation error: Identifier conflict on document {}: {}", id_ ? id_->to_string() : "<empty>", a);
    case EvalErrorKind::Overflow: return fmt::format("Result of {} on arguments {} does not fit in result type", a, b);
    case EvalErrorKind::InternalExecutionError: return "ZQL Internal execution error: " + a;
    case EvalErrorKind::ParsingError: return fmt::format("Error in {} when parsing {}: {}", a, b, c);
    case EvalErrorKind::MissingDatasource: return fmt::format("Datasource \"{}\" not available", a);
    case EvalErrorKind::MismatchingDatasource: return fmt::format("Internal error: unexpected Datasource \"{}\"", a);
    case EvalErrorKind::InvalidSystemCollectionMutation: return "Invalid SYSTEM collection mutation";
    case EvalErrorKind::NoIndexDDL: return "Index DDL is not supported";
    case EvalErrorKind::InconsistentFunctionNotPermitted: return fmt::format("Inconsistent function \"{}\" is not permitted", a);
    case EvalErrorKind::EntryTimeout: return "Request timed out waiting to be serviced.";
    case EvalErrorKind::MutatorError: return "Error resolving mutator: " + a;
    case EvalErrorKind::RequestTimeout: return "Request exceeded maximum permitted execution time.";
    case EvalErrorKind::TooManyJoins: return "Too many joins: the number of joined terms exceeds the maximum permitted.";
    case EvalErrorKind::JoinsRestricted:
      return fmt::format(
          "Joining to {} disallowed without appropriate index support. Please run ADVISE for recommendations.", a);
  }
  // Only a kind outside the enumerators gets here, and its text is empty.
  return {};
}

std::string EvalError::debug() const {
  std::string out(eval_error_kind_name(kind_));
  const std::size_t n = text_field_count(kind_);
  // Variants without texts return the bare name, with no empty parentheses after it.
  if (n == 0) return out;
  out += '(';
  // The id comes before the counted text and brings its own separator. The loop adds none before
  // its first field, so the result is InsertConflict(DocumentId("abc"), "x") with a single comma.
  if (kind_ == EvalErrorKind::InsertConflict) {
    out += id_ ? id_->debug() : "DocumentId(<empty>)";
    out += ", ";
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    // Quoting keeps field boundaries visible when a text itself contains commas: overflow("+",
    // "[1, 2]") gives Overflow("+", "[1, 2]").
    out += types::debug_quote(fields_[i]);
  }
  out += ')';
  return out;
}

// Uses message() rather than debug(), so a failed test comparison shows the display text and not
// the variant name.
std::ostream& operator<<(std::ostream& os, const EvalError& e) { return os << e.message(); }

}  // namespace zelto::zql_shared
