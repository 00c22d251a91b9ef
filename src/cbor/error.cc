/*
 * Builds the errors of the CBOR code and the exact texts they carry. Errors about malformed bytes
 * come from syntax_error, which stores the offset and also puts it in the message; the other
 * builders are for input that does not fit the wanted type and leave the offset at npos. Tests
 * compare the messages word for word, so a change in wording here is a change in behaviour.
 */
#include "cbor/error.h"

#include <fmt/format.h>

namespace zelto::cbor {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::EndOfInput: return "EndOfInput";
    case ErrorKind::TrailingData: return "TrailingData";
    case ErrorKind::UnexpectedByte: return "UnexpectedByte";
    case ErrorKind::InvalidUtf8: return "InvalidUtf8";
    case ErrorKind::RecursionLimitExceeded: return "RecursionLimitExceeded";
    case ErrorKind::DuplicateKey: return "DuplicateKey";
    case ErrorKind::InvalidType: return "InvalidType";
    case ErrorKind::InvalidValue: return "InvalidValue";
    case ErrorKind::InvalidLength: return "InvalidLength";
    case ErrorKind::UnknownVariant: return "UnknownVariant";
    case ErrorKind::MissingField: return "MissingField";
    case ErrorKind::DuplicateField: return "DuplicateField";
    case ErrorKind::Custom: return "Custom";
  }
  // Reached only by a value that is no enumerator. With no default label above, compiler warnings
  // can point out a kind that was added but not named.
  return "Custom";
}

std::string Error::debug_string() const {
  // is_syntax() compares enumerator order, so a new syntax kind has to stand before or at
  // DuplicateKey to be printed with its offset. Other kinds print the message quoted and escaped
  // by {:?}.
  if (is_syntax()) return fmt::format("{}(offset {})", kind_name(kind), offset);
  return fmt::format("{}({:?})", kind_name(kind), message);
}

Error syntax_error(ErrorKind kind, std::size_t offset, std::string_view detail) {
  std::string_view what;
  switch (kind) {
    case ErrorKind::EndOfInput: what = "end of input"; break;
    case ErrorKind::TrailingData: what = "trailing data"; break;
    case ErrorKind::UnexpectedByte: what = "unexpected byte"; break;
    case ErrorKind::InvalidUtf8: what = "invalid UTF-8 in text string"; break;
    case ErrorKind::RecursionLimitExceeded: what = "recursion limit exceeded"; break;
    case ErrorKind::DuplicateKey: what = "duplicate map key"; break;
    // Mapping kinds have no phrase of their own here and get the general one.
    default: what = "malformed CBOR"; break;
  }
  // A detail goes between phrase and position, as in "unexpected byte 0xff at offset 3".
  std::string msg = detail.empty() ? fmt::format("{} at offset {}", what, offset)
                                   : fmt::format("{} {} at offset {}", what, detail, offset);
  return Error{kind, std::move(msg), offset};
}

Error invalid_type(std::string_view unexpected, std::string_view expected) {
  return Error{ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

Error invalid_value(std::string_view unexpected, std::string_view expected) {
  return Error{ErrorKind::InvalidValue, fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

Error invalid_length(std::uint64_t len, std::string_view expected) {
  return Error{ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", len, expected)};
}

Error unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  std::string msg = fmt::format("unknown variant `{}`, ", variant);
  if (expected.empty()) {
    msg += "there are no variants";
  } else if (expected.size() == 1) {
    msg += fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    msg += fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    msg += "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      // The separator precedes every name but the first, so none trails at the end.
      if (i) msg += ", ";
      msg += fmt::format("`{}`", expected[i]);
    }
  }
  return Error{ErrorKind::UnknownVariant, std::move(msg)};
}

Error missing_field(std::string_view name) {
  return Error{ErrorKind::MissingField, fmt::format("missing field `{}`", name)};
}

Error duplicate_field(std::string_view name) {
  return Error{ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name)};
}

// No offset is stored; a caller that knows the position writes it into the text, as ended() in
// reader.cc does.
Error custom(std::string message) { return Error{ErrorKind::Custom, std::move(message)}; }

}  // namespace zelto::cbor
