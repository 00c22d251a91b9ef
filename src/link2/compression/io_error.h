#pragma once
// The failure of a compressor's stream: what kind of input broke it and the codec's own words.
#include <cstdint>
#include <string>
#include <string_view>

namespace zelto::link2::compression {

struct IoError {
  enum class Kind : std::uint8_t { InvalidData, Other };
  Kind kind = Kind::Other;
  std::string detail;

  static IoError invalid_data(std::string detail) { return {Kind::InvalidData, std::move(detail)}; }
  static IoError other(std::string detail) { return {Kind::Other, std::move(detail)}; }

  // "InvalidData: ERROR_blockChecksum_invalid".
  std::string debug() const {
    return std::string(kind == Kind::InvalidData ? "InvalidData" : "Other") + ": " + detail;
  }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace zelto::link2::compression
