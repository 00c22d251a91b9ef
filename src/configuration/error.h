// The one error type of the system parameters.
//
// Seven variants with fixed display texts; every field is an owned string. The debug form is
// the variant name with its fields quoted and escaped: Validation("name", "reason").
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace zelto::configuration {

class Error {
 public:
  enum class Kind : std::uint8_t {
    Serialization = 0,
    UnknownParameter = 1,
    Validation = 2,
    TypeMismatch = 3,
    TypeConversion = 4,
    ConfigFileRead = 5,
    ConfigFileWrite = 6,
  };

  static Error serialization(std::string message) { return Error(Kind::Serialization, std::move(message)); }
  static Error unknown_parameter(std::string name) { return Error(Kind::UnknownParameter, std::move(name)); }
  // Fields in this order: the parameter's name, then the reason.
  static Error validation(std::string name, std::string reason) {
    return Error(Kind::Validation, std::move(name), std::move(reason));
  }
  static Error type_mismatch(std::string message) { return Error(Kind::TypeMismatch, std::move(message)); }
  static Error type_conversion(std::string message) { return Error(Kind::TypeConversion, std::move(message)); }
  static Error config_file_read(std::string message) { return Error(Kind::ConfigFileRead, std::move(message)); }
  static Error config_file_write(std::string message) { return Error(Kind::ConfigFileWrite, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  // The first field: the message, or the parameter name of UnknownParameter and Validation.
  const std::string& first() const noexcept { return first_; }
  // The reason of Validation; empty for the other variants.
  const std::string& reason() const noexcept { return second_; }

  // "unknown parameter 'x'", "parameter validation for x failed: reason", ...
  std::string to_string() const;
  // UnknownParameter("x"), Validation("x", "reason"), ...
  std::string debug_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind kind, std::string first, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}
  Kind kind_;
  std::string first_;
  std::string second_;
};

std::string_view kind_name(Error::Kind kind) noexcept;

// gtest and logs print the debug form.
std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace zelto::configuration
